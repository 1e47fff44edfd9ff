// The default laptop with its power schemes, a process for the calls of the test's thread, and
// helpers to look at the store and the calls that reached the power-scheme library.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "sim/kernel/machine.h"
#include "sim/modules/modules.h"
#include "sim/power/power.h"
#include "sim/power/power_schemes.h"
#include "sim/profiles/profile.h"
#include "win/power.h"
#include "win/powrprof.h"

namespace power_test {

inline const win::GUID kBalanced = win::GUID_TYPICAL_POWER_SAVINGS;
inline const win::GUID kHighPerformance = win::GUID_MIN_POWER_SAVINGS;
inline const win::GUID kPowerSaver = win::GUID_MAX_POWER_SAVINGS;

class PowerMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(sim::LoadProfile(machine, sim::ResolveProfile(profile()), error)) << error;
    scope = std::make_unique<sim::ProcessScope>(machine);
  }
  virtual const char* profile() const { return "default"; }

  sim::PowerSchemes& store() { return machine.Area<sim::PowerSchemes>(); }
  win::DWORD Read(const win::GUID& scheme, const win::GUID& subgroup, const win::GUID& setting,
                  bool ac) {
    win::DWORD v = 0xDEAD;
    EXPECT_EQ(store().ReadIndex(ac, &scheme, &subgroup, &setting, v), 0u);
    return v;
  }
  void Write(const win::GUID& scheme, const win::GUID& subgroup, const win::GUID& setting, bool ac,
             win::DWORD value) {
    ASSERT_EQ(store().WriteIndex(ac, &scheme, &subgroup, &setting, value), 0u);
  }
  // Calls of the library that change the store.
  std::size_t WriteCalls() {
    std::size_t n = 0;
    for (const auto& call : machine.modules().Calls()) {
      if (call.library == "POWRPROF.DLL" && call.function.find("Write") != std::string::npos) ++n;
    }
    return n;
  }

  sim::Machine machine;
  std::unique_ptr<sim::ProcessScope> scope;
};

}  // namespace power_test
