// The bytes of typed registry values as Windows stores them, for both implementations of win/:
// a REG_DWORD is four bytes, least significant first; a string is UTF-16LE with its terminating
// zero unit; a REG_MULTI_SZ is its strings, each terminated, and one more zero unit that ends
// the list. The typed helpers of win/registry.h (registry_values.cpp) are written over these and
// RegQueryValueEx/RegSetValueEx alone; the simulator's value builders use them too.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "win/types.h"

namespace win::reg_bytes {

// Appends the UTF-16LE bytes of `text`, with a terminating zero unit when asked.
void AppendUtf16(std::vector<BYTE>& bytes, std::string_view text, bool terminate);
std::vector<BYTE> Utf16(std::string_view text, bool terminate);
// The UTF-16 units of `data`; an odd last byte is no unit.
std::u16string Units(const std::vector<BYTE>& data);

std::vector<BYTE> Dword(DWORD value);
std::vector<BYTE> MultiString(const std::vector<std::string>& items);

// The value of four bytes; nothing for any other size.
std::optional<DWORD> ReadDword(const std::vector<BYTE>& data);
// The text up to the first zero unit (all of it without one).
std::string ReadString(const std::vector<BYTE>& data);
// The strings up to the empty one that ends the list (or the end of the data).
std::vector<std::string> ReadMultiString(const std::vector<BYTE>& data);

}  // namespace win::reg_bytes
