// The profile's fs/ folder: real files in, real files out.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "sim/files/filesystem.h"
#include "sim/kernel/machine.h"
#include "win/files.h"

namespace {

namespace stdfs = std::filesystem;

// Reads through the host's own streams and not through the simulator, so comparisons see the bytes
// that are really on disk. Binary mode keeps CR LF as it is. A path that cannot be opened gives an
// empty string, not a test failure.
std::string ReadReal(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The parent folders are made first because an ofstream does not create them. An existing file is
// replaced.
void WriteReal(const stdfs::path& path, const std::string& bytes) {
  stdfs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// Gives each test its own host directory, named after the process id and the test, so that
// parallel runs do not share one. SetUp only clears the path; the directory comes into being when
// a test calls SaveFolder or WriteReal.
struct FsFolderTest : ::testing::Test {
  stdfs::path dir;
  void SetUp() override {
    dir = stdfs::path(testing::TempDir()) /
          ("fs-" + std::to_string(::getpid()) + "-" +
           std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
    stdfs::remove_all(dir);
  }
  void TearDown() override { stdfs::remove_all(dir); }
};

TEST_F(FsFolderTest, FilesFoldersSecurityAndAttributesSurviveASaveAndLoad) {
  const std::string bytes = std::string("a\r\nb\n\0\xff", 7);
  win::SecurityDescriptor custom;
  custom.owner = std::string(win::SID_LOCAL_SERVICE);
  custom.daclPresent = true;
  custom.dacl = {win::Ace{win::ACCESS_ALLOWED_ACE_TYPE,
                          win::OBJECT_INHERIT_ACE | win::CONTAINER_INHERIT_ACE, 0x1F01FF,
                          std::string(win::SID_BUILTIN_USERS)}};
  custom.SetProtected(true);
  {
    sim::Machine machine;
    machine.files().CreateDirectories("C:\\ProgramData\\Varnel\\Quivel");
    machine.files().SetSecurity("C:\\ProgramData\\Varnel\\Quivel", custom);
    machine.files().WriteFile("C:\\ProgramData\\Varnel\\Quivel\\KLVQUIV.log", bytes);
    machine.files().CreateDirectories("C:\\ProgramData\\Varnel\\Empty Folder");
    machine.files().WriteFile("D:\\Data\\MixedCase.TXT", "d");
    machine.files().SetAttributes("C:\\ProgramData\\Varnel\\Quivel\\KLVQUIV.log",
                                  win::FILE_ATTRIBUTE_HIDDEN);
    std::string error;
    ASSERT_TRUE(machine.files().SaveFolder(dir.string(), error)) << error;
  }
  EXPECT_EQ(ReadReal(dir / "C" / "ProgramData" / "Varnel" / "Quivel" / "KLVQUIV.log"), bytes);
  EXPECT_TRUE(stdfs::is_directory(dir / "D" / "Data"));

  sim::Machine loaded;
  std::string error;
  ASSERT_TRUE(loaded.files().LoadFolder(dir.string(), error)) << error;
  EXPECT_EQ(loaded.files().ReadFile("c:\\programdata\\varnel\\quivel\\klvquiv.log"), bytes);
  EXPECT_TRUE(loaded.files().IsDirectory("C:\\ProgramData\\Varnel\\Empty Folder"));
  EXPECT_EQ(loaded.files().List("D:\\Data"), std::vector<std::string>{"MixedCase.TXT"});
  EXPECT_EQ(loaded.files().Security("C:\\ProgramData\\Varnel\\Quivel"), custom);
  EXPECT_EQ(loaded.files().Attributes("C:\\ProgramData\\Varnel\\Quivel\\KLVQUIV.log"),
            win::FILE_ATTRIBUTE_HIDDEN);
  // What is below the custom folder inherits from it again.
  const auto logSecurity = loaded.files().Security("C:\\ProgramData\\Varnel\\Quivel\\KLVQUIV.log");
  ASSERT_TRUE(logSecurity);
  ASSERT_EQ(logSecurity->dacl.size(), 1u);
  EXPECT_EQ(logSecurity->dacl[0].flags, win::INHERITED_ACE);
}

TEST_F(FsFolderTest, AProfileWithOnlyItsOwnFilesGetsTheStandardFoldersAndTheirAccessLists) {
  WriteReal(dir / "C" / "Program Files" / "Varnel" / "Quivel" / "Quivel.sys", "driver");
  sim::Machine machine;
  std::string error;
  ASSERT_TRUE(machine.files().LoadFolder(dir.string(), error)) << error;
  EXPECT_EQ(machine.files().ReadFile("C:\\Program Files\\Varnel\\Quivel\\Quivel.sys"), "driver");
  EXPECT_TRUE(
      machine.files().IsDirectory("C:\\Windows\\ServiceProfiles\\LocalService\\AppData\\Local"));
  const auto programFiles = machine.files().Security("C:\\Program Files");
  const auto driver = machine.files().Security("C:\\Program Files\\Varnel\\Quivel\\Quivel.sys");
  ASSERT_TRUE(programFiles && driver);
  // Windows' own: TrustedInstaller's, protected; a file below it takes the entries meant for
  // files, marked inherited, with CREATOR OWNER become the owner.
  EXPECT_EQ(programFiles->owner, win::SID_TRUSTED_INSTALLER);
  EXPECT_TRUE(programFiles->Protected());
  EXPECT_TRUE(driver->daclPresent);
  win::SecurityDescriptor entries;
  entries.daclPresent = true;
  entries.dacl = driver->dacl;
  EXPECT_EQ(win::SecurityDescriptorToString(entries),
            "D:(A;ID;0x001f01ff;;;SY)(A;ID;0x001f01ff;;;BA)(A;ID;0x001200a9;;;BU)"
            "(A;ID;0x001f01ff;;;" +
                std::string(win::SID_TRUSTED_INSTALLER) +
                ")(A;ID;0x001200a9;;;S-1-15-2-1)(A;ID;0x001200a9;;;S-1-15-2-2)");
}

TEST_F(FsFolderTest, SavingRemovesWhatTheMachineNoLongerHas) {
  sim::Machine machine;
  machine.files().WriteFile("C:\\ProgramData\\keep.txt", "keep");
  machine.files().WriteFile("C:\\ProgramData\\gone.txt", "gone");
  machine.files().WriteFile("E:\\gone.txt", "gone");
  std::string error;
  ASSERT_TRUE(machine.files().SaveFolder(dir.string(), error)) << error;
  machine.files().Remove("C:\\ProgramData\\gone.txt");
  // Removes the whole drive, so the second save into the same directory has to delete the folder E
  // as well.
  machine.files().Remove("E:\\");
  ASSERT_TRUE(machine.files().SaveFolder(dir.string(), error)) << error;
  EXPECT_TRUE(stdfs::exists(dir / "C" / "ProgramData" / "keep.txt"));
  EXPECT_FALSE(stdfs::exists(dir / "C" / "ProgramData" / "gone.txt"));
  EXPECT_FALSE(stdfs::exists(dir / "E"));
}

TEST_F(FsFolderTest, ABadProfileIsRefusedWithAClearMessageAndChangesNothing) {
  // Each row adds one faulty file, at a path relative to the profile, and names a part of the
  // expected error. Lines of security.ini count from 1: the leading newline in the bad descriptor
  // row puts its sddl line at 3. The letter case row needs a host file system that keeps a.txt and
  // A.txt apart.
  const struct {
    const char* name;
    std::string file;
    std::string bytes;
    const char* message;
  } cases[] = {
      {"stray file", "notes.txt", "x", "not a drive folder"},
      {"unknown path", "security.ini", "[C:\\Nowhere]\nprotected = 1\n", "security.ini:1"},
      {"bad descriptor", "security.ini", "\n[C:\\ProgramData]\nsddl = nonsense(\n",
       "security.ini:3: bad security descriptor"},
      {"unknown key", "security.ini", "[C:\\ProgramData]\ncolour = red\n", "unknown key"},
      {"letter case", "C/ProgramData/A.txt", "a", "differ only in letter case"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(dir);
    // A valid file in every row, and the partner of A.txt in the last one.
    WriteReal(dir / "C" / "ProgramData" / "a.txt", "a");
    WriteReal(dir / c.file, c.bytes);
    sim::Machine machine;
    machine.files().WriteFile("C:\\ProgramData\\before.txt", "before");
    std::string error;
    EXPECT_FALSE(machine.files().LoadFolder(dir.string(), error));
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    // The file written before the load is still there, so a refused profile does not replace what
    // the machine had.
    EXPECT_EQ(machine.files().ReadFile("C:\\ProgramData\\before.txt"), "before");
  }
  sim::Machine machine;
  std::string error;
  // A missing folder is an error and not an empty profile.
  EXPECT_FALSE(machine.files().LoadFolder((dir / "missing").string(), error));
  EXPECT_FALSE(error.empty());
}

}  // namespace
