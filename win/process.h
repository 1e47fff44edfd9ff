// The running process: its identity, command line, environment, standard output, exit code,
// version record, and process-wide singletons.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <typeindex>

#include "win/error.h"
#include "win/types.h"

namespace win {

DWORD GetCurrentProcessId();
HANDLE GetCurrentProcess();
// The session the current process runs in (0 for services).
DWORD GetCurrentSessionId();
// The whole command line, program path included, as the process was started.
std::string GetCommandLine();
// Full path of the executable image of a module; null is the process's own executable.
// Returns the number of characters copied (without the terminator); when the buffer is too
// small the text is cut, terminated, and ERROR_INSUFFICIENT_BUFFER is set.
DWORD GetModuleFileName(HMODULE module, char* buffer, DWORD size);
HMODULE GetModuleHandle(const char* moduleName);
BOOL QueryFullProcessImageName(HANDLE process, DWORD flags, char* buffer, DWORD* size);

// Environment. Returns the length without terminator, or the size needed with terminator when
// the buffer is too small, or 0 with ERROR_ENVVAR_NOT_FOUND.
DWORD GetEnvironmentVariable(const char* name, char* buffer, DWORD size);
BOOL SetEnvironmentVariable(const char* name, const char* value);
// %NAME% expansion from the process environment. Same size contract as above (with terminator).
DWORD ExpandEnvironmentStrings(const char* source, char* buffer, DWORD size);

// Standard output of the process (what a console would show).
void WriteStdout(std::string_view text);

// Whether the current process is a 32-bit process on a 64-bit system.
BOOL IsWow64Process(HANDLE process, BOOL* wow64);

BOOL GetExitCodeProcess(HANDLE process, DWORD* exitCode);

// Version record as GetVersionEx fills it (the real version, as for a manifested program).
inline constexpr DWORD VER_PLATFORM_WIN32_NT = 2;
inline constexpr BYTE VER_NT_WORKSTATION = 1;
inline constexpr BYTE VER_NT_DOMAIN_CONTROLLER = 2;
inline constexpr BYTE VER_NT_SERVER = 3;
struct OSVERSIONINFOEX {
  DWORD dwOSVersionInfoSize = sizeof(OSVERSIONINFOEX);
  DWORD dwMajorVersion = 0;
  DWORD dwMinorVersion = 0;
  DWORD dwBuildNumber = 0;
  DWORD dwPlatformId = 0;
  std::string szCSDVersion;
  WORD wServicePackMajor = 0;
  WORD wServicePackMinor = 0;
  WORD wSuiteMask = 0;
  BYTE wProductType = 0;
};
BOOL GetVersionEx(OSVERSIONINFOEX* info);

inline constexpr WORD PROCESSOR_ARCHITECTURE_INTEL = 0;
inline constexpr WORD PROCESSOR_ARCHITECTURE_ARM = 5;
inline constexpr WORD PROCESSOR_ARCHITECTURE_AMD64 = 9;
inline constexpr WORD PROCESSOR_ARCHITECTURE_ARM64 = 12;
struct SYSTEM_INFO {
  WORD wProcessorArchitecture = 0;
  DWORD dwPageSize = 4096;
  DWORD dwNumberOfProcessors = 0;
};
void GetNativeSystemInfo(SYSTEM_INFO* info);
void GetSystemInfo(SYSTEM_INFO* info);

namespace detail {
void* ProcessSingletonSlot(std::type_index type,
                           const std::function<std::shared_ptr<void>()>& make);
}

// One object of type T per process: created at first use, destroyed when the process exits, in
// the reverse order of creation. (A native build makes it a function-local static.)
template <class T>
T& ProcessSingleton() {
  return *static_cast<T*>(detail::ProcessSingletonSlot(
      std::type_index(typeid(T)), [] { return std::shared_ptr<void>(std::make_shared<T>()); }));
}

}  // namespace win
