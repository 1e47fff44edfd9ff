// Windows' "rundll32.exe": runs one export of a library named on its command line.
#pragma once

#include <string_view>

#include "win/types.h"

namespace sim {

class Machine;

inline constexpr std::string_view kRundll32File = "rundll32.exe";

// "rundll32.exe LIBRARY,ENTRY [ARGUMENTS]": loads the library (its path may be quoted), finds
// the entry and calls it as rundll32 does (window, instance, the rest of the command line, show
// command). Exit code 0 when the entry ran; 1 when the line names no library and entry, the
// library cannot be loaded or has no such entry (Windows shows an error box then; the
// simulated one writes the reason to its output).
win::DWORD Rundll32Main();

// Registers the program and writes its images into both system folders when they are missing.
void InstallRundll32(Machine& machine);

}  // namespace sim
