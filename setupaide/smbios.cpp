#include "setupaide/smbios.h"

#include <cstring>

namespace setupaide {

namespace {

constexpr std::size_t kRawHeader = 8;
constexpr std::size_t kStructureHeader = 4;  // type, length, handle
constexpr std::size_t kBiosCharacteristicsAt = 10;
constexpr std::size_t kBiosLengthMin = 18;

}  // namespace

win::DWORD BrandFromRawSmbios(const win::BYTE* data, std::size_t size) {
  if (data == nullptr || size < kRawHeader) return 0;
  win::DWORD tableLength = 0;
  std::memcpy(&tableLength, data + 4, sizeof tableLength);
  // The walk stays inside both the table's stated length and the bytes actually given.
  const std::size_t end = kRawHeader + std::min<std::size_t>(tableLength, size - kRawHeader);
  std::size_t at = kRawHeader;
  while (at < end) {
    if (end - at < kStructureHeader) break;
    const win::BYTE type = data[at];
    const std::size_t formatted = data[at + 1];
    if (formatted < kStructureHeader || formatted > end - at) break;
    if (type == 0 && formatted >= kBiosLengthMin) {
      win::ULONGLONG characteristics = 0;
      std::memcpy(&characteristics, data + at + kBiosCharacteristicsAt, sizeof characteristics);
      return static_cast<win::DWORD>((characteristics >> 48) & 0x7FF);
    }
    // The string set ends at the first pair of zero bytes.
    std::size_t strings = at + formatted;
    while (strings + 1 < end && !(data[strings] == 0 && data[strings + 1] == 0)) ++strings;
    if (strings + 1 >= end) break;
    at = strings + 2;
  }
  return 0;
}

}  // namespace setupaide
