/*
 * Formats text in two passes, measuring and then writing, and builds hexadecimal numbers digit by
 * digit.
 */
#include "base/format.h"

#include <cstdio>
#include <vector>

namespace base {

std::string FormatV(const char* format, va_list args) {
  va_list copy;
  // The measuring call uses up the list it is given, so it works on a copy and leaves `args` for
  // the second call.
  va_copy(copy, args);
  const int needed = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (needed <= 0) return {};
  std::vector<char> buffer(static_cast<std::size_t>(needed) + 1);
  std::vsnprintf(buffer.data(), buffer.size(), format, args);
  return std::string(buffer.data(), static_cast<std::size_t>(needed));
}

std::string Hex(std::uint64_t value, int digits, HexCase letters) {
  const char* const alphabet = letters == HexCase::Upper ? "0123456789ABCDEF" : "0123456789abcdef";
  char reversed[16];
  int count = 0;
  // Digits come out lowest first, at most 16 for 64 bits; zero still yields one. 0x2A gives "A2",
  // which is read backwards.
  do {
    reversed[count++] = alphabet[value & 0xF];
    value >>= 4;
  } while (value != 0);
  std::string text = "0x";
  if (digits > count) text.append(static_cast<std::size_t>(digits - count), '0');
  while (count > 0) text.push_back(reversed[--count]);
  return text;
}

}  // namespace base
