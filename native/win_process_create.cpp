// Process creation over the Win32 API, and the start-up code's command-line splitting.
#include "win/process_create.h"

#include <vector>

#include "native/boundary.h"
#include "native/security_attributes.h"

#undef CreateProcess

namespace win {

namespace {

// "NAME=value\0...\0\0" in UTF-8 to the same block in UTF-16; nothing for text that is not
// valid UTF-8.
std::optional<std::wstring> WideEnvironment(const char* block) {
  std::wstring out;
  // Each pass takes one entry up to its zero. Stepping entry.size() + 1 bytes lands on the next
  // entry, or on the extra zero that ends the loop.
  while (*block != '\0') {
    const std::string_view entry(block);
    auto wide = native::ToWide(entry);
    if (!wide) return std::nullopt;
    out += *wide;
    out += L'\0';
    block += entry.size() + 1;
  }
  // This zero closes the whole block, after the one that closes the last entry.
  out += L'\0';
  return out;
}

}  // namespace

BOOL CreateProcess(const char* applicationName, const char* commandLine,
                   const SECURITY_ATTRIBUTES* processAttributes,
                   const SECURITY_ATTRIBUTES* threadAttributes, BOOL inheritHandles,
                   DWORD creationFlags, const void* environment, const char* currentDirectory,
                   const STARTUPINFO* startupInfo, PROCESS_INFORMATION* processInformation) {
  if ((applicationName == nullptr && commandLine == nullptr) || processInformation == nullptr) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if ((creationFlags & (CREATE_SUSPENDED | DEBUG_PROCESS)) != 0) {
    ::SetLastError(ERROR_NOT_SUPPORTED);
    return 0;
  }
  // The converted strings stay in scope until the function returns, because CreateProcessW
  // receives pointers from them.
  native::WideArg image(applicationName);
  native::WideArg line(commandLine);
  native::WideArg folder(currentDirectory);
  if (!image.ok || !line.ok || !folder.ok) {
    ::SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  // CreateProcessW may write into the command line, so it gets a copy of its own.
  std::vector<wchar_t> lineBuffer;
  if (line.present) {
    lineBuffer.assign(line.value.begin(), line.value.end());
    // A command line that is present but empty still gets its terminator here. The buffer then has
    // size 1 and is not taken for an absent line, which is passed as null.
    lineBuffer.push_back(L'\0');
  }
  std::optional<std::wstring> block;
  DWORD flags = creationFlags;
  // A block already marked CREATE_UNICODE_ENVIRONMENT goes through as it is; only a narrow one is
  // converted.
  if (environment != nullptr && (flags & CREATE_UNICODE_ENVIRONMENT) == 0) {
    block = WideEnvironment(static_cast<const char*>(environment));
    if (!block) {
      ::SetLastError(ERROR_NO_UNICODE_TRANSLATION);
      return 0;
    }
    // Without this flag the system would read the converted block as narrow text.
    flags |= CREATE_UNICODE_ENVIRONMENT;
  }
  native::NativeAttributes processSa(processAttributes);
  native::NativeAttributes threadSa(threadAttributes);
  // No error code is set here, so the last error stays as it stands after the two conversions.
  if (!processSa.ok() || !threadSa.ok()) return 0;

  ::STARTUPINFOW start{};
  start.cb = sizeof start;
  // Declared outside the branch because start keeps pointers into both strings until the process
  // is created.
  std::wstring desktop, title;
  if (startupInfo != nullptr) {
    auto wideDesktop = native::ToWide(startupInfo->desktop);
    auto wideTitle = native::ToWide(startupInfo->title);
    if (!wideDesktop || !wideTitle) {
      ::SetLastError(ERROR_NO_UNICODE_TRANSLATION);
      return 0;
    }
    desktop = std::move(*wideDesktop);
    title = std::move(*wideTitle);
    // An empty string leaves the pointer null, so the system applies its default instead of
    // receiving an empty name.
    if (!desktop.empty()) start.lpDesktop = desktop.data();
    if (!title.empty()) start.lpTitle = title.data();
    start.dwFlags = startupInfo->dwFlags;
    start.wShowWindow = startupInfo->wShowWindow;
  }
  ::PROCESS_INFORMATION real{};
  // A null environment stays null here, and the child then inherits this process's environment.
  const void* env = block ? static_cast<const void*>(block->c_str()) : environment;
  if (!::CreateProcessW(image.get(), lineBuffer.empty() ? nullptr : lineBuffer.data(),
                        processSa.get(), threadSa.get(), inheritHandles, flags,
                        const_cast<void*>(env), folder.get(), &start, &real)) {
    return 0;
  }
  // The caller's structure is written only after success. Neither handle is closed here, so
  // closing them is left to the caller.
  processInformation->hProcess = native::FromNative(real.hProcess);
  processInformation->hThread = native::FromNative(real.hThread);
  processInformation->dwProcessId = real.dwProcessId;
  processInformation->dwThreadId = real.dwThreadId;
  return 1;
}

}  // namespace win
