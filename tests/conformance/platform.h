// What the conformance cases need from under win/, kept out of the case bodies: on the host a
// simulated machine with a process bound to the test's thread (virtual time), on Windows the
// real system and nothing to set up.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace conformance {

class Platform {
 public:
  Platform();
  ~Platform();
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;

  // The binary path (quoted image and arguments) of a program that runs ServiceProgramMain(),
  // for CreateService.
  std::string ServiceBinaryPath() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Whether the cases run under Wine (whose departures from Windows' documentation are skipped).
bool UnderWine();
// Whether they run as a 32-bit program in Wine's own WoW64 mode (the machine cannot execute
// Wine's 32-bit loader), where Wine's WMI and audio libraries do not load.
bool UnderWineWow64();

// Every case gets a platform for its lifetime.
class ConformanceTest : public ::testing::Test {
 protected:
  Platform platform_;
};

// The service program of the service cases: connects to the service manager and runs one
// service that reports running and stops on SERVICE_CONTROL_STOP. Returns the process's exit
// code (the dispatcher's error when it cannot connect).
unsigned long ServiceProgramMain();

}  // namespace conformance
