// The product's files are used from the install folder only where no other account could have
// put them there or could change them: the folder, the folders above it and the file belong to
// the system's side and give nobody else a right that changes them.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/quivel_sleep.h"
#include "kelvo/install_folder_file.h"
#include "kelvo/kelvo_ext_dll_olpwr.h"
#include "kelvo/vendor_ext_dlls.h"
#include "sim/files/filesystem.h"
#include "sim/kernel/machine.h"
#include "sim/modules/modules.h"
#include "sim/profiles/profile.h"
#include "sim/registry/registry.h"
#include "win/files.h"
#include "win/security.h"

namespace {

using win::DWORD;

// The folder the loaded profiles name in the registry as the product's path.
// EveryProfilesProductFolderIsUsed asserts that before it relies on this constant.
const std::string kFolder = "C:\\Program Files\\Varnel\\Quivel";
// Refusals are written here as lines of text, so the tests count lines in this file to see what
// was said and how often.
const std::string kLog = "C:\\ProgramData\\Varnel\\Quivel\\KLVQUIV.log";
const std::string kUser(sim::kInteractiveUserSid);
const char* const kProductFiles[] = {"DOVUZ32E.DLL", "ATM.DLL", "Lullstop.exe", "Lidbeep.ini",
                                     "KLVTR32V.DLL"};

// Sets the account alone and leaves the other members at their defaults, since trust in an owner
// depends on whose process asks.
sim::ProcessSpec As(sim::Account account) {
  sim::ProcessSpec process;
  process.account = account;
  return process;
}

// A function that returns a value cannot use ASSERT_TRUE, so text that does not parse fails the
// test here while the descriptor is still returned and the caller goes on.
win::SecurityDescriptor Sd(const std::string& sddl) {
  win::SecurityDescriptor sd;
  EXPECT_TRUE(win::ConvertStringSecurityDescriptorToSecurityDescriptor(sddl, sd)) << sddl;
  return sd;
}

// The masks are file rights in hex. 0x1200a9 is read and run; 0x2 adds writing or adding files,
// 0x4 appending or adding folders, 0x40 deleting what a folder holds, 0x10000 deleting or renaming
// the object, 0x40000 changing its access list. 0x1200ab is therefore 0x1200a9 with 0x2 added.
TEST(InstallFolderAccessList, OnlyRightsThatChangeTheObjectCountForOtherAccounts) {
  sim::Machine machine;
  // Running as Local Service is what makes the LS entry of the first case one of the system's
  // side.
  sim::ProcessScope scope(machine, As(sim::Account::LocalService));
  const std::string ti(win::SID_TRUSTED_INSTALLER);
  const std::string programFiles =
      "D:PAI(A;;FA;;;" + ti + ")(A;CIIO;GA;;;" + ti +
      ")(A;;0x1301bf;;;SY)(A;OICIIO;GA;;;SY)(A;;0x1301bf;;;BA)(A;OICIIO;GA;;;BA)"
      "(A;;0x1200a9;;;BU)(A;OICIIO;GXGR;;;BU)(A;OICIIO;GA;;;CO)(A;;0x1200a9;;;S-1-15-2-1)"
      "(A;OICIIO;GXGR;;;S-1-15-2-1)";
  using enum InstallObject;
  // The same mask is judged by the object: 0x1200af holds 0x2 and 0x4, which is accepted on a
  // folder above but refused on the install folder. Entries count in order: denying 0x116 ahead of
  // 0x1201bf leaves 0x1200a9, which changes nothing, while ahead of 0x1301bf it leaves 0x10000 as
  // well.
  struct Case {
    const char* what;
    std::string sddl;
    InstallObject object;
    const char* refused;  // a part of the reason, or null when nothing else may change it
  } cases[] = {
      {"the system's side has every right, users read and run",
       "D:(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;" + ti + ")(A;;FA;;;LS)(A;;0x1200a9;;;BU)", kFile,
       nullptr},
      {"Windows' Program Files, with CREATOR OWNER inherit-only", programFiles, kFolderAbove,
       nullptr},
      {"the same as the install folder", programFiles, kInstallFolder, nullptr},
      {"users may write the file", "D:(A;;FA;;;SY)(A;;0x1200ab;;;BU)", kFile, "S-1-5-32-545"},
      {"users may append to the file", "D:(A;;FA;;;SY)(A;;0x1200ad;;;BU)", kFile, "(0x00000004)"},
      {"users may add files to the install folder", "D:(A;;FA;;;SY)(A;;0x1200ab;;;BU)",
       kInstallFolder, "(0x00000002)"},
      {"users may add folders to the install folder", "D:(A;;FA;;;SY)(A;;0x1200ad;;;AU)",
       kInstallFolder, "S-1-5-11 may change it (0x00000004)"},
      {"users may add files and folders above it (the drive's root)",
       "D:(A;;FA;;;SY)(A;;0x1200af;;;AU)(A;OICIIO;SDGXGWGR;;;AU)", kFolderAbove, nullptr},
      {"users may delete what a folder above holds", "D:(A;;FA;;;SY)(A;;0x1200e9;;;BU)",
       kFolderAbove, "(0x00000040)"},
      {"users may rename a folder above", "D:(A;;FA;;;SY)(A;;0x1300a9;;;BU)", kFolderAbove,
       "(0x00010000)"},
      {"users may change a folder's access list", "D:(A;;FA;;;SY)(A;;0x1600a9;;;BU)", kFolderAbove,
       "(0x00040000)"},
      {"generic write for users", "D:(A;;FA;;;SY)(A;;GW;;;BU)", kFile, "(0x00000116)"},
      {"inherit-only write for users and CREATOR OWNER",
       "D:(A;;FA;;;SY)(A;OICIIO;GA;;;CO)(A;OICIIO;FA;;;BU)", kInstallFolder, nullptr},
      {"a deny entry for users ahead of their write", "D:(D;;0x116;;;BU)(A;;0x1201bf;;;BU)", kFile,
       nullptr},
      {"a deny entry for everyone ahead of users' write", "D:(D;;0x116;;;WD)(A;;0x120116;;;BU)",
       kFile, nullptr},
      {"a deny entry that leaves deleting", "D:(D;;0x116;;;BU)(A;;0x1301bf;;;BU)", kFile,
       "(0x00010000)"},
      {"a deny entry behind the allow entry", "D:(A;;0x1201bf;;;BU)(D;;0x116;;;BU)", kFile,
       "S-1-5-32-545"},
      {"a deny entry for another group", "D:(D;;0x116;;;IU)(A;;0x1201bf;;;BU)", kFile,
       "S-1-5-32-545"},
      {"an inherit-only deny entry", "D:(D;OICIIO;0x116;;;BU)(A;;0x1201bf;;;BU)", kFile,
       "S-1-5-32-545"},
      {"everyone writes, as Wine shows a folder others may write",
       "D:(A;OICI;FA;;;SY)(A;OICI;0x1301ff;;;WD)", kInstallFolder, "S-1-1-0"},
  };
  // Generic write is reported as 0x116, not as the full 0x120116, because the two high bits read
  // the access list and synchronize but change nothing.
  for (const Case& c : cases) {
    const std::string reason = OtherAccountsMayChange(Sd(c.sddl), c.object);
    if (c.refused == nullptr) {
      EXPECT_EQ(reason, "") << c.what;
    } else {
      // Matching a part of the reason lets a case name just the account or just the rights it is
      // about.
      EXPECT_NE(reason.find(c.refused), std::string::npos) << c.what << ": " << reason;
    }
  }
  // A descriptor without an access list grants everyone full access on Windows, unlike an empty
  // list, which grants nobody any. The owner is a trusted one, so the refusal must come from the
  // missing list.
  win::SecurityDescriptor noAccessList;
  noAccessList.owner = std::string(win::SID_LOCAL_SYSTEM);
  EXPECT_NE(OtherAccountsMayChange(noAccessList, kFile), "") << "everyone may do everything";
}

TEST(InstallFolderAccessList, TrustedOwnersAreTheSystemsSideAndTheProcesssOwnAccount) {
  sim::Machine machine;
  {
    // The inner block ends this process before the administrator's begins, so the two lists of
    // trusted accounts are asked for separately.
    sim::ProcessScope service(machine, As(sim::Account::LocalService));
    for (std::string_view sid : {win::SID_LOCAL_SYSTEM, win::SID_BUILTIN_ADMINISTRATORS,
                                 win::SID_TRUSTED_INSTALLER, win::SID_LOCAL_SERVICE}) {
      EXPECT_TRUE(IsTrustedInstallAccount(sid)) << sid;
    }
    // An empty SID stands for an owner that is not known and counts as not trusted.
    for (std::string_view sid :
         {std::string_view(kUser), win::SID_BUILTIN_USERS, win::SID_NETWORK_SERVICE,
          win::SID_CREATOR_OWNER, std::string_view()}) {
      EXPECT_FALSE(IsTrustedInstallAccount(sid)) << sid;
    }
  }
  // An administrator's elevated process owns what it makes as the group: the same person's
  // own account, which their programs run as without elevation, is not trusted there.
  sim::ProcessScope admin(machine, As(sim::Account::Administrator));
  EXPECT_FALSE(IsTrustedInstallAccount(kUser));
  // Local Service was trusted above merely as the asking process's own account, so it loses that
  // trust as soon as another account asks.
  EXPECT_FALSE(IsTrustedInstallAccount(win::SID_LOCAL_SERVICE));
}

// The service's process on a machine whose registry the test changes.
class InstallFolder : public ::testing::Test {
 protected:
  // The machine is filled before the process enters it. A failed ASSERT leaves this helper but not
  // the test that called it.
  void Load(const std::string& profile) {
    std::string error;
    ASSERT_TRUE(sim::LoadProfile(machine, sim::ResolveProfile(profile), error)) << error;
    scope = std::make_unique<sim::ProcessScope>(machine, As(sim::Account::LocalService));
  }
  void SetUp() override { Load("default"); }

  // A log that was never written reads as empty text, so tests that expect silence need no file to
  // exist.
  std::string Log() { return machine.files().ReadFile(kLog).value_or(""); }
  std::size_t Count(const std::string& text) {
    const std::string log = Log();
    std::size_t n = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
      ++n;
    }
    return n;
  }
  // A folder with the product's files, as another account made it.
  void MakeFolder(const std::string& folder, const std::string& owner) {
    // The folder keeps the access list it got when it was made and just its owner is replaced. A
    // test can thus meet a refusal for the owner with one owner and a refusal for the access list
    // with another.
    ASSERT_TRUE(machine.files().CreateDirectories(folder));
    win::SecurityDescriptor sd = *machine.files().Security(folder);
    sd.owner = owner;
    ASSERT_TRUE(machine.files().SetSecurity(folder, sd));
    for (const char* name : kProductFiles) {
      ASSERT_TRUE(machine.files().WriteFile(folder + "\\" + name, "a file of the user's"));
    }
  }
  // Replaces the whole descriptor, so the text must name the owner too where the owner matters.
  void SetDescriptor(const std::string& path, const std::string& sddl) {
    ASSERT_TRUE(machine.files().SetSecurity(path, Sd(sddl)));
  }

  // Declared before the scope so that it is destroyed after it; the process must not outlive its
  // machine.
  sim::Machine machine;
  std::unique_ptr<sim::ProcessScope> scope;
};

TEST_F(InstallFolder, EveryProfilesProductFolderIsUsed) {
  for (const char* profile : {"default", "bay-optical", "brightness-firmware", "brightness-wmi",
                              "fresh-windows", "hdd-shock", "intel-graphics", "older-prpc",
                              "turbo-optimus", "usb-optical", "win7", "win8server"}) {
    // Without this, Load would construct the new scope while the old one still stood, because the
    // assignment destroys the old object last.
    scope.reset();
    Load(profile);
    const std::string folder =
        machine.registry().GetString("HKLM\\SOFTWARE\\Varnel\\Quivel\\Path", "").value_or("");
    ASSERT_EQ(folder, kFolder) << profile;
    for (const char* name : kProductFiles) {
      // An accepted file comes back as the folder, a backslash and the name; a refused one would
      // come back as an empty string.
      EXPECT_EQ(InstallFolderFile(folder, name), folder + "\\" + name) << profile << ": " << name;
    }
    EXPECT_EQ(Count("is not used"), 0u) << profile << ": " << Log();
  }
}

TEST_F(InstallFolder, AFolderOfAUsersIsNotUsedAndSaysWhoseItIs) {
  const std::string folder = "C:\\ProgramData\\Mine";
  MakeFolder(folder, kUser);
  // MakeFolder wrote plain text under these names. Installing real simulated libraries over it
  // means that a load would succeed if the folder were accepted, so the null modules below come
  // from the refusal.
  ASSERT_TRUE(machine.modules().Install(folder + "\\DOVUZ32E.DLL", "DOVUZ32E"));
  ASSERT_TRUE(machine.modules().Install(folder + "\\ATM.DLL", "ATM"));
  // Status=1 keeps the 0 expected below from being the file's own answer.
  ASSERT_TRUE(machine.files().WriteFile(folder + "\\Lidbeep.ini", "[LidCloseBeep]\nStatus=1\n"));
  // The ATM library and LaunchSleep are given no folder here, so the registry has to lead them to
  // the user's one.
  ASSERT_TRUE(machine.registry().SetString("HKLM\\SOFTWARE\\Varnel\\Quivel\\Path", "", folder));
  machine.modules().ClearCalls();

  EXPECT_EQ(CKelvoExtDllOlpwr(folder).module(), nullptr);
  // The second attempt is refused as well but must add no second line, which the count of 1 at the
  // end checks.
  EXPECT_EQ(CKelvoExtDllOlpwr(folder).module(), nullptr);
  EXPECT_EQ(ReadLidBeepIniState(folder), 0u);
  CKelvoExtDllAtm atm;
  EXPECT_EQ(atm.IsCapable(), 0u);
  LaunchSleep();
  // Anything that was started gets to run before the calls and launches are examined.
  machine.Settle();
  // The streamed part is evaluated after a failure and not otherwise, so front() is never taken
  // from an empty list.
  EXPECT_TRUE(machine.modules().Calls().empty()) << machine.modules().Calls().front().function;
  for (const auto& [image, command] : machine.Launches()) {
    EXPECT_EQ(image.find("Lullstop"), std::string::npos) << command;
  }
  for (const char* name : {"DOVUZ32E.DLL", "ATM.DLL", "Lidbeep.ini", "Lullstop.exe"}) {
    const std::string line = folder + "\\" + name + " is not used: " + folder +
                             " belongs to another account (" + kUser + ")";
    EXPECT_EQ(Count(line), 1u) << "once per process: " << Log();
  }
}

// Three refusals for rights, from the narrowest to the widest: a shared folder, one file in a good
// folder, and a folder further up that affects all below it.
TEST_F(InstallFolder, WhatAnotherAccountMayChangeOnTheWayIsNotUsed) {
  // An administrator's folder below ProgramData takes the entry that lets users add files.
  const std::string shared = "C:\\ProgramData\\Shared";
  // Administrators are trusted owners, so the owner passes and the folder's access list is what
  // refuses it.
  MakeFolder(shared, std::string(win::SID_BUILTIN_ADMINISTRATORS));
  EXPECT_EQ(InstallFolderFile(shared, "Lullstop.exe"), "");
  EXPECT_EQ(Count(shared + "\\Lullstop.exe is not used: " + shared + ": " +
                  std::string(win::SID_BUILTIN_USERS) + " may change it (0x00000116)"),
            1u)
      << Log();

  // The product's folder itself stays as it is; one file users may write is left out alone.
  const std::string tool = kFolder + "\\Lullstop.exe";
  SetDescriptor(tool, "O:SYD:(A;;FA;;;SY)(A;;0x1201bf;;;BU)");
  EXPECT_EQ(InstallFolderFile(kFolder, "Lullstop.exe"), "");
  // A refused file does not taint its neighbours: the folder and the folders above are still in
  // order.
  EXPECT_EQ(InstallFolderFile(kFolder, "Lidbeep.ini"), kFolder + "\\Lidbeep.ini");
  EXPECT_NE(Log().find(tool + " is not used: " + tool + ": S-1-5-32-545 may change it"),
            std::string::npos)
      << Log();

  // Who may rename a folder above may put another in its place.
  SetDescriptor("C:\\Program Files\\Varnel", "O:BAD:(A;OICI;FA;;;SY)(A;OICI;0x1301bf;;;BU)");
  // The users' 0x1301bf holds the write bits 0x116 too, yet 0x10000 alone is reported, because
  // adding things to a folder above is allowed. The same file was accepted a moment ago, so an
  // earlier acceptance is not kept.
  EXPECT_EQ(InstallFolderFile(kFolder, "Lidbeep.ini"), "");
  EXPECT_NE(Log().find("C:\\Program Files\\Varnel: S-1-5-32-545 may change it (0x00010000)"),
            std::string::npos)
      << Log();
}

TEST_F(InstallFolder, ALinkOnTheWayIsNotFollowed) {
  // The file itself.
  const std::string tool = kFolder + "\\Lullstop.exe";
  ASSERT_TRUE(machine.files().SetAttributes(tool, win::FILE_ATTRIBUTE_REPARSE_POINT));
  EXPECT_EQ(InstallFolderFile(kFolder, "Lullstop.exe"), "");
  // The link is the other file, so a name beside it is still accepted until the folder above
  // becomes a link.
  EXPECT_EQ(InstallFolderFile(kFolder, "Quivel.sys"), kFolder + "\\Quivel.sys");
  EXPECT_EQ(Count(tool + " is not used: " + tool + " is a link"), 1u) << Log();
  // A folder above it.
  ASSERT_TRUE(machine.files().SetAttributes(
      "C:\\Program Files\\Varnel",
      win::FILE_ATTRIBUTE_DIRECTORY | win::FILE_ATTRIBUTE_REPARSE_POINT));
  EXPECT_EQ(InstallFolderFile(kFolder, "Quivel.sys"), "");
  // The message names the element that is the link, here a folder two steps above the file.
  EXPECT_EQ(Count(kFolder + "\\Quivel.sys is not used: C:\\Program Files\\Varnel is a link"), 1u)
      << Log();
}

// The two kinds of missing differ: a missing file in a trusted folder gives its path, a missing
// folder gives an empty string. Neither is logged.
TEST_F(InstallFolder, MissingFilesAndFoldersAreMissingAsBefore) {
  // The file is not there: its load fails as it would have, and nothing is said.
  EXPECT_EQ(InstallFolderFile(kFolder, "NotThere.dll"), kFolder + "\\NotThere.dll");
  // The folder is not there: whoever may make it would choose what it holds.
  EXPECT_EQ(InstallFolderFile("C:\\Program Files\\Varnel\\Gone", "Lullstop.exe"), "");
  EXPECT_EQ(InstallFolderFile("C:\\NoSuch\\Folder", "Lullstop.exe"), "");
  EXPECT_EQ(Count("is not used"), 0u) << Log();
}

// The examined path may be tidied, but the returned one keeps the caller's spelling, which is why
// a trailing backslash comes back doubled.
TEST_F(InstallFolder, OnlyAFullPathOnADriveIsExamined) {
  // Doubled separators and a trailing backslash name the same folders, as the system reads them.
  EXPECT_EQ(InstallFolderFile(kFolder + "\\", "Lidbeep.ini"), kFolder + "\\\\Lidbeep.ini");
  EXPECT_EQ(InstallFolderFile("C:\\Program Files\\\\Varnel/Quivel", "Lidbeep.ini"),
            "C:\\Program Files\\\\Varnel/Quivel\\Lidbeep.ini");
  for (const std::string folder :
       {"Varnel\\Quivel", "\\Program Files\\Varnel\\Quivel", "C:Program Files\\Varnel\\Quivel",
        "\\\\server\\share\\Quivel", "\\\\?\\C:\\Program Files\\Varnel\\Quivel",
        "C:\\ProgramData\\..\\Program Files\\Varnel\\Quivel",
        "C:\\Program Files\\.\\Varnel\\Quivel", "C:\\Program Files\\Varnel\\Quivel:stream",
        "C:\\Program Files \\Varnel\\Quivel", "C:\\Program Files\\Varnel\\Quivel."}) {
    EXPECT_EQ(InstallFolderFile(folder, "Lidbeep.ini"), "") << folder;
    // The folder appears twice in the line, which keeps a short path such as Varnel\Quivel from
    // matching the line of a longer path that ends the same way.
    EXPECT_EQ(Count(folder + "\\Lidbeep.ini is not used: the install folder " + folder +
                    " is not a plain full path on a drive"),
              1u)
        << Log();
  }
}

}  // namespace
