// Kelvo: starts the product's background monitor from the product library next to it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "win/types.h"

namespace kelvo {

// Exit codes.
inline constexpr win::DWORD kExitMonitorReturned = 0;
inline constexpr win::DWORD kExitUsage = 1;
inline constexpr win::DWORD kExitLibraryNotLoaded = 2;
inline constexpr win::DWORD kExitNoMonitorExport = 3;

// The program: reads its arguments from the process command line.
win::DWORD KelvoMain();

// Splits a command line into argv the way the C run time does: the program name up to the
// first blank (or between quotes), then arguments separated by blanks, with "..." grouping,
// 2n backslashes before a quote giving n backslashes, 2n+1 giving n and a literal quote, and ""
// inside quotes a literal quote.
std::vector<std::string> SplitCommandLine(std::string_view commandLine);

}  // namespace kelvo
