// Consoles and desktops over the Win32 API, UTF-8 in this layer.
#include "win/ui_extra.h"

#include <vector>

#include "native/boundary.h"
#include "native/security_attributes.h"

#undef WriteConsole
#undef CreateDesktop
#undef GetUserObjectInformation

namespace win {

BOOL AllocConsole() {
  return ::AllocConsole();
}

BOOL FreeConsole() {
  return ::FreeConsole();
}

HANDLE GetStdHandle(DWORD stdHandle) {
  return native::FromNative(::GetStdHandle(stdHandle));
}

// Converts the UTF-8 bytes to UTF-16 once, then writes that text in as many console calls as it
// takes. The count is set to 0 first, so after a failure the caller reads 0 even if part of the
// text reached the console.
BOOL WriteConsole(HANDLE consoleOutput, const void* buffer, DWORD charsToWrite, DWORD* charsWritten,
                  void* /*reserved*/) {
  if (charsWritten != nullptr) *charsWritten = 0;
  if (buffer == nullptr && charsToWrite != 0) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // The count is in UTF-8 bytes and bounds the view, so the buffer needs no terminating zero.
  auto wide = native::ToWide(std::string_view(static_cast<const char*>(buffer), charsToWrite));
  if (!wide) return 0;
  // The console takes UTF-16; the whole text is written, so the caller's count is reported.
  std::size_t done = 0;
  while (done < wide->size()) {
    ::DWORD written = 0;
    if (!::WriteConsoleW(native::ToNative(consoleOutput), wide->data() + done,
                         static_cast<::DWORD>(wide->size() - done), &written, nullptr)) {
      return 0;
    }
    // A call that succeeds without writing would repeat forever, so it ends the loop and becomes a
    // write fault below.
    if (written == 0) break;
    done += written;
  }
  if (done < wide->size()) {
    ::SetLastError(ERROR_WRITE_FAULT);
    return 0;
  }
  // For "é" the caller passes 2 bytes and the console takes 1 UTF-16 unit; the 2 is reported.
  if (charsWritten != nullptr) *charsWritten = charsToWrite;
  return 1;
}

BOOL SetConsoleScreenBufferSize(HANDLE consoleOutput, COORD size) {
  return ::SetConsoleScreenBufferSize(native::ToNative(consoleOutput), ::COORD{size.X, size.Y});
}

BOOL FlushConsoleInputBuffer(HANDLE consoleInput) {
  return ::FlushConsoleInputBuffer(native::ToNative(consoleInput));
}

HDESK CreateDesktop(const char* name, const char* device, const void* devMode, DWORD flags,
                    DWORD desiredAccess, const SECURITY_ATTRIBUTES* securityAttributes) {
  // The real call below gets null for both, so a caller who sets either one is refused instead of
  // being ignored.
  if (device != nullptr || devMode != nullptr) {
    ::SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  native::WideArg wideName(name);
  if (!wideName.ok || !wideName.present) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  native::NativeAttributes sa(securityAttributes);
  if (!sa.ok()) return nullptr;
  return reinterpret_cast<HDESK>(
      ::CreateDesktopW(wideName.get(), nullptr, nullptr, flags, desiredAccess, sa.get()));
}

BOOL CloseDesktop(HDESK desktop) {
  return ::CloseDesktop(reinterpret_cast<::HDESK>(desktop));
}

HDESK GetThreadDesktop(DWORD threadId) {
  return reinterpret_cast<HDESK>(::GetThreadDesktop(threadId));
}

BOOL GetUserObjectInformation(HDESK object, DWORD index, void* info, DWORD length, DWORD* needed) {
  const auto handle = reinterpret_cast<::HANDLE>(object);
  // For other indexes the data is not text, so the caller's buffer and sizes go straight through.
  if (index != UOI_NAME && index != UOI_TYPE) {
    ::DWORD realNeeded = 0;
    const ::BOOL ok =
        ::GetUserObjectInformationW(handle, static_cast<int>(index), info, length, &realNeeded);
    if (needed != nullptr) *needed = realNeeded;
    return ok;
  }
  // Names come as UTF-16 and go out as UTF-8; sizes count the UTF-8 bytes.
  ::DWORD wideBytes = 0;
  ::GetUserObjectInformationW(handle, static_cast<int>(index), nullptr, 0, &wideBytes);
  // The first call has no buffer and is expected to fail; the size it reports decides, not its
  // result.
  if (wideBytes == 0) return 0;
  // The extra element keeps the text zero-terminated for the conversion: 16 bytes for "Default"
  // give 16 / 2 + 1 = 9 elements.
  std::vector<wchar_t> wide(wideBytes / sizeof(wchar_t) + 1, L'\0');
  if (!::GetUserObjectInformationW(handle, static_cast<int>(index), wide.data(),
                                   static_cast<::DWORD>(wide.size() * sizeof(wchar_t)),
                                   &wideBytes)) {
    return 0;
  }
  const std::string text = native::ToUtf8(wide.data());
  // Set before the copy, so a caller whose buffer is too small learns the size to retry with, 8
  // for "Default".
  if (needed != nullptr) *needed = static_cast<DWORD>(text.size() + 1);
  if (!native::CopyOut(text, static_cast<char*>(info), length)) {
    ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  return 1;
}

}  // namespace win
