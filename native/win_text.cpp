// Case mapping of win/text.h over the system's LCMapStringEx, UTF-16 at the boundary.
#include "win/text.h"

#include <cstring>
#include <string>

#include "native/boundary.h"

#undef LOCALE_NAME_INVARIANT

namespace win {

namespace {

int Fail(DWORD error) {
  ::SetLastError(error);
  return 0;
}

}  // namespace

int LCMapStringEx(const char* localeName, DWORD mapFlags, const char* source, int sourceLength,
                  char* destination, int destinationSize, void* versionInformation, void* reserved,
                  std::intptr_t sortHandle) {
  // The system takes other flags too (sort keys, widths, scripts): this layer only maps case.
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
  const auto wide = native::ToWide(text);
  if (!wide) return Fail(ERROR_NO_UNICODE_TRANSLATION);
  const native::WideArg locale(localeName);
  const int needed =
      ::LCMapStringEx(locale.get(), mapFlags, wide->data(), static_cast<int>(wide->size()), nullptr,
                      0, nullptr, nullptr, 0);
  if (needed <= 0) return 0;
  std::wstring mapped(static_cast<std::size_t>(needed), L'\0');
  if (::LCMapStringEx(locale.get(), mapFlags, wide->data(), static_cast<int>(wide->size()),
                      mapped.data(), needed, nullptr, nullptr, 0) != needed) {
    return 0;
  }
  const std::string out = native::ToUtf8(mapped);
  if (destinationSize == 0) return static_cast<int>(out.size());
  if (out.size() > static_cast<std::size_t>(destinationSize)) {
    return Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  std::memcpy(destination, out.data(), out.size());
  return static_cast<int>(out.size());
}

}  // namespace win
