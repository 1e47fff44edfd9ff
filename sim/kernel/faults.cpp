/*
 * Decides for each layer call whether it fails and with which error. A call comes in through
 * Fault, which goes on to Faults::Check only when FaultsAsked finds a machine with something to
 * check. Unless the power is gone, Check notes the call in the process-wide log, looks for an
 * armed fault and keeps what fired for FiredSince and the summary. The log and each machine's
 * faults have their own locks; armed_, powerLost_ and the log's on flag are atomics, so an idle
 * call takes no lock.
 */
#include "sim/kernel/faults.h"

#include <algorithm>
#include <utility>

#include "sim/kernel/fault_log.h"
#include "sim/kernel/machine.h"
#include "win/error.h"

namespace sim {

namespace {

struct FaultLog {
  std::mutex mu;
  std::atomic<bool> on{false};  // written under mu; read first without it
  std::vector<std::string> functions;
  std::vector<std::pair<std::string, std::string>> targets;  // function, target
};

FaultLog& TheFaultLog() {
  static FaultLog log;
  return log;
}

void Record(std::string_view function, std::string_view target) {
  FaultLog& log = TheFaultLog();
  if (!log.on) return;
  std::lock_guard lock(log.mu);
  // Read again under the lock, since StopFaultLog may have run in between; otherwise a call could
  // join a list already stopped.
  if (!log.on) return;
  if (std::find(log.functions.begin(), log.functions.end(), function) == log.functions.end())
    log.functions.emplace_back(function);
  if (target.empty()) return;
  const auto seen = [&](const auto& t) { return t.first == function && t.second == target; };
  if (std::find_if(log.targets.begin(), log.targets.end(), seen) == log.targets.end())
    log.targets.emplace_back(function, target);
}

}  // namespace

void StartFaultLog() {
  FaultLog& log = TheFaultLog();
  std::lock_guard lock(log.mu);
  // Recording can go on before the lists are emptied, because Record adds nothing until it holds
  // mu.
  log.on = true;
  log.functions.clear();
  log.targets.clear();
}

void StopFaultLog() {
  FaultLog& log = TheFaultLog();
  std::lock_guard lock(log.mu);
  log.on = false;
}

std::vector<std::string> FaultLogFunctions() {
  FaultLog& log = TheFaultLog();
  std::lock_guard lock(log.mu);
  return log.functions;
}

std::vector<std::string> FaultLogTargets(const std::string& function) {
  FaultLog& log = TheFaultLog();
  std::lock_guard lock(log.mu);
  std::vector<std::string> targets;
  for (const auto& [f, target] : log.targets) {
    if (f == function) targets.push_back(target);
  }
  return targets;
}

void Faults::Inject(const std::string& function, const std::string& target, win::DWORD error,
                    int count, int after) {
  std::lock_guard lock(mu_);
  faults_.push_back(Fault{function, target, error, count, after});
  // Kept equal to the size after each change to faults_: with a stale 0, Check would skip the new
  // fault.
  armed_ = faults_.size();
}

void Faults::Clear(const std::string& function) {
  std::lock_guard lock(mu_);
  std::erase_if(faults_,
                [&](const Fault& f) { return function.empty() || f.function == function; });
  armed_ = faults_.size();
}

bool Faults::Asked() const {
  return armed_ != 0 || powerLost_ || TheFaultLog().on;
}

std::optional<win::DWORD> Faults::Check(std::string_view function, std::string_view target) {
  if (powerLost_) return win::ERROR_NOT_READY;
  Record(function, target);
  if (armed_ == 0) return std::nullopt;
  std::lock_guard lock(mu_);
  // The first matching fault in the order injected decides the call; later ones are not looked at,
  // even when this one lets the call pass.
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->function != function) continue;
    if (!it->target.empty() && Lower(target).find(Lower(it->target)) == std::string::npos) continue;
    // With after 2 and count 1, two calls bring passes to 0 and go through, then the third fails
    // and removes the fault.
    if (it->passes > 0) {
      --it->passes;
      return std::nullopt;
    }
    // Copied out because the erase below ends the entry's life.
    win::DWORD error = it->error;
    fired_.Push(Fired{std::string(function), std::string(target), error});
    if (it->remaining > 0 && --it->remaining == 0) {
      faults_.erase(it);
      armed_ = faults_.size();
    }
    return error;
  }
  return std::nullopt;
}

std::vector<Faults::Fault> Faults::List() const {
  std::lock_guard lock(mu_);
  return faults_;
}

// After 1030 faults have fired 1024 are kept: a cursor of 0 yields numbers 6 to 1029 and moves to
// 1030.
std::vector<Faults::Fired> Faults::FiredSince(std::uint64_t& cursor) const {
  std::lock_guard lock(mu_);
  return fired_.Since(cursor);
}

std::uint64_t Faults::FiredCount() const {
  std::lock_guard lock(mu_);
  return fired_.End();
}

std::string FiredText(const Faults::Fired& fired) {
  std::string text = fired.function;
  if (!fired.target.empty()) {
    const bool quoted = fired.target.find_first_of(" \t") != std::string::npos;
    text.append(quoted ? " \"" : " ").append(fired.target).append(quoted ? "\"" : "");
  }
  return text.append(" error ").append(std::to_string(fired.error));
}

std::vector<std::string> FiredSummary(const std::vector<Faults::Fired>& fired) {
  std::vector<std::pair<std::string, int>> counted;
  // Grouped by text through a linear search, which keeps the order first fired.
  for (const Faults::Fired& f : fired) {
    const std::string text = FiredText(f);
    const auto same = [&](const auto& c) { return c.first == text; };
    if (auto it = std::find_if(counted.begin(), counted.end(), same); it != counted.end()) {
      ++it->second;
    } else {
      counted.emplace_back(text, 1);
    }
  }
  std::vector<std::string> lines;
  for (const auto& [text, times] : counted) {
    lines.push_back(times == 1 ? text : text + " (" + std::to_string(times) + " times)");
  }
  return lines;
}

Faults* FaultsAsked() {
  Machine* m = Machine::CurrentOrNull();
  return m != nullptr && m->faults().Asked() ? &m->faults() : nullptr;
}

std::optional<win::DWORD> Fault(std::string_view function, std::string_view target) {
  Faults* faults = FaultsAsked();
  if (faults == nullptr) return std::nullopt;
  return faults->Check(function, target);
}

}  // namespace sim
