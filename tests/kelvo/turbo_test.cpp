// Turbo boost per processor generation, and the two graphics checks behind it: on the modern
// laptop (Sandy Bridge or later, Intel graphics, an Optimus GPU), the older one (Westmere) and
// the default laptop, inside the service's session and outside it.
#include "kelvo/intel_turbo_boost.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kelvo/kelvo_ctrl.h"
#include "sim/kernel/faults.h"
#include "sim/kernel/machine.h"
#include "sim/modules/modules.h"
#include "sim/power/power.h"
#include "sim/power/power_schemes.h"
#include "sim/profiles/profile.h"
#include "sim/registry/registry.h"
#include "sim/substitutes/firmware.h"
#include "sim/substitutes/intel_graphics.h"
#include "sim/substitutes/vendor_libraries.h"
#include "sim/substitutes/zentra_pm_driver.h"
#include "win/powrprof.h"

namespace {

using win::DWORD;

// Each test gets its own simulated machine. Load fills it from a profile, enters a process on it
// and builds the control; until then scope and ctrl are null, so Load comes first in every test.
// The helpers then change the machine underneath, and the turbo object under test finds the
// changed state through its own queries, which lets a test flip one condition at a time.
class Turbo : public ::testing::Test {
 protected:
  // A failed ASSERT leaves only Load, not the calling test, so after an unusable profile the test
  // goes on with scope and ctrl still null. Session 0 stands for the service's own session, the
  // default 1 for a user's.
  void Load(const char* profile, DWORD session = 1) {
    std::string error;
    ASSERT_TRUE(sim::LoadProfile(machine, sim::ResolveProfile(profile), error)) << error;
    sim::ProcessSpec setup;
    setup.sessionId = session;
    scope = std::make_unique<sim::ProcessScope>(machine, setup);
    ctrl = std::make_unique<CKelvoCtrl>();
  }
  sim::ZentraPmDriver& driver() { return machine.Area<sim::ZentraPmDriver>(); }
  // The words are read, changed and written back as a set, so the others keep the values the
  // profile gave them.
  void SetThermalState(DWORD state) {
    auto words = driver().Words();
    words.thermalState = state;
    driver().SetWords(words);
  }
  // Changes the Balanced scheme only, and only the value for one power source: ac true is mains,
  // false is battery. A result of 0 is success.
  void SetMaximumThrottle(bool ac, DWORD percent) {
    ASSERT_EQ(machine.Area<sim::PowerSchemes>().WriteIndex(
                  ac, &win::GUID_TYPICAL_POWER_SAVINGS, &win::GUID_PROCESSOR_SETTINGS_SUBGROUP,
                  &win::GUID_PROCESSOR_THROTTLE_MAXIMUM, percent),
              0u);
  }
  void SetVendor(const char* section, const char* name, DWORD value) {
    machine.Area<sim::VendorLibraries>().Set(*sim::FindVendorLibraryKind(section), name, value);
  }
  // The driver's log also holds queries, so only the requests that switch turbo are picked out, in
  // the order sent. The log grows through a test: a count taken later includes the earlier
  // switches.
  std::vector<sim::ZentraPmRequest> SetRequests() {
    std::vector<sim::ZentraPmRequest> out;
    for (const auto& r : driver().Requests()) {
      if (r.code == sim::zentrapm::kSetConfiguredModes) out.push_back(r);
    }
    return out;
  }
  void SetBiosBuildId(const char* id) {
    machine.registry().SetString("HKLM\\SOFTWARE\\Varnel\\Quivel\\Setup", "BIOSBuildID", id);
  }

  // Members are destroyed in reverse order, so the control goes first, then the process, and last
  // the machine that the process was given by reference.
  sim::Machine machine;
  std::unique_ptr<sim::ProcessScope> scope;
  std::unique_ptr<CKelvoCtrl> ctrl;
};

TEST_F(Turbo, InsideTheServicesSessionThereIsNoTurboControl) {
  Load("turbo-optimus", 0);
  auto turbo = CreateTurboBoost(*ctrl);
  EXPECT_EQ(turbo->GetArchitecture(), kTurboNoControl);
  EXPECT_FALSE(turbo->IsCpuTurboActive());
  EXPECT_FALSE(turbo->IsGfxTurboActive());
  EXPECT_EQ(turbo->GetCpuTurboPercent(), 0u);
  EXPECT_EQ(turbo->GetGfxTurboPercent(), 0u);
  EXPECT_EQ(turbo->GetCurrentCpuPercent(), 0u);
  EXPECT_EQ(turbo->GetCurrentGfxPercent(), 0u);
  // Clears what the creation and the getters may have asked of the driver, so the check below is
  // about the two switch commands alone. The module call log is not cleared and therefore covers
  // the whole life of the object.
  driver().ClearRequests();
  turbo->EnableTurbo();
  turbo->DisableTurbo();
  EXPECT_TRUE(driver().Requests().empty()) << "the switch commands send nothing";
  EXPECT_TRUE(machine.modules().Calls().empty()) << "not even the firmware is asked";
}

TEST_F(Turbo, OutsideTheServicesSessionTheSameLaptopHasFullControl) {
  // Same profile as the test before; only the session differs, so the session alone decides
  // between no control and full control.
  Load("turbo-optimus", 1);
  auto turbo = CreateTurboBoost(*ctrl);
  ASSERT_EQ(turbo->GetArchitecture(), kTurboSandyBridgeOrLater);
  EXPECT_TRUE(turbo->IsCpuTurboActive());
  EXPECT_TRUE(turbo->IsGfxTurboActive()) << "Balanced on mains: graphics power plan 1";
  EXPECT_EQ(turbo->GetCpuTurboPercent(), 150u);    // 36 / 24
  EXPECT_EQ(turbo->GetGfxTurboPercent(), 200u);    // 22 / 11
  // The results are whole percentages, so the multiplication has to come before the division: 30 *
  // 100 / 24 is 125 and 16 * 100 / 11 is 145, while dividing first would give 1 and then 100 for
  // both.
  EXPECT_EQ(turbo->GetCurrentCpuPercent(), 125u);  // 30 / 24
  EXPECT_EQ(turbo->GetCurrentGfxPercent(), 145u);  // 16 / 11, truncated

  turbo->DisableTurbo();
  // The same object is asked again after each switch, so the active state has to be read anew from
  // the driver and not kept from the construction.
  EXPECT_FALSE(turbo->IsCpuTurboActive()) << "the driver now reports turbo switched off";
  turbo->EnableTurbo();
  EXPECT_TRUE(turbo->IsCpuTurboActive());
  const auto sets = SetRequests();
  ASSERT_EQ(sets.size(), 2u);
  // Off and on differ in bit 16 only: it is set in 0x00011111 and clear in 0x00001111. The lower
  // half, 0x1111, is the same in both.
  EXPECT_EQ(sets[0].input, 0x00011111u);
  EXPECT_EQ(sets[1].input, 0x00001111u);
}

TEST_F(Turbo, TheGenerationComesFromTheFirmwareLibrary) {
  // Only an architecture of exactly 1, read from a working library, selects the newer class. The
  // values 0 and 2, a missing library and a missing export all end at the older one.
  struct Case {
    const char* name;
    bool installed;
    std::string variant;
    DWORD cpuArch, architecture;
  } cases[] = {
      {"Sandy Bridge or later", true, "DOVUZ32E", 1, kTurboSandyBridgeOrLater},
      {"Westmere or earlier", true, "DOVUZ32E", 0, kTurboWestmereOrEarlier},
      {"no generation", true, "DOVUZ32E", 2, kTurboWestmereOrEarlier},
      {"no library", false, "", 1, kTurboWestmereOrEarlier},
      {"no architecture export", true, sim::FirmwareLibraryWithout("SM_GetIntelCpuArchitecture"), 1,
       kTurboWestmereOrEarlier},
  };
  Load("turbo-optimus");
  auto& firmware = machine.Area<sim::Firmware>();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.installed) {
      ASSERT_TRUE(firmware.Install(c.variant));
    } else {
      firmware.Uninstall();
    }
    // Set even when the library is gone: the last two rows carry 1, which would select the newer
    // class if it could be read, so their result comes from the missing piece.
    firmware.Set("cpuArch", c.cpuArch);
    EXPECT_EQ(CreateTurboBoost(*ctrl)->GetArchitecture(), c.architecture);
  }
}

TEST_F(Turbo, NewerTurboIsActiveOnlyAtFullThrottleWithATurboAboveBaseAndNotSwitchedOff) {
  Load("turbo-optimus");
  // Each row after the first breaks one condition. 0x03000000 is the good state 0x01000000 with
  // bit 25 added, and a turbo ratio of 24 equals the base ratio, so there is nothing above the
  // base to reach.
  struct Case {
    const char* name;
    DWORD thermalState, throttle, turboRatio;
    bool active;
  } cases[] = {
      {"all good", 0x01000000, 100, 36, true},
      {"switched off", 0x03000000, 100, 36, false},
      {"throttle 90", 0x01000000, 90, 36, false},
      {"turbo ratio equals base", 0x01000000, 100, 24, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetThermalState(c.thermalState);
    SetMaximumThrottle(true, c.throttle);
    machine.Area<sim::Firmware>().Set("turboRatio", c.turboRatio);
    CSandyBridgeTurboBoost turbo(*ctrl);
    EXPECT_EQ(turbo.IsCpuTurboActive(), c.active);
  }
  driver().SetPresent(false);
  CSandyBridgeTurboBoost turbo(*ctrl);
  EXPECT_FALSE(turbo.IsCpuTurboActive()) << "no driver, no turbo";
  EXPECT_FALSE(turbo.IsGfxTurboActive());
  turbo.DisableTurbo();
  // The loop above only reads, so an empty list means that DisableTurbo gave up before sending
  // anything.
  EXPECT_TRUE(SetRequests().empty());
}

TEST_F(Turbo, TheEightBMachineOnBatteryBlocksTurboForItsGraphics) {
  Load("turbo-optimus");
  // Full throttle on battery too, or the battery rows would already fail on the throttle condition
  // and show nothing about the graphics.
  SetMaximumThrottle(false, 100);
  // Writes the battery value into the same Balanced scheme; with it in place the battery rows can
  // expect graphics turbo.
  machine.registry().SetDword(
      "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Power\\User\\PowerSchemes\\"
      "381b4222-f694-41f0-9685-ff5bb260df2e\\44f3beca-a7c0-460e-9df2-bb8b99e0cba6\\"
      "3619c3f2-afb2-4afc-b0e9-e7fef372de36",
      "DCSettingIndex", 2);
  // The block needs both the exact build id "8B" and battery power. Then a failed graphics query
  // turns off both turbos, while an active Optimus turns off only the CPU's. On mains, or with the
  // id "8b", the same failure and the same Optimus state change nothing.
  struct Case {
    const char* name;
    const char* biosId;
    bool onBattery, featureQueryFails, optimus;
    bool cpu, gfx;
  } cases[] = {
      {"8B on battery, Optimus in use", "8B", true, false, true, false, true},
      {"8B on battery, no Optimus", "8B", true, false, false, true, true},
      {"8B on battery, graphics query fails", "8B", true, true, false, false, false},
      {"8B on mains", "8B", false, true, true, true, true},
      {"8b is not 8B", "8b", true, true, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetBiosBuildId(c.biosId);
    machine.power().SetAcLine(c.onBattery ? 0 : 1);
    machine.Area<sim::IntelGraphics>().Set("queryError", c.featureQueryFails ? 1 : 0);
    SetVendor("nvapi", "optimusActive", c.optimus ? 1 : 0);
    CSandyBridgeTurboBoost turbo(*ctrl);
    // The failure is recorded in every row that has one, also on mains, so the flag alone does not
    // mean that turbo is blocked.
    EXPECT_EQ(turbo.graphicsQueryFailed(), c.featureQueryFails ? 1u : 0u);
    EXPECT_EQ(turbo.IsCpuTurboActive(), c.cpu);
    EXPECT_EQ(turbo.IsGfxTurboActive(), c.gfx);
  }
}

TEST_F(Turbo, PercentagesOfAZeroBaseAreZero) {
  Load("turbo-optimus");
  // hfmRatio is the divisor of the CPU percentages and rp1 that of the graphics ones. A zero in
  // either must give 0 percent and not a division by zero.
  machine.Area<sim::Firmware>().Set("hfmRatio", 0);
  machine.Area<sim::Firmware>().Set("rp1", 0);
  {
    CSandyBridgeTurboBoost turbo(*ctrl);
    EXPECT_EQ(turbo.GetCpuTurboPercent(), 0u);
    EXPECT_EQ(turbo.GetGfxTurboPercent(), 0u);
    EXPECT_EQ(turbo.GetCurrentCpuPercent(), 0u);
    EXPECT_EQ(turbo.GetCurrentGfxPercent(), 0u);
  }
  // A firmware without the current-ratio function reads a current ratio of 0.
  ASSERT_TRUE(machine.Area<sim::Firmware>().Install(
      sim::FirmwareLibraryWithout("SM_GetCurrentRatioOfCpuFrequency")));
  // The base is valid again, so the 0 expected next comes from the current ratio, 0 * 100 / 24,
  // and not from the check for a zero base.
  machine.Area<sim::Firmware>().Set("hfmRatio", 24);
  EXPECT_EQ(CSandyBridgeTurboBoost(*ctrl).GetCurrentCpuPercent(), 0u);
}

TEST_F(Turbo, TheSwitchCarriesTheConfiguredModesAndTheStatesModeBit) {
  Load("turbo-optimus");
  // The usual 0x01000000 with bit 28 added.
  SetThermalState(0x11000000);
  CSandyBridgeTurboBoost turbo(*ctrl);
  turbo.DisableTurbo();
  turbo.EnableTurbo();
  auto sets = SetRequests();
  ASSERT_EQ(sets.size(), 2u);
  // Bit 28 of the state arrives as bit 18 of the input: 0x00011111 + 0x00040000 is 0x00051111.
  // Enabling keeps that bit and drops bit 16, which leaves 0x00041111.
  EXPECT_EQ(sets[0].input, 0x00051111u);
  EXPECT_EQ(sets[1].input, 0x00041111u);
  // Either query failing sends nothing.
  machine.faults().Inject("DeviceIoControl", "ZentraPmDrv 0x2224A8", win::ERROR_GEN_FAILURE);
  turbo.DisableTurbo();
  // The two earlier requests are still in the log, so an unchanged count means the third switch
  // sent nothing.
  EXPECT_EQ(SetRequests().size(), 2u);
}

TEST_F(Turbo, OlderTurboNeedsTheGraphicsFeatureFullThrottleThermalModesAndTheDriversWord) {
  Load("older-prpc");  // thermal state 0x03000000: available, switched off
  // The older turbo also depends on the control's thermal modes, so they are loaded, and checked
  // to exist, before any condition is tried.
  ctrl->Initialize();
  ASSERT_GT(ctrl->thermalModeCount(), 0u);
  CWestmereOrEarlierTurboBoost turbo(*ctrl);
  EXPECT_EQ(turbo.GetArchitecture(), kTurboWestmereOrEarlier);
  EXPECT_FALSE(turbo.IsCpuTurboActive()) << "bit 25 set";
  SetThermalState(0x01000000);
  EXPECT_TRUE(turbo.IsCpuTurboActive()) << "bit 24 set and bit 25 clear";
  SetThermalState(0x00000000);
  EXPECT_FALSE(turbo.IsCpuTurboActive()) << "no scheme record decides otherwise";
  // Back to the passing state before the next condition is broken, here and after the throttle, so
  // each failure has one cause.
  SetThermalState(0x01000000);
  SetMaximumThrottle(true, 80);
  EXPECT_FALSE(turbo.IsCpuTurboActive());
  SetMaximumThrottle(true, 100);
  machine.Area<sim::IntelGraphics>().Set("featureOn", 0);
  EXPECT_FALSE(turbo.IsCpuTurboActive());
  // In NLS mode the graphics feature counts as enabled without asking the driver.
  machine.registry().SetString("HKLM\\SOFTWARE\\Varnel\\KELVOV\\Data\\NLS", "", "1");
  // featureOn is still 0, so only the NLS value can have turned the answer. The object was built
  // before that value was written, so the mode is looked up on the call.
  EXPECT_TRUE(turbo.IsCpuTurboActive());
  // The older class reports no graphics turbo and a percentage of 0 even while its CPU turbo is
  // active.
  EXPECT_FALSE(turbo.IsGfxTurboActive());
  EXPECT_EQ(turbo.GetCpuTurboPercent(), 0u);
}

TEST_F(Turbo, TheIntelGraphicsChecksFindThePanelAndReadItsFeatureWords) {
  Load("turbo-optimus");
  auto& graphics = machine.Area<sim::IntelGraphics>();
  EXPECT_EQ(CIntelGraphicsPowerSettings::QueryIntelGraphicsFeature(), 1u);
  EXPECT_TRUE(CIntelGraphicsPowerSettings::IsIntelGraphicsFeatureEnabled());
  // The second field names the graphics setting that the row changes. Index 3 is the last one
  // searched: a panel there is found, one at 4 is not.
  struct Case {
    const char* name;
    const char* value;
    DWORD setting;
    bool enabled;
  } cases[] = {
      {"panel on the second display device", "display", 2, true},
      {"panel at index 3", "displayIndex", 3, true},
      {"panel beyond index 3", "displayIndex", 4, false},
      {"panel inactive", "displayStatus", 1, false},
      {"not a panel", "displayType", 1, false},
      {"feature switched off", "featureOn", 0, false},
      {"no feature", "feature", 0, false},
      {"driver refuses the query", "queryError", 5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row puts the old value back, so it starts from the profile's working panel and tests
    // one change.
    const DWORD before = *graphics.Get(c.value);
    graphics.Set(c.value, c.setting);
    EXPECT_EQ(CIntelGraphicsPowerSettings::IsIntelGraphicsFeatureEnabled(), c.enabled);
    graphics.Set(c.value, before);
  }
  graphics.SetInstalled(false);
  EXPECT_EQ(CIntelGraphicsPowerSettings::QueryIntelGraphicsFeature(), 0u);
  EXPECT_FALSE(CIntelGraphicsPowerSettings::IsIntelGraphicsFeatureEnabled());
}

TEST_F(Turbo, OptimusIsActiveOnlyWithNvapiReportingTheDiscreteGpu) {
  Load("turbo-optimus");
  EXPECT_TRUE(CNVIDIAOptimus::IsOptimusActive());
  // The library stays installed and only its answer changes, so having NVAPI is not enough for
  // Optimus to count as active.
  SetVendor("nvapi", "optimusActive", 0);
  EXPECT_FALSE(CNVIDIAOptimus::IsOptimusActive());
}

TEST_F(Turbo, TheDefaultLaptopHasNoneOfTheVendorPieces) {
  Load("default");
  EXPECT_FALSE(CNVIDIAOptimus::IsOptimusActive());
  EXPECT_EQ(CIntelGraphicsPowerSettings::QueryIntelGraphicsFeature(), 0u);
  EXPECT_FALSE(CIntelGraphicsPowerSettings::IsIntelGraphicsFeatureEnabled());
  auto turbo = CreateTurboBoost(*ctrl);
  // The factory still returns an object when it can't learn the generation, so callers need no
  // null check; the older class then reports turbo as inactive.
  EXPECT_EQ(turbo->GetArchitecture(), kTurboWestmereOrEarlier) << "no firmware library";
  EXPECT_FALSE(turbo->IsCpuTurboActive());
}

}  // namespace
