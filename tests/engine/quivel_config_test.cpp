// The Quivel configuration against the simulated power-management driver: whether the machine
// supports the Quivel state, and the requests that set the driver's enabled and active bits.
#include "engine/quivel_config.h"

#include <gtest/gtest.h>

#include <vector>

#include "sim/kernel/faults.h"
#include "sim/kernel/machine.h"
#include "sim/registry/registry.h"
#include "sim/substitutes/zentra_pm_driver.h"

namespace {

constexpr const char* kCapabilityKey =
    "HKLM\\SYSTEM\\CurrentControlSet\\Services\\ZENTRAPMSVC\\Parameters\\Capability";

// Starts each test from a machine where the driver is present and capability bit 23 is set, so a
// test changes only the condition it is about.
class QuivelConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    driver().SetPresent(true);
    Capability(1u << 23);
  }
  sim::ZentraPmDriver& driver() { return machine.Area<sim::ZentraPmDriver>(); }
  // A failed ASSERT leaves only this helper. During SetUp GoogleTest then skips the test body, but
  // a call from within a body carries on.
  void Capability(win::DWORD type2) {
    ASSERT_TRUE(machine.registry().SetDword(kCapabilityKey, "Type2", type2));
  }
  // The inputs of the write requests that reached the driver.
  std::vector<win::DWORD> Writes() {
    // Other request codes, such as reads of the word, are left out, and the order of arrival is
    // kept. An empty result means that nothing was written.
    std::vector<win::DWORD> writes;
    for (const auto& r : driver().Requests()) {
      if (r.code == sim::zentrapm::kSetQuivelWord) writes.push_back(r.input);
    }
    return writes;
  }

  sim::Machine machine;
};

struct SupportCase {
  // Becomes the suffix of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  win::DWORD word;
  win::DWORD type2;
  bool present;
  bool supported;
};

class QuivelSupport : public QuivelConfig, public ::testing::WithParamInterface<SupportCase> {};

TEST_P(QuivelSupport, FollowsTheDriverWordAndTheCapability) {
  const SupportCase& c = GetParam();
  driver().SetQuivelWord(c.word);
  driver().SetPresent(c.present);
  Capability(c.type2);
  // The word, the driver's presence and the capability are all in place before the object is made,
  // so it does not matter when it reads them.
  sim::ProcessScope scope(machine);
  EXPECT_EQ(CQuivelConfigTypeRW().IsSupported(), c.supported);
}

// Support needs bit 8, bit 28 without bit 29, capability bit 23 and the driver. 0x30000100 has bit
// 28 but fails because bit 29 is set too, and 0x00700000 holds bits 20 to 22, just short of bit
// 23.
INSTANTIATE_TEST_SUITE_P(
    Words, QuivelSupport,
    ::testing::Values(SupportCase{"bits8and28", 0x10000100, 1u << 23, true, true},
                      SupportCase{"bits8and29", 0x20000100, 1u << 23, true, false},
                      SupportCase{"bits28and29", 0x30000100, 1u << 23, true, false},
                      SupportCase{"noBit8", 0x10000000, 1u << 23, true, false},
                      SupportCase{"noCapability", 0x10000100, 0x00700000, true, false},
                      SupportCase{"noDriver", 0x10000100, 1u << 23, false, false}),
    [](const auto& param) { return std::string(param.param.name); });

struct WriteCase {
  const char* name;
  win::DWORD word;
  bool active;  // SetDriverActive, else SetDriverEnabled
  bool flag;
  // Empty when the bit already has the wanted value and no request may be sent.
  std::vector<win::DWORD> writes;
  win::DWORD after;
};

class QuivelWordWrites : public QuivelConfig, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(QuivelWordWrites, WriteOnlyTheChangedBitAndKeepTheOther) {
  const WriteCase& c = GetParam();
  driver().SetQuivelWord(c.word);
  sim::ProcessScope scope(machine);
  CQuivelConfigTypeRW config;
  // Drops whatever creating the object sent, so the recorded writes belong to the one call below.
  driver().ClearRequests();
  EXPECT_TRUE(c.active ? config.SetDriverActive(c.flag) : config.SetDriverEnabled(c.flag));
  EXPECT_EQ(Writes(), c.writes);
  EXPECT_EQ(driver().QuivelWord(), c.after);
}

// Bit 0 is enabled and bit 7 is active. Turning active on in 0x10000101 sends 0x10000081: bit 28,
// the new bit 7 and the kept bit 0. Bit 8 is not sent, but the driver keeps it, which gives
// 0x10000181. Turning enabled off in 0x10000181 sends 0x10000080, so active survives.
INSTANTIATE_TEST_SUITE_P(
    Requests, QuivelWordWrites,
    ::testing::Values(WriteCase{"activeOn", 0x10000101, true, true, {0x10000081}, 0x10000181},
                      WriteCase{"activeAlreadyOn", 0x10000181, true, true, {}, 0x10000181},
                      WriteCase{"activeOff", 0x10000181, true, false, {0x10000001}, 0x10000101},
                      WriteCase{"enabledOff", 0x10000181, false, false, {0x10000080}, 0x10000180},
                      WriteCase{"enabledOn", 0x10000100, false, true, {0x10000001}, 0x10000101}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(QuivelConfig, FailedReadsAndWritesReportFailure) {
  // Both the enabled and the active bit are clear, so turning either on needs a write and cannot
  // succeed by finding nothing to do.
  driver().SetQuivelWord(0x10000100);
  sim::ProcessScope scope(machine);
  CQuivelConfigTypeRW config;
  ASSERT_TRUE(config.IsSupported());

  // The write request fails.
  machine.faults().Inject("DeviceIoControl", "ZentraPmDrv 0x2226A0", win::ERROR_GEN_FAILURE);
  EXPECT_FALSE(config.SetDriverActive(true));
  // The fault has to go, or it could be the cause of the failures expected below.
  machine.faults().Clear();

  // A read that reports an error changes nothing.
  driver().SetQuivelWord(0x80000100);
  driver().ClearRequests();
  // The enabled bit is clear in 0x80000100, so a readable word would have led to a write here.
  EXPECT_FALSE(config.SetDriverEnabled(true));
  EXPECT_TRUE(Writes().empty());

  // Without the driver nothing can be told.
  driver().SetQuivelWord(0x10000100);
  // The word is a good one again, which leaves the missing driver as the only reason to fail.
  driver().SetPresent(false);
  EXPECT_FALSE(config.SetDriverActive(true));
}

}  // namespace
