// The Kelvo control object as the service builds it: the scheme limits of the product data key,
// with their defaults, and the install folder read through the 64-bit registry view.
#include "kelvo/kelvo_ctrl.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kelvo/intel_turbo_boost.h"
#include "kelvo/kelvo_ps_ext_items.h"
#include "kelvo/vendor_ext_dlls.h"
#include "sim/profiles/profile.h"
#include "sim/substitutes/firmware.h"
#include "sim/substitutes/lcd_driver.h"
#include "sim/substitutes/zentra_pm_driver.h"
#include "tests/service/service_test_util.h"
#include "win/com.h"
#include "win/file_mapping.h"
#include "win/power_capabilities.h"
#include "win/registry.h"

namespace {

// The service is a 32-bit program: its default view of HKLM\SOFTWARE is Wow6432Node.
constexpr const char* kDataKey32 = "HKLM\\SOFTWARE\\Wow6432Node\\Varnel\\KELVOV\\Data";
constexpr const char* kPathKey64 = "HKLM\\SOFTWARE\\Varnel\\Quivel\\Path";
constexpr const char* kPathKey32 = "HKLM\\SOFTWARE\\Wow6432Node\\Varnel\\Quivel\\Path";

// One state of the registry and the three limits it must lead to. With dataKey false the whole key
// is left out and the three optionals are not looked at; with it true, an empty optional leaves
// just that one value missing.
struct LimitCase {
  const char* name;
  bool dataKey;
  std::optional<win::DWORD> schemes, nameLength, hintLength;  // nothing: value missing
  win::DWORD expectSchemes, expectNameLength, expectHintLength;
};

// QuivelMachine is already a gtest fixture, so the parameter comes in through WithParamInterface.
// TestWithParam would bring a second ::testing::Test base with it.
class KelvoCtrlLimits : public quivel_test::QuivelMachine,
                        public ::testing::WithParamInterface<LimitCase> {};

TEST_P(KelvoCtrlLimits, ComeFromTheDataKeyOrTheirDefaults) {
  const LimitCase& c = GetParam();
  // Both registry views are emptied first, so that a value already on the machine cannot pass for
  // a default or for a stored limit.
  machine.registry().DeleteKeyTree("HKLM\\SOFTWARE\\Varnel\\KELVOV");
  machine.registry().DeleteKeyTree("HKLM\\SOFTWARE\\Wow6432Node\\Varnel\\KELVOV");
  if (c.dataKey) {
    // An unrelated value makes the key exist. That is what sets the NoValues case apart from
    // NoDataKey: the key can be opened, but none of the limits is in it.
    ASSERT_TRUE(machine.registry().SetDword(kDataKey32, "Other", 1));
    if (c.schemes) machine.registry().SetDword(kDataKey32, "MaxNumOfScheme", *c.schemes);
    if (c.nameLength) machine.registry().SetDword(kDataKey32, "MaxLenOfSchemeName", *c.nameLength);
    if (c.hintLength) machine.registry().SetDword(kDataKey32, "MaxLenOfSchemeHint", *c.hintLength);
  }
  // The registry has to be complete before this point, because the control is built inside the
  // scope and is never initialised here: the limits must already be right on a control that has
  // only been constructed.
  sim::ProcessScope scope(machine);
  CKelvoCtrl kelvo;
  EXPECT_EQ(kelvo.maxNumOfScheme(), c.expectSchemes);
  EXPECT_EQ(kelvo.maxLenOfSchemeName(), c.expectNameLength);
  EXPECT_EQ(kelvo.maxLenOfSchemeHint(), c.expectHintLength);
}

// A stored zero counts like a missing value: Zeros expects 50, 32 and 255, as NoValues does. Each
// limit falls back by itself: SomeStored holds 20 schemes, no name length and a hint length of 0,
// and expects 20, 32 and 255.
INSTANTIATE_TEST_SUITE_P(Cases, KelvoCtrlLimits,
                         ::testing::Values(LimitCase{"NoDataKey", false, {}, {}, {}, 50, 32, 255},
                                           LimitCase{"NoValues", true, {}, {}, {}, 50, 32, 255},
                                           LimitCase{"Zeros", true, 0u, 0u, 0u, 50, 32, 255},
                                           LimitCase{"Stored", true, 7u, 9u, 11u, 7, 9, 11},
                                           LimitCase{"SomeStored", true, 20u, std::nullopt, 0u, 20,
                                                     32, 255}),
                         [](const auto& param) { return std::string(param.param.name); });

using quivel_test::QuivelMachine;

TEST_F(QuivelMachine, KelvoCtrlReadsTheInstallFolderThroughThe64BitView) {
  ASSERT_TRUE(machine.registry().SetString(kPathKey64, "", "D:\\Apps\\Quivel"));
  // Both views hold a folder and the two differ, so the answer tells which view was read. With the
  // 64-bit key alone, a control that tried the 32-bit view first and then fell back would pass as
  // well.
  ASSERT_TRUE(machine.registry().SetString(kPathKey32, "", "C:\\Wrong\\Quivel"));
  sim::ProcessScope scope(machine);
  CKelvoCtrl kelvo;
  EXPECT_EQ(kelvo.installFolder(), "D:\\Apps\\Quivel");
}

// What Initialize records of the vendor pieces, as the service (session 0) sees each laptop.
struct VendorCase {
  const char* profile;
  // Here lcdLevels is what the LCD driver object counts, not the control's own
  // lcdBrightnessLevels(). The two differ on the same laptop: turbo-optimus has 11 here and 8 in
  // LaptopCase below.
  win::DWORD lcdLevels, autoOdd, turbo;
};

class KelvoCtrlVendor : public ::testing::TestWithParam<VendorCase> {};

TEST_P(KelvoCtrlVendor, InitializeRecordsTheVendorPiecesOfTheLaptop) {
  const VendorCase& c = GetParam();
  sim::Machine machine;
  std::string error;
  ASSERT_TRUE(sim::LoadProfile(machine, sim::ResolveProfile(c.profile), error)) << error;
  sim::ProcessSpec service;
  service.sessionId = 0;
  sim::ProcessScope scope(machine, service);
  // Declared before the control and so destroyed after it: COM is still initialised while the
  // control's destructor runs. The process scope, declared earlier still, outlives both.
  win::ScopedComInit com;
  CKelvoCtrl kelvo;
  // Null here and set after the next call: the turbo object comes from Initialize, not from the
  // constructor.
  EXPECT_EQ(kelvo.turboBoost(), nullptr);
  kelvo.Initialize();
  ASSERT_NE(kelvo.lcdDriver(), nullptr);
  EXPECT_EQ(kelvo.lcdDriver()->supportedLevelCount(), c.lcdLevels);
  EXPECT_EQ(kelvo.autoOddCapability(), c.autoOdd);
  EXPECT_EQ(kelvo.turboCapability(), c.turbo);
  ASSERT_NE(kelvo.turboBoost(), nullptr);
  // The capability and the say over it are separate answers. On turbo-optimus turboCapability() is
  // 1, yet the turbo object reports no control from session 0, so neither can be used in place of
  // the other.
  EXPECT_EQ(kelvo.turboBoost()->GetArchitecture(), kTurboNoControl) << "inside the service";
  EXPECT_EQ(kelvo.processorPerformance(), nullptr) << "only on Windows 2000 and older";
}

INSTANTIATE_TEST_SUITE_P(Laptops, KelvoCtrlVendor,
                         ::testing::Values(VendorCase{"default", 0, 0, 0},
                                           VendorCase{"turbo-optimus", 11, 0, 1},
                                           VendorCase{"older-prpc", 6, 1, 1}),
                         [](const auto& param) {
                           std::string name = param.param.profile;
                           // gtest takes only letters, digits and underscores in a parameter name,
                           // so the dash has to go: turbo-optimus becomes turbooptimus.
                           std::erase(name, '-');
                           return name;
                         });

// ---- Initialize: items and capabilities ---------------------------------------------------

// The service's view of a laptop: a session-0 process on the loaded profile.
class KelvoCtrlInit : public ::testing::Test {
 protected:
  void Load(const char* profile) {
    std::string error;
    // A failed ASSERT leaves Load but not the test that called it. The test is marked as failed
    // and still runs on with the machine as it is.
    ASSERT_TRUE(sim::LoadProfile(machine, sim::ResolveProfile(profile), error)) << error;
  }
  // Initialises a control as the service does and hands it to `check`.
  template <class Check>
  void Initialise(Check check) {
    sim::ProcessSpec service;
    service.sessionId = 0;
    service.account = sim::Account::LocalSystem;
    sim::ProcessScope scope(machine, service);
    win::ScopedComInit com;
    CKelvoCtrl kelvo;
    // The slots start out empty, so the items found after Initialize were put there by that call.
    for (std::size_t i = 0; i < CKelvoCtrl::kItemCount; ++i) EXPECT_EQ(kelvo.item(i), nullptr);
    kelvo.Initialize();
    // An ASSERT rather than an EXPECT, because ClassOf and the checks dereference the items
    // without testing for null. An empty slot ends Initialise here and `check` is not run.
    for (std::size_t i = 0; i < CKelvoCtrl::kItemCount; ++i) ASSERT_NE(kelvo.item(i), nullptr);
    // The check runs while the process scope, COM and the control are alive. All three are gone
    // when Initialise returns, so a check must not keep a pointer to the control or to one of its
    // items.
    check(kelvo);
  }
  // Returned as std::string so that EXPECT_EQ compares the characters of the names and not their
  // addresses. The slot must be filled, which holds once Initialise has got as far as the check.
  static std::string ClassOf(const CKelvoCtrl& kelvo, std::size_t index) {
    return kelvo.item(index)->ClassName();
  }
  // Call this before Initialise: the control is built and initialised in there, and a later change
  // of the registry would come after the capabilities are recorded.
  void SetNls() {
    ASSERT_TRUE(machine.registry().SetString(
        "HKLM\\SOFTWARE\\Wow6432Node\\Varnel\\KELVOV\\Data\\NLS", "", "1"));
  }

  sim::Machine machine;
};

// The names are used as plain indices into item(), so their order must match the control's slots,
// from kBright at 0 to kTurbo at 12. A slot inserted in the middle of the control's list shifts
// the meaning of each later name without a compile error.
enum ItemIndex : std::size_t {
  kBright,
  kCpu,
  kThermal,
  kFan,
  kBrightIdle,
  kBrightTimer,
  kRefreshIdle,
  kRefreshTimer,
  kC4,
  kOdd,
  kAirplane,
  kGpu,
  kTurbo
};

// The numbers also decide item classes: the test derives the thermal, fan and idle classes from
// whether their number is zero. The brightness class is spelled out because a non-zero level count
// does not settle it; the LCD driver can lead to a different class.
struct LaptopCase {
  const char* profile;
  win::DWORD lcdLevels, fan, thermalModes, refreshModes, airplane, turbo;
  const char* brightClass;
  const char* cpuClass;
};

class KelvoCtrlLaptops : public KelvoCtrlInit, public ::testing::WithParamInterface<LaptopCase> {};

TEST_P(KelvoCtrlLaptops, InitializeRecordsTheHardwareAndBuildsTheMatchingItems) {
  const LaptopCase& c = GetParam();
  Load(c.profile);
  Initialise([&](CKelvoCtrl& kelvo) {
    EXPECT_EQ(kelvo.initialised(), 1u);
    EXPECT_EQ(kelvo.lcdBrightnessLevels(), c.lcdLevels);
    EXPECT_EQ(kelvo.fanCapability(), c.fan);
    EXPECT_EQ(kelvo.thermalModeCount(), c.thermalModes);
    EXPECT_EQ(kelvo.refreshModeCount(), c.refreshModes);
    EXPECT_EQ(kelvo.airplaneCapability(), c.airplane);
    EXPECT_EQ(kelvo.airplaneCapability2(), c.airplane);
    EXPECT_EQ(kelvo.turboCapability(), c.turbo);
    EXPECT_EQ(kelvo.cpuSpeedCapability(), 0x100u) << "the processor policy can be read";
    EXPECT_EQ(ClassOf(kelvo, kBright), c.brightClass);
    EXPECT_EQ(ClassOf(kelvo, kCpu), c.cpuClass);
    // Missing hardware does not leave a slot null: the slot then holds a plain CKelvoPSExtItem.
    // The default laptop has no thermal modes and expects that class here, while turbo-optimus
    // with 2 modes expects CKelvoPseOptiScheme.
    EXPECT_EQ(ClassOf(kelvo, kThermal),
              c.thermalModes != 0 ? "CKelvoPseOptiScheme" : "CKelvoPSExtItem");
    EXPECT_EQ(ClassOf(kelvo, kFan), c.fan != 0 ? "CKelvoPseFANSpeed" : "CKelvoPSExtItem");
    EXPECT_EQ(ClassOf(kelvo, kBrightIdle),
              c.lcdLevels != 0 ? "CKelvoPseLCDBrightIdle" : "CKelvoPSExtItem");
    EXPECT_EQ(ClassOf(kelvo, kRefreshIdle),
              c.refreshModes != 0 ? "CKelvoPseRefreshRateIdle" : "CKelvoPSExtItem");
    // These five slots keep their own class on each laptop in the list, even on the default one
    // with airplane and turbo at 0. For them a missing feature does not show in the class, so a
    // caller has to look at the capability.
    EXPECT_EQ(ClassOf(kelvo, kC4), "CKelvoPseC4");
    EXPECT_EQ(ClassOf(kelvo, kOdd), "CKelvoPseAutoOddDisabling");
    EXPECT_EQ(ClassOf(kelvo, kAirplane), "CKelvoPseAirplaneMode");
    EXPECT_EQ(ClassOf(kelvo, kGpu), "CKelvoPseGpuSwitch");
    EXPECT_EQ(ClassOf(kelvo, kTurbo), "CKelvoPseCpuTurbo");
    EXPECT_EQ(kelvo.item(kGpu)->GetCapability(), 0);
    // The timer item's capability is a fixed 30 and not the number of levels: a laptop with 8
    // levels still expects 30 here. Only a panel without levels brings it to 0.
    EXPECT_EQ(kelvo.item(kBrightTimer)->GetCapability(), c.lcdLevels != 0 ? 30 : 0);
  });
}

// The default laptop has all six numbers at zero and turbo-optimus has none at zero. The third one
// mixes them: fan 7 and 0 refresh modes, so its fan slot holds the real item and its refresh slot
// the plain one, which shows that slots are decided one by one.
INSTANTIATE_TEST_SUITE_P(
    Profiles, KelvoCtrlLaptops,
    ::testing::Values(LaptopCase{"default", 0, 0, 0, 0, 0, 0, "CKelvoPSExtItem",
                                 "CKelvoPseCPUSpeedforWinXP"},
                      LaptopCase{"turbo-optimus", 8, 7, 2, 3, 1, 1, "CKelvoPseLCDBright",
                                 "CKelvoPseCPUSpeedforWinXP"},
                      LaptopCase{"older-prpc", 8, 7, 2, 0, 1, 1, "CKelvoPseLCDBright",
                                 "CKelvoPseCPUSpeedforWinXP"}),
    [](const auto& param) {
      std::string name = param.param.profile;
      std::erase(name, '-');
      return name;
    });

TEST_F(KelvoCtrlInit, WithoutTheFirmwareLibraryEveryFirmwareCapabilityIsZero) {
  Load("turbo-optimus");
  // This laptop otherwise reports 8 brightness levels and a fan capability of 7, so the zeros
  // below come from the missing library and not from poorly equipped hardware.
  machine.Area<sim::Firmware>().Uninstall();
  Initialise([&](CKelvoCtrl& kelvo) {
    EXPECT_EQ(kelvo.lcdBrightnessLevels(), 0u);
    EXPECT_EQ(kelvo.fanCapability(), 0u);
    EXPECT_EQ(kelvo.airplaneCapability(), 0u);
    EXPECT_EQ(kelvo.soundCapability(), 0u);
    EXPECT_EQ(kelvo.dockingOption(), 0u);
    EXPECT_EQ(kelvo.cdRomControl(), 0u);
    EXPECT_EQ(kelvo.cpuPowerSaving(), 0u);
    EXPECT_EQ(kelvo.pciBusPowerSaving(), 0u);
    EXPECT_EQ(kelvo.usbPortPowerSetting(), 0u);
    EXPECT_EQ(kelvo.keyboardLightControl(), 0u);
    for (std::size_t i : {kBright, kFan, kBrightIdle, kBrightTimer}) {
      EXPECT_EQ(ClassOf(kelvo, i), "CKelvoPSExtItem") << CKelvoCtrl::ItemName(i);
      EXPECT_EQ(kelvo.item(i)->GetCapability(), 0);
    }
  });
}

TEST_F(KelvoCtrlInit, TheFirmwareOptionsAreRecordedWhenPresent) {
  Load("turbo-optimus");
  auto& firmware = machine.Area<sim::Firmware>();
  ASSERT_TRUE(firmware.Set("docking", 0));
  ASSERT_TRUE(firmware.Set("pciSetting", 0x55));
  Initialise([&](CKelvoCtrl& kelvo) {
    EXPECT_EQ(kelvo.dockingOption(), 0u);
    EXPECT_EQ(kelvo.cdRomControl(), 1u);
    EXPECT_EQ(kelvo.cpuPowerSaving(), 1u);
    // The flag and the raw setting are kept apart: with 0x55 in the firmware the flag reads 1, and
    // only pciBusPowerSavingValue() carries 0x55.
    EXPECT_EQ(kelvo.pciBusPowerSaving(), 1u);
    EXPECT_EQ(kelvo.pciBusPowerSavingValue(), 0x55u);
    EXPECT_EQ(kelvo.usbPortPowerSetting(), 1u);
    EXPECT_EQ(kelvo.keyboardLightControl(), 1u);
  });
}

// Each firmware option is its own word of its record: one option missing clears its flag alone,
// whatever the others, and the PCI bus setting beside the PCI option is not the option.
TEST_F(KelvoCtrlInit, EachFirmwareOptionComesFromItsOwnWord) {
  const char* options[] = {"docking", "cdrom", "cpuSaving", "pciSaving", "usbPort"};
  for (const char* missing : options) {
    SCOPED_TRACE(missing);
    sim::Machine fresh;
    std::string error;
    ASSERT_TRUE(sim::LoadProfile(fresh, sim::ResolveProfile("turbo-optimus"), error)) << error;
    auto& firmware = fresh.Area<sim::Firmware>();
    ASSERT_TRUE(firmware.Set(missing, 0));
    ASSERT_TRUE(firmware.Set("pciSetting", 0x55));
    sim::ProcessSpec service;
    service.sessionId = 0;
    sim::ProcessScope scope(fresh, service);
    CKelvoCtrl kelvo;
    kelvo.Initialize();
    const std::pair<const char*, win::DWORD> flags[] = {{"docking", kelvo.dockingOption()},
                                                        {"cdrom", kelvo.cdRomControl()},
                                                        {"cpuSaving", kelvo.cpuPowerSaving()},
                                                        {"pciSaving", kelvo.pciBusPowerSaving()},
                                                        {"usbPort", kelvo.usbPortPowerSetting()}};
    for (const auto& [name, flag] : flags) {
      EXPECT_EQ(flag, std::string(name) == missing ? 0u : 1u) << name;
    }
    EXPECT_EQ(kelvo.pciBusPowerSavingValue(), 0x55u);
  }
}

TEST_F(KelvoCtrlInit, ThePanelsLevelCountIsCappedAtOneHundred) {
  Load("turbo-optimus");
  ASSERT_TRUE(machine.Area<sim::Firmware>().Set("levels", 150));
  Initialise([&](CKelvoCtrl& kelvo) {
    EXPECT_EQ(kelvo.lcdBrightnessLevels(), 100u);
    // The items get the capped number too, not the firmware's 150. An item built from the raw
    // count would disagree with lcdBrightnessLevels() about the highest level.
    EXPECT_EQ(kelvo.item(kBright)->GetCapability(), 100);
    EXPECT_EQ(kelvo.item(kBrightIdle)->GetCapability(), 100);
  });
}

TEST_F(KelvoCtrlInit, TheOsBrightnessItemNeedsTheDriverToOfferOneLevelMoreThanTheFirmware) {
  struct Case {
    std::vector<win::BYTE> driverLevels;  // empty: no LCD driver
    const char* itemClass;
  };
  // The firmware side is held at 8 levels below, so only the nine-level row meets the rule. Eight
  // levels are equal and ten are two more, and both lead to the firmware item, as does a missing
  // driver. The ten-level row shows that the rule is exactly one more, not at least one more.
  const Case cases[] = {
      {{0, 12, 25, 37, 50, 62, 75, 87, 100}, "CKelvoPseLCDBrightOS"},
      {{0, 14, 28, 42, 57, 71, 85, 100}, "CKelvoPseLCDBright"},
      {{0, 10, 20, 30, 40, 50, 60, 70, 80, 100}, "CKelvoPseLCDBright"},
      {{}, "CKelvoPseLCDBright"},
  };
  for (const Case& c : cases) {
    // Each row gets a machine of its own, so that levels set on the driver, or its absence, do not
    // carry over to the next row. The fixture's machine is not used.
    sim::Machine fresh;
    std::string error;
    ASSERT_TRUE(sim::LoadProfile(fresh, sim::ResolveProfile("turbo-optimus"), error)) << error;
    ASSERT_TRUE(fresh.Area<sim::Firmware>().Set("levels", 8));
    auto& lcd = fresh.Area<sim::LcdDriver>();
    if (c.driverLevels.empty()) {
      lcd.SetPresent(false);
    } else {
      ASSERT_TRUE(lcd.SetLevels(c.driverLevels));
    }
    sim::ProcessSpec service;
    service.sessionId = 0;
    sim::ProcessScope scope(fresh, service);
    CKelvoCtrl kelvo;
    kelvo.Initialize();
    EXPECT_EQ(std::string(kelvo.item(kBright)->ClassName()), c.itemClass)
        << c.driverLevels.size() << " driver levels";
    // The recorded count stays the firmware's 8 in each row, even where the item's class follows
    // from the driver's nine levels.
    EXPECT_EQ(kelvo.lcdBrightnessLevels(), 8u);
  }
}

TEST_F(KelvoCtrlInit, NlsModeGrantsTheC4OpticalDriveAirplaneAndGpuCapabilities) {
  // By itself this laptop has 0 for the optical drive, airplane and GPU capabilities, as the cases
  // above expect. The ones found here are therefore granted by the NLS setting and not by the
  // hardware.
  Load("default");
  SetNls();
  Initialise([&](CKelvoCtrl& kelvo) {
    EXPECT_EQ(kelvo.c4Capability(), 1u);
    EXPECT_EQ(kelvo.autoOddCapability(), 1u);
    EXPECT_EQ(kelvo.airplaneCapability(), 1u);
    EXPECT_EQ(kelvo.airplaneCapability2(), 1u);
    EXPECT_EQ(kelvo.gpuSwitchCapability(), 1u);
    for (std::size_t i : {kC4, kOdd, kAirplane, kGpu}) {
      EXPECT_EQ(kelvo.item(i)->GetCapability(), 1) << CKelvoCtrl::ItemName(i);
    }
  });
}

TEST_F(KelvoCtrlInit, TheDriversFeatureWordSetsTheFeatureFlags) {
  struct Case {
    win::DWORD feature;
    bool nls;
    // The flags expected after the control's rules are applied, which is not always a plain copy
    // of the bits in the word.
    win::DWORD bit9, bit10, bit11, bit12, bit16, bit17, bit4;
  };
  // 0x600 has bits 9 and 10 set, but only the bit 10 flag is expected: bit 10 rules out bit 9.
  // 0x31810 has bits 4, 11, 12, 16 and 17, and each shows up as its own flag. 0x20800 has bits 11
  // and 17, and in NLS mode the flag for bit 11 gives way to the one for bit 12, which the word
  // does not even have set.
  const Case cases[] = {
      {0x00000200, false, 1, 0, 0, 0, 0, 0, 0},
      {0x00000600, false, 0, 1, 0, 0, 0, 0, 0},
      {0x00031810, false, 0, 0, 1, 1, 1, 1, 1},
      {0x00020800, true, 0, 0, 0, 1, 0, 1, 0},
  };
  for (const Case& c : cases) {
    sim::Machine fresh;
    std::string error;
    ASSERT_TRUE(sim::LoadProfile(fresh, sim::ResolveProfile("turbo-optimus"), error)) << error;
    // The profile's words are read, changed and written back, so that the words this test does not
    // touch keep the laptop's own values.
    auto words = fresh.Area<sim::ZentraPmDriver>().Words();
    words.feature = c.feature;
    // Two bits are set, yet driverOptionBit() is expected to be 1 and not 3: it reports a single
    // bit, not the word.
    words.option = 0x3;
    fresh.Area<sim::ZentraPmDriver>().SetWords(words);
    if (c.nls) {
      ASSERT_TRUE(fresh.registry().SetString(
          "HKLM\\SOFTWARE\\Wow6432Node\\Varnel\\KELVOV\\Data\\NLS", "", "1"));
    }
    sim::ProcessSpec service;
    service.sessionId = 0;
    sim::ProcessScope scope(fresh, service);
    CKelvoCtrl kelvo;
    kelvo.Initialize();
    const std::string what = std::string("feature word ").append(std::to_string(c.feature));
    EXPECT_EQ(kelvo.featureBit9(), c.bit9) << what;
    EXPECT_EQ(kelvo.featureBit10(), c.bit10) << what;
    EXPECT_EQ(kelvo.featureBit11(), c.bit11) << what;
    EXPECT_EQ(kelvo.featureBit12(), c.bit12) << what;
    EXPECT_EQ(kelvo.featureBit16(), c.bit16) << what;
    EXPECT_EQ(kelvo.featureBit17(), c.bit17) << what;
    EXPECT_EQ(kelvo.featureBit4(), c.bit4) << what;
    EXPECT_EQ(kelvo.driverOptionBit(), 1u);
  }
}

TEST_F(KelvoCtrlInit, ThePowerCapabilitiesAreAskedOfWindowsPowerLibrary) {
  Load("default");
  Initialise([&](CKelvoCtrl& kelvo) {
    EXPECT_EQ(kelvo.powerCapabilities()[win::kPowerCapsLidPresent], 1) << "a notebook's lid";
  });
}

// ---- The product's web-access policy ---------------------------------------------------------

// What an administrator's policy says of web access. Modern Windows reads the KELVOE policy key,
// older ones the KELVOV key; a value that cannot be read as a number allows web access.
struct WebAccessCase {
  const char* name;
  bool windows7;
  const char* policyKey;                // null: no policy key
  std::optional<win::DWORD> webAccess;  // nothing: the key without the value
  const char* webAccessText;            // a text value in its place, when not null
  win::DWORD expectPolicy;
};

class KelvoWebAccess : public KelvoCtrlInit, public ::testing::WithParamInterface<WebAccessCase> {
 protected:
  // Sets the policy as an administrator's tool would, in the view the service reads.
  void SetPolicy(const WebAccessCase& c) {
    sim::ProcessScope scope(machine);
    win::ScopedKey key;
    ASSERT_EQ(key.Create(win::HKEY_LOCAL_MACHINE, c.policyKey, win::KEY_WRITE),
              static_cast<win::LSTATUS>(win::ERROR_SUCCESS));
    if (c.webAccess) {
      ASSERT_EQ(win::RegWriteDword(key.Get(), "WebAccess", *c.webAccess),
                static_cast<win::LSTATUS>(win::ERROR_SUCCESS));
    }
    if (c.webAccessText != nullptr) {
      ASSERT_EQ(win::RegWriteString(key.Get(), "WebAccess", c.webAccessText),
                static_cast<win::LSTATUS>(win::ERROR_SUCCESS));
    }
  }
};

constexpr const char* kKelvoePolicy = "SOFTWARE\\Policies\\Varnel\\KELVOE\\General";
constexpr const char* kKelvovPolicy = "SOFTWARE\\Policies\\Varnel\\KELVOV\\General";

TEST_P(KelvoWebAccess, IsAllowedUnlessThePolicyOfThisWindowsSaysZero) {
  const WebAccessCase& c = GetParam();
  Load("default");
  if (c.windows7) {
    machine.os.major = 6;
    machine.os.minor = 1;
  }
  if (c.policyKey != nullptr) SetPolicy(c);
  {
    sim::ProcessScope scope(machine);
    EXPECT_EQ(ReadWebAccessPolicy(), c.expectPolicy);
  }
  // The control records the block on a Windows it is initialised on.
  if (!c.windows7) {
    Initialise([&](CKelvoCtrl& kelvo) {
      EXPECT_EQ(kelvo.webAccessBlocked(), c.expectPolicy == 0 ? 1u : 0u);
    });
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KelvoWebAccess,
    ::testing::Values(
        WebAccessCase{"NoPolicyKey", false, nullptr, std::nullopt, nullptr, 1},
        WebAccessCase{"KeyWithoutValue", false, kKelvoePolicy, std::nullopt, nullptr, 1},
        WebAccessCase{"Blocked", false, kKelvoePolicy, 0u, nullptr, 0},
        WebAccessCase{"Allowed", false, kKelvoePolicy, 1u, nullptr, 1},
        WebAccessCase{"OtherNumber", false, kKelvoePolicy, 5u, nullptr, 5},
        WebAccessCase{"TextZero", false, kKelvoePolicy, std::nullopt, "0", 1},
        WebAccessCase{"OlderProductsKeyOnModernWindows", false, kKelvovPolicy, 0u, nullptr, 1},
        WebAccessCase{"Windows7Blocked", true, kKelvovPolicy, 0u, nullptr, 0},
        WebAccessCase{"Windows7WithoutValue", true, kKelvovPolicy, std::nullopt, nullptr, 1},
        WebAccessCase{"ModernKeyOnWindows7", true, kKelvoePolicy, 0u, nullptr, 1}),
    [](const auto& param) { return std::string(param.param.name); });

// The delayed start comes from the product's data key, 0 when it is not there; the two default
// INI files lie in the install folder.
TEST_F(KelvoCtrlInit, DelayedStartAndTheDefaultIniFilesComeFromTheProductsKeys) {
  Load("default");
  machine.registry().DeleteKeyTree("HKLM\\SOFTWARE\\Wow6432Node\\Varnel\\KELVOV");
  ASSERT_TRUE(machine.registry().SetString(kPathKey64, "", "D:\\Apps\\Quivel"));
  {
    sim::ProcessScope scope(machine);
    EXPECT_EQ(ReadDelayStartup(), 0u);
  }
  // A data key without the value reads as without the key.
  ASSERT_TRUE(machine.registry().SetDword(kDataKey32, "MaxNumOfScheme", 9));
  {
    sim::ProcessScope scope(machine);
    EXPECT_EQ(ReadDelayStartup(), 0u);
  }
  Initialise([&](CKelvoCtrl& kelvo) {
    EXPECT_EQ(kelvo.delayStartup(), 0u);
    EXPECT_EQ(kelvo.defaultIniPath1(), "D:\\Apps\\Quivel\\KLVPDFV1.INI");
    EXPECT_EQ(kelvo.defaultIniPath2(), "D:\\Apps\\Quivel\\KLVPDFV2.INI");
  });
  ASSERT_TRUE(machine.registry().SetDword(kDataKey32, "DelayStartup", 45));
  {
    sim::ProcessScope scope(machine);
    EXPECT_EQ(ReadDelayStartup(), 45u);
  }
  Initialise([&](CKelvoCtrl& kelvo) { EXPECT_EQ(kelvo.delayStartup(), 45u); });
}

// ---- The shared section while the service runs ----------------------------------------------

struct SectionCase {
  const char* profile;
  bool exists;
};

class KelvoSharedSection : public ::testing::TestWithParam<SectionCase> {};

TEST_P(KelvoSharedSection, ExistsWhileTheServiceRunsOnASupportedWindows) {
  sim::Machine machine;
  std::string error;
  ASSERT_TRUE(sim::LoadProfile(machine, sim::ResolveProfile(GetParam().profile), error)) << error;
  // Gives the machine the code to run when the service manager launches the program by name. The
  // /inst process below runs the same main routine, but directly.
  machine.RegisterProgram("QuivelSrv.exe", [] { return QuivelSrvMain(); });
  {
    sim::ProcessSpec admin;
    admin.imagePath = quivel_test::kImagePath;
    admin.commandLine = std::string("\"") + quivel_test::kImagePath + "\" /inst";
    machine.RunProcess(admin, [] { return QuivelSrvMain(); });
  }
  // The service starts in a process of its own, so the machine must settle before another process
  // looks for the section.
  machine.Settle();

  // Another process of the product, as an authenticated user, opens it by name.
  sim::ProcessSpec user;
  user.account = sim::Account::User;
  sim::ProcessScope scope(machine, user);
  const win::HANDLE section = win::OpenFileMapping(win::FILE_MAP_READ | win::FILE_MAP_WRITE,
                                                   win::FALSE, kVRPowerSectionName);
  // On win8server the name must not resolve at all, so a null handle is a pass there. Only a
  // handle that was obtained goes on to the mapping and full-access checks.
  EXPECT_EQ(section != nullptr, GetParam().exists);
  if (section != nullptr) {
    void* view = win::MapViewOfFile(section, win::FILE_MAP_READ, 0, 0, 0);
    EXPECT_NE(view, nullptr);
    if (view != nullptr) win::UnmapViewOfFile(view);
    win::CloseHandle(section);
    // Full access is for the system and administrators only.
    EXPECT_EQ(win::OpenFileMapping(win::FILE_MAP_ALL_ACCESS, win::FALSE, kVRPowerSectionName),
              nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(Windows, KelvoSharedSection,
                         ::testing::Values(SectionCase{"default", true},
                                           SectionCase{"win8server", false}),
                         [](const auto& param) { return std::string(param.param.profile); });

}  // namespace
