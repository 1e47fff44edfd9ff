// `call SetupAide EXPORT [ARGS]`: the product's installer calling SetupAide, in a 32-bit
// installer process (an administrator's, or another account's with --as), and the
// expectations on what SetupAide logged through "EventLogger.dll".
#include <optional>
#include <string>

#include "setupaide/setupaide.h"
#include "sim/files/filesystem.h"
#include "sim/kernel/machine.h"
#include "sim/modules/modules.h"
#include "sim/substitutes/event_logger.h"
#include "tools/simulator.h"
#include "win/com.h"
#include "win/modules.h"

namespace tools {

namespace {

// Ends in a backslash, so file names are appended directly.
constexpr const char* kSetupFolder = "C:\\Windows\\Temp\\QuivelSetup\\";

// The library's files where the installer unpacks them, and the library known to the loader.
bool PrepareSetupAide(sim::Machine& machine, std::string& error) {
  auto& modules = machine.modules();
  // Registers the library once per machine; later calls find it and go on to the files. The
  // exports come from the same table that FindExport searches, so names and ordinals agree.
  if (!modules.Find("SetupAide")) {
    sim::Substitute library;
    library.name = "SetupAide";
    std::size_t count = 0;
    const setupaide::ExportEntry* entries = setupaide::Exports(count);
    for (std::size_t i = 0; i < count; ++i) {
      library.exports.push_back({entries[i].name, entries[i].ordinal, entries[i].proc});
    }
    modules.Register(library);
  }
  const std::string library = std::string(kSetupFolder) + setupaide::kLibraryName;
  const std::string logger = std::string(kSetupFolder) + std::string(sim::kEventLoggerLibraryFile);
  // A file that is already there is left as it is; only a missing one is written.
  if (!machine.files().Exists(library) && !modules.Install(library, "SetupAide")) {
    error = "cannot write " + library;
    return false;
  }
  if (!machine.files().Exists(logger) &&
      !modules.Install(logger, std::string(sim::kEventLoggerLibrary))) {
    error = "cannot write " + logger;
    return false;
  }
  return true;
}

const setupaide::ExportEntry* FindExport(const std::string& name) {
  std::size_t count = 0;
  const setupaide::ExportEntry* entries = setupaide::Exports(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Accepts the exact name or the ordinal, as in "#10". The pointer returned refers to the
    // library's own table, and an unknown name gives null.
    if (name == entries[i].name ||
        name == std::string("#").append(std::to_string(entries[i].ordinal))) {
      return &entries[i];
    }
  }
  return nullptr;
}

}  // namespace

// Checks the words, installs the library, then loads it and calls one export inside a simulated
// installer process. What the export returned becomes both the noted result and the last exit
// code.
bool Simulator::CmdCall(Args a) {
  const std::string usage =
      "usage: call [--as system|service|admin|user] SetupAide EXPORT [ARGS...]: ";
  sim::ProcessSpec startInfo;
  startInfo.account = sim::Account::Administrator;
  startInfo.is32Bit = true;
  std::size_t i = 0;
  if (i + 1 < a.size() && a[i] == "--as") {
    const std::string& who = a[i + 1];
    if (who == "system") {
      startInfo.account = sim::Account::LocalSystem;
    } else if (who == "service") {
      startInfo.account = sim::Account::LocalService;
    } else if (who == "admin") {
      startInfo.account = sim::Account::Administrator;
    } else if (who == "user") {
      startInfo.account = sim::Account::User;
    } else {
      return Bad(usage + "unknown account '" + who + "'");
    }
    i += 2;
  }
  // After the optional account, at least two words must remain: the library and the export.
  if (i + 2 > a.size() || a[i] != "SetupAide") return Bad(usage + "a library and an export");
  const std::string exportName = a[i + 1];
  const std::vector<std::string> args(a.begin() + static_cast<std::ptrdiff_t>(i + 2), a.end());
  const setupaide::ExportEntry* entry = FindExport(exportName);
  if (entry == nullptr) return Bad(usage + "SetupAide has no export '" + exportName + "'");
  // These two exports need exactly two arguments. The buffer export takes at most one, and all
  // others take none.
  const bool takesTwoTexts = entry->ordinal == 10 || entry->ordinal == 11;
  const bool fillsBuffer = entry->ordinal == 2;  // _GetBiosBuildID@8 [SIZE]: 16 bytes unless given
  unsigned long long bufferSize = 16;
  if (fillsBuffer) {
    // ParseNumber stores the size before the range tests read it; with no argument the default of
    // 16 stands.
    if (args.size() > 1 || (args.size() == 1 && (!ParseNumber(args[0], bufferSize) ||
                                                 bufferSize == 0 || bufferSize > 4096))) {
      return Bad(usage + exportName + " takes a buffer size of 1 to 4096 bytes");
    }
  } else if (takesTwoTexts != (args.size() == 2) || (!takesTwoTexts && !args.empty())) {
    return Bad(usage + exportName +
               (takesTwoTexts ? " takes an account and a key path" : " takes no arguments"));
  }
  // The installer initialises COM before it asks for the BIOS version.
  const bool needsCom = entry->ordinal == 2 || entry->ordinal == 6;
  std::string filled;
  std::string error;
  // Comes after all argument checks, so a mistyped command leaves no files behind.
  if (!PrepareSetupAide(*machine_, error)) return Bad(error);

  startInfo.imagePath = std::string(kSetupFolder) + "setup.exe";
  startInfo.commandLine = "\"" + startInfo.imagePath + "\"";
  // Wide enough for a full unsigned DWORD as well as a negative int.
  long long result = 0;
  std::string problem;
  // The number of launches so far is also the position of the launch about to be made.
  const std::uint64_t ownLaunch = machine_->LaunchCount();
  machine_->RunProcess(startInfo, [&]() -> DWORD {
    const std::string path = std::string(kSetupFolder) + setupaide::kLibraryName;
    win::HMODULE library = win::LoadLibrary(path.c_str());
    if (library == nullptr) {
      problem = "SetupAide.dll did not load (error " + std::to_string(win::GetLastError()) + ")";
      return 1;
    }
    std::optional<win::ScopedComInit> com;
    // Done before the export is called. The object outlives FreeLibrary below, since it is
    // destroyed only when the lambda returns.
    if (needsCom) com.emplace();
    win::FARPROC proc = win::GetProcAddress(library, entry->name);
    if (proc == nullptr) {
      problem = std::string("no export ") + entry->name;
    } else if (fillsBuffer) {
      // Filled with zeros, so an export that writes nothing yields an empty text. If no zero is
      // left, the whole buffer is shown.
      std::string buffer(bufferSize, '\0');
      using Fn = win::DWORD(SETUPAIDE_STDCALL*)(char*, win::DWORD);
      result = reinterpret_cast<Fn>(proc)(buffer.data(), static_cast<win::DWORD>(bufferSize));
      filled = buffer.substr(0, buffer.find('\0'));
    } else if (takesTwoTexts) {
      using Fn = win::DWORD(SETUPAIDE_STDCALL*)(const char*, const char*);
      result = reinterpret_cast<Fn>(proc)(args[0].c_str(), args[1].c_str());
    } else if (entry->ordinal == 13) {
      // The cast must match the export's real signature and calling convention, because a mismatch
      // can unbalance the stack in 32-bit code. A new export that differs from the final branch, a
      // BOOL without arguments, needs a branch of its own.
      result = reinterpret_cast<int (*)()>(proc)();
    } else if (entry->ordinal == 1 || entry->ordinal == 3 || entry->ordinal == 12) {
      result = reinterpret_cast<win::DWORD (*)()>(proc)();
    } else {
      using Fn = win::BOOL(SETUPAIDE_STDCALL*)();
      result = reinterpret_cast<Fn>(proc)();
    }
    win::FreeLibrary(library);
    return 0;
  });
  machine_->Settle();
  // Keeps setup.exe itself out of the reported changes. With 5 launches seen and 5 made, its own
  // is skipped and the mark moves to 6; if an earlier launch is still unreported, nothing is
  // skipped.
  if (launchesSeen_ == ownLaunch) launchesSeen_ = ownLaunch + 1;
  if (!problem.empty()) return Bad(problem);
  ReportChanges();
  if (fillsBuffer) Note("buffer \"" + filled + "\"");
  Note("result " + std::to_string(result));
  // This is the export's return value, not the exit code of the installer process; a result of -1
  // is stored as 4294967295.
  lastExitCode_ = static_cast<DWORD>(result);
  return true;
}

// Searches the recorded calls since the mark for MyEventWrite with exactly three arguments, the
// third containing the text. The library name is not compared.
bool Simulator::ExpectEventLog(const std::string& text) {
  std::uint64_t cursor = mark_.calls;
  for (const auto& call : machine_->modules().CallsSince(cursor)) {
    if (call.function == "MyEventWrite" && call.arguments.size() == 3 &&
        call.arguments[2].find(text) != std::string::npos) {
      return true;
    }
  }
  return Fail("no event was logged with \"" + text + "\"");
}

}  // namespace tools
