// Basic types of the Windows layer. System code sees Windows through these names only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace win {

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using LONG = std::int32_t;
using ULONG = std::uint32_t;
using BOOL = int;
using ULONGLONG = std::uint64_t;
using LONGLONG = std::int64_t;
using UINT = unsigned int;
using HRESULT = std::int32_t;
using LSTATUS = LONG;

inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;
inline constexpr DWORD INFINITE = 0xFFFFFFFFu;
inline constexpr std::size_t MAX_PATH = 260;

// Opaque handle of a kernel object, file, service or notification; the value is an index
// into the owning process's handle table (or a pseudo value).
struct HandleTag;
using HANDLE = HandleTag*;
inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~std::uintptr_t{0});

struct HKeyTag;
using HKEY = HKeyTag*;

struct HModuleTag;
using HMODULE = HModuleTag*;
using HINSTANCE = HMODULE;

struct HWndTag;
using HWND = HWndTag*;

struct GUID {
  std::uint32_t Data1 = 0;
  std::uint16_t Data2 = 0;
  std::uint16_t Data3 = 0;
  std::array<std::uint8_t, 8> Data4{};
  friend bool operator==(const GUID&, const GUID&) = default;
};

// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" in upper case, without braces.
std::string GuidToString(const GUID& guid);
// Accepts the 36-character form with or without braces, any letter case.
bool GuidFromString(std::string_view text, GUID& out);

struct SYSTEMTIME {
  WORD wYear = 0;
  WORD wMonth = 0;
  WORD wDayOfWeek = 0;
  WORD wDay = 0;
  WORD wHour = 0;
  WORD wMinute = 0;
  WORD wSecond = 0;
  WORD wMilliseconds = 0;
};

// UTF-8 <-> UTF-16LE bytes, for layouts that fix UTF-16 (registry strings, text buffers).
std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);
// The length of the longest start of a UTF-8 text that has at most `maxBytes` bytes and does not
// end inside a character: where a text that does not fit a caller's buffer is cut.
std::size_t Utf8CutLength(std::string_view text, std::size_t maxBytes);

}  // namespace win
