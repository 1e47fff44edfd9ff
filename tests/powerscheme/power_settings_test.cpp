// Setting items, power settings and the special settings over the default laptop's schemes.
#include "devices/auto_odd_disabling_config.h"
#include "kelvo/brightness_levels.h"
#include "kelvo/config_keys.h"
#include "powersettings/advanced_settings.h"
#include "powersettings/changers.h"
#include "sim/files/filesystem.h"
#include "sim/kernel/faults.h"
#include "tests/powerscheme/power_fixture.h"

namespace {

using power_test::kBalanced;
using power_test::kPowerSaver;
using win::DWORD;

const CGuid kButtons(win::GUID_SYSTEM_BUTTON_SUBGROUP);
const CGuid kLid(win::GUID_LIDCLOSE_ACTION);
const CGuid kVideo(win::GUID_VIDEO_SUBGROUP);
const CGuid kDisplayTimeout(win::GUID_VIDEO_POWERDOWN_TIMEOUT);
// The product's lid settings are read from the 64-bit view but written to the 32-bit one, so a
// test has to prepare its values under the first path and look for results under the second.
const std::string kBriskenRead = "HKLM\\SOFTWARE\\Varnel\\KELVOV\\ConfKeys\\Data\\Brisken";
const std::string kBriskenWritten =
    "HKLM\\SOFTWARE\\Wow6432Node\\Varnel\\KELVOV\\ConfKeys\\Data\\Brisken";

class PowerSettings : public power_test::PowerMachine {};

TEST_F(PowerSettings, AnIndexSettingReadsItsEntriesAndTheSchemesCurrentOnes) {
  CRegularIndexPowerSetting lid(kButtons, kLid);
  ASSERT_EQ(lid.GetItems().GetCount(), 4u);
  EXPECT_EQ(lid.GetItems().GetAt(3)->GetText(), "Shut down");
  EXPECT_TRUE(lid.IsAvailable());
  EXPECT_TRUE(lid.CanWriteAC());
  lid.SetScheme(CGuid(kBalanced));
  // Here value and position coincide: 1 is Sleep, 2 Hibernate and 3 Shut down. They part once an
  // entry is removed.
  EXPECT_EQ(lid.GetACItem()->GetValue(), 1u);
  ASSERT_TRUE(lid.WriteDCByValue(2));
  EXPECT_EQ(lid.GetDCItem()->GetText(), "Hibernate");
  // Empties the call log so that the count below covers just the two refused writes.
  machine.modules().ClearCalls();
  EXPECT_FALSE(lid.WriteACByValue(9));
  // Four entries make 3 the last valid index.
  EXPECT_FALSE(lid.WriteAC(4));
  EXPECT_EQ(WriteCalls(), 0u) << "refused before Windows is asked";
  lid.RemoveItemByValue(9);
  EXPECT_EQ(lid.GetItems().GetCount(), 4u);
  // Removing an entry moves the later ones down: Sleep keeps its value 1 but is now at index 0, so
  // from here on an index can no longer stand in for a value.
  lid.RemoveItemByValue(0);
  ASSERT_EQ(lid.GetItems().GetCount(), 3u);
  EXPECT_EQ(lid.GetItems().GetAt(0)->GetText(), "Sleep");
}

TEST_F(PowerSettings, AnUnknownOrHiddenSettingIsNotAvailable) {
  // The disk timeout does not belong to the button subgroup, so the pair names no setting and
  // yields no entries.
  CRegularIndexPowerSetting unknown(kButtons, CGuid(win::GUID_DISK_POWERDOWN_TIMEOUT));
  EXPECT_EQ(unknown.GetItems().GetCount(), 0u);
  EXPECT_FALSE(unknown.IsAvailable());
  unknown.SetScheme(CGuid(kBalanced));
  EXPECT_FALSE(unknown.WriteAC(0));
  // A failed read gives an item that reports itself invalid, not a null pointer, so callers can
  // use the result without a null check.
  EXPECT_FALSE(unknown.GetACItem()->IsValid());

  // Marks the lid setting as hidden. Its entries can still be read; only its availability changes.
  machine.registry().SetDword(std::string(sim::kPowerSettingsKey) + "\\" +
                                  sim::SchemeKeyName(win::GUID_SYSTEM_BUTTON_SUBGROUP) + "\\" +
                                  sim::SchemeKeyName(win::GUID_LIDCLOSE_ACTION),
                              "Attributes", 1);
  CRegularIndexPowerSetting hidden(kButtons, kLid);
  EXPECT_EQ(hidden.GetItems().GetCount(), 4u);
  EXPECT_FALSE(hidden.IsAvailable());
}

TEST_F(PowerSettings, AnUnboundSettingAnswersFromItsCachedValues) {
  CRegularIndexPowerSetting lid(kButtons, kLid);
  lid.SetScheme(g_NoSchemeGuid);
  lid.SetCachedAC(2);
  // There is no entry with value 5, so the battery side answers with the shared invalid item.
  lid.SetCachedDC(5);
  EXPECT_EQ(lid.GetACItem()->GetText(), "Hibernate");
  EXPECT_EQ(lid.GetDCItem(), GetInvalidIndexItem());
  // Filled first, written later.
  CRegularIndexPowerSetting target(kButtons, kLid);
  // Replaces the invalid value before the copy; otherwise 5 would travel on to the target.
  lid.SetCachedDC(3);
  lid.CopyCachedTo(target);
  target.SetScheme(CGuid(kPowerSaver));
  // The cached values survive binding to a scheme, and Apply() is what stores them: 2 for mains
  // and 3 for battery.
  ASSERT_TRUE(target.Apply());
  EXPECT_EQ(Read(kPowerSaver, win::GUID_SYSTEM_BUTTON_SUBGROUP, win::GUID_LIDCLOSE_ACTION, true),
            2u);
  EXPECT_EQ(Read(kPowerSaver, win::GUID_SYSTEM_BUTTON_SUBGROUP, win::GUID_LIDCLOSE_ACTION, false),
            3u);
}

TEST_F(PowerSettings, MinuteItemsShowSecondsInMinutes) {
  // The last argument selects the unit: with 1 the setting counts in minutes, while 0, used
  // further down, leaves it in seconds.
  CRegularValuePowerSetting timeout(kVideo, kDisplayTimeout, 1);
  timeout.SetScheme(CGuid(kBalanced));
  // 90 seconds divide to one whole minute and the rest is dropped. Below a minute the value
  // becomes 0, so for 45 the text falls back to seconds to keep it from looking like "never".
  Write(kBalanced, win::GUID_VIDEO_SUBGROUP, win::GUID_VIDEO_POWERDOWN_TIMEOUT, true, 90);
  CValueItem* item = timeout.GetACItem();
  EXPECT_EQ(item->GetValue(), 1u);
  EXPECT_EQ(item->GetText().substr(0, 2), "1 ");
  Write(kBalanced, win::GUID_VIDEO_SUBGROUP, win::GUID_VIDEO_POWERDOWN_TIMEOUT, true, 45);
  item = timeout.GetACItem();
  EXPECT_EQ(item->GetValue(), 0u);
  EXPECT_EQ(item->GetText(), "45 Seconds");
  // Writing goes the other way: 3 minutes are stored as 180 seconds.
  ASSERT_TRUE(timeout.WriteDC(3));
  EXPECT_EQ(Read(kBalanced, win::GUID_VIDEO_SUBGROUP, win::GUID_VIDEO_POWERDOWN_TIMEOUT, false),
            180u);
  // The largest number of minutes whose seconds still fit a DWORD: 71582788 times 60 is
  // 4294967280.
  EXPECT_EQ(timeout.GetItem()->GetMaxValue(), 0xFFFFFFFFu / 60);
}

TEST_F(PowerSettings, AnEntryStoredAsTextHasValueZeroAndTheInvalidItemsAreShared) {
  const std::string entry = std::string(sim::kPowerSettingsKey) + "\\" +
                            sim::SchemeKeyName(win::GUID_SYSTEM_BUTTON_SUBGROUP) + "\\" +
                            sim::SchemeKeyName(win::GUID_LIDCLOSE_ACTION) + "\\PossibleValues\\2";
  // Replaces the number of entry 2 with text. The entry then reads as 0 instead of failing, and
  // its neighbour keeps its own value.
  machine.registry().SetString(entry, "Value", "2");
  CRegularIndexItem item(kButtons, kLid, 2);
  EXPECT_EQ(item.GetValue(), 0u);
  EXPECT_EQ(CRegularIndexItem(kButtons, kLid, 3).GetValue(), 3u);
  // The same object comes back every time, which is what allows the other tests to recognise an
  // invalid item by comparing pointers.
  EXPECT_EQ(GetInvalidIndexItem(), GetInvalidIndexItem());
  EXPECT_EQ(GetInvalidValueItem(), GetInvalidValueItem());
  EXPECT_FALSE(GetInvalidValueItem()->IsValid());
}

// An administrator who fixes a setting by group policy has chosen its value: a write that Windows
// refuses for that reason counts as done, and what reads answer is the administrator's value.
// Any other refusal is a failure.
TEST_F(PowerSettings, AWriteRefusedByGroupPolicyCountsAsDone) {
  struct Case {
    const char* name;
    bool index;  // the lid-close action (entries) or the display timeout (seconds)
    bool ac;     // the power line that policy fixes and the test writes
  };
  const Case cases[] = {
      {"index setting on mains", true, true},
      {"index setting on battery", true, false},
      {"value setting on mains", false, true},
      {"value setting on battery", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case fixes just one power line. A policy left from the case before would keep the other
    // line fixed too, and the write meant to go through would be overridden.
    machine.registry().DeleteKeyTree(sim::kPowerPolicyKey);
    const win::GUID& subgroup =
        c.index ? win::GUID_SYSTEM_BUTTON_SUBGROUP : win::GUID_VIDEO_SUBGROUP;
    const win::GUID& setting =
        c.index ? win::GUID_LIDCLOSE_ACTION : win::GUID_VIDEO_POWERDOWN_TIMEOUT;
    // Three different values, so that a read shows whether policy, the refused write or the write
    // to the free line decided the result.
    const DWORD fixed = c.index ? 2 : 600;
    const DWORD wanted = c.index ? 3 : 120;
    const DWORD other = c.index ? 0 : 240;
    machine.registry().SetDword(
        std::string(sim::kPowerPolicyKey) + "\\" + sim::SchemeKeyName(setting),
        c.ac ? "ACSettingIndex" : "DCSettingIndex", fixed);
    CRegularIndexPowerSetting lid(kButtons, kLid);
    CRegularValuePowerSetting timeout(kVideo, kDisplayTimeout, 0);
    lid.SetScheme(CGuid(kBalanced));
    timeout.SetScheme(CGuid(kBalanced));
    // For the lid the number is an index and for the timeout a number of seconds. The full lid
    // list has equal indexes and values, so the same number can be compared with what is stored.
    auto write = [&](bool ac, DWORD value) {
      if (c.index) return ac ? lid.WriteAC(value) : lid.WriteDC(value);
      return ac ? timeout.WriteAC(value) : timeout.WriteDC(value);
    };
    EXPECT_TRUE(write(c.ac, wanted));
    EXPECT_EQ(Read(kBalanced, subgroup, setting, c.ac), fixed);
    // The line policy leaves alone is written as asked.
    EXPECT_TRUE(write(!c.ac, other));
    EXPECT_EQ(Read(kBalanced, subgroup, setting, !c.ac), other);

    // Refuses the line that policy leaves alone. Without a policy value to account for it, the
    // refusal must come out as a failure.
    machine.faults().Inject("PowerSchemeWrite", "", win::ERROR_ACCESS_DENIED);
    EXPECT_FALSE(write(!c.ac, wanted));
    machine.faults().Clear();
  }
}

TEST(Changers, MapModesAndStepsToPercentages) {
  CCpuSpeedChangerPattern1 p1;
  CCpuSpeedChangerPattern2 p2;
  EXPECT_EQ(p1.ToIndex(33, 50), 2u);
  EXPECT_EQ(p1.ToIndex(5, 33), 3u);
  EXPECT_EQ(p2.ToIndex(5, 5), 3u);
  // The mapping is not one to one: under the second pattern both 5/33 and 50/100 are mode 2, so
  // going from values to a mode and back need not restore the pair.
  EXPECT_EQ(p2.ToIndex(5, 33), 2u);
  EXPECT_EQ(p2.ToIndex(100, 100), 0u);
  EXPECT_EQ(p2.ToIndex(50, 100), 2u);
  // Marks that show whether a refused conversion writes to its outputs; mode 4 is one past the
  // last.
  DWORD min = 7, max = 7;
  EXPECT_FALSE(p2.ToValues(4, min, max));
  EXPECT_EQ(min, 7u);
  ASSERT_TRUE(p1.ToValues(2, min, max));
  EXPECT_EQ(min, 33u);
  EXPECT_EQ(max, 50u);

  // A percentage belongs to the highest step at or below it: 89 is step 5 (80) of eight and step
  // 13 (85) of sixteen. The top step needs exactly 100, so 150 lands on the step before it, just
  // like 99.
  struct Case {
    DWORD percent;
    DWORD steps8;
    DWORD steps16;
  } cases[] = {{100, 7, 15}, {99, 6, 14}, {39, 0, 3},  {150, 6, 14},
               {24, 0, 0},   {25, 0, 1},  {89, 5, 13}, {95, 6, 14}};
  C8StepsBrightnessChanger eight;
  C16StepsBrightnessChanger sixteen;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.percent);
    EXPECT_EQ(eight.PercentToIndex(c.percent), c.steps8);
    EXPECT_EQ(sixteen.PercentToIndex(c.percent), c.steps16);
  }
  // An index past the end gives the lowest percentage, not the highest.
  EXPECT_EQ(eight.IndexToPercent(9), 30u);
  EXPECT_EQ(sixteen.IndexToPercent(16), 20u);
  EXPECT_EQ(sixteen.IndexToPercent(13), 85u);
}

// Every step of the fixed brightness changers goes to its percentage and back, and the
// percentage just below a step belongs to the step before it.
TEST(Changers, EachBrightnessStepStartsAtItsOwnPercentage) {
  C8StepsBrightnessChanger eight;
  C16StepsBrightnessChanger sixteen;
  const struct {
    const char* name;
    CBrightnessChanger& changer;
    // The sixteen steps are not evenly spaced: they rise by 5 up to 90 and then jump to 100, so
    // the percentages cannot come from a single multiplication.
    std::vector<DWORD> percents;
  } changers[] = {
      {"8 steps", eight, {30, 40, 50, 60, 70, 80, 90, 100}},
      {"16 steps", sixteen, {20, 25, 30, 35, 40, 45, 50, 55, 60, 65, 70, 75, 80, 85, 90, 100}},
  };
  for (const auto& c : changers) {
    SCOPED_TRACE(c.name);
    for (DWORD step = 0; step < c.percents.size(); ++step) {
      SCOPED_TRACE(step);
      EXPECT_EQ(c.changer.IndexToPercent(step), c.percents[step]);
      EXPECT_EQ(c.changer.PercentToIndex(c.percents[step]), step);
      if (step > 0) {
        EXPECT_EQ(c.changer.PercentToIndex(c.percents[step] - 1), step - 1);
      }
    }
    // Anything below the first step still counts as step 0.
    EXPECT_EQ(c.changer.PercentToIndex(0), 0u);
  }
}

// Windows 7 and later client systems take the second pattern; Vista, the server systems of
// version 6 and anything older take the first.
TEST_F(PowerSettings, TheCpuSpeedPatternFollowsTheWindowsVersion) {
  struct Case {
    DWORD major, minor;
    win::BYTE productType;
    bool pattern2;
  };
  const Case cases[] = {
      {6, 0, win::VER_NT_WORKSTATION, false}, {6, 1, win::VER_NT_WORKSTATION, true},
      {6, 3, win::VER_NT_WORKSTATION, true},  {6, 1, win::VER_NT_SERVER, false},
      {6, 2, win::VER_NT_SERVER, false},      {10, 0, win::VER_NT_WORKSTATION, true},
      {10, 0, win::VER_NT_SERVER, true},      {5, 1, win::VER_NT_WORKSTATION, false},
  };
  // Ends the fixture's own process, so that each case can start one after the version has been
  // changed.
  scope.reset();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor) + " type " +
                 std::to_string(c.productType));
    machine.os.major = c.major;
    machine.os.minor = c.minor;
    machine.os.productType = c.productType;
    sim::ProcessScope process(machine);
    const auto changer = CreateCpuSpeedChanger();
    // Both types are checked, so a null or unrelated changer fails in every row.
    EXPECT_EQ(dynamic_cast<CCpuSpeedChangerPattern2*>(changer.get()) != nullptr, c.pattern2);
    EXPECT_EQ(dynamic_cast<CCpuSpeedChangerPattern1*>(changer.get()) != nullptr, !c.pattern2);
  }
}

TEST_F(PowerSettings, WmiBrightnessLevelsAndTheFactorysChoice) {
  // A reference to the state the factory consults, so each change below affects the next changer
  // created.
  BrightnessLevels& levels = ProcessBrightnessLevels();
  EXPECT_NE(dynamic_cast<C8StepsBrightnessChanger*>(CreateBrightnessChanger().get()), nullptr);
  levels.firmwareLevelCount = 15;
  levels.wmiLevels = {10, 40, 70, 100, 1, 2, 3, 4};
  EXPECT_NE(dynamic_cast<C16StepsBrightnessChanger*>(CreateBrightnessChanger().get()), nullptr);
  // The number of levels decides here, not their values: sixteen equal levels select the WMI
  // changer where eight had led to the sixteen fixed steps.
  levels.wmiLevels.assign(16, 50);
  EXPECT_NE(dynamic_cast<CWmiBrightnessChanger*>(CreateBrightnessChanger().get()), nullptr);
  // A firmware answering 255 levels keeps the WMI changer only when the driver's information
  // word, gathered by the Kelvo control, has bit value 8.
  levels.firmwareLevelCount = 255;
  levels.wmiLevels = {10, 40, 70, 100};
  EXPECT_NE(dynamic_cast<C8StepsBrightnessChanger*>(CreateBrightnessChanger().get()), nullptr);
  // 0x108 contains the bit 0x8 beside another one, so the word has to be tested by mask and not by
  // equality.
  CIPMInfo::Instance().informationWord = 0x108;
  EXPECT_NE(dynamic_cast<CWmiBrightnessChanger*>(CreateBrightnessChanger().get()), nullptr);
  CWmiBrightnessChanger wmi;
  // The highest level not above 55 is 40, at index 1. An index past the end gives 100 here,
  // whereas the fixed changers fall back to their lowest step.
  EXPECT_EQ(wmi.PercentToIndex(55), 1u);
  EXPECT_EQ(wmi.PercentToIndex(5), 0u);
  EXPECT_EQ(wmi.IndexToPercent(9), 100u);
}

TEST_F(PowerSettings, CpuSpeedIsAPairOfThrottleValues) {
  CCpuSpeedPowerSetting cpu;
  cpu.SetScheme(CGuid(kBalanced));
  ASSERT_EQ(cpu.GetItems().GetCount(), 4u);
  EXPECT_EQ(cpu.GetACItem()->GetIndex(), 1u);  // 5 .. 100: adaptive
  Write(kBalanced, win::GUID_PROCESSOR_SETTINGS_SUBGROUP, win::GUID_PROCESSOR_THROTTLE_MINIMUM,
        true, 50);
  // Raising only the minimum from 5 to 50 moves the mode from 1 to 2, so the mode is worked out
  // anew from both stored values.
  EXPECT_EQ(cpu.GetACItem()->GetIndex(), 2u);
  ASSERT_TRUE(cpu.WriteDC(3));
  EXPECT_EQ(Read(kBalanced, win::GUID_PROCESSOR_SETTINGS_SUBGROUP,
                 win::GUID_PROCESSOR_THROTTLE_MINIMUM, false),
            5u);
  EXPECT_EQ(Read(kBalanced, win::GUID_PROCESSOR_SETTINGS_SUBGROUP,
                 win::GUID_PROCESSOR_THROTTLE_MAXIMUM, false),
            5u);
  EXPECT_FALSE(cpu.WriteAC(4));
  CBrightnessPowerSetting brightness;
  DWORD index = 0;
  ASSERT_TRUE(brightness.FindIndexByValue(100, index));
  EXPECT_EQ(index, brightness.GetItems().GetCount() - 1);
}

// A CPU speed mode is a pair of throttle values written minimum first: when the minimum cannot be
// written the maximum keeps its value. A pair whose minimum cannot be read is no mode at all.
TEST_F(PowerSettings, ACpuSpeedModeIsWrittenMinimumFirstAndReadAsAPair) {
  CCpuSpeedPowerSetting cpu;
  cpu.SetScheme(CGuid(kBalanced));
  const CGuid processor(win::GUID_PROCESSOR_SETTINGS_SUBGROUP);
  ASSERT_TRUE(cpu.WriteAC(0));  // 100 and 100 percent
  // Only one write fails. The maximum could still be written after it, so finding it at 100 below
  // proves that the sequence stopped at the minimum.
  machine.faults().Inject("PowerSchemeWrite", "", win::ERROR_ACCESS_DENIED, 1);
  EXPECT_FALSE(cpu.WriteAC(3));
  EXPECT_EQ(Read(kBalanced, win::GUID_PROCESSOR_SETTINGS_SUBGROUP,
                 win::GUID_PROCESSOR_THROTTLE_MINIMUM, true),
            100u);
  EXPECT_EQ(Read(kBalanced, win::GUID_PROCESSOR_SETTINGS_SUBGROUP,
                 win::GUID_PROCESSOR_THROTTLE_MAXIMUM, true),
            100u);
  machine.faults().Clear();
  EXPECT_EQ(cpu.GetACItem()->GetValue(), 0u);

  machine.faults().Inject("PowerSchemeRead", "", win::ERROR_GEN_FAILURE, 1);
  // Half a pair must not be matched against the modes, since the value that was read could fit a
  // wrong one.
  EXPECT_EQ(cpu.GetACItem(), GetInvalidIndexItem());
  machine.faults().Clear();
  EXPECT_EQ(cpu.GetACItem()->GetValue(), 0u) << "the next read is whole again";
}

// Without Windows' power library nothing says a setting is locked: both lines count as writable.
TEST_F(PowerSettings, WithoutThePowerLibraryEveryLineCountsAsWritable) {
  // Removes both the native and the WOW64 copy, so a process of either width finds no library to
  // load.
  for (const char* path : {sim::kPowrProfPath, sim::kPowrProfWow64Path}) {
    if (machine.files().Exists(path)) {
      ASSERT_TRUE(machine.files().Remove(path)) << path;
    }
  }
  CRegularIndexPowerSetting lid(kButtons, kLid);
  CRegularValuePowerSetting timeout(kVideo, kDisplayTimeout, 1);
  EXPECT_TRUE(lid.CanWriteAC());
  EXPECT_TRUE(lid.CanWriteDC());
  EXPECT_TRUE(timeout.CanWriteAC());
  EXPECT_TRUE(timeout.CanWriteDC());
}

class LidCloseSetting : public PowerSettings {
 protected:
  // Both values are set together: the switch itself and the mark that the first drive is an SSD.
  void BriskenOn() {
    machine.registry().SetDword(kBriskenRead, "EnableBrisken", 1);
    machine.registry().SetDword("HKLM\\SOFTWARE\\Varnel\\Quivel\\Setup", "PhisicalDrive0IsSSD", 1);
  }
};

TEST_F(LidCloseSetting, WhileBriskenIsOnTheActiveSchemesActionIsTheProducts) {
  BriskenOn();
  // Windows ignores case in registry value names, so the differing spelling of the two names does
  // not matter.
  machine.registry().SetDword(kBriskenRead, "PostCarryactionAC", 2);
  machine.registry().SetDword(kBriskenRead, "PostCarryActionDC", 7);
  CLidCloseActionPowerSetting lid;
  lid.SetScheme(CGuid(kBalanced));
  EXPECT_EQ(lid.GetACItem()->GetText(), "Hibernate");
  // 7 matches none of the lid entries, so the stored number is reported as invalid and not passed
  // on.
  EXPECT_EQ(lid.GetDCItem(), GetInvalidIndexItem());
  machine.modules().ClearCalls();
  ASSERT_TRUE(lid.WriteDCByValue(0));
  EXPECT_FALSE(lid.WriteACByValue(9));
  // Neither write reaches Windows: the accepted one goes to the product's own key and the one with
  // the unknown value is refused.
  EXPECT_EQ(WriteCalls(), 0u);
  EXPECT_EQ(machine.registry().GetDword(kBriskenWritten, "PostCarryActionDC"), 0u);
  // The scheme's own action is still 1, so Windows' setting was not overwritten by the product's.
  EXPECT_EQ(Read(kBalanced, win::GUID_SYSTEM_BUTTON_SUBGROUP, win::GUID_LIDCLOSE_ACTION, false),
            1u);

  // Another scheme is Windows' own.
  lid.SetScheme(CGuid(kPowerSaver));
  EXPECT_EQ(lid.GetACItem()->GetText(), "Sleep");
  ASSERT_TRUE(lid.WriteAC(3));
  EXPECT_EQ(Read(kPowerSaver, win::GUID_SYSTEM_BUTTON_SUBGROUP, win::GUID_LIDCLOSE_ACTION, true),
            3u);
}

TEST_F(LidCloseSetting, WritingTheValueAlreadySetWritesNothing) {
  CLidCloseActionPowerSetting lid;
  lid.SetScheme(CGuid(kBalanced));
  lid.SetBriskenScheme(true);
  machine.modules().ClearCalls();
  // Balanced already has 1 on mains, so the call succeeds without a write and without setting the
  // change mark.
  ASSERT_TRUE(lid.WriteACByValue(1));
  EXPECT_EQ(WriteCalls(), 0u);
  EXPECT_EQ(GetBriskenAction().lidActionChanged, 0u);
  // A different value causes exactly one library write and sets the mark to 1.
  ASSERT_TRUE(lid.WriteACByValue(0));
  EXPECT_EQ(WriteCalls(), 1u);
  EXPECT_EQ(GetBriskenAction().lidActionChanged, 1u);
}

}  // namespace
