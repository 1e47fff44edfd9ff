// The four conditions of automatic optical-drive disabling and the driver's information words
// gathered on the way: on the older laptop with its bay drive, on the default laptop without
// one, with the driver, the setup state or the NLS flag changed.
#include "devices/auto_odd_disabling_config.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "sim/kernel/machine.h"
#include "sim/profiles/profile.h"
#include "sim/registry/registry.h"
#include "sim/substitutes/zentra_pm_driver.h"
#include "win/com.h"

namespace {

using win::DWORD;

// One row of the table. information and replyByte1 go into the simulated driver before the object
// under test exists, imageState and nls go into the registry, and the last three fields are the
// flags expected back. name becomes the test's suffix, so it has to stay unique and free of
// characters that gtest refuses in names.
struct Case {
  const char* name;
  const char* profile;
  DWORD information;
  win::BYTE replyByte1;
  const char* imageState;  // null: no setup state key
  bool nls;
  DWORD driverCapable, imageComplete, bayReady;
};

class AutoOdd : public ::testing::TestWithParam<Case> {};

TEST_P(AutoOdd, ConditionsFollowTheDriverTheBayTheSetupStateAndTheNlsFlag) {
  const Case& c = GetParam();
  sim::Machine machine;
  std::string error;
  ASSERT_TRUE(sim::LoadProfile(machine, sim::ResolveProfile(c.profile), error)) << error;
  auto& driver = machine.Area<sim::ZentraPmDriver>();
  // The words are read, changed in two places and written back whole, so what the profile put into
  // the other driver words stays as it was.
  auto words = driver.Words();
  words.information = c.information;
  words.bayRecord[1] = c.replyByte1;
  driver.SetWords(words);
  // The 32-bit service's view of the setup state on this 64-bit laptop.
  const std::string stateKey =
      "HKLM\\SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Setup\\State";
  if (c.imageState != nullptr) machine.registry().SetString(stateKey, "ImageState", c.imageState);
  // The flag is the key's unnamed value holding the text 1, written to the 32-bit view like the
  // setup state.
  if (c.nls) {
    machine.registry().SetString("HKLM\\SOFTWARE\\Wow6432Node\\Varnel\\KELVOV\\Data\\NLS", "", "1");
  }
  sim::ProcessScope scope(machine);
  win::ScopedComInit com;

  CAutoOddDisablingConfig config;
  // Init and CheckBayDrive return 1 in the NLS rows and 0 in the others, whatever the driver and
  // the bay say.
  EXPECT_EQ(config.Init(), c.nls ? 1u : 0u);
  config.ReadImageState();
  EXPECT_EQ(config.CheckBayDrive(), c.nls ? 1u : 0u);
  EXPECT_EQ(config.driverCapable, c.driverCapable);
  EXPECT_EQ(config.imageComplete, c.imageComplete);
  EXPECT_EQ(config.bayReady, c.bayReady);
  // The raw words are held to the row in the NLS cases too, although the flags no longer depend on
  // the driver's reply there.
  EXPECT_EQ(CIPMInfo::Instance().informationWord, c.information);
  EXPECT_EQ(CIPMInfo::Instance().queryInput, 8u);
  EXPECT_EQ(CIPMInfo::Instance().queryReply[1], c.replyByte1);
}

// The rows differ by single bits. With reply byte 0x05 the default laptop, which has no bay drive,
// gives bayReady 0; with 0x04 it gives 1, so bit 0x01 brings the drive into the decision. Reply
// 0x01 lacks 0x04, and driverCapable falls to 0. Information 0x008 lacks 0x100, and bayReady falls
// to 0 even with a drive present.
INSTANTIATE_TEST_SUITE_P(Cases, AutoOdd,
                         ::testing::Values(Case{"BayDriveConsulted", "bay-optical", 0x108, 0x05,
                                                "IMAGE_STATE_COMPLETE", false, 1, 1, 1},
                                           Case{"ConsultedButNoDriveInTheBay", "default", 0x100,
                                                0x05, "IMAGE_STATE_COMPLETE", false, 1, 1, 0},
                                           Case{"BayWithoutConsultingTheDrive", "default", 0x100,
                                                0x04, "IMAGE_STATE_COMPLETE", false, 1, 1, 1},
                                           Case{"NoSwappableBay", "bay-optical", 0x008, 0x05,
                                                "IMAGE_STATE_COMPLETE", false, 1, 1, 0},
                                           Case{"DriverWithoutTheFeature", "bay-optical", 0x100,
                                                0x01, "IMAGE_STATE_COMPLETE", false, 0, 1, 1},
                                           Case{"OutOfBoxPhase", "bay-optical", 0x100, 0x05,
                                                "IMAGE_STATE_UNDEPLOYABLE", false, 1, 0, 1},
                                           Case{"StateTextIsCaseSensitive", "bay-optical", 0x100,
                                                0x05, "image_state_complete", false, 1, 0, 1},
                                           Case{"NoSetupStateKey", "bay-optical", 0x100, 0x05,
                                                nullptr, false, 1, 0, 1},
                                           Case{"NlsOverridesDriverAndBay", "default", 0x000, 0x00,
                                                "IMAGE_STATE_COMPLETE", true, 1, 1, 1},
                                           Case{"NlsLeavesTheImageState", "default", 0x000, 0x00,
                                                nullptr, true, 1, 0, 1}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(AutoOddDriver, WithoutTheDriverTheWordsStayZeroAndTheBayCheckIsSkipped) {
  sim::Machine machine;
  std::string error;
  // The laptop with a bay drive is used, so the zeros come from the missing driver and not from a
  // missing drive.
  ASSERT_TRUE(sim::LoadProfile(machine, sim::ResolveProfile("bay-optical"), error)) << error;
  machine.Area<sim::ZentraPmDriver>().SetPresent(false);
  sim::ProcessScope scope(machine);
  CAutoOddDisablingConfig config;
  config.Init();
  config.CheckBayDrive();
  EXPECT_EQ(config.driverCapable, 0u);
  EXPECT_EQ(config.bayReady, 0u);
  // The word is read through a shared instance; a value kept from a case run earlier in the same
  // program would show up here.
  EXPECT_EQ(CIPMInfo::Instance().informationWord, 0u);
  EXPECT_FALSE(config.Available());
}

}  // namespace
