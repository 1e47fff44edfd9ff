// How both implementations of win/ hand a text out into a caller's buffer of characters.
#pragma once

#include <string>

#include "win/types.h"

namespace win {

// Copies `text` with its terminator into `buffer` of `size` chars when it fits and returns its
// length. Otherwise it returns the size needed with the terminator (as GetEnvironmentVariable
// does), or, with cutWhenSmall, copies what fits without cutting a character, terminates it, sets
// ERROR_INSUFFICIENT_BUFFER and returns `size` (as GetModuleFileName does).
DWORD CopyOut(const std::string& text, char* buffer, DWORD size, bool cutWhenSmall);

}  // namespace win
