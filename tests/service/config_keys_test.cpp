/*
 * Checks where the configuration readers and writers look in the registry, and which data they
 * accept there. Each case seeds values from outside by full path, then calls the function under
 * test inside a simulated process and judges its return value or the registry it leaves behind.
 * Which place answers depends on the Windows version the case sets, on the 64-bit or 32-bit
 * branch, and on whether the path leads through the ConfKeys mirror. The fixture clears the
 * product's machine-wide keys first, so a default that comes back means that no location gave a
 * usable value.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kelvo/config_keys.h"
#include "sim/kernel/faults.h"
#include "tests/service/service_test_util.h"
#include "win/registry.h"

namespace {

// A 32-bit process that opens HKLM\SOFTWARE without asking for a view is redirected to
// Wow6432Node. The second prefix is therefore where the product's default view ends up, and the
// first is the 64-bit view, which it has to ask for. The cases name the branch in full and so
// decide for themselves which view holds a value.
constexpr const char* kHklm64 = "HKLM\\SOFTWARE\\";
constexpr const char* kHklm32 = "HKLM\\SOFTWARE\\Wow6432Node\\";

// Runs the readers inside a 32-bit process, as the service is.
class ConfigKeys : public quivel_test::QuivelMachine {
 protected:
  void SetUp() override {
    // The base set-up comes first, so that whatever it places under these keys is removed as well.
    QuivelMachine::SetUp();
    // A clean product branch for every case.
    machine.registry().DeleteKeyTree(std::string(kHklm64) + "Varnel\\KELVOV");
    machine.registry().DeleteKeyTree(std::string(kHklm32) + "Varnel\\KELVOV");
    // Only machine-wide keys are cleared. The user's copy under HKEY_USERS stays as the base
    // set-up left it, so a case that needs the user's key to be absent deletes it itself.
    machine.registry().DeleteKeyTree(std::string(kHklm64) + "Varnel\\Quivel\\Settings");
    machine.registry().DeleteKeyTree(std::string(kHklm32) + "Varnel\\Quivel\\Settings");
  }
  // The scope lives until the body's result has been computed, so the whole call runs inside the
  // process. Plain auto returns that result by value, which lets it outlast the scope.
  template <class F>
  auto InProcess(F body) {
    sim::ProcessScope scope(machine);
    return body();
  }
  // Spells out the hive by the Administrator's SID, because outside a process there is no current
  // user for HKCU to stand for. It matches what InProcess reads only while the process scope runs
  // under that same account.
  std::string Hkcu() {
    return "HKEY_USERS\\" + sim::Token::For(sim::Account::Administrator).user + "\\SOFTWARE\\";
  }
  // Windows 7 is version 6.1. Call this before the read or write it is meant to affect, since
  // without it the modern order applies.
  void UseWindows7() { SetVersion(6, 1, win::VER_NT_WORKSTATION); }
};

// The mapping works on the text of the path alone and opens no key. A path without the product
// part comes back unchanged, and one that holds the part twice gets ConfKeys after both.
TEST(MapToConfKeys, InsertsTheConfKeysBranchAfterEveryKelvovPart) {
  EXPECT_EQ(MapToConfKeys("SOFTWARE\\Varnel\\KELVOV\\Data\\Brisken"),
            "SOFTWARE\\Varnel\\KELVOV\\ConfKeys\\Data\\Brisken");
  EXPECT_EQ(MapToConfKeys("SOFTWARE\\Varnel\\Quivel\\Settings"),
            "SOFTWARE\\Varnel\\Quivel\\Settings");
  // Case matters here, although the registry itself ignores it: the lower-case spelling names the
  // same key but is not led to the mirror. Callers have to keep the exact spelling to reach
  // ConfKeys.
  EXPECT_EQ(MapToConfKeys("SOFTWARE\\varnel\\kelvov\\Data"), "SOFTWARE\\varnel\\kelvov\\Data");
  EXPECT_EQ(MapToConfKeys("A\\Varnel\\KELVOV\\B\\Varnel\\KELVOV\\C"),
            "A\\Varnel\\KELVOV\\ConfKeys\\B\\Varnel\\KELVOV\\ConfKeys\\C");
}

// Values are added from the lowest rank to the highest and none is removed, so each new answer
// shows that the added location outranks the ones below it: 600 by default, then 32, then 64.
TEST_F(ConfigKeys, ModernWindowsReadsThe64BitViewThenTheDefaultViewAndNeverTheUser) {
  const char* key = "SOFTWARE\\Varnel\\Quivel\\Settings";
  EXPECT_EQ(InProcess([&] { return ReadConfigDword(key, "LockTimer", 600); }), 600u);

  // The user's 1 stays in place for the rest of the case, so the later answers 32 and 64 also show
  // that it is not asked ahead of them.
  machine.registry().SetDword(Hkcu() + "Varnel\\Quivel\\Settings", "LockTimer", 1);
  EXPECT_EQ(InProcess([&] { return ReadConfigDword(key, "LockTimer", 600); }), 600u);

  machine.registry().SetDword(std::string(kHklm32) + "Varnel\\Quivel\\Settings", "LockTimer", 32);
  EXPECT_EQ(InProcess([&] { return ReadConfigDword(key, "LockTimer", 600); }), 32u);

  machine.registry().SetDword(std::string(kHklm64) + "Varnel\\Quivel\\Settings", "LockTimer", 64);
  EXPECT_EQ(InProcess([&] { return ReadConfigDword(key, "LockTimer", 600); }), 64u);
}

TEST_F(ConfigKeys, Windows7ReadsTheUserFirst) {
  UseWindows7();
  const char* key = "SOFTWARE\\Varnel\\Quivel\\Settings";
  machine.registry().SetDword(std::string(kHklm32) + "Varnel\\Quivel\\Settings", "LockTimer", 32);
  // With nothing in the user's key the machine-wide 32 still answers, so on Windows 7 the user's
  // copy is the first place asked and not the only one.
  EXPECT_EQ(InProcess([&] { return ReadConfigDword(key, "LockTimer", 600); }), 32u);
  machine.registry().SetDword(Hkcu() + "Varnel\\Quivel\\Settings", "LockTimer", 7);
  EXPECT_EQ(InProcess([&] { return ReadConfigDword(key, "LockTimer", 600); }), 7u);
}

// The two places hold different numbers, so the answer tells which one was read: 1 is the 64-bit
// mirror, 2 would be the plain key. The caller passes the unmapped path; the reader does the
// mapping.
TEST_F(ConfigKeys, ModernWindowsReadsProductKeysFromTheConfKeysMirror) {
  machine.registry().SetDword(std::string(kHklm64) + "Varnel\\KELVOV\\ConfKeys\\Data\\Brisken",
                              "Debug", 1);
  machine.registry().SetDword(std::string(kHklm32) + "Varnel\\KELVOV\\Data\\Brisken", "Debug", 2);
  EXPECT_EQ(InProcess([] {
              return ReadConfigDword("SOFTWARE\\Varnel\\KELVOV\\Data\\Brisken", "Debug", 0);
            }),
            1u);
}

TEST_F(ConfigKeys, ANumberOfAnotherTypeOrSizeCountsAsMissing) {
  // Users may write the 32-bit view; what they put there is taken only as a REG_DWORD of 4 bytes.
  const std::string key32 = std::string(kHklm32) + "Varnel\\Quivel\\Settings";
  const std::string key64 = std::string(kHklm64) + "Varnel\\Quivel\\Settings";
  const char* settings = "SOFTWARE\\Varnel\\Quivel\\Settings";
  struct Case {
    const char* what;
    sim::RegValue value;
  };
  // The entries separate the two conditions. Four bytes of REG_BINARY have the right size and the
  // wrong type; the last entry has the right type and only two bytes. None of them could be read
  // as 600 or 30, so a value wrongly accepted would show.
  const Case cases[] = {
      {"one byte of REG_BINARY", sim::RegValue::Binary({0x05})},
      {"four bytes of REG_BINARY", sim::RegValue::Binary({0x05, 0, 0, 0})},
      {"the text \"1\"", sim::RegValue::Sz("1")},
      {"a REG_QWORD", sim::RegValue::Qword(5)},
      {"two bytes typed REG_DWORD", sim::RegValue::Binary({0x05, 0}, win::REG_DWORD)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    machine.registry().SetValue(key32, "LockTimer", c.value);
    EXPECT_EQ(InProcess([&] { return ReadConfigDword(settings, "LockTimer", 600); }), 600u);
    // A bad value in the first location lets the next one answer.
    machine.registry().SetValue(key64, "LockTimer", c.value);
    // This replaces the malformed value still lying in the 32-bit branch, which leaves 30 as the
    // one well-formed number in either place.
    machine.registry().SetDword(key32, "LockTimer", 30);
    EXPECT_EQ(InProcess([&] { return ReadConfigDword(settings, "LockTimer", 600); }), 30u);
    // Removed so that the next round begins with a malformed value in the 32-bit branch alone.
    machine.registry().DeleteValue(key64, "LockTimer");
  }
  machine.registry().SetValue(std::string(kHklm32) + "Varnel\\KELVOV\\Data", "DelayStartup",
                              sim::RegValue::Binary({0x01}));
  // The data reader applies the same rule: the single byte 1 is not widened to the number 1, and
  // the default 7 comes back.
  EXPECT_EQ(InProcess([] { return ReadDataDword("DelayStartup", 7); }), 7u);
  // A number where a text belongs is missing too.
  machine.registry().SetDword(std::string(kHklm32) + "Varnel\\KELVOV\\Data", "Name", 0x31);
  // The number 0x31 is stored as the bytes 31 00 00 00, which read as UTF-16 would spell the text
  // "1" with its terminator. Only the value's type tells the two apart, so the reader has to check
  // it before using the bytes.
  EXPECT_EQ(
      InProcess([] { return ReadConfigString("SOFTWARE\\Varnel\\KELVOV\\Data", "Name", "none"); }),
      "none");
}

TEST_F(ConfigKeys, StringReaderSkipsEmptyValuesAndFallsBackToTheDefault) {
  const char* key = "SOFTWARE\\Varnel\\KELVOV\\Data";
  EXPECT_EQ(InProcess([&] { return ReadConfigString(key, "Name", "none"); }), "none");
  // The string reader looks at the default view of the ConfKeys mirror, then at the key.
  // A value without any data counts as missing.
  machine.registry().SetValue(std::string(kHklm32) + "Varnel\\KELVOV\\ConfKeys\\Data", "Name",
                              sim::RegValue::Binary({}, win::REG_SZ));
  machine.registry().SetString(std::string(kHklm32) + "Varnel\\KELVOV\\Data", "Name", "plain");
  EXPECT_EQ(InProcess([&] { return ReadConfigString(key, "Name", "none"); }), "plain");
  // Once the mirror holds real text it wins over "plain". The answer before this one therefore
  // came from skipping an empty value, not from leaving the mirror unread.
  machine.registry().SetString(std::string(kHklm32) + "Varnel\\KELVOV\\ConfKeys\\Data", "Name",
                               "mirror");
  EXPECT_EQ(InProcess([&] { return ReadConfigString(key, "Name", "none"); }), "mirror");
}

TEST_F(ConfigKeys, StringReaderStaysWithinAValueOfOddLength) {
  const char* key = "SOFTWARE\\Varnel\\KELVOV\\Data";
  // Twenty characters and the low byte of a twenty-first, with no terminator: the reader's
  // buffer holds it all, zero-filled, and the text ends with the buffer.
  std::vector<win::BYTE> bytes;
  // UTF-16 puts the low byte first, so the letters A to T take 40 bytes. The single byte added
  // after the loop makes 41, half a character too many.
  for (char c = 'A'; c <= 'T'; ++c) {
    bytes.push_back(static_cast<win::BYTE>(c));
    bytes.push_back(0);
  }
  bytes.push_back('U');
  machine.registry().SetValue(std::string(kHklm32) + "Varnel\\KELVOV\\Data", "Odd",
                              sim::RegValue::Binary(bytes, win::REG_SZ));
  // The lone byte 0x55 becomes the letter U because the buffer's next byte is zero. The reader
  // neither drops the half character nor runs on past it.
  EXPECT_EQ(InProcess([&] { return ReadConfigString(key, "Odd", "none"); }),
            "ABCDEFGHIJKLMNOPQRSTU");
}

// The id is taken from InstallInfo in the 32-bit branch, which lies outside the mirror. The set-up
// removed the whole product branch, so this one write creates both Data and Brisken, and both
// levels get the stamp.
TEST_F(ConfigKeys, WriteToANewKeyStampsTheFirstInstallIdThere) {
  machine.registry().SetDword(std::string(kHklm32) + "Varnel\\KELVOV\\InstallInfo", "FirstInstID",
                              0x1234);
  // The writers answer 1 for success and 0 for failure, the reverse of the registry API, where 0
  // is ERROR_SUCCESS.
  EXPECT_EQ(InProcess([] {
              return WriteConfigDword("SOFTWARE\\Varnel\\KELVOV\\Data\\Brisken", "Debug", 1);
            }),
            1u);
  const std::string mirror = std::string(kHklm32) + "Varnel\\KELVOV\\ConfKeys\\Data";
  EXPECT_EQ(machine.registry().GetDword(mirror + "\\Brisken", "Debug"), 1u);
  EXPECT_EQ(machine.registry().GetDword(mirror + "\\Brisken", "FirstInstID"), 0x1234u);
  EXPECT_EQ(machine.registry().GetDword(mirror, "FirstInstID"), 0x1234u);

  // An existing key gets no stamp.
  machine.registry().DeleteValue(mirror + "\\Brisken", "FirstInstID");
  EXPECT_EQ(InProcess([] {
              return WriteConfigDword("SOFTWARE\\Varnel\\KELVOV\\Data\\Brisken", "Debug", 0);
            }),
            1u);
  // The stamp was deleted before the second write, so if writing to an existing key stamped it
  // again, the value would be back here.
  EXPECT_FALSE(machine.registry().GetDword(mirror + "\\Brisken", "FirstInstID").has_value());
}

TEST_F(ConfigKeys, WrittenDataIsReadBackFromWhereItWasWritten) {
  // The installer's value in the 64-bit mirror does not hide what the product wrote itself.
  machine.registry().SetDword(std::string(kHklm64) + "Varnel\\KELVOV\\ConfKeys\\Data",
                              "AutomaticOddDisable", 1);
  EXPECT_EQ(InProcess([] { return WriteDataDword("AutomaticOddDisable", 0); }), 1u);
  EXPECT_EQ(machine.registry().GetDword(std::string(kHklm32) + "Varnel\\KELVOV\\ConfKeys\\Data",
                                        "AutomaticOddDisable"),
            0u);
  // ReadDataDword prefers the 32-bit mirror, where WriteDataDword puts its value, while
  // ReadConfigDword asks the 64-bit view first. With that other order the installer's 1 would hide
  // the written 0. The default passed is 1, so 0 can only be the written number.
  EXPECT_EQ(InProcess([] { return ReadDataDword("AutomaticOddDisable", 1); }), 0u);
  EXPECT_EQ(InProcess([] {
              return WriteConfigDword("SOFTWARE\\Varnel\\KELVOV\\Data\\Brisken", "EnableBrisken",
                                      0);
            }),
            1u);
  // No 64-bit value named EnableBrisken exists, so the general reader goes on to the 32-bit mirror
  // and finds the 0 just written there instead of returning its default 1.
  EXPECT_EQ(InProcess([] {
              return ReadConfigDword("SOFTWARE\\Varnel\\KELVOV\\Data\\Brisken", "EnableBrisken", 1);
            }),
            0u);

  // Without a value in either mirror, the key itself answers.
  machine.registry().DeleteKeyTree(std::string(kHklm32) + "Varnel\\KELVOV\\ConfKeys");
  machine.registry().DeleteKeyTree(std::string(kHklm64) + "Varnel\\KELVOV\\ConfKeys");
  // The number 5 matches neither the default nor anything stored earlier in the case, so it can
  // only come from this key.
  machine.registry().SetDword(std::string(kHklm32) + "Varnel\\KELVOV\\Data", "AutomaticOddDisable",
                              5);
  EXPECT_EQ(InProcess([] { return ReadDataDword("AutomaticOddDisable", 1); }), 5u);
}

// The first data write on a machine creates the product's data key, which takes the id of the
// first installation; a key that is already there keeps what it holds.
struct DataStampCase {
  // Becomes the suffix of the test's name, so it has to be unique and made of letters and digits.
  const char* name;
  // Chooses the Windows version and, with it, the place where the data key is expected.
  bool windows7;
  bool keyBefore;                         // the key exists before the write...
  std::optional<win::DWORD> stampBefore;  // ...with this stamp
  // No value means that FirstInstID must be absent, which is not the same as a stamp of 0.
  std::optional<win::DWORD> stampAfter;
};

class ConfigKeysDataStamp : public ConfigKeys,
                            public ::testing::WithParamInterface<DataStampCase> {};

TEST_P(ConfigKeysDataStamp, TheFirstDataWriteStampsTheKeyItCreates) {
  const DataStampCase& c = GetParam();
  if (c.windows7) UseWindows7();
  // The fixture does not clear the user's branch. A data key left there would turn the new-key
  // case of Windows 7 into an existing-key one.
  machine.registry().DeleteKeyTree(Hkcu() + "Varnel\\KELVOV");
  machine.registry().SetDword(std::string(kHklm32) + "Varnel\\KELVOV\\InstallInfo", "FirstInstID",
                              0x1234);
  // On Windows 7 the data goes to the user's own key, without a ConfKeys part; later versions
  // write to the mirror in the 32-bit machine-wide branch.
  const std::string data = c.windows7 ? Hkcu() + "Varnel\\KELVOV\\Data"
                                      : std::string(kHklm32) + "Varnel\\KELVOV\\ConfKeys\\Data";
  if (c.keyBefore) {
    // Storing a value is what makes the key exist beforehand. Its name differs from the one
    // written below, so the two cannot be confused.
    ASSERT_TRUE(machine.registry().SetDword(data, "DelayStartup", 0));
    if (c.stampBefore) {
      ASSERT_TRUE(machine.registry().SetDword(data, "FirstInstID", *c.stampBefore));
    }
  }
  EXPECT_EQ(InProcess([] { return WriteDataDword("AutomaticOddDisable", 1); }), 1u);
  EXPECT_EQ(machine.registry().GetDword(data, "AutomaticOddDisable"), 1u);
  EXPECT_EQ(machine.registry().GetDword(data, "FirstInstID"), c.stampAfter);
}

// The older stamp 7 differs from the install id 0x1234, so a write that replaced it would fail the
// second case. The rows without a stamp show that an existing key is not given one afterwards
// either.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigKeysDataStamp,
    ::testing::Values(DataStampCase{"ModernNewKey", false, false, std::nullopt, 0x1234u},
                      DataStampCase{"ModernExistingKey", false, true, 7u, 7u},
                      DataStampCase{"ModernExistingKeyWithoutStamp", false, true, std::nullopt,
                                    std::nullopt},
                      DataStampCase{"Windows7NewKey", true, false, std::nullopt, 0x1234u},
                      DataStampCase{"Windows7ExistingKey", true, true, std::nullopt, std::nullopt}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(ConfigKeys, Windows7WritesAndReadsTheUsersCopy) {
  UseWindows7();
  EXPECT_EQ(InProcess([] { return WriteDataDword("DelayStartup", 3); }), 1u);
  EXPECT_EQ(machine.registry().GetDword(Hkcu() + "Varnel\\KELVOV\\Data", "DelayStartup"), 3u);
  EXPECT_EQ(InProcess([] { return ReadDataDword("DelayStartup", 0); }), 3u);
}

TEST_F(ConfigKeys, AWriteThatCannotCreateItsKeyReportsZero) {
  // The refusal is aimed at the mirror, where both writers go on modern Windows. Each has to turn
  // the error into 0; passing on the code itself, 5, would look like success to a caller that
  // tests for non-zero.
  machine.faults().Inject("RegCreateKeyEx", "ConfKeys", win::ERROR_ACCESS_DENIED);
  EXPECT_EQ(InProcess([] { return WriteDataDword("DelayStartup", 3); }), 0u);
  EXPECT_EQ(InProcess([] { return WriteConfigDword("SOFTWARE\\Varnel\\KELVOV\\Data", "X", 3); }),
            0u);
}

// A value the registry refuses to take is a failed write, for a product key and for the data key
// alike: 0, and nothing written.
TEST_F(ConfigKeys, AWriteTheRegistryRefusesReportsZeroAndStampsNothing) {
  // An install id is present, so a stamp would be possible. Without it the empty keys below would
  // say nothing about stamping.
  machine.registry().SetDword(std::string(kHklm32) + "Varnel\\KELVOV\\InstallInfo", "FirstInstID",
                              0x1234);
  machine.faults().Inject("RegSetValueEx", "ConfKeys", win::ERROR_ACCESS_DENIED);
  EXPECT_EQ(InProcess([] {
              return WriteConfigDword("SOFTWARE\\Varnel\\KELVOV\\Data\\Brisken", "Debug", 1);
            }),
            0u);
  EXPECT_EQ(InProcess([] { return WriteDataDword("DelayStartup", 3); }), 0u);
  machine.faults().Clear();
  const std::string mirror = std::string(kHklm32) + "Varnel\\KELVOV\\ConfKeys\\Data";
  for (const std::string& key : {mirror, mirror + "\\Brisken"}) {
    SCOPED_TRACE(key);
    // The keys themselves may exist, since only setting a value was refused. An empty list of
    // names rules out the number and the stamp at once.
    EXPECT_TRUE(machine.registry().ValueNames(key).empty());
  }
}

// The set-up removed InstallInfo together with the product branch, so there is no id to copy. The
// function answers 0 and leaves not even an empty key behind.
TEST_F(ConfigKeys, StampWithoutAnInstallIdWritesNothing) {
  EXPECT_EQ(InProcess([] { return StampFirstInstallId("SOFTWARE\\Varnel\\KELVOV\\Data"); }), 0u);
  EXPECT_FALSE(
      machine.registry().KeyExists(std::string(kHklm32) + "Varnel\\KELVOV\\ConfKeys\\Data"));
}

TEST_F(ConfigKeys, NlsSwitchesAreOnOnlyForTheText1) {
  const std::string nls = std::string(kHklm32) + "Varnel\\KELVOV\\Data\\NLS";
  // No NLS key exists yet, and a missing switch counts as off.
  EXPECT_EQ(InProcess([] { return IsNlsMode(); }), 0u);
  // The value is compared as text and not converted: "01" equals 1 as a number and still leaves
  // both switches off.
  for (const auto& [text, expected] :
       std::vector<std::pair<std::string, win::DWORD>>{{"1", 1}, {"01", 0}, {"true", 0}, {"", 0}}) {
    SCOPED_TRACE(text);
    machine.registry().SetString(nls, "", text);
    machine.registry().SetString(nls, "NLSAirplane", text);
    EXPECT_EQ(InProcess([] { return IsNlsMode(); }), expected);
    EXPECT_EQ(InProcess([] { return IsNlsAirplaneOn(); }), expected);
  }
  // Each switch reads its own value: NLS mode the key's unnamed value, airplane "NLSAirplane".
  machine.registry().SetString(nls, "", "0");
  machine.registry().SetString(nls, "NLSAirplane", "1");
  EXPECT_EQ(InProcess([] { return IsNlsMode(); }), 0u);
  EXPECT_EQ(InProcess([] { return IsNlsAirplaneOn(); }), 1u);
  // The two values are now swapped. If both switches read the same value, one of the two rounds
  // would fail.
  machine.registry().SetString(nls, "", "1");
  machine.registry().SetString(nls, "NLSAirplane", "0");
  EXPECT_EQ(InProcess([] { return IsNlsMode(); }), 1u);
  EXPECT_EQ(InProcess([] { return IsNlsAirplaneOn(); }), 0u);
}

TEST_F(ConfigKeys, BiosBuildIdFitsTwoCharacters) {
  // The id lives in the 64-bit branch, which a 32-bit process reaches only by asking for that
  // view.
  const std::string setup = std::string(kHklm64) + "Varnel\\Quivel\\Setup";
  EXPECT_EQ(InProcess([] { return ReadBiosBuildId(); }), "");
  machine.registry().SetString(setup, "BIOSBuildID", "AB");
  EXPECT_EQ(InProcess([] { return ReadBiosBuildId(); }), "AB");
  // With its terminator "AB" takes 6 bytes and "ABC" takes 8. An id that does not fit gives an
  // empty text, not one cut down to "AB".
  machine.registry().SetString(setup, "BIOSBuildID", "ABC");
  EXPECT_EQ(InProcess([] { return ReadBiosBuildId(); }), "");
  // Three characters without a terminator fill the buffer and stay within it.
  machine.registry().SetValue(setup, "BIOSBuildID",
                              sim::RegValue::Binary({'X', 0, 'Y', 0, 'Z', 0}, win::REG_SZ));
  EXPECT_EQ(InProcess([] { return ReadBiosBuildId(); }), "XYZ");
}

}  // namespace
