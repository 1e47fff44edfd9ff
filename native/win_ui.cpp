// Message boxes and message texts over the Win32 API, UTF-8 in this layer.
#include "win/ui.h"

#include <cstring>

#include "native/boundary.h"

#undef MessageBox
#undef FormatMessage

namespace win {

namespace {

// Whether a message text has an insert (%1 to %99) that this layer does not fill.
bool HasInserts(std::wstring_view text) {
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != L'%') continue;
    if (text[i + 1] >= L'1' && text[i + 1] <= L'9') return true;
    ++i;  // "%%", "%n", "%!" and the like are not inserts
  }
  return false;
}

}  // namespace

int MessageBox(HWND owner, const char* text, const char* caption, UINT type) {
  native::WideArg wideText(text);
  native::WideArg wideCaption(caption);
  if (!wideText.ok || !wideCaption.ok) {
    ::SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  return ::MessageBoxW(reinterpret_cast<::HWND>(owner), wideText.get(), wideCaption.get(), type);
}

DWORD FormatMessage(DWORD flags, const void* source, DWORD messageId, DWORD languageId,
                    char* buffer, DWORD size, void* /*arguments*/) {
  const bool allocate = (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) != 0;
  if (buffer == nullptr) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::wstring wideSource;
  const void* realSource = source;
  if ((flags & FORMAT_MESSAGE_FROM_STRING) != 0) {
    auto text = native::ToWide(source != nullptr ? static_cast<const char*>(source) : "");
    if (!text) return 0;
    wideSource = std::move(*text);
    realSource = wideSource.c_str();
  }
  // Windows allocates the UTF-16 text; inserts are never filled here, so they are left as they
  // stand and refused below unless the caller asked for that.
  const DWORD realFlags = (flags & ~static_cast<DWORD>(FORMAT_MESSAGE_ARGUMENT_ARRAY)) |
                          FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS;
  ::LPWSTR wide = nullptr;
  const DWORD wideLength = ::FormatMessageW(realFlags, realSource, messageId, languageId,
                                            reinterpret_cast<::LPWSTR>(&wide), 0, nullptr);
  if (wideLength == 0) return 0;
  const std::wstring_view message(wide, wideLength);
  if ((flags & FORMAT_MESSAGE_IGNORE_INSERTS) == 0 && HasInserts(message)) {
    ::LocalFree(wide);
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const std::string text = native::ToUtf8(message);
  ::LocalFree(wide);
  if (allocate) {
    const std::size_t bytes = text.size() + 1 > size ? text.size() + 1 : size;
    auto* memory = static_cast<char*>(::LocalAlloc(LMEM_FIXED | LMEM_ZEROINIT, bytes));
    if (memory == nullptr) return 0;
    std::memcpy(memory, text.c_str(), text.size() + 1);
    *reinterpret_cast<char**>(buffer) = memory;
    return static_cast<DWORD>(text.size());
  }
  if (!native::CopyOut(text, buffer, size)) {
    ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  return static_cast<DWORD>(text.size());
}

void* LocalAlloc(UINT flags, std::size_t bytes) {
  // Fixed blocks only: a movable one would be a handle, not memory.
  if ((flags & ~LMEM_ZEROINIT) != 0) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return ::LocalAlloc(flags, bytes);
}

void* LocalFree(void* memory) {
  return ::LocalFree(memory);
}

}  // namespace win
