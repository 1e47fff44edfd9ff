// Security descriptors of files and folders: inheritance, enforcement, rewriting.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "sim/files/filesystem.h"
#include "sim/kernel/machine.h"
#include "win/files.h"
#include "win/sync.h"

namespace {

using namespace win;

// Also the SID that the short trustee name BU stands for in the SetEntriesInAcl calls below.
const std::string kUsers(SID_BUILTIN_USERS);

// The image path is the same for every account, so a different outcome between two calls comes
// from the account alone.
sim::ProcessSpec As(sim::Account account) {
  sim::ProcessSpec startInfo;
  startInfo.imagePath = "C:\\Program Files\\Varnel\\Quivel\\QuivelSrv.exe";
  startInfo.account = account;
  return startInfo;
}

// Opens the file inside a process of the given account, so the access check uses that account and
// not the caller's. Every failure gives false, a missing path included, so a test that expects a
// refusal should first make sure the file exists. With CREATE_NEW a true result leaves the new
// file behind.
bool CanOpen(sim::Machine& machine, sim::Account account, const std::string& path, DWORD access,
             DWORD disposition = OPEN_EXISTING) {
  bool opened = false;
  machine.RunProcess(As(account), [&] {
    HANDLE file = CreateFile(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             disposition, 0, nullptr);
    opened = file != INVALID_HANDLE_VALUE;
    if (opened) CloseHandle(file);
    return DWORD{0};
  });
  return opened;
}

TEST(FileSecurity, UsersReadButDoNotWriteProgramFilesAdministratorsDo) {
  sim::Machine machine;
  machine.files().WriteFile("C:\\Program Files\\Varnel\\Quivel\\Quivel.sys", "driver");
  const std::string driver = "C:\\Program Files\\Varnel\\Quivel\\Quivel.sys";
  EXPECT_TRUE(CanOpen(machine, sim::Account::User, driver, GENERIC_READ));
  EXPECT_FALSE(CanOpen(machine, sim::Account::User, driver, GENERIC_WRITE));
  EXPECT_TRUE(CanOpen(machine, sim::Account::Administrator, driver, GENERIC_WRITE));
  // The file does not exist yet, so CREATE_NEW tests the right to add to the folder, not the
  // rights on a file.
  EXPECT_FALSE(CanOpen(machine, sim::Account::User, "C:\\Program Files\\new.txt", GENERIC_WRITE,
                       CREATE_NEW));
  EXPECT_FALSE(machine.files().Exists("C:\\Program Files\\new.txt"));
  // Each account reaches its own profile only.
  const std::string userFile = "C:\\Users\\Orla\\AppData\\Local\\mine.txt";
  // The refusal is tested first: once the user has created the file, CREATE_NEW would fail for any
  // account because the name is taken.
  EXPECT_FALSE(CanOpen(machine, sim::Account::LocalService, userFile, GENERIC_WRITE, CREATE_NEW));
  EXPECT_TRUE(CanOpen(machine, sim::Account::User, userFile, GENERIC_WRITE, CREATE_NEW));
}

TEST(FileSecurity, AFolderCreatedUnderProgramDataInheritsAndIsOwnedByItsCreator) {
  sim::Machine machine;
  // From here to the end of the test the calls run as LocalService, which makes that account the
  // creator of the folders.
  sim::ProcessScope scope(machine, As(sim::Account::LocalService));
  ASSERT_EQ(SHCreateDirectory(nullptr, "C:\\ProgramData\\Varnel\\Quivel"),
            static_cast<int>(ERROR_SUCCESS));
  SecurityDescriptor sd;
  ASSERT_TRUE(GetFileSecurity("C:\\ProgramData\\Varnel\\Quivel",
                              OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, sd));
  EXPECT_EQ(sd.owner, SID_LOCAL_SERVICE);
  ASSERT_TRUE(sd.daclPresent);
  // Every entry must carry the inherited flag: creating the folder adds no explicit ones.
  for (const Ace& ace : sd.dacl) EXPECT_NE(ace.flags & INHERITED_ACE, 0) << ace.sid;
  // The creator-owner entry gives the creating account full access.
  auto owner = std::find_if(sd.dacl.begin(), sd.dacl.end(), [](const Ace& ace) {
    // Inherit-only entries are skipped because they only pass rights on to children and grant
    // nothing on the folder itself.
    return ace.sid == SID_LOCAL_SERVICE && (ace.flags & INHERIT_ONLY_ACE) == 0;
  });
  ASSERT_NE(owner, sd.dacl.end());
  EXPECT_EQ(owner->mask, FILE_ALL_ACCESS);
  // Only the Users entry that ProgramData passes to folders, not to files.
  const auto usersEntries = std::count_if(sd.dacl.begin(), sd.dacl.end(), [](const Ace& ace) {
    // The write bit tells this entry from one that only lets Users read. On a folder the same bit
    // means the right to add files.
    return ace.sid == kUsers && (ace.mask & FILE_WRITE_DATA) != 0;
  });
  EXPECT_EQ(usersEntries, 1);
}

// The service's log folder is opened to users by making its Users entries inheritable by files
// and folders; a log file created afterwards can then be written by a program of the user.
TEST(FileSecurity, MakingTheUsersEntriesInheritableLetsUsersWriteNewFiles) {
  // The same steps run without and with the change, so the different result at the end can only
  // come from the inherit flags.
  for (const bool grant : {false, true}) {
    SCOPED_TRACE(grant ? "granted" : "not granted");
    sim::Machine machine;
    const std::string folder = "C:\\ProgramData\\Varnel\\Quivel";
    const std::string log = folder + "\\KLVQUIV.log";
    machine.RunProcess(As(sim::Account::LocalService), [&] {
      SHCreateDirectory(nullptr, folder.c_str());
      if (grant) {
        SecurityDescriptor sd;
        EXPECT_TRUE(GetFileSecurity(folder.c_str(), DACL_SECURITY_INFORMATION, sd));
        for (Ace& ace : sd.dacl) {
          if (ace.type == ACCESS_ALLOWED_ACE_TYPE && ace.sid == kUsers) {
            // The flags are added with OR, so the entry keeps its mask and the flags it already
            // had; only its reach grows.
            ace.flags |= OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
          }
        }
        // This has to happen before the log is created, because a new file takes its entries from
        // the folder at that moment.
        EXPECT_TRUE(SetFileSecurity(folder.c_str(), DACL_SECURITY_INFORMATION, sd));
      }
      // The handle closes when the lambda returns. Left open, it would share only reading, and the
      // user's write below would fail for that reason and not because of security.
      ScopedHandle file(CreateFile(log.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                   OPEN_ALWAYS, 0, nullptr));
      EXPECT_TRUE(file.IsValid());
      return DWORD{0};
    });
    EXPECT_TRUE(CanOpen(machine, sim::Account::User, log, GENERIC_READ));
    EXPECT_EQ(CanOpen(machine, sim::Account::User, log, GENERIC_WRITE), grant);
  }
}

// As on Windows without the restore privilege: an administrator's new file belongs to the
// Administrators group, and an owner may be set to the caller or that group only.
TEST(FileSecurity, TheOwnerGivenIsTheCallerOrItsAdministratorsGroup) {
  sim::Machine machine;
  machine.files().CreateDirectories("C:\\ProgramData\\Shared");
  const std::string folder = "C:\\ProgramData\\Shared";
  struct Case {
    sim::Account account;
    const char* owner;
    DWORD expected;
  };
  const Case cases[] = {
      {sim::Account::Administrator, "BA", ERROR_SUCCESS},
      {sim::Account::Administrator, "SY", ERROR_INVALID_OWNER},
      {sim::Account::LocalService, "LS", ERROR_ACCESS_DENIED},  // no right to change the owner
      {sim::Account::LocalSystem, "SY", ERROR_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.owner);
    machine.RunProcess(As(c.account), [&] {
      SecurityDescriptor sd;
      sd.owner = c.owner;
      EXPECT_EQ(
          SetNamedSecurityInfo(folder.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, sd),
          c.expected);
      return DWORD{0};
    });
  }
  machine.RunProcess(As(sim::Account::Administrator), [&] {
    ScopedHandle file(CreateFile((folder + "\\made.txt").c_str(), GENERIC_WRITE, 0, nullptr,
                                 CREATE_NEW, 0, nullptr));
    EXPECT_TRUE(file.IsValid());
    return DWORD{0};
  });
  EXPECT_EQ(machine.files().Security(folder + "\\made.txt")->owner, SID_BUILTIN_ADMINISTRATORS);
}

TEST(FileSecurity, NamedSecurityChangesReachEverythingBelowUnlessProtected) {
  sim::Machine machine;
  // The file exists before any change, so later access to it shows that a change reaches existing
  // children and not just new ones.
  machine.files().WriteFile("C:\\ProgramData\\Varnel\\Quivel\\old.log", "x");
  sim::ProcessScope scope(machine, As(sim::Account::Administrator));
  SecurityDescriptor sd;
  ASSERT_EQ(GetNamedSecurityInfo("C:\\ProgramData\\Varnel", SE_FILE_OBJECT,
                                 DACL_SECURITY_INFORMATION, sd),
            ERROR_SUCCESS);
  // The starting point: without this refusal the success after the grant would prove nothing.
  EXPECT_FALSE(CanOpen(machine, sim::Account::User, "C:\\ProgramData\\Varnel\\Quivel\\old.log",
                       GENERIC_WRITE));

  EXPLICIT_ACCESS grant;
  grant.grfAccessPermissions = FILE_ALL_ACCESS;
  grant.grfAccessMode = GRANT_ACCESS;
  grant.grfInheritance = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
  grant.trustee = "BU";
  std::vector<Ace> merged;
  // Only builds a new list in memory; the folder changes with SetNamedSecurityInfo below.
  ASSERT_EQ(SetEntriesInAcl(1, &grant, &sd.dacl, merged), ERROR_SUCCESS);
  ASSERT_FALSE(merged.empty());
  EXPECT_EQ(merged.front().sid, kUsers);  // explicit entries come before inherited ones
  EXPECT_EQ(merged.front().flags & INHERITED_ACE, 0);
  SecurityDescriptor changed;
  changed.daclPresent = true;
  changed.dacl = merged;
  ASSERT_EQ(SetNamedSecurityInfo("C:\\ProgramData\\Varnel", SE_FILE_OBJECT,
                                 DACL_SECURITY_INFORMATION, changed),
            ERROR_SUCCESS);
  // Nobody set security on old.log itself. It got the Users entry through the folder between.
  EXPECT_TRUE(CanOpen(machine, sim::Account::User, "C:\\ProgramData\\Varnel\\Quivel\\old.log",
                      GENERIC_WRITE));

  // A protected list keeps only its own entries: the inherited ones are gone.
  SecurityDescriptor onlyAdmins;
  onlyAdmins.daclPresent = true;
  onlyAdmins.dacl = {Ace{ACCESS_ALLOWED_ACE_TYPE, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE,
                         FILE_ALL_ACCESS, std::string(SID_BUILTIN_ADMINISTRATORS)}};
  // The protected flag cuts the folder off from ProgramData, so the one administrators entry is
  // all that is left to pass down.
  ASSERT_EQ(SetNamedSecurityInfo("C:\\ProgramData\\Varnel", SE_FILE_OBJECT,
                                 DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                 onlyAdmins),
            ERROR_SUCCESS);
  ASSERT_EQ(GetNamedSecurityInfo("C:\\ProgramData\\Varnel", SE_FILE_OBJECT,
                                 DACL_SECURITY_INFORMATION, sd),
            ERROR_SUCCESS);
  EXPECT_EQ(sd.dacl, onlyAdmins.dacl);
  // Even reading is refused now, since no entry for Users remains on the path down to the file.
  EXPECT_FALSE(CanOpen(machine, sim::Account::User, "C:\\ProgramData\\Varnel\\Quivel\\old.log",
                       GENERIC_READ));

  EXPECT_EQ(
      GetNamedSecurityInfo("C:\\ProgramData\\None", SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, sd),
      ERROR_FILE_NOT_FOUND);
  // The path exists, so the error comes from the object type.
  EXPECT_EQ(GetNamedSecurityInfo("C:\\ProgramData", SE_UNKNOWN_OBJECT_TYPE,
                                 DACL_SECURITY_INFORMATION, sd),
            ERROR_INVALID_PARAMETER);
}

TEST(FileSecurity, SetEntriesInAclMergesGrantsSetsDeniesAndRevokes) {
  const std::string admins(SID_BUILTIN_ADMINISTRATORS);
  // One explicit and one inherited entry, because the merge changes explicit entries and carries
  // inherited ones over untouched.
  const std::vector<Ace> old = {
      Ace{ACCESS_ALLOWED_ACE_TYPE, 0, FILE_GENERIC_READ, kUsers},
      Ace{ACCESS_ALLOWED_ACE_TYPE, INHERITED_ACE, FILE_ALL_ACCESS, admins},
  };
  EXPLICIT_ACCESS entries[3];
  // Joins the explicit Users entry instead of adding a second: 0x120089 for reading with 0x2 for
  // writing data gives 0x12008B.
  entries[0] = {FILE_WRITE_DATA, GRANT_ACCESS, 0, "BU"};
  entries[1] = {FILE_WRITE_DATA, DENY_ACCESS, 0, std::string(SID_EVERYONE)};
  // SET_ACCESS replaces a trustee's explicit entries. Administrators have only an inherited one
  // here, so an explicit entry is added and the inherited full access stays.
  entries[2] = {FILE_GENERIC_READ, SET_ACCESS, 0, "BA"};
  std::vector<Ace> merged;
  ASSERT_EQ(SetEntriesInAcl(3, entries, &old, merged), ERROR_SUCCESS);
  // The order matters as much as the content: explicit denies, then explicit allows, then
  // inherited entries.
  const std::vector<Ace> expected = {
      Ace{ACCESS_DENIED_ACE_TYPE, 0, FILE_WRITE_DATA, std::string(SID_EVERYONE)},
      Ace{ACCESS_ALLOWED_ACE_TYPE, 0, FILE_GENERIC_READ | FILE_WRITE_DATA, kUsers},
      Ace{ACCESS_ALLOWED_ACE_TYPE, 0, FILE_GENERIC_READ, admins},
      Ace{ACCESS_ALLOWED_ACE_TYPE, INHERITED_ACE, FILE_ALL_ACCESS, admins},
  };
  EXPECT_EQ(merged, expected);

  // The mask is 0 because a revoke goes by trustee and removes the whole entry, whatever rights it
  // holds.
  EXPLICIT_ACCESS revoke{0, REVOKE_ACCESS, 0, "BU"};
  std::vector<Ace> revoked;
  ASSERT_EQ(SetEntriesInAcl(1, &revoke, &merged, revoked), ERROR_SUCCESS);
  EXPECT_EQ(std::count_if(revoked.begin(), revoked.end(),
                          [](const Ace& ace) { return ace.sid == kUsers; }),
            0);

  EXPLICIT_ACCESS unknown{FILE_ALL_ACCESS, GRANT_ACCESS, 0, "Nobody"};
  // Starts with known content, so that the comparison shows the failed call neither emptied nor
  // extended the output.
  std::vector<Ace> untouched = old;
  EXPECT_EQ(SetEntriesInAcl(1, &unknown, &old, untouched), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(untouched, old);
}

}  // namespace
