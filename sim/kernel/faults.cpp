#include "sim/kernel/faults.h"

#include "sim/kernel/machine.h"

namespace sim {

void Faults::Inject(const std::string& function, const std::string& target, win::DWORD error,
                    int count) {
  std::lock_guard lock(mu_);
  faults_.push_back(Fault{function, target, error, count});
}

void Faults::Clear(const std::string& function) {
  std::lock_guard lock(mu_);
  std::erase_if(faults_,
                [&](const Fault& f) { return function.empty() || f.function == function; });
}

std::optional<win::DWORD> Faults::Check(std::string_view function, std::string_view target) {
  std::lock_guard lock(mu_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->function != function) continue;
    if (!it->target.empty() && Lower(target).find(Lower(it->target)) == std::string::npos) continue;
    win::DWORD error = it->error;
    if (it->remaining > 0 && --it->remaining == 0) faults_.erase(it);
    return error;
  }
  return std::nullopt;
}

std::vector<Faults::Fault> Faults::List() const {
  std::lock_guard lock(mu_);
  return faults_;
}

std::optional<win::DWORD> Fault(std::string_view function, std::string_view target) {
  Machine* m = Machine::CurrentOrNull();
  if (m == nullptr) return std::nullopt;
  return m->faults().Check(function, target);
}

}  // namespace sim
