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
#include "sim/substitutes/firmware.h"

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

}  // namespace
