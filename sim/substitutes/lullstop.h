// Programs of the maker that every machine can start: the sleep tool "Lullstop.exe".
#pragma once

#include <string_view>

#include "win/types.h"

namespace sim {

class Machine;

inline constexpr std::string_view kSleepToolFile = "Lullstop.exe";

// The sleep tool's main: "/Sleep" (any letter case) sends the machine to sleep, as the whole
// machine does (every service that takes power events receives the suspend); other words do
// nothing. Exit code 0, or 1 when the machine could not be suspended (already asleep).
win::DWORD LullstopMain();

// Registers the maker's programs on the machine, so that CreateProcess of an image with that
// file name runs them. The image file itself must exist in the machine's files.
void InstallStandardPrograms(Machine& machine);

}  // namespace sim
