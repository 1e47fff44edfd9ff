#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "kelvo/zentra_pm_drv.h"
#include "sim/kernel/faults.h"
#include "sim/kernel/machine.h"
#include "sim/profiles/ini.h"
#include "sim/substitutes/zentra_pm_driver.h"
#include "win/device_io.h"
#include "win/files.h"
#include "win/security.h"
#include "win/sync.h"

namespace {

using win::DWORD;

class DriverTest : public ::testing::Test {
 protected:
  // Loads a [zentrapm] section (or none) into the machine's driver.
  void Load(const std::string& text) {
    sim::Ini ini;
    std::string error;
    // A failed ASSERT leaves only Load, not the calling test, whose body then runs on with
    // whatever state the driver had.
    ASSERT_TRUE(ini.Parse(text, error)) << error;
    ASSERT_TRUE(driver.LoadIni(ini, error)) << error;
  }

  std::vector<DWORD> Codes() const {
    std::vector<DWORD> codes;
    for (const auto& r : driver.Requests()) codes.push_back(r.code);
    return codes;
  }

  // Order matters: scope and driver are both built from machine, and destruction in reverse ends
  // the scope before the machine goes away.
  sim::Machine machine;
  sim::ProcessScope scope{machine};
  sim::ZentraPmDriver& driver = machine.Area<sim::ZentraPmDriver>();
};

TEST_F(DriverTest, AbsentDriverAnswersNothingAndLeavesWordsUntouched) {
  Load("[os]\nmajor = 10\n");  // no [zentrapm]: no driver
  DWORD word = 0xDEADBEEF;
  EXPECT_FALSE(DriverQuery(kZpmQueryQuivel, 0, &word));
  EXPECT_EQ(word, 0xDEADBEEFu);
  unsigned char record[32];
  std::memset(record, 0xAB, sizeof record);
  const DWORD input = kZpmBayRecordInput;
  EXPECT_FALSE(DriverQuery32(&input, record));
  EXPECT_EQ(record[1], 0xAB);
  EXPECT_EQ(CountThermalModes(), 0u);

  CKelvoZentraPMDrv probe;
  EXPECT_EQ(probe.Present(), 0u);
  EXPECT_EQ(probe.Bit1Flag(), 0u);
  EXPECT_EQ(probe.ThermalModeCount(), 0u);
  EXPECT_EQ(probe.ExtendedFlag(), 0u);

  EXPECT_EQ(win::CreateFile("\\\\.\\ZentraPmDrv", win::GENERIC_READ, win::FILE_SHARE_READ, nullptr,
                            win::OPEN_EXISTING, 0, nullptr),
            win::INVALID_HANDLE_VALUE);
  EXPECT_EQ(win::GetLastError(), win::ERROR_FILE_NOT_FOUND);

  // present = 0 outweighs the other keys: the section supplies a Quivel word, yet the query fails
  // as if there were no section.
  Load("[zentrapm]\npresent = 0\nquivel = 0x10000100\n");
  EXPECT_FALSE(DriverQuery(kZpmQueryQuivel, 0, &word));
  EXPECT_EQ(word, 0xDEADBEEFu);
}

TEST_F(DriverTest, EachRequestOpensTheDeviceOnceAndNullPointersOpenNothing) {
  Load("[zentrapm]\ninformation = 0x108\nbayRecord = 00 05\n");
  EXPECT_FALSE(DriverQuery(kZpmQueryInformation, 0, nullptr));
  EXPECT_FALSE(DriverQuery32(nullptr, nullptr));
  const DWORD input = kZpmBayRecordInput;
  EXPECT_FALSE(DriverQuery32(&input, nullptr));
  // The three null calls must be turned away before the device is opened; the two good requests
  // that follow bring the count to exactly 2.
  EXPECT_EQ(driver.Opens(), 0);

  DWORD word = 0;
  EXPECT_TRUE(DriverQuery(kZpmQueryInformation, 0, &word));
  EXPECT_EQ(word, 0x108u);
  unsigned char record[32] = {};
  EXPECT_TRUE(DriverQuery32(&input, record));
  EXPECT_EQ(record[1], 0x05);
  EXPECT_EQ(driver.Opens(), 2);
  // No handle is kept between requests.
  driver.SetPresent(false);
  EXPECT_FALSE(DriverQuery(kZpmQueryInformation, 0, &word));
  driver.SetPresent(true);
  EXPECT_TRUE(DriverQuery(kZpmQueryInformation, 0, &word));
}

TEST_F(DriverTest, ShortAnswerSucceedsWithoutChangingTheCallersWord) {
  Load("[zentrapm]\nc4State = 4\n");
  // Only 2 of the word's 4 bytes come back, yet the request reports success, so a caller must
  // preset its variable: here it keeps 3 until the full reply is restored and delivers 4.
  driver.SetReplyBytes(kZpmQueryC4State, 2);
  DWORD state = 3;
  EXPECT_TRUE(DriverQuery(kZpmQueryC4State, 0, &state));
  EXPECT_EQ(state, 3u);
  driver.SetReplyBytes(kZpmQueryC4State, std::nullopt);
  EXPECT_TRUE(DriverQuery(kZpmQueryC4State, 0, &state));
  EXPECT_EQ(state, 4u);
}

TEST_F(DriverTest, FailingCodeFailsOnlyThatCode) {
  Load("[zentrapm]\noption = 1\nisct = 1\n");
  machine.faults().Inject("DeviceIoControl", "ZentraPmDrv 0x22259C", win::ERROR_GEN_FAILURE);
  DWORD option = 7;
  EXPECT_FALSE(DriverQuery(kZpmQueryOption, 0, &option));
  EXPECT_EQ(option, 7u);
  DWORD isct = 0;
  EXPECT_TRUE(DriverQuery(kZpmQueryIsct, 0, &isct));
  EXPECT_EQ(isct, 1u);
}

struct ProbeCase {
  const char* name;
  std::string section;
  DWORD present, bit1, modes, extended;
  std::vector<DWORD> codes;  // requests that reach the driver
};

// The capability, mode count and extended queries share one code and differ only in their input,
// so all three appear as A8 in the expected sequences.
constexpr DWORD A8 = kZpmQueryCapability;
constexpr DWORD AC = kZpmQueryThermal;

class ProbeTest : public DriverTest, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(ProbeTest, DecidesThermalModeControl) {
  const ProbeCase& c = GetParam();
  Load("[zentrapm]\n" + c.section);
  CKelvoZentraPMDrv probe;
  EXPECT_EQ(probe.Present(), c.present);
  EXPECT_EQ(probe.Bit1Flag(), c.bit1);
  EXPECT_EQ(probe.ThermalModeCount(), c.modes);
  EXPECT_EQ(probe.ExtendedFlag(), c.extended);
  // The sequence shows where the probe stopped, which the four results cannot: cases with the same
  // zeros end after one, two or four requests.
  EXPECT_EQ(Codes(), c.codes);
}

// Listed in the order the pairs are asked for. The digits of a key are the input's nibbles
// swapped, so .01 answers input 0x10 and .10 answers 0x01, while thermalState answers input 0.
const std::string kFourPairs =
    "modeProbe.11 = 0x0101\nthermalState = 0\nmodeProbe.01 = 0x0100\nmodeProbe.10 = 0x0001\n";

// Bit 0 of capability gates everything. With bit 1 set, a count digit in bits 16 to 23 is taken
// one lower: 0x33 passes as 0x22, but 0x22 becomes 0x11 and ends the probe after two requests, as
// does 0x20 with its zero digit. Pairs are then asked for until one answers with an 0xFF byte:
// 0x00FF at the third leaves 2 modes, while 0xFF00 at the second leaves too few, so the results
// stay 0 and the last A8 request is not sent.
INSTANTIATE_TEST_SUITE_P(
    Probe, ProbeTest,
    ::testing::Values(
        ProbeCase{
            "CapabilityBit0Clear", "capability = 0x2\nmodeCount = 0x330000\n", 0, 0, 0, 0, {A8}},
        ProbeCase{"FourModesWithExtended",
                  "capability = 0x1\nmodeCount = 0x220000\nextendedCapability = 1\n" + kFourPairs,
                  1,
                  0,
                  4,
                  1,
                  {A8, A8, AC, AC, AC, AC, A8}},
        ProbeCase{"Bit1ThreesBecomeTwos",
                  "capability = 0x3\nmodeCount = 0x330000\n" + kFourPairs,
                  1,
                  1,
                  4,
                  0,
                  {A8, A8, AC, AC, AC, AC, A8}},
        ProbeCase{"Bit1TwosBecomeOnes",
                  "capability = 0x3\nmodeCount = 0x220000\n" + kFourPairs,
                  0,
                  0,
                  0,
                  0,
                  {A8, A8}},
        ProbeCase{"ZeroCountNibble",
                  "capability = 0x1\nmodeCount = 0x200000\n" + kFourPairs,
                  0,
                  0,
                  0,
                  0,
                  {A8, A8}},
        ProbeCase{"ThirdPairMissing",
                  "capability = 0x1\nmodeCount = 0x220000\nmodeProbe.11 = 0\nthermalState = 0\n"
                  "modeProbe.01 = 0x00FF\nmodeProbe.10 = 0\n",
                  1,
                  0,
                  2,
                  0,
                  {A8, A8, AC, AC, AC, A8}},
        ProbeCase{"OnlyOnePair",
                  "capability = 0x1\nmodeCount = 0x220000\nmodeProbe.11 = 0\n"
                  "thermalState = 0xFF00\n",
                  0,
                  0,
                  0,
                  0,
                  {A8, A8, AC, AC}}),
    [](const auto& p) { return std::string(p.param.name); });

// Thermal modes need at least two of each of the two kinds the mode count gives, counted after
// the bit-1 driver's adjustment of both.
INSTANTIATE_TEST_SUITE_P(
    ModeCounts, ProbeTest,
    ::testing::Values(ProbeCase{"SecondCountBelowTwo",
                                "capability = 0x1\nmodeCount = 0x120000\n" + kFourPairs, 0, 0, 0, 0,
                                std::vector<DWORD>{A8, A8}},
                      ProbeCase{"FirstCountBelowTwo",
                                "capability = 0x1\nmodeCount = 0x210000\n" + kFourPairs, 0, 0, 0, 0,
                                std::vector<DWORD>{A8, A8}},
                      ProbeCase{"Bit1LowersTheSecondCountToo",
                                "capability = 0x3\nmodeCount = 0x230000\n" + kFourPairs, 0, 0, 0, 0,
                                std::vector<DWORD>{A8, A8}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(DriverTest, FailedModeCountOrExtendedQueryEndsTheProbeAsDescribed) {
  Load("[zentrapm]\ncapability = 0x1\nmodeCount = 0x220000\nextendedCapability = 1\n" + kFourPairs);
  // Input 4 is the extended query, and input 1 further down is the mode count. Losing the first
  // clears only the extended flag; losing the second leaves the probe without a count, so it
  // reports the feature as absent.
  machine.faults().Inject("DeviceIoControl", "ZentraPmDrv 0x2224A8 0x00000004",
                          win::ERROR_GEN_FAILURE, 1);
  {
    CKelvoZentraPMDrv probe;
    EXPECT_EQ(probe.Present(), 1u);
    EXPECT_EQ(probe.ThermalModeCount(), 4u);
    EXPECT_EQ(probe.ExtendedFlag(), 0u);
  }
  machine.faults().Inject("DeviceIoControl", "ZentraPmDrv 0x2224A8 0x00000001",
                          win::ERROR_GEN_FAILURE, 1);
  CKelvoZentraPMDrv probe;
  EXPECT_EQ(probe.Present(), 0u);
  EXPECT_EQ(probe.ThermalModeCount(), 0u);
}

TEST_F(DriverTest, CountThermalModesStopsAtTheFirstMissingOrFailingPair) {
  Load("[zentrapm]\n" + kFourPairs);
  EXPECT_EQ(CountThermalModes(), 4u);
  std::vector<DWORD> inputs;
  for (const auto& r : driver.Requests()) inputs.push_back(r.input);
  EXPECT_EQ(inputs, (std::vector<DWORD>{0x11, 0x00, 0x10, 0x01}));

  // Input 0x10 is the third in the order checked above, so the two pairs already counted stand: a
  // failing request ends the walk without voiding its result.
  machine.faults().Inject("DeviceIoControl", "ZentraPmDrv 0x2224AC 0x00000010",
                          win::ERROR_GEN_FAILURE, 1);
  EXPECT_EQ(CountThermalModes(), 2u);
  // A short answer to the first pair leaves nothing to judge it by.
  driver.SetReplyBytes(kZpmQueryThermal, 0);
  EXPECT_EQ(CountThermalModes(), 0u);
}

struct QuivelCase {
  const char* name;
  DWORD word;     // the driver's word before
  DWORD request;  // input of the set request
  DWORD result;   // answer of the set request
  DWORD after;    // the driver's word after
};

class QuivelWordTest : public DriverTest, public ::testing::WithParamInterface<QuivelCase> {};

// A refused set request still succeeds as a device request; the refusal shows only as bit 31 of
// the answer. A caller that looks at the return value alone would miss it.
TEST_P(QuivelWordTest, SetRequestChangesOnlyTheSwitchesOfASupportingDriver) {
  const QuivelCase& c = GetParam();
  driver.SetPresent(true);
  driver.SetQuivelWord(c.word);
  std::vector<std::pair<DWORD, DWORD>> changes;
  driver.OnQuivelWordChanged([&](DWORD before, DWORD after) {
    changes.push_back({before, after});
  });
  DWORD result = 0;
  EXPECT_TRUE(DriverQuery(kZpmSetQuivel, c.request, &result));
  EXPECT_EQ(result, c.result);
  EXPECT_EQ(driver.QuivelWord(), c.after);
  DWORD read = 0;
  EXPECT_TRUE(DriverQuery(kZpmQueryQuivel, 0, &read));
  EXPECT_EQ(read, c.after);
  // The callback must fire once for a real change, and not at all for a refusal or for a request
  // that sets what is already there.
  if (c.after != c.word) {
    EXPECT_EQ(changes, (std::vector<std::pair<DWORD, DWORD>>{{c.word, c.after}}));
  } else {
    EXPECT_TRUE(changes.empty());
  }
}

// To be honoured, a request needs a driver word with top digit 1 and bit 8 set, and must itself
// carry that digit and otherwise only bits 0 (enabled) and 7 (active). Word 0x10000101 with
// request 0x10000081 then gives 0x10000181, bit 8 surviving because only the two switches are
// replaced. A refusal answers the old word plus bit 31: 0x20000100 gives 0xA0000100.
INSTANTIATE_TEST_SUITE_P(
    Quivel, QuivelWordTest,
    ::testing::Values(
        QuivelCase{"SetActive", 0x10000101, 0x10000081, 0x10000181, 0x10000181},
        QuivelCase{"ClearEnabledKeepActive", 0x10000181, 0x10000080, 0x10000180, 0x10000180},
        QuivelCase{"SameValue", 0x10000181, 0x10000081, 0x10000181, 0x10000181},
        QuivelCase{"NoControlBit8", 0x10000000, 0x10000081, 0x90000000, 0x10000000},
        QuivelCase{"WrongVersionBits", 0x20000100, 0x10000081, 0xA0000100, 0x20000100},
        QuivelCase{"RequestWithOtherBits", 0x10000100, 0x10000181, 0x90000100, 0x10000100},
        QuivelCase{"RequestWithoutVersion", 0x10000100, 0x00000081, 0x90000100, 0x10000100}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(DriverTest, SetRequestsKeepTheirWords) {
  Load("[zentrapm]\nconfiguredModes = 0x00001111\nc4State = 3\n");
  DWORD status = 0xFF;
  EXPECT_TRUE(DriverQuery(kZpmSetThermalModes, 0x00052210, &status));
  EXPECT_EQ(status, 0u);
  EXPECT_TRUE(DriverQuery(kZpmSetC4State, 4, &status));
  DWORD word = 0;
  EXPECT_TRUE(DriverQuery(kZpmQueryCapability, kZpmConfiguredModesWord, &word));
  EXPECT_EQ(word, 0x00052210u);
  // Bits 16 and 18 of a set request are the thermal state's turbo-off bit 25 and mode bit 28.
  EXPECT_TRUE(DriverQuery(kZpmQueryThermal, 0, &word));
  EXPECT_EQ(word, 0x12000000u);
  // This request lacks bits 16 and 18, so the thermal state falls back to 0: a set request
  // replaces the earlier bits instead of adding to them.
  EXPECT_TRUE(DriverQuery(kZpmSetThermalModes, 0x00001111, &status));
  EXPECT_TRUE(DriverQuery(kZpmQueryThermal, 0, &word));
  EXPECT_EQ(word, 0u);
  EXPECT_TRUE(DriverQuery(kZpmQueryC4State, 0, &word));
  EXPECT_EQ(word, 4u);
  // An input the code does not take is refused and changes nothing.
  EXPECT_FALSE(DriverQuery(kZpmSetC4State, 5, &status));
  EXPECT_TRUE(DriverQuery(kZpmQueryC4State, 0, &word));
  EXPECT_EQ(word, 4u);
  EXPECT_FALSE(DriverQuery(kZpmQueryFeature, 0, &word));
}

TEST_F(DriverTest, ProfileSectionRoundTrips) {
  Load(
      "[zentrapm]\ncapability = 0x3\nmodeCount = 0x00330000\nmodeProbe.11 = 0x0101\n"
      "modeProbe.01 = 0x00FF\nbayRecord = 00 05 00 00 01\nquivel = 0x10000181\n"
      "feature = 0x0003001F\n");
  sim::Ini saved;
  driver.SaveIni(saved);
  const sim::ZentraPmWords before = driver.Words();
  // With the driver cleared first, the words compared below can come only from the saved text;
  // before is a copy and keeps the old ones.
  Load("");
  EXPECT_FALSE(driver.Present());
  std::string error;
  sim::Ini reparsed;
  ASSERT_TRUE(reparsed.Parse(saved.Write(), error)) << error;
  ASSERT_TRUE(driver.LoadIni(reparsed, error)) << error << "\n" << saved.Write();
  EXPECT_TRUE(driver.Present());
  EXPECT_EQ(driver.Words(), before);
  EXPECT_EQ(driver.Words().modeProbes.at(0x10), 0x00FFu);  // pair (0, 1) is input 0x10
  EXPECT_NE(driver.Dump().find("quivel=0x10000181 enabled=1 active=1"), std::string::npos);
}

TEST_F(DriverTest, BadProfileValuesAreRefusedWithTheirLine) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"quivel = 0x1FFFFFFFF", "machine.ini:3:"},
      {"present = maybe", "machine.ini:3:"},
      {"modeProbe.1 = 0", "machine.ini:3:"},
      {"modeProbe.00 = 0", "machine.ini:3:"},
      {"bayRecord = 0g", "machine.ini:3:"},
      {"bayRecord = " + std::string(66, '0'), "machine.ini:3:"},
      {"colour = 1", "machine.ini:3:"},
  };
  for (const auto& [line, where] : cases) {
    Load("[zentrapm]\nquivel = 0x10000100\n");
    sim::Ini ini;
    std::string error;
    ASSERT_TRUE(ini.Parse("[zentrapm]\nisct = 1\n" + line + "\n", error)) << error;
    EXPECT_FALSE(driver.LoadIni(ini, error)) << line;
    EXPECT_EQ(error.rfind(where, 0), 0u) << line << ": " << error;
    EXPECT_EQ(driver.QuivelWord(), 0x10000100u) << line;  // nothing changed
  }
}

}  // namespace
