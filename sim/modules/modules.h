// The module loader of the machine (control side): substitutes for the libraries that are not
// ours, the library files that name them, the modules each process has loaded, and the calls
// substitutes record.
//
// A library file in the machine's files is text whose first line is "SIMLIB <name>", naming a
// substitute registered here ("SIMLIB KLVTR32V"). A file without that line, or naming a
// substitute that is not registered, is not a valid library (ERROR_BAD_EXE_FORMAT).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/kernel/history.h"
#include "win/modules.h"
#include "win/resource.h"
#include "win/types.h"

namespace sim {

class Machine;
class Ini;

struct Export {
  std::string name;       // exactly as exported ("_SetupAideVersion@4")
  win::WORD ordinal = 0;  // 0: exported by name only
  win::FARPROC proc = nullptr;
};

struct Substitute {
  std::string name;  // what a library file names
  std::vector<Export> exports;
  const win::ResourceTable* resources = nullptr;  // null: the library has no resources
  // 32 or 64 for a library built for one bitness, which a process of the other bitness cannot
  // load (ERROR_BAD_EXE_FORMAT); 0 for one that any process loads.
  int imageBits = 0;
};

inline constexpr std::string_view kLibraryMagic = "SIMLIB ";
// The bytes of a library file naming `substituteName`.
std::string LibraryFileContent(std::string_view substituteName);
// The substitute a library file names; nullopt when the bytes are not a library file.
std::optional<std::string> SubstituteNamed(std::string_view fileBytes);

// Casts a function to the loader's export type.
template <class F>
win::FARPROC AsProc(F* function) {
  return reinterpret_cast<win::FARPROC>(function);
}

struct LoadedModule {
  win::HMODULE handle = nullptr;
  std::string path;  // full path as found
  std::shared_ptr<const Substitute> substitute;
  int count = 0;
  bool dataFile = false;
};

// A call a substitute received: which process, which library and function, the arguments as
// text.
struct CallRecord {
  win::DWORD processId = 0;
  std::string library;
  std::string function;
  std::vector<std::string> arguments;
};

class Modules {
 public:
  explicit Modules(Machine& machine);
  ~Modules();
  Modules(const Modules&) = delete;
  Modules& operator=(const Modules&) = delete;

  // Registers (or replaces) a substitute. Modules already loaded keep the one they loaded.
  void Register(Substitute substitute);
  bool Unregister(const std::string& name);
  std::shared_ptr<const Substitute> Find(const std::string& name) const;
  std::vector<std::string> SubstituteNames() const;

  // Writes a library file naming `substituteName` at `path` (folders created as needed).
  bool Install(const std::string& path, const std::string& substituteName);

  // Modules a process has loaded, in load order.
  std::vector<LoadedModule> Loaded(win::DWORD processId) const;
  // The calling process's module behind a handle (image or data file); null when unknown.
  std::optional<LoadedModule> ModuleOf(win::HMODULE module) const;
  // The resource table of a module of the calling process; null when it has none.
  const win::ResourceTable* ResourcesOf(win::HMODULE module) const;

  // Calls received by substitutes, in order: the most recent ones (see History); CallsSince
  // reads only those from `cursor` on and moves the cursor.
  void RecordCall(std::string library, std::string function, std::vector<std::string> arguments);
  std::vector<CallRecord> Calls() const;
  std::vector<CallRecord> CallsSince(std::uint64_t& cursor) const;
  void ClearCalls();

  // Profile: the modules area keeps nothing in machine.ini (library files live in fs/).
  bool LoadIni(const Ini&, std::string&) { return true; }
  void SaveIni(Ini&) const {}

 private:
  Machine& machine_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const Substitute>> substitutes_;  // by lower-case name
  History<CallRecord> calls_;
};

// The calling process's loaded libraries as GetModuleFileName and GetModuleHandle see them:
// the path of a module (nullopt when the process has not loaded it), and the handle of an
// image module by bare name or full path (null when not loaded).
std::optional<std::string> LoadedModulePath(win::HMODULE module);
win::HMODULE LoadedModuleHandle(const std::string& name);

// The substitutes every machine starts with (sim/substitutes_*.cpp).
void RegisterStandardSubstitutes(Modules& modules);

// The product library: "KLVTR32V" exports the background monitor and records each call as
// ("KLVTR32V.DLL", "KelvoBkGndMonitor", {window, instance, command line, show command});
// "KLVTR32V-NOMONITOR" is a build of it without that export. Both builds, "KLVTR32V" and the
// 64-bit "KLVTR64V", export "RefreshJumpList" (rundll32's entry form), recorded as
// ("KLVTR32V.DLL" or "KLVTR64V.DLL", "RefreshJumpList", {command line, show command}).
inline constexpr std::string_view kProductLibrary = "KLVTR32V";
inline constexpr std::string_view kProductLibrary64 = "KLVTR64V";
inline constexpr std::string_view kProductLibraryWithoutMonitor = "KLVTR32V-NOMONITOR";
void RegisterProductLibrarySubstitutes(Modules& modules);

// Windows' power-scheme library "POWRPROF.DLL" over the machine's scheme store
// (sim/power/power_schemes.h); every machine has its file in the system folder.
void RegisterPowrProfSubstitute(Modules& modules);

}  // namespace sim
