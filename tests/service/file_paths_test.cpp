/*
 * Checks how the program finds its install and output folders, when it creates the output folder
 * and what access it grants on it. Cases change the path key, make the system folder lookup fail
 * or alter a folder's security, then call the code in a process scope and compare the result with
 * the simulated registry and file system.
 */
#include <gtest/gtest.h>

#include "powerscheme/environments_of_file_path.h"
#include "tests/service/service_test_util.h"
#include "win/registry.h"

namespace {

constexpr const char* kPathKey = "HKLM\\SOFTWARE\\Varnel\\Quivel\\Path";
constexpr const char* kOutput = "C:\\ProgramData\\Varnel\\Quivel";

class FilePaths : public quivel_test::QuivelMachine {
 protected:
  struct Folders {
    std::string install, output, localData;
  };
  // Asking for the instance is enough to have the output folder created, which several tests rely
  // on. The strings are copied out before the scope ends.
  Folders Build() {
    sim::ProcessScope scope(machine);
    auto& env = CEnvironmentsOfFilePath::Instance();
    return {env.installFolder(), env.outputFolder(), env.localDataFolder()};
  }
  std::string InstallPath() {
    sim::ProcessScope scope(machine);
    return GetInstallPath();
  }
  // True if the list holds at least one allow entry for the Users group (BU) and no such entry
  // lacks inheritance to files or to subfolders. Other entry types are ignored, and a folder
  // without a descriptor gives false.
  bool UsersInherit(const std::string& folder) {
    const auto sd = machine.files().Security(folder);
    if (!sd) return false;
    const std::string users = win::SidFromAliasOrString("BU");
    bool any = false;
    for (const auto& ace : sd->dacl) {
      if (ace.sid != users || ace.type != win::ACCESS_ALLOWED_ACE_TYPE) continue;
      any = true;
      if ((ace.flags & (win::OBJECT_INHERIT_ACE | win::CONTAINER_INHERIT_ACE)) !=
          (win::OBJECT_INHERIT_ACE | win::CONTAINER_INHERIT_ACE)) {
        return false;
      }
    }
    return any;
  }
};

TEST_F(FilePaths, OutputFolderIsUnderTheCommonApplicationDataWhateverOutputPathSays) {
  machine.registry().SetString(kPathKey, "OutputPath", "D:\\Elsewhere");
  const Folders f = Build();
  EXPECT_EQ(f.install, "C:\\Program Files\\Varnel\\Quivel");
  EXPECT_EQ(f.output, kOutput);
  EXPECT_TRUE(machine.files().IsDirectory(kOutput));
}

// The registry value is a fallback: it counts once the lookup of C:\ProgramData fails, and its
// folder is then created in the same way.
TEST_F(FilePaths, OutputPathIsUsedWhenTheCommonFolderIsUnavailable) {
  machine.registry().SetString(kPathKey, "OutputPath", "C:\\QuivelOut", win::REG_EXPAND_SZ);
  machine.faults().Inject("SHGetFolderPath", "C:\\ProgramData", win::ERROR_ACCESS_DENIED);
  const Folders f = Build();
  EXPECT_EQ(f.output, "C:\\QuivelOut");
  EXPECT_TRUE(machine.files().IsDirectory("C:\\QuivelOut"));
}

TEST_F(FilePaths, NoPathKeyLeavesTheFoldersEmpty) {
  machine.registry().DeleteKeyTree(kPathKey);
  machine.faults().Inject("SHGetFolderPath", "C:\\ProgramData", win::ERROR_ACCESS_DENIED);
  const Folders f = Build();
  EXPECT_EQ(f.install, "");
  EXPECT_EQ(f.output, "");
}

TEST_F(FilePaths, CreatedFoldersLetUsersEntriesInheritAndExistingOnesAreLeftAlone) {
  ASSERT_FALSE(machine.files().Exists(kOutput));
  Build();
  ASSERT_TRUE(machine.files().IsDirectory(kOutput));
  EXPECT_TRUE(UsersInherit(kOutput));
  const auto first = machine.files().Security(kOutput);

  // A folder that exists keeps whatever access list it has.
  win::SecurityDescriptor own;
  // The Users entry carries no inheritance flags, so a grant applied again by the second Build
  // would change the list and fail the comparison.
  ASSERT_TRUE(win::ConvertStringSecurityDescriptorToSecurityDescriptor(
      "D:(A;;0x1200a9;;;BU)(A;OICI;0x1f01ff;;;SY)", own));
  machine.files().SetSecurity(kOutput, own);
  Build();
  EXPECT_EQ(machine.files().Security(kOutput)->dacl, own.dacl);
  // Guards the check above: were the list made at creation equal to this one, that check would
  // prove nothing.
  EXPECT_NE(first->dacl, own.dacl);
}

TEST_F(FilePaths, AFolderWithoutAnAccessListIsNotLockedByTheGrant) {
  ASSERT_TRUE(machine.files().CreateDirectories("C:\\Open"));
  win::SecurityDescriptor none;  // no DACL: everyone may do everything
  ASSERT_TRUE(machine.files().SetSecurity("C:\\Open", none, true));
  {
    sim::ProcessScope scope(machine);
    // Adding entries to an absent list would create one that admits just those entries, so the
    // function returns false and leaves the folder without a list.
    EXPECT_FALSE(GrantUsersInheritance("C:\\Open"));
  }
  EXPECT_FALSE(machine.files().Security("C:\\Open")->daclPresent);
}

TEST_F(FilePaths, InstallPathNeedsATerminatedStringOfAtMost260Characters) {
  EXPECT_EQ(InstallPath(), "C:\\Program Files\\Varnel\\Quivel");

  machine.registry().SetString(kPathKey, "", "C:\\Quivel\\", win::REG_EXPAND_SZ);
  EXPECT_EQ(InstallPath(), "C:\\Quivel\\");

  machine.registry().SetDword(kPathKey, "", 5);
  EXPECT_EQ(InstallPath(), "");

  machine.registry().SetValue(kPathKey, "", sim::RegValue::Binary({'C', 0, ':', 0}, win::REG_SZ));
  EXPECT_EQ(InstallPath(), "");

  // The limit of 260 counts the terminator: 3 + 256 characters and the terminator make 260 and
  // pass, 3 + 257 make 261 and give an empty path.
  machine.registry().SetString(kPathKey, "", "C:\\" + std::string(256, 'a'));
  EXPECT_EQ(InstallPath(), "C:\\" + std::string(256, 'a'));
  machine.registry().SetString(kPathKey, "", "C:\\" + std::string(257, 'a'));
  EXPECT_EQ(InstallPath(), "");
}

}  // namespace
