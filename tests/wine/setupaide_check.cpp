// SetupAide.dll as the product's installer uses it, under Wine: the library loads from a folder
// with the event-logging library beside it, every export resolves by name and by ordinal to the
// same entry, and the queries Wine can answer run and log their events. Prints one line per
// check and exits 1 when one fails.
//
//   setupaide_check PATH\SetupAide.dll
//
// The 32-bit build exports the standard-call functions by their decorated names ("_Name@bytes"),
// which is what the installer asks for. x64 has one calling convention and no decoration, so the
// 64-bit build exports the plain names and this check asks for those there.
#include <cstdio>
#include <string>
#include <vector>

#include "setupaide/setupaide.h"
#include "win/files.h"
#include "win/modules.h"
#include "win/registry.h"
#include "win/security.h"
#include "win/sync.h"

namespace {

int failures = 0;

void Check(bool ok, const std::string& what) {
  std::printf("%s: %s\n", ok ? "ok" : "FAILED", what.c_str());
  if (!ok) ++failures;
}

// The name the build exports: decorated in the 32-bit build, plain in the 64-bit one.
std::string ExportedName(const std::string& decorated) {
#if defined(__i386__)
  return decorated;
#else
  if (decorated.empty() || decorated[0] != '_') return decorated;
  return decorated.substr(1, decorated.find('@') - 1);
#endif
}

std::string Folder(const std::string& path) {
  const auto slash = path.find_last_of("\\/");
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The lines the event-logging double has written ("1 4 [SETAIDE]-...").
std::vector<std::string> Events(const std::string& callsFile) {
  std::vector<std::string> lines;
  win::ScopedHandle file(win::CreateFile(callsFile.c_str(), win::GENERIC_READ,
                                         win::FILE_SHARE_READ | win::FILE_SHARE_WRITE, nullptr,
                                         win::OPEN_EXISTING, 0, nullptr));
  if (!file.IsValid()) return lines;
  std::string text;
  char buffer[4096];
  win::DWORD read = 0;
  while (win::ReadFile(file.Get(), buffer, sizeof buffer, &read, nullptr) && read > 0) {
    text.append(buffer, read);
  }
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    at = end + 1;
  }
  return lines;
}

bool Logged(const std::vector<std::string>& events, const std::string& text) {
  for (const auto& line : events) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// The security of the key under HKLM in the view the library's first permission export uses.
bool KeySecurity(const char* path, win::SecurityDescriptor& sd) {
  win::ScopedKey key;
  if (key.Open(win::HKEY_LOCAL_MACHINE, path, win::KEY_READ | win::KEY_WOW64_32KEY) != 0) {
    return false;
  }
  return win::RegGetKeySecurity(key.Get(), win::DACL_SECURITY_INFORMATION, &sd) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: setupaide_check PATH\\SetupAide.dll\n");
    return 2;
  }
  const std::string library = argv[1];
  const std::string calls = Folder(library) + "EventLogger.calls";
  win::DeleteFile(calls.c_str());

  // Every result is logged (level 3), in the view this process's registry calls use.
  {
    win::ScopedKey settings;
    Check(settings.Create(win::HKEY_LOCAL_MACHINE, "SOFTWARE\\VARNEL\\KELVOV\\Settings",
                          win::KEY_SET_VALUE) == 0 &&
              win::RegWriteDword(settings.Get(), "LogLevel", 3) == 0,
          "the log level is set to 3");
  }

  win::HMODULE module = win::LoadLibrary(library.c_str());
  Check(module != nullptr, "SetupAide.dll loads with EventLogger.dll beside it (error " +
                               std::to_string(module == nullptr ? win::GetLastError() : 0) + ")");
  if (module == nullptr) return 1;

  std::size_t count = 0;
  const setupaide::ExportEntry* entries = setupaide::Exports(count);
  Check(count == 13, "the library has 13 exports");
  for (std::size_t i = 0; i < count; ++i) {
    const std::string name = ExportedName(entries[i].name);
    win::FARPROC byName = win::GetProcAddress(module, name.c_str());
    win::FARPROC byOrdinal = win::GetProcAddress(module, win::ProcOrdinal(entries[i].ordinal));
    Check(byName != nullptr && byName == byOrdinal,
          name + " resolves by name and as ordinal " + std::to_string(entries[i].ordinal));
  }
#if defined(__i386__)
  Check(win::GetProcAddress(module, "GetBiosBuildID") == nullptr,
        "the standard-call functions are not exported under their plain names");
#endif

  auto proc = [&](const char* decorated) {
    return win::GetProcAddress(module, ExportedName(decorated).c_str());
  };
  using QueryFn = win::BOOL SETUPAIDE_STDCALL();
  using PlainFn = win::DWORD();
  using PermissionFn = win::DWORD SETUPAIDE_STDCALL(const char*, const char*);

  const win::DWORD brand = reinterpret_cast<PlainFn*>(proc("GetSystemBrandID"))();
  Check(brand <= 2047, "GetSystemBrandID answers a brand number (" + std::to_string(brand) + ")");

  const win::BOOL standby = reinterpret_cast<QueryFn*>(proc("_IsConnectedStandbySystem@0"))();
  const win::BOOL ssdOnly = reinterpret_cast<QueryFn*>(proc("_HasOnlySsdInInternalDrive@0"))();
  Check(standby == 0 || standby == 1,
        "_IsConnectedStandbySystem@0 answers " + std::to_string(standby));
  Check(ssdOnly == 0 || ssdOnly == 1,
        "_HasOnlySsdInInternalDrive@0 answers " + std::to_string(ssdOnly));
  // Without the power-management driver the driver queries say no.
  const win::BOOL wake = reinterpret_cast<QueryFn*>(proc("_IsWakeOnGrabCapable@0"))();
  Check(wake == 0, "_IsWakeOnGrabCapable@0 answers 0 without the driver");

  // A fresh key of the product's in the 32-bit view, opened to the users; the second grant
  // writes nothing.
  const char* key = "SOFTWARE\\Varnel\\QuivelSetupAideCheck";
  {
    win::ScopedKey fresh;
    Check(fresh.Create(win::HKEY_LOCAL_MACHINE, key, win::KEY_READ | win::KEY_WOW64_32KEY) == 0,
          "a fresh key is made");
  }
  auto grant = reinterpret_cast<PermissionFn*>(proc("_RegSetAccessPermission@8"));
  Check(grant("Users", key) == 0, "the first grant to Users succeeds");
  win::SecurityDescriptor after;
  Check(KeySecurity(key, after) && !after.dacl.empty() && after.dacl[0].sid == "S-1-5-32-545" &&
            (after.dacl[0].mask == win::KEY_WRITE || after.dacl[0].mask == win::GENERIC_WRITE),
        "the key's first entry lets the users write");
  Check(grant("users", key) == 0, "the second grant succeeds too");
  win::SecurityDescriptor again;
  Check(KeySecurity(key, again) && again.dacl.size() >= after.dacl.size(),
        "the second grant keeps the key's entries");
  Check(grant("Benutzer", key) == 1, "a name that is not Users or LOCAL SERVICE is refused");
  Check(grant("Users", "") == win::ERROR_INVALID_PARAMETER,
        "an empty path (HKEY_LOCAL_MACHINE itself) is refused");
  Check(grant("Users", "SOFTWARE\\Microsoft") == win::ERROR_INVALID_PARAMETER,
        "a key outside the product's is refused");
  {
    win::ScopedKey product;
    if (product.Open(win::HKEY_LOCAL_MACHINE, "SOFTWARE\\Varnel",
                     win::KEY_ALL_ACCESS | win::KEY_WOW64_32KEY) == 0) {
      win::RegDeleteKeyEx(product.Get(), "QuivelSetupAideCheck", win::KEY_WOW64_32KEY, 0);
    }
  }

  win::FreeLibrary(module);

  const std::vector<std::string> events = Events(calls);
  Check(Logged(events, "[SETAIDE]-IsConnectedStandbySystem return"),
        "the connected-standby answer is logged");
  Check(Logged(events, "[SETAIDE]-CheckPhysicalDrivesByAtaCommand"),
        "the solid-state check is logged");
  Check(Logged(events, "1 1 [SETAIDE]-IsWakeOnGrabCapable return false (1)"),
        "the missing driver is logged as a failure (event level 1)");
  Check(Logged(events,
               "[SETAIDE]-RegSetAccessPermission regkey [SOFTWARE\\Varnel\\QuivelSetupAideCheck]"),
        "the grant is logged with its key");
  Check(Logged(events, "Refused key path [SOFTWARE\\Microsoft]"), "the refused path is logged");
  Check(Logged(events, "Could not resolve user name. (1)"), "the refused name is logged");
  if (after.dacl.empty() || after.dacl[0].mask != win::KEY_WRITE) {
    // Wine keeps GENERIC_WRITE in a key's entry as written where Windows stores KEY_WRITE, so
    // the second grant cannot recognise the first one there.
    std::printf(
        "skipped: the second grant logs that it is already set (Wine keeps GENERIC_WRITE "
        "as written)\n");
  } else {
    Check(Logged(events, "[SETAIDE]-Registry permission already set for"),
          "the second grant logs that the permission is already set");
  }
  for (const auto& line : events) std::printf("  event: %s\n", line.c_str());
  if (failures != 0) {
    std::printf("%d check(s) failed\n", failures);
    return 1;
  }
  std::printf("all checks passed\n");
  return 0;
}
