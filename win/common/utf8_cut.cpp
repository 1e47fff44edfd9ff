// Where a UTF-8 text is cut to fit a buffer; written once for both implementations of win/.
#include <algorithm>

#include "win/types.h"

namespace win {

std::size_t Utf8CutLength(std::string_view text, std::size_t maxBytes) {
  std::size_t length = std::min(text.size(), maxBytes);
  while (length > 0 && length < text.size() &&
         (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) {
    --length;
  }
  return length;
}

}  // namespace win
