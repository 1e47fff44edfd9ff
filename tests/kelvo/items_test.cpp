// The scheme extension items: their value names and defaults, the decimal text they store, the
// capabilities they keep, and what applying a scheme does to the hardware behind each.
#include "kelvo/kelvo_ps_ext_items.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "kelvo/kelvo_ctrl.h"
#include "kelvo/kelvo_ext_dll_olpwr.h"
#include "kelvo/vendor_ext_dlls.h"
#include "kelvo/zentra_pm_drv.h"
#include "powerscheme/kelvo_ext_dll.h"
#include "powerscheme/kelvo_scheme_registry.h"
#include "sim/files/filesystem.h"
#include "sim/kernel/faults.h"
#include "sim/kernel/machine.h"
#include "sim/modules/modules.h"
#include "sim/power/power.h"
#include "sim/profiles/profile.h"
#include "sim/registry/registry.h"
#include "sim/substitutes/firmware.h"
#include "sim/substitutes/zentra_pm_driver.h"
#include "win/file_mapping.h"
#include "win/power.h"
#include "win/process_create.h"
#include "win/registry.h"
#include "win/window.h"

namespace {

using win::DWORD;
using win::LONG;

// The GUID of Windows' own Balanced plan, so a Kelvo scheme made from it has a Windows scheme
// behind it to mirror.
constexpr const char* kBalanced = "381B4222-F694-41F0-9685-FF5BB260DF2E";
// The default value of this key switches NLS mode: "1" is on and "0" is off, as SetNls writes it.
constexpr const char* kNlsKey = "HKLM\\SOFTWARE\\Wow6432Node\\Varnel\\KELVOV\\Data\\NLS";

class Items : public ::testing::Test {
 protected:
  // The order matters: the profile fills the machine, the process enters it, and the firmware
  // library object is then made inside that process. Tests that install the simulated firmware
  // later have to make this object again.
  void Load(const char* profile) {
    std::string error;
    ASSERT_TRUE(sim::LoadProfile(machine, sim::ResolveProfile(profile), error)) << error;
    scope = std::make_unique<sim::ProcessScope>(machine);
    firmware = std::make_unique<CKelvoExtDllOlpwr>("C:\\Program Files\\Varnel\\Quivel");
  }
  // Balanced as a Kelvo scheme: its id.
  LONG MakeScheme() {
    // The id belongs to the scheme table and is what the items take in place of the GUID. Making
    // it also leaves one value, the id, in the scheme's registry record.
    CGuid balanced;
    balanced.FromString(kBalanced);
    return static_cast<LONG>(CPowerSchemeTable::Instance().NewId(balanced));
  }
  // The 32-bit product's view of HKLM\SOFTWARE: Wow6432Node on a 64-bit Windows.
  std::string SchemeKeyPath() const {
    // Tests look at the registry from outside the process, where no redirection happens, so the
    // path has to spell out the 32-bit view itself.
    const bool wow64 = machine.os.architecture != win::PROCESSOR_ARCHITECTURE_INTEL;
    return std::string(wow64 ? "HKLM\\SOFTWARE\\Wow6432Node" : "HKLM\\SOFTWARE") +
           "\\Varnel\\KELVOV\\PowerSchemes\\" + kBalanced;
  }
  // Writes past the items, straight into the scheme's record, as if the value had been stored
  // earlier or by someone else.
  void Store(const char* name, const std::string& text) {
    ASSERT_TRUE(machine.registry().SetString(SchemeKeyPath(), name, text));
  }
  void SetNls(bool on) { ASSERT_TRUE(machine.registry().SetString(kNlsKey, "", on ? "1" : "0")); }
  void SetAc(bool ac) { machine.power().SetAcLine(ac ? 1 : 0); }
  sim::ZentraPmDriver& driver() { return machine.Area<sim::ZentraPmDriver>(); }
  // Counts requests by code, so a test can tell a state that was sent again from one that was left
  // alone.
  int CountRequests(DWORD code) {
    int n = 0;
    for (const auto& r : driver().Requests()) n += r.code == code ? 1 : 0;
    return n;
  }
  // Matches the function name in whatever library it was called; tests clear the calls or take a
  // count beforehand when earlier ones would disturb the result.
  int CountCalls(const std::string& function) {
    int n = 0;
    for (const auto& c : machine.modules().Calls()) n += c.function == function ? 1 : 0;
    return n;
  }

  // Members are destroyed from the last to the first: the firmware object goes while its process
  // still exists, and the process goes before the machine.
  sim::Machine machine;
  std::unique_ptr<sim::ProcessScope> scope;
  std::unique_ptr<CKelvoExtDllOlpwr> firmware;
};

// ---- Names, defaults and storage ------------------------------------------------------------

struct NameCase {
  const char* label;
  // Receives the fixture's firmware object; factories of items that need another driver or library
  // ignore it and pass null.
  std::function<std::unique_ptr<CKelvoPSExtItem>(CKelvoExtDllOlpwr*)> make;
  const char* acName;
  const char* dcName;
  // What an item answers when nothing, or an empty text, is stored for that power line.
  LONG acDefault, dcDefault;
};

// A null driver or library is deliberate: names, defaults and storage must work without hardware.
// An item made so may report no capability, which the test allows for.
const NameCase kNameCases[] = {
    {"LCDBright", [](auto* fw) { return std::make_unique<CKelvoPseLCDBright>(fw); },
     "DISP_BRTNESS_AC", "DISP_BRTNESS_DC", 7, 1},
    {"LCDBrightOS", [](auto*) { return std::make_unique<CKelvoPseLCDBrightOS>(nullptr); },
     "DISP_BRTNESS_AC", "DISP_BRTNESS_DC", 7, 1},
    {"CPUSpeedWinXP",
     [](auto* fw) { return std::make_unique<CKelvoPseCPUSpeedforWinXP>(fw, nullptr); },
     "CPU_SPEED_AC", "CPU_SPEED_DC", 1, 2},
    {"CPUSpeedGSV", [](auto*) { return std::make_unique<CKelvoPseCPUSpeedforGSV>(nullptr); },
     "CPU_SPEED_AC", "CPU_SPEED_DC", 1, 2},
    {"OptiScheme", [](auto*) { return std::make_unique<CKelvoPseOptiScheme>(nullptr, nullptr); },
     "OPTI_FANCONTROL_AC", "OPTI_FANCONTROL_DC", 2, 2},
    {"FANSpeed", [](auto* fw) { return std::make_unique<CKelvoPseFANSpeed>(fw); }, "FAN_SPEED_AC",
     "FAN_SPEED_DC", 2, 2},
    {"LCDBrightIdle", [](auto*) { return std::make_unique<CKelvoPseLCDBrightIdle>(); },
     "BRTNESS_WHEN_IDLE_AC", "BRTNESS_WHEN_IDLE_DC", 7, 1},
    {"BrightnessTimer",
     [](auto*) { return std::make_unique<CKelvoPseIdleTime>(IdleTimer::Brightness); },
     "BRTNESS_IDLE_TIMER_AC", "BRTNESS_IDLE_TIMER_DC", 0, 0},
    {"RefreshTimer",
     [](auto*) { return std::make_unique<CKelvoPseIdleTime>(IdleTimer::RefreshRate); },
     "RRATE_IDLE_TIMER_AC", "RRATE_IDLE_TIMER_DC", 0, 0},
    {"RefreshRateIdle", [](auto*) { return std::make_unique<CKelvoPseRefreshRateIdle>(); },
     "RRATE_WHEN_IDLE_AC", "RRATE_WHEN_IDLE_DC", 0, 2},
    {"C4", [](auto*) { return std::make_unique<CKelvoPseC4>(nullptr); }, "C4_AC", "C4_DC", 0, 0},
    {"AutoOdd", [](auto*) { return std::make_unique<CKelvoPseAutoOddDisabling>(); }, "AUTO_ODD_AC",
     "AUTO_ODD_DC", 0, 0},
    {"Airplane", [](auto* fw) { return std::make_unique<CKelvoPseAirplaneMode>(fw); },
     "AIRPLANE_MODE_AC", "AIRPLANE_MODE_DC", 0, 0},
    {"GpuSwitch", [](auto*) { return std::make_unique<CKelvoPseGpuSwitch>(); }, "GPU_SWITCH_AC",
     "GPU_SWITCH_DC", 0, 0},
};

class ItemNames : public Items, public ::testing::WithParamInterface<NameCase> {};

// One run per row of the table, each with a fresh machine. The steps build on one another: nothing
// stored, then empty texts, then a write over those empty texts.
TEST_P(ItemNames, StoreDecimalTextUnderTheirNamesAndReadMissingOrEmptyAsDefaults) {
  const NameCase& c = GetParam();
  Load("default");
  const LONG id = MakeScheme();
  auto item = c.make(firmware.get());
  EXPECT_STREQ(item->acValueName(), c.acName);
  EXPECT_STREQ(item->dcValueName(), c.dcName);

  // Nothing stored: the defaults (the scheme's Windows side has no say here for items that do
  // not mirror a Windows setting).
  CKelvoExtDllPmpiForVista pmpi;
  {
    win::ScopedKey key(pmpi.OpenSchemeKey(static_cast<DWORD>(id), win::KEY_READ));
    ASSERT_NE(key.Get(), nullptr);
    // The prefix test leaves out the three labels that begin with LCDBright. Reading a brightness
    // or Windows XP CPU speed item can bring in the Windows scheme's value, so the table's default
    // need not be the answer.
    if (std::string(c.label).rfind("LCDBright", 0) != 0 &&
        std::string(c.label) != "CPUSpeedWinXP") {
      EXPECT_EQ(item->ReadValue(key.Get(), kAcIndex), c.acDefault);
      EXPECT_EQ(item->ReadValue(key.Get(), kDcIndex), c.dcDefault);
    }
  }
  // Stored for all the items, including those whose reading is skipped, because the last checks
  // expect an empty text wherever nothing gets written.
  Store(c.acName, "");
  Store(c.dcName, "");
  if (std::string(c.label).rfind("LCDBright", 0) != 0 && std::string(c.label) != "CPUSpeedWinXP") {
    EXPECT_EQ(item->ReadSchemeValue(kAcIndex, id), c.acDefault) << "an empty value";
    EXPECT_EQ(item->ReadSchemeValue(kDcIndex, id), c.dcDefault);
  }

  // Written as decimal text with its terminator, whatever the item's own meaning; an item
  // whose capability reads 0 (no library or driver behind it here) writes nothing.
  item->SetCapability(0x102);
  // Read back instead of taken from the argument, since an item without its driver may still
  // report 0.
  const bool capable = item->GetCapability() != 0;
  {
    win::ScopedKey key(pmpi.OpenSchemeKey(static_cast<DWORD>(id), win::KEY_READ | win::KEY_WRITE));
    ASSERT_NE(key.Get(), nullptr);
    CKelvoPSExtItem& base = *item;
    // The qualified name bypasses any override, so the plain storing is tested alone and no
    // Windows scheme is touched. -2 shows that the sign is stored too.
    EXPECT_EQ(base.CKelvoPSExtItem::WriteValues(key.Get(), id, 3, -2), capable ? 1 : 0);
  }
  // With no capability the empty text from before is still there, which proves that nothing was
  // written and not merely that 0 was returned.
  EXPECT_EQ(machine.registry().GetString(SchemeKeyPath(), c.acName), capable ? "3" : "");
  EXPECT_EQ(machine.registry().GetString(SchemeKeyPath(), c.dcName), capable ? "-2" : "");
}

// The labels become part of the test names, so they must be unique and hold nothing but letters
// and digits.
INSTANTIATE_TEST_SUITE_P(Classes, ItemNames, ::testing::ValuesIn(kNameCases),
                         [](const auto& param) { return std::string(param.param.label); });

// Leading blanks are skipped, reading stops at the first character that is no digit, and text
// without a number gives 0. Numbers out of range stop at the ends of a 32-bit LONG, so 99999999999
// becomes 2147483647.
TEST_F(Items, StoredTextIsReadAsTheCLibraryReadsANumber) {
  Load("default");
  const LONG id = MakeScheme();
  CKelvoPseC4 c4(nullptr);
  const std::pair<const char*, LONG> cases[] = {{"1", 1},
                                                {"  12", 12},
                                                {"-3", -3},
                                                {"4x", 4},
                                                {"abc", 0},
                                                {"", 0},
                                                {"99999999999", 2147483647},
                                                {"-99999999999", -2147483647 - 1}};
  for (const auto& [text, value] : cases) {
    Store("C4_DC", text);
    EXPECT_EQ(c4.ReadSchemeValue(kDcIndex, id), value) << '"' << text << '"';
  }
  // A text longer than the 32-byte buffer is not read: the default.
  Store("FAN_SPEED_AC", "1234567890123456789");
  CKelvoPseFANSpeed fan(firmware.get());
  EXPECT_EQ(fan.ReadSchemeValue(kAcIndex, id), 2);
}

// The base class stands in where a machine has no such item. Callers can treat it like any other:
// it answers 0 and touches neither registry nor hardware.
TEST_F(Items, APlaceholderHasNoCapabilityAndDoesNothing) {
  Load("default");
  const LONG id = MakeScheme();
  CKelvoPSExtItem placeholder;
  // The argument is handed back but not kept, as the next line shows.
  EXPECT_EQ(placeholder.SetCapability(5), 5);
  EXPECT_EQ(placeholder.GetCapability(), 0);
  CKelvoExtDllPmpiForVista pmpi;
  // Opened for writing, so the 0 from WriteValues is the item's own decision and not a lack of
  // access.
  win::ScopedKey key(pmpi.OpenSchemeKey(static_cast<DWORD>(id), win::KEY_READ | win::KEY_WRITE));
  EXPECT_EQ(placeholder.WriteValues(key.Get(), id, 1, 1), 0);
  EXPECT_EQ(placeholder.ReadSchemeValue(kAcIndex, id), 0);
  EXPECT_EQ(placeholder.ApplyScheme(id, 0), 0);
  EXPECT_EQ(placeholder.ApplyScheme(id, 1), 0);
  EXPECT_EQ(placeholder.GetCurrentValue(kAcIndex), 0);
  EXPECT_EQ(placeholder.SetCurrentValue(kAcIndex, 3), 0);
  DWORD values = 0;
  DWORD size = 0;
  win::RegQueryInfoKey(key.Get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values,
                       nullptr, &size, nullptr, nullptr);
  // MakeScheme wrote that one value; a second would mean the placeholder had stored something.
  EXPECT_EQ(values, 1u) << "only the scheme id";
}

// No scheme with id 77 was made. The answer is then 0 and not the fan's default of 2, which is
// kept for a scheme that opens but lacks the value.
TEST_F(Items, AnUnopenableSchemeGivesZero) {
  Load("default");
  CKelvoPseFANSpeed fan(firmware.get());
  // With a capability set, the missing call to the firmware can only be due to the scheme.
  fan.SetCapability(7);
  EXPECT_EQ(fan.ReadSchemeValue(kAcIndex, 77), 0);
  EXPECT_EQ(fan.ApplySchemeValue(77), 0);
  EXPECT_EQ(CountCalls("SM_SetFANControlStatus"), 0);
}

// ---- Capabilities ---------------------------------------------------------------------------

struct NlsCase {
  const char* label;
  std::function<std::unique_ptr<CKelvoPSExtItem>()> make;
};

// Gives the items that share the NLS rule one test body; the parameter differs from NameCase in
// that its factories need no firmware.
class NlsCapability : public Items, public ::testing::WithParamInterface<NlsCase> {};

// The same item is asked twice with the same 0. The answer turns from 0 to 1 with the registry
// value, so the mode is looked up anew and not fixed when the item is made.
TEST_P(NlsCapability, IsOneInNlsModeWhateverTheHardwareSays) {
  Load("default");
  auto item = GetParam().make();
  SetNls(false);
  EXPECT_EQ(item->SetCapability(0), 0);
  EXPECT_EQ(item->GetCapability(), 0);
  SetNls(true);
  EXPECT_EQ(item->SetCapability(0), 1);
  EXPECT_EQ(item->GetCapability(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Items, NlsCapability,
    ::testing::Values(
        NlsCase{"C4", [] { return std::make_unique<CKelvoPseC4>(nullptr); }},
        NlsCase{"AutoOdd", [] { return std::make_unique<CKelvoPseAutoOddDisabling>(); }},
        NlsCase{"Airplane", [] { return std::make_unique<CKelvoPseAirplaneMode>(nullptr); }},
        NlsCase{"GpuSwitch", [] { return std::make_unique<CKelvoPseGpuSwitch>(); }}),
    [](const auto& param) { return std::string(param.param.label); });

// The counterpart of NlsCapability: these two return the capability they were given even with NLS
// mode on.
TEST_F(Items, TheFanAndBrightnessItemsKeepTheirCapabilityInNlsMode) {
  Load("default");
  SetNls(true);
  CKelvoPseFANSpeed fan(firmware.get());
  EXPECT_EQ(fan.SetCapability(0), 0);
  CKelvoPseLCDBright bright(firmware.get());
  // A brightness item counts as initialised from its first SetCapability on, not from its
  // construction.
  EXPECT_EQ(bright.initialised(), 0);
  EXPECT_EQ(bright.SetCapability(15), 15);
  EXPECT_EQ(bright.initialised(), 1);
}

// Either 0x100 or 0x2 is enough for 4, and both together still give 4. Other bits such as 0x10 and
// 0x20 give 0, although SetCapability hands back the full number in all cases.
TEST_F(Items, TheWindowsXpCpuSpeedReportsFourWithThePolicyOrFirmwareBit) {
  Load("default");
  const std::pair<LONG, LONG> cases[] = {{0x100, 4}, {0x2, 4},  {0x102, 4},
                                         {0x10, 0},  {0x20, 0}, {0, 0}};
  for (const auto& [capability, reported] : cases) {
    // A new item per case, so no bit of the case before can remain.
    CKelvoPseCPUSpeedforWinXP item(firmware.get(), nullptr);
    EXPECT_EQ(item.SetCapability(capability), capability);
    EXPECT_EQ(item.GetCapability(), reported) << std::hex << capability;
  }
}

TEST_F(Items, TheProcessorPerformanceItemSetsBothPreferencesOnlyWhenBothAreStored) {
  Load("older-prpc");  // the library in its one-bit mode, both lines at 1 and 2
  const LONG id = MakeScheme();
  CKelvoExtDllGSV gsv;
  // The rest relies on this mode: the capability of 2 below is twice its number.
  ASSERT_EQ(gsv.mode(), kPrpcModeFlagBit);
  CKelvoPseCPUSpeedforGSV item(&gsv);
  EXPECT_EQ(item.GetCapability(), 2) << "twice the mode";
  EXPECT_EQ(item.GetCurrentValue(kAcIndex), 1);
  EXPECT_EQ(item.GetCurrentValue(kDcIndex), 2);

  // One line alone is not applied: the item needs the pair, so the mains value stays at 1 until
  // the battery value exists too.
  Store("CPU_SPEED_AC", "2");
  EXPECT_EQ(item.ApplySchemeValue(id), 0) << "the battery value is missing";
  EXPECT_EQ(item.GetCurrentValue(kAcIndex), 1);
  Store("CPU_SPEED_DC", "1");
  // Both lines swap in one step, from 1 and 2 to 2 and 1, which could not pass if just one of them
  // were sent.
  EXPECT_EQ(item.ApplySchemeValue(id), 1);
  EXPECT_EQ(item.GetCurrentValue(kAcIndex), 2);
  EXPECT_EQ(item.GetCurrentValue(kDcIndex), 1);
  EXPECT_EQ(item.SetCurrentValue(kDcIndex, 2), 1);
  EXPECT_EQ(item.GetCurrentValue(kDcIndex), 2);
}

// The item's values lie one above the firmware's modes: value 1 is mode 0 and value 3 is mode 2.
TEST_F(Items, WithoutThePolicyBitTheWindowsXpCpuSpeedIsTheFirmwaresPerformanceMode) {
  Load("turbo-optimus");
  CKelvoPseCPUSpeedforWinXP item(firmware.get(), nullptr);
  item.SetCapability(0x2);
  EXPECT_EQ(item.GetCapability(), 4);
  EXPECT_EQ(item.GetCurrentValue(kAcIndex), 1) << "mode 0";
  // Here 0 is the firmware's own status for success, whereas other items return 1 when they have
  // applied a value.
  EXPECT_EQ(item.SetCurrentValue(kAcIndex, 3), 0) << "the firmware's status";
  EXPECT_EQ(machine.Area<sim::Firmware>().Get("cpuMode"), 2u);
  // Set through the mains index and read through the battery one: the firmware keeps a single mode
  // for both lines.
  EXPECT_EQ(item.GetCurrentValue(kDcIndex), 3);

  // Without the firmware bit nothing is sent.
  CKelvoPseCPUSpeedforWinXP policyOnly(firmware.get(), nullptr);
  // 0x100 makes the item capable but does not give it the firmware's mode. SetCurrentValue answers
  // 1 and ApplyValues 0, and the mode stays at 2 in both.
  policyOnly.SetCapability(0x100);
  EXPECT_EQ(policyOnly.SetCurrentValue(kAcIndex, 1), 1);
  EXPECT_EQ(policyOnly.ApplyValues(1, 1), 0);
  EXPECT_EQ(machine.Area<sim::Firmware>().Get("cpuMode"), 2u);
}

// ---- Thermal modes --------------------------------------------------------------------------

TEST(ThermalModes, ValuesMapToTheDriversModePairs) {
  // The four pairs the driver knows. The letters are used in the table below and in the messages
  // of the thermal item's test.
  const ThermalMode A{1, 1}, B{0, 0}, C{0, 1}, D{1, 0};
  struct Case {
    LONG value;
    DWORD modes;
    LONG cpuSpeed;
    ThermalMode mode;
  };
  const Case cases[] = {
      {1, 2, 1, A}, {2, 2, 1, B},   {2, 2, 4, B},   {100, 2, 1, B}, {0, 2, 1, A}, {1, 4, 1, A},
      {2, 4, 3, B}, {2, 4, 4, B},   {2, 4, 1, D},   {2, 4, 2, D},   {2, 4, 0, D}, {3, 4, 1, C},
      {4, 4, 1, D}, {100, 4, 3, B}, {100, 4, 1, D}, {0, 4, 1, A},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ThermalModeOfValue(c.value, c.modes, c.cpuSpeed), c.mode)
        << "value " << c.value << ", " << c.modes << " modes, CPU speed " << c.cpuSpeed;
  }
}

TEST_F(Items, TheThermalItemSendsBothLinesModesWithTheStateBitsAndReadsThemBack) {
  Load("turbo-optimus");
  const LONG id = MakeScheme();
  // The words are copied, changed and put back whole, so the profile's other driver values stay as
  // they are.
  auto words = driver().Words();
  words.thermalState = 0x13000000;  // turbo available, turbo off, mode bit
  driver().SetWords(words);
  CKelvoZentraPMDrv drv;
  ASSERT_EQ(drv.ThermalModeCount(), 2u);
  CKelvoPseOptiScheme thermal(&drv, nullptr);
  EXPECT_EQ(thermal.GetCapability(), 2);
  Store("OPTI_FANCONTROL_AC", "1");
  Store("OPTI_FANCONTROL_DC", "2");
  EXPECT_EQ(thermal.ApplySchemeValue(id), 1);
  // The two set bits are the mains pair 1, 1; the battery pair 0, 0 adds none. The mask leaves out
  // the upper half of the word.
  EXPECT_EQ(driver().Words().configuredModes & 0xFFFFu, 0x0011u) << "AC mode A, DC mode B";
  EXPECT_EQ(thermal.GetCurrentValue(kAcIndex), 1);
  EXPECT_EQ(thermal.GetCurrentValue(kDcIndex), 2);
  EXPECT_EQ(thermal.SetCurrentValue(kDcIndex, 1), 1);
  EXPECT_EQ(thermal.GetCurrentValue(kDcIndex), 1);
  // Both lines are sent together, so changing the battery's value must carry the mains value along
  // unchanged.
  EXPECT_EQ(thermal.GetCurrentValue(kAcIndex), 1);
}

TEST_F(Items, AThermalChangeIsAnnouncedToTheBackgroundWindowOnceAValueWasSeen) {
  Load("turbo-optimus");
  const LONG id = MakeScheme();
  win::WNDCLASS windowClass;
  // The default procedure does nothing with the message; the test itself takes it from the queue.
  windowClass.lpfnWndProc = &win::DefWindowProc;
  // The announcement looks for a window of this class, so the class and the window must exist
  // before the first apply.
  windowClass.lpszClassName = kKelvoBkGndWindow;
  ASSERT_NE(win::RegisterClass(&windowClass), 0);
  const win::HWND window = win::CreateWindowEx(0, kKelvoBkGndWindow, kKelvoBkGndWindow, 0, 0, 0, 0,
                                               0, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(window, nullptr);
  CKelvoZentraPMDrv drv;
  CKelvoPseOptiScheme thermal(&drv, nullptr);
  // Fixes which stored value is applied, so the test needs to store the mains value alone.
  SetAc(true);
  win::MSG message;

  Store("OPTI_FANCONTROL_AC", "1");
  // The first value is remembered but not announced, since there is nothing yet to compare it
  // with.
  thermal.ApplyScheme(id, 0);
  EXPECT_EQ(thermal.lastThermalValue(), 1);
  EXPECT_FALSE(win::PeekMessage(&message, window, 0, 0, win::PM_REMOVE)) << "the first value seen";
  thermal.ApplyScheme(id, 0);
  EXPECT_FALSE(win::PeekMessage(&message, window, 0, 0, win::PM_REMOVE)) << "unchanged";
  Store("OPTI_FANCONTROL_AC", "2");
  thermal.ApplyScheme(id, 0);
  // PM_REMOVE takes the message out, so a later look at the queue finds new messages and not this
  // one.
  ASSERT_TRUE(win::PeekMessage(&message, window, 0, 0, win::PM_REMOVE));
  EXPECT_EQ(message.message, kThermalSchemeChangedMessage);
  EXPECT_EQ(thermal.lastThermalValue(), 2);

  // With check: a scheme that differs from the driver's modes is only marked changed; the
  // thermal library's value 100 is never compared.
  Store("OPTI_FANCONTROL_AC", "1");
  // Taken before the checked apply, because the applies above have already sent requests.
  const int sent = CountRequests(sim::zentrapm::kSetConfiguredModes);
  // The driver stands at 2 and the scheme says 1. The check returns 0 and marks the item changed,
  // leaving it to the caller to decide what to do.
  EXPECT_EQ(thermal.ApplyScheme(id, 1), 0);
  EXPECT_EQ(thermal.changed(), 1);
  EXPECT_EQ(CountRequests(sim::zentrapm::kSetConfiguredModes), sent);
  Store("OPTI_FANCONTROL_AC", "100");
  // 100 skips the comparison, so the scheme is applied, the result is 1 and the mark is cleared
  // again.
  EXPECT_EQ(thermal.ApplyScheme(id, 1), 1);
  EXPECT_EQ(thermal.changed(), 0);
  win::DestroyWindow(window);
}

TEST_F(Items, TheWindowsXpCpuSpeedFollowsTheThrottlePolicyOfTheWindowsScheme) {
  Load("default");
  const LONG id = MakeScheme();
  CKelvoExtDllPmpiForVista pmpi;
  CKelvoPseCPUSpeedforWinXP item(firmware.get(), &pmpi);
  // The policy bit alone: the item then works through Windows' throttle policy and not through the
  // firmware.
  item.SetCapability(0x100);
  // Written: the Kelvo values and Windows' throttle policy (3 constant, 4 degrade).
  {
    // The inner block closes the key before Windows' side is read back.
    win::ScopedKey key(pmpi.OpenSchemeKey(static_cast<DWORD>(id), win::KEY_READ | win::KEY_WRITE));
    ASSERT_EQ(item.WriteValues(key.Get(), id, 3, 4), 1);
  }
  win::MACHINE_PROCESSOR_POWER_POLICY policy{};
  ASSERT_NE(pmpi.ReadProcessorPwrScheme(static_cast<DWORD>(id), &policy), 0u);
  // Kelvo value 3 is written as throttle 1 and value 4 as throttle 2. In the other direction,
  // throttle 3 is read further down as value 2.
  EXPECT_EQ(policy.ProcessorPolicyAc.DynamicThrottle, 1) << "constant";
  EXPECT_EQ(policy.ProcessorPolicyDc.DynamicThrottle, 2) << "degrade";

  // Windows' side changed elsewhere (adaptive on battery): the Kelvo scheme follows on read.
  policy.ProcessorPolicyDc.DynamicThrottle = 3;
  // Just the battery side was changed in the structure, so the mains side is written back as it
  // was read and must still give 3.
  ASSERT_NE(pmpi.WriteProcessorPwrScheme(static_cast<DWORD>(id), &policy), 0u);
  EXPECT_EQ(item.ReadSchemeValue(kAcIndex, id), 3);
  EXPECT_EQ(item.ReadSchemeValue(kDcIndex, id), 2);
  // Reading has a side effect: the stored 4 is replaced by the value that Windows' scheme now
  // stands for.
  EXPECT_EQ(machine.registry().GetString(SchemeKeyPath(), "CPU_SPEED_DC"), "2");
  // The active scheme's value is the current one.
  ASSERT_EQ(pmpi.SetActivePwrScheme(static_cast<DWORD>(id), nullptr, nullptr), 1u);
  // Current means the active Windows scheme, so Balanced had to be made active first.
  EXPECT_EQ(item.GetCurrentValue(kDcIndex), 2);
}

// ---- Brightness and the idle-dimming task ---------------------------------------------------

TEST_F(Items, BrightnessItemsLeaveThePanelAloneWhileTheIdleTaskRuns) {
  Load("brightness-firmware");
  const LONG id = MakeScheme();
  auto& fw = machine.Area<sim::Firmware>();
  // 5 differs from all the levels used below (9, 3 and 2), so a panel that was touched shows.
  ASSERT_TRUE(fw.Set("level", 5));

  // Runs the same steps for the firmware item and the one that goes through Windows; the second is
  // a kind of the first and fits the same pointer.
  for (bool os : {false, true}) {
    std::unique_ptr<CKelvoPseLCDBright> item =
        os ? std::make_unique<CKelvoPseLCDBrightOS>(nullptr)
           : std::make_unique<CKelvoPseLCDBright>(firmware.get());
    item->SetCapability(15);
    // Written into the Kelvo scheme and the Windows scheme it stands for.
    {
      CKelvoExtDllPmpiForVista pmpi;
      win::ScopedKey key(
          pmpi.OpenSchemeKey(static_cast<DWORD>(id), win::KEY_READ | win::KEY_WRITE));
      ASSERT_EQ(item->WriteValues(key.Get(), id, 9, 3), 1);
    }
    EXPECT_EQ(item->ReadSchemeValue(kAcIndex, id), 9);
    EXPECT_EQ(item->ReadSchemeValue(kDcIndex, id), 3);
    // The idle task is recognised by the existence of this named section. Nothing is written into
    // it, so its name is what counts.
    const win::HANDLE section = win::CreateFileMapping(
        win::INVALID_HANDLE_VALUE, nullptr, win::PAGE_READWRITE, 0, 64, kIdleTaskSection);
    ASSERT_NE(section, nullptr);
    // All four ways to the panel are tried while the section exists. Each answers 0 and the level
    // stays at 5.
    EXPECT_EQ(item->ApplySchemeValue(id), 0);
    EXPECT_EQ(item->ApplyScheme(id, 0), 0);
    EXPECT_EQ(item->SetCurrentValue(kAcIndex, 2), 0);
    EXPECT_EQ(item->ApplyValues(2, 2), 0);
    EXPECT_EQ(fw.Get("level"), 5u) << (os ? "OS item" : "firmware item");
    // Closing the one handle removes the section and its name, which to the items means that the
    // task has ended.
    win::CloseHandle(section);

    // The task gone, the scheme's level for the power line reaches the panel.
    SetAc(true);
    // The same call that was refused above now works, so the section was the reason. On mains the
    // level becomes 9, and on battery 3.
    EXPECT_NE(item->ApplySchemeValue(id), 0);
    EXPECT_EQ(fw.Get("level"), 9u);
    SetAc(false);
    EXPECT_NE(item->ApplyScheme(id, 0), 0);
    EXPECT_EQ(fw.Get("level"), 3u);
    // Puts the starting level back for the second pass of the loop.
    ASSERT_TRUE(fw.Set("level", 5));
  }
}

TEST_F(Items, TheOsBrightnessItemsCheckReportsSuccessWithoutApplying) {
  Load("brightness-firmware");
  const LONG id = MakeScheme();
  Store("DISP_BRTNESS_AC", "9");
  auto& fw = machine.Area<sim::Firmware>();
  ASSERT_TRUE(fw.Set("level", 5));
  CKelvoPseLCDBrightOS item(nullptr);
  item.SetCapability(15);
  SetAc(true);
  // The scheme says 9 and the panel is at 5, yet the answer is 1. The fan item in the same
  // position answers 0 and marks itself changed.
  EXPECT_EQ(item.ApplyScheme(id, 1), 1);
  EXPECT_EQ(fw.Get("level"), 5u);
}

TEST_F(Items, BrightnessFollowsTheWindowsSchemeItStandsFor) {
  Load("default");  // Windows 10: the scheme's display brightness is the panel's
  const LONG id = MakeScheme();
  Store("DISP_BRTNESS_AC", "2");
  Store("DISP_BRTNESS_DC", "2");
  CKelvoPseLCDBright item(firmware.get());
  item.SetCapability(15);
  // The numbers depend on the profile's Windows scheme, so the test does not name them. Both are
  // read first, and the stored texts must then agree with what was returned.
  const LONG ac = item.ReadSchemeValue(kAcIndex, id);
  const LONG dc = item.ReadSchemeValue(kDcIndex, id);
  // The Kelvo scheme now holds what Windows' scheme says.
  EXPECT_EQ(machine.registry().GetString(SchemeKeyPath(), "DISP_BRTNESS_AC"), std::to_string(ac));
  EXPECT_EQ(machine.registry().GetString(SchemeKeyPath(), "DISP_BRTNESS_DC"), std::to_string(dc));
}

// The counterpart of following Windows: when its scheme cannot be read, the stored pair answers
// and is not overwritten with defaults or zeros.
TEST_F(Items, AWindowsSchemeThatCannotBeReadLeavesTheStoredValuesAsTheyWere) {
  Load("default");
  const LONG id = MakeScheme();
  CKelvoExtDllPmpiForVista pmpi;
  CKelvoPseLCDBright brightness(firmware.get());
  brightness.SetCapability(15);
  CKelvoPseCPUSpeedforWinXP cpu(firmware.get(), &pmpi);
  cpu.SetCapability(0x100);
  struct Case {
    CKelvoPSExtItem* item;
    const char* name;
  } cases[] = {{&brightness, "DISP_BRTNESS"}, {&cpu, "CPU_SPEED"}};
  // The failure is tied to Balanced's GUID, the Windows scheme that this test's Kelvo scheme
  // stands for.
  machine.faults().Inject("PowerSchemeRead", kBalanced, win::ERROR_ACCESS_DENIED);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ac = std::string(c.name) + "_AC";
    const std::string dc = std::string(c.name) + "_DC";
    // 4 and 2 differ from each other, so values swapped between the lines would show.
    Store(ac.c_str(), "4");
    Store(dc.c_str(), "2");
    EXPECT_EQ(c.item->ReadSchemeValue(kAcIndex, id), 4);
    EXPECT_EQ(c.item->ReadSchemeValue(kDcIndex, id), 2);
    EXPECT_EQ(machine.registry().GetString(SchemeKeyPath(), ac), "4");
    EXPECT_EQ(machine.registry().GetString(SchemeKeyPath(), dc), "2");
  }
}

// A brightness written into a Kelvo scheme reaches the Windows scheme it stands for, which is
// made active again only when it is the active one; an id of no scheme reaches no Windows scheme,
// not even one whose record has no id.
TEST_F(Items, WrittenBrightnessReachesOnlyTheSchemeOfItsIdAndAppliesOnlyTheActiveOne) {
  Load("default");
  const LONG balanced = MakeScheme();
  CGuid saver;
  saver.FromString("A1841308-3541-4FAB-BC81-F71556F20B4A");
  const LONG saverId = static_cast<LONG>(CPowerSchemeTable::Instance().NewId(saver));
  // Ids are handed out in sequence, so the two schemes are distinct and -1 belongs to neither.
  ASSERT_EQ(saverId, balanced + 1);
  // The records of the other schemes lie beside Balanced's.
  auto recordOf = [&](const std::string& guid) {
    // Cuts the path after its last backslash and puts the other GUID there, which gives that
    // scheme's record in the same registry view.
    const std::string balancedKey = SchemeKeyPath();
    return balancedKey.substr(0, balancedKey.rfind('\\') + 1) + guid;
  };
  // A record of the product's without an id: the table holds it under none.
  const std::string orphan = recordOf("8C5E7FDA-E8BF-4A96-9A85-A6E23A8C635C");
  // This is the trap for id -1: a search that took a record without an id as a match would write
  // to that Windows scheme.
  ASSERT_TRUE(machine.registry().SetString(orphan, "DISP_BRTNESS_AC", "7"));
  CKelvoPseLCDBright item(firmware.get());
  item.SetCapability(15);
  struct Case {
    const char* name;
    LONG id;
    std::string key;
    std::vector<std::string> calls;
  };
  const std::string saverKey = recordOf(saver.ToString());
  const Case cases[] = {
      {"the active scheme",
       balanced,
       SchemeKeyPath(),
       {"PowerWriteDCValueIndex", "PowerWriteACValueIndex", "PowerSetActiveScheme"}},
      {"another scheme", saverId, saverKey, {"PowerWriteDCValueIndex", "PowerWriteACValueIndex"}},
      {"no scheme", -1, orphan, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string subKey = c.key.substr(c.key.find("SOFTWARE\\"));
    win::ScopedKey key;
    ASSERT_EQ(key.Open(win::HKEY_LOCAL_MACHINE, subKey.c_str(), win::KEY_READ | win::KEY_WRITE),
              static_cast<win::LSTATUS>(win::ERROR_SUCCESS));
    // Opening and preparing may have called Windows already; from here on the list shows what the
    // write alone does.
    machine.modules().ClearCalls();
    EXPECT_EQ(item.WriteValues(key.Get(), c.id, 4, 2), 1);
    std::vector<std::string> calls;
    for (const auto& call : machine.modules().Calls()) {
      // Calls into other libraries are left out, since the expected lists are about Windows' power
      // functions.
      if (call.library == "POWRPROF.DLL") calls.push_back(call.function);
    }
    // The order is compared too: battery, mains, and then activation, because Windows puts new
    // values of the active scheme into effect when it is made active again.
    EXPECT_EQ(calls, c.calls);
    // The Kelvo record is written in all three cases, even where no Windows scheme was reached.
    EXPECT_EQ(machine.registry().GetString(c.key, "DISP_BRTNESS_AC"), "4");
  }
}

// Windows' brightness counts only as a pair: when either power line's value cannot be read, the
// stored values answer and stay as they were.
TEST_F(Items, AWindowsBrightnessWithOneLineUnreadableLeavesTheStoredPair) {
  Load("default");
  const LONG id = MakeScheme();
  CKelvoPseLCDBright brightness(firmware.get());
  brightness.SetCapability(15);
  for (const int readsBefore : {0, 1}) {
    SCOPED_TRACE(readsBefore == 0 ? "mains unreadable" : "battery unreadable");
    Store("DISP_BRTNESS_AC", "4");
    Store("DISP_BRTNESS_DC", "2");
    // One read fails after readsBefore successful ones. With 0 it is the first, the mains value;
    // with 1 the mains value is read and the battery's fails.
    machine.faults().Inject("PowerSchemeRead", kBalanced, win::ERROR_ACCESS_DENIED, 1, readsBefore);
    // In the first pass the battery value itself could have been read, yet the stored 2 answers,
    // because half a pair is not used.
    EXPECT_EQ(brightness.ReadSchemeValue(kDcIndex, id), 2);
    // The fault must be gone before the next pass sets its own.
    machine.faults().Clear();
    EXPECT_EQ(machine.registry().GetString(SchemeKeyPath(), "DISP_BRTNESS_AC"), "4");
    EXPECT_EQ(machine.registry().GetString(SchemeKeyPath(), "DISP_BRTNESS_DC"), "2");
  }
}

// ---- C4, fan, optical drive, airplane mode --------------------------------------------------

TEST_F(Items, C4IsSentOnlyWhenTheDriversStateDiffers) {
  Load("turbo-optimus");
  const LONG id = MakeScheme();
  auto words = driver().Words();
  words.c4Capability = 1;
  // The driver's state 3 is off and 4 is on, as the checks below read it.
  words.c4State = 3;
  driver().SetWords(words);
  CKelvoZentraPMDrv drv;
  CKelvoPseC4 c4(&drv);
  // In NLS mode the item would report a capability regardless, and the first check needs it to
  // have none.
  SetNls(false);
  EXPECT_EQ(c4.ApplySchemeValue(id), 0) << "no capability";
  EXPECT_EQ(CountRequests(sim::zentrapm::kSetC4State), 0);
  c4.SetCapability(1);
  SetAc(true);
  Store("C4_AC", "1");
  Store("C4_DC", "0");
  c4.ApplySchemeValue(id);
  EXPECT_EQ(driver().Words().c4State, 4u);
  EXPECT_EQ(c4.GetCurrentValue(kAcIndex), 1);
  // The state is already 4, so nothing is sent and the count stays at 1. The later change to
  // battery brings it to 2.
  c4.ApplySchemeValue(id);
  EXPECT_EQ(CountRequests(sim::zentrapm::kSetC4State), 1) << "already on";
  SetAc(false);
  c4.ApplySchemeValue(id);
  EXPECT_EQ(driver().Words().c4State, 3u);
  EXPECT_EQ(CountRequests(sim::zentrapm::kSetC4State), 2);
}

TEST_F(Items, FanValuesOneToThreeAreTheFirmwaresModes) {
  Load("default");
  machine.Area<sim::Firmware>().Install();
  // Load made its object before the simulated firmware was installed, so the item is given a new
  // one made afterwards.
  firmware = std::make_unique<CKelvoExtDllOlpwr>("C:\\Program Files\\Varnel\\Quivel");
  CKelvoPseFANSpeed fan(firmware.get());
  fan.SetCapability(7);
  for (LONG value : {1, 2, 3}) {
    EXPECT_EQ(fan.SetCurrentValue(kAcIndex, value), 0);
    EXPECT_EQ(fan.GetCurrentValue(kAcIndex), value);
  }
  const int before = CountCalls("SM_SetFANControlStatus");
  // 4 is turned down by the item itself: the result is not 0, the number of firmware calls does
  // not move, and mode 3 from the loop remains.
  EXPECT_NE(fan.SetCurrentValue(kAcIndex, 4), 0) << "no such mode";
  EXPECT_EQ(CountCalls("SM_SetFANControlStatus"), before);
  EXPECT_EQ(fan.GetCurrentValue(kAcIndex), 3);
}

// C4 is on for a value of 1 only; any other value switches it off.
TEST_F(Items, C4IsOnForOneAndOffForAnyOtherValue) {
  Load("turbo-optimus");
  CKelvoZentraPMDrv drv;
  CKelvoPseC4 c4(&drv);
  SetNls(false);
  c4.SetCapability(1);
  // 0x101 has 1 in its lowest byte but still switches off, so the whole number is compared. -1
  // shows that not just any value other than zero means on.
  const std::pair<LONG, DWORD> cases[] = {{1, 4}, {2, 3}, {0, 3}, {-1, 3}, {0x101, 3}};
  for (const auto& [value, state] : cases) {
    SCOPED_TRACE(value);
    auto words = driver().Words();
    words.c4Capability = 1;
    // Starting from the opposite state makes the item send something; otherwise a call that did
    // nothing could pass.
    words.c4State = state == 4 ? 3 : 4;  // the other state first
    driver().SetWords(words);
    EXPECT_EQ(c4.SetCurrentValue(kAcIndex, value), 1);
    EXPECT_EQ(driver().Words().c4State, state);
  }
}

// The items take the mains value whenever Windows does not report battery power, an unknown
// power source included.
TEST_F(Items, AnUnknownPowerSourceCountsAsMains) {
  Load("default");
  machine.Area<sim::Firmware>().Install();
  firmware = std::make_unique<CKelvoExtDllOlpwr>("C:\\Program Files\\Varnel\\Quivel");
  CKelvoPseFANSpeed fan(firmware.get());
  fan.SetCapability(7);
  // The applied pair is 1 for mains and 3 for battery, so the value that reaches the fan tells
  // which line was chosen.
  const std::pair<win::BYTE, LONG> cases[] = {
      {win::AC_LINE_ONLINE, 1}, {win::AC_LINE_OFFLINE, 3}, {win::AC_LINE_UNKNOWN, 1}};
  for (const auto& [line, value] : cases) {
    SCOPED_TRACE(static_cast<int>(line));
    ASSERT_TRUE(machine.power().SetAcLine(line));
    EXPECT_EQ(CurrentPowerIndex(), value == 1 ? kAcIndex : kDcIndex);
    EXPECT_EQ(fan.ApplyValues(1, 3), 0);
    // Read through the mains index even on battery: the fan has one mode, and the index does not
    // select another.
    EXPECT_EQ(fan.GetCurrentValue(kAcIndex), value);
  }
}

// A check before applying compares the scheme's value with the hardware's: when they differ the
// item says so and leaves the hardware alone; when they agree it applies the scheme.
TEST_F(Items, ACheckedApplyLeavesHardwareThatDiffersFromTheScheme) {
  Load("default");
  machine.Area<sim::Firmware>().Install();
  firmware = std::make_unique<CKelvoExtDllOlpwr>("C:\\Program Files\\Varnel\\Quivel");
  const LONG id = MakeScheme();
  CKelvoPseFANSpeed fan(firmware.get());
  fan.SetCapability(7);
  SetAc(true);
  Store("FAN_SPEED_AC", "3");
  // Puts the hardware at 1 while the scheme says 3, the difference the check has to find.
  ASSERT_EQ(fan.SetCurrentValue(kAcIndex, 1), 0);
  machine.modules().ClearCalls();
  EXPECT_EQ(fan.ApplyScheme(id, 1), 0);
  EXPECT_EQ(fan.changed(), 1);
  EXPECT_EQ(CountCalls("SM_SetFANControlStatus"), 0);
  EXPECT_EQ(fan.GetCurrentValue(kAcIndex), 1);

  // Brings the hardware into line with the scheme without applying the scheme itself.
  ASSERT_EQ(fan.SetCurrentValue(kAcIndex, 3), 0);
  machine.modules().ClearCalls();
  fan.ApplyScheme(id, 1);
  EXPECT_EQ(fan.changed(), 0);
  // Agreement does not save the call: the value is sent to the firmware once more, and the mark
  // from the first check is cleared.
  EXPECT_EQ(CountCalls("SM_SetFANControlStatus"), 1);
}

TEST_F(Items, TheOpticalDriveItemWritesTheProductsDataValue) {
  Load("default");
  const LONG id = MakeScheme();
  CKelvoPseAutoOddDisabling odd;
  // NLS mode would lend the item a capability, and the next two checks are about having none.
  SetNls(false);
  EXPECT_EQ(odd.ApplySchemeValue(id), 0);
  EXPECT_EQ(odd.GetCurrentValue(kAcIndex), 0) << "without the capability";
  odd.SetCapability(1);
  // Without a capability the current value is 0; with one, and nothing applied so far, it is 1.
  EXPECT_EQ(odd.GetCurrentValue(kAcIndex), 1) << "the default";
  Store("AUTO_ODD_DC", "0");
  // Selects the battery value, the one stored as 0, so that applying it moves the current value
  // away from its default of 1.
  SetAc(false);
  EXPECT_EQ(odd.ApplySchemeValue(id), 1);
  EXPECT_EQ(odd.GetCurrentValue(kDcIndex), 0);
}

TEST_F(Items, AnAirplaneModeChangeIsAnnouncedAndTheJumpListRefreshed) {
  Load("turbo-optimus");
  const LONG id = MakeScheme();
  auto& fw = machine.Area<sim::Firmware>();
  // Starts with the mode off, since an announcement is made for a change and not for an apply
  // alone.
  ASSERT_TRUE(fw.Set("airplaneOn", 0));
  // The 64-bit library has to exist as a file with recognisable content, or the rundll32 that is
  // started could not load it.
  machine.files().WriteFile("C:\\Program Files\\Varnel\\Quivel\\KLVTR64V.DLL",
                            sim::LibraryFileContent("KLVTR64V"));

  // The product's background window, on this desktop.
  win::WNDCLASS windowClass;
  windowClass.lpfnWndProc = &win::DefWindowProc;
  windowClass.lpszClassName = kKelvoBkGndWindow;
  ASSERT_NE(win::RegisterClass(&windowClass), 0);
  const win::HWND window = win::CreateWindowEx(0, kKelvoBkGndWindow, kKelvoBkGndWindow, 0, 0, 0, 0,
                                               0, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(window, nullptr);

  CKelvoPseAirplaneMode airplane(firmware.get());
  airplane.SetCapability(1);
  SetAc(true);
  Store("AIRPLANE_MODE_AC", "1");
  EXPECT_EQ(airplane.ApplySchemeValue(id), 1);
  // The refresh runs in a process of its own, so it has to finish before its call can be counted.
  machine.Settle();
  EXPECT_EQ(fw.Get("airplaneOn"), 1u);
  win::MSG message;
  ASSERT_TRUE(win::PeekMessage(&message, window, 0, 0, win::PM_REMOVE));
  EXPECT_EQ(message.message, kAirplaneModeChangedMessage);
  bool refreshed = false;
  for (const auto& [image, line] : machine.Launches()) {
    // Other processes may have been launched on this machine, so the command line picks out the
    // one that matters; the flag proves that it was there at all.
    if (line.find("rundll32.exe") == 0) {
      EXPECT_EQ(line,
                "rundll32.exe \"C:\\Program Files\\Varnel\\Quivel\\KLVTR64V.DLL\",RefreshJumpList");
      // A 32-bit process reaches the real System32 through Sysnative. Plain System32 would be
      // redirected to the 32-bit rundll32, which cannot load the 64-bit library.
      EXPECT_EQ(image, "C:\\Windows\\Sysnative\\rundll32.exe");
      refreshed = true;
    }
  }
  EXPECT_TRUE(refreshed);
  EXPECT_EQ(CountCalls("RefreshJumpList"), 1);

  // Applied again: the firmware is there already; nobody hears of it.
  EXPECT_EQ(airplane.ApplySchemeValue(id), 1);
  machine.Settle();
  EXPECT_FALSE(win::PeekMessage(&message, window, 0, 0, win::PM_REMOVE));
  EXPECT_EQ(CountCalls("RefreshJumpList"), 1);
  win::DestroyWindow(window);
}

// Two programs and two libraries give four pairs. The two of equal bitness end with 0, the two
// mixed ones with 1.
TEST_F(Items, Rundll32LoadsOnlyAProductLibraryOfItsOwnBitness) {
  Load("turbo-optimus");  // 64-bit Windows; this process is the 32-bit service
  machine.files().WriteFile("C:\\Q\\KLVTR32V.DLL", sim::LibraryFileContent("KLVTR32V"));
  machine.files().WriteFile("C:\\Q\\KLVTR64V.DLL", sim::LibraryFileContent("KLVTR64V"));
  struct Case {
    const char* rundll32;
    const char* library;
    win::DWORD exitCode;
  } cases[] = {
      // The real System32, a 64-bit rundll32.
      {"C:\\Windows\\Sysnative\\rundll32.exe", "KLVTR64V.DLL", 0},
      {"C:\\Windows\\Sysnative\\rundll32.exe", "KLVTR32V.DLL", 1},
      // Redirected to SysWOW64: a 32-bit rundll32.
      {"C:\\Windows\\System32\\rundll32.exe", "KLVTR32V.DLL", 0},
      {"C:\\Windows\\System32\\rundll32.exe", "KLVTR64V.DLL", 1},
  };
  for (const auto& c : cases) {
    // Kept as a string that may be changed, because CreateProcess takes a writable command line.
    std::string line = std::string("rundll32.exe \"C:\\Q\\") + c.library + "\",RefreshJumpList";
    win::STARTUPINFO startup{};
    win::PROCESS_INFORMATION started{};
    ASSERT_TRUE(win::CreateProcess(c.rundll32, line.data(), nullptr, nullptr, win::FALSE, 0,
                                   nullptr, nullptr, &startup, &started));
    // Asking for the exit code earlier could give the code of a process that is still running.
    ASSERT_EQ(win::WaitForSingleObject(started.hProcess, win::INFINITE), win::WAIT_OBJECT_0);
    // 99 is neither of the expected codes, so a code that was never filled in would show.
    win::DWORD exitCode = 99;
    ASSERT_TRUE(win::GetExitCodeProcess(started.hProcess, &exitCode));
    EXPECT_EQ(exitCode, c.exitCode) << c.rundll32 << " " << c.library;
    // The thread and the process are separate handles, and the caller owns both.
    win::CloseHandle(started.hThread);
    win::CloseHandle(started.hProcess);
  }
  EXPECT_EQ(CountCalls("RefreshJumpList"), 2) << "one call per library of the right bitness";
}

// On 32-bit Windows the 32-bit library is named. The folder is taken as given, and the quotes keep
// a path with spaces in one piece.
TEST_F(Items, TheJumpListLibraryFollowsTheMachinesBitness) {
  Load("older-prpc");  // 32-bit Windows
  EXPECT_EQ(RefreshJumpListCommandLine("D:\\Q"),
            "rundll32.exe \"D:\\Q\\KLVTR32V.DLL\",RefreshJumpList");
}

}  // namespace
