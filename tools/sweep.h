// The fault sweep of quivel-sim: a scenario is run once per layer function it calls, with that
// function failing (always, or once) from a point of the scenario on (before the service is
// installed, after it is installed, while the Quivel state is active), and, for the functions
// asked for, once per target it was called with. After every step the
// machine is checked against what must hold whatever fails:
//   - the activation and deactivation events are never both set;
//   - the lock event is not left set;
//   - the power request "Quivel is acteve" is held, and the activation event set, exactly while
//     the state is active (as the engine's log tells it);
//   - the engine unmutes only the endpoints it muted itself;
//   - a profile saved while the fault is in force is written whole or not at all;
// and every run ends (no crash, no hang). Each run is a child process with a time limit.
//
// Its crash-consistency pass cuts the power after a step of the scenario (after every step that
// acts, or with --quick after the install, in the Quivel state and in sleep), boots the machine,
// which starts the service, and checks what a user then finds: the lid-close action of every
// scheme (and the applied one) as it was when the machine was last awake (the user's choice or
// the running feature's), no endpoint muted by the engine, the driver's active bit clear, none
// of the engine's events set and no power request held.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace tools {

struct SweepOptions {
  std::vector<std::string> scenarios;
  // Only from after the install (the whole state, entry to exit), failing always and once.
  bool quick = false;
  int caseTimeoutS = 120;         // a run that takes longer is a hang
  std::vector<std::string> skip;  // functions left out
  std::vector<std::string> only;  // when not empty, the only functions swept
  // Functions also swept once per target the clean run called them with (an audio endpoint, a
  // key, an event), each failing on that target alone.
  std::vector<std::string> eachTarget;
  std::string self;  // this program, to run each case in a child
};

// Prints a table of every run and a summary; 0 when nothing was violated, 1 otherwise, 2 for a
// scenario that cannot be read or a function in `only` that no scenario calls.
int RunSweep(const SweepOptions& options, std::ostream& out);

// One run of the sweep, in the child: prints one line per violation; 0 when none, 3 otherwise.
// `injectBefore` is the 1-based scenario line before which the fault is injected; an empty
// `target` fails every call of the function.
int RunSweepCase(const std::string& scenario, const std::string& function,
                 const std::string& target, bool once, int injectBefore, std::ostream& out);

// One run of the crash-consistency pass, in the child: the scenario to line `cutAfter`, then the
// power cut, the boot and the checks; 0 when nothing was violated, 3 otherwise.
int RunPowerCutCase(const std::string& scenario, int cutAfter, std::ostream& out);

}  // namespace tools
