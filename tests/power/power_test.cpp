/*
 * Changes the power state of a simulated machine and checks what test services, the win power
 * calls and the profile's [power] section make of it. The service tests start a service from the
 * registry, drive suspend, lid, battery or mains through machine.power(), settle the machine and
 * then read what the handler recorded. Those records pile up over a test, so a later expectation
 * repeats or counts the earlier events. Tests that call the win functions directly do so inside a
 * ProcessScope on the machine.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "sim/kernel/faults.h"
#include "sim/kernel/machine.h"
#include "sim/power/displays.h"
#include "sim/power/power.h"
#include "sim/profiles/ini.h"
#include "sim/services/services.h"
#include "tests/services/test_service.h"
#include "win/power.h"
#include "win/services.h"

namespace {

using win::DWORD;

// A power-setting notification as the handler saw it.
struct Setting {
  win::GUID guid;
  DWORD value = 0;
};

// Suspend, resume and setting changes arrive under the same control code, so the event type has to
// be checked too. The results keep arrival order, which lets tests match them by index.
std::vector<Setting> SettingsOf(const std::vector<testsvc::Handled>& handled) {
  std::vector<Setting> out;
  for (const auto& h : handled) {
    if (h.control != win::SERVICE_CONTROL_POWEREVENT ||
        h.eventType != win::PBT_POWERSETTINGCHANGE) {
      continue;
    }
    EXPECT_EQ(h.data.size(), win::kPowerBroadcastSettingHeaderSize + sizeof(DWORD));
    Setting s;
    std::memcpy(&s.guid, h.data.data(), sizeof s.guid);
    std::memcpy(&s.value, h.data.data() + win::kPowerBroadcastSettingHeaderSize, sizeof s.value);
    out.push_back(s);
  }
  return out;
}

// Setting changes would show up here as well, since they use the same control. The tests that
// compare the whole list therefore use services that were not told to register for settings.
std::vector<DWORD> PowerEventsOf(const std::vector<testsvc::Handled>& handled) {
  std::vector<DWORD> out;
  for (const auto& h : handled) {
    if (h.control == win::SERVICE_CONTROL_POWEREVENT) out.push_back(h.eventType);
  }
  return out;
}

class PowerTest : public ::testing::Test {
 protected:
  // Test services are looked up by name outside the fixture, so they are cleared first; otherwise
  // events recorded by an earlier test would count in this one.
  PowerTest() {
    testsvc::Reset();
    testsvc::Install(machine);
  }

  // Starts a test service from the registry and lets it reach running.
  void Run(const std::string& name) {
    // Behaviour that differs from the default has to be set before this call, as is done for Deaf.
    // A failed ASSERT leaves only this helper, not the test that called it.
    testsvc::AddToRegistry(machine, name);
    ASSERT_EQ(machine.services().Start(name), 0u);
    machine.Settle();
    ASSERT_EQ(machine.services().Find(name)->status.dwCurrentState, win::SERVICE_RUNNING);
  }

  // Makes the service register its notifications and returns what it got right after.
  std::vector<testsvc::Handled> Register(const std::string& name) {
    // The service's own handler makes the registrations in answer to a control. It attempts four,
    // and each must give error 0. The checks are EXPECT because gtest's ASSERT macros cannot be
    // used in a function that returns a value.
    EXPECT_EQ(machine.services().SendControl(name, testsvc::kRegisterControl), 0u);
    machine.Settle();
    EXPECT_EQ(testsvc::Service(name).notifyErrors, (std::vector<DWORD>{0, 0, 0, 0}));
    return testsvc::Service(name).Snapshot();
  }

  sim::Machine machine;
};

// The rows pin how the flag follows from charge and mains: 80 on mains is high and charging, 100
// on mains is high but no longer charging, 50 on battery has no flag, 20 is low, and 3 is both low
// and critical. Without a battery the percentage reads 255, the same as unknown, so the flag has
// to tell the two apart.
TEST_F(PowerTest, SystemPowerStatusHasWindowsMeanings) {
  struct Case {
    win::BYTE ac;
    int battery;  // -1: no battery
    win::BYTE flag;
    win::BYTE percent;
  } cases[] = {
      {1, 80, win::BATTERY_FLAG_HIGH | win::BATTERY_FLAG_CHARGING, 80},
      {1, 100, win::BATTERY_FLAG_HIGH, 100},
      {0, 50, 0, 50},
      {0, 20, win::BATTERY_FLAG_LOW, 20},
      {0, 3, win::BATTERY_FLAG_LOW | win::BATTERY_FLAG_CRITICAL, 3},
      {255, 255, win::BATTERY_FLAG_UNKNOWN, 255},
      {1, -1, win::BATTERY_FLAG_NO_BATTERY, 255},
  };
  sim::ProcessScope scope(machine);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.ac) << " " << c.battery);
    auto& power = machine.power();
    ASSERT_TRUE(power.SetAcLine(c.ac));
    power.SetBatteryPresent(c.battery >= 0);
    if (c.battery >= 0) {
      ASSERT_TRUE(power.SetBatteryPercent(static_cast<win::BYTE>(c.battery)));
    }
    win::SYSTEM_POWER_STATUS s;
    ASSERT_TRUE(win::GetSystemPowerStatus(&s));
    EXPECT_EQ(s.ACLineStatus, c.ac);
    EXPECT_EQ(s.BatteryFlag, c.flag);
    EXPECT_EQ(s.BatteryLifePercent, c.percent);
    EXPECT_EQ(s.BatteryLifeTime, win::BATTERY_LIFE_UNKNOWN);
  }
  // Each value lies just outside what is accepted: the line takes 0, 1 or 255, a percentage ends
  // at 100 apart from 255 for unknown, and the highest lid-close action is 3.
  EXPECT_FALSE(machine.power().SetAcLine(2));
  EXPECT_FALSE(machine.power().SetBatteryPercent(101));
  EXPECT_FALSE(machine.power().SetLidCloseActions(4, 0));

  machine.faults().Inject("GetSystemPowerStatus", "", win::ERROR_GEN_FAILURE, 1);
  win::SYSTEM_POWER_STATUS s;
  EXPECT_FALSE(win::GetSystemPowerStatus(&s));
  EXPECT_EQ(win::GetLastError(), win::ERROR_GEN_FAILURE);
}

TEST_F(PowerTest, SuspendAndResumeReachServicesThatAcceptPowerEvents) {
  testsvc::Service("Deaf").behaviour.accepts = win::SERVICE_ACCEPT_STOP;
  Run("Listener");
  Run("Deaf");
  ASSERT_TRUE(machine.power().Suspend());
  EXPECT_FALSE(machine.power().Suspend());  // already asleep: nothing more is sent
  machine.Settle();
  EXPECT_EQ(PowerEventsOf(testsvc::Service("Listener").Snapshot()),
            (std::vector<DWORD>{win::PBT_APMSUSPEND}));
  // Resume without an argument counts as a wake by the user, hence two events: the automatic
  // resume first, then the user's.
  ASSERT_TRUE(machine.power().Resume());
  EXPECT_FALSE(machine.power().Resume());
  machine.Settle();
  EXPECT_EQ(PowerEventsOf(testsvc::Service("Listener").Snapshot()),
            (std::vector<DWORD>{win::PBT_APMSUSPEND, win::PBT_APMRESUMEAUTOMATIC,
                                win::PBT_APMRESUMESUSPEND}));
  EXPECT_TRUE(testsvc::Service("Deaf").Snapshot().empty());
  // Power events carry no data.
  for (const auto& c : machine.services().Controls("Listener")) EXPECT_EQ(c.dataSize, 0u);
}

TEST_F(PowerTest, ARegistrationIsFollowedByTheCurrentValueAndLaterChangesReachIt) {
  machine.power().SetBatteryPercent(80);
  machine.power().SetLidCloseActions(0, 1);
  Run("Listener");
  auto first = SettingsOf(Register("Listener"));
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0].guid, win::GUID_LIDSWITCH_STATE_CHANGE);
  EXPECT_EQ(first[0].value, 1u);  // open
  EXPECT_EQ(first[1].guid, win::GUID_LIDCLOSE_ACTION);
  EXPECT_EQ(first[1].value, 0u);  // on mains
  EXPECT_EQ(first[2].guid, win::GUID_BATTERY_PERCENTAGE_REMAINING);
  EXPECT_EQ(first[2].value, 80u);

  // Four of these five calls notify: the lid goes to 0, the move to battery turns the lid-close
  // action from 0 to 1, the charge drops to 74, and the last call changes the battery's action to
  // 2. With the three initial values that makes 7.
  machine.power().SetLid(false);
  machine.power().SetAcLine(0);  // the battery's lid-close action applies now
  machine.power().SetBatteryPercent(74);
  machine.power().SetBatteryPercent(74);  // no change, no notification
  machine.power().SetLidCloseActions(0, 2);
  machine.Settle();
  auto all = SettingsOf(testsvc::Service("Listener").Snapshot());
  ASSERT_EQ(all.size(), 7u);
  EXPECT_EQ(all[3].guid, win::GUID_LIDSWITCH_STATE_CHANGE);
  EXPECT_EQ(all[3].value, 0u);
  EXPECT_EQ(all[4].guid, win::GUID_LIDCLOSE_ACTION);
  EXPECT_EQ(all[4].value, 1u);
  EXPECT_EQ(all[5].guid, win::GUID_BATTERY_PERCENTAGE_REMAINING);
  EXPECT_EQ(all[5].value, 74u);
  EXPECT_EQ(all[6].guid, win::GUID_LIDCLOSE_ACTION);
  EXPECT_EQ(all[6].value, 2u);
  // Closing the lid on mains with "do nothing" only told the service: the machine stays awake.
  EXPECT_FALSE(machine.power().Suspended());

  ASSERT_EQ(machine.services().SendControl("Listener", testsvc::kUnregisterControl), 0u);
  machine.Settle();
  EXPECT_TRUE(machine.power().Registrations().empty());
  machine.power().SetLid(true);
  machine.power().SetBatteryPercent(70);
  machine.Settle();
  EXPECT_EQ(SettingsOf(testsvc::Service("Listener").Snapshot()).size(), 7u);
}

TEST_F(PowerTest, AFailedRegistrationSendsNothingForItsSetting) {
  Run("Listener");
  // The fault is keyed by the setting's GUID, so only the second of the four registrations fails.
  // Register() does not fit here because it expects four zeros.
  machine.faults().Inject("RegisterPowerSettingNotification",
                          win::GuidToString(win::GUID_LIDCLOSE_ACTION), 1300);
  ASSERT_EQ(machine.services().SendControl("Listener", testsvc::kRegisterControl), 0u);
  machine.Settle();
  EXPECT_EQ(testsvc::Service("Listener").notifyErrors, (std::vector<DWORD>{0, 1300, 0, 0}));
  machine.power().SetLidCloseActions(2, 2);
  machine.Settle();
  auto settings = SettingsOf(testsvc::Service("Listener").Snapshot());
  ASSERT_EQ(settings.size(), 2u);
  EXPECT_EQ(settings[0].guid, win::GUID_LIDSWITCH_STATE_CHANGE);
  EXPECT_EQ(settings[1].guid, win::GUID_BATTERY_PERCENTAGE_REMAINING);
}

TEST_F(PowerTest, RegistrationRefusals) {
  sim::ProcessScope scope(machine);
  // The same made-up handle is passed both times, so the flag decides the error: as a service
  // handle it is found invalid, while the window flag is refused as a parameter.
  EXPECT_EQ(win::RegisterPowerSettingNotification(reinterpret_cast<win::HANDLE>(0x1234),
                                                  &win::GUID_LIDSWITCH_STATE_CHANGE,
                                                  win::DEVICE_NOTIFY_SERVICE_HANDLE),
            nullptr);
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_HANDLE);
  EXPECT_EQ(win::RegisterPowerSettingNotification(reinterpret_cast<win::HANDLE>(0x1234),
                                                  &win::GUID_LIDSWITCH_STATE_CHANGE,
                                                  win::DEVICE_NOTIFY_WINDOW_HANDLE),
            nullptr);
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(win::UnregisterPowerSettingNotification(reinterpret_cast<win::HPOWERNOTIFY>(8)));
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_HANDLE);
}

TEST_F(PowerTest, ProfileSectionRoundTripsAndBadValuesAreRefused) {
  sim::Ini ini;
  std::string error;
  ASSERT_TRUE(ini.Parse("[power]\nac = 0\nbattery = 42\nlid = closed\n", error));
  ASSERT_TRUE(machine.power().LoadIni(ini, error)) << error;
  auto& power = machine.power();
  EXPECT_EQ(power.AcLineStatus(), 0);
  EXPECT_EQ(power.BatteryPercent(), 42);
  EXPECT_FALSE(power.LidOpen());
  EXPECT_TRUE(machine.displays().PresentMonitors().empty());  // the panel is behind the lid
  sim::Ini saved;
  power.SaveIni(saved);
  EXPECT_EQ(saved.Write(), "[power]\nac = 0\nbattery = 42\nlid = closed\n");

  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"[power]\nac = 2\n", "machine.ini:2: bad value '2' for ac (expected 0, 1 or 255)"},
      {"[power]\nbattery = 101\n",
       "machine.ini:2: bad value '101' for battery (expected a percentage 0-100, 255 or none)"},
      {"[power]\nlid = ajar\n",
       "machine.ini:2: bad value 'ajar' for lid (expected open or closed)"},
      {"[power]\nlidCloseActionDc = 1\n",
       "machine.ini:2: 'lidCloseActionDc' is no longer a machine setting: the lid-close action is "
       "the power scheme's (registry.reg)"},
      {"[power]\nbatery = 1\n", "machine.ini:2: unknown key 'batery' in [power]"},
  };
  for (const auto& c : cases) {
    sim::Ini bad;
    ASSERT_TRUE(bad.Parse(c.text, error));
    EXPECT_FALSE(power.LoadIni(bad, error));
    EXPECT_EQ(error, c.error);
  }
  // A refused profile changed nothing.
  EXPECT_EQ(power.BatteryPercent(), 42);
  sim::Ini none;
  ASSERT_TRUE(none.Parse("[power]\nbattery = none\n", error));
  ASSERT_TRUE(power.LoadIni(none, error));
  EXPECT_FALSE(power.HasBattery());
}

}  // namespace

TEST_F(PowerTest, ClosingTheLidRunsTheLidCloseActionOfThePowerSource) {
  struct Case {
    const char* name;
    DWORD ac;
    DWORD dc;
    win::BYTE line;
    bool suspended;
    bool hibernated;
    bool off;
  } cases[] = {
      {"do nothing", 0, 1, 1, false, false, false},
      {"sleep", 1, 0, 1, true, false, false},
      {"hibernate on battery", 0, 2, 0, true, true, false},
      {"shut down", 3, 3, 1, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new machine per row keeps a lid already closed, or a machine already off, from deciding
    // the next result.
    sim::Machine fresh;
    ASSERT_TRUE(fresh.power().SetAcLine(c.line));
    ASSERT_TRUE(fresh.power().SetLidCloseActions(c.ac, c.dc));
    fresh.power().SetLid(false);
    fresh.Settle();
    EXPECT_EQ(fresh.power().Suspended(), c.suspended);
    EXPECT_EQ(fresh.power().Hibernated(), c.hibernated);
    EXPECT_EQ(fresh.power().Off(), c.off);
  }
  // A machine without power schemes sleeps when its lid closes.
  machine.power().SetLid(false);
  EXPECT_TRUE(machine.power().Suspended());
}

TEST_F(PowerTest, OnlyAWakeByTheUserReportsTheUsersResume) {
  Run("Listener");
  ASSERT_TRUE(machine.power().Suspend());
  ASSERT_TRUE(machine.power().Resume(sim::Power::Wake::Unattended));
  machine.Settle();
  EXPECT_EQ(PowerEventsOf(testsvc::Service("Listener").Snapshot()),
            (std::vector<DWORD>{win::PBT_APMSUSPEND, win::PBT_APMRESUMEAUTOMATIC}));
  ASSERT_TRUE(machine.power().Suspend());
  // Opening the lid is the user's doing.
  machine.power().SetLid(false);
  // The machine was already asleep when the lid closed, so closing adds no second suspend. Opening
  // wakes it and adds both resume events, which brings the list to five.
  machine.power().SetLid(true);
  machine.Settle();
  EXPECT_EQ(
      PowerEventsOf(testsvc::Service("Listener").Snapshot()),
      (std::vector<DWORD>{win::PBT_APMSUSPEND, win::PBT_APMRESUMEAUTOMATIC, win::PBT_APMSUSPEND,
                          win::PBT_APMRESUMEAUTOMATIC, win::PBT_APMRESUMESUSPEND}));
}
