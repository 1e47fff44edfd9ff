// Subgroups with their policy-record conversions, the scheme view and the global policy write.
#include <algorithm>

#include "powersettings/advanced_settings.h"
#include "probes/brisken_config.h"
#include "sim/kernel/faults.h"
#include "sim/profiles/profile.h"
#include "tests/powerscheme/power_fixture.h"

namespace {

using power_test::kBalanced;
using power_test::kHighPerformance;
using power_test::kPowerSaver;
using win::DWORD;

// Fixture for the tests below. The machine, Read and Write are inherited from the base fixture;
// this class adds a shorthand for the sleep subgroup.
class Subgroups : public power_test::PowerMachine {
 protected:
  // Reads one sleep setting straight from a scheme, so a test can check what a record conversion
  // stored without going through CSleep again. With ac true it gives the mains value, with false
  // the battery value.
  DWORD Sleep(const win::GUID& scheme, const win::GUID& setting, bool ac) {
    return Read(scheme, win::GUID_SLEEP_SUBGROUP, setting, ac);
  }
};

// The old record has one idle action and one idle timeout where a scheme has two timeouts. A
// standby timeout of 0 means the machine never sleeps, so the hibernate timeout becomes the idle
// timeout: 0 and 1800 read as hibernate after 1800 seconds, with DozeS4Timeout 0. When standby is
// set, the idle action is sleep and DozeS4Timeout carries the hibernate timeout whole: 900 and
// 10800 read as 900 and 10800, not as the difference of 9900.
TEST_F(Subgroups, SleepRecordsFollowTheStandbyAndHibernateTimeouts) {
  CSleep sleep;
  sleep.SetScheme(CGuid(kBalanced));
  Write(kBalanced, win::GUID_SLEEP_SUBGROUP, win::GUID_STANDBY_TIMEOUT, true, 0);
  Write(kBalanced, win::GUID_SLEEP_SUBGROUP, win::GUID_HIBERNATE_TIMEOUT, true, 1800);
  win::POWER_POLICY policy{};
  ASSERT_TRUE(sleep.ReadSchemePolicyAC(policy));
  EXPECT_EQ(policy.user.IdleAc.Action, win::PowerActionHibernate);
  EXPECT_EQ(policy.user.IdleTimeoutAc, 1800u);
  EXPECT_EQ(policy.mach.DozeS4TimeoutAc, 0u);
  ASSERT_TRUE(sleep.ReadSchemePolicyDC(policy));  // defaults: 900 then 10800
  EXPECT_EQ(policy.user.IdleDc.Action, win::PowerActionSleep);
  EXPECT_EQ(policy.user.IdleTimeoutDc, 900u);
  EXPECT_EQ(policy.mach.DozeS4TimeoutDc, 10800u);

  // The way back: with the action sleep, the idle timeout goes to the standby setting and
  // DozeS4Timeout to the hibernate setting. The default 900 and 10800 must therefore become 600
  // and 0.
  policy.user.IdleDc.Action = win::PowerActionSleep;
  policy.user.IdleTimeoutDc = 600;
  policy.mach.DozeS4TimeoutDc = 0;
  ASSERT_TRUE(sleep.WriteSchemePolicyDC(policy));
  EXPECT_EQ(Sleep(kBalanced, win::GUID_STANDBY_TIMEOUT, false), 600u);
  EXPECT_EQ(Sleep(kBalanced, win::GUID_HIBERNATE_TIMEOUT, false), 0u);
  // The idle timeout in the record is still 600 here. The action none outranks it, so standby is
  // written as 0 and not as 600.
  policy.user.IdleDc.Action = win::PowerActionNone;
  ASSERT_TRUE(sleep.WriteSchemePolicyDC(policy));
  EXPECT_EQ(Sleep(kBalanced, win::GUID_STANDBY_TIMEOUT, false), 0u);
}

// The conversion takes the value of each button's selected item and puts it on both the AC and the
// DC side. The three items hold 3, a value the old records lack (9, carried as 0) and the
// fast-flash action.
TEST_F(Subgroups, ButtonActionsKeepTheIffsValueAndDropUnknownOnes) {
  CResourceIndexItem power(0, 0, 3), sleepButton(0, 0, 9), lid(0, 0, kLidActionIffs);
  win::GLOBAL_POWER_POLICY policy{};
  ASSERT_TRUE(FillButtonActions(&power, &sleepButton, &lid, policy));
  EXPECT_EQ(policy.user.PowerButtonAc.Action, 3);
  EXPECT_EQ(policy.user.PowerButtonDc.Action, 3);
  EXPECT_EQ(policy.user.SleepButtonAc.Action, 0);
  // The action field is an enumeration and kLidActionIffs a plain number, so the field is cast
  // back to DWORD for the comparison.
  EXPECT_EQ(static_cast<DWORD>(policy.user.LidCloseDc.Action), kLidActionIffs);
  // One invalid item is enough to make the whole conversion fail, even when the other two are
  // usable.
  EXPECT_FALSE(FillButtonActions(&power, GetInvalidIndexItem(), &lid, policy));
}

// The old records carry the actions 0 to 7 and the fast-flash lid action; any other value is
// carried as 0 (none).
TEST_F(Subgroups, ButtonActionsCarryTheActionsTheOldRecordsKnow) {
  // The cases sit on the edges of what is carried: 7 is the last plain action and 8 the first one
  // dropped. The neighbours on both sides of kLidActionIffs show that it is matched exactly and
  // not as a range.
  const std::pair<DWORD, DWORD> cases[] = {{0, 0},
                                           {3, 3},
                                           {7, 7},
                                           {8, 0},
                                           {kLidActionIffs - 1, 0},
                                           {kLidActionIffs, kLidActionIffs},
                                           {kLidActionIffs + 1, 0}};
  for (const auto& [value, carried] : cases) {
    SCOPED_TRACE(value);
    CResourceIndexItem item(0, 0, value);
    win::GLOBAL_POWER_POLICY policy{};
    ASSERT_TRUE(FillButtonActions(&item, &item, &item, policy));
    // The same item was passed for all three buttons, so the six fields must agree. Checking each
    // one shows that the lid and both buttons share one rule, on mains and on battery.
    for (const win::POWER_ACTION_POLICY& action :
         {policy.user.PowerButtonAc, policy.user.PowerButtonDc, policy.user.SleepButtonAc,
          policy.user.SleepButtonDc, policy.user.LidCloseAc, policy.user.LidCloseDc}) {
      EXPECT_EQ(static_cast<DWORD>(action.Action), carried);
    }
  }
}

// The sleep button offers no entry of value 6 through the product; the other buttons keep theirs.
TEST_F(Subgroups, TheSleepButtonDropsTheEntryOfValue6) {
  // Builds the registry path under which a button setting keeps its selectable entries. It ends in
  // a backslash, so an entry's number can be appended directly.
  auto entriesOf = [](const win::GUID& setting) {
    return std::string(sim::kPowerSettingsKey) + "\\" +
           sim::SchemeKeyName(win::GUID_SYSTEM_BUTTON_SUBGROUP) + "\\" +
           sim::SchemeKeyName(setting) + "\\PossibleValues\\";
  };
  // Both buttons get an entry of value 6. The power button is the control: it must keep the entry
  // that the sleep button loses.
  for (const win::GUID& setting : {win::GUID_SLEEPBUTTON_ACTION, win::GUID_POWERBUTTON_ACTION}) {
    const std::string entries = entriesOf(setting);
    // The number of existing entries serves as the new key's name. That adds an entry instead of
    // overwriting one as long as the existing keys are numbered from 0 without gaps. A count of 0
    // would mean a wrong path, hence the assertion.
    const std::size_t count = machine.registry().SubKeys(entries).size();
    ASSERT_GT(count, 0u);
    const std::string added = entries + std::to_string(count);
    machine.registry().SetString(added, "FriendlyName", "Sixth action");
    machine.registry().SetDword(added, "Value", 6);
  }
  // Copies out the value of each item, since an item's position in the list need not equal its
  // value.
  auto values = [](CIndexPowerSetting& setting) {
    std::vector<DWORD> out;
    for (std::size_t i = 0; i < setting.GetItems().GetCount(); ++i) {
      out.push_back(setting.GetItems().GetAt(i)->GetValue());
    }
    return out;
  };
  // Made after the registry was changed, so that its settings find the added entries.
  CPowerButtonAndLid buttons;
  const std::vector<DWORD> sleep = values(buttons.sleepButton);
  EXPECT_EQ(std::count(sleep.begin(), sleep.end(), 6u), 0);
  // The same setting read through the general class, which does not filter. Its list is one longer
  // than the sleep button's, which proves that the entry was really there and that nothing else
  // was dropped with it.
  CRegularIndexPowerSetting plain(CGuid(win::GUID_SYSTEM_BUTTON_SUBGROUP),
                                  CGuid(win::GUID_SLEEPBUTTON_ACTION));
  EXPECT_EQ(sleep.size() + 1, values(plain).size()) << "only that entry goes";
  const std::vector<DWORD> power = values(buttons.powerButton);
  EXPECT_EQ(std::count(power.begin(), power.end(), 6u), 1);
}

// The old throttle codes and the speed modes are numbered differently: mode 1 is code 3, while
// code 2 is mode 3. A write goes from code to mode and a read back from mode to code, so a known
// code survives the round trip.
TEST_F(Subgroups, ProcessorPoliciesMapThrottleCodesToSpeedModes) {
  EXPECT_EQ(ThrottlePolicyOfMode(1), 3);
  EXPECT_EQ(ModeOfThrottlePolicy(2), 3u);
  CProcessor processor;
  processor.SetScheme(CGuid(kBalanced));
  win::MACHINE_PROCESSOR_POWER_POLICY policy{};
  // Code 5 does not survive: it is stored as mode 0, so the read below gives 0 for AC, whereas the
  // DC code 2 becomes mode 3 and comes back as 2.
  policy.ProcessorPolicyAc.DynamicThrottle = 5;  // unknown: mode 0, full speed
  policy.ProcessorPolicyDc.DynamicThrottle = 2;  // degrade: mode 3
  ASSERT_TRUE(processor.WriteProcessorPolicy(policy));
  // Full speed is stored as a minimum processor state of 100 percent, so the processor is never
  // slowed down on mains.
  EXPECT_EQ(Read(kBalanced, win::GUID_PROCESSOR_SETTINGS_SUBGROUP,
                 win::GUID_PROCESSOR_THROTTLE_MINIMUM, true),
            100u);
  win::POWER_POLICY scheme{};
  ASSERT_TRUE(processor.ReadSchemePolicy(scheme));
  EXPECT_EQ(scheme.user.ThrottlePolicyAc, 0);
  EXPECT_EQ(scheme.user.ThrottlePolicyDc, 2);
}

// No conversion to minutes takes place in either direction: 300 in the record is 300 in the
// scheme.
TEST_F(Subgroups, DiskAndDisplayTimeoutsTravelInSeconds) {
  CAdvancedSettings settings;
  settings.SetScheme(CGuid(kPowerSaver));
  win::POWER_POLICY policy{};
  ASSERT_TRUE(settings.GetDisplay().ReadSchemePolicy(policy));
  EXPECT_EQ(policy.user.VideoTimeoutAc, 300u);
  EXPECT_EQ(policy.user.VideoTimeoutDc, 120u);
  // The record that the display part filled is passed on to the disk part, which takes its own two
  // fields from it. The values 90 and 30 differ so that a swap of mains and battery would show.
  policy.user.SpindownTimeoutAc = 90;
  policy.user.SpindownTimeoutDc = 30;
  ASSERT_TRUE(settings.GetHardDisk().WriteSchemePolicy(policy));
  EXPECT_EQ(Read(kPowerSaver, win::GUID_DISK_SUBGROUP, win::GUID_DISK_POWERDOWN_TIMEOUT, false),
            30u);
}

// Whether a subgroup is shown depends on the machine and on a registry attribute, so the answer
// can change while the objects live.
TEST_F(Subgroups, AvailabilityFollowsSettingsAndTheSubgroupsAttribute) {
  CAdvancedSettings settings;
  EXPECT_TRUE(settings.GetBattery().IsAvailable());
  // The default laptop has no Intel graphics subgroup.
  EXPECT_FALSE(settings.GetGfxPowerSettings().IsAvailable());
  const std::string subgroupKey =
      std::string(sim::kPowerSettingsKey) + "\\" + sim::SchemeKeyName(win::GUID_BATTERY_SUBGROUP);
  // An Attributes value of 1 marks a power setting or subgroup as hidden in Windows. The same
  // settings object is asked again afterwards, so its first answer must not have been kept.
  machine.registry().SetDword(subgroupKey, "Attributes", 1);
  EXPECT_FALSE(settings.GetBattery().IsAvailable());
  // The settings without a subgroup are always shown, even with the console lock hidden.
  machine.registry().SetDword(std::string(sim::kPowerSettingsKey) + "\\" +
                                  sim::SchemeKeyName(win::NO_SUBGROUP_GUID) + "\\" +
                                  sim::SchemeKeyName(win::GUID_LOCK_CONSOLE_ON_WAKE),
                              "Attributes", 1);
  EXPECT_TRUE(settings.GetAdditional().IsAvailable());
}

// Subgroups are handed out as references. Those taken before SetScheme must follow the change, and
// one first asked for later must start with the scheme already bound; buttons and sleep cover the
// first case, the display the second.
TEST_F(Subgroups, SetSchemeRebindsTheSubgroupsMadeAndLaterOnesStartBound) {
  CAdvancedSettings settings;
  CPowerButtonAndLid& buttons = settings.GetPowerButtonAndLid();
  CSleep& sleep = settings.GetSleep();
  settings.SetScheme(CGuid(kHighPerformance));
  EXPECT_EQ(buttons.scheme(), CGuid(kHighPerformance));
  EXPECT_EQ(sleep.scheme(), CGuid(kHighPerformance));
  EXPECT_EQ(settings.GetDisplay().scheme(), CGuid(kHighPerformance));
  // Balanced is the active scheme of this machine, so the subgroups move from high performance
  // back to it.
  settings.SetSchemeToActive();
  EXPECT_EQ(buttons.scheme(), CGuid(kBalanced));

  // Unbound, the scheme reaches Windows as a null pointer, which it refuses.
  CAdvancedSettings unbound;
  // Earlier calls are dropped so that the last one recorded is the one made by Activate.
  machine.modules().ClearCalls();
  EXPECT_FALSE(unbound.Activate());
  // Has to be an assertion: calling back() on an empty list is undefined behaviour.
  ASSERT_FALSE(machine.modules().Calls().empty());
  EXPECT_EQ(machine.modules().Calls().back().arguments, (std::vector<std::string>{"null"}));
  // A failed read of the active scheme binds the all-zero GUID.
  machine.faults().Inject("PowerSchemeRead", "", win::ERROR_GEN_FAILURE, 1);
  // The object was bound to Balanced until now. A failed read replaces that binding instead of
  // leaving the old scheme in place, where later writes would still reach it.
  settings.SetSchemeToActive();
  EXPECT_EQ(settings.scheme(), CGuid());
}

// CGlobalPowerSettings spreads one record over all schemes, not just the active one. Its parts
// succeed or fail separately, and Write returns false as soon as one of them failed, without
// skipping the others.
TEST_F(Subgroups, TheGlobalPolicyGoesToEverySchemeAndEveryPartIsTried) {
  win::GLOBAL_POWER_POLICY policy{};
  policy.user.GlobalFlags = 0;  // no password on wake-up
  policy.user.PowerButtonAc.Action = static_cast<win::POWER_ACTION>(3);
  policy.user.PowerButtonDc.Action = static_cast<win::POWER_ACTION>(2);
  policy.user.LidCloseAc.Action = static_cast<win::POWER_ACTION>(0);
  policy.user.LidCloseDc.Action = static_cast<win::POWER_ACTION>(1);
  // Slot 0 holds the critical alarm and slot 1 the low one, so the critical level is the smaller
  // of the two.
  policy.user.DischargePolicy[0].BatteryLevel = 4;
  policy.user.DischargePolicy[0].PowerPolicy.Action = static_cast<win::POWER_ACTION>(3);
  policy.user.DischargePolicy[1].BatteryLevel = 12;
  EXPECT_TRUE(CGlobalPowerSettings(policy).Write());
  for (const win::GUID& scheme : {kBalanced, kHighPerformance, kPowerSaver}) {
    SCOPED_TRACE(win::GuidToString(scheme));
    // The password on wake-up is a single flag in the record but has two values in a scheme, so
    // both are written.
    for (bool ac : {true, false}) {
      EXPECT_EQ(Read(scheme, win::NO_SUBGROUP_GUID, win::GUID_LOCK_CONSOLE_ON_WAKE, ac), 0u);
    }
    EXPECT_EQ(Read(scheme, win::GUID_SYSTEM_BUTTON_SUBGROUP, win::GUID_POWERBUTTON_ACTION, true),
              3u);
    EXPECT_EQ(Read(scheme, win::GUID_SYSTEM_BUTTON_SUBGROUP, win::GUID_LIDCLOSE_ACTION, false), 1u);
    EXPECT_EQ(Read(scheme, win::GUID_BATTERY_SUBGROUP, win::GUID_BATTERY_DISCHARGE_LEVEL_0, false),
              4u);
    EXPECT_EQ(Read(scheme, win::GUID_BATTERY_SUBGROUP, win::GUID_BATTERY_DISCHARGE_ACTION_0, false),
              3u);
  }

  // A battery level out of range fails the battery part; the buttons are still written.
  policy.user.DischargePolicy[1].BatteryLevel = 200;
  // Changed from 3 to 1 so that the read below can tell this write from the first one.
  policy.user.PowerButtonAc.Action = static_cast<win::POWER_ACTION>(1);
  EXPECT_FALSE(CGlobalPowerSettings(policy).Write());
  EXPECT_EQ(Read(kBalanced, win::GUID_SYSTEM_BUTTON_SUBGROUP, win::GUID_POWERBUTTON_ACTION, true),
            1u);
  // The refused level of 200 leaves the value of the first write, 12, in place.
  EXPECT_EQ(Read(kBalanced, win::GUID_BATTERY_SUBGROUP, win::GUID_BATTERY_DISCHARGE_LEVEL_1, false),
            12u);
}

// Every button and the lid keep a mains and a battery action of their own: a record whose two
// sides differ puts each on its own side of every scheme.
TEST_F(Subgroups, TheGlobalPolicysButtonAndLidActionsGoToTheirOwnPowerLine) {
  struct Case {
    DWORD lidAc, lidDc, powerAc, powerDc, sleepAc, sleepDc;
  };
  // Within each case the two sides of every button differ, so a swap of mains and battery cannot
  // pass. The pairs also change from case to case: lid and sleep button share 2/3 in the second
  // case, but the first has 0/1 against 1/0, which would expose a mix-up between them.
  const Case cases[] = {
      {0, 1, 3, 2, 1, 0},
      {2, 3, 0, 1, 2, 3},
      {3, 0, 2, 3, 0, 2},
  };
  for (const Case& c : cases) {
    win::GLOBAL_POWER_POLICY policy{};
    policy.user.LidCloseAc.Action = static_cast<win::POWER_ACTION>(c.lidAc);
    policy.user.LidCloseDc.Action = static_cast<win::POWER_ACTION>(c.lidDc);
    policy.user.PowerButtonAc.Action = static_cast<win::POWER_ACTION>(c.powerAc);
    policy.user.PowerButtonDc.Action = static_cast<win::POWER_ACTION>(c.powerDc);
    policy.user.SleepButtonAc.Action = static_cast<win::POWER_ACTION>(c.sleepAc);
    policy.user.SleepButtonDc.Action = static_cast<win::POWER_ACTION>(c.sleepDc);
    // Write reports on the battery part too, so it gets usable levels; otherwise a failure there
    // could hide what happened to the buttons.
    policy.user.DischargePolicy[0].BatteryLevel = 5;
    policy.user.DischargePolicy[1].BatteryLevel = 10;
    EXPECT_TRUE(CGlobalPowerSettings(policy).Write());
    // Holds the GUID by reference, which is fine because these are constants that outlive the
    // loop.
    const struct {
      const win::GUID& setting;
      DWORD ac, dc;
    } expected[] = {{win::GUID_LIDCLOSE_ACTION, c.lidAc, c.lidDc},
                    {win::GUID_POWERBUTTON_ACTION, c.powerAc, c.powerDc},
                    {win::GUID_SLEEPBUTTON_ACTION, c.sleepAc, c.sleepDc}};
    for (const win::GUID& scheme : {kBalanced, kHighPerformance, kPowerSaver}) {
      for (const auto& e : expected) {
        SCOPED_TRACE(win::GuidToString(scheme) + " " + win::GuidToString(e.setting) + " lid " +
                     std::to_string(c.lidAc) + "/" + std::to_string(c.lidDc));
        EXPECT_EQ(Read(scheme, win::GUID_SYSTEM_BUTTON_SUBGROUP, e.setting, true), e.ac);
        EXPECT_EQ(Read(scheme, win::GUID_SYSTEM_BUTTON_SUBGROUP, e.setting, false), e.dc);
      }
    }
  }
}

// Reads the default alarms: critical at 5 percent with action 2, low at 10 percent. The
// notification flag of an alarm arrives in the EventCode of its slot.
TEST_F(Subgroups, BatteryAlarmsReadAsDischargePolicies) {
  CBattery battery;
  battery.SetScheme(CGuid(kBalanced));
  win::GLOBAL_POWER_POLICY policy{};
  ASSERT_TRUE(battery.ReadGlobalPolicy(policy));
  EXPECT_EQ(policy.user.DischargePolicy[0].Enable, 1);
  EXPECT_EQ(policy.user.DischargePolicy[0].BatteryLevel, 5u);
  EXPECT_EQ(policy.user.DischargePolicy[0].PowerPolicy.Action, 2);
  EXPECT_EQ(policy.user.DischargePolicy[1].BatteryLevel, 10u);
  EXPECT_EQ(policy.user.DischargePolicy[1].PowerPolicy.EventCode, 1u);
}

// The battery's alarms are battery settings: the global record reads and writes only their DC
// values, the critical alarm in slot 0 and the low one in slot 1, each from its own settings.
TEST_F(Subgroups, BatteryAlarmsTravelOnTheBatterySideEachInItsOwnSlot) {
  const win::GUID& battery = win::GUID_BATTERY_SUBGROUP;
  // The mains side holds other values throughout.
  const std::pair<const win::GUID&, DWORD> acBefore[] = {
      {win::GUID_BATTERY_DISCHARGE_LEVEL_0, 7},  {win::GUID_BATTERY_DISCHARGE_LEVEL_1, 20},
      {win::GUID_BATTERY_DISCHARGE_ACTION_0, 3}, {win::GUID_BATTERY_DISCHARGE_ACTION_1, 3},
      {win::GUID_BATTERY_DISCHARGE_FLAGS_0, 1},  {win::GUID_BATTERY_DISCHARGE_FLAGS_1, 1}};
  // Seeded before the write, with values unlike those the record will carry, so that a write to
  // the wrong side would change at least one of them.
  for (const auto& [setting, value] : acBefore) Write(kBalanced, battery, setting, true, value);

  // Levels, actions and notifications different in every slot.
  win::GLOBAL_POWER_POLICY policy{};
  policy.user.DischargePolicy[0].BatteryLevel = 3;
  policy.user.DischargePolicy[0].PowerPolicy.Action = static_cast<win::POWER_ACTION>(2);
  policy.user.DischargePolicy[0].PowerPolicy.EventCode = 0;
  policy.user.DischargePolicy[1].BatteryLevel = 15;
  policy.user.DischargePolicy[1].PowerPolicy.Action = static_cast<win::POWER_ACTION>(1);
  policy.user.DischargePolicy[1].PowerPolicy.EventCode = 1;
  // The same object writes and later reads, bound to one scheme; the checks in between go to the
  // scheme directly and do not depend on it.
  CBattery writer;
  writer.SetScheme(CGuid(kBalanced));
  ASSERT_TRUE(writer.WriteGlobalPolicy(policy));
  // The suffix of a setting is the slot it belongs to. The level, action and EventCode of slot 0
  // land in the settings ending in 0, those of slot 1 in the settings ending in 1.
  const std::pair<const win::GUID&, DWORD> dcAfter[] = {
      {win::GUID_BATTERY_DISCHARGE_LEVEL_0, 3},  {win::GUID_BATTERY_DISCHARGE_LEVEL_1, 15},
      {win::GUID_BATTERY_DISCHARGE_ACTION_0, 2}, {win::GUID_BATTERY_DISCHARGE_ACTION_1, 1},
      {win::GUID_BATTERY_DISCHARGE_FLAGS_0, 0},  {win::GUID_BATTERY_DISCHARGE_FLAGS_1, 1}};
  for (const auto& [setting, value] : dcAfter) {
    SCOPED_TRACE(win::GuidToString(setting));
    EXPECT_EQ(Read(kBalanced, battery, setting, false), value);
  }
  for (const auto& [setting, value] : acBefore) {
    SCOPED_TRACE(win::GuidToString(setting));
    EXPECT_EQ(Read(kBalanced, battery, setting, true), value) << "mains values stay";
  }

  // A fresh, zeroed record, so the values checked below can come only from the scheme.
  win::GLOBAL_POWER_POLICY back{};
  ASSERT_TRUE(writer.ReadGlobalPolicy(back));
  EXPECT_EQ(back.user.DischargePolicy[0].BatteryLevel, 3u);
  EXPECT_EQ(back.user.DischargePolicy[0].PowerPolicy.Action, 2);
  EXPECT_EQ(back.user.DischargePolicy[0].PowerPolicy.EventCode, 0u);
  EXPECT_EQ(back.user.DischargePolicy[1].BatteryLevel, 15u);
  EXPECT_EQ(back.user.DischargePolicy[1].PowerPolicy.Action, 1);
  EXPECT_EQ(back.user.DischargePolicy[1].PowerPolicy.EventCode, 1u);
}

// The battery read counts five of its six reads: the levels, the actions and the low alarm's
// notification. Every read is made even after one fails.
TEST_F(Subgroups, TheBatteryReadCountsEveryAlarmSettingButTheCriticalNotification) {
  // The setting Windows does not know, and whether the read still succeeds without it.
  const std::pair<const win::GUID&, bool> cases[] = {
      {win::GUID_BATTERY_DISCHARGE_LEVEL_0, false},  {win::GUID_BATTERY_DISCHARGE_ACTION_0, false},
      {win::GUID_BATTERY_DISCHARGE_FLAGS_0, true},   {win::GUID_BATTERY_DISCHARGE_LEVEL_1, false},
      {win::GUID_BATTERY_DISCHARGE_ACTION_1, false}, {win::GUID_BATTERY_DISCHARGE_FLAGS_1, false},
  };
  for (const auto& [missing, stillRead] : cases) {
    SCOPED_TRACE(win::GuidToString(missing));
    // Each case gets a machine of its own, because deleting a setting would otherwise carry over
    // into the next case.
    sim::Machine laptop;
    std::string error;
    ASSERT_TRUE(sim::LoadProfile(laptop, sim::ResolveProfile("default"), error)) << error;
    // Windows that does not know the setting: its reads fail.
    ASSERT_TRUE(laptop.registry().DeleteKeyTree(std::string(sim::kPowerSettingsKey) + "\\" +
                                                sim::SchemeKeyName(win::GUID_BATTERY_SUBGROUP) +
                                                "\\" + sim::SchemeKeyName(missing)));
    // Makes this laptop the machine the battery code talks to, in place of the fixture's. It is
    // declared after the laptop and is therefore destroyed before it.
    sim::ProcessScope process(laptop);
    CBattery battery;
    battery.SetScheme(CGuid(kBalanced));
    win::GLOBAL_POWER_POLICY policy{};
    EXPECT_EQ(battery.ReadGlobalPolicy(policy), stillRead);
    // The low alarm's level is read whatever failed before it.
    if (!(missing == win::GUID_BATTERY_DISCHARGE_LEVEL_1)) {
      // 10 is the default low level. It would still be 0 from the zeroed record if the reads
      // stopped at the first failure.
      EXPECT_EQ(policy.user.DischargePolicy[1].BatteryLevel, 10u);
    }
  }
}

// The same base fixture on another profile, one that has the graphics subgroup missing from the
// default laptop.
class IntelGraphics : public power_test::PowerMachine {
  const char* profile() const override { return "intel-graphics"; }
};

TEST_F(IntelGraphics, ThePowerPlanIsAvailableWithTheGraphicsDriver) {
  CAdvancedSettings settings;
  // Binds a scheme before the plan's current AC item is asked for, since that item depends on the
  // scheme.
  settings.SetSchemeToActive();
  CGfxPowerSettings& gfx = settings.GetGfxPowerSettings();
  EXPECT_TRUE(gfx.IsAvailable());
  EXPECT_EQ(gfx.powerPlan.GetItems().GetCount(), 3u);
  EXPECT_EQ(gfx.powerPlan.GetACItem()->GetText(), "Balanced");
}

}  // namespace
