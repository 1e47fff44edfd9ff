/*
 * Checks which folders the product uses for its program and its output, and who may write there.
 * The cases arrange the simulated registry, file system and faults from outside, then build the
 * paths object or log a line in a process of a chosen account. Results are judged afterwards by
 * owner, access list and log content. In the ownership cases the order counts: what a user left
 * behind has to exist before the product's first process runs. Where the paths object does not
 * accept the folder, the log line is dropped.
 */
#include <gtest/gtest.h>

#include "engine/quivel_logger.h"
#include "powerscheme/environments_of_file_path.h"
#include "tests/service/service_test_util.h"
#include "win/files.h"
#include "win/registry.h"

namespace {

// The key's unnamed value is the install folder. "OutputPath" beside it is used only when the
// common application data folder cannot be had.
constexpr const char* kPathKey = "HKLM\\SOFTWARE\\Varnel\\Quivel\\Path";
constexpr const char* kOutput = "C:\\ProgramData\\Varnel\\Quivel";

class FilePaths : public quivel_test::QuivelMachine {
 protected:
  // Holds its own strings, so the values stay valid after the process scope that produced them has
  // ended.
  struct Folders {
    std::string install, output, localData;
  };
  Folders Build() {
    sim::ProcessScope scope(machine);
    auto& env = CEnvironmentsOfFilePath::Instance();
    return {env.installFolder(), env.outputFolder(), env.localDataFolder()};
  }
  std::string InstallPath() {
    sim::ProcessScope scope(machine);
    return GetInstallPath();
  }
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
  // Building the paths object creates the folder as well as naming it.
  EXPECT_TRUE(machine.files().IsDirectory(kOutput));
}

TEST_F(FilePaths, OutputPathIsUsedWhenTheCommonFolderIsUnavailable) {
  // The value is stored as REG_EXPAND_SZ on purpose: the reader has to take that type as well as
  // REG_SZ.
  machine.registry().SetString(kPathKey, "OutputPath", "C:\\QuivelOut", win::REG_EXPAND_SZ);
  machine.faults().Inject("SHGetFolderPath", "C:\\ProgramData", win::ERROR_ACCESS_DENIED);
  const Folders f = Build();
  EXPECT_EQ(f.output, "C:\\QuivelOut");
  EXPECT_TRUE(machine.files().IsDirectory("C:\\QuivelOut"));
}

// Both sources are taken away: the key, with any OutputPath in it, and the common folder. Callers
// then get empty strings and have to expect them.
TEST_F(FilePaths, NoPathKeyLeavesTheFoldersEmpty) {
  machine.registry().DeleteKeyTree(kPathKey);
  machine.faults().Inject("SHGetFolderPath", "C:\\ProgramData", win::ERROR_ACCESS_DENIED);
  const Folders f = Build();
  EXPECT_EQ(f.install, "");
  EXPECT_EQ(f.output, "");
}

sim::ProcessSpec As(sim::Account account) {
  // Windows keeps session 0 for services and gives interactive users sessions from 1 on, so only
  // the User account is placed in session 1.
  sim::ProcessSpec process;
  process.imagePath = quivel_test::kImagePath;
  process.account = account;
  process.sessionId = account == sim::Account::User ? 1 : 0;
  return process;
}

// Whether `account` may open `path` with `access` (creating it with CREATE_NEW when asked).
bool CanOpen(sim::Machine& machine, sim::Account account, const std::string& path,
             win::DWORD access, win::DWORD disposition = win::OPEN_EXISTING) {
  // Starts as false, so a process whose body does not get as far as the open counts as refused.
  bool opened = false;
  machine.RunProcess(As(account), [&] {
    // The handle is closed when the body ends, but a file made with CREATE_NEW stays. A successful
    // question of that kind therefore changes the folder.
    win::ScopedHandle file(win::CreateFile(path.c_str(), access, win::FILE_SHARE_READ, nullptr,
                                           disposition, 0, nullptr));
    opened = file.IsValid();
    return win::DWORD{0};
  });
  return opened;
}

// The paths object, and one line of the log, in a process of `account`.
bool BuildAndLogAs(sim::Machine& machine, sim::Account account, const char* line = "line") {
  bool safe = false;
  machine.RunProcess(As(account), [&] {
    // This is the paths object's own verdict on the folder. Whether the line reached the log is a
    // separate matter that callers check in the file.
    safe = CEnvironmentsOfFilePath::Instance().outputFolderSafe();
    QUIVEL_LOG(0, "%s", line);
    return win::DWORD{0};
  });
  return safe;
}

// A user's folder (and log file) below ProgramData, made before the product was installed.
void UserMakesTheFolder(sim::Machine& machine, bool withLog) {
  // Running as the interactive user makes that user the owner of the folder and the log, which is
  // what the later cases turn on. Call it before the product has logged anything: CREATE_NEW fails
  // on a file that already exists.
  machine.RunProcess(As(sim::Account::User), [&] {
    EXPECT_EQ(win::SHCreateDirectory(nullptr, kOutput), static_cast<int>(win::ERROR_SUCCESS));
    if (withLog) {
      win::ScopedHandle log(win::CreateFile(quivel_test::kLogPath, win::GENERIC_WRITE, 0, nullptr,
                                            win::CREATE_NEW, 0, nullptr));
      EXPECT_TRUE(log.IsValid());
    }
    return win::DWORD{0};
  });
}

TEST_F(FilePaths, TheOutputFolderIsMadeWithItsOwnProtectedAccessList) {
  ASSERT_FALSE(machine.files().Exists(kOutput));
  EXPECT_TRUE(BuildAndLogAs(machine, sim::Account::LocalService));
  const auto sd = machine.files().Security(kOutput);
  ASSERT_TRUE(sd);
  win::SecurityDescriptor wanted;
  // The expected list is parsed from kOutputFolderSddl, so it changes along with that constant.
  // The comparison shows that the list is applied; what it means for users is settled by the
  // CanOpen checks below.
  ASSERT_TRUE(win::ConvertStringSecurityDescriptorToSecurityDescriptor(kOutputFolderSddl, wanted));
  EXPECT_EQ(sd->dacl, wanted.dacl);
  // A protected list takes no inheritable entries from the parent folder, which comparing the
  // entries alone would not prove.
  EXPECT_TRUE(sd->Protected());
  EXPECT_EQ(sd->owner, win::SID_LOCAL_SERVICE);
  // The service writes its log; users read it and may neither write it nor add files.
  EXPECT_NE(Log().find(": line"), std::string::npos);
  EXPECT_TRUE(CanOpen(machine, sim::Account::User, quivel_test::kLogPath, win::GENERIC_READ));
  EXPECT_FALSE(CanOpen(machine, sim::Account::User, quivel_test::kLogPath, win::FILE_APPEND_DATA));
  // Adding a file is a right on the folder, separate from the rights on the log, so it is asked
  // for on its own.
  EXPECT_FALSE(CanOpen(machine, sim::Account::User, std::string(kOutput) + "\\mine.txt",
                       win::GENERIC_WRITE, win::CREATE_NEW));
}

TEST_F(FilePaths, TheInstallerTakesOverAFolderAndLogAUserMadeFirst) {
  UserMakesTheFolder(machine, true);
  EXPECT_TRUE(BuildAndLogAs(machine, sim::Account::Administrator, "installed"));
  // An owner can always rewrite an object's access list, so a stricter list alone would not hold.
  // Both levels have to change owner.
  for (const char* folder : {"C:\\ProgramData\\Varnel", kOutput}) {
    SCOPED_TRACE(folder);
    EXPECT_EQ(machine.files().Security(folder)->owner, win::SID_BUILTIN_ADMINISTRATORS);
  }
  EXPECT_TRUE(machine.files().Security(kOutput)->Protected());
  // The user's log was removed and begun anew by the installer.
  EXPECT_EQ(machine.files().Security(quivel_test::kLogPath)->owner,
            win::SID_BUILTIN_ADMINISTRATORS);
  EXPECT_NE(Log().find(": installed"), std::string::npos);
  EXPECT_FALSE(CanOpen(machine, sim::Account::User, quivel_test::kLogPath, win::FILE_APPEND_DATA));
  // The service writes into it afterwards.
  EXPECT_TRUE(BuildAndLogAs(machine, sim::Account::LocalService, "running"));
  // The service need not own the folder: one that belongs to the administrators is accepted too.
  EXPECT_NE(Log().find(": running"), std::string::npos);
}

TEST_F(FilePaths, TheServiceWritesNothingIntoAFolderAUserOwnsAndCannotBeTakenFrom) {
  UserMakesTheFolder(machine, true);
  // Unlike the administrator in the case above, LocalService cannot take the folder over, so the
  // verdict is false and the line is dropped. The user's log was created empty and has to stay so.
  EXPECT_FALSE(BuildAndLogAs(machine, sim::Account::LocalService));
  EXPECT_EQ(Log(), "") << "the user's file is left as it was";
  EXPECT_EQ(machine.files().Security(kOutput)->owner, sim::kInteractiveUserSid);
}

TEST_F(FilePaths, AFolderOrLogThatIsALinkIsNotWrittenThrough) {
  // A link where the maker's folder should be: nothing below it is used.
  ASSERT_TRUE(machine.files().CreateDirectories(kOutput));
  // The link is the parent, not the output folder itself, which exists below it as an ordinary
  // directory. Every level on the way therefore has to be looked at, and even an administrator's
  // process writes nothing.
  ASSERT_TRUE(
      machine.files().SetAttributes("C:\\ProgramData\\Varnel", win::FILE_ATTRIBUTE_REPARSE_POINT));
  EXPECT_FALSE(BuildAndLogAs(machine, sim::Account::Administrator));
  EXPECT_FALSE(machine.files().Exists(quivel_test::kLogPath));

  // A link in the log's place is removed, not written through.
  sim::Machine second;
  std::string error;
  // A fresh machine is needed, because the parent folder of the first one remains a link.
  ASSERT_TRUE(sim::LoadProfile(second, sim::ResolveProfile("default"), error)) << error;
  EXPECT_TRUE(BuildAndLogAs(second, sim::Account::LocalService, "first"));
  // The text marks the old entry, so the checks can tell a newly begun log from the old one with a
  // line added.
  ASSERT_TRUE(second.files().WriteFile(quivel_test::kLogPath, "elsewhere"));
  ASSERT_TRUE(
      second.files().SetAttributes(quivel_test::kLogPath, win::FILE_ATTRIBUTE_REPARSE_POINT));
  EXPECT_TRUE(BuildAndLogAs(second, sim::Account::LocalService, "second"));
  const std::string log = second.files().ReadFile(quivel_test::kLogPath).value_or("");
  EXPECT_EQ(log.find("elsewhere"), std::string::npos);
  EXPECT_NE(log.find(": second"), std::string::npos);
  // A missing file would pass this check as 0, but the search for the new line above has already
  // shown that the log exists.
  EXPECT_EQ(second.files().Attributes(quivel_test::kLogPath).value_or(0) &
                win::FILE_ATTRIBUTE_REPARSE_POINT,
            0u);
}

TEST_F(FilePaths, AnEarlierVersionsFolderGetsItsOwnAccessListBackFromTheInstaller) {
  // Made by an administrator with the users' entries passed on to files.
  ASSERT_TRUE(machine.files().CreateDirectories(kOutput));
  win::SecurityDescriptor old;
  // The owner is already right here and only the list is out of date. OICI hands each entry on to
  // files and subfolders, and the list lacks the P flag, so the Protected check below fails unless
  // the installer replaces it.
  ASSERT_TRUE(win::ConvertStringSecurityDescriptorToSecurityDescriptor(
      "O:BAD:(A;OICI;0x1f01ff;;;SY)(A;OICI;0x1f01ff;;;BA)(A;OICI;0x116;;;BU)", old));
  ASSERT_TRUE(machine.files().SetSecurity(kOutput, old));
  EXPECT_TRUE(BuildAndLogAs(machine, sim::Account::Administrator));
  const auto sd = machine.files().Security(kOutput);
  EXPECT_TRUE(sd->Protected());
  EXPECT_EQ(sd->owner, win::SID_BUILTIN_ADMINISTRATORS);
  EXPECT_FALSE(CanOpen(machine, sim::Account::User, quivel_test::kLogPath, win::FILE_APPEND_DATA));
}

TEST_F(FilePaths, AFolderWithoutAnAccessListIsNotLockedByTheGrant) {
  ASSERT_TRUE(machine.files().CreateDirectories("C:\\Open"));
  win::SecurityDescriptor none;  // no DACL: everyone may do everything
  ASSERT_TRUE(machine.files().SetSecurity("C:\\Open", none, true));
  {
    sim::ProcessScope scope(machine);
    // Putting a users' entry into a list that does not exist would create one, and everybody it
    // does not name would lose access. The function has to decline and answer false.
    EXPECT_FALSE(GrantUsersInheritance("C:\\Open"));
  }
  EXPECT_FALSE(machine.files().Security("C:\\Open")->daclPresent);
}

TEST_F(FilePaths, InstallPathNeedsATerminatedStringOfAtMost260Characters) {
  EXPECT_EQ(InstallPath(), "C:\\Program Files\\Varnel\\Quivel");

  machine.registry().SetString(kPathKey, "", "C:\\Quivel\\", win::REG_EXPAND_SZ);
  // The path is returned as stored, with its trailing backslash, while the default has none.
  // Callers that append a name cannot count on either form.
  EXPECT_EQ(InstallPath(), "C:\\Quivel\\");

  machine.registry().SetDword(kPathKey, "", 5);
  EXPECT_EQ(InstallPath(), "");

  // Four bytes spell "C:" without a terminator. The text is refused as a whole, not completed.
  machine.registry().SetValue(kPathKey, "", sim::RegValue::Binary({'C', 0, ':', 0}, win::REG_SZ));
  EXPECT_EQ(InstallPath(), "");

  // Three characters and 256 more make 259, which is 260 with the terminator, the longest that is
  // accepted. One more gives an empty path and not a shortened one.
  machine.registry().SetString(kPathKey, "", "C:\\" + std::string(256, 'a'));
  EXPECT_EQ(InstallPath(), "C:\\" + std::string(256, 'a'));
  machine.registry().SetString(kPathKey, "", "C:\\" + std::string(257, 'a'));
  EXPECT_EQ(InstallPath(), "");
}

}  // namespace
