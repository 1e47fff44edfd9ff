// Fault injection: any layer call can be made to fail with a chosen Windows error, by function
// and optionally by target (a key path, object, file or service name).
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/kernel/history.h"
#include "win/types.h"

namespace sim {

class Machine;

class Faults {
 public:
  explicit Faults(Machine&) {}

  // `function` is the win/ function name ("RegOpenKeyEx", "CreateEvent", "QueryDisplayConfig").
  // `target` empty matches every call; otherwise it matches a call whose target contains it,
  // compared without case. `count` < 0: every matching call; otherwise that many calls.
  // The first `after` matching calls go through untouched.
  void Inject(const std::string& function, const std::string& target, win::DWORD error,
              int count = -1, int after = 0);
  void Clear(const std::string& function = {});
  // The error to fail with, if a fault matches this call (consumes one count).
  std::optional<win::DWORD> Check(std::string_view function, std::string_view target = {});
  // Whether a call has to be checked at all: a fault is armed, the power is gone or the fault
  // log records. While none is, a call costs two atomic reads and its target is never built.
  bool Asked() const;

  struct Fault {
    std::string function;
    std::string target;
    win::DWORD error = 0;
    int remaining = -1;
    int passes = 0;  // matching calls still let through
  };
  std::vector<Fault> List() const;

  // What an armed fault made fail: the function, the call's own target (empty for a call
  // without one) and the error it failed with. The most recent ones are kept (History), read
  // oldest first; a cursor reads only what is new. Calls failed while the power is gone are not
  // kept: every call fails then.
  struct Fired {
    std::string function;
    std::string target;
    win::DWORD error = 0;
  };
  std::vector<Fired> FiredSince(std::uint64_t& cursor) const;
  // How many have fired in all, kept or not.
  std::uint64_t FiredCount() const;

  // While the power is gone (Machine::PowerCut) every call fails with ERROR_NOT_READY: the
  // threads of the processes being ended can no longer change anything of the machine.
  void SetPowerLost(bool lost) { powerLost_ = lost; }

 private:
  mutable std::mutex mu_;
  std::vector<Fault> faults_;
  History<Fired> fired_;               // guarded by mu_
  std::atomic<std::size_t> armed_{0};  // faults_.size(), readable without mu_
  std::atomic<bool> powerLost_{false};
};

// "RegOpenKeyEx HKLM\SOFTWARE\Varnel error 5" (the target in quotes when it has a blank,
// none when empty): one line of a transcript's or a report's list of fired faults.
std::string FiredText(const Faults::Fired& fired);
// The faults fired, one each of a function, target and error in the order first fired, with
// how many times ("CreateEvent Local\Probe error 5 (2 times)").
std::vector<std::string> FiredSummary(const std::vector<Faults::Fired>& fired);

// The current machine's faults when a call has to be checked (Faults::Asked), else null.
Faults* FaultsAsked();

// Checks the current machine's faults for a call (no machine: no fault).
std::optional<win::DWORD> Fault(std::string_view function, std::string_view target = {});

// The same for a target that costs something to build (a key's path, a joined name):
// `makeTarget()` runs only when the call has to be checked.
template <class MakeTarget>
requires std::invocable<MakeTarget&> std::optional<win::DWORD> Fault(std::string_view function,
                                                                     MakeTarget&& makeTarget) {
  Faults* faults = FaultsAsked();
  if (faults == nullptr) return std::nullopt;
  return faults->Check(function, makeTarget());
}

}  // namespace sim
