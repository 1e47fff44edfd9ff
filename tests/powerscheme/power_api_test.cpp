// The power-scheme library's binding and the library's behaviour on the simulated laptop.
#include <cstring>

#include "powerscheme/kelvo_ext_dll.h"
#include "sim/files/filesystem.h"
#include "sim/kernel/faults.h"
#include "tests/powerscheme/power_fixture.h"

namespace {

using power_test::kBalanced;
using power_test::kHighPerformance;
using power_test::kPowerSaver;
using win::DWORD;

// The binding takes CGuid arguments, while the fixture's Read and Write take plain win::GUID, so
// tests use these wrapped forms beside the win:: constants.
const CGuid kButtons(win::GUID_SYSTEM_BUTTON_SUBGROUP);
const CGuid kLid(win::GUID_LIDCLOSE_ACTION);

// GoogleTest builds a new fixture for each test, so a test may delete schemes, swap the library or
// remove its files without affecting the next one.
class PowerApi : public power_test::PowerMachine {};

TEST(CGuidText, IsUpperCaseWithoutBracesAndTakesBracesOnInput) {
  CGuid guid(kBalanced);
  EXPECT_EQ(guid.ToString(), "381B4222-F694-41F0-9685-FF5BB260DF2E");
  CGuid parsed;
  parsed.FromString("{381b4222-f694-41f0-9685-ff5bb260df2e}");
  EXPECT_EQ(parsed, guid);
  parsed.FromString("");
  EXPECT_EQ(parsed, CGuid());
  parsed.FromString("not a guid");
  EXPECT_EQ(parsed, CGuid());
  // Both markers have fixed non-zero values, so they can be told apart from each other and from a
  // default CGuid(), which counts as a real argument.
  EXPECT_EQ(g_NoneGuid.ToString(), "6AA9DE1C-6D8B-4AB8-B722-51CC250A5C75");
  EXPECT_EQ(g_NoSchemeGuid.ToString(), "E582A8A4-BDAC-4FAD-BE3A-E488DC6475F2");
  // The bytes are UTF-16 with the low byte first plus a two-byte terminator, so two characters
  // give 2 * 2 + 2 = 6 bytes.
  EXPECT_EQ(StringToBytes("ab"), (CByteArray{'a', 0, 'b', 0, 0, 0}));
}

// Follows one value through three places: the scheme's default, the stored index and the machine's
// effective lid action. The last of these changes only when a scheme is activated.
TEST_F(PowerApi, ReadsFallBackToTheDefaultsAndAWriteTakesEffectWhenApplied) {
  const CKelvoExtDllPmpiForVista power;
  ASSERT_EQ(power.status(), 0u);
  // 99 is no lid action, so the 1 expected below must have come from the read.
  DWORD ac = 99;
  ASSERT_EQ(power.ReadACValueIndex(CGuid(kBalanced), kButtons, kLid, ac), 0u);
  EXPECT_EQ(ac, 1u);
  ASSERT_EQ(power.WriteACValueIndex(CGuid(kBalanced), kButtons, kLid, 0), 0u);
  ASSERT_EQ(power.ReadACValueIndex(CGuid(kBalanced), kButtons, kLid, ac), 0u);
  EXPECT_EQ(ac, 0u);
  // Written but not applied: the machine still sleeps when the lid closes.
  EXPECT_EQ(machine.power().LidCloseAction(true), 1u);
  // Balanced is already active, yet activating it again is what makes the stored 0 effective. Only
  // the AC index was written, so on battery the lid action stays 1.
  ASSERT_EQ(power.SetActiveScheme(CGuid(kBalanced)), 0u);
  EXPECT_EQ(machine.power().LidCloseAction(true), 0u);
  EXPECT_EQ(machine.power().LidCloseAction(false), 1u);

  CGuid active;
  ASSERT_EQ(power.GetActiveScheme(active), 0u);
  EXPECT_EQ(active, CGuid(kBalanced));
  // The 0 was stored in Balanced alone, so switching to another scheme brings the AC lid action
  // back to 1.
  ASSERT_EQ(power.SetActiveScheme(CGuid(kPowerSaver)), 0u);
  ASSERT_EQ(power.GetActiveScheme(active), 0u);
  EXPECT_EQ(active, CGuid(kPowerSaver));
  EXPECT_EQ(machine.power().LidCloseAction(true), 1u);
}

TEST_F(PowerApi, TheAllSchemesSelectorWritesEveryScheme) {
  const CKelvoExtDllPmpiForVista power;
  // The selector stands in the scheme argument, and one call changes the DC index of three
  // schemes. Their AC index must stay at the default 1.
  ASSERT_EQ(power.WriteDCValueIndex(CGuid(win::ALL_POWERSCHEMES_GUID), kButtons, kLid, 3), 0u);
  for (const win::GUID& scheme : {kBalanced, kHighPerformance, kPowerSaver}) {
    EXPECT_EQ(Read(scheme, win::GUID_SYSTEM_BUTTON_SUBGROUP, win::GUID_LIDCLOSE_ACTION, false), 3u);
    EXPECT_EQ(Read(scheme, win::GUID_SYSTEM_BUTTON_SUBGROUP, win::GUID_LIDCLOSE_ACTION, true), 1u);
  }
}

TEST_F(PowerApi, WritesOutsideTheSettingsRangeOrToUnknownSchemesAreRefused) {
  const CKelvoExtDllPmpiForVista power;
  // The lid action has the entries 0 to 3, so 4 is the first index to be refused.
  EXPECT_EQ(power.WriteACValueIndex(CGuid(kBalanced), kButtons, kLid, 4),
            win::ERROR_INVALID_PARAMETER);
  const CGuid disk(win::GUID_DISK_SUBGROUP);
  const CGuid level(win::GUID_BATTERY_DISCHARGE_LEVEL_0);
  EXPECT_EQ(
      power.WriteDCValueIndex(CGuid(kBalanced), CGuid(win::GUID_BATTERY_SUBGROUP), level, 101),
      win::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(power.WriteACValueIndex(CGuid(), kButtons, kLid, 0), win::ERROR_FILE_NOT_FOUND);
  // A failed read must leave the output alone, which the preset 7 shows. The setting itself
  // exists, but not under the disk subgroup, and the pair is what is looked up.
  DWORD v = 7;
  EXPECT_EQ(power.ReadACValueIndex(CGuid(kBalanced), disk, kLid, v), win::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(v, 7u);
  // The refused writes above must not have left a partial change, so the stored AC index is still
  // the default.
  EXPECT_EQ(Read(kBalanced, win::GUID_SYSTEM_BUTTON_SUBGROUP, win::GUID_LIDCLOSE_ACTION, true), 1u);
}

TEST_F(PowerApi, ASettingLockedByPolicyRefusesWritesOfItsPowerLine) {
  // The policy names only the DC index, so it locks that power line alone: the access check and
  // the write fail for DC with the same error, while AC stays writable.
  machine.registry().SetDword(
      std::string(sim::kPowerPolicyKey) + "\\" + sim::SchemeKeyName(win::GUID_LIDCLOSE_ACTION),
      "DCSettingIndex", 2);
  const CKelvoExtDllPmpiForVista power;
  EXPECT_EQ(power.SettingAccessCheck(win::ACCESS_DC_POWER_SETTING_INDEX, kLid),
            win::ERROR_ACCESS_DISABLED_BY_POLICY);
  EXPECT_EQ(power.SettingAccessCheck(win::ACCESS_AC_POWER_SETTING_INDEX, kLid), 0u);
  EXPECT_EQ(power.WriteDCValueIndex(CGuid(kBalanced), kButtons, kLid, 0),
            win::ERROR_ACCESS_DISABLED_BY_POLICY);
  EXPECT_EQ(power.WriteACValueIndex(CGuid(kBalanced), kButtons, kLid, 0), 0u);
  // Reads answer with the administrator's value.
  EXPECT_EQ(Read(kBalanced, win::GUID_SYSTEM_BUTTON_SUBGROUP, win::GUID_LIDCLOSE_ACTION, false),
            2u);
}

TEST_F(PowerApi, EnumerationHandsOutOneSchemePerIndexThenNoMoreItems) {
  const CKelvoExtDllPmpiForVista power;
  std::vector<CGuid> seen;
  CByteArray buffer;
  DWORD index = 0;
  // The loop stops at the first non-zero status, so index ends as the number of schemes. The call
  // after it pins down that the status was the end of the list and not some other error.
  for (; power.EnumerateSchemes(index, buffer) == 0; ++index) {
    ASSERT_EQ(buffer.size(), 1024u);
    CGuid g;
    // The buffer always comes back 1024 bytes long, but the GUID fills only the first 16, so its
    // size says nothing about how much was returned.
    std::memcpy(&g.value(), buffer.data(), 16);
    seen.push_back(g);
  }
  EXPECT_EQ(index, 3u);
  EXPECT_EQ(power.EnumerateSchemes(3, buffer), win::ERROR_NO_MORE_ITEMS);
  EXPECT_NE(std::find(seen.begin(), seen.end(), CGuid(kPowerSaver)), seen.end());

  win::PowerEnumerateFn enumerate = nullptr;
  ASSERT_EQ(power.Resolve("PowerEnumerate", enumerate), 0u);
  // Called directly, the function takes the buffer's size in and gives the needed size back
  // through the same variable: 8 goes in and 16 comes out. It therefore has to be set again before
  // each call.
  DWORD size = 8;
  win::BYTE small[8] = {};
  EXPECT_EQ(enumerate(nullptr, nullptr, nullptr, win::ACCESS_SCHEME, 0, small, &size),
            win::ERROR_MORE_DATA);
  EXPECT_EQ(size, 16u);
  // Asking for the size with a null buffer is answered with ERROR_MORE_DATA here, unlike
  // PowerReadFriendlyName, which returns 0 for the same question.
  size = 0;
  EXPECT_EQ(enumerate(nullptr, nullptr, nullptr, win::ACCESS_SCHEME, 0, nullptr, &size),
            win::ERROR_MORE_DATA);
  EXPECT_EQ(size, 16u);
}

TEST_F(PowerApi, TextReadsLeaveA1024ByteBufferAndTheNoneGuidReachesTheLibraryAsNull) {
  const CKelvoExtDllPmpiForVista power;
  CByteArray buffer;
  // Scheme given, subgroup and setting absent: the scheme's name.
  ASSERT_EQ(power.ReadFriendlyName(CGuid(kBalanced), g_NoneGuid, g_NoneGuid, buffer), 0u);
  // The buffer keeps its full length whatever the text is, so BytesToString has to end at the
  // terminator and not at the buffer's size.
  EXPECT_EQ(buffer.size(), 1024u);
  EXPECT_EQ(BytesToString(buffer), "Balanced");
  // Scheme absent: the setting's name.
  ASSERT_EQ(power.ReadFriendlyName(g_NoneGuid, kButtons, kLid, buffer), 0u);
  EXPECT_EQ(BytesToString(buffer), "Lid close action");
  // The all-zero GUID is a real argument: a scheme nobody has.
  EXPECT_EQ(power.ReadFriendlyName(CGuid(), g_NoneGuid, g_NoneGuid, buffer),
            win::ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(power.ReadPossibleFriendlyName(kButtons, kLid, 2, buffer), 0u);
  EXPECT_EQ(BytesToString(buffer), "Hibernate");
  EXPECT_EQ(power.ReadPossibleFriendlyName(kButtons, kLid, 4, buffer), win::ERROR_FILE_NOT_FOUND);

  // StringToBytes supplies the terminator as part of the data, so the shorter new name reads back
  // without remains of the old one.
  ASSERT_EQ(power.WriteFriendlyName(CGuid(kPowerSaver), StringToBytes("Quiet")), 0u);
  ASSERT_EQ(power.ReadFriendlyName(CGuid(kPowerSaver), g_NoneGuid, g_NoneGuid, buffer), 0u);
  EXPECT_EQ(BytesToString(buffer), "Quiet");
  ASSERT_EQ(power.WriteDescription(CGuid(kPowerSaver), StringToBytes("For trains")), 0u);
  ASSERT_EQ(power.ReadDescription(CGuid(kPowerSaver), buffer), 0u);
  EXPECT_EQ(BytesToString(buffer), "For trains");

  // A null buffer asks for the size; a short one gets ERROR_MORE_DATA with it.
  win::PowerReadTextFn read = nullptr;
  ASSERT_EQ(power.Resolve("PowerReadFriendlyName", read), 0u);
  DWORD size = 0;
  EXPECT_EQ(read(nullptr, &kBalanced, nullptr, nullptr, nullptr, &size), 0u);
  // "Balanced" has 8 characters; with the terminator that is 9 * 2 = 18 bytes. Sizes are in bytes,
  // not characters.
  EXPECT_EQ(size, 18u);
  win::BYTE small[4];
  size = sizeof small;
  EXPECT_EQ(read(nullptr, &kBalanced, nullptr, nullptr, small, &size), win::ERROR_MORE_DATA);
  EXPECT_EQ(size, 18u);
}

TEST_F(PowerApi, ValueSettingsReportTheirRangeAndUnits) {
  const CKelvoExtDllPmpiForVista power;
  const CGuid video(win::GUID_VIDEO_SUBGROUP);
  const CGuid timeout(win::GUID_VIDEO_POWERDOWN_TIMEOUT);
  DWORD v = 0;
  ASSERT_EQ(power.ReadValueMax(video, timeout, v), 0u);
  EXPECT_EQ(v, 0xFFFFFFFFu);
  ASSERT_EQ(power.ReadValueIncrement(video, timeout, v), 0u);
  EXPECT_EQ(v, 1u);
  CByteArray units;
  ASSERT_EQ(power.ReadValueUnitsSpecifier(video, timeout, units), 0u);
  EXPECT_EQ(BytesToString(units), "Seconds");
  // An enumerated setting has no range.
  EXPECT_EQ(power.ReadValueMin(kButtons, kLid, v), win::ERROR_FILE_NOT_FOUND);
  // Starts at a value other than REG_DWORD, so the type checked below must have been set by the
  // call.
  DWORD type = 0;
  CByteArray value;
  ASSERT_EQ(power.ReadPossibleValue(kButtons, kLid, type, 3, value), 0u);
  EXPECT_EQ(type, win::REG_DWORD);
  // The value arrives as raw bytes with the lowest first, so entry 3 shows up in byte 0.
  EXPECT_EQ(value[0], 3u);
}

TEST_F(PowerApi, DuplicatesGetTheirGuidBeforeTheCallAndOnlyInactiveSchemesGo) {
  const CKelvoExtDllPmpiForVista power;
  CGuid copy;
  ASSERT_EQ(power.DuplicateScheme(CGuid(kBalanced), copy), 0u);
  EXPECT_NE(copy, CGuid());
  // The copy carries the source's settings: 600 seconds is the display timeout of Balanced on AC.
  EXPECT_EQ(Read(copy.value(), win::GUID_VIDEO_SUBGROUP, win::GUID_VIDEO_POWERDOWN_TIMEOUT, true),
            600u);
  // A non-zero destination is no sign of success, so callers have to go by the returned status.
  CGuid failed;
  EXPECT_EQ(power.DuplicateScheme(CGuid(), failed), win::ERROR_FILE_NOT_FOUND);
  EXPECT_NE(failed, CGuid()) << "the destination holds the chosen GUID even when the copy fails";
  EXPECT_NE(failed, copy);

  // Balanced is the active scheme and cannot be deleted. The inactive copy can, once; the second
  // attempt no longer finds it.
  EXPECT_EQ(power.DeleteScheme(CGuid(kBalanced)), win::ERROR_ACCESS_DENIED);
  EXPECT_EQ(power.DeleteScheme(copy), 0u);
  EXPECT_EQ(power.DeleteScheme(copy), win::ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(store().FindScheme(copy.ToString()).has_value());
}

TEST_F(PowerApi, AMissingFunctionGivesTheLookUpsErrorAndAMissingLibraryTheLoadError) {
  {
    // The substitute loads under the library's name but offers no functions, so construction gets
    // a module and the error appears at each call. The block ends that binding's life before the
    // files are removed.
    machine.modules().Register(sim::Substitute{"POWRPROF", {}, nullptr});
    const CKelvoExtDllPmpiForVista power;
    DWORD v = 5;
    EXPECT_EQ(power.ReadACValueIndex(CGuid(kBalanced), kButtons, kLid, v),
              win::ERROR_PROC_NOT_FOUND);
    // This read has no output argument, so the look-up's error comes back in the same return value
    // that otherwise carries the attributes.
    EXPECT_EQ(power.ReadSettingAttributes(kButtons, kLid), win::ERROR_PROC_NOT_FOUND);
    EXPECT_EQ(v, 5u);
  }
  // The library lies at two paths, the second for WOW64, and both have to go for the load to fail.
  ASSERT_TRUE(machine.files().Remove(sim::kPowrProfPath));
  ASSERT_TRUE(machine.files().Remove(sim::kPowrProfWow64Path));
  const CKelvoExtDllPmpiForVista power;
  EXPECT_EQ(power.module(), nullptr);
  // The load error is kept from construction and returned again by later calls, which leave their
  // output arguments as they were.
  EXPECT_EQ(power.status(), win::ERROR_MOD_NOT_FOUND);
  CGuid active(kPowerSaver);
  EXPECT_EQ(power.GetActiveScheme(active), win::ERROR_MOD_NOT_FOUND);
  EXPECT_EQ(active, CGuid(kPowerSaver));
}

TEST_F(PowerApi, ALibraryOfTheSameNameBesideTheProgramIsNotLoaded) {
  // Only the system folder's copy is Windows' own.
  machine.modules().Install("C:\\Program Files\\Varnel\\Quivel\\POWRPROF.DLL", "KLVTR32V");
  // With the system copies gone, the one in the program's folder is the only candidate left, so a
  // search that included that folder would give a non-null module.
  ASSERT_TRUE(machine.files().Remove(sim::kPowrProfPath));
  ASSERT_TRUE(machine.files().Remove(sim::kPowrProfWow64Path));
  const CKelvoExtDllPmpiForVista power;
  EXPECT_EQ(power.module(), nullptr);
}

TEST_F(PowerApi, BatteryStateComesFromThePowerState) {
  const CKelvoExtDllPmpiForVista power;
  win::CallNtPowerInformationFn call = nullptr;
  ASSERT_EQ(power.Resolve("CallNtPowerInformation", call), 0u);
  // 0 means running on battery, which is why the state below shows AcOnLine 0 and Discharging 1.
  machine.power().SetAcLine(0);
  win::SYSTEM_BATTERY_STATE state{};
  // This function answers with NTSTATUS codes, so its results are compared with STATUS_ values and
  // not with the ERROR_ values used elsewhere.
  ASSERT_EQ(call(win::SystemBatteryState, nullptr, 0, &state, sizeof state), win::STATUS_SUCCESS);
  EXPECT_EQ(state.AcOnLine, 0);
  EXPECT_EQ(state.BatteryPresent, 1);
  EXPECT_EQ(state.Discharging, 1);
  // The division comes before the multiplication, and with integers that order matters: a maximum
  // of 199 would give 1 * 80 = 80, not 159.
  EXPECT_EQ(state.RemainingCapacity, state.MaxCapacity / 100 * 80);
  EXPECT_EQ(call(win::SystemBatteryState, nullptr, 0, &state, 4), win::STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(call(99, nullptr, 0, &state, sizeof state), win::STATUS_INVALID_PARAMETER);
}

}  // namespace
