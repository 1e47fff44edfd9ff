// Substitute of Windows' rundll32.
#include "sim/substitutes/rundll32.h"

#include "sim/files/filesystem.h"
#include "sim/kernel/machine.h"
#include "win/modules.h"
#include "win/powrprof.h"
#include "win/process.h"
#include "win/process_create.h"

namespace sim {

namespace {

using RundllEntryFn = void(QV_WINAPI*)(win::HWND window, win::HINSTANCE instance,
                                       const char* commandLine, int showCommand);

// InstallRundll32 makes sure a file exists at both of these paths. The program itself is
// registered separately under its bare file name.
constexpr const char* kImages[] = {"C:\\Windows\\System32\\rundll32.exe",
                                   "C:\\Windows\\SysWOW64\\rundll32.exe"};
constexpr int kShowDefault = 10;

win::DWORD Refuse(const std::string& reason) {
  win::WriteStdout(std::string("rundll32: ").append(reason).append("\n"));
  return 1;
}

}  // namespace

win::DWORD Rundll32Main() {
  const std::vector<std::string> args = win::CommandLineToArgs(win::GetCommandLine());
  if (args.size() < 2) return Refuse("no library and entry given");
  const std::string& target = args[1];
  // The split is at the last comma, so commas inside the library path survive: "C:\a,b\X.dll,Run"
  // gives library "C:\a,b\X.dll" and entry "Run".
  const std::size_t comma = target.rfind(',');
  // A comma at index 0 leaves no library and one at the end leaves no entry. Both are refused
  // before anything is loaded.
  if (comma == std::string::npos || comma == 0 || comma + 1 == target.size()) {
    return Refuse(std::string("'").append(target).append("' names no library and entry"));
  }
  const std::string library = target.substr(0, comma);
  const std::string entry = target.substr(comma + 1);
  const win::HMODULE module = win::LoadLibrary(library.c_str());
  if (module == nullptr) {
    return Refuse(std::string("cannot load ")
                      .append(library)
                      .append(" (error ")
                      .append(std::to_string(win::GetLastError()))
                      .append(")"));
  }
  const auto fn = reinterpret_cast<RundllEntryFn>(win::GetProcAddress(module, entry.c_str()));
  if (fn == nullptr) {
    // Gives back the reference LoadLibrary took, since this return skips the release at the end.
    win::FreeLibrary(module);
    return Refuse(std::string("no entry ").append(entry).append(" in ").append(library));
  }
  // The arguments are joined again from their parsed form, with one space between them, so the
  // original spacing is not kept: "a   b" reaches the entry as "a b". With no arguments the entry
  // gets an empty string, not null.
  std::string rest;
  for (std::size_t i = 2; i < args.size(); ++i) {
    if (!rest.empty()) rest += ' ';
    rest += args[i];
  }
  // The library has to stay loaded until the entry returns, because the entry's code lives in it.
  fn(nullptr, module, rest.c_str(), kShowDefault);
  win::FreeLibrary(module);
  return 0;
}

void InstallRundll32(Machine& machine) {
  machine.RegisterProgram(std::string(kRundll32File), [] { return Rundll32Main(); });
  for (const char* image : kImages) {
    // An image that already exists keeps its content.
    if (!machine.files().Exists(image)) {
      machine.files().WriteFile(image, "rundll32 (simulated image)\n");
    }
  }
}

}  // namespace sim
