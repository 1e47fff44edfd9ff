// Profiles: a folder read into a machine and written back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "sim/files/filesystem.h"
#include "sim/kernel/machine.h"
#include "sim/profiles/profile.h"
#include "sim/registry/registry.h"
#include "tests/profile/profile_files.h"
#include "win/sync.h"

namespace {

namespace fs = std::filesystem;

using profile_test::ReadAll;
using profile_test::WriteAll;

// Every file under a folder, by relative path, with its bytes.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
  // Holds bytes and no inodes, so two different folders can be compared. Folders themselves are
  // not listed, and an empty one makes no difference to the result.
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file())
      files[fs::relative(e.path(), root).generic_string()] = ReadAll(e.path());
  }
  return files;
}

// Starts each test with an empty folder of its own. Tests either use it as the profile or put
// several profiles side by side in it.
struct ProfileTest : ::testing::Test {
  fs::path temp;
  void SetUp() override {
    temp = fs::temp_directory_path() /
           ("quivel-profile-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(temp);
    fs::create_directories(temp);
  }
  void TearDown() override { fs::remove_all(temp); }
};

// The copy saved first is compared with a second one made from it, not with the built-in profile:
// a save into a new folder uses the program's own layout, while the built-in files are
// hand-written. Equal copies show that nothing is lost or added on the way.
TEST_F(ProfileTest, DefaultLaptopRoundTripsUnchanged) {
  std::string error;
  {
    sim::Machine m;
    ASSERT_TRUE(sim::LoadProfile(m, sim::ResolveProfile("default"), error)) << error;
    EXPECT_EQ(m.os.major, 10u);
    EXPECT_EQ(m.registry().GetString("HKLM\\SOFTWARE\\Varnel\\Quivel\\Path", ""),
              "C:\\Program Files\\Varnel\\Quivel");
    EXPECT_TRUE(m.files().Exists("C:\\Program Files\\Varnel\\Quivel\\Quivel.sys"));
    ASSERT_TRUE(sim::SaveProfile(m, (temp / "one").string(), error)) << error;
  }
  {
    sim::Machine m;
    ASSERT_TRUE(sim::LoadProfile(m, (temp / "one").string(), error)) << error;
    ASSERT_TRUE(sim::SaveProfile(m, (temp / "two").string(), error)) << error;
  }
  auto one = Snapshot(temp / "one"), two = Snapshot(temp / "two");
  EXPECT_EQ(one, two);
  ASSERT_TRUE(one.count("registry.reg"));
  // The length is given because the mark is compared as two raw bytes. The default profile's own
  // file is UTF-8, so the mark comes from writing to a folder that had no registry.reg.
  EXPECT_EQ(one["registry.reg"].substr(0, 2), std::string("\xFF\xFE", 2))
      << "written as Windows writes it";
}

TEST_F(ProfileTest, ChangesSurviveASaveAndLoad) {
  std::string error;
  {
    sim::Machine m;
    ASSERT_TRUE(sim::LoadProfile(m, sim::ResolveProfile("default"), error)) << error;
    m.os.major = 6;
    m.os.minor = 1;
    // One hour is added to the clock. The default profile starts in the hour of nine, so the
    // reloaded machine must read ten.
    m.SetEpoch(m.Epoch() + 3600);
    m.registry().SetDword("HKLM\\SOFTWARE\\Varnel\\Quivel\\Settings", "LockTimer", 65535);
    m.files().WriteFile("C:\\ProgramData\\note.txt", "hello\r\n");
    ASSERT_TRUE(sim::SaveProfile(m, temp.string(), error)) << error;
  }
  // A second machine is used so that every value checked below has come through the files.
  sim::Machine m;
  ASSERT_TRUE(sim::LoadProfile(m, temp.string(), error)) << error;
  EXPECT_EQ(m.os.minor, 1u);
  EXPECT_EQ(m.LocalTime().wHour, 10);
  EXPECT_EQ(m.registry().GetDword("HKLM\\SOFTWARE\\Varnel\\Quivel\\Settings", "LockTimer"), 65535u);
  EXPECT_EQ(m.files().ReadFile("C:\\ProgramData\\note.txt"), "hello\r\n");
}

TEST_F(ProfileTest, AMalformedProfileIsRefusedWithFileLineAndProblem) {
  struct Case {
    const char* file;
    // A std::string because one case holds NUL bytes: "[os]" and its line end in UTF-16 are 5
    // characters in 10 bytes, and without the explicit length the text would stop after the first.
    std::string text;
    const char* error;
  } cases[] = {
      {"machine.ini", "[os]\nmajor = ten\n", "machine.ini:2: bad value 'ten' for major"},
      {"machine.ini", "[os]\nproductType = tablet\n",
       "machine.ini:2: bad value 'tablet' for productType"},
      {"machine.ini", "[clock]\nstart = yesterday\n",
       "machine.ini:2: bad value 'yesterday' for start"},
      {"machine.ini", "[os]\ncolour = red\n", "machine.ini:2: unknown key 'colour' in [os]"},
      // Days a month does not have would be saved back as another date.
      {"machine.ini", "[clock]\nstart = 2026-02-30 09:00:00\n",
       "machine.ini:2: bad value '2026-02-30 09:00:00' for start"},
      {"machine.ini", "[clock]\nstart = 2026-04-31 09:00:00\n",
       "machine.ini:2: bad value '2026-04-31 09:00:00' for start"},
      {"machine.ini", "[clock]\nutcOffset = 1\n", "machine.ini:2: bad value '1' for utcOffset"},
      {"machine.ini", "[clock]\nutcOffset = +15:00\n",
       "machine.ini:2: bad value '+15:00' for utcOffset"},
      {"machine.ini", "[clock]\nstart = 2027-02-29 09:00:00\n",
       "machine.ini:2: bad value '2027-02-29 09:00:00' for start"},
      {"machine.ini", std::string("[\0o\0s\0]\0\n\0", 10), "machine.ini: UTF-16 text"},
      {"registry.reg",
       "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\X]\n\"a\"=dword:zz\n",
       "registry.reg:4:"},
      // The panel's WMI brightness levels are ascending percentages.
      {"machine.ini", "[panel]\nwmi = 1\nlevels = 0,50,40\n",
       "machine.ini:3: bad value '0,50,40' for levels"},
      {"machine.ini", "[panel]\nwmi = 1\nlevels = 0,101\n",
       "machine.ini:3: bad value '0,101' for levels"},
      {"machine.ini", "[panel]\nbrightness = 120\n", "machine.ini:2: bad value '120'"},
      {"machine.ini", "[panel]\nlevel = 4\n", "machine.ini:2: unknown key 'level' in [panel]"},
      // Static instances of the panel's classes would hide what the panel answers.
      {"machine.ini",
       "[wmi.wmi.WmiMonitorBrightness.1]\nInstanceName = X\n\n[panel]\nwmi = 1\nlevels = 0,100\n",
       "machine.ini:4: the panel's WMI brightness classes cannot be offered"},
  };
  for (const auto& c : cases) {
    fs::remove_all(temp);
    // A valid machine.ini is put down first, so that a registry case fails for its registry and
    // not for a missing file. Cases about machine.ini then overwrite it.
    WriteAll(temp / "machine.ini", "[os]\nmajor = 10\n");
    WriteAll(temp / c.file, c.text);
    sim::Machine m;
    std::string error;
    EXPECT_FALSE(sim::LoadProfile(m, temp.string(), error)) << c.text;
    // Compares the start of the message alone, so a case can leave the rest open, as
    // "registry.reg:4:" does.
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << "got: " << error;
  }
  sim::Machine m;
  std::string error;
  EXPECT_FALSE(sim::LoadProfile(m, (temp / "nothing-here").string(), error));
  EXPECT_NE(error.find("no such profile folder"), std::string::npos);
  // An empty name is no profile at all, not the folder that holds the built-in ones.
  EXPECT_FALSE(sim::LoadProfile(m, sim::ResolveProfile(""), error));
  EXPECT_EQ(error, "no profile folder given");
}

// The profile stores local time and an offset, and UTC is local time minus the offset. 00:30 on
// the 5th at +01:00 is 23:30 on the 4th, so an offset that was ignored or added the wrong way
// shows in the day too.
TEST_F(ProfileTest, TheTimeZoneSetsSystemTimeApartFromLocalTime) {
  WriteAll(temp / "in" / "machine.ini",
           "[clock]\nstart = 2026-01-05 00:30:00\nutcOffset = +01:00\n");
  sim::Machine m;
  std::string error;
  ASSERT_TRUE(sim::LoadProfile(m, (temp / "in").string(), error)) << error;
  win::SYSTEMTIME local{}, utc{};
  {
    // The win:: calls take no machine argument; the scope makes this one the machine they answer
    // for, until the block ends.
    sim::ProcessScope scope(m);
    win::GetLocalTime(&local);
    win::GetSystemTime(&utc);
  }
  EXPECT_EQ(local.wDay, 5);
  EXPECT_EQ(local.wHour, 0);
  EXPECT_EQ(utc.wDay, 4);  // an hour earlier in UTC is the day before
  EXPECT_EQ(utc.wHour, 23);
  EXPECT_EQ(utc.wMinute, 30);
  ASSERT_TRUE(sim::SaveProfile(m, (temp / "out").string(), error)) << error;
  EXPECT_NE(ReadAll(temp / "out" / "machine.ini").find("utcOffset = +01:00"), std::string::npos);
}

// 2028 is a leap year, so the date refused for 2027 is valid here. The last second of the day is
// chosen because a drift of one second would turn the saved date into 1 March.
TEST_F(ProfileTest, ALeapDayStartLoadsAndSavesUnchanged) {
  WriteAll(temp / "in" / "machine.ini", "[clock]\nstart = 2028-02-29 23:59:59\n");
  sim::Machine m;
  std::string error;
  ASSERT_TRUE(sim::LoadProfile(m, (temp / "in").string(), error)) << error;
  ASSERT_TRUE(sim::SaveProfile(m, (temp / "out").string(), error)) << error;
  EXPECT_NE(ReadAll(temp / "out" / "machine.ini").find("start = 2028-02-29 23:59:59"),
            std::string::npos);
}

TEST_F(ProfileTest, ARegistryExportedByWindowsLoads) {
  // What "reg export" writes: UTF-16LE with a byte-order mark and CR LF line ends.
  std::u16string text =
      u"Windows Registry Editor Version 5.00\r\n\r\n"
      u"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Varnel\\Quivel\\Settings]\r\n"
      u"\"IsEnabled\"=dword:00000001\r\n"
      u"\"Name\"=\"Varnel \u6E29\"\r\n\r\n";
  std::string bytes = "\xFF\xFE";
  // Written out low byte first to match the mark FF FE: U+6E29 becomes 29 6E.
  for (char16_t c : text) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  WriteAll(temp / "registry.reg", bytes);
  // Needed even though the test is about the registry, since a folder without machine.ini is
  // refused as no profile.
  WriteAll(temp / "machine.ini", "[os]\nmajor = 10\n");
  sim::Machine m;
  std::string error;
  ASSERT_TRUE(sim::LoadProfile(m, temp.string(), error)) << error;
  EXPECT_EQ(m.registry().GetDword("HKLM\\SOFTWARE\\Varnel\\Quivel\\Settings", "IsEnabled"), 1u);
  // The registry hands strings out as UTF-8, so the character that was 29 6E in the file is read
  // back as E6 B8 A9.
  EXPECT_EQ(m.registry().GetString("HKLM\\SOFTWARE\\Varnel\\Quivel\\Settings", "Name"),
            "Varnel \xE6\xB8\xA9");
}

}  // namespace

namespace {

// Takes whatever profiles the folder holds, so a new one is covered without being named here. Each
// is loaded, saved to a fresh folder, and loaded again from there.
TEST(BuiltInProfiles, EveryProfileLoadsAndRoundTrips) {
  namespace fs = std::filesystem;
  int count = 0;
  for (const auto& entry : fs::directory_iterator(sim::BuiltInProfilesDir())) {
    if (!entry.is_directory()) continue;
    ++count;
    std::string error;
    sim::Machine m;
    // EXPECT lets the loop go on, so one bad profile does not hide the state of those after it.
    EXPECT_TRUE(sim::LoadProfile(m, entry.path().string(), error)) << entry.path() << ": " << error;
    fs::path out = fs::temp_directory_path() / ("quivel-builtin-" + std::to_string(::getpid()) +
                                                "-" + entry.path().filename().string());
    fs::remove_all(out);
    ASSERT_TRUE(sim::SaveProfile(m, out.string(), error)) << error;
    sim::Machine again;
    EXPECT_TRUE(sim::LoadProfile(again, out.string(), error)) << entry.path() << ": " << error;
    fs::remove_all(out);
  }
  // Without a lower bound, a wrong or nearly empty folder would pass with little or nothing
  // tested.
  EXPECT_GE(count, 6);
}

TEST(BuiltInProfiles, AnUnknownSectionIsRefused) {
  namespace fs = std::filesystem;
  fs::path dir =
      fs::temp_directory_path() / ("quivel-unknown-section-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "machine.ini") << "[power]\nac = 1\n\n[powr]\nac = 0\n";
  sim::Machine m;
  std::string error;
  EXPECT_FALSE(sim::LoadProfile(m, dir.string(), error));
  EXPECT_EQ(error, "machine.ini:4: unknown section [powr]");
  fs::remove_all(dir);
}

}  // namespace

namespace {

// Every file under a folder, by relative path, with its last write time.
std::map<std::string, fs::file_time_type> WriteTimes(const fs::path& root) {
  std::map<std::string, fs::file_time_type> times;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file())
      times[fs::relative(e.path(), root).generic_string()] = e.last_write_time();
  }
  return times;
}

// Marks every file as written long ago, so that a rewrite shows in its time.
void AgeFiles(const fs::path& root) {
  // A day back is far more than the resolution of any file system's clock. Without it, a rewrite
  // right after the first save could get the same time and go unseen.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24);
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) fs::last_write_time(e.path(), old);
  }
}

}  // namespace

// Unlike a session, SaveProfile is given no earlier load of the target folder, yet it must still
// leave files alone whose content would not change. Write times show a rewrite here, as inodes do
// in the session tests.
TEST_F(ProfileTest, SavingAnUnchangedMachineRewritesNoFile) {
  std::string error;
  sim::Machine m;
  ASSERT_TRUE(sim::LoadProfile(m, sim::ResolveProfile("default"), error)) << error;
  ASSERT_TRUE(sim::SaveProfile(m, temp.string(), error)) << error;
  // Has to stand between the first save and the recorded times: the times noted must be the old
  // ones, so that any later write stands out.
  AgeFiles(temp);
  const auto before = WriteTimes(temp);
  const auto bytes = Snapshot(temp);

  ASSERT_TRUE(sim::SaveProfile(m, temp.string(), error)) << error;
  EXPECT_EQ(WriteTimes(temp), before);

  // A change rewrites the file that holds it, and only that one.
  m.registry().SetDword("HKLM\\SOFTWARE\\Varnel\\Quivel\\Settings", "LogLevel", 3);
  ASSERT_TRUE(sim::SaveProfile(m, temp.string(), error)) << error;
  // A copy that can be changed, as both the lookup with [] and the erase need one. The earlier map
  // is const and is read with at(), which throws if registry.reg is missing.
  auto after = WriteTimes(temp);
  EXPECT_NE(after["registry.reg"], before.at("registry.reg"));
  after.erase("registry.reg");
  auto others = before;
  others.erase("registry.reg");
  EXPECT_EQ(after, others);
  // A new write time alone could come from writing the same bytes again; this shows that the
  // content changed as well.
  EXPECT_NE(Snapshot(temp)["registry.reg"], bytes.at("registry.reg"));
}
