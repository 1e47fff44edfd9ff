// The running process as the win/ layer shows it.
#include <cstring>

#include "base/path_name.h"
#include "sim/kernel/faults.h"
#include "sim/kernel/machine.h"
#include "sim/modules/modules.h"
#include "win/common/copy_out.h"
#include "win/process.h"
#include "win/sync.h"

namespace win {

namespace {

// Compares the names one by one, ignoring case, so PATH finds Path. The returned pointer leads
// into the environment itself and must not be used after that entry is erased.
const std::string* FindEnv(const sim::Process& p, const std::string& name) {
  for (const auto& [k, v] : p.environment) {
    if (sim::IEquals(k, name)) return &v;
  }
  return nullptr;
}

// A fixed value standing for the program's own image. It is only compared and handed out here,
// never dereferenced, and GetModuleFileName and GetModuleHandle must agree on it.
HMODULE const kExeModule = reinterpret_cast<HMODULE>(std::uintptr_t{0x400000});

}  // namespace

DWORD GetCurrentProcessId() {
  return sim::CurrentProcess().id;
}

HANDLE GetCurrentProcess() {
  // The all-ones pseudo handle. QueryFullProcessImageName and IsWow64Process compare against this
  // value, so they accept it and refuse a real handle to the same process.
  return reinterpret_cast<HANDLE>(~std::uintptr_t{0});
}

DWORD GetCurrentSessionId() {
  return sim::CurrentProcess().startInfo.sessionId;
}

std::string GetCommandLine() {
  return sim::CurrentProcess().commandLine;
}

DWORD GetModuleFileName(HMODULE module, char* buffer, DWORD size) {
  if (auto e = sim::Fault("GetModuleFileName")) {
    SetLastError(*e);
    return 0;
  }
  // Null and kExeModule both mean the program itself and skip the module lookup.
  if (module != nullptr && module != kExeModule) {
    auto path = sim::LoadedModulePath(module);
    if (!path) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return 0;
    }
    // Set before CopyOut rather than after it, so that an error CopyOut may set reaches the
    // caller.
    SetLastError(ERROR_SUCCESS);
    return CopyOut(*path, buffer, size, true);
  }
  SetLastError(ERROR_SUCCESS);
  return CopyOut(sim::CurrentProcess().startInfo.imagePath, buffer, size, true);
}

HMODULE GetModuleHandle(const char* moduleName) {
  if (auto e = sim::Fault("GetModuleHandle", moduleName ? moduleName : "")) {
    SetLastError(*e);
    return nullptr;
  }
  if (moduleName == nullptr) return kExeModule;
  // Loaded modules are asked first, so one with the same name as the program's file wins over the
  // program.
  if (HMODULE loaded = sim::LoadedModuleHandle(moduleName)) return loaded;
  // The program's own image answers to its file name too.
  const std::string& image = sim::CurrentProcess().startInfo.imagePath;
  const std::string file = base::FileNameOf(image);
  // For an image C:\App\tool.exe both "tool.exe" and the full path match, but "tool" does not.
  if (sim::IEquals(moduleName, file) || sim::IEquals(moduleName, image)) return kExeModule;
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

BOOL QueryFullProcessImageName(HANDLE process, DWORD, char* buffer, DWORD* size) {
  if (auto e = sim::Fault("QueryFullProcessImageName")) {
    SetLastError(*e);
    return FALSE;
  }
  if (process != GetCurrentProcess() || size == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::string& path = sim::CurrentProcess().startInfo.imagePath;
  // >= leaves room for the terminator: a path of 10 characters needs *size to be at least 11. On
  // success *size becomes 10, without the terminator; on failure it is unchanged.
  if (buffer == nullptr || path.size() >= *size) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(buffer, path.c_str(), path.size() + 1);
  *size = static_cast<DWORD>(path.size());
  return TRUE;
}

DWORD GetEnvironmentVariable(const char* name, char* buffer, DWORD size) {
  if (name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  sim::Process& p = sim::CurrentProcess();
  const std::string* value = FindEnv(p, name);
  if (value == nullptr) {
    // This error is what separates a missing variable from one with an empty value.
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  return CopyOut(*value, buffer, size, false);
}

// A null value deletes the variable, and deleting one that does not exist succeeds; an empty
// string stores an empty value.
BOOL SetEnvironmentVariable(const char* name, const char* value) {
  if (name == nullptr || *name == '\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  sim::Process& p = sim::CurrentProcess();
  // The old entry goes first because its spelling may differ: setting PATH over Path would
  // otherwise leave two entries. The new spelling stays. Leaving the loop at once matters, as the
  // erase invalidates the iterator.
  for (auto it = p.environment.begin(); it != p.environment.end(); ++it) {
    if (sim::IEquals(it->first, name)) {
      p.environment.erase(it);
      break;
    }
  }
  if (value != nullptr) p.environment[name] = value;
  return TRUE;
}

DWORD ExpandEnvironmentStrings(const char* source, char* buffer, DWORD size) {
  if (source == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  sim::Process& p = sim::CurrentProcess();
  std::string in(source), out;
  // With X set to 1, "a%X%b" becomes "a1b" and 4 is returned. For an unknown name only the opening
  // % is copied, so its closing % can open the next name: "%no%X%" becomes "%no1". Inserted values
  // are not expanded again.
  for (std::size_t i = 0; i < in.size();) {
    if (in[i] == '%') {
      auto end = in.find('%', i + 1);
      if (end != std::string::npos) {
        if (const std::string* v = FindEnv(p, in.substr(i + 1, end - i - 1))) {
          out += *v;
          i = end + 1;
          continue;
        }
      }
    }
    out += in[i++];
  }
  // Counts the terminator. A buffer that is too small is left untouched, and the caller learns the
  // size to allocate from the return value.
  DWORD needed = static_cast<DWORD>(out.size() + 1);
  if (buffer != nullptr && needed <= size) std::memcpy(buffer, out.c_str(), needed);
  return needed;
}

// The text is kept with the process first and then passed on to the machine's sink, if one is set.
void WriteStdout(std::string_view text) {
  sim::Process& p = sim::CurrentProcess();
  p.AppendStdout(text);
  sim::Machine& m = sim::Machine::Current();
  if (m.stdoutSink) m.stdoutSink(p, text);
}

// True only when the process is 32-bit and the machine is not an x86 one; a 32-bit process on an
// x86 machine gets FALSE.
BOOL IsWow64Process(HANDLE process, BOOL* wow64) {
  if (process != GetCurrentProcess() || wow64 == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  sim::Machine& m = sim::Machine::Current();
  *wow64 =
      sim::CurrentProcess().startInfo.is32Bit && m.os.architecture != PROCESSOR_ARCHITECTURE_INTEL
          ? TRUE
          : FALSE;
  return TRUE;
}

BOOL GetExitCodeProcess(HANDLE process, DWORD* exitCode) {
  sim::Machine& m = sim::Machine::Current();
  auto lock = m.Lock();
  DWORD granted = 0;
  auto obj = m.LookupLocked(sim::CurrentProcess(), process, granted);
  // A null exitCode is reported as an invalid handle too. The code is read from the process
  // object, which the handle refers to, not from the process itself.
  if (!obj || obj->kind() != sim::KObject::Kind::Process || exitCode == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  *exitCode = static_cast<sim::ProcessObject&>(*obj).exitCode;
  return TRUE;
}

BOOL GetVersionEx(OSVERSIONINFOEX* info) {
  if (auto e = sim::Fault("GetVersionEx")) {
    SetLastError(*e);
    return FALSE;
  }
  // The caller must fill in the structure's size before the call; anything but the exact size of
  // the extended structure is refused.
  if (info == nullptr || info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOEX)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const sim::OsInfo& os = sim::Machine::Current().os;
  info->dwMajorVersion = os.major;
  info->dwMinorVersion = os.minor;
  info->dwBuildNumber = os.build;
  info->dwPlatformId = os.platform;
  info->wProductType = os.productType;
  info->szCSDVersion.clear();
  return TRUE;
}

// Writes these three fields only; the rest of the structure keeps what the caller had in it.
void GetNativeSystemInfo(SYSTEM_INFO* info) {
  if (info == nullptr) return;
  const sim::OsInfo& os = sim::Machine::Current().os;
  info->wProcessorArchitecture = os.architecture;
  info->dwNumberOfProcessors = os.processors;
  info->dwPageSize = 4096;
}

void GetSystemInfo(SYSTEM_INFO* info) {
  if (info == nullptr) return;
  // Fills in the real machine first; the architecture is then overwritten for 32-bit processes, so
  // this order matters.
  GetNativeSystemInfo(info);
  // A 32-bit process on a 64-bit system sees an x86 machine.
  if (sim::CurrentProcess().startInfo.is32Bit)
    info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_INTEL;
}

namespace detail {
// Gives each simulated process its own instance per type. The raw pointer stays valid because the
// list keeps a shared pointer to the object.
void* ProcessSingletonSlot(std::type_index type,
                           const std::function<std::shared_ptr<void>()>& make) {
  sim::Process& p = sim::CurrentProcess();
  std::lock_guard lock(p.singletonMu);
  // A type's name is one string in the program as a rule: its address finds the object without
  // comparing text, and the text decides only when no address matched.
  for (auto& [t, obj] : p.singletons) {
    // Compares the two name pointers, not their characters; a miss here proves nothing, hence the
    // second pass.
    if (t.name() == type.name()) return obj.get();
  }
  for (auto& [t, obj] : p.singletons) {
    if (t == type) return obj.get();
  }
  // Runs with singletonMu held, so two threads of a process cannot both create the object. If it
  // throws, nothing is recorded and the next call tries again.
  auto obj = make();
  p.singletons.emplace_back(type, obj);
  return obj.get();
}
}  // namespace detail

}  // namespace win
