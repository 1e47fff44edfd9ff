// The firmware library's binding: loaded by full path from the install folder, each entry
// looked up at its call, the record words its wrappers read and write, and what a missing
// library or entry answers.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/quivel_sleep.h"
#include "kelvo/kelvo_ext_dll_olpwr.h"
#include "kelvo/vendor_ext_dlls.h"
#include "sim/files/filesystem.h"
#include "sim/kernel/machine.h"
#include "sim/modules/modules.h"
#include "sim/profiles/profile.h"
#include "sim/registry/registry.h"
#include "sim/substitutes/firmware.h"

namespace {

using win::DWORD;

// Has no trailing backslash, so file names are appended with one of their own.
const std::string kFolder = "C:\\Program Files\\Varnel\\Quivel";

// This fixture starts the process in SetUp, before a test has installed a library. Tests therefore
// install the library first and create the binding afterwards.
class Firmware : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(sim::LoadProfile(machine, sim::ResolveProfile("default"), error)) << error;
    scope = std::make_unique<sim::ProcessScope>(machine);
  }
  sim::Firmware& firmware() { return machine.Area<sim::Firmware>(); }
  // Counts since the last ClearCalls, so a test clears the list right before the call it wants to
  // count.
  std::size_t CallsOf(const std::string& function) {
    std::size_t n = 0;
    for (const auto& call : machine.modules().Calls()) n += call.function == function ? 1 : 0;
    return n;
  }

  sim::Machine machine;
  std::unique_ptr<sim::ProcessScope> scope;
};

// There are two kinds of failure answer. The capability and mode readers and SetAirplaneMode give
// 0, while SetCpuPerformanceMode, IsUefi and GetLcdBrightnessStatus give kFirmwareUnavailable. The
// simulated clock must not move, since the waits between brightness attempts make sense only when
// there is an entry to call again.
TEST_F(Firmware, WithoutTheLibraryEveryCallAnswersUnavailable) {
  ASSERT_FALSE(firmware().Installed());
  const CKelvoExtDllOlpwr binding(kFolder);
  EXPECT_EQ(binding.module(), nullptr);
  EXPECT_EQ(binding.status(), kFirmwareUnavailable);
  EXPECT_EQ(binding.GetFanCapability(), 0u);
  EXPECT_EQ(binding.GetFanMode(), 0u);
  EXPECT_EQ(binding.GetAirplaneMode(), 0u);
  EXPECT_EQ(binding.SetAirplaneMode(1), 0u);
  EXPECT_EQ(binding.SetCpuPerformanceMode(2), kFirmwareUnavailable);
  EXPECT_EQ(binding.IsUefi(), kFirmwareUnavailable);
  EXPECT_EQ(binding.GetSoundCapability(), 0u);
  win::BYTE record[16] = {};
  const sim::Ticks before = machine.Now();
  EXPECT_EQ(binding.GetLcdBrightnessStatus(record), kFirmwareUnavailable);
  EXPECT_EQ(machine.Now(), before) << "nothing to retry";
}

// Whether the library was loaded can be told from module(), not from status(), which reads
// kFirmwareUnavailable even after a successful load.
TEST_F(Firmware, OnlyTheInstallFoldersLibraryIsLoaded) {
  // A library of that name elsewhere on the search path is not the product's.
  ASSERT_TRUE(machine.modules().Install("C:\\Windows\\System32\\DOVUZ32E.DLL", "DOVUZ32E"));
  EXPECT_EQ(CKelvoExtDllOlpwr(kFolder).module(), nullptr);
  ASSERT_TRUE(firmware().Install());
  const CKelvoExtDllOlpwr binding(kFolder);
  EXPECT_NE(binding.module(), nullptr);
  EXPECT_EQ(binding.status(), kFirmwareUnavailable) << "the status word never changes";
  EXPECT_EQ(binding.IsUefi(), 1u);
}

TEST_F(Firmware, AnEntryMissingFromTheLibraryAnswersUnavailableAndTheOthersWork) {
  ASSERT_TRUE(firmware().Install(sim::FirmwareLibraryWithout("SM_IsUEFI")));
  {
    // The inner block ends this binding before a library lacking a different entry is installed in
    // the same place.
    const CKelvoExtDllOlpwr binding(kFolder);
    EXPECT_EQ(binding.IsUefi(), kFirmwareUnavailable);
    EXPECT_EQ(binding.GetFanCapability(), 7u);
  }
  ASSERT_TRUE(firmware().Install(sim::FirmwareLibraryWithout("SM_GetLCDBrightnessStatus")));
  const CKelvoExtDllOlpwr other(kFolder);
  win::BYTE record[16] = {};
  EXPECT_EQ(other.GetLcdBrightnessStatus(record), kFirmwareUnavailable);
  EXPECT_EQ(other.IsUefi(), 1u);
}

TEST_F(Firmware, BrightnessIsTriedFiveTimesTwentyMillisecondsApart) {
  ASSERT_TRUE(firmware().Install());
  const CKelvoExtDllOlpwr binding(kFolder);
  // Each failed attempt is followed by a 20 ms wait, the last one included. Four failures cost 4 *
  // 20 = 80 ms and the fifth call succeeds; with seven the binding gives up after five calls and 5
  // * 20 = 100 ms, and returns the firmware's own failure status, 1.
  struct Case {
    DWORD failures;
    DWORD status;
    std::size_t calls;
    sim::Ticks waited;
  } cases[] = {{0, 0, 1, 0}, {4, 0, 5, 80 * sim::kTicksPerMs}, {7, 1, 5, 100 * sim::kTicksPerMs}};
  for (const Case& c : cases) {
    firmware().Set("failures", c.failures);
    machine.modules().ClearCalls();
    const sim::Ticks before = machine.Now();
    win::BYTE record[16] = {};
    EXPECT_EQ(binding.GetLcdBrightnessStatus(record), c.status) << c.failures;
    EXPECT_EQ(CallsOf("SM_GetLCDBrightnessStatus"), c.calls) << c.failures;
    EXPECT_EQ(machine.Now() - before, c.waited) << c.failures;
  }
}

TEST_F(Firmware, FanAirplaneAndProcessorWordsAreReadAndWritten) {
  ASSERT_TRUE(firmware().Install());
  const CKelvoExtDllOlpwr binding(kFolder);
  firmware().Set("fanCaps", 5);
  firmware().Set("fanMode", 2);
  EXPECT_EQ(binding.GetFanCapability(), 5u);
  // The firmware's fan mode is reported plus one, so 2 becomes 3 and 0 is left to mean no known
  // mode. The out-of-range 7 gives that 0.
  EXPECT_EQ(binding.GetFanMode(), 3u);
  firmware().Set("fanMode", 7);
  EXPECT_EQ(binding.GetFanMode(), 0u);
  // With fan control switched off the capability is 0, although the firmware still holds the 5 set
  // above.
  firmware().Set("fan", 0);
  EXPECT_EQ(binding.GetFanCapability(), 0u);

  EXPECT_EQ(binding.SetCpuPerformanceMode(3), 0u);
  EXPECT_EQ(firmware().Get("cpuMode"), 2u);
  EXPECT_EQ(binding.SetCpuPerformanceMode(9), 0u) << "sent as mode 0";
  EXPECT_EQ(firmware().Get("cpuMode"), 0u);

  EXPECT_EQ(binding.SetAirplaneMode(1), 0u);
  EXPECT_EQ(firmware().Get("airplaneOn"), 1u);
  EXPECT_EQ(binding.GetAirplaneMode(), 1u);
  // SetAirplaneMode answers 0 here both when it changes the mode and when it does not, so the test
  // has to look at the recorded calls and at the firmware's own value.
  firmware().Set("airplane", 0);
  machine.modules().ClearCalls();
  EXPECT_EQ(binding.SetAirplaneMode(0), 0u);
  EXPECT_EQ(CallsOf("SM_SetAirplaneModeStatus"), 0u) << "no control, no change";
  EXPECT_EQ(firmware().Get("airplaneOn"), 1u);
}

// The four processor performance modes 1 to 4 are the firmware's 0 to 3; any other mode is sent as
// the firmware's 0.
TEST_F(Firmware, ProcessorPerformanceModesOneToFourAreTheFirmwaresZeroToThree) {
  ASSERT_TRUE(firmware().Install());
  const CKelvoExtDllOlpwr binding(kFolder);
  const std::pair<DWORD, DWORD> cases[] = {{1, 0}, {2, 1}, {3, 2}, {4, 3}, {0, 0}, {5, 0}};
  for (const auto& [mode, sent] : cases) {
    SCOPED_TRACE(mode);
    // None of the rows sends 7, so a call that never reached the firmware cannot pass for one that
    // sent 0.
    firmware().Set("cpuMode", 7);
    EXPECT_EQ(binding.SetCpuPerformanceMode(mode), 0u);
    EXPECT_EQ(firmware().Get("cpuMode"), sent);
  }
}

TEST_F(Firmware, InNlsModeAirplaneModeComesFromTheProductsKey) {
  ASSERT_TRUE(firmware().Install());
  const std::string nls = "HKLM\\SOFTWARE\\Wow6432Node\\Varnel\\KELVOV\\Data\\NLS";
  machine.registry().SetString(nls, "", "1");
  machine.registry().SetString(nls, "NLSAirplane", "1");
  // The firmware says off while the registry says on, so the answer 1 can only have come from the
  // registry. The call count confirms that the firmware was not asked.
  firmware().Set("airplaneOn", 0);
  machine.modules().ClearCalls();
  EXPECT_EQ(CKelvoExtDllOlpwr(kFolder).GetAirplaneMode(), 1u);
  EXPECT_EQ(CallsOf("SM_GetAirplaneModeStatus"), 0u);
}

// The result is made of two bits: 1 for the firmware's sound and 2 for the lid beep, which needs
// both the firmware's lidBeep and the CapaLidBeep registry value. The steps give 1, then 1 + 2 =
// 3, then 2 without sound, and 0 once the firmware drops the lid beep, although the registry value
// is still set.
TEST_F(Firmware, SoundCapabilityNeedsTheMachinesLidBeepToo) {
  ASSERT_TRUE(firmware().Install());
  const CKelvoExtDllOlpwr binding(kFolder);
  EXPECT_EQ(binding.GetSoundCapability(), 1u);
  machine.registry().SetDword("HKLM\\SOFTWARE\\Wow6432Node\\Zentra\\ZentraPM", "CapaLidBeep", 1);
  // The state the product stored matches the firmware's: nothing to tell the DBC service.
  machine.files().WriteFile(kFolder + "\\Lidbeep.ini", "[LidCloseBeep]\r\nStatus=1\r\n");
  EXPECT_EQ(binding.GetSoundCapability(), 3u);
  firmware().Set("sound", 0);
  EXPECT_EQ(binding.GetSoundCapability(), 2u);
  firmware().Set("lidBeep", 0);
  EXPECT_EQ(binding.GetSoundCapability(), 0u);
}

TEST_F(Firmware, WithoutAnInstallFolderNothingIsTakenFromTheDrivesRoot) {
  // Whoever may put files at the root of the drive puts the product's names there.
  ASSERT_TRUE(machine.modules().Install("C:\\DOVUZ32E.DLL", "DOVUZ32E"));
  ASSERT_TRUE(machine.modules().Install("C:\\ATM.DLL", "ATM"));
  ASSERT_TRUE(machine.files().WriteFile("C:\\Lidbeep.ini", "[LidCloseBeep]\nStatus=1\n"));
  ASSERT_TRUE(machine.files().WriteFile("C:\\Lullstop.exe", "not the sleep tool"));
  ASSERT_TRUE(machine.registry().SetString("HKLM\\SOFTWARE\\Varnel\\Quivel\\Path", "", ""));
  machine.modules().ClearCalls();

  // Made twice so that the log check at the end can show that the second refusal adds no second
  // line.
  EXPECT_EQ(CKelvoExtDllOlpwr("").module(), nullptr);
  EXPECT_EQ(CKelvoExtDllOlpwr("").module(), nullptr);
  EXPECT_EQ(ReadLidBeepIniState(""), 0u);
  CKelvoExtDllAtm atm;
  EXPECT_EQ(atm.IsCapable(), 0u);
  LaunchSleep();
  machine.Settle();
  // The front() in the message runs only when the expectation fails, and the list then has at
  // least one entry.
  EXPECT_TRUE(machine.modules().Calls().empty()) << machine.modules().Calls().front().function;
  for (const auto& [image, command] : machine.Launches())
    EXPECT_EQ(image.find("Lullstop"), std::string::npos);

  const std::string log =
      machine.files().ReadFile("C:\\ProgramData\\Varnel\\Quivel\\KLVQUIV.log").value_or("");
  for (const char* name : {"DOVUZ32E.DLL", "ATM.DLL", "Lidbeep.ini", "Lullstop.exe"}) {
    const std::string line = std::string("The install folder is not set: ") + name + " is not used";
    // If the line is missing, at + 1 wraps around to 0 and the second search covers the whole log
    // again, so only the first expectation fails.
    const auto at = log.find(line);
    EXPECT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find(line, at + 1), std::string::npos) << "once per process";
  }
}

TEST(LidBeepIni, TheStatusIsReadLikeAPrivateProfile) {
  sim::Machine machine;
  sim::ProcessScope scope(machine);
  // Only the section named LidCloseBeep counts, in upper or lower case, and the number ends at the
  // first character that is not a digit, so 12abc gives 12. A missing section and an empty file
  // give 0.
  struct Case {
    const char* text;
    DWORD state;
  } cases[] = {{"[LidCloseBeep]\nStatus=1\n", 1},
               {"[lidclosebeep]\n  status = 0\n", 0},
               {"[Other]\nStatus=1\n[LidCloseBeep]\nStatus=12abc\n", 12},
               {"[Other]\nStatus=1\n", 0},
               {"", 0}};
  // One process reads the same path again after each rewrite, so this also shows that
  // ReadLidBeepIniState does not keep an earlier answer.
  for (const Case& c : cases) {
    machine.files().WriteFile("C:\\P\\Lidbeep.ini", c.text);
    EXPECT_EQ(ReadLidBeepIniState("C:\\P"), c.state) << c.text;
  }
  // A missing file gives the same 0 as a stored 0, so a caller cannot tell the two apart.
  EXPECT_EQ(ReadLidBeepIniState("C:\\Missing"), 0u);
}

}  // namespace
