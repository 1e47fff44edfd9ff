// What every native area needs at the Windows boundary: exact UTF-8 <-> UTF-16 conversion,
// handle and GUID conversion between win/ and <windows.h> types.
//
// Include the win/ headers first, then this header: <windows.h> defines macros (TRUE,
// ERROR_SUCCESS, CreateProcess, ...) that would otherwise rewrite the win/ declarations.
#pragma once

#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0A00
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

#include "win/types.h"

namespace win::native {

// UTF-8 to UTF-16; nothing (and ERROR_NO_UNICODE_TRANSLATION as last error) for text that is not
// valid UTF-8, so that a bad name is refused rather than turned into another name.
inline std::optional<std::wstring> ToWide(std::string_view text) {
  if (text.empty()) return std::wstring();
  const int length = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                           static_cast<int>(text.size()), nullptr, 0);
  if (length <= 0) {
    ::SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return std::nullopt;
  }
  std::wstring out(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                        out.data(), length);
  return out;
}

// UTF-16 to UTF-8. An unpaired surrogate (which Windows names may hold) becomes U+FFFD, the one
// place where a conversion cannot be exact.
inline std::string ToUtf8(std::wstring_view text) {
  if (text.empty()) return std::string();
  const int length = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                           nullptr, 0, nullptr, nullptr);
  if (length <= 0) return std::string();
  std::string out(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), length,
                        nullptr, nullptr);
  return out;
}
inline std::string ToUtf8(const wchar_t* text) {
  return text == nullptr ? std::string() : ToUtf8(std::wstring_view(text));
}

// A text argument that may be null: `ok` is false for text that is not valid UTF-8.
struct WideArg {
  explicit WideArg(const char* text) {
    if (text == nullptr) return;
    auto wide = ToWide(text);
    if (!wide) {
      ok = false;
      return;
    }
    value = std::move(*wide);
    present = true;
  }
  const wchar_t* get() const { return present ? value.c_str() : nullptr; }
  bool ok = true;
  bool present = false;
  std::wstring value;
};

// Copies `text` with its terminator into a caller's buffer of `size` characters; false when it
// does not fit (nothing is cut silently).
inline bool CopyOut(const std::string& text, char* buffer, std::size_t size) {
  if (buffer == nullptr || text.size() + 1 > size) return false;
  text.copy(buffer, text.size());
  buffer[text.size()] = '\0';
  return true;
}

template <class To, class From>
To As(From handle) {
  return reinterpret_cast<To>(handle);
}
inline ::HANDLE ToNative(win::HANDLE handle) {
  return reinterpret_cast<::HANDLE>(handle);
}
inline win::HANDLE FromNative(::HANDLE handle) {
  return reinterpret_cast<win::HANDLE>(handle);
}

inline ::GUID ToNative(const win::GUID& guid) {
  ::GUID out;
  out.Data1 = guid.Data1;
  out.Data2 = guid.Data2;
  out.Data3 = guid.Data3;
  for (std::size_t i = 0; i < 8; ++i) out.Data4[i] = guid.Data4[i];
  return out;
}
inline win::GUID FromNative(const ::GUID& guid) {
  win::GUID out;
  out.Data1 = guid.Data1;
  out.Data2 = guid.Data2;
  out.Data3 = guid.Data3;
  for (std::size_t i = 0; i < 8; ++i) out.Data4[i] = guid.Data4[i];
  return out;
}

}  // namespace win::native
