// How the engine judges what reaches it: settings at other values than their defaults, the
// battery rule outside the state, unreadable power status and monitor sets, lid-switch values,
// the order of refusals and of the state events.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sim/com/wmi.h"
#include "sim/devices/device_tree.h"
#include "tests/engine/engine_test_util.h"
#include "win/power.h"

namespace {

using quivel_test::kActivateEvent;
using quivel_test::kDeactivateEvent;

constexpr const char* kService = "Varnel Quivel";

class EventHandling : public quivel_test::EngineMachine {
 protected:
  // A power-setting record as Windows hands it to the service.
  void SendSetting(const win::GUID& setting, win::DWORD value) {
    std::vector<win::BYTE> record(win::kPowerBroadcastSettingHeaderSize + sizeof(value));
    const win::DWORD length = sizeof(value);
    std::memcpy(record.data(), &setting, sizeof(setting));
    std::memcpy(record.data() + sizeof(setting), &length, sizeof(length));
    std::memcpy(record.data() + win::kPowerBroadcastSettingHeaderSize, &value, sizeof(value));
    machine.services().SendControl(kService, win::SERVICE_CONTROL_POWEREVENT,
                                   win::PBT_POWERSETTINGCHANGE, record);
    machine.Settle();
  }
  // An optical drive in the bay (SATA controller, ACPI in its stack) with a disc in its tray.
  void DiscInTheBay() {
    const std::string id = "SCSI\\CDROM&VEN_HL-DT-ST&PROD_GUD1N\\4&2D4E5A5&0&010000";
    sim::Wmi& wmi = machine.Area<sim::Wmi>();
    sim::WmiInstance drive;
    drive.properties = {{"Drive", sim::WmiValue::String("E:")},
                        {"MediaLoaded", sim::WmiValue::Boolean(true)},
                        {"PNPDeviceID", sim::WmiValue::String(id)}};
    ASSERT_NE(wmi.AddInstance(sim::Wmi::kCimV2, "Win32_CDROMDrive", drive), 0);
    std::string escaped;
    // Inside a quoted key of a WMI object path each backslash is doubled, so the plain id could
    // not be used in the association's reference.
    for (char c : id) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
    sim::WmiInstance association;
    association.properties = {
        {"Dependent", sim::WmiValue::String(
                          "\\\\ORLAMOOR\\root\\cimv2:Win32_PnPEntity.DeviceID=\"" + escaped + "\"",
                          win::CIM_REFERENCE)}};
    ASSERT_NE(wmi.AddInstance(sim::Wmi::kCimV2, "Win32_SCSIControllerDevice", association), 0);
    sim::CdromDrive device;
    device.instanceId = id;
    device.stack = {"\\Driver\\cdrom", "\\Driver\\ACPI", "\\Driver\\storahci"};
    ASSERT_NE(machine.Area<sim::DeviceTree>().AddCdromDrive(device), 0);
  }
};

TEST_F(EventHandling, TimerSettingsAreReadUnderTheirNames) {
  SetSetting("LockTimer", 0xFFFF);
  SetSetting("SuspendTimer", 12);
  SetSetting("ResumeTimer", 3);
  SetSetting("LowPowerTimer", 2);
  StartService();
  CloseLid();
  const sim::Ticks entry = machine.Now();
  std::vector<sim::Ticks> steps;
  // The condition never holds; it serves to note each new time at which the run looks at it,
  // through the full 30 seconds. The suspend timer gives 12, the resume timer adds 3 for 15, and
  // the next round gives 27 and 30. The lock timer at 0xFFFF adds no step.
  machine.RunUntil(
      [&] {
        const sim::Ticks at = machine.Now() - entry;
        if (at != 0 && (steps.empty() || steps.back() != at)) steps.push_back(at);
        return false;
      },
      sim::Seconds(30));
  EXPECT_EQ(steps, (std::vector<sim::Ticks>{sim::Seconds(12), sim::Seconds(15), sim::Seconds(27),
                                            sim::Seconds(30)}));
  EXPECT_EQ(Count("Stop Quivel"), 0);
  // 30 seconds have already run, so this lands exactly on the 2 minutes of LowPowerTimer.
  machine.Advance(sim::Minutes(2) - sim::Seconds(30));
  EXPECT_EQ(Count("Stop Quivel(S0 wake:1 Battery:80)"), 1);
  machine.Advance(sim::Ms(299));
  EXPECT_FALSE(SleepLaunched());
  machine.Advance(sim::Ms(1));
  EXPECT_TRUE(SleepLaunched());
}

TEST_F(EventHandling, TheBatteryPathPausesBeforeTheSleepTool) {
  StartService();
  CloseLid();
  machine.power().SetBatteryPercent(70);
  machine.Settle();
  EXPECT_EQ(Count("Stop Quivel(S0 wake:1 Battery:70)"), 1);
  // One millisecond short of the 300 ms pause, then the last one: together they pin the delay from
  // both sides.
  machine.Advance(sim::Ms(299));
  EXPECT_FALSE(SleepLaunched());
  machine.Advance(sim::Ms(1));
  EXPECT_TRUE(SleepLaunched());
}

TEST_F(EventHandling, ABatteryDropAfterTheStateEndedDoesNothing) {
  StartService();
  CloseLid();  // entered at 80
  OpenLid();
  machine.power().SetBatteryPercent(40);
  machine.Settle();
  // Well past the 300 ms pause before the sleep tool, so a launch still pending would show up.
  machine.Advance(sim::Seconds(1));
  EXPECT_FALSE(SleepLaunched());
  EXPECT_EQ(Count("Battery remaining"), 0);
}

// A level unknown at entry (the system reports none, or the power status cannot be read as the
// state begins) is no reference for a drop: the first known reading becomes it.
class UnknownLevelAtEntry : public EventHandling, public ::testing::WithParamInterface<bool> {};

TEST_P(UnknownLevelAtEntry, MakesTheFirstKnownReadingTheReference) {
  const bool readFails = GetParam();
  machine.power().SetBatteryPercent(readFails ? 90 : 255);
  StartService();
  // The decision reads the power status first; only the entry's own read fails.
  if (readFails) machine.faults().Inject("GetSystemPowerStatus", "", win::ERROR_GEN_FAILURE, 1, 1);
  CloseLid();
  ASSERT_EQ(Count(readFails ? "Start Quivel(Battery:-1)" : "Start Quivel(Battery:255)"), 1);
  for (const win::BYTE percent : {80, 76}) {
    machine.power().SetBatteryPercent(percent);
    machine.Settle();
    machine.Advance(sim::Ms(300));
    EXPECT_FALSE(SleepLaunched()) << static_cast<int>(percent);
  }
  EXPECT_TRUE(QuivelBitSet());
  machine.power().SetBatteryPercent(75);
  machine.Settle();
  machine.Advance(sim::Ms(300));
  EXPECT_EQ(Count("Battery remaining percentage reduced more than 5%."), 1);
  EXPECT_TRUE(SleepLaunched());
}

INSTANTIATE_TEST_SUITE_P(Ways, UnknownLevelAtEntry, ::testing::Values(false, true),
                         [](const auto& param) {
                           return std::string(param.param ? "ReadFails" : "NoLevelReported");
                         });

TEST_F(EventHandling, AnUnreadablePowerStatusRefusesTheStateAsALowBattery) {
  StartService();
  // Injected only once the service is running, so the status fails when the lid closes. The
  // refusal then goes the way of a low battery, sleep tool included.
  machine.faults().Inject("GetSystemPowerStatus", "", win::ERROR_GEN_FAILURE);
  CloseLid();
  EXPECT_EQ(Count("Enter S3 because the battery is low"), 1);
  EXPECT_EQ(Count("Start Quivel"), 0);
  EXPECT_TRUE(SleepLaunched());
}

TEST_F(EventHandling, AMonitorSetThatCannotBeReadCountsAsNoMonitor) {
  // The monitor really is attached, so a count of 0 can come only from the failed read. The log
  // gives the step that failed, 1 for opening the set and 2 for walking it, then the Windows
  // error: 8 here, 31 in the next test.
  AttachExternalMonitor();
  StartService();
  machine.faults().Inject("SetupDiGetClassDevs", "", win::ERROR_NOT_ENOUGH_MEMORY);
  CloseLid();
  EXPECT_EQ(Count("Get device info error 1: 8"), 1);
  EXPECT_EQ(Count("Monitor count: 0"), 1);
  EXPECT_EQ(Count("Start Quivel"), 1);
}

TEST_F(EventHandling, AFailedStepOfTheMonitorWalkEndsTheCountWithItsError) {
  AttachExternalMonitor();
  StartService();
  machine.faults().Inject("SetupDiEnumDeviceInfo", "", win::ERROR_GEN_FAILURE);
  CloseLid();
  EXPECT_EQ(Count("Get device info error 2: 31"), 1);
  EXPECT_EQ(Count("Monitor count: 0"), 1);
  EXPECT_EQ(Count("Start Quivel"), 1);
}

TEST_F(EventHandling, LidSwitchValuesOtherThanOpenAndClosedDoNothing) {
  StartService();
  CloseLid();
  ASSERT_TRUE(QuivelBitSet());
  for (win::DWORD value : {2u, 255u}) {
    SendSetting(win::GUID_LIDSWITCH_STATE_CHANGE, value);
  }
  EXPECT_TRUE(QuivelBitSet());
  EXPECT_EQ(Count("Receive lid open notification"), 0);
  EXPECT_EQ(Count("Receive lid close notification"), 1);
  EXPECT_EQ(Count("Stop Quivel"), 0);
  // A valid open value sent the same way does end the state, so the earlier records were ignored
  // for their values and not lost on the way.
  SendSetting(win::GUID_LIDSWITCH_STATE_CHANGE, 1);
  EXPECT_EQ(Count("Stop Quivel"), 1);
}

TEST_F(EventHandling, OnlyTheFirstRefusalIsLoggedWhenPeriodicWakeAndADiscBothHold) {
  DiscInTheBay();
  ASSERT_TRUE(machine.registry().SetDword(
      "HKLM\\SOFTWARE\\Intel\\Intel Smart Connect Technology\\Always Updated",
      "PeriodicWakeEnabled", 1));
  // The value goes into both the 64-bit and the 32-bit view of the registry, so it is found
  // whichever view the reader sees.
  ASSERT_TRUE(machine.registry().SetDword(
      "HKLM\\SOFTWARE\\Wow6432Node\\Intel\\Intel Smart Connect Technology\\Always Updated",
      "PeriodicWakeEnabled", 1));
  StartService();
  CloseLid();
  EXPECT_EQ(Count("Enter S3 because iSCT is enabled"), 1);
  EXPECT_EQ(Count("Optical Disk"), 0);
  EXPECT_TRUE(SleepLaunched());
}

// Counterpart to the test before: the same disc does refuse the state by itself, so its absence
// from that log is due to the order of the checks.
TEST_F(EventHandling, ADiscInTheBayAloneRefuses) {
  DiscInTheBay();
  StartService();
  CloseLid();
  EXPECT_EQ(Count("Enter S3 because Optical Disk is in the tray"), 1);
  EXPECT_EQ(Count("Start Quivel"), 0);
}

TEST_F(EventHandling, EachSwitchOfTheStateEventsResetsOneBeforeItSetsTheOther) {
  StartService();
  CloseLid();
  OpenLid();
  CloseLid();
  std::vector<std::string> changes;
  for (const auto& change : machine.NamedEventChanges()) {
    if (change.name == kActivateEvent || change.name == kDeactivateEvent) {
      changes.push_back(change.action + " " + change.name.substr(change.name.find('\\') + 1));
    }
  }
  // Three lid moves give three pairs. With the reset first there is a moment when neither event is
  // signalled but none when both are, so a waiter cannot find the two states signalled at once.
  EXPECT_EQ(changes, (std::vector<std::string>{
                         "reset KelvoDeactivateQuivelEvent", "set KelvoActivateQuivelEvent",
                         "reset KelvoActivateQuivelEvent", "set KelvoDeactivateQuivelEvent",
                         "reset KelvoDeactivateQuivelEvent", "set KelvoActivateQuivelEvent"}));
}

}  // namespace
