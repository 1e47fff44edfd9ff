// Substitute of the maker's sleep tool.
#include "sim/substitutes/lullstop.h"

#include "sim/kernel/machine.h"
#include "sim/power/power.h"
#include "sim/substitutes/rundll32.h"
#include "win/process.h"
#include "win/process_create.h"

namespace sim {

win::DWORD LullstopMain() {
  const std::vector<std::string> args = win::CommandLineToArgs(win::GetCommandLine());
  win::DWORD exitCode = 0;
  // Word 0 is the program's own name, so the scan starts at 1.
  for (std::size_t i = 1; i < args.size(); ++i) {
    // Each /Sleep word asks for its own suspend, and one failure keeps the exit code at 1 even if
    // another succeeds.
    if (IEquals(args[i], "/Sleep") && !Machine::Current().power().Suspend()) exitCode = 1;
  }
  return exitCode;
}

void InstallStandardPrograms(Machine& machine) {
  machine.RegisterProgram(std::string(kSleepToolFile), [] { return LullstopMain(); });
  InstallRundll32(machine);
}

}  // namespace sim
