// The host side of the conformance suite: each case runs in a fresh simulated machine, bound to
// a simulated process of its own, with the service program registered by its image name.
#include "sim/com/security_center.h"
#include "sim/kernel/machine.h"
#include "sim/power/panel_brightness.h"
#include "tests/conformance/platform.h"

namespace conformance {

namespace {
constexpr const char* kServiceImage = "ConformanceSvc.exe";
}

struct Platform::State {
  sim::Machine machine;
  std::unique_ptr<sim::ProcessScope> process;
};

Platform::Platform() : state_(std::make_unique<State>()) {
  state_->machine.RegisterProgram(kServiceImage,
                                  [] { return static_cast<win::DWORD>(ServiceProgramMain()); });
  // A laptop whose panel offers WMI's brightness classes, as notebooks' panels do.
  state_->machine.Area<sim::PanelWmiBrightness>().Enable({0, 25, 50, 75, 100}, 50);
  // Windows Security Center with an antivirus product whose reporting program is not known.
  sim::SecurityCenter::Product antivirus;
  antivirus.displayName = "Kestrel AV";
  antivirus.pathToSignedProductExe = "C:\\Program Files\\Kestrel\\kav.exe";
  state_->machine.Area<sim::SecurityCenter>().Add(sim::SecurityCenter::Kind::AntiVirus, antivirus);
  state_->machine.Area<sim::SecurityCenter>().SetPresent(true);
  state_->process = std::make_unique<sim::ProcessScope>(state_->machine);
}

Platform::~Platform() = default;

std::string Platform::ServiceBinaryPath() const {
  return std::string("\"C:\\Program Files\\Conformance\\") + kServiceImage + "\" --service";
}

bool UnderWine() {
  return false;
}

bool UnderWineWow64() {
  return false;
}

}  // namespace conformance
