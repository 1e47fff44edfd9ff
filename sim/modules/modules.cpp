// The module loader of the machine, and win/modules.h on it.
#include "sim/modules/modules.h"

#include <algorithm>
#include <cstring>

#include "base/path_name.h"
#include "sim/files/filesystem.h"
#include "sim/files/filesystem_impl.h"
#include "sim/kernel/faults.h"
#include "sim/kernel/machine.h"
#include "win/files.h"
#include "win/modules.h"

namespace sim {

namespace {

// Modules of one process.
struct ModulesProcess {
  // Guards the list and nextBase of this one process. It is separate from the mutex in Modules,
  // which guards the substitutes and the recorded calls.
  std::mutex mu;
  std::vector<LoadedModule> modules;
  // Only ever grows, in steps of 0x10000, so the handle of a freed library is not given to a later
  // one. The low bits stay zero, which leaves bit 0 free for the data-file mark.
  std::uintptr_t nextBase = 0x10000000;
};

// The state hangs on the process, so two processes that load the same file have separate handles
// and counts.
ModulesProcess& ProcessModules(Process& process) {
  return process.Ext<ModulesProcess>();
}

// Stands for the program itself, which has no entry in the module list, so GetProcAddress tests
// for it separately.
constexpr std::uintptr_t kExeModule = 0x400000;

}  // namespace

std::string LibraryFileContent(std::string_view substituteName) {
  return std::string(kLibraryMagic) + std::string(substituteName) + "\r\n";
}

std::optional<std::string> SubstituteNamed(std::string_view fileBytes) {
  // The comparison is case-sensitive and must match from the first byte. A file shorter than the
  // prefix yields a shorter piece and fails too.
  if (fileBytes.substr(0, kLibraryMagic.size()) != kLibraryMagic) return std::nullopt;
  std::string_view rest = fileBytes.substr(kLibraryMagic.size());
  // Without a line end the name runs to the end of the file. "SIMLIB ABC  \r\nnotes" gives "ABC":
  // the text is cut at the line end, then trailing blanks are dropped.
  const auto end = rest.find_first_of("\r\n");
  std::string name(rest.substr(0, end));
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
  if (name.empty()) return std::nullopt;
  return name;
}

Modules::Modules(Machine& machine) : machine_(machine) {
  // Every machine starts with the same substitutes, which do not change: the first machine
  // registers them, and every later one takes a copy of that table (making the substitutes, some
  // hundreds of exports, cost more than all the rest of a new machine).
  static const std::map<std::string, std::shared_ptr<const Substitute>> standard = [this] {
    RegisterStandardSubstitutes(*this);
    return substitutes_;
  }();
  substitutes_ = standard;
}

Modules::~Modules() = default;

void Modules::Register(Substitute substitute) {
  std::lock_guard lock(mu_);
  // The key has to be made before the move below, which may empty the name. Lower-casing it here,
  // in Find and in Unregister makes names match in any case.
  const std::string key = Lower(substitute.name);
  substitutes_[key] = std::make_shared<const Substitute>(std::move(substitute));
}

bool Modules::Unregister(const std::string& name) {
  std::lock_guard lock(mu_);
  // Drops only the map's reference. Modules that have the substitute loaded hold their own and go
  // on working.
  return substitutes_.erase(Lower(name)) != 0;
}

// The shared pointer stays usable after the lock is released, even if the name is replaced or
// unregistered meanwhile.
std::shared_ptr<const Substitute> Modules::Find(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = substitutes_.find(Lower(name));
  return it == substitutes_.end() ? nullptr : it->second;
}

std::vector<std::string> Modules::SubstituteNames() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  // Names keep the spelling they were registered with, but come in the order of their lower-case
  // keys.
  for (const auto& [key, substitute] : substitutes_) names.push_back(substitute->name);
  return names;
}

bool Modules::Install(const std::string& path, const std::string& substituteName) {
  // The name is not checked against the registered substitutes. LoadLibraryEx looks it up at load
  // time, so the file may be written first.
  return machine_.files().WriteFile(path, LibraryFileContent(substituteName));
}

// Returns a copy taken under the lock, so later loads and frees don't show in it. An unknown
// process and one with no libraries both give an empty list.
std::vector<LoadedModule> Modules::Loaded(win::DWORD processId) const {
  auto process = machine_.FindProcess(processId);
  if (!process) return {};
  ModulesProcess& data = ProcessModules(*process);
  std::lock_guard lock(data.mu);
  return data.modules;
}

std::optional<LoadedModule> Modules::ModuleOf(win::HMODULE module) const {
  ModulesProcess& data = ProcessModules(CurrentProcess());
  std::lock_guard lock(data.mu);
  for (const LoadedModule& loaded : data.modules) {
    if (loaded.handle == module) return loaded;
  }
  return std::nullopt;
}

const win::ResourceTable* Modules::ResourcesOf(win::HMODULE module) const {
  auto loaded = ModuleOf(module);
  // The table is a plain pointer that the substitute doesn't own, so it doesn't end with the local
  // copy of the module entry.
  return loaded ? loaded->substitute->resources : nullptr;
}

void Modules::RecordCall(std::string library, std::string function,
                         std::vector<std::string> arguments) {
  CallRecord record;
  SimThread* thread = Machine::CurrentThread();
  // A thread outside any simulated process is recorded with process id 0. The record is built
  // before the lock is taken, which is then held only for the push.
  record.processId = thread != nullptr && thread->process ? thread->process->id : 0;
  record.library = std::move(library);
  record.function = std::move(function);
  record.arguments = std::move(arguments);
  std::lock_guard lock(mu_);
  calls_.Push(std::move(record));
}

std::vector<CallRecord> Modules::Calls() const {
  std::lock_guard lock(mu_);
  return calls_.All();
}

std::vector<CallRecord> Modules::CallsSince(std::uint64_t& cursor) const {
  std::lock_guard lock(mu_);
  return calls_.Since(cursor);
}

void Modules::ClearCalls() {
  std::lock_guard lock(mu_);
  calls_.Clear();
}

}  // namespace sim

namespace win {

namespace {

// The file's full path and bytes when a regular file is there.
bool ReadLibraryFile(const std::string& path, std::string& fullPath, std::string& bytes) {
  char current[MAX_PATH];
  // A result of MAX_PATH or more means the folder didn't fit the buffer, so an empty one is used
  // instead.
  if (GetCurrentDirectory(MAX_PATH, current) >= MAX_PATH) current[0] = '\0';
  sim::ParsedPath parsed;
  DWORD error = 0;
  if (!sim::ParseWindowsPath(path, current, parsed, error) || parsed.device) return false;
  // Has to come before the lookup, so that a redirected process reads the file its redirected path
  // names.
  sim::RedirectWow64(sim::CurrentProcess(), parsed);
  sim::FsState& state = *sim::Machine::Current().files().state();
  std::lock_guard lock(state.mu);
  sim::FsState::Found found = state.FindLocked(parsed);
  if (found.error != 0 || !found.node || found.node->directory) return false;
  // The path comes from the node found, not from the request. Different spellings of one file thus
  // give one path, which LoadLibraryEx relies on to recognise a loaded module.
  fullPath = sim::PathOf(*found.node);
  bytes = found.node->data;
  return true;
}

bool HasPath(std::string_view name) {
  // The colon counts as well, so "C:kit.dll" is taken as a path and not searched for.
  return name.find_first_of("\\/:") != std::string_view::npos;
}

// ".dll" for a name without extension; a trailing dot means "no extension".
std::string WithExtension(std::string name) {
  const std::string file = base::FileNameOf(name);
  if (!file.empty() && file.back() == '.') {
    name.pop_back();
    return name;
  }
  if (file.find('.') == std::string::npos) name += ".dll";
  return name;
}

HMODULE Handle(std::uintptr_t value) {
  return reinterpret_cast<HMODULE>(value);
}

}  // namespace

HMODULE LoadLibrary(const char* fileName) {
  return LoadLibraryEx(fileName, nullptr, 0);
}

HMODULE LoadLibraryEx(const char* fileName, HANDLE file, DWORD flags) {
  if (auto fault = sim::Fault("LoadLibrary", fileName != nullptr ? fileName : "")) {
    SetLastError(*fault);
    return nullptr;
  }
  if (fileName == nullptr || *fileName == '\0' || file != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  sim::Machine& machine = sim::Machine::Current();
  sim::Process& process = sim::CurrentProcess();
  sim::ModulesProcess& data = sim::ProcessModules(process);
  const bool dataFile = (flags & (LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE |
                                  LOAD_LIBRARY_AS_IMAGE_RESOURCE)) != 0;
  const std::string name = WithExtension(fileName);

  std::vector<std::string> candidates;
  if (HasPath(name)) {
    candidates.push_back(name);
  } else {
    if (!dataFile) {
      // A bare name the process has already loaded is that module.
      std::lock_guard lock(data.mu);
      for (sim::LoadedModule& loaded : data.modules) {
        if (!loaded.dataFile && sim::IEquals(base::FileNameOf(loaded.path), name)) {
          ++loaded.count;
          SetLastError(ERROR_SUCCESS);
          return loaded.handle;
        }
      }
    }
    const std::string appFolder = base::FolderOf(process.startInfo.imagePath);
    constexpr DWORD searchFlags = LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR |
                                  LOAD_LIBRARY_SEARCH_APPLICATION_DIR |
                                  LOAD_LIBRARY_SEARCH_USER_DIRS | LOAD_LIBRARY_SEARCH_SYSTEM32 |
                                  LOAD_LIBRARY_SEARCH_DEFAULT_DIRS;
    if ((flags & searchFlags) != 0) {
      const bool defaults = (flags & LOAD_LIBRARY_SEARCH_DEFAULT_DIRS) != 0;
      if ((defaults || (flags & LOAD_LIBRARY_SEARCH_APPLICATION_DIR) != 0) && !appFolder.empty()) {
        candidates.push_back(appFolder + "\\" + name);
      }
      if (defaults || (flags & LOAD_LIBRARY_SEARCH_SYSTEM32) != 0) {
        candidates.push_back("C:\\Windows\\System32\\" + name);
      }
    } else {
      if (!appFolder.empty()) candidates.push_back(appFolder + "\\" + name);
      candidates.push_back("C:\\Windows\\System32\\" + name);
      candidates.push_back("C:\\Windows\\" + name);
      candidates.push_back(name);  // the current directory
    }
  }

  std::string fullPath;
  std::string bytes;
  bool found = false;
  for (const std::string& candidate : candidates) {
    if (ReadLibraryFile(candidate, fullPath, bytes)) {
      found = true;
      break;
    }
  }
  if (!found) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  const std::optional<std::string> substituteName = sim::SubstituteNamed(bytes);
  std::shared_ptr<const sim::Substitute> substitute =
      substituteName ? machine.modules().Find(*substituteName) : nullptr;
  if (!substitute) {
    SetLastError(ERROR_BAD_EXE_FORMAT);
    return nullptr;
  }
  // A library of the other bitness is no image for this process (its data may still be read).
  const bool os64 = machine.os.architecture == PROCESSOR_ARCHITECTURE_AMD64 ||
                    machine.os.architecture == PROCESSOR_ARCHITECTURE_ARM64;
  const int processBits = os64 && !process.startInfo.is32Bit ? 64 : 32;
  if (!dataFile && substitute->imageBits != 0 && substitute->imageBits != processBits) {
    SetLastError(ERROR_BAD_EXE_FORMAT);
    return nullptr;
  }

  std::lock_guard lock(data.mu);
  for (sim::LoadedModule& loaded : data.modules) {
    if (loaded.dataFile == dataFile && sim::IEquals(loaded.path, fullPath)) {
      ++loaded.count;
      SetLastError(ERROR_SUCCESS);
      return loaded.handle;
    }
  }
  sim::LoadedModule loaded;
  // A data-file mapping is told apart by the low bit of its handle, as on Windows.
  loaded.handle = Handle(data.nextBase | (dataFile ? 1u : 0u));
  data.nextBase += 0x10000;
  loaded.path = fullPath;
  loaded.substitute = std::move(substitute);
  loaded.count = 1;
  loaded.dataFile = dataFile;
  data.modules.push_back(loaded);
  SetLastError(ERROR_SUCCESS);
  return loaded.handle;
}

FARPROC GetProcAddress(HMODULE module, const char* procName) {
  const auto nameValue = reinterpret_cast<std::uintptr_t>(procName);
  // A value below 0x10000 is an ordinal rather than an address, so this must be settled before
  // procName is read as a string. Ordinal 12 is shown to sim::Fault as "#12".
  const bool byOrdinal = nameValue < 0x10000;
  std::string target = byOrdinal ? std::string("#") : std::string(procName);
  if (byOrdinal) target += std::to_string(nameValue);
  if (auto fault = sim::Fault("GetProcAddress", target)) {
    SetLastError(*fault);
    return nullptr;
  }
  if (module == nullptr || reinterpret_cast<std::uintptr_t>(module) == sim::kExeModule) {
    SetLastError(ERROR_PROC_NOT_FOUND);  // the program exports nothing
    return nullptr;
  }
  std::shared_ptr<const sim::Substitute> substitute;
  {
    sim::ModulesProcess& data = sim::ProcessModules(sim::CurrentProcess());
    std::lock_guard lock(data.mu);
    for (const sim::LoadedModule& loaded : data.modules) {
      // A data-file mapping is passed over, so its handle ends in ERROR_INVALID_HANDLE below. The
      // copied pointer keeps the exports alive once the lock is released.
      if (loaded.handle == module && !loaded.dataFile) substitute = loaded.substitute;
    }
  }
  if (!substitute) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  for (const sim::Export& entry : substitute->exports) {
    // Ordinal 0 marks an export known only by name, so asking for ordinal 0, as a null procName
    // does, matches nothing. Names must match exactly, including case.
    const bool match =
        byOrdinal ? (entry.ordinal != 0 && entry.ordinal == nameValue) : entry.name == target;
    if (match && entry.proc != nullptr) return entry.proc;
  }
  SetLastError(ERROR_PROC_NOT_FOUND);
  return nullptr;
}

BOOL FreeLibrary(HMODULE module) {
  if (auto fault = sim::Fault("FreeLibrary")) {
    SetLastError(*fault);
    return FALSE;
  }
  sim::ModulesProcess& data = sim::ProcessModules(sim::CurrentProcess());
  std::lock_guard lock(data.mu);
  for (auto it = data.modules.begin(); it != data.modules.end(); ++it) {
    if (it->handle == module) {
      // With a count of 2 the first call leaves 1 and the module stays. Erasing invalidates the
      // iterator, so the function has to return straight after it.
      if (--it->count == 0) data.modules.erase(it);
      return TRUE;
    }
  }
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}

}  // namespace win

namespace sim {

// Lets win/process.h's module queries see loaded libraries.
std::optional<std::string> LoadedModulePath(win::HMODULE module) {
  // Data-file mappings are found here too, unlike in LoadedModuleHandle, which skips them.
  ModulesProcess& data = ProcessModules(CurrentProcess());
  std::lock_guard lock(data.mu);
  for (const LoadedModule& loaded : data.modules) {
    if (loaded.handle == module) return loaded.path;
  }
  return std::nullopt;
}

win::HMODULE LoadedModuleHandle(const std::string& name) {
  const std::string wanted = win::WithExtension(name);
  const bool full = win::HasPath(wanted);
  ModulesProcess& data = ProcessModules(CurrentProcess());
  std::lock_guard lock(data.mu);
  for (const LoadedModule& loaded : data.modules) {
    if (loaded.dataFile) continue;
    if (full ? IEquals(loaded.path, wanted) : IEquals(base::FileNameOf(loaded.path), wanted)) {
      return loaded.handle;
    }
  }
  return nullptr;
}

}  // namespace sim
