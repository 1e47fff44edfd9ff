// GUID text of win/types.h: plain data, shared by both implementations of win/.
#include <cctype>
#include <cstdint>
#include <cstdio>

#include "win/types.h"

namespace win {

std::string GuidToString(const GUID& g) {
  // The text takes 36 characters and a terminator. The fourth group is the first two bytes of
  // Data4, the fifth the other six.
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                static_cast<unsigned>(g.Data1), static_cast<unsigned>(g.Data2),
                static_cast<unsigned>(g.Data3), g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

bool GuidFromString(std::string_view text, GUID& out) {
  // 38 characters means braces around the usual 36, and one brace alone is refused.
  if (text.size() == 38) {
    if (text.front() != '{' || text.back() != '}') return false;
    text = text.substr(1, 36);
  }
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  auto hex = [&](std::size_t pos, std::size_t len) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < len; ++k) {
      char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[pos + k])));
      // Digits sort below the lower-case letters, so one comparison tells them apart: "1f" gives 1
      // * 16 + 15 = 31.
      v = v * 16 + static_cast<std::uint32_t>(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    return v;
  };
  // Built aside after the whole text is checked, so `out` keeps its value on failure.
  GUID g;
  g.Data1 = hex(0, 8);
  g.Data2 = static_cast<std::uint16_t>(hex(9, 4));
  g.Data3 = static_cast<std::uint16_t>(hex(14, 4));
  g.Data4[0] = static_cast<std::uint8_t>(hex(19, 2));
  g.Data4[1] = static_cast<std::uint8_t>(hex(21, 2));
  // Two digits a byte from position 24, so the last byte reads 34 and 35.
  for (std::size_t k = 0; k < 6; ++k)
    g.Data4[2 + k] = static_cast<std::uint8_t>(hex(24 + 2 * k, 2));
  out = g;
  return true;
}

}  // namespace win
