// What both implementations of LCMapStringEx (win/text.h) do without the system: the checks of
// its arguments and the copy of the mapped text by the size rules.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "win/types.h"

namespace win::text_map {

// The error LCMapStringEx fails with for these arguments (0 when they are good) and, when they
// are, the source text (with its terminator for a length of -1).
DWORD CheckArguments(const char* localeName, DWORD mapFlags, const char* source, int sourceLength,
                     const char* destination, int destinationSize, const void* versionInformation,
                     const void* reserved, std::intptr_t sortHandle, std::string_view& text);
// The mapped text into the caller's destination: its length, the length needed for a size of 0,
// or 0 with ERROR_INSUFFICIENT_BUFFER.
int CopyOut(const std::string& mapped, char* destination, int destinationSize);

}  // namespace win::text_map
