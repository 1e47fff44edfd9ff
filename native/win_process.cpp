// The running process over the Windows API. Texts are UTF-16 at the system and UTF-8 here; the
// size contracts of win/process.h count UTF-8 bytes.
#include "win/process.h"

#include <cstring>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "native/boundary.h"
#include "win/common/copy_out.h"

#undef GetCommandLine
#undef GetModuleFileName
#undef GetModuleHandle
#undef QueryFullProcessImageName
#undef GetEnvironmentVariable
#undef SetEnvironmentVariable
#undef ExpandEnvironmentStrings
#undef GetVersionEx

namespace win {

using native::FromNative;
using native::ToNative;

namespace {

// The full path of a module, however long.
bool ModulePath(::HMODULE module, std::wstring& out) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const ::DWORD length =
        ::GetModuleFileNameW(module, path.data(), static_cast<::DWORD>(path.size()));
    if (length == 0) return false;
    if (length < path.size()) {
      path.resize(length);
      out = std::move(path);
      return true;
    }
    path.resize(path.size() * 2);
  }
}

}  // namespace

DWORD GetCurrentProcessId() {
  return ::GetCurrentProcessId();
}
HANDLE GetCurrentProcess() {
  return FromNative(::GetCurrentProcess());
}

DWORD GetCurrentSessionId() {
  ::DWORD session = 0;
  return ::ProcessIdToSessionId(::GetCurrentProcessId(), &session) ? session : 0;
}

std::string GetCommandLine() {
  return native::ToUtf8(::GetCommandLineW());
}

DWORD GetModuleFileName(HMODULE module, char* buffer, DWORD size) {
  std::wstring path;
  if (!ModulePath(reinterpret_cast<::HMODULE>(module), path)) return 0;
  ::SetLastError(ERROR_SUCCESS);
  return CopyOut(native::ToUtf8(path), buffer, size, true);
}

HMODULE GetModuleHandle(const char* moduleName) {
  native::WideArg name(moduleName);
  if (!name.ok) return nullptr;
  return reinterpret_cast<HMODULE>(::GetModuleHandleW(name.get()));
}

BOOL QueryFullProcessImageName(HANDLE process, DWORD flags, char* buffer, DWORD* size) {
  if (size == nullptr) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::wstring path(32768, L'\0');
  ::DWORD length = static_cast<::DWORD>(path.size());
  if (!::QueryFullProcessImageNameW(ToNative(process), flags, path.data(), &length)) return FALSE;
  path.resize(length);
  const std::string text = native::ToUtf8(path);
  if (buffer == nullptr || text.size() >= *size) {
    ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  *size = static_cast<DWORD>(text.size());
  return TRUE;
}

DWORD GetEnvironmentVariable(const char* name, char* buffer, DWORD size) {
  if (name == nullptr) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  native::WideArg wideName(name);
  if (!wideName.ok) return 0;
  std::wstring value(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const ::DWORD length =
        ::GetEnvironmentVariableW(wideName.get(), value.data(), static_cast<::DWORD>(value.size()));
    if (length == 0) {
      if (::GetLastError() != ERROR_SUCCESS) return 0;  // ERROR_ENVVAR_NOT_FOUND
      value.clear();
      break;
    }
    if (length < value.size()) {
      value.resize(length);
      break;
    }
    value.resize(length);
  }
  return CopyOut(native::ToUtf8(value), buffer, size, false);
}

BOOL SetEnvironmentVariable(const char* name, const char* value) {
  if (name == nullptr || *name == '\0') {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  native::WideArg wideName(name);
  native::WideArg wideValue(value);
  if (!wideName.ok || !wideValue.ok) return FALSE;
  return ::SetEnvironmentVariableW(wideName.get(), wideValue.get());
}

DWORD ExpandEnvironmentStrings(const char* source, char* buffer, DWORD size) {
  if (source == nullptr) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  native::WideArg wideSource(source);
  if (!wideSource.ok) return 0;
  std::wstring out(256, L'\0');
  for (;;) {
    const ::DWORD needed =
        ::ExpandEnvironmentStringsW(wideSource.get(), out.data(), static_cast<::DWORD>(out.size()));
    if (needed == 0) return 0;
    if (needed <= out.size()) {
      out.resize(needed - 1);
      break;
    }
    out.resize(needed);
  }
  const std::string text = native::ToUtf8(out);
  const DWORD needed = static_cast<DWORD>(text.size() + 1);
  if (buffer != nullptr && needed <= size) std::memcpy(buffer, text.c_str(), needed);
  return needed;
}

void WriteStdout(std::string_view text) {
  ::HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE || text.empty()) return;
  ::DWORD mode = 0;
  if (::GetConsoleMode(out, &mode)) {
    // A console shows UTF-16; a pipe or file receives the UTF-8 bytes as they are.
    if (const auto wide = native::ToWide(text)) {
      ::DWORD written = 0;
      ::WriteConsoleW(out, wide->data(), static_cast<::DWORD>(wide->size()), &written, nullptr);
      return;
    }
  }
  std::size_t offset = 0;
  while (offset < text.size()) {
    ::DWORD written = 0;
    const auto chunk = static_cast<::DWORD>(text.size() - offset);
    if (!::WriteFile(out, text.data() + offset, chunk, &written, nullptr) || written == 0) return;
    offset += written;
  }
}

BOOL IsWow64Process(HANDLE process, BOOL* wow64) {
  if (wow64 == nullptr) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  ::BOOL value = FALSE;
  if (!::IsWow64Process(ToNative(process), &value)) return FALSE;
  *wow64 = value;
  return TRUE;
}

BOOL GetExitCodeProcess(HANDLE process, DWORD* exitCode) {
  ::DWORD code = 0;
  if (!::GetExitCodeProcess(ToNative(process), &code)) return FALSE;
  if (exitCode != nullptr) *exitCode = code;
  return TRUE;
}

BOOL GetVersionEx(OSVERSIONINFOEX* info) {
  if (info == nullptr) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The system's own record, not the one GetVersionEx shapes for programs without a manifest
  // naming the newer systems.
  using RtlGetVersionFn = LONG(WINAPI*)(::OSVERSIONINFOEXW*);
  ::OSVERSIONINFOEXW real{};
  real.dwOSVersionInfoSize = sizeof real;
  bool filled = false;
  if (::HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll")) {
    auto rtlGetVersion = reinterpret_cast<RtlGetVersionFn>(
        reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")));
    filled = rtlGetVersion != nullptr && rtlGetVersion(&real) == 0;
  }
  if (!filled && !::GetVersionExW(reinterpret_cast<::OSVERSIONINFOW*>(&real))) return FALSE;
  info->dwMajorVersion = real.dwMajorVersion;
  info->dwMinorVersion = real.dwMinorVersion;
  info->dwBuildNumber = real.dwBuildNumber;
  info->dwPlatformId = real.dwPlatformId;
  info->szCSDVersion = native::ToUtf8(real.szCSDVersion);
  info->wServicePackMajor = real.wServicePackMajor;
  info->wServicePackMinor = real.wServicePackMinor;
  info->wSuiteMask = real.wSuiteMask;
  info->wProductType = real.wProductType;
  return TRUE;
}

namespace {

void Copy(const ::SYSTEM_INFO& in, SYSTEM_INFO* out) {
  out->wProcessorArchitecture = in.wProcessorArchitecture;
  out->dwPageSize = in.dwPageSize;
  out->dwNumberOfProcessors = in.dwNumberOfProcessors;
}

}  // namespace

void GetNativeSystemInfo(SYSTEM_INFO* info) {
  if (info == nullptr) return;
  ::SYSTEM_INFO real{};
  ::GetNativeSystemInfo(&real);
  Copy(real, info);
}

void GetSystemInfo(SYSTEM_INFO* info) {
  if (info == nullptr) return;
  ::SYSTEM_INFO real{};
  ::GetSystemInfo(&real);
  Copy(real, info);
}

namespace detail {

namespace {

// The process's singletons: created at first use, destroyed in reverse order of creation when
// the process's static objects go at exit. Each type is built under a lock of its own, so that a
// singleton whose construction takes long (or asks for another singleton) never holds up a
// thread that wants a different one, such as the service's control handler.
class Singletons {
 public:
  ~Singletons() {
    while (!created_.empty()) created_.pop_back();
  }
  void* Slot(std::type_index type, const std::function<std::shared_ptr<void>()>& make) {
    std::shared_ptr<Entry> entry;
    {
      std::lock_guard lock(mu_);
      auto& slot = entries_[type];
      if (!slot) slot = std::make_shared<Entry>();
      entry = slot;
    }
    std::lock_guard build(entry->mu);
    if (!entry->object) {
      entry->object = make();
      std::lock_guard lock(mu_);
      created_.push_back(entry->object);
    }
    return entry->object.get();
  }

 private:
  struct Entry {
    std::mutex mu;
    std::shared_ptr<void> object;
  };
  std::mutex mu_;
  // Hashed, not ordered: MinGW's type_info::before() does not order a type of internal linkage
  // consistently against others, and an ordered map then finds a second slot for a type that
  // already has one.
  std::unordered_map<std::type_index, std::shared_ptr<Entry>> entries_;
  std::vector<std::shared_ptr<void>> created_;  // in order of creation
};

}  // namespace

void* ProcessSingletonSlot(std::type_index type,
                           const std::function<std::shared_ptr<void>()>& make) {
  static Singletons singletons;
  return singletons.Slot(type, make);
}

}  // namespace detail

}  // namespace win
