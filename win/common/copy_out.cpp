#include "win/common/copy_out.h"

#include <cstring>

#include "win/error.h"

namespace win {

DWORD CopyOut(const std::string& text, char* buffer, DWORD size, bool cutWhenSmall) {
  if (buffer != nullptr && text.size() < size) {
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return static_cast<DWORD>(text.size());
  }
  if (cutWhenSmall && buffer != nullptr && size > 0) {
    const std::size_t cut = Utf8CutLength(text, size - 1);
    std::memcpy(buffer, text.data(), cut);
    buffer[cut] = '\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  return static_cast<DWORD>(text.size() + 1);
}

}  // namespace win
