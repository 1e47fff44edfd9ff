// Brightness back ends, their factory, the firmware's part in choosing a brightness changer, and
// the DBC service client.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "kelvo/brightness_levels.h"
#include "kelvo/dynamic_brightness_control.h"
#include "kelvo/kelvo_brightness.h"
#include "kelvo/kelvo_ctrl.h"
#include "kelvo/kelvo_ext_dll_olpwr.h"
#include "powersettings/changers.h"
#include "sim/com/wmi.h"
#include "sim/files/filesystem.h"
#include "sim/kernel/faults.h"
#include "sim/kernel/machine.h"
#include "sim/modules/modules.h"
#include "sim/power/panel_brightness.h"
#include "sim/power/power.h"
#include "sim/power/power_schemes.h"
#include "sim/profiles/profile.h"
#include "sim/registry/registry.h"
#include "sim/services/etw.h"
#include "sim/services/services.h"
#include "sim/substitutes/firmware.h"
#include "sim/substitutes/kelvo_dbc_service.h"
#include "win/com.h"
#include "win/firmware.h"
#include "win/wmi.h"

namespace {

using win::DWORD;

// The fixture holds one simulated machine with the default profile loaded, but starts no process
// on it. A test first shapes the machine (Windows version, firmware library, WMI panel) and then
// calls Bind, so the code under test meets that setup from its first call. Tests that need several
// setups build their own machines and leave this one unbound.
class Brightness : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(sim::LoadProfile(machine, sim::ResolveProfile("default"), error)) << error;
  }
  // make_unique builds the new scope before the old one is released, so a test that binds more
  // than once must reset scope in between.
  void Bind() { scope = std::make_unique<sim::ProcessScope>(machine); }
  // Version 6.0 is below Windows 7 (6.1), which is where the factory stops using the power scheme
  // and chooses between WMI and the firmware.
  void Vista() {
    machine.os.major = 6;
    machine.os.minor = 0;
  }
  sim::Firmware& firmware() { return machine.Area<sim::Firmware>(); }
  // Reads the percent stored in the active scheme, for mains power when ac is true and for battery
  // otherwise. The checks are EXPECT because ASSERT needs a function that returns void; after a
  // failed read the caller still gets a number, so the failure shows up here first.
  DWORD SchemePercent(bool ac) {
    win::GUID active{};
    EXPECT_EQ(store().GetActive(active), 0u);
    DWORD v = 0;
    EXPECT_EQ(store().ReadIndex(ac, &active, &win::GUID_VIDEO_SUBGROUP,
                                &win::GUID_DEVICE_POWER_POLICY_VIDEO_BRIGHTNESS, v),
              0u);
    return v;
  }
  sim::PowerSchemes& store() { return machine.Area<sim::PowerSchemes>(); }
  sim::PanelWmiBrightness& panel() { return machine.Area<sim::PanelWmiBrightness>(); }
  // Eleven levels of 0 to 100 percent, at 40.
  void WmiPanel() { ASSERT_TRUE(panel().Enable({0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100}, 40)); }
  // Calls of the panel's WMI method so far.
  int SetBrightnessCalls() {
    // A WMI method call is listed among the module calls as class name, dot, method name, so
    // comparing that one string is enough to count it.
    int n = 0;
    for (const auto& call : machine.modules().Calls()) {
      n += call.function == "WmiMonitorBrightnessMethods.WmiSetBrightness" ? 1 : 0;
    }
    return n;
  }

  // Must stay declared before scope: members are destroyed in reverse order, so the process scope
  // ends while the machine it refers to still exists.
  sim::Machine machine;
  std::unique_ptr<sim::ProcessScope> scope;
};

// The firmware library is installed on purpose. With it present, an empty call list shows that the
// factory decided from the Windows version alone, not that there was nothing to ask. Calls made
// while binding are cleared first.
TEST_F(Brightness, OnWindows10TheFactoryTakesTheSchemeWithoutAskingTheFirmware) {
  ASSERT_TRUE(firmware().Install());
  Bind();
  machine.modules().ClearCalls();
  auto backEnd = CreateBrightnessBackEnd();
  EXPECT_NE(dynamic_cast<CKelvoOSBrightness*>(backEnd.get()), nullptr);
  EXPECT_TRUE(machine.modules().Calls().empty());
}

// Step n stands for 30 + 10 * n percent, so level 3 is 60 and level 7 is 100. Going on battery
// redirects the next write to the battery value, and the mains value must keep its 60. The level
// starts at 99, which no step uses, so a GetLevel that wrote nothing would be noticed.
TEST_F(Brightness, TheSchemeBackEndWritesThePercentOfTheStepOnTheCurrentSide) {
  Bind();
  CKelvoOSBrightness os;
  EXPECT_EQ(os.GetLevelCount(), 8u);  // no firmware: eight steps of 30 to 100 percent
  ASSERT_EQ(os.SetLevel(3), 1u);
  EXPECT_EQ(SchemePercent(true), 60u);
  DWORD level = 99;
  ASSERT_EQ(os.GetLevel(&level), 1u);
  EXPECT_EQ(level, 3u);
  ASSERT_TRUE(machine.power().SetAcLine(win::AC_LINE_OFFLINE));
  ASSERT_EQ(os.SetLevel(7), 1u);
  EXPECT_EQ(SchemePercent(false), 100u);
  EXPECT_EQ(SchemePercent(true), 60u);
}

// Windows applies a changed setting of the active scheme only when the scheme is made active
// again: each level set writes the current side's value of the active scheme and then activates
// that scheme.
TEST_F(Brightness, TheSchemeBackEndAppliesEachLevelByActivatingTheActiveSchemeAgain) {
  // The test picks the active scheme itself, so the scheme name it compares below does not depend
  // on what the profile has active.
  const win::GUID saver = win::GUID_MAX_POWER_SAVINGS;
  ASSERT_EQ(store().SetActive(&saver), 0u);
  Bind();
  CKelvoOSBrightness os;
  struct Case {
    win::BYTE line;
    DWORD level;
    const char* write;
    DWORD percent;
  };
  // By 30 + 10 * level, the levels 2, 5 and 6 give 50, 80 and 90 percent. The third row fixes a
  // rule that is easy to miss: an unknown power line counts as mains, so only AC_LINE_OFFLINE
  // leads to the battery value.
  const Case cases[] = {
      {win::AC_LINE_ONLINE, 2, "PowerWriteACValueIndex", 50},
      {win::AC_LINE_OFFLINE, 5, "PowerWriteDCValueIndex", 80},
      {win::AC_LINE_UNKNOWN, 6, "PowerWriteACValueIndex", 90},
  };
  const std::string scheme = sim::SchemeKeyName(saver);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.write);
    ASSERT_TRUE(machine.power().SetAcLine(c.line));
    machine.modules().ClearCalls();
    ASSERT_EQ(os.SetLevel(c.level), 1u);
    std::vector<std::pair<std::string, std::string>> changes;
    // Keeps the power library's calls that carry arguments, each as its name and first argument,
    // which is the scheme. Order is kept as well, so an activation that came before the write, or
    // a further call with arguments, makes the comparison fail.
    for (const auto& call : machine.modules().Calls()) {
      if (call.library != "POWRPROF.DLL" || call.arguments.empty()) continue;
      changes.emplace_back(call.function, call.arguments.front());
    }
    EXPECT_EQ(changes, (std::vector<std::pair<std::string, std::string>>{
                           {c.write, scheme}, {"PowerSetActiveScheme", scheme}}));
    EXPECT_EQ(SchemePercent(c.line != win::AC_LINE_OFFLINE), c.percent);
    // Setting a level activates a scheme, so this makes sure it was the one already active and
    // that the user's choice of scheme survives.
    win::GUID active{};
    ASSERT_EQ(store().GetActive(active), 0u);
    EXPECT_EQ(active, saver);
  }
}

// The level count is the firmware's highest level plus one, here 8 + 1 = 9, because level 0 counts
// too. Both methods answer 1 for success and 0 for failure. GetLevel fails for a null pointer, and
// also when the firmware reports that brightness control is not available.
TEST_F(Brightness, OnVistaTheFirmwareBackEndReadsAndSetsTheLevel) {
  Vista();
  ASSERT_TRUE(firmware().Install());
  Bind();
  auto backEnd = CreateBrightnessBackEnd();
  auto* smapi = dynamic_cast<CKelvoSmapiBrightness*>(backEnd.get());
  ASSERT_NE(smapi, nullptr);
  EXPECT_EQ(smapi->GetLevelCount(), 9u);
  DWORD level = 0;
  ASSERT_EQ(smapi->GetLevel(&level), 1u);
  EXPECT_EQ(level, 5u);
  EXPECT_EQ(smapi->SetLevel(2), 1u);
  EXPECT_EQ(firmware().Get("level"), 2u);
  EXPECT_EQ(smapi->GetLevel(nullptr), 0u);
  firmware().Set("brightness", 0);
  EXPECT_EQ(smapi->GetLevel(&level), 0u);
}

// A firmware value of 250 would give 251 levels, but the count stops at 101. The second change to
// 8 would give 9 if the firmware were read again; the answer stays 101, so a later change in the
// firmware is not seen.
TEST_F(Brightness, TheFirmwareCountIsCappedAndKeptForTheProcess) {
  Vista();
  ASSERT_TRUE(firmware().Install());
  firmware().Set("levels", 250);
  Bind();
  CKelvoSmapiBrightness smapi;
  EXPECT_EQ(smapi.GetLevelCount(), 101u);
  firmware().Set("levels", 8);
  EXPECT_EQ(smapi.GetLevelCount(), 101u);
}

// A missing library reads as highest level 0, which makes the count 0 + 1 = 1 and not 0. The
// factory's comparison with the WMI level count relies on that 1. Reading and setting still fail.
TEST_F(Brightness, WithoutTheFirmwareLibraryTheFirmwareBackEndHasOneLevelAndFails) {
  Vista();
  Bind();
  CKelvoSmapiBrightness smapi;
  EXPECT_EQ(smapi.GetLevelCount(), 1u);
  DWORD level = 0;
  EXPECT_EQ(smapi.GetLevel(&level), 0u);
  EXPECT_EQ(smapi.SetLevel(1), 0u);
}

TEST_F(Brightness, TheFirmwaresLevelCountChoosesTheChanger) {
  // Of these rows only a firmware level of 15, that is sixteen steps counting 0, selects the
  // sixteen-step changer. The first row sets 15 without installing the library, so the value
  // cannot be reached and must not count.
  struct Case {
    bool installed;
    DWORD levels;
    bool sixteen;
  } cases[] = {{false, 15, false}, {true, 15, true}, {true, 7, false}};
  for (const Case& c : cases) {
    // The level count is kept for the life of a process, so each row needs a new machine and
    // process; otherwise the first row's answer would serve them all.
    sim::Machine fresh;
    std::string error;
    ASSERT_TRUE(sim::LoadProfile(fresh, sim::ResolveProfile("default"), error)) << error;
    if (c.installed) {
      ASSERT_TRUE(fresh.Area<sim::Firmware>().Install());
    }
    fresh.Area<sim::Firmware>().Set("levels", c.levels);
    sim::ProcessScope process(fresh);
    auto changer = CreateBrightnessChanger();
    EXPECT_EQ(dynamic_cast<C16StepsBrightnessChanger*>(changer.get()) != nullptr, c.sixteen)
        << c.installed << " " << c.levels;
  }
}

// A firmware library that answers one fixed record, byte by byte.
win::BYTE g_rawRecord[win::kLcdBrightnessRecordBytes];
// An exported entry is a plain function pointer and cannot carry the test's data, which is why the
// record is a global. The answer 0 means success, so callers do not retry.
DWORD QV_WINAPI RawBrightnessStatus(void* record) {
  std::memcpy(record, g_rawRecord, sizeof g_rawRecord);
  return 0;
}

TEST_F(Brightness, EveryReaderTakesTheFirmwaresRecordAtTheSameOffsets) {
  // Brightness control available (32 bits at byte 8), 15 levels (16 bits at byte 12), the
  // panel at level 3 (16 bits at byte 14); nothing else in the record.
  std::memset(g_rawRecord, 0, sizeof g_rawRecord);
  // The record's numbers are little-endian and each one here fits in its lowest byte, so setting a
  // single byte is enough: bytes 12 and 13 hold 15 and 0, which read as 15. A reader that used a
  // wrong offset would find 0 or one of the other values.
  g_rawRecord[8] = 1;
  g_rawRecord[12] = 15;
  g_rawRecord[14] = 3;
  sim::Substitute raw;
  raw.name = "RAWFIRMWARE";
  raw.exports.push_back({"SM_GetLCDBrightnessStatus", 1, sim::AsProc(&RawBrightnessStatus)});
  machine.modules().Register(raw);
  ASSERT_TRUE(
      machine.modules().Install("C:\\Program Files\\Varnel\\Quivel\\DOVUZ32E.DLL", "RAWFIRMWARE"));
  Bind();
  // This reader gives the raw highest level, 15, while GetLevelCount below adds one and gives 16.
  // CKelvoCtrl at the end reports the raw 15 again, so the two kinds of number must not be mixed.
  EXPECT_EQ(ReadFirmwareBrightnessLevelCount(), 15u);
  EXPECT_NE(dynamic_cast<C16StepsBrightnessChanger*>(CreateBrightnessChanger().get()), nullptr);
  CKelvoSmapiBrightness smapi;
  EXPECT_EQ(smapi.GetLevelCount(), 16u);
  DWORD level = 0;
  ASSERT_EQ(smapi.GetLevel(&level), 1u);
  EXPECT_EQ(level, 3u);
  win::ScopedComInit com;
  CKelvoCtrl kelvo;
  kelvo.Initialize();
  EXPECT_EQ(kelvo.lcdBrightnessLevels(), 15u);
}

TEST_F(Brightness, BeforeWindows7TheFactoryTakesWmiWhenItHasTheFirmwaresLevelCount) {
  // WMI is taken only when its number of levels equals the firmware's level count, which is the
  // highest level plus one. In the third row five WMI levels meet 8 + 1 = 9, so the firmware back
  // end is used even though WMI works.
  struct Case {
    bool firmware;
    DWORD firmwareLevels;
    std::vector<std::uint8_t> wmiLevels;  // empty with `wmi` false: no classes at all
    bool wmi;
    bool chooseWmi;
  } cases[] = {
      {true, 8, {0, 10, 20, 30, 40, 50, 60, 70, 100}, true, true},  // 8 + 1 = 9 levels
      {false, 8, {50}, true, true},                                 // no library: 1 level
      {true, 8, {0, 25, 50, 75, 100}, true, false},
      {true, 8, {}, false, false},
      {false, 8, {}, true, false},  // classes without levels: 0, never the firmware's 1
  };
  for (const Case& c : cases) {
    sim::Machine fresh;
    std::string error;
    ASSERT_TRUE(sim::LoadProfile(fresh, sim::ResolveProfile("default"), error)) << error;
    fresh.os.major = 6;
    fresh.os.minor = 0;
    if (c.firmware) {
      ASSERT_TRUE(fresh.Area<sim::Firmware>().Install());
    }
    fresh.Area<sim::Firmware>().Set("levels", c.firmwareLevels);
    if (c.wmi) {
      ASSERT_TRUE(fresh.Area<sim::PanelWmiBrightness>().Enable(c.wmiLevels, 50));
    }
    sim::ProcessScope process(fresh);
    // COM has to be ready on this thread before the factory asks WMI for its levels. Declared
    // after the process scope, it is also released before that scope ends.
    win::ScopedComInit com;
    auto backEnd = CreateBrightnessBackEnd();
    EXPECT_EQ(dynamic_cast<CKelvoWmiBrightness*>(backEnd.get()) != nullptr, c.chooseWmi)
        << c.firmware << " " << c.wmiLevels.size();
    EXPECT_EQ(dynamic_cast<CKelvoSmapiBrightness*>(backEnd.get()) != nullptr, !c.chooseWmi);
  }
}

// The panel's own level list serves as the step table here: 40 percent is entry 4, and level 7 is
// sent as 70 percent. The two arguments of WmiSetBrightness are the timeout, here the largest
// 32-bit number, and the percent.
TEST_F(Brightness, TheWmiBackEndTranslatesThePanelsPercentagesThroughTheChanger) {
  Vista();
  ASSERT_TRUE(firmware().Install());
  firmware().Set("levels", 10);  // with eleven WMI levels: the WMI changer, one step per level
  WmiPanel();
  Bind();
  win::ScopedComInit com;
  CKelvoWmiBrightness wmi;
  EXPECT_EQ(wmi.GetLevelCount(), 11u);
  DWORD level = 0;
  ASSERT_EQ(wmi.GetLevel(&level), 1u);
  EXPECT_EQ(level, 4u);
  ASSERT_EQ(wmi.SetLevel(7), 1u);
  EXPECT_EQ(panel().Own(), 70u);
  EXPECT_EQ(SetBrightnessCalls(), 1);
  const auto calls = machine.modules().Calls();
  EXPECT_EQ(calls.back().arguments, (std::vector<std::string>{"4294967295", "70"}));

  // Already there: no call.
  EXPECT_EQ(wmi.SetLevel(7), 1u);
  EXPECT_EQ(SetBrightnessCalls(), 1);
  EXPECT_EQ(wmi.GetLevel(nullptr), 0u);
}

TEST_F(Brightness, WithoutAMatchingFirmwareTheWmiBackEndUsesTheEightSteps) {
  // No firmware library: L is 0, and eleven WMI levels are not L + 1, so the steps are the
  // fixed eight of 30 to 100 percent.
  Vista();
  WmiPanel();
  Bind();
  win::ScopedComInit com;
  CKelvoWmiBrightness wmi;
  // Step 3 is 30 + 3 * 10 = 60 percent, and reading the panel back gives (60 - 30) / 10 = 3. Had
  // the panel's own list been used, level 3 would have set 30 percent.
  ASSERT_EQ(wmi.SetLevel(3), 1u);
  EXPECT_EQ(panel().Own(), 60u);
  DWORD level = 0;
  ASSERT_EQ(wmi.GetLevel(&level), 1u);
  EXPECT_EQ(level, 3u);
}

TEST_F(Brightness, TheWmiBackEndFailsWithoutTheClassesOrWhenTheCallFails) {
  Vista();
  Bind();
  win::ScopedComInit com;
  CKelvoWmiBrightness wmi;
  DWORD level = 9;
  // No brightness classes.
  EXPECT_EQ(wmi.GetLevelCount(), 0u);
  EXPECT_EQ(wmi.GetLevel(&level), 0u);
  EXPECT_EQ(level, 9u);
  EXPECT_EQ(wmi.SetLevel(1), 0u);
  EXPECT_EQ(FillWmiLevelTable(), 0u);

  // The method call fails: nothing changes.
  WmiPanel();
  // The classes are present now, so the failure comes from the method call itself, and the panel
  // must stay at its starting 40 percent.
  machine.faults().Inject("IWbemServices::ExecMethod", "", win::WBEM_E_FAILED);
  EXPECT_EQ(wmi.SetLevel(8), 0u);
  EXPECT_EQ(panel().Own(), 40u);
  machine.faults().Clear();

  // A panel without levels refuses every brightness.
  ASSERT_TRUE(panel().Enable({}, 40));
  EXPECT_EQ(wmi.GetLevelCount(), 0u);
  EXPECT_EQ(wmi.SetLevel(8), 0u);
  // FillWmiLevelTable tells two cases apart that both leave no levels: 0 when the classes are
  // missing, as above, and 1 when they answer with an empty list.
  EXPECT_EQ(FillWmiLevelTable(), 1u);
  EXPECT_TRUE(ProcessBrightnessLevels().wmiLevels.empty());
}

// There is no ScopedComInit here, unlike in the other WMI tests. The panel does offer eleven
// levels, so the 0 answers come from the thread not having COM initialized.
TEST_F(Brightness, WithoutComOnTheThreadTheWmiBackEndAnswersNothing) {
  Vista();
  WmiPanel();
  Bind();
  CKelvoWmiBrightness wmi;
  EXPECT_EQ(wmi.GetLevelCount(), 0u);
  EXPECT_EQ(wmi.SetLevel(2), 0u);
  EXPECT_EQ(panel().Own(), 40u);
}

TEST_F(Brightness, TheWmiLevelTableIsFilledOnceAndChoosesTheChanger) {
  // The panel's table wins when it has one entry more than the firmware's highest level: 3 + 1 = 4
  // and 15 + 1 = 16. With 15 and only eight entries the sixteen steps are used. Without the
  // library the value counts as 0, four entries are not 0 + 1, and the fixed eight steps remain.
  struct Case {
    bool firmware;
    DWORD firmwareLevels;
    std::vector<std::uint8_t> wmiLevels;
    const char* changer;
  } cases[] = {
      {true, 3, {10, 40, 70, 100}, "wmi"},
      {true, 15, {0, 15, 30, 45, 60, 75, 90, 100}, "16"},
      {true, 15, {0, 5, 10, 20, 25, 30, 40, 45, 50, 60, 65, 70, 80, 85, 90, 100}, "wmi"},
      {false, 0, {10, 40, 70, 100}, "8"},
  };
  for (const Case& c : cases) {
    sim::Machine fresh;
    std::string error;
    ASSERT_TRUE(sim::LoadProfile(fresh, sim::ResolveProfile("default"), error)) << error;
    if (c.firmware) {
      ASSERT_TRUE(fresh.Area<sim::Firmware>().Install());
    }
    fresh.Area<sim::Firmware>().Set("levels", c.firmwareLevels);
    ASSERT_TRUE(fresh.Area<sim::PanelWmiBrightness>().Enable(c.wmiLevels, 100));
    sim::ProcessScope process(fresh);
    win::ScopedComInit com;
    auto changer = CreateBrightnessChanger();
    const std::string kind = dynamic_cast<CWmiBrightnessChanger*>(changer.get()) != nullptr ? "wmi"
                             : dynamic_cast<C16StepsBrightnessChanger*>(changer.get()) != nullptr
                                 ? "16"
                                 : "8";
    EXPECT_EQ(kind, c.changer) << c.firmwareLevels << " " << c.wmiLevels.size();
    // The table is filled in all four rows, even where another changer was chosen, because its
    // size is what the choice is based on.
    EXPECT_EQ(ProcessBrightnessLevels().wmiLevels,
              std::vector<DWORD>(c.wmiLevels.begin(), c.wmiLevels.end()));
    if (kind == "wmi" && c.wmiLevels.size() == 4) {
      // In the table 10, 40, 70, 100 the value 55 lies midway between entries 1 and 2 and maps to
      // the lower one. Index 9 is past the last entry, 3, and gives that entry's 100 percent.
      EXPECT_EQ(changer->PercentToIndex(55), 1u);
      EXPECT_EQ(changer->IndexToPercent(9), 100u);
    }
    // Kept for the process: a later change of the panel's levels is not read again.
    ASSERT_TRUE(fresh.Area<sim::PanelWmiBrightness>().Enable({0, 100}, 100));
    // Run again only for its effect on the table. A new read would shrink it to two entries, a
    // size that no row starts with.
    CreateBrightnessChanger();
    EXPECT_EQ(ProcessBrightnessLevels().wmiLevels.size(), c.wmiLevels.size());
  }
}

TEST_F(Brightness, ThePageOutEventLivesWithTheProcess) {
  Bind();
  GetDynamicBrightnessControl();
  EXPECT_EQ(machine.NamedEventSignaled(kPageOutDbcEventName), false);
}

// With no service installed both calls answer 0, and serviceFound stays 0 as well.
TEST_F(Brightness, WithoutTheDbcServiceNoLidBeepStateIsSent) {
  Bind();
  EXPECT_EQ(GetDynamicBrightnessControl().EnsureServiceRunning(), 0u);
  EXPECT_EQ(GetDynamicBrightnessControl().SendLidBeepState(1), 0u);
  EXPECT_EQ(GetDynamicBrightnessControl().serviceFound(), 0u);
}

// The service is started by writing an event for its trigger provider. SendLidBeepState makes sure
// the service runs before it sends the control, so one call covers both steps. State 1 goes out as
// control 0x88 and state 0 as 0x9A, in the order of the calls.
TEST_F(Brightness, AStoppedDbcServiceIsStartedByItsTriggerAndThenSentTheLidBeepState) {
  ASSERT_TRUE(sim::InstallDbcService(machine));
  Bind();
  CDynamicBrightnessControl& dbc = GetDynamicBrightnessControl();
  EXPECT_EQ(dbc.SendLidBeepState(1), 1u);
  EXPECT_EQ(dbc.serviceFound(), 1u);
  const auto writes = machine.Area<sim::Etw>().Writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].provider, std::string(sim::kDbcTriggerProvider));
  EXPECT_EQ(writes[0].started, std::string(sim::kDbcServiceName));
  EXPECT_EQ(machine.services().Find(std::string(sim::kDbcServiceName))->status.dwCurrentState,
            win::SERVICE_RUNNING);

  // Running already: no second trigger.
  EXPECT_EQ(dbc.SendLidBeepState(0), 1u);
  EXPECT_EQ(machine.Area<sim::Etw>().Writes().size(), 1u);
  std::vector<DWORD> controls;
  for (const auto& record : machine.services().Controls(std::string(sim::kDbcServiceName))) {
    controls.push_back(record.control);
  }
  EXPECT_EQ(controls, (std::vector<DWORD>{0x88, 0x9A}));
}

// Services started by a trigger came with Windows 7. On Vista EnsureServiceRunning answers 1
// without writing the event, so that answer alone does not mean the service was started.
TEST_F(Brightness, BeforeWindows7TheDbcServiceIsNotStarted) {
  Vista();
  ASSERT_TRUE(sim::InstallDbcService(machine));
  Bind();
  EXPECT_EQ(GetDynamicBrightnessControl().EnsureServiceRunning(), 1u);
  EXPECT_TRUE(machine.Area<sim::Etw>().Writes().empty());
}

TEST_F(Brightness, AFirmwareBeepStateThatDiffersFromTheStoredOneIsSentToTheDbcService) {
  ASSERT_TRUE(sim::InstallDbcService(machine));
  ASSERT_TRUE(firmware().Install());
  firmware().Set("lidBeepState", 0);
  // Together with the firmware, this value gives the lid beep bit, 2, which with the sound bit, 1,
  // makes the 3 expected below.
  machine.registry().SetDword("HKLM\\SOFTWARE\\Wow6432Node\\Zentra\\ZentraPM", "CapaLidBeep", 1);
  Bind();
  // No Lidbeep.ini: the stored state reads 0, as the firmware's.
  EXPECT_EQ(CKelvoExtDllOlpwr("C:\\Program Files\\Varnel\\Quivel").GetSoundCapability(), 3u);
  EXPECT_TRUE(machine.services().Controls(std::string(sim::kDbcServiceName)).empty());
  // Lidbeep.ini is still missing, so the stored state stays 0 and now differs from the firmware's
  // 1. GetSoundCapability returns the same 3 as before but also sends the new state, an effect its
  // result does not show.
  firmware().Set("lidBeepState", 1);
  EXPECT_EQ(CKelvoExtDllOlpwr("C:\\Program Files\\Varnel\\Quivel").GetSoundCapability(), 3u);
  const auto controls = machine.services().Controls(std::string(sim::kDbcServiceName));
  ASSERT_EQ(controls.size(), 1u);
  EXPECT_EQ(controls[0].control, 0x88u);
}

TEST_F(Brightness, TheStoredBeepStateIsReadFromLidbeepIniAsWindowsReadsIt) {
  ASSERT_TRUE(sim::InstallDbcService(machine));
  ASSERT_TRUE(firmware().Install());
  firmware().Set("lidBeepState", 1);
  machine.registry().SetDword("HKLM\\SOFTWARE\\Wow6432Node\\Zentra\\ZentraPM", "CapaLidBeep", 1);
  // UTF-16LE with its byte-order mark, as the product writes the file.
  std::string utf16 = "\xFF\xFE";
  // These characters are all ASCII, so in UTF-16LE each is its own byte followed by a zero byte.
  // They are added one at a time because a zero inside a string literal would end the string
  // early.
  for (const char c : std::string("[LidCloseBeep]\r\nStatus=1\r\n")) {
    utf16.push_back(c);
    utf16.push_back('\0');
  }
  // Each text must read as 1, the same as the firmware's state. A misread file would count as 0,
  // and the mismatch would start the service and send it a control. The last text would give 0 if
  // its commented-out Status line were taken.
  struct Case {
    const char* name;
    std::string file;
  } cases[] = {
      {"UTF-16LE", utf16},
      {"quoted", "[LidCloseBeep]\r\nStatus=\"1\"\r\n"},
      {"UTF-8 with its mark", "\xEF\xBB\xBF[LidCloseBeep]\nStatus=1\n"},
      {"other case, blanks, a comment line",
       "; the beep\n[ lidclosebeep ]\n;Status=0\n  STATUS =  1 ; on\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(
        machine.files().WriteFile("C:\\Program Files\\Varnel\\Quivel\\Lidbeep.ini", c.file));
    Bind();
    EXPECT_EQ(CKelvoExtDllOlpwr("C:\\Program Files\\Varnel\\Quivel").GetSoundCapability(), 3u);
    // Ends the process, so the next file is read by a new one. The machine keeps its records,
    // which is why the service's controls and the event writes can still be checked afterwards.
    scope.reset();
    // The stored state is the firmware's: the DBC service is neither started nor told.
    EXPECT_TRUE(machine.services().Controls(std::string(sim::kDbcServiceName)).empty());
    EXPECT_TRUE(machine.Area<sim::Etw>().Writes().empty());
  }
}

}  // namespace
