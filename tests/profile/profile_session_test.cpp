// A profile used by one program: loaded, run and saved back with only what changed, in the files
// as their user wrote them; refused when it is no profile or holds a link; locked while in use.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "sim/files/filesystem.h"
#include "sim/kernel/machine.h"
#include "sim/profiles/folder_image.h"
#include "sim/profiles/profile.h"
#include "sim/profiles/profile_lock.h"
#include "sim/registry/registry.h"
#include "tests/profile/profile_files.h"

namespace {

namespace fs = std::filesystem;

using profile_test::ReadAll;
using profile_test::WriteAll;

// Every entry, with each file's inode: a rewrite shows even where the bytes stay.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
  // The pair of flags is the opposite of the one Contents passes. Here the inode is part of each
  // entry, so a file replaced by one with the same bytes still makes two snapshots differ.
  return profile_test::Entries(root, {true, false});
}

// Encodes UTF-8 text as UTF-16LE behind a byte-order mark, low byte first: U+6E29 becomes 29 6E.
// Line ends pass through as they are, so a caller that wants CR LF converts before calling this.
std::string Utf16(const std::string& text) {
  std::string bytes = "\xFF\xFE";
  for (char16_t c : win::Utf8ToUtf16(text)) {
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>(c >> 8);
  }
  return bytes;
}

// The root is spelled in full here, while other calls below use HKLM. Both forms name the same
// key, and the saved text is expected to carry the full form whichever one the caller used.
const std::string kSettings = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Varnel\\Quivel\\Settings";

// Gives each test its own writable copy of the default profile in dir, inside a temp folder named
// after the process and the test. Tests may damage dir freely, and test processes running side by
// side do not meet in one folder.
struct ProfileSessionTest : ::testing::Test {
  fs::path temp;
  fs::path dir;
  void SetUp() override {
    temp = fs::temp_directory_path() /
           ("quivel-session-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A folder left by an earlier process with the same id has to go first: the recursive copy
    // below does not overwrite, so it would fail on the first file already there.
    fs::remove_all(temp);
    dir = temp / "laptop";
    fs::create_directories(temp);
    fs::copy(sim::ResolveProfile("default"), dir, fs::copy_options::recursive);
  }
  void TearDown() override {
    // The hook belongs to the whole process and the tests install lambdas that capture their
    // locals by reference. Left in place, it would be called in the next test with those locals
    // gone.
    sim::SetDiskFault(nullptr);
    fs::remove_all(temp);
  }
};

// Loads, touches the registry without a lasting change, and saves while every disk step but a read
// would fail. Success therefore means that no write was even tried, not that a failed one was
// tolerated.
TEST_F(ProfileSessionTest, ARunThatChangesNothingTouchesNothingEvenWhereNothingCanBeWritten) {
  // A hand-made profile: UTF-8 with comments, sections in its own order, no fs/security.ini and
  // none of the folders every Windows has.
  const auto before = Snapshot(dir);
  std::vector<std::string> steps;
  // The hook is asked before a disk step: 0 lets it go ahead, and an errno makes it fail with that
  // error. Reads pass; anything else is recorded and refused with EROFS, as on a read-only disk.
  sim::SetDiskFault([&](std::string_view step, const std::string& path) {
    if (step == "read") return 0;
    steps.push_back(std::string(step) + " " + path);
    return EROFS;
  });
  sim::Machine m;
  sim::ProfileSession session;
  std::string error;
  ASSERT_TRUE(session.Load(m, dir.string(), error)) << error;
  // What a query does: reads, and writes a value back as it was.
  m.registry().SetDword(kSettings, "Probe", 1);
  // Set and delete cancel out, so the registry again holds what was loaded. Changed has to judge
  // by content: a flag raised by each setter would report a change here.
  m.registry().DeleteValue(kSettings, "Probe");
  EXPECT_FALSE(session.Changed(m));
  EXPECT_TRUE(session.Save(m, error)) << error;
  // The message is evaluated only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(steps.empty()) << steps.front();
  EXPECT_EQ(Snapshot(dir), before);
}

// Runs the same three registry edits on the same text in three encodings. Each time the saved file
// must match byte for byte, which covers the mark, the line ends and the comments as well as the
// values.
TEST_F(ProfileSessionTest, ASaveRewritesOnlyWhatChangedInTheEncodingTheFileWasIn) {
  // The text mixes the long root name with HKLM, holds a non-ASCII character (U+6E29 as E6 B8 A9)
  // and ends in a key without values. An edit must find the old key under its short spelling and
  // carry the character through each encoding.
  const std::string body =
      "Windows Registry Editor Version 5.00\n"
      "\n"
      "; Hand-written: the product's settings.\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Varnel\\Quivel\\Settings]\n"
      "\"LogLevel\"=dword:00000001\n"
      "\"Name\"=\"Orla's laptop \xE6\xB8\xA9\"\n"
      "\n"
      "; Left over from an old version.\n"
      "[HKLM\\SOFTWARE\\Varnel\\Old]\n"
      "\"Gone\"=dword:00000001\n"
      "\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Varnel\\Zed]\n";
  // The file after the run: the level rewritten on its line, the old key's lines gone, the new
  // key beside its siblings; every comment kept.
  const std::string edited =
      "Windows Registry Editor Version 5.00\n"
      "\n"
      "; Hand-written: the product's settings.\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Varnel\\Quivel\\Settings]\n"
      "\"LogLevel\"=dword:00000003\n"
      "\"Name\"=\"Orla's laptop \xE6\xB8\xA9\"\n"
      "\n"
      "; Left over from an old version.\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Varnel\\Zed]\n"
      "\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Varnel\\Zed\\New]\n"
      "\"Fresh\"=\"yes\"\n";
  // Turns each LF into CR LF, so "a\nb" gives "a\r\nb". The input must hold no CR yet, or it would
  // be doubled. It works byte by byte and so has to run before Utf16, not after it.
  auto crlf = [](std::string text) {
    std::string out;
    for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
  };
  const struct {
    const char* name;
    std::string file;
    std::string expected;
  } cases[] = {
      {"UTF-8", body, edited},
      {"UTF-8 with a mark and CR LF", "\xEF\xBB\xBF" + crlf(body), "\xEF\xBB\xBF" + crlf(edited)},
      {"UTF-16LE", Utf16(crlf(body)), Utf16(crlf(edited))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteAll(dir / "registry.reg", c.file);
    // The first round deletes the file. In later rounds it is already gone, and remove then
    // returns false without throwing.
    fs::remove(dir / "registry-security.ini");  // its keys are not in this registry
    const auto ini = ReadAll(dir / "machine.ini");
    const auto before = Snapshot(dir);
    std::string error;
    {
      // The inner block ends the session before the folder is loaded again, so the checks after it
      // see what is on disk and nothing a live session might hold.
      sim::Machine m;
      sim::ProfileSession session;
      ASSERT_TRUE(session.Load(m, dir.string(), error)) << error;
      // One edit of each kind: a value replaced on its own line (1 becomes 3), a whole block
      // removed, and a key made that the file has no block for.
      m.registry().SetDword(kSettings, "LogLevel", 3);
      m.registry().DeleteKeyTree("HKLM\\SOFTWARE\\Varnel\\Old");
      m.registry().SetString("HKLM\\SOFTWARE\\Varnel\\Zed\\New", "Fresh", "yes");
      EXPECT_TRUE(session.Changed(m));
      ASSERT_TRUE(session.Save(m, error)) << error;
      // A second save of the same machine has nothing left to write.
      const auto saved = Snapshot(dir);
      // After a save, the session must compare against what it has just written and not against
      // what it first loaded. Otherwise the same edits would count as changes again, and the file
      // would get a new inode.
      ASSERT_TRUE(session.Save(m, error)) << error;
      EXPECT_EQ(Snapshot(dir), saved);
    }
    EXPECT_EQ(ReadAll(dir / "registry.reg"), c.expected);
    // registry.reg is taken out of both maps because it must differ. What remains is compared with
    // its inodes, so a file rewritten with equal bytes fails too.
    auto after = Snapshot(dir);
    after.erase("registry.reg");
    auto others = before;
    others.erase("registry.reg");
    EXPECT_EQ(after, others) << "only registry.reg is written";
    // The text matched above; this checks that it also means the right thing when parsed by a
    // machine that never saw the edits.
    sim::Machine reloaded;
    ASSERT_TRUE(sim::LoadProfile(reloaded, dir.string(), error)) << error;
    EXPECT_EQ(reloaded.registry().GetDword(kSettings, "LogLevel"), 3u);
    EXPECT_EQ(reloaded.registry().GetString("HKLM\\SOFTWARE\\Varnel\\Zed\\New", "Fresh"), "yes");
    EXPECT_FALSE(reloaded.registry().KeyExists("HKLM\\SOFTWARE\\Varnel\\Old"));
    EXPECT_EQ(ReadAll(dir / "machine.ini"), ini);
  }
}

// A .reg file is applied from top to bottom, so where a line stands decides what it does. Here the
// old line for x comes before a block that deletes its key, and a new value written there would be
// wiped out on the next load.
TEST_F(ProfileSessionTest, EditsThatCannotBeMadeInPlaceGoAtTheEndAndStillGiveTheMachine) {
  // The key is deleted after its block and made again by a later one, and a built-in key goes:
  // what the file means is kept whatever the edits.
  WriteAll(dir / "registry.reg",
           "Windows Registry Editor Version 5.00\n\n"
           "[HKEY_LOCAL_MACHINE\\SOFTWARE\\A]\n\"x\"=dword:00000001\n\n"
           "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\A]\n\n"
           "[HKEY_LOCAL_MACHINE\\SOFTWARE\\A\\B]\n\"y\"=dword:00000002\n");
  fs::remove(dir / "registry-security.ini");
  std::string error;
  {
    sim::Machine m;
    sim::ProfileSession session;
    ASSERT_TRUE(session.Load(m, dir.string(), error)) << error;
    // The first block sets x to 1, the second deletes the key, and the third makes it again only
    // as the parent of B. After loading, the key is there but x is not.
    EXPECT_FALSE(m.registry().GetDword("HKLM\\SOFTWARE\\A", "x"));
    m.registry().SetDword("HKLM\\SOFTWARE\\A", "x", 5);
    m.registry().DeleteValue("HKLM\\SOFTWARE\\A\\B", "y");
    // The file has no block for this key, so there is no text to take out. The save has to add
    // something that deletes the key, or the next load would bring it back.
    m.registry().DeleteKeyTree("HKLM\\SOFTWARE\\Wow6432Node");
    ASSERT_TRUE(session.Save(m, error)) << error;
  }
  const std::string text = ReadAll(dir / "registry.reg");
  // Searching backwards from position 0 can match only at the start, so this asks whether the text
  // begins with the old blocks. What follows is left open here and judged by its meaning after the
  // reload.
  EXPECT_EQ(text.rfind("Windows Registry Editor Version 5.00\n\n"
                       "[HKEY_LOCAL_MACHINE\\SOFTWARE\\A]\n\"x\"=dword:00000001\n\n"
                       "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\A]\n",
                       0),
            0u)
      << text;
  sim::Machine reloaded;
  ASSERT_TRUE(sim::LoadProfile(reloaded, dir.string(), error)) << error;
  EXPECT_EQ(reloaded.registry().GetDword("HKLM\\SOFTWARE\\A", "x"), 5u);
  // Removing the last value of B must not remove B: the value is gone while the key still exists.
  EXPECT_FALSE(reloaded.registry().GetDword("HKLM\\SOFTWARE\\A\\B", "y"));
  EXPECT_TRUE(reloaded.registry().KeyExists("HKLM\\SOFTWARE\\A\\B"));
  EXPECT_FALSE(reloaded.registry().KeyExists("HKLM\\SOFTWARE\\Wow6432Node"));
}

// One change hits a key the file already has, the other a section it lacks. The expected text is
// made from the original by those two edits alone, so any reordering or lost comment shows.
TEST_F(ProfileSessionTest, MachineIniKeepsItsCommentsOrderAndSpellingAroundAChange) {
  const std::string original = ReadAll(dir / "machine.ini");
  std::string error;
  {
    sim::Machine m;
    sim::ProfileSession session;
    ASSERT_TRUE(session.Load(m, dir.string(), error)) << error;
    m.os.computerName = "KESTREL";
    m.environment["QUIVEL_NOTE"] = "1";
    ASSERT_TRUE(session.Save(m, error)) << error;
  }
  std::string expected = original;
  const std::string line = "computerName = ORLAMOOR";
  // Checked with ASSERT because replace with npos as its position would throw. It also fails
  // plainly if the default profile's computer name or its spacing is ever changed.
  ASSERT_NE(expected.find(line), std::string::npos);
  expected.replace(expected.find(line), line.size(), "computerName = KESTREL");
  // The missing section goes at the very end behind one blank line, with the key spelled as it was
  // given.
  expected += "\n[environment]\nQUIVEL_NOTE = 1\n";
  EXPECT_EQ(ReadAll(dir / "machine.ini"), expected);
}

// The machine in memory holds more files than the profile folder, since the folders every Windows
// has are added on loading. A save must write the user's differences and not that extra content.
TEST_F(ProfileSessionTest, NewFilesGoWhereTheyBelongAndTheFoldersEveryWindowsHasStayOut) {
  std::string error;
  {
    sim::Machine m;
    sim::ProfileSession session;
    ASSERT_TRUE(session.Load(m, dir.string(), error)) << error;
    // The CR LF is part of the test: the file's bytes must reach the disk and come back without
    // any change of line ends.
    m.files().WriteFile("C:\\ProgramData\\Varnel\\Quivel\\KLVQUIV.log", "a line\r\n");
    m.files().Remove("C:\\Program Files\\Varnel\\Quivel\\Lullstop.exe");
    // Gone from a folder that only the machine had: nothing to write for it.
    m.files().Remove("C:\\Windows\\System32\\rundll32.exe");
    ASSERT_TRUE(session.Save(m, error)) << error;
  }
  EXPECT_EQ(ReadAll(dir / "fs/C/ProgramData/Varnel/Quivel/KLVQUIV.log"), "a line\r\n");
  EXPECT_FALSE(fs::exists(dir / "fs/C/Program Files/Varnel/Quivel/Lullstop.exe"));
  // Users and SysWOW64 exist in the machine but not in the folder. Finding either on disk would
  // mean the save wrote out the whole machine.
  EXPECT_FALSE(fs::exists(dir / "fs/C/Users"));
  EXPECT_FALSE(fs::exists(dir / "fs/C/Windows/System32/rundll32.exe"));
  EXPECT_FALSE(fs::exists(dir / "fs/C/Windows/SysWOW64"));
  sim::Machine reloaded;
  ASSERT_TRUE(sim::LoadProfile(reloaded, dir.string(), error)) << error;
  EXPECT_EQ(reloaded.files().ReadFile("C:\\ProgramData\\Varnel\\Quivel\\KLVQUIV.log"),
            "a line\r\n");
}

// Each case is tried through LoadProfile and through a session, as both must refuse it with the
// same message. The folder must end as it began, including not existing at all.
TEST_F(ProfileSessionTest, AFolderThatIsNoProfileIsRefusedAndLeftAsItWas) {
  const struct {
    const char* name;
    std::map<std::string, std::string> files;  // relative path -> bytes; "<folder>" makes one
    const char* error;
  } cases[] = {
      {"missing", {}, ": no such profile folder"},
      {"empty", {{".", "<folder>"}}, ": not a machine profile: no machine.ini in it"},
      {"no machine.ini",
       {{"registry.reg", "Windows Registry Editor Version 5.00\n"}},
       ": not a machine profile: no machine.ini in it"},
      {"an empty machine.ini", {{"machine.ini", ""}}, "/machine.ini: no [section] in it"},
      {"comments alone",
       {{"machine.ini", "; nothing yet\n\n"}},
       "/machine.ini: no [section] in it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = temp / "not-a-profile";
    fs::remove_all(p);
    for (const auto& [file, bytes] : c.files) {
      // The marker makes a folder in place of a file; with the name "." that is the profile folder
      // itself, left empty. The "missing" case lists nothing, so its folder is not created.
      if (bytes == "<folder>") {
        fs::create_directories(p / file);
      } else {
        WriteAll(p / file, bytes);
      }
    }
    const bool existed = fs::exists(p);
    const auto before = existed ? Snapshot(p) : std::map<std::string, std::string>{};
    std::string error;
    sim::Machine m;
    EXPECT_FALSE(sim::LoadProfile(m, p.string(), error));
    // The message must begin with the folder's full path followed by the case's text. For an empty
    // machine.ini the text starts with a slash, which makes the whole the path of that file.
    EXPECT_EQ(error.rfind(p.string() + c.error, 0), 0u) << error;
    sim::ProfileSession session;
    EXPECT_FALSE(session.Load(m, p.string(), error));
    EXPECT_EQ(error.rfind(p.string() + c.error, 0), 0u) << error;
    // A session whose load failed has no profile to save to. If Save went ahead, it could create
    // the missing folder or fill in the empty one, which the next checks would catch.
    EXPECT_FALSE(session.Save(m, error));
    EXPECT_EQ(fs::exists(p), existed);
    if (existed) {
      EXPECT_EQ(Snapshot(p), before);
    }
  }
}

TEST_F(ProfileSessionTest, ALinkInsideAProfileIsRefusedAtLoadWithItsPath) {
  // The target lies beside the profile and not in it, but still under temp, so that TearDown
  // removes it too.
  const fs::path outside = temp / "outside";
  fs::create_directories(outside / "C");
  WriteAll(outside / "file.txt", "outside");
  // This target is a well-formed machine.ini, so the refusal can come only from its being a link
  // and not from its content.
  WriteAll(outside / "machine.ini", "[os]\nmajor = 10\n");
  const struct {
    const char* link;
    fs::path target;
  } cases[] = {
      {"machine.ini", outside / "machine.ini"},
      {"registry.reg", outside / "file.txt"},
      {"fs", outside},
      {"fs/C", outside / "C"},
      {"fs/C/ProgramData", outside},
      {"fs/C/Windows/notes.txt", outside / "file.txt"},
      {"fs/security.ini", outside / "file.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    // The real entry has to go before a link can take its name; for "fs" that is the whole tree.
    // The parent is then made again for paths the default profile may not have.
    fs::remove_all(dir / c.link);
    fs::create_directories((dir / c.link).parent_path());
    fs::create_symlink(c.target, dir / c.link);
    sim::Machine m;
    std::string error;
    EXPECT_FALSE(sim::LoadProfile(m, dir.string(), error));
    EXPECT_NE(error.find((dir / c.link).string()), std::string::npos) << error;
    EXPECT_NE(error.find("symbolic link"), std::string::npos) << error;
    // remove_all deletes a link itself and does not follow it, so the outside folder survives for
    // the next case. The fresh copy keeps one case's damage out of the next.
    fs::remove_all(dir);
    fs::copy(sim::ResolveProfile("default"), dir, fs::copy_options::recursive);
  }
}

// The link appears after a clean load, so the check made while loading cannot catch it and the
// save has to look again for itself.
TEST_F(ProfileSessionTest, ASaveNeverWritesThroughALinkPutInItsWay) {
  const fs::path outside = temp / "outside";
  fs::create_directories(outside);
  std::string error;
  sim::Machine m;
  sim::ProfileSession session;
  ASSERT_TRUE(session.Load(m, dir.string(), error)) << error;
  m.files().WriteFile("C:\\ProgramData\\Varnel\\Quivel\\KLVQUIV.log", "a line\r\n");
  m.registry().SetDword(kSettings, "LogLevel", 3);
  fs::create_symlink(outside, dir / "fs/C/ProgramData");
  // Two changes are pending, and only the log file's path is blocked. That registry.reg stays as
  // it was shows the save refuses as a whole before putting any part in place.
  const std::string reg = ReadAll(dir / "registry.reg");
  EXPECT_FALSE(session.Save(m, error));
  EXPECT_EQ(error, (dir / "fs/C/ProgramData").string() +
                       ": a symbolic link (a profile holds only files and folders)");
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_EQ(ReadAll(dir / "registry.reg"), reg);
}

TEST_F(ProfileSessionTest, AnotherSavesStagedFilesStayWhileItsProcessRuns) {
  // A process that has ended, by its id.
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ::waitpid(ended, nullptr, 0);
  // A staged file's name ends in the id of the process that made it, then a number. The parent of
  // this test is a process that is sure to be running and is not this one.
  const std::string live = "registry.reg|new." + std::to_string(::getppid()) + ".1";
  const std::string dead = "machine.ini|old." + std::to_string(ended) + ".1";
  WriteAll(dir / live, "another save's");
  WriteAll(dir / dead, "left over");
  std::string error;
  sim::Machine m;
  sim::ProfileSession session;
  ASSERT_TRUE(session.Load(m, dir.string(), error)) << error;
  m.registry().SetDword(kSettings, "LogLevel", 3);
  ASSERT_TRUE(session.Save(m, error)) << error;
  EXPECT_EQ(ReadAll(dir / live), "another save's");
  EXPECT_FALSE(fs::exists(dir / dead));
}

// What a profile folder holds for its user: leftovers of saves left out.
std::map<std::string, std::string> Contents(const fs::path& root) {
  // Inodes are left out because these maps compare different copies of a folder, where the inodes
  // differ even if every byte is the same.
  return profile_test::Entries(root, {false, true});
}

// First counts the renames of a complete save, then repeats that save in child processes, each of
// which dies at a different rename. After each death the folder is loaded and must be wholly old
// or wholly new.
TEST_F(ProfileSessionTest, ASaveKilledBetweenItsRenamesLeavesTheOldProfileOrTheNew) {
  // Shared by the counting run and every child, so that all of them save the same thing. It
  // changes machine.ini and registry.reg, adds one file and removes another.
  auto change = [](sim::Machine& m) {
    m.os.computerName = "KESTREL";
    m.registry().SetDword(kSettings, "LogLevel", 3);
    m.files().WriteFile("C:\\ProgramData\\Varnel\\Quivel\\KLVQUIV.log", "a line\r\n");
    m.files().Remove("C:\\Program Files\\Varnel\\Quivel\\Lullstop.exe");
  };
  // What a save that runs to its end leaves, and how many renames it makes.
  const fs::path whole = temp / "whole";
  fs::copy(dir, whole, fs::copy_options::recursive);
  int renames = 0;
  {
    sim::Machine m;
    sim::ProfileSession session;
    std::string error;
    ASSERT_TRUE(session.Load(m, whole.string(), error)) << error;
    change(m);
    // Installed after the load so that only the save's own renames are counted.
    sim::SetDiskFault([&](std::string_view step, const std::string&) {
      renames += step == "rename" ? 1 : 0;
      return 0;
    });
    ASSERT_TRUE(session.Save(m, error)) << error;
    sim::SetDiskFault(nullptr);
  }
  const auto oldProfile = Contents(dir);
  const auto newProfile = Contents(whole);
  ASSERT_NE(oldProfile, newProfile);
  // Guards the loop below: with a count of zero it would run no round and the test would pass
  // without checking anything.
  ASSERT_GE(renames, 4);
  const fs::path work = temp / "work";
  for (int killAt = 0; killAt < renames; ++killAt) {
    SCOPED_TRACE("killed at rename " + std::to_string(killAt));
    fs::remove_all(work);
    fs::copy(dir, work, fs::copy_options::recursive);
    const pid_t child = ::fork();
    if (child == 0) {
      sim::Machine m;
      sim::ProfileSession session;
      std::string error;
      // The exit codes tell the outcomes apart: 3 for a failed load, 9 for dying at the chosen
      // rename, 0 for a save that never reached it. The parent accepts 9 alone.
      if (!session.Load(m, work.string(), error)) ::_exit(3);
      change(m);
      int seen = 0;
      sim::SetDiskFault([&](std::string_view step, const std::string&) {
        // The process ends before the chosen rename is made, and _exit runs no destructors, so
        // nothing is tidied up. The counter moves on renames alone: at killAt 0 none has happened,
        // at killAt 1 exactly one has.
        if (step == "rename" && seen++ == killAt) ::_exit(9);
        return 0;
      });
      session.Save(m, error);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << status;
    // The next program to load it finds one profile or the other, and loads it.
    sim::Machine m;
    std::string error;
    ASSERT_TRUE(sim::LoadProfile(m, work.string(), error)) << error;
    // Taken after the load, because loading is what completes an interrupted save. At killAt 1
    // only the journal is in place, yet the folder must by now hold the new profile.
    const auto found = Contents(work);
    EXPECT_TRUE(found == oldProfile || found == newProfile);
    EXPECT_EQ(found == newProfile, killAt > 0) << "the journal is the first rename";
    EXPECT_EQ(m.os.computerName, killAt > 0 ? "KESTREL" : "ORLAMOOR");
  }
}

// A child process holding a profile's lock until told to let go.
struct Holder {
  pid_t pid = -1;
  int toParent = -1;
  int toChild = -1;

  Holder(const fs::path& dir, sim::ProfileLock::Mode mode) {
    int up[2], down[2];
    EXPECT_EQ(::pipe(up), 0);
    EXPECT_EQ(::pipe(down), 0);
    pid = ::fork();
    if (pid == 0) {
      ::close(up[0]);
      ::close(down[1]);
      sim::ProfileLock lock;
      std::string error;
      // The answer is sent on failure as well, so the parent reads 'n' and fails its check instead
      // of waiting for a byte that never comes.
      const char held = lock.Acquire(dir.string(), mode, error) ? 'y' : 'n';
      if (::write(up[1], &held, 1) != 1) ::_exit(1);
      char go = 0;
      // Blocks until the parent writes or closes its end; either way the child then exits, and the
      // lock goes with the process.
      if (::read(down[0], &go, 1) < 0) ::_exit(1);
      ::_exit(0);
    }
    ::close(up[1]);
    ::close(down[0]);
    toParent = up[0];
    toChild = down[1];
    char held = 0;
    // The parent has closed its copy of the child's writing end, so if the child dies early this
    // read returns 0 and the check fails rather than hanging.
    EXPECT_EQ(::read(toParent, &held, 1), 1);
    EXPECT_EQ(held, 'y');
  }
  // May be called more than once: the descriptor becomes -1 after the first call and later ones do
  // nothing. It does not wait for the child, so the lock can still be held for a moment after it
  // returns.
  void Release() {
    if (toChild < 0) return;
    const char go = 'g';
    EXPECT_EQ(::write(toChild, &go, 1), 1);
    ::close(toChild);
    toChild = -1;
  }
  // Release must come before the wait, since the child is blocked on its pipe and would otherwise
  // not end.
  ~Holder() {
    Release();
    ::close(toParent);
    ::waitpid(pid, nullptr, 0);
  }
};

TEST_F(ProfileSessionTest, AProgramOnAFolderInUseWaitsForItOrIsToldItIsInUse) {
  std::string error;
  {
    Holder other(dir, sim::ProfileLock::Mode::Exclusive);
    sim::Machine m;
    sim::ProfileSession refused;
    sim::ProfileWait noWait;
    // A limit of zero means one try without waiting, so the refusal comes at once.
    noWait.limit = std::chrono::milliseconds(0);
    EXPECT_FALSE(refused.Load(m, dir.string(), error, noWait));
    EXPECT_EQ(error, dir.string() + ": in use by another program");

    // Waiting: the other program lets go when told that this one waits.
    std::vector<std::string> told;
    sim::ProfileWait wait;
    wait.limit = std::chrono::hours(1);
    // The holder lets go from inside the callback, so Load can succeed only if it reports first
    // and then tries again. The limit of one hour is there to appear in the message as 3600 s, not
    // to be used up.
    wait.waiting = [&](const std::string& message) {
      told.push_back(message);
      other.Release();
    };
    sim::ProfileSession session;
    EXPECT_TRUE(session.Load(m, dir.string(), error, wait)) << error;
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0], dir.string() + ": in use by another program; waiting up to 3600 s");
  }
  {
    // Readers share the folder, and a program that saves waits for them.
    Holder reader(dir, sim::ProfileLock::Mode::Shared);
    sim::Machine m;
    // LoadProfile gets in beside a shared holder, while the exclusive lock that follows is refused
    // by the same holder.
    EXPECT_TRUE(sim::LoadProfile(m, dir.string(), error)) << error;
    sim::ProfileLock lock;
    sim::ProfileWait noWait;
    noWait.limit = std::chrono::milliseconds(0);
    EXPECT_FALSE(lock.Acquire(dir.string(), sim::ProfileLock::Mode::Exclusive, error, noWait));
  }
}

}  // namespace
