// The Quivel state on the default laptop with the service running: what starts and ends it,
// what it changes while it lasts, and the events a user's process sees.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "engine/quivel_action.h"
#include "sim/power/displays.h"
#include "sim/power/power_schemes.h"
#include "tests/engine/engine_test_util.h"
#include "win/display.h"
#include "win/power.h"
#include "win/powrprof.h"

namespace {

using quivel_test::kActivateEvent;
using quivel_test::kDeactivateEvent;
using quivel_test::kLockEvent;

class QuivelState : public quivel_test::EngineMachine {};

TEST_F(QuivelState, ClosingTheLidEntersTheStateAndChangesEverythingItOwns) {
  StartService();
  ASSERT_FALSE(QuivelBitSet());
  ASSERT_TRUE(SystemRequests().empty());

  CloseLid();

  const std::string log = Log();
  EXPECT_NE(log.find("Receive lid close notification"), std::string::npos);
  EXPECT_NE(log.find("Monitor removed."), std::string::npos);
  EXPECT_NE(log.find("Monitor count: 0"), std::string::npos);
  EXPECT_EQ(Count("Start Quivel(Battery:80)"), 1);
  EXPECT_EQ(UserPeek(kActivateEvent), 1);
  EXPECT_EQ(UserPeek(kDeactivateEvent), 0);
  EXPECT_TRUE(QuivelBitSet());
  EXPECT_EQ(SystemRequests(), std::vector<std::string>{"Quivel is acteve"});
  EXPECT_EQ(MuteStates(), (std::vector<bool>{true, true, true}));
  EXPECT_FALSE(SleepLaunched());
}

TEST_F(QuivelState, AMonitorRemovalThatLeavesAnExternalMonitorOnlyCounts) {
  AttachExternalMonitor();
  StartService();
  CloseLid();
  EXPECT_NE(Log().find("Monitor removed."), std::string::npos);
  EXPECT_NE(Log().find("Monitor count: 1"), std::string::npos);
  EXPECT_EQ(Count("Start Quivel"), 0);
  EXPECT_FALSE(QuivelBitSet());
}

// When the lock event pulses after entry, as a waiting user process sees it.
struct LockCase {
  const char* name;
  win::DWORD lockTimer;
  sim::Ticks expected;  // -1: never within the state
};

class LockTimer : public QuivelState, public ::testing::WithParamInterface<LockCase> {};

TEST_P(LockTimer, PulsesTheLockEventForAWaitingUserProcess) {
  if (GetParam().lockTimer != 600) SetSetting("LockTimer", GetParam().lockTimer);
  StartService();
  std::atomic<sim::Ticks> releasedAt{-1};
  std::atomic<bool> opened{false};
  auto waiter = machine.StartProcess(quivel_test::UserSpec(), [&]() -> win::DWORD {
    win::ScopedHandle h(win::OpenEvent(win::SYNCHRONIZE, win::FALSE, kLockEvent));
    opened = h.IsValid();
    if (win::WaitForSingleObject(h.Get(), win::INFINITE) == win::WAIT_OBJECT_0) {
      releasedAt = machine.Now();
    }
    return 0;
  });
  // The waiter is in place before the lid closes.
  ASSERT_TRUE(machine.RunUntil([&] { return opened.load(); }, sim::Seconds(1)));
  const sim::Ticks entry = machine.Now();
  CloseLid();
  machine.Advance(sim::Minutes(59));
  if (GetParam().expected < 0) {
    EXPECT_EQ(releasedAt, -1);
    EXPECT_EQ(Count("Set lockevent"), 0);
  } else {
    EXPECT_EQ(releasedAt - entry, GetParam().expected);
    EXPECT_EQ(Count("Set lockevent"), 1);
    // A pulse: nobody who starts waiting afterwards is released.
    EXPECT_EQ(UserPeek(kLockEvent), 0);
  }
  machine.EndProcess(waiter, 0);
}

INSTANTIATE_TEST_SUITE_P(Settings, LockTimer,
                         ::testing::Values(LockCase{"Default600s", 600, sim::Seconds(600)},
                                           LockCase{"ZeroAtOnce", 0, 0},
                                           LockCase{"Set90s", 90, sim::Seconds(90)},
                                           LockCase{"0xFFFFNever", 0xFFFF, -1}),
                         [](const auto& param) { return std::string(param.param.name); });

// Lock timers at the edges of their range, in a state that lasts a day: one second is a second
// (not at once), 65534 seconds are waited out, and 65535 means never, however long the state.
struct LongLockCase {
  const char* name;
  win::DWORD lockTimer;
  sim::Ticks expected;  // -1: never
};

class LockTimerRange : public QuivelState, public ::testing::WithParamInterface<LongLockCase> {};

TEST_P(LockTimerRange, CountsEverySecondUpTo65534) {
  const LongLockCase& c = GetParam();
  SetSetting("LockTimer", c.lockTimer);
  SetSetting("LowPowerTimer", 24 * 60);
  StartService();
  std::atomic<sim::Ticks> releasedAt{-1};
  std::atomic<bool> opened{false};
  auto waiter = machine.StartProcess(quivel_test::UserSpec(), [&]() -> win::DWORD {
    win::ScopedHandle h(win::OpenEvent(win::SYNCHRONIZE, win::FALSE, kLockEvent));
    opened = h.IsValid();
    if (win::WaitForSingleObject(h.Get(), win::INFINITE) == win::WAIT_OBJECT_0) {
      releasedAt = machine.Now();
    }
    return 0;
  });
  ASSERT_TRUE(machine.RunUntil([&] { return opened.load(); }, sim::Seconds(1)));
  const sim::Ticks entry = machine.Now();
  CloseLid();
  machine.Advance(sim::Minutes(23 * 60));
  ASSERT_TRUE(QuivelBitSet()) << "the state still lasts";
  EXPECT_EQ(releasedAt == -1 ? -1 : releasedAt - entry, c.expected);
  EXPECT_EQ(Count("Set lockevent"), c.expected < 0 ? 0 : 1);
  machine.EndProcess(waiter, 0);
}

INSTANTIATE_TEST_SUITE_P(Settings, LockTimerRange,
                         ::testing::Values(LongLockCase{"OneSecond", 1, sim::Seconds(1)},
                                           LongLockCase{"Max65534s", 0xFFFE, sim::Seconds(0xFFFE)},
                                           LongLockCase{"Never0xFFFF", 0xFFFF, -1}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_F(QuivelState, SuspendAndResumeTimersAlternateWhileTheStateLasts) {
  SetSetting("LockTimer", 0xFFFF);
  StartService();
  CloseLid();
  const sim::Ticks entry = machine.Now();
  // The machine steps from one due timer to the next: these are the engine's timers.
  std::vector<sim::Ticks> steps;
  machine.RunUntil(
      [&] {
        const sim::Ticks at = machine.Now() - entry;
        if (at != 0 && (steps.empty() || steps.back() != at)) steps.push_back(at);
        return false;
      },
      sim::Seconds(105));
  const std::vector<sim::Ticks> expected = {sim::Seconds(30), sim::Seconds(35),  sim::Seconds(65),
                                            sim::Seconds(70), sim::Seconds(100), sim::Seconds(105)};
  EXPECT_EQ(steps, expected);
  EXPECT_TRUE(QuivelBitSet());
  EXPECT_EQ(MuteStates(), (std::vector<bool>{true, true, true}));
}

TEST_F(QuivelState, TheLowPowerTimerEndsTheStateAndLaunchesSleep300msLater) {
  StartService();
  CloseLid();
  machine.Advance(sim::Minutes(60) - sim::Ms(1));
  EXPECT_EQ(Count("Stop Quivel"), 0);
  machine.Advance(sim::Ms(1));
  EXPECT_EQ(Count("Stop Quivel(S0 wake:1 Battery:80)"), 1);
  EXPECT_FALSE(QuivelBitSet());
  EXPECT_TRUE(SystemRequests().empty());
  EXPECT_EQ(MuteStates(), (std::vector<bool>{false, false, false}));
  EXPECT_FALSE(SleepLaunched());
  machine.Advance(sim::Ms(300));
  EXPECT_TRUE(SleepLaunched());
  EXPECT_NE(Log().find("Going to S3."), std::string::npos);
}

// Each way out of the state restores what the engine changed, and only that.
enum class Exit { OpenLid, AttachMonitor, SuspendResume };

class EndingTheState : public QuivelState, public ::testing::WithParamInterface<Exit> {};

TEST_P(EndingTheState, RestoresOnlyTheEndpointsTheEngineMuted) {
  // The user muted the headphones before; they stay muted.
  ASSERT_TRUE(audio().SetMuted(2, true));
  StartService();
  CloseLid();
  ASSERT_TRUE(QuivelBitSet());
  ASSERT_EQ(MuteStates(), (std::vector<bool>{true, true, true}));

  switch (GetParam()) {
    case Exit::OpenLid:
      OpenLid();
      EXPECT_NE(Log().find("Receive lid open notification"), std::string::npos);
      break;
    case Exit::AttachMonitor:
      AttachExternalMonitor();
      machine.Settle();
      EXPECT_NE(Log().find("Monitor connected."), std::string::npos);
      break;
    case Exit::SuspendResume:
      machine.power().Suspend();
      machine.Settle();
      ASSERT_EQ(Count("Stop Quivel"), 0);
      machine.power().Resume();
      machine.Settle();
      break;
  }
  EXPECT_EQ(Count("Stop Quivel(S0 wake:1 Battery:80)"), 1);
  EXPECT_EQ(MuteStates(), (std::vector<bool>{false, true, false}));
  EXPECT_FALSE(QuivelBitSet());
  EXPECT_TRUE(SystemRequests().empty());
  EXPECT_EQ(UserPeek(kActivateEvent), 0);
  EXPECT_EQ(UserPeek(kDeactivateEvent), 1);
  // Nothing left armed: no lock pulse and no sleep an hour later.
  machine.Advance(sim::Minutes(61));
  EXPECT_EQ(Count("Set lockevent"), 0);
  EXPECT_FALSE(SleepLaunched());
}

INSTANTIATE_TEST_SUITE_P(Ways, EndingTheState,
                         ::testing::Values(Exit::OpenLid, Exit::AttachMonitor, Exit::SuspendResume),
                         [](const auto& param) -> std::string {
                           switch (param.param) {
                             case Exit::OpenLid:
                               return "OpenLid";
                             case Exit::AttachMonitor:
                               return "AttachMonitor";
                             case Exit::SuspendResume:
                               return "SuspendResume";
                           }
                           return "Unknown";
                         });

struct DropCase {
  const char* name;
  win::BYTE percent;  // from 80 at entry
  bool sleeps;
};

class BatteryDrop : public QuivelState, public ::testing::WithParamInterface<DropCase> {};

TEST_P(BatteryDrop, SendsTheMachineToSleepFromFivePointsBelowTheEntryValue) {
  StartService();
  CloseLid();
  machine.power().SetBatteryPercent(GetParam().percent);
  machine.Settle();
  machine.Advance(sim::Ms(300));
  EXPECT_EQ(SleepLaunched(), GetParam().sleeps);
  EXPECT_EQ(QuivelBitSet(), !GetParam().sleeps);
  EXPECT_EQ(Count("Battery remaining percentage reduced more than 5%."), GetParam().sleeps ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Drops, BatteryDrop,
                         ::testing::Values(DropCase{"Down4Stays", 76, false},
                                           DropCase{"Down5Sleeps", 75, true},
                                           DropCase{"Down40Sleeps", 40, true},
                                           DropCase{"Up10Stays", 90, false}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_F(QuivelState, ADischargeLimitOfTheTopHalfIsNeverReached) {
  SetSetting("DischargeMax", 0x80000000u);
  StartService();
  CloseLid();
  machine.power().SetBatteryPercent(79);
  machine.Settle();
  machine.power().SetBatteryPercent(1);
  machine.Settle();
  machine.Advance(sim::Seconds(1));
  EXPECT_FALSE(SleepLaunched());
  EXPECT_TRUE(QuivelBitSet());
  EXPECT_EQ(Count("Battery remaining"), 0);
}

TEST_F(QuivelState, ABatteryChangeOutsideTheStateDoesNothing) {
  StartService();
  machine.power().SetBatteryPercent(10);
  machine.Settle();
  machine.Advance(sim::Seconds(1));
  EXPECT_FALSE(SleepLaunched());
  EXPECT_EQ(Count("Battery remaining"), 0);
}

TEST_F(QuivelState, TheWakeCounterCountsTheStates) {
  StartService();
  CloseLid();
  OpenLid();
  CloseLid();
  OpenLid();
  EXPECT_EQ(Count("Start Quivel(Battery:80)"), 2);
  EXPECT_EQ(Count("Stop Quivel(S0 wake:1 Battery:80)"), 1);
  EXPECT_EQ(Count("Stop Quivel(S0 wake:2 Battery:80)"), 1);
}

TEST_F(QuivelState, FirstLidNotificationsAfterStartChangeNothingLaterOnesDo) {
  StartService();
  // Both registrations were answered with the current values (lid open, action 1).
  EXPECT_EQ(Count("Receive lid"), 0);
  EXPECT_EQ(Count("Lid close action change"), 0);
  EXPECT_EQ(machine.registry().GetDword(quivel_test::kSettingsKey, "IsEnabled"), 1u);

  CloseLid();
  ASSERT_TRUE(QuivelBitSet());
  // The user picks another lid-close action: the feature turns itself off, the registry
  // change that follows is its own and is skipped, and the state ends.
  auto& schemes = machine.Area<sim::PowerSchemes>();
  const win::GUID balanced = win::GUID_TYPICAL_POWER_SAVINGS;
  for (bool ac : {true, false}) {
    ASSERT_EQ(schemes.WriteIndex(ac, &balanced, &win::GUID_SYSTEM_BUTTON_SUBGROUP,
                                 &win::GUID_LIDCLOSE_ACTION, 2),
              0u);
  }
  ASSERT_EQ(schemes.SetActive(&balanced), 0u);
  machine.Settle();
  EXPECT_EQ(Count("Revella disabled due to Lid close action change."), 1);
  EXPECT_EQ(machine.registry().GetDword(quivel_test::kSettingsKey, "IsEnabled"), 0u);
  EXPECT_EQ(Count("Revella disabled."), 0);
  EXPECT_EQ(Count("Stop Quivel(S0 wake:1 Battery:80)"), 1);
  EXPECT_FALSE(QuivelBitSet());
}

TEST_F(QuivelState, DeviceEventsAreIgnoredWhileTheFeatureIsOff) {
  SetSetting("IsEnabled", 0);
  StartService();
  CloseLid();
  EXPECT_EQ(Count("Monitor removed."), 0);
  EXPECT_EQ(Count("Start Quivel"), 0);
  EXPECT_FALSE(QuivelBitSet());
  // The driver was told the feature is off.
  EXPECT_EQ(driver().QuivelWord() & sim::zentrapm::kQuivelEnabled, 0u);
}

TEST_F(QuivelState, ChangingIsEnabledIsLoggedOnceAndToldToTheDriver) {
  StartService();
  EXPECT_NE(driver().QuivelWord() & sim::zentrapm::kQuivelEnabled, 0u);
  SetSetting("IsEnabled", 1);  // the same value again
  machine.Settle();
  EXPECT_EQ(Count("Revella"), 0);
  SetSetting("IsEnabled", 0);
  machine.Settle();
  EXPECT_EQ(Count("Revella disabled."), 1);
  EXPECT_EQ(driver().QuivelWord() & sim::zentrapm::kQuivelEnabled, 0u);
  SetSetting("IsEnabled", 1);
  machine.Settle();
  EXPECT_EQ(Count("Revella enabled."), 1);
  EXPECT_NE(driver().QuivelWord() & sim::zentrapm::kQuivelEnabled, 0u);
}

TEST_F(QuivelState, OnBatteryBelowLowBatteryTheMachineSleepsInstead) {
  machine.power().SetAcLine(win::AC_LINE_OFFLINE);
  machine.power().SetBatteryPercent(10);
  StartService();
  CloseLid();
  EXPECT_EQ(Count("Enter S3 because the battery is low"), 1);
  EXPECT_EQ(Count("Start Quivel"), 0);
  EXPECT_TRUE(SleepLaunched());
}

TEST_F(QuivelState, AUserProcessMayWaitOnTheEventsAndNothingMore) {
  StartService();
  CloseLid();
  for (const char* name : {kLockEvent, kActivateEvent}) {
    SCOPED_TRACE(name);
    win::DWORD waitError = 1;
    win::DWORD modifyError = 0;
    RunAsUser([&] {
      win::ScopedHandle wait(win::OpenEvent(win::SYNCHRONIZE, win::FALSE, name));
      waitError = wait.IsValid() ? 0 : win::GetLastError();
      win::ScopedHandle modify(win::OpenEvent(win::EVENT_MODIFY_STATE, win::FALSE, name));
      modifyError = modify.IsValid() ? 0 : win::GetLastError();
    });
    EXPECT_EQ(waitError, 0u);
    EXPECT_EQ(modifyError, win::ERROR_ACCESS_DENIED);
  }
}

// Event records handed straight to an action: short or foreign records are ignored and never
// read past their length (the buffers are exactly as long as the records say).
class EventRecords : public quivel_test::EngineMachine {};

TEST_F(EventRecords, ShortOrForeignRecordsAreIgnored) {
  sim::ProcessSpec startInfo;
  startInfo.imagePath = quivel_test::kImagePath;
  startInfo.sessionId = 0;
  startInfo.account = sim::Account::LocalService;
  sim::ProcessScope service(machine, startInfo);
  CQuivelActionTypeRW action;
  ASSERT_TRUE(action.GetConfig().IsSupported());

  // A device header that claims a device interface but is too short to hold its class.
  std::vector<win::BYTE> header(sizeof(win::DEV_BROADCAST_HDR));
  const win::DEV_BROADCAST_HDR h{static_cast<win::DWORD>(header.size()),
                                 win::DBT_DEVTYP_DEVICEINTERFACE, 0};
  std::memcpy(header.data(), &h, sizeof(h));
  action.OnDeviceEvent(win::DBT_DEVICEREMOVECOMPLETE, header.data());
  // A size smaller than the header itself.
  const win::DWORD tiny = 2;
  std::vector<win::BYTE> shortRecord(sizeof(tiny));
  std::memcpy(shortRecord.data(), &tiny, sizeof(tiny));
  action.OnDeviceEvent(win::DBT_DEVICEREMOVECOMPLETE, shortRecord.data());
  action.OnDeviceEvent(win::DBT_DEVICEREMOVECOMPLETE, nullptr);
  EXPECT_EQ(Count("Monitor removed."), 0);

  // Lid-switch records without data, twice (the first would be the registration's).
  std::vector<win::BYTE> empty(win::kPowerBroadcastSettingHeaderSize);
  std::memcpy(empty.data(), &win::GUID_LIDSWITCH_STATE_CHANGE, sizeof(win::GUID));
  action.OnPowerEvent(win::PBT_POWERSETTINGCHANGE, empty.data());
  action.OnPowerEvent(win::PBT_POWERSETTINGCHANGE, empty.data());
  action.OnPowerEvent(win::PBT_POWERSETTINGCHANGE, nullptr);
  // A whole record is still understood after them: this one is the first with data.
  std::vector<win::BYTE> closed(win::kPowerBroadcastSettingHeaderSize + 4);
  std::memcpy(closed.data(), &win::GUID_LIDSWITCH_STATE_CHANGE, sizeof(win::GUID));
  const win::DWORD four = 4;
  std::memcpy(closed.data() + sizeof(win::GUID), &four, sizeof(four));
  action.OnPowerEvent(win::PBT_POWERSETTINGCHANGE, closed.data());
  action.OnPowerEvent(win::PBT_POWERSETTINGCHANGE, closed.data());
  EXPECT_EQ(Count("Receive lid close notification"), 1);
}

}  // namespace
