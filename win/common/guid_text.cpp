// GUID text of win/types.h: plain data, shared by both implementations of win/.
#include <cctype>
#include <cstdint>

#include "win/types.h"

namespace win {

std::string GuidToString(const GUID& g) {
  // "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX", digits in upper case, written out by hand: names of
  // schemes, settings and interfaces are made of it at every turn.
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text(36, '-');
  std::size_t at = 0;
  const auto put = [&](std::uint32_t value, int digits) {
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
      text[at++] = kDigits[(value >> shift) & 0xF];
    }
  };
  put(g.Data1, 8);
  ++at;
  put(g.Data2, 4);
  ++at;
  put(g.Data3, 4);
  ++at;
  put(g.Data4[0], 2);
  put(g.Data4[1], 2);
  ++at;
  for (int k = 2; k < 8; ++k) put(g.Data4[k], 2);
  return text;
}

bool GuidFromString(std::string_view text, GUID& out) {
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
      v = v * 16 + static_cast<std::uint32_t>(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    return v;
  };
  GUID g;
  g.Data1 = hex(0, 8);
  g.Data2 = static_cast<std::uint16_t>(hex(9, 4));
  g.Data3 = static_cast<std::uint16_t>(hex(14, 4));
  g.Data4[0] = static_cast<std::uint8_t>(hex(19, 2));
  g.Data4[1] = static_cast<std::uint8_t>(hex(21, 2));
  for (std::size_t k = 0; k < 6; ++k)
    g.Data4[2 + k] = static_cast<std::uint8_t>(hex(24 + 2 * k, 2));
  out = g;
  return true;
}

}  // namespace win
