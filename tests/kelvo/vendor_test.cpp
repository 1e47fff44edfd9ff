// The vendor bindings of the Kelvo control: Intel's processor performance library, the panel's
// refresh rates, the LCD driver, the thermal library and NVAPI, each on the laptops that have
// them and with each piece missing; the lid-close beep capability and its stored state.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kelvo/config_keys.h"
#include "kelvo/kelvo_ext_dll_olpwr.h"
#include "kelvo/vendor_ext_dlls.h"
#include "sim/files/filesystem.h"
#include "sim/kernel/faults.h"
#include "sim/kernel/machine.h"
#include "sim/modules/modules.h"
#include "sim/power/displays.h"
#include "sim/profiles/profile.h"
#include "sim/registry/registry.h"
#include "sim/substitutes/firmware.h"
#include "sim/substitutes/lcd_driver.h"
#include "sim/substitutes/vendor_libraries.h"

namespace {

using win::DWORD;

// The program's own folder. It is passed to the code that looks for files there, and is also where
// tests plant libraries that must not be loaded.
const std::string kFolder = "C:\\Program Files\\Varnel\\Quivel";

// Load prepares the machine and enters a process on it; the bindings are then constructed directly
// in the tests. They take no machine argument and work on the one whose process scope is current,
// so a test has to call Load, or open a scope itself, before it creates a binding.
class Vendor : public ::testing::Test {
 protected:
  void Load(const char* profile) {
    std::string error;
    ASSERT_TRUE(sim::LoadProfile(machine, sim::ResolveProfile(profile), error)) << error;
    scope = std::make_unique<sim::ProcessScope>(machine);
  }
  sim::VendorLibraries& libraries() { return machine.Area<sim::VendorLibraries>(); }
  // The lookup result is dereferenced unchecked, so the section must be one of the known library
  // kinds.
  const sim::VendorLibraryKind& Kind(const char* section) {
    return *sim::FindVendorLibraryKind(section);
  }
  // Gives the function names in call order. The library name is compared exactly, including case,
  // and the list starts at the last ClearCalls or at the beginning of the test.
  std::vector<std::string> CallsOf(const std::string& library) {
    std::vector<std::string> out;
    for (const auto& call : machine.modules().Calls()) {
      if (call.library == library) out.push_back(call.function);
    }
    return out;
  }
  // HKLM\SOFTWARE as the 32-bit service sees it on this laptop.
  std::string Software() const {
    return machine.os.architecture == win::PROCESSOR_ARCHITECTURE_INTEL
               ? "HKLM\\SOFTWARE"
               : "HKLM\\SOFTWARE\\Wow6432Node";
  }
  // 0xDEAD stands for a missing value, so a failed comparison shows at once that nothing was
  // stored.
  DWORD SystemPrefs() {
    return machine.registry()
        .GetDword(Software() + "\\INTEL\\PRPC", "SystemPrefs")
        .value_or(0xDEAD);
  }

  sim::Machine machine;
  std::unique_ptr<sim::ProcessScope> scope;
};

// ---- "PRPCUI.DLL"

TEST_F(Vendor, TheProcessorPerformanceModeFollowsTheFlagsAndTheLibrarysVersion) {
  // A usable library needs one of the top flag bits: 0x10000000 and 0x80000000 pass, 0x0FFFFFFF
  // does not. The version then picks the interface: 0x901 gives mode 2, while 0x900, a missing
  // version export or a failing query falls back to mode 1.
  struct Case {
    const char* name;
    bool installed;
    const char* variant;
    DWORD flags, version, queryResult, mode;
  } cases[] = {
      {"no library", false, "", 0x10000000, 0x901, 0, 0},
      {"flags without a top bit", true, "", 0x0FFFFFFF, 0x901, 0, 0},
      {"flags 0x10000000, no version export", true, "PRPCUI-without-PRPC_QuerySMIVersion",
       0x10000000, 0x901, 0, 1},
      {"version 0x900", true, "", 0x80000000, 0x900, 0, 1},
      {"version above 0x900", true, "", 0x10000000, 0x901, 0, 2},
      {"version query fails", true, "", 0x10000000, 0x901, 5, 1},
  };
  Load("older-prpc");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.installed) {
      ASSERT_TRUE(libraries().Install(Kind("prpc"), c.variant));
    } else {
      libraries().Uninstall(Kind("prpc"));
    }
    // Settings outlive a pass of the loop, so each row writes all of them, and does so before the
    // binding is constructed and its mode read.
    machine.registry().SetDword(Software() + "\\INTEL\\PRPC", "Flags", c.flags);
    libraries().Set(Kind("prpc"), "smiVersion", c.version);
    libraries().Set(Kind("prpc"), "queryResult", c.queryResult);
    CKelvoExtDllGSV gsv;
    EXPECT_EQ(gsv.mode(), c.mode);
    EXPECT_EQ(gsv.module() != nullptr, c.mode != 0) << "an unusable library is not kept";
    if (c.mode == 0) {
      // Without a library both calls return 0, which is neither a stored preference nor the
      // success value 1, so callers can tell it apart.
      EXPECT_EQ(gsv.GetPreference(1), 0u);
      EXPECT_EQ(gsv.SetPreferences(1, 1), 0u);
    }
  }
}

TEST_F(Vendor, TheFlagBitInterfaceReadsAndWritesOneBitPerPowerLine) {
  Load("older-prpc");  // Flags 0x10000000, version 0x800, SystemPrefs 0x10
  CKelvoExtDllGSV gsv;
  ASSERT_EQ(gsv.mode(), kPrpcModeFlagBit);
  EXPECT_EQ(gsv.GetPreference(1), 1u) << "bit 4 set: AC value 1";
  EXPECT_EQ(gsv.GetPreference(0), 2u) << "bit 0 clear: battery value 2";
  // Drops the calls made by the construction and the two reads, so the list below shows that one
  // change costs a single library call.
  machine.modules().ClearCalls();
  // A set bit means 1 and a clear bit 2. Bit 0 belongs to battery and bit 4 to mains, so battery
  // to 1 turns 0x10 into 0x11, and mains to 2 then turns 0x11 into 0x01.
  EXPECT_EQ(gsv.SetPreference(0, 1), 1u);
  EXPECT_EQ(SystemPrefs(), 0x11u);
  EXPECT_EQ(CallsOf("PRPCUI.DLL"), std::vector<std::string>{"PRPC_UpdateSettings"});
  EXPECT_EQ(gsv.SetPreference(1, 2), 1u);
  EXPECT_EQ(SystemPrefs(), 0x01u);
  // The library refusing the new settings is a failure, though they are stored.
  libraries().Set(Kind("prpc"), "updateResult", 1);
  // The registry is written before the library is told, so a return of 0 does not mean that the
  // old settings are still stored.
  EXPECT_EQ(gsv.SetPreferences(1, 1), 0u);
  EXPECT_EQ(SystemPrefs(), 0x11u);
  EXPECT_EQ(gsv.GetPreference(2), 0u) << "no such power line";
}

TEST_F(Vendor, TheTwoBitInterfaceStoresItsCodesPerPowerLine) {
  Load("older-prpc");
  // Anything above 0x900 selects the two-bit interface; the profile's flags already allow the
  // library.
  libraries().Set(Kind("prpc"), "smiVersion", 0x901);
  // The upper byte is filled so that a write touching more than its own two bits would show.
  machine.registry().SetDword(Software() + "\\INTEL\\PRPC", "SystemPrefs", 0xFF00);
  CKelvoExtDllGSV gsv;
  ASSERT_EQ(gsv.mode(), kPrpcModeTwoBits);
  EXPECT_EQ(gsv.SetPreferences(2, 4), 1u);
  // 0xFF00 + (3 << 4) + 2 is 0xFF32.
  EXPECT_EQ(SystemPrefs(), 0xFF32u) << "bits 4-5 become 3, bits 0-1 become 2, the rest stays";
  // Two bits hold four codes, and each of the four values must come back unchanged, so no two of
  // them may share a code.
  for (DWORD value : {1u, 2u, 3u, 4u}) {
    EXPECT_EQ(gsv.SetPreference(1, value), 1u);
    EXPECT_EQ(gsv.GetPreference(1), value);
  }
  EXPECT_EQ(gsv.SetPreference(0, 9), 1u);  // a value the library does not know stores 0
  // Code 0 is also the code of value 1, so the unknown 9 reads back as 1 although the call
  // reported success.
  EXPECT_EQ(gsv.GetPreference(0), 1u);
  // Without write access to the key nothing is stored and nothing is reported as done.
  machine.faults().Inject("RegOpenKeyEx", "PRPC", win::ERROR_ACCESS_DENIED);
  EXPECT_EQ(gsv.SetPreference(0, 4), 0u);
}

TEST_F(Vendor, OnlyTheSystemFoldersProcessorPerformanceLibraryIsLoaded) {
  Load("older-prpc");
  // Takes away the genuine library, so one of the planted copies is all that a search by bare file
  // name could find. The binding therefore has to ask for the system folder's path.
  libraries().Uninstall(Kind("prpc"));
  // A file of that name in the program's folder or the current directory is not Intel's.
  ASSERT_TRUE(machine.modules().Install(kFolder + "\\PRPCUI.DLL", "PRPCUI"));
  ASSERT_TRUE(machine.modules().Install("C:\\PRPCUI.DLL", "PRPCUI"));
  EXPECT_EQ(CKelvoExtDllGSV().mode(), 0u);
}

// ---- The panel's refresh rates

TEST_F(Vendor, RefreshModesNeedAtLeastTwoRatesOfThePanel) {
  // The flags are 1 for 60 Hz, 2 for 50 and 4 for 40, so 60 and 50 give 3 and 50 and 40 give 6.
  // Other rates such as 48 are skipped, and so is the 50 Hz mode at 1280x720, which is not the
  // panel's resolution. A single rate leaves no choice, so count and flags are both 0.
  struct Case {
    const char* name;
    std::vector<sim::DisplayMode> modes;
    DWORD count, flags;
  } cases[] = {
      {"60 only", {{1920, 1080, 32, 60}, {1280, 720, 32, 50}}, 0, 0},
      {"60 and 50", {{1920, 1080, 32, 60}, {1920, 1080, 32, 50}, {1920, 1080, 32, 48}}, 2, 3},
      {"all three", {{1920, 1080, 32, 60}, {1920, 1080, 32, 50}, {1920, 1080, 32, 40}}, 3, 7},
      {"50 and 40", {{1920, 1080, 32, 50}, {1920, 1080, 32, 40}}, 2, 6},
  };
  Load("default");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(machine.displays().SetModes(c.modes, c.modes.front()));
    CKelvoExtDllOEMDsp display(0);
    // The capability is reported even for the row without any counted rate, so the count has to be
    // looked at as well.
    EXPECT_EQ(display.capabilities(), kDisplayCapsRefreshRate);
    EXPECT_EQ(display.refreshModeCount(), c.count);
    EXPECT_EQ(display.refreshModeFlags(), c.flags);
    EXPECT_EQ(display.module(), nullptr);
  }
}

// ---- "\\.\LCD"

TEST_F(Vendor, TheLcdDriverCountsItsLevelsAndAnswersItsThreeRequests) {
  Load("turbo-optimus");  // levels 0, 10, ..., 100; AC 100, DC 60
  CKelvoLCDDrv lcd;
  EXPECT_EQ(lcd.supportedLevelCount(), 11u);
  ASSERT_EQ(lcd.levels().size(), 11u);
  EXPECT_EQ(lcd.levels()[3], 30);

  // The three bytes are the power line, the mains level and the battery level.
  win::BYTE current[3] = {};
  DWORD size = sizeof current;
  ASSERT_TRUE(CKelvoLCDDrv::LcdQuery(win::IOCTL_VIDEO_QUERY_DISPLAY_BRIGHTNESS, current, &size));
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(current[1], 100);
  EXPECT_EQ(current[2], 60);

  win::BYTE set[3] = {2, 0, 40};  // DC only
  size = sizeof set;
  ASSERT_TRUE(CKelvoLCDDrv::LcdQuery(win::IOCTL_VIDEO_SET_DISPLAY_BRIGHTNESS, set, &size));
  EXPECT_EQ(machine.Area<sim::LcdDriver>().DcLevel(), 40);
  EXPECT_EQ(machine.Area<sim::LcdDriver>().AcLevel(), 100);
  win::BYTE unsupported[3] = {1, 45, 0};
  size = sizeof unsupported;
  EXPECT_FALSE(CKelvoLCDDrv::LcdQuery(win::IOCTL_VIDEO_SET_DISPLAY_BRIGHTNESS, unsupported, &size));
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(machine.Area<sim::LcdDriver>().AcLevel(), 100);

  // Set again because the failed call left the shared variable at 0.
  size = sizeof current;
  EXPECT_FALSE(CKelvoLCDDrv::LcdQuery(0x230490, current, &size)) << "not one of the three";
  // Four fits one request for the levels at construction and one each for the query, the accepted
  // level and the refused one.
  EXPECT_EQ(CallsOf("LCD").size(), 4u) << "the other code never reached the device";
}

TEST_F(Vendor, WithoutTheLcdDeviceNoLevelsAreCounted) {
  Load("default");
  ASSERT_FALSE(machine.Area<sim::LcdDriver>().Present());
  CKelvoLCDDrv lcd;
  EXPECT_EQ(lcd.supportedLevelCount(), 0u);
  EXPECT_TRUE(lcd.levels().empty());
  // A driver that fails the level request counts none either.
  machine.Area<sim::LcdDriver>().SetPresent(true);
  machine.faults().Inject("DeviceIoControl", "LCD", win::ERROR_GEN_FAILURE);
  EXPECT_EQ(CKelvoLCDDrv().supportedLevelCount(), 0u);
}

// ---- "ATM.DLL"

TEST_F(Vendor, TheThermalFeatureStartsOnceAndIsSwitchedByTheThermalValue) {
  Load("older-prpc");
  // The shared binding remembers the result of the start, so the order of the calls below matters.
  CKelvoExtDllAtm& atm = GetAtmBinding();
  EXPECT_EQ(atm.Enable(), 1u) << "nothing to enable before the start";
  // The first value starts the feature and enables it; the second only enables it again, which
  // gives one start and two enables.
  atm.OnThermalValue(100);
  atm.OnThermalValue(100);
  EXPECT_EQ(CallsOf("ATM.DLL"),
            (std::vector<std::string>{"ATM_Start", "ATM_EnableFeature", "ATM_EnableFeature"}));
  // The fallback 9 is neither 0 nor 1, so a missing value can't pass for a recorded one.
  EXPECT_EQ(ReadDataDword("AdvancedATMIsCapable", 9), 1u);
  EXPECT_EQ(ReadDataDword("AdvancedATMIsEnabled", 9), 1u);
  EXPECT_EQ(libraries().Get(Kind("atm"), "enabled"), 1u);
  atm.OnThermalValue(50);
  EXPECT_EQ(ReadDataDword("AdvancedATMIsEnabled", 9), 0u);
  EXPECT_EQ(CallsOf("ATM.DLL").back(), "ATM_DisableFeature");
  EXPECT_EQ(atm.IsCapable(), 1u);
  // The three earlier calls and the disable make four: IsCapable answered from the remembered
  // start.
  EXPECT_EQ(CallsOf("ATM.DLL").size(), 4u) << "the start is not asked again";
}

TEST_F(Vendor, TheThermalFeatureIsNotCapableWithoutItsLibraryOrOnUefiFirmware) {
  // Each row has one obstacle. On UEFI, for example, the library is present and its start would
  // succeed, so the firmware type alone makes the feature not capable.
  struct Case {
    const char* name;
    bool library;
    DWORD uefi, startResult;
    const char* variant;
  } cases[] = {
      {"no ATM.DLL", false, 0, 0, ""},
      {"UEFI firmware", true, 1, 0, ""},
      {"the start fails", true, 0, 2, ""},
      {"no start export", true, 0, 0, "ATM-without-ATM_Start"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new machine for each row, so no recorded value or logged call from the row before can
    // satisfy a check. The fixture's own machine is not used here.
    sim::Machine fresh;
    std::string error;
    ASSERT_TRUE(sim::LoadProfile(fresh, sim::ResolveProfile("older-prpc"), error)) << error;
    sim::ProcessScope process(fresh);
    auto& libs = fresh.Area<sim::VendorLibraries>();
    if (c.library) {
      ASSERT_TRUE(libs.Install(*sim::FindVendorLibraryKind("atm"), c.variant));
    } else {
      libs.Uninstall(*sim::FindVendorLibraryKind("atm"));
    }
    libs.Set(*sim::FindVendorLibraryKind("atm"), "startResult", c.startResult);
    fresh.Area<sim::Firmware>().Set("uefi", c.uefi);
    // A local binding instead of the shared one, which would carry its start result from row to
    // row.
    CKelvoExtDllAtm atm;
    EXPECT_EQ(atm.IsCapable(), 0u);
    EXPECT_EQ(ReadDataDword("AdvancedATMIsCapable", 9), 0u) << "the result is recorded";
    atm.OnThermalValue(100);
    // After a refused start Enable returns 0, unlike the 1 it gives before any start was tried.
    EXPECT_EQ(atm.Enable(), 0u);
    for (const auto& call : fresh.modules().Calls()) {
      EXPECT_NE(call.function, "ATM_EnableFeature");
    }
  }
}

// ---- NVAPI

TEST_F(Vendor, NvapiIsAvailableOnlyWithTheLibraryAndAnNvidiaGpu) {
  Load("turbo-optimus");
  {
    // The block ends the binding's life, so the unload it makes on destruction is already in the
    // log when the next check reads it.
    CKelvoExtDllNvapi nvapi;
    EXPECT_EQ(nvapi.available(), 1u);
    EXPECT_NE(nvapi.Function(win::kNvapiOptimusStateId), nullptr);
  }
  EXPECT_EQ(CallsOf("nvapi.dll").back(), "NvAPI_Unload") << "unloaded with the binding";

  libraries().Set(Kind("nvapi"), "gpu", 0);
  EXPECT_EQ(CKelvoExtDllNvapi().available(), 0u);
  // The GPU is put back before the library is removed, so the next failure has only the library as
  // its cause.
  libraries().Set(Kind("nvapi"), "gpu", 1);
  libraries().Uninstall(Kind("nvapi"));
  // Only the system folder's library counts.
  ASSERT_TRUE(machine.modules().Install(kFolder + "\\nvapi.dll", "nvapi"));
  CKelvoExtDllNvapi missing;
  EXPECT_EQ(missing.available(), 0u);
  // Looking up a function without the library gives null and doesn't fail, so callers have to
  // check the pointer.
  EXPECT_EQ(missing.Function(win::kNvapiOptimusStateId), nullptr);
}

TEST_F(Vendor, AnAirplaneModeChangeIsToldToTheGraphicsDriverThroughNvapi) {
  Load("turbo-optimus");
  const CKelvoExtDllOlpwr firmware(kFolder);
  EXPECT_EQ(firmware.SetAirplaneMode(1), 0u);
  EXPECT_EQ(libraries().Get(Kind("nvapi"), "airplaneOn"), 1u);
  // Needed because the loop checks arguments only on a matching call; with no such call it would
  // pass without testing anything.
  bool told = false;
  for (const auto& call : machine.modules().Calls()) {
    if (call.function == "NvAPI_0xF4C863AC") {
      EXPECT_EQ(call.arguments, (std::vector<std::string>{"0x00010008", "1"}));
      told = true;
    }
  }
  EXPECT_TRUE(told);
  // Switching back must reach the driver as well, or it would keep the 1 from the first change.
  EXPECT_EQ(firmware.SetAirplaneMode(0), 0u);
  EXPECT_EQ(libraries().Get(Kind("nvapi"), "airplaneOn"), 0u);
}

// ---- The lid-close beep

TEST_F(Vendor, TheLidBeepCapabilityAndStoredStateComeFromTheKeyAndTheIniFile) {
  // This profile has both the registry key and the ini file, which are read separately: the
  // capability from the key, the stored state from the file in the given folder.
  Load("older-prpc");
  EXPECT_EQ(ReadLidBeepCapability(), 1u);
  EXPECT_EQ(ReadLidBeepIniState(kFolder), 1u);
}

TEST_F(Vendor, ALaptopWithoutTheLidBeepKeyOrFileReadsZero) {
  Load("default");
  // A missing key or file is not an error but reads as 0, the same as a feature that is off.
  EXPECT_EQ(ReadLidBeepCapability(), 0u);
  EXPECT_EQ(ReadLidBeepIniState(kFolder), 0u);
}

}  // namespace
