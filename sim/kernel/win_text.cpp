// Case mapping of win/text.h over the simulator's case table.
#include <cstring>
#include <string>

#include "sim/kernel/case_fold.h"
#include "sim/kernel/faults.h"
#include "win/text.h"

namespace win {

namespace {

int Fail(DWORD error) {
  SetLastError(error);
  return 0;
}

// Whether the text is UTF-8 throughout: the simulator's Units read anything else as stray
// bytes, which Windows would never see.
bool IsUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = c < 0x80             ? 1
                         : (c & 0xE0) == 0xC0 ? 2
                         : (c & 0xF0) == 0xE0 ? 3
                         : (c & 0xF8) == 0xF0 ? 4
                                              : 0;
    if (length == 0 || i + length > text.size()) return false;
    char32_t cp = length == 1 ? c : c & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kLeast[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) return false;
    i += length;
  }
  return true;
}

}  // namespace

int LCMapStringEx(const char* localeName, DWORD mapFlags, const char* source, int sourceLength,
                  char* destination, int destinationSize, void* versionInformation, void* reserved,
                  std::intptr_t sortHandle) {
  if (auto fault = sim::Fault("LCMapStringEx")) return Fail(*fault);
  if (mapFlags != LCMAP_LOWERCASE && mapFlags != LCMAP_UPPERCASE) {
    return Fail(ERROR_INVALID_FLAGS);
  }
  const bool knownLocale =
      localeName == nullptr || std::strcmp(localeName, LOCALE_NAME_INVARIANT) == 0;
  if (!knownLocale || source == nullptr || sourceLength == 0 || sourceLength < -1 ||
      destinationSize < 0 || (destination == nullptr && destinationSize > 0) ||
      versionInformation != nullptr || reserved != nullptr || sortHandle != 0) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  const std::string_view text =
      sourceLength == -1 ? std::string_view(source, std::strlen(source) + 1)
                         : std::string_view(source, static_cast<std::size_t>(sourceLength));
  if (!IsUtf8(text)) return Fail(ERROR_NO_UNICODE_TRANSLATION);
  const std::string mapped =
      mapFlags == LCMAP_LOWERCASE ? sim::LowerText(text) : sim::FoldName(text);
  if (destinationSize == 0) return static_cast<int>(mapped.size());
  if (mapped.size() > static_cast<std::size_t>(destinationSize)) {
    return Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  std::memcpy(destination, mapped.data(), mapped.size());
  return static_cast<int>(mapped.size());
}

}  // namespace win
