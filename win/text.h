// Text as the system maps it: upper and lower case.
//
// Texts are UTF-8 and their lengths count bytes. The case of a text is Windows' own, one UTF-16
// unit at a time: not a locale's rules (no Turkish dotless i), never one character to several
// ("ß" stays "ß"), and a character without a case stays as it is. It is the case Windows
// compares names in (registry keys and values, file names) without regard to case.
#pragma once

#include <cstdint>

#include "win/error.h"
#include "win/types.h"

namespace win {

// The locale-independent locale. Without linguistic casing every locale maps case the same way.
inline constexpr const char* LOCALE_NAME_INVARIANT = "";

inline constexpr DWORD LCMAP_LOWERCASE = 0x00000100;
inline constexpr DWORD LCMAP_UPPERCASE = 0x00000200;

// Maps `source` (`sourceLength` bytes, or -1 for the text up to and with its terminator) to
// lower or upper case into `destination` of `destinationSize` bytes. Returns the bytes written
// (the terminator among them when it was part of the source), or with `destinationSize` 0 the
// bytes needed, written nowhere. The mapped text may be longer or shorter than the source. On
// failure 0 and, as last error: ERROR_INSUFFICIENT_BUFFER when it does not fit (the destination
// then holds nothing of use), ERROR_INVALID_FLAGS unless `mapFlags` is exactly one of the two
// flags, ERROR_INVALID_PARAMETER for a null source, a length of 0 or below -1, a negative size,
// a null destination with a size, a non-null version, reserved or sort handle, or a locale other
// than null (the user's) and LOCALE_NAME_INVARIANT, and ERROR_NO_UNICODE_TRANSLATION for a
// source that is not UTF-8.
int LCMapStringEx(const char* localeName, DWORD mapFlags, const char* source, int sourceLength,
                  char* destination, int destinationSize, void* versionInformation, void* reserved,
                  std::intptr_t sortHandle);

}  // namespace win
