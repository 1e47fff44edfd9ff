// Brightness back ends, their factory, the firmware's part in choosing a brightness changer, and
// the DBC service client.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kelvo/dynamic_brightness_control.h"
#include "kelvo/kelvo_brightness.h"
#include "powersettings/changers.h"
#include "sim/kernel/machine.h"
#include "sim/modules/modules.h"
#include "sim/power/power.h"
#include "sim/power/power_schemes.h"
#include "sim/profiles/profile.h"
#include "sim/registry/registry.h"
#include "sim/services/etw.h"
#include "sim/services/services.h"
#include "sim/substitutes/firmware.h"
#include "sim/substitutes/kelvo_dbc_service.h"

namespace {

using win::DWORD;

class Brightness : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(sim::LoadProfile(machine, sim::ResolveProfile("default"), error)) << error;
  }
  void Bind() { scope = std::make_unique<sim::ProcessScope>(machine); }
  void Vista() {
    machine.os.major = 6;
    machine.os.minor = 0;
  }
  sim::Firmware& firmware() { return machine.Area<sim::Firmware>(); }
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

  sim::Machine machine;
  std::unique_ptr<sim::ProcessScope> scope;
};

TEST_F(Brightness, OnWindows10TheFactoryTakesTheSchemeWithoutAskingTheFirmware) {
  ASSERT_TRUE(firmware().Install());
  Bind();
  machine.modules().ClearCalls();
  auto backEnd = CreateBrightnessBackEnd();
  EXPECT_NE(dynamic_cast<CKelvoOSBrightness*>(backEnd.get()), nullptr);
  EXPECT_TRUE(machine.modules().Calls().empty());
}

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
  struct Case {
    bool installed;
    DWORD levels;
    bool sixteen;
  } cases[] = {{false, 15, false}, {true, 15, true}, {true, 7, false}};
  for (const Case& c : cases) {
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

TEST_F(Brightness, ThePageOutEventLivesWithTheProcess) {
  Bind();
  GetDynamicBrightnessControl();
  EXPECT_EQ(machine.NamedEventSignaled(kPageOutDbcEventName), false);
}

TEST_F(Brightness, WithoutTheDbcServiceNoLidBeepStateIsSent) {
  Bind();
  EXPECT_EQ(GetDynamicBrightnessControl().EnsureServiceRunning(), 0u);
  EXPECT_EQ(GetDynamicBrightnessControl().SendLidBeepState(1), 0u);
  EXPECT_EQ(GetDynamicBrightnessControl().serviceFound(), 0u);
}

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
  machine.registry().SetDword("HKLM\\SOFTWARE\\Wow6432Node\\Zentra\\ZentraPM", "CapaLidBeep", 1);
  Bind();
  // No Lidbeep.ini: the stored state reads 0, as the firmware's.
  EXPECT_EQ(CKelvoExtDllOlpwr("C:\\Program Files\\Varnel\\Quivel").GetSoundCapability(), 3u);
  EXPECT_TRUE(machine.services().Controls(std::string(sim::kDbcServiceName)).empty());
  firmware().Set("lidBeepState", 1);
  EXPECT_EQ(CKelvoExtDllOlpwr("C:\\Program Files\\Varnel\\Quivel").GetSoundCapability(), 3u);
  const auto controls = machine.services().Controls(std::string(sim::kDbcServiceName));
  ASSERT_EQ(controls.size(), 1u);
  EXPECT_EQ(controls[0].control, 0x88u);
}

}  // namespace
