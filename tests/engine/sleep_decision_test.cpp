// The sleep decision before the state begins: every refusal on its machine, its order, and the
// battery rule's edges.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sim/com/wmi.h"
#include "sim/services/services.h"
#include "sim/substitutes/sensor.h"
#include "tests/engine/engine_test_util.h"

namespace quivel_test {
namespace {

// Drives a simulated laptop through one lid close after another and checks whether the engine
// enters its state or launches the sleep tool instead. Each test prepares the disk, sensor,
// registry or battery, starts the service and closes the lid, and the log text and the launch
// record then tell the outcome. Conditions are normally set before the lid closes, because the
// close triggers the decision. These strings must match the engine's log text, since refusals are
// recognised by counting them.
constexpr const char* kSetupKey = "HKLM\\SOFTWARE\\Varnel\\Quivel\\Setup";
constexpr const char* kShockNotInstalled = "Enter S3 because Shocksafe is not installed";
constexpr const char* kShockNotEnabled = "Enter S3 because Shocksafe is not enabled";
constexpr const char* kIsct = "Enter S3 because iSCT is enabled";
constexpr const char* kDisc = "Enter S3 because Optical Disk is in the tray";
constexpr const char* kLowBattery = "Enter S3 because the battery is low";

class SleepDecision : public EngineMachine {
 protected:
  // A failed ASSERT in a void helper returns from the helper only, so the test body would still go
  // on.
  void UseSpinningDisk() {
    ASSERT_TRUE(machine.registry().SetDword(kSetupKey, "PhisicalDrive0IsSSD", 0));
  }
  void ShockSensor(win::DWORD status) {
    machine.Area<sim::Sensor>().Install();
    machine.Area<sim::Sensor>().SetStatus(status);
  }
  // The value is written under both the plain and the Wow6432Node key, so the setting is found
  // whichever registry view the reader gets.
  void PeriodicWake() {
    // Intel Smart Connect present and its periodic wake switched on.
    ASSERT_TRUE(machine.registry().SetDword(
        "HKLM\\SOFTWARE\\Intel\\Intel Smart Connect Technology\\Always Updated",
        "PeriodicWakeEnabled", 1));
    ASSERT_TRUE(machine.registry().SetDword(
        "HKLM\\SOFTWARE\\Wow6432Node\\Intel\\Intel Smart Connect Technology\\Always Updated",
        "PeriodicWakeEnabled", 1));
  }
  void BatteryOnly(win::BYTE percent) {
    machine.power().SetAcLine(0);
    machine.power().SetBatteryPercent(percent);
    machine.Settle();
  }
  bool Entered() { return Count("Start Quivel(") > 0; }
};

TEST_F(SleepDecision, ASolidStateDriveNeedsNoShockSensor) {
  StartService();
  CloseLid();
  EXPECT_TRUE(Entered());
  EXPECT_EQ(Count(kShockNotInstalled), 0);
  EXPECT_FALSE(SleepLaunched());
}

struct ShockCase {
  const char* name;
  bool installed;
  win::DWORD status;
  const char* refusal;  // null: allowed
};

class SpinningDisk : public SleepDecision, public ::testing::WithParamInterface<ShockCase> {};

TEST_P(SpinningDisk, NeedsAnInstalledAndEnabledShockSensor) {
  const ShockCase& c = GetParam();
  UseSpinningDisk();
  if (c.installed) ShockSensor(c.status);
  StartService();
  CloseLid();
  EXPECT_EQ(Entered(), c.refusal == nullptr);
  EXPECT_EQ(SleepLaunched(), c.refusal != nullptr);
  if (c.refusal != nullptr) {
    EXPECT_EQ(Count(c.refusal), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Statuses, SpinningDisk,
                         ::testing::Values(ShockCase{"NotInstalled", false, 0, kShockNotInstalled},
                                           ShockCase{"Status8Disabled", true, 8, kShockNotEnabled},
                                           ShockCase{"Status10Disabled", true, 10,
                                                     kShockNotEnabled},
                                           ShockCase{"Status7Enabled", true, 7, nullptr},
                                           ShockCase{"Status11Enabled", true, 11, nullptr}),
                         [](const auto& param) { return std::string(param.param.name); });

// Three refusals apply at once: no sensor, periodic wake and a battery at 2 percent. Only the
// sensor's is logged, which fixes it as the earliest of the three.
TEST_F(SleepDecision, OnlyTheFirstRefusalIsLogged) {
  UseSpinningDisk();  // no sensor either
  PeriodicWake();
  BatteryOnly(2);
  StartService();
  CloseLid();
  EXPECT_EQ(Count(kShockNotInstalled), 1);
  EXPECT_EQ(Count(kIsct) + Count(kDisc) + Count(kLowBattery), 0);
  EXPECT_TRUE(SleepLaunched());
}

TEST_F(SleepDecision, PeriodicWakeOfIntelSmartConnectRefuses) {
  PeriodicWake();
  StartService();
  CloseLid();
  EXPECT_EQ(Count(kIsct), 1);
  EXPECT_FALSE(Entered());
}

// The mains line is never switched off here, so 3 percent must not count as low.
TEST_F(SleepDecision, OnMainsAnyBatteryLevelIsAllowed) {
  machine.power().SetBatteryPercent(3);
  StartService();
  CloseLid();
  EXPECT_TRUE(Entered());
}

TEST_F(SleepDecision, OnBatteryLowBatteryItselfIsAllowedAndOneBelowIsNot) {
  SetSetting("LowBattery", 20);
  BatteryOnly(20);
  StartService();
  CloseLid();
  EXPECT_TRUE(Entered());
  // The first state has to end so that the next lid close makes a fresh decision. Entered() stays
  // true from the first entry, so the refusal at 19 is judged by its log line and the launch.
  OpenLid();
  BatteryOnly(19);
  CloseLid();
  EXPECT_EQ(Count(kLowBattery), 1);
  EXPECT_TRUE(SleepLaunched());
}

TEST_F(SleepDecision, AnUnknownBatteryLevelPasses) {
  BatteryOnly(255);
  StartService();
  CloseLid();
  EXPECT_TRUE(Entered());
}

TEST_F(SleepDecision, ARefusalWhileTheStateIsActiveSleepsWithoutLeavingIt) {
  StartService();
  CloseLid();
  ASSERT_TRUE(Entered());
  // The battery runs low (one point at a time, so the drop rule does not end the state first),
  // then Windows reports one more monitor removal: the decision runs again and refuses.
  SetSetting("DischargeMax", 100);
  machine.power().SetAcLine(0);
  machine.Settle();
  BatteryOnly(5);
  // The vector starts zeroed, so the reserved field at offset 8 and the two bytes of name need no
  // writing. Size goes to offset 0, type to 4 and the class GUID to 12.
  std::vector<win::BYTE> record(win::kDevBroadcastDeviceInterfaceNameOffset + 2);
  const win::DWORD size = static_cast<win::DWORD>(record.size()),
                   type = win::DBT_DEVTYP_DEVICEINTERFACE;
  std::memcpy(record.data(), &size, 4);
  std::memcpy(record.data() + 4, &type, 4);
  std::memcpy(record.data() + 12, &win::GUID_DEVINTERFACE_MONITOR, sizeof(win::GUID));
  machine.services().SendControl("Varnel Quivel", win::SERVICE_CONTROL_DEVICEEVENT,
                                 win::DBT_DEVICEREMOVECOMPLETE, record);
  machine.Settle();
  EXPECT_EQ(Count(kLowBattery), 1);
  EXPECT_TRUE(SleepLaunched());
  // The launch alone would not show that the state survived. The missing stop line and the bit
  // that is still set do.
  EXPECT_EQ(Count("Stop Quivel("), 0) << "the state was not left first";
  EXPECT_TRUE(QuivelBitSet());
}

}  // namespace
}  // namespace quivel_test
