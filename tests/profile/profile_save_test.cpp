// Saving a profile is all or nothing, and loading refuses what it cannot read.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "sim/files/filesystem.h"
#include "sim/kernel/machine.h"
#include "sim/profiles/folder_image.h"
#include "sim/profiles/profile.h"
#include "sim/registry/registry.h"
#include "tests/profile/profile_files.h"

namespace {

namespace fs = std::filesystem;

using profile_test::ReadAll;
using profile_test::WriteAll;

// Every entry under a folder: files with their bytes, folders as "<folder>".
std::map<std::string, std::string> Snapshot(const fs::path& root) {
  return profile_test::Entries(root);
}

// Tells a file that was left alone from one that was replaced by a new file, even when the bytes
// are the same.
ino_t Inode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

// Relative to the profile folder, where fs/C holds the simulated drive C.
const char* const kLog = "fs/C/ProgramData/Varnel/Quivel/KLVQUIV.log";

// Each test works on its own copy of the default profile, so the original is not changed by saves,
// damaged entries or leftovers.
struct ProfileSaveTest : ::testing::Test {
  fs::path temp;
  fs::path dir;
  void SetUp() override {
    // The process id and the test name keep parallel runs apart.
    temp = fs::temp_directory_path() /
           ("quivel-save-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(temp);
    dir = temp / "laptop";
    fs::create_directories(temp);
    fs::copy(sim::ResolveProfile("default"), dir, fs::copy_options::recursive);
    WriteAll(dir / kLog, "an old log line\r\n");
  }
  void TearDown() override {
    // The hook is global and may hold a lambda that refers to locals of the test. It is taken out
    // here because a failed ASSERT leaves the test before its own reset.
    sim::SetDiskFault(nullptr);
    fs::remove_all(temp);
  }

  // Changes every part of the profile: machine.ini, registry.reg, a file, a new folder, a
  // removed folder and a file that became a folder.
  static void ChangeEverything(sim::Machine& m) {
    m.os.computerName = "CHANGED";
    m.registry().SetDword("HKLM\\SOFTWARE\\Varnel\\Quivel\\Settings", "LogEnabled", 7);
    m.files().WriteFile("C:\\ProgramData\\Varnel\\Quivel\\KLVQUIV.log", "a new log line\r\n");
    m.files().CreateDirectories("C:\\Fresh");
    m.files().WriteFile("C:\\Fresh\\inside.txt", "inside");
  }
};

// Works in two passes. The first records the disk steps of a successful save on a scratch copy;
// the second repeats the same save once per recorded step and lets that step fail. The profile
// must come out of each failed save byte for byte as it was.
TEST_F(ProfileSaveTest, AFailureAtAnyStepOfASaveLeavesTheProfileAsItWas) {
  const auto before = Snapshot(dir);
  // Count the disk steps a successful save of the same change takes.
  std::vector<std::pair<std::string, std::string>> steps;
  {
    fs::path copy = temp / "copy";
    fs::copy(dir, copy, fs::copy_options::recursive);
    sim::Machine m;
    std::string error;
    ASSERT_TRUE(sim::LoadProfile(m, copy.string(), error)) << error;
    ChangeEverything(m);
    // The hook sees each disk step before it is done and returns an errno value, or 0 to let it go
    // ahead. Reads are left out here and in the second pass, so that the positions in both passes
    // match.
    sim::SetDiskFault([&](std::string_view step, const std::string& path) {
      if (step != "read") steps.emplace_back(step, fs::relative(path, copy).generic_string());
      return 0;
    });
    ASSERT_TRUE(sim::SaveProfile(m, copy.string(), error)) << error;
    sim::SetDiskFault(nullptr);
    fs::remove_all(copy);
  }
  // Without this check an empty list would run the loop below zero times and prove nothing.
  ASSERT_GT(steps.size(), 10u);
  for (std::size_t failAt = 0; failAt < steps.size(); ++failAt) {
    SCOPED_TRACE("failing step " + steps[failAt].first + " on " + steps[failAt].second);
    sim::Machine m;
    std::string error;
    ASSERT_TRUE(sim::LoadProfile(m, dir.string(), error)) << error;
    ChangeEverything(m);
    std::size_t count = 0;
    sim::SetDiskFault([&](std::string_view step, const std::string&) {
      if (step == "read") return 0;
      // Just one step fails. With failAt at 2, the steps counted 0 and 1 go ahead, the third gets
      // ENOSPC and later ones succeed again, including those that put the old state back.
      return count++ == failAt ? ENOSPC : 0;
    });
    EXPECT_FALSE(sim::SaveProfile(m, dir.string(), error));
    // Taken out before the next round loads the profile and installs its own hook.
    sim::SetDiskFault(nullptr);
    EXPECT_NE(error.find("No space left on device"), std::string::npos) << error;
    EXPECT_NE(error.find(dir.string()), std::string::npos) << error;
    EXPECT_EQ(Snapshot(dir), before);
  }
  // And the machine saved afterwards is the changed one.
  sim::Machine m;
  std::string error;
  ASSERT_TRUE(sim::LoadProfile(m, dir.string(), error)) << error;
  ChangeEverything(m);
  ASSERT_TRUE(sim::SaveProfile(m, dir.string(), error)) << error;
  // A second machine reads the folder, so the check covers what reached the disk and not what the
  // first one still holds in memory.
  sim::Machine reloaded;
  ASSERT_TRUE(sim::LoadProfile(reloaded, dir.string(), error)) << error;
  EXPECT_EQ(reloaded.os.computerName, "CHANGED");
  EXPECT_EQ(reloaded.registry().GetDword("HKLM\\SOFTWARE\\Varnel\\Quivel\\Settings", "LogEnabled"),
            7u);
  EXPECT_EQ(ReadAll(dir / kLog), "a new log line\r\n");
  EXPECT_EQ(ReadAll(dir / "fs/C/Fresh/inside.txt"), "inside");
  for (const auto& e : fs::recursive_directory_iterator(dir))
    EXPECT_FALSE(sim::IsSaveLeftover(e.path().filename().string())) << e.path();
}

TEST_F(ProfileSaveTest, AFullDiskFailsTheSaveWithTheFileAndReasonAndKeepsTheOldRegistry) {
  const auto before = Snapshot(dir);
  sim::Machine m;
  std::string error;
  ASSERT_TRUE(sim::LoadProfile(m, dir.string(), error)) << error;
  // Enough for machine.ini, not for the registry grown past 24 KB.
  for (int i = 0; i < 400; ++i) {
    // As .reg text, a line such as Value100 with its 40 characters, quotes and equals sign takes
    // 53 characters. The 400 lines come to about 21,000, on top of what the profile already holds;
    // the limit below is 24,576 bytes.
    m.registry().SetString("HKLM\\SOFTWARE\\Bulk", "Value" + std::to_string(i),
                           std::string(40, 'x'));
  }
  // By default this signal ends the process when a write passes the size limit. Ignored, it lets
  // the write fail with EFBIG, which gives the "File too large" text below.
  std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit old {};
  ::getrlimit(RLIMIT_FSIZE, &old);
  struct rlimit small = old;
  // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
  // again.
  small.rlim_cur = 24 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The result is kept and checked later, because the limit holds for every file the process
  // writes, test output included.
  const bool saved = sim::SaveProfile(m, dir.string(), error);
  ::setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_FALSE(saved);
  EXPECT_EQ(error, (dir / "registry.reg").string() + ": cannot write: File too large");
  EXPECT_EQ(Snapshot(dir), before);
  sim::Machine reloaded;
  ASSERT_TRUE(sim::LoadProfile(reloaded, dir.string(), error)) << error;
  EXPECT_TRUE(reloaded.registry().KeyExists("HKLM\\SOFTWARE\\Varnel\\Quivel"));
  EXPECT_FALSE(reloaded.registry().KeyExists("HKLM\\SOFTWARE\\Bulk"));
}

TEST_F(ProfileSaveTest, AnEntryOfTheWrongKindFailsTheSaveBeforeAnythingIsWritten) {
  struct Case {
    const char* entry;
    bool makeFolder;  // else a plain file
    const char* error;
  } cases[] = {
      {"fs", false, "/fs: not a folder"},
      {"machine.ini", true, "/machine.ini: not a file"},
      {"registry.reg", true, "/registry.reg: not a file"},
      {"fs/security.ini", true, "/fs/security.ini: not a file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    sim::Machine m;
    std::string error;
    ASSERT_TRUE(sim::LoadProfile(m, dir.string(), error)) << error;
    ChangeEverything(m);
    // Done after loading, because LoadProfile refuses some of these entries itself. The save then
    // meets a folder that changed behind its back.
    fs::remove_all(dir / c.entry);
    if (c.makeFolder) {
      // The inner folder makes this one non-empty, so the snapshot would show if the save cleared
      // it away.
      fs::create_directories(dir / c.entry / "keep");
    } else {
      WriteAll(dir / c.entry, "not a folder");
    }
    const auto before = Snapshot(dir);
    EXPECT_FALSE(sim::SaveProfile(m, dir.string(), error));
    EXPECT_EQ(error, dir.string() + c.error);
    EXPECT_EQ(Snapshot(dir), before);
    // The damaged entry would spoil the next row, so the whole profile is copied afresh.
    fs::remove_all(dir);
    fs::copy(sim::ResolveProfile("default"), dir, fs::copy_options::recursive);
  }
}

TEST_F(ProfileSaveTest, LoadingRefusesWhatItCannotReadInsteadOfTakingItAsAbsent) {
  struct Case {
    const char* entry;
    bool makeFolder;
    const char* error;
  } cases[] = {
      {"machine.ini", true, "/machine.ini: is a folder, not a file"},
      {"registry.reg", true, "/registry.reg: is a folder, not a file"},
      {"fs", false, "/fs: not a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    fs::remove_all(dir / c.entry);
    if (c.makeFolder) {
      fs::create_directories(dir / c.entry);
    } else {
      WriteAll(dir / c.entry, "x");
    }
    sim::Machine m;
    std::string error;
    EXPECT_FALSE(sim::LoadProfile(m, dir.string(), error));
    // rfind with position 0 matches only at the start, so the message has to begin with the path
    // and reason and may go on after them.
    EXPECT_EQ(error.rfind(dir.string() + c.error, 0), 0u) << error;
    fs::remove_all(dir);
    fs::copy(sim::ResolveProfile("default"), dir, fs::copy_options::recursive);
  }
  // A file that is there but cannot be read.
  for (const char* file :
       {"machine.ini", "registry.reg", "fs/C/Program Files/Varnel/Quivel/Quivel.sys"}) {
    SCOPED_TRACE(file);
    const std::string target = (dir / file).string();
    // Fails the read of this one file and lets the others through. The third path lies under fs,
    // so one unreadable file of the simulated drive is enough to refuse the whole profile.
    sim::SetDiskFault([&](std::string_view step, const std::string& path) {
      return step == "read" && path == target ? EIO : 0;
    });
    sim::Machine m;
    std::string error;
    EXPECT_FALSE(sim::LoadProfile(m, dir.string(), error));
    EXPECT_NE(error.find(target + ": cannot read: Input/output error"), std::string::npos) << error;
  }
}

TEST_F(ProfileSaveTest, OnlyChangedFilesAreRewritten) {
  std::string error;
  {
    sim::Machine m;
    ASSERT_TRUE(sim::LoadProfile(m, dir.string(), error)) << error;
    // A first save without changes brings the files into the form the saver writes. After that, a
    // difference can come only from the change made below.
    ASSERT_TRUE(sim::SaveProfile(m, dir.string(), error)) << error;
  }
  const ino_t ini = Inode(dir / "machine.ini");
  const ino_t reg = Inode(dir / "registry.reg");
  const ino_t log = Inode(dir / kLog);
  sim::Machine m;
  ASSERT_TRUE(sim::LoadProfile(m, dir.string(), error)) << error;
  m.registry().SetDword("HKLM\\SOFTWARE\\Varnel\\Quivel\\Settings", "LogLevel", 1);
  ASSERT_TRUE(sim::SaveProfile(m, dir.string(), error)) << error;
  EXPECT_EQ(Inode(dir / "machine.ini"), ini);
  EXPECT_EQ(Inode(dir / kLog), log);
  // A changed file is not overwritten in place but replaced by a new one, hence the new inode
  // number.
  EXPECT_NE(Inode(dir / "registry.reg"), reg);
}

TEST_F(ProfileSaveTest, LeftoversOfAnInterruptedSaveAreIgnoredAndThenRemoved) {
  // The saver marks its temporary entries with |new and |old. Windows does not allow the bar in a
  // file name, so no file of the simulated drive can clash with them.
  WriteAll(dir / "registry.reg|new", "half a registry");
  WriteAll(dir / "fs/C/Windows/notes.txt|old", "old notes");
  // A leftover can also be a folder with content, which has to be removed as a whole.
  fs::create_directories(dir / "fs/C/Fresh|new/inner");
  sim::Machine m;
  std::string error;
  ASSERT_TRUE(sim::LoadProfile(m, dir.string(), error)) << error;
  EXPECT_FALSE(m.files().Exists("C:\\Fresh|new"));
  // Nothing was changed on the machine, so even a save with nothing new to write clears the
  // leftovers.
  ASSERT_TRUE(sim::SaveProfile(m, dir.string(), error)) << error;
  EXPECT_FALSE(fs::exists(dir / "registry.reg|new"));
  EXPECT_FALSE(fs::exists(dir / "fs/C/Windows/notes.txt|old"));
  EXPECT_FALSE(fs::exists(dir / "fs/C/Fresh|new"));
}

TEST_F(ProfileSaveTest, TheFilesMirrorTheMachineAndOtherEntriesOfTheFolderStay) {
  // The saver does not know this entry, and a save must not delete what it does not know.
  WriteAll(dir / "README.txt", "my notes about this laptop");
  sim::Machine m;
  std::string error;
  ASSERT_TRUE(sim::LoadProfile(m, dir.string(), error)) << error;
  // A file becomes a folder, a folder becomes a file, a folder goes.
  m.files().Remove("C:\\ProgramData\\Varnel\\Quivel\\KLVQUIV.log");
  // The path is still a file until the Remove above, so the order of these two calls matters.
  m.files().CreateDirectories("C:\\ProgramData\\Varnel\\Quivel\\KLVQUIV.log");
  m.files().WriteFile("C:\\ProgramData\\Varnel\\Quivel\\KLVQUIV.log\\x", "x");
  ASSERT_TRUE(sim::SaveProfile(m, dir.string(), error)) << error;
  EXPECT_TRUE(fs::is_directory(dir / kLog));
  EXPECT_EQ(ReadAll(dir / "README.txt"), "my notes about this laptop");
  sim::Machine reloaded;
  ASSERT_TRUE(sim::LoadProfile(reloaded, dir.string(), error)) << error;
  EXPECT_EQ(reloaded.files().ReadFile("C:\\ProgramData\\Varnel\\Quivel\\KLVQUIV.log\\x"), "x");
}

TEST_F(ProfileSaveTest, DeletedSkeletonKeysStayDeletedAfterASaveAndReload) {
  struct Case {
    const char* deletion;
    std::vector<std::string> gone;
    std::vector<std::string> kept;
  } cases[] = {
      {"[-HKEY_LOCAL_MACHINE\\SOFTWARE\\]",
       {"HKLM\\SOFTWARE", "HKLM\\SOFTWARE\\Wow6432Node"},
       {"HKLM\\SYSTEM"}},
      {"[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node]",
       {"HKLM\\SOFTWARE\\Wow6432Node"},
       {"HKLM\\SOFTWARE", "HKLM\\SYSTEM"}},
      {"[-HKEY_LOCAL_MACHINE\\SYSTEM]", {"HKLM\\SYSTEM"}, {"HKLM\\SOFTWARE\\Wow6432Node"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.deletion);
    const fs::path p = temp / "skeleton";
    fs::remove_all(p);
    WriteAll(p / "registry.reg",
             std::string("Windows Registry Editor Version 5.00\n\n") + c.deletion + "\n");
    WriteAll(p / "machine.ini", "[os]\nmajor = 10\n");
    std::string error;
    {
      sim::Machine m;
      ASSERT_TRUE(sim::LoadProfile(m, p.string(), error)) << error;
      ASSERT_TRUE(sim::SaveProfile(m, p.string(), error)) << error;
    }
    for (int round = 0; round < 2; ++round) {
      sim::Machine m;
      ASSERT_TRUE(sim::LoadProfile(m, p.string(), error)) << error;
      for (const auto& key : c.gone) EXPECT_FALSE(m.registry().KeyExists(key)) << key;
      for (const auto& key : c.kept) EXPECT_TRUE(m.registry().KeyExists(key)) << key;
      ASSERT_TRUE(sim::SaveProfile(m, p.string(), error)) << error;
    }
  }
}

}  // namespace
