// Case mapping of win/text.h over the system's LCMapStringEx, UTF-16 at the boundary.
#include "win/text.h"

#include <string>

#include "native/boundary.h"
#include "win/common/text_map.h"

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
  std::string_view text;
  if (const DWORD error = text_map::CheckArguments(localeName, mapFlags, source, sourceLength,
                                                   destination, destinationSize, versionInformation,
                                                   reserved, sortHandle, text)) {
    return Fail(error);
  }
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
  return text_map::CopyOut(native::ToUtf8(mapped), destination, destinationSize);
}

}  // namespace win
