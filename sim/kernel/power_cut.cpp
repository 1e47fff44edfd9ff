// Power loss, shutdown and boot of the simulated machine.
#include <cstdio>
#include <cstdlib>

#include "sim/kernel/faults.h"
#include "sim/kernel/machine.h"
#include "sim/power/power.h"
#include "sim/power/power_schemes.h"
#include "sim/registry/registry.h"
#include "sim/services/services.h"
#include "win/error.h"

namespace sim {

namespace {

void RequireControlSide(const char* what) {
  if (Machine::CurrentThread() == nullptr) return;
  std::fprintf(stderr, "simulated machine: %s is for the control side, not a simulated thread\n",
               what);
  std::abort();
}

}  // namespace

Ticks Machine::BootTime() const {
  auto lock = Lock();
  return bootTime_;
}

void Machine::PowerCut() {
  RequireControlSide("PowerCut");
  // Nothing answers any more: the threads unwinding out of their waits, and the destructors the
  // ending runs, change nothing that outlives the processes.
  faults_->SetPowerLost(true);
  power_->PowerLost();
  for (const auto& p : Processes()) {
    if (!p->exited) EndProcess(p, win::ERROR_PROCESS_ABORTED);
  }
  faults_->SetPowerLost(false);
  registry_->DropVolatileKeys();
  services_->PowerLost();
}

void Machine::ShutDown() {
  RequireControlSide("ShutDown");
  if (power_->ShutDown()) {
    // Drivers are not told and stop with the machine; the services' processes are waited for.
    RunUntil(
        [&] {
          for (const ServiceInfo& service : services_->List()) {
            if (service.processId != 0 && service.status.dwCurrentState != win::SERVICE_STOPPED) {
              return false;
            }
          }
          return true;
        },
        kShutdownWait);
  }
  for (const auto& p : Processes()) {
    if (!p->exited) EndProcess(p, win::ERROR_PROCESS_ABORTED);
  }
  registry_->DropVolatileKeys();
  services_->PowerLost();
}

void Machine::Boot() {
  RequireControlSide("Boot");
  {
    auto lock = Lock();
    bootTime_ = now_;
  }
  power_->Boot();
  // Windows applies the active scheme's values as it starts.
  Area<PowerSchemes>().AfterProfileLoad();
  services_->Boot();
}

}  // namespace sim
