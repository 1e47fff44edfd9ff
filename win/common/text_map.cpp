// The checks and the copy of LCMapStringEx, written once for both implementations.
#include "win/common/text_map.h"

#include <cstring>

#include "win/error.h"
#include "win/text.h"

namespace win::text_map {

DWORD CheckArguments(const char* localeName, DWORD mapFlags, const char* source, int sourceLength,
                     const char* destination, int destinationSize, const void* versionInformation,
                     const void* reserved, std::intptr_t sortHandle, std::string_view& text) {
  // The system takes other flags too (sort keys, widths, scripts): this layer only maps case.
  if (mapFlags != LCMAP_LOWERCASE && mapFlags != LCMAP_UPPERCASE) return ERROR_INVALID_FLAGS;
  const bool knownLocale =
      localeName == nullptr || std::strcmp(localeName, LOCALE_NAME_INVARIANT) == 0;
  if (!knownLocale || source == nullptr || sourceLength == 0 || sourceLength < -1 ||
      destinationSize < 0 || (destination == nullptr && destinationSize > 0) ||
      versionInformation != nullptr || reserved != nullptr || sortHandle != 0) {
    return ERROR_INVALID_PARAMETER;
  }
  text = sourceLength == -1 ? std::string_view(source, std::strlen(source) + 1)
                            : std::string_view(source, static_cast<std::size_t>(sourceLength));
  return 0;
}

int CopyOut(const std::string& mapped, char* destination, int destinationSize) {
  if (destinationSize == 0) return static_cast<int>(mapped.size());
  if (mapped.size() > static_cast<std::size_t>(destinationSize)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(destination, mapped.data(), mapped.size());
  return static_cast<int>(mapped.size());
}

}  // namespace win::text_map
