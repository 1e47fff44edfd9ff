// Key security enforced: the hives' default descriptors, access checks when keys are opened and
// created, inheritance, the owner's rights, descriptors in Windows' binary form, and the
// security a profile keeps.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "sim/kernel/machine.h"
#include "sim/profiles/profile.h"
#include "sim/registry/registry.h"
#include "win/registry.h"

namespace {

using namespace win;

// LSTATUS is signed while the error codes are unsigned, so the cast on the denied value lets a
// status be compared with it directly and keeps the two types apart from each other no longer.
constexpr LSTATUS kOk = ERROR_SUCCESS;
constexpr LSTATUS kDenied = static_cast<LSTATUS>(ERROR_ACCESS_DENIED);
// 0x1 | 0x2 = 0x3, written OICI in SDDL. Registry keys count as containers, so the container flag
// is what carries an entry down to subkeys.
constexpr BYTE kOiCi = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;

sim::ProcessSpec As(sim::Account account) {
  sim::ProcessSpec startInfo;
  startInfo.imagePath = "C:\\Program Files\\Varnel\\Quivel\\QuivelSrv.exe";
  startInfo.is32Bit = false;
  startInfo.account = account;
  return startInfo;
}

// gtest builds a new fixture for each test, so grants and keys made in one test never reach
// another. The machine must stay declared above the reference, because members are initialised in
// declaration order and the reference is taken from the machine. Tests prepare keys through the
// registry object directly, then check access from inside simulated processes running under a
// chosen account.
struct RegistrySecurityTest : ::testing::Test {
  sim::Machine machine;
  sim::Registry& reg = machine.registry();

  // Returns the status that a process of the given account gets for a path below HKLM. It starts
  // at -1, which is neither of the two expected results, so a process body that never ran cannot
  // pass for a success or a refusal. The key is closed only after a successful open, as a failed
  // one yields no handle to close.
  LSTATUS OpenAs(sim::Account account, const char* subKey, DWORD access) {
    LSTATUS status = -1;
    machine.RunProcess(As(account), [&] {
      HKEY key = nullptr;
      status = RegOpenKeyEx(HKEY_LOCAL_MACHINE, subKey, 0, access, &key);
      if (status == kOk) RegCloseKey(key);
      return 0u;
    });
    return status;
  }

  // The create counterpart of the open helper. RegCreateKeyEx also opens a key that already
  // exists, so success alone does not prove that a key was made. A test that cares must know that
  // the path was absent before.
  LSTATUS CreateAs(sim::Account account, const char* subKey) {
    LSTATUS status = -1;
    machine.RunProcess(As(account), [&] {
      HKEY key = nullptr;
      status = RegCreateKeyEx(HKEY_LOCAL_MACHINE, subKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_WRITE, nullptr, &key, nullptr);
      if (status == kOk) RegCloseKey(key);
      return 0u;
    });
    return status;
  }

  // Builds a descriptor that carries only an access list and leaves the owner at its default. The
  // present flag matters for an empty list: present and empty grants nothing, whereas on Windows
  // an absent list means no restriction at all.
  static SecurityDescriptor Dacl(std::vector<Ace> entries) {
    SecurityDescriptor sd;
    sd.daclPresent = true;
    sd.dacl = std::move(entries);
    return sd;
  }
};

struct AccessCase {
  sim::Account account;
  DWORD access;
  LSTATUS expected;
};

TEST_F(RegistrySecurityTest, HivesLetAdministratorsAndSystemWriteAndUsersOnlyRead) {
  ASSERT_TRUE(reg.CreateKey("HKLM\\SOFTWARE\\Varnel\\Quivel\\Settings"));
  // KEY_WRITE is 0x00020006 and KEY_READ is 0x00020019. They share READ_CONTROL (0x00020000), so
  // the KEY_WRITE row is refused because of the set-value and create-subkey bits, 0x6. One missing
  // bit is enough to refuse the whole request.
  const AccessCase cases[] = {
      {sim::Account::Administrator, KEY_ALL_ACCESS, kOk},
      {sim::Account::LocalSystem, KEY_ALL_ACCESS, kOk},
      {sim::Account::User, KEY_READ, kOk},
      {sim::Account::User, KEY_SET_VALUE, kDenied},
      {sim::Account::LocalService, KEY_READ, kOk},
      {sim::Account::LocalService, KEY_WRITE, kDenied},
      {sim::Account::LocalService, GENERIC_WRITE, kDenied},
      {sim::Account::LocalService, WRITE_DAC, kDenied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.account)) + " access " +
                 std::to_string(c.access));
    EXPECT_EQ(OpenAs(c.account, "SOFTWARE\\Varnel\\Quivel\\Settings", c.access), c.expected);
  }
  EXPECT_EQ(CreateAs(sim::Account::LocalService, "SOFTWARE\\Varnel\\Quivel\\Settings\\New"),
            kDenied);
  EXPECT_FALSE(reg.KeyExists("HKLM\\SOFTWARE\\Varnel\\Quivel\\Settings\\New"))
      << "a refused create leaves nothing behind";
  // The same path that was refused above now succeeds, so the refusal came from the account and
  // not from the path.
  EXPECT_EQ(CreateAs(sim::Account::Administrator, "SOFTWARE\\Varnel\\Quivel\\Settings\\New"), kOk);
}

TEST_F(RegistrySecurityTest, AGrantIsStoredAsKeyRightsAndPassedOnToSubkeys) {
  ASSERT_TRUE(reg.CreateKey("HKLM\\SOFTWARE\\Varnel\\Quivel\\Settings"));
  ASSERT_TRUE(reg.CreateKey("HKLM\\SOFTWARE\\Varnel\\Other"));
  machine.RunProcess(As(sim::Account::Administrator), [&] {
    ScopedKey key;
    // KEY_READ includes READ_CONTROL, which reading the descriptor needs, and WRITE_DAC is needed
    // to set the access list. Both must be asked for at open time, since the handle carries only
    // the rights granted then.
    EXPECT_EQ(key.Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Varnel\\Quivel", KEY_READ | WRITE_DAC), kOk);
    SecurityDescriptor current;
    EXPECT_EQ(RegGetKeySecurity(key.Get(), REG_DACL_SECURITY_INFORMATION, &current), kOk);
    // The grant first, then the entries the key had.
    std::vector<Ace> withGrant;
    withGrant.reserve(current.dacl.size() + 1);
    // GENERIC_WRITE (0x40000000) is used on purpose: it is not a key right itself, and the
    // read-back below expects it mapped to KEY_WRITE, 0x00020006.
    withGrant.push_back(
        {ACCESS_ALLOWED_ACE_TYPE, kOiCi, GENERIC_WRITE, std::string(SID_LOCAL_SERVICE)});
    for (const Ace& ace : current.dacl) withGrant.push_back(ace);
    current.dacl = withGrant;
    EXPECT_EQ(RegSetKeySecurity(key.Get(), REG_DACL_SECURITY_INFORMATION, &current), kOk);
    SecurityDescriptor after;
    EXPECT_EQ(RegGetKeySecurity(key.Get(), REG_DACL_SECURITY_INFORMATION, &after), kOk);
    EXPECT_EQ(after.dacl.front(),
              (Ace{ACCESS_ALLOWED_ACE_TYPE, kOiCi, KEY_WRITE, std::string(SID_LOCAL_SERVICE)}))
        << "GENERIC_WRITE reads back as KEY_WRITE";
    // With n entries at first, n + 1 are written and n + 1 must come back. Were the inherited ones
    // among them kept as the key's own and then inherited again, the list would grow with every
    // read and write cycle.
    EXPECT_EQ(after.dacl.size(), current.dacl.size()) << "inherited entries are not doubled";
    return 0u;
  });
  EXPECT_EQ(OpenAs(sim::Account::LocalService, "SOFTWARE\\Varnel\\Quivel", KEY_WRITE), kOk);
  EXPECT_EQ(OpenAs(sim::Account::LocalService, "SOFTWARE\\Varnel\\Quivel\\Settings", KEY_WRITE),
            kOk);
  // A sibling of the granted key, below the same parent: the grant goes down the tree, not up or
  // sideways.
  EXPECT_EQ(OpenAs(sim::Account::LocalService, "SOFTWARE\\Varnel\\Other", KEY_WRITE), kDenied);
  // Creating a subkey needs the create right on the parent, which Settings has only through
  // inheritance here.
  EXPECT_EQ(CreateAs(sim::Account::LocalService, "SOFTWARE\\Varnel\\Quivel\\Settings\\New"), kOk);

  const auto child = reg.GetKeySecurity("HKLM\\SOFTWARE\\Varnel\\Quivel\\Settings");
  ASSERT_TRUE(child);
  ASSERT_FALSE(child->dacl.empty());
  // The inherited copy has flags 0x10 | 0x3 = 0x13. The first bit marks it as inherited, and the
  // kept OICI bits let it pass on to deeper levels.
  EXPECT_EQ(child->dacl.front(), (Ace{ACCESS_ALLOWED_ACE_TYPE, INHERITED_ACE | kOiCi, KEY_WRITE,
                                      std::string(SID_LOCAL_SERVICE)}));
}

TEST_F(RegistrySecurityTest, AnEntryWithoutInheritanceStaysOnItsKey) {
  ASSERT_TRUE(reg.CreateKey("HKLM\\SOFTWARE\\Varnel\\Quivel\\Settings"));
  // Flags of 0 mean that the entry applies to this key alone. The subkey exists before the grant
  // is set, so it would show a grant that leaked down.
  ASSERT_TRUE(reg.SetKeySecurity(
      "HKLM\\SOFTWARE\\Varnel\\Quivel",
      Dacl({{ACCESS_ALLOWED_ACE_TYPE, 0, KEY_WRITE, std::string(SID_LOCAL_SERVICE)}})));
  EXPECT_EQ(OpenAs(sim::Account::LocalService, "SOFTWARE\\Varnel\\Quivel", KEY_WRITE), kOk);
  EXPECT_EQ(OpenAs(sim::Account::LocalService, "SOFTWARE\\Varnel\\Quivel\\Settings", KEY_WRITE),
            kDenied);
}

TEST_F(RegistrySecurityTest, AccessFollowsEveryLaterChangeOfTheKeysOrAnAncestorsDescriptor) {
  // Each open below comes after the key's access was last worked out, so none may see a
  // descriptor from before the change that precedes it.
  const char* settings = "SOFTWARE\\Varnel\\Quivel\\Settings";
  ASSERT_TRUE(reg.CreateKey("HKLM\\SOFTWARE\\Varnel\\Quivel\\Settings"));
  EXPECT_EQ(OpenAs(sim::Account::LocalService, settings, KEY_WRITE), kDenied);
  // One inheritable grant serves for both the ancestor and the key itself, so the checks differ
  // only in where it is placed.
  const SecurityDescriptor grant =
      Dacl({{ACCESS_ALLOWED_ACE_TYPE, kOiCi, KEY_WRITE, std::string(SID_LOCAL_SERVICE)}});
  ASSERT_TRUE(reg.SetKeySecurity("HKLM\\SOFTWARE\\Varnel", grant));  // the grandparent
  EXPECT_EQ(OpenAs(sim::Account::LocalService, settings, KEY_WRITE), kOk);
  // Replaces the ancestor's list with an empty one, which must also take the grant away from the
  // key two levels below.
  ASSERT_TRUE(reg.SetKeySecurity("HKLM\\SOFTWARE\\Varnel", Dacl({})));
  EXPECT_EQ(OpenAs(sim::Account::LocalService, settings, KEY_WRITE), kDenied);
  ASSERT_TRUE(reg.SetKeySecurity("HKLM\\SOFTWARE\\Varnel\\Quivel\\Settings", grant));  // its own
  EXPECT_EQ(OpenAs(sim::Account::LocalService, settings, KEY_WRITE), kOk);
  // A key made again where a deleted one was has none of the old one's entries.
  ASSERT_TRUE(reg.DeleteKeyTree("HKLM\\SOFTWARE\\Varnel\\Quivel\\Settings"));
  // The ancestor's list was emptied earlier, so the new key has no write grant to inherit. A
  // success here could only come from entries left over from the deleted key.
  ASSERT_TRUE(reg.CreateKey("HKLM\\SOFTWARE\\Varnel\\Quivel\\Settings"));
  EXPECT_EQ(OpenAs(sim::Account::LocalService, settings, KEY_WRITE), kDenied);
  // Through a handle, as a program changes it.
  ASSERT_TRUE(reg.SetKeySecurity("HKLM\\SOFTWARE\\Varnel\\Quivel\\Settings", grant));
  EXPECT_EQ(OpenAs(sim::Account::LocalService, settings, KEY_WRITE), kOk);
  machine.RunProcess(As(sim::Account::Administrator), [&] {
    ScopedKey key;
    EXPECT_EQ(key.Open(HKEY_LOCAL_MACHINE, settings, WRITE_DAC), kOk);
    const SecurityDescriptor none = Dacl({});
    EXPECT_EQ(RegSetKeySecurity(key.Get(), REG_DACL_SECURITY_INFORMATION, &none), kOk);
    return 0u;
  });
  EXPECT_EQ(OpenAs(sim::Account::LocalService, settings, KEY_WRITE), kDenied);
}

TEST_F(RegistrySecurityTest, TheOwnerMayAlwaysReadAndChangeTheDescriptor) {
  ASSERT_TRUE(reg.CreateKey("HKLM\\SOFTWARE\\Varnel\\Locked"));
  // S-1-1-0 is Everyone, so this entry denies all key rights to every account, the owner included.
  // KEY_ALL_ACCESS contains READ_CONTROL and WRITE_DAC, so the owner's success below cannot come
  // from the list.
  SecurityDescriptor sd = Dacl({{ACCESS_DENIED_ACE_TYPE, 0, KEY_ALL_ACCESS, "S-1-1-0"}});
  sd.owner = std::string(SID_LOCAL_SERVICE);
  ASSERT_TRUE(reg.SetKeySecurity("HKLM\\SOFTWARE\\Varnel\\Locked", sd));
  EXPECT_EQ(
      OpenAs(sim::Account::LocalService, "SOFTWARE\\Varnel\\Locked", READ_CONTROL | WRITE_DAC),
      kOk);
  // The owner's implicit rights stop at reading and changing the descriptor. Reading values is
  // still decided by the list, which denies it.
  EXPECT_EQ(OpenAs(sim::Account::LocalService, "SOFTWARE\\Varnel\\Locked", KEY_QUERY_VALUE),
            kDenied);
  // The same READ_CONTROL that the owner obtained is refused to an account that does not own the
  // key.
  EXPECT_EQ(OpenAs(sim::Account::User, "SOFTWARE\\Varnel\\Locked", READ_CONTROL), kDenied);
}

TEST_F(RegistrySecurityTest, ANewAccessListOnAHiveRootKeepsTheRootsOwner) {
  machine.RunProcess(As(sim::Account::Administrator), [&] {
    HKEY key = nullptr;
    // A null subkey opens the root itself, giving a real handle with the requested rights in place
    // of the predefined one.
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, nullptr, 0, KEY_READ | WRITE_DAC, &key), kOk);
    const SecurityDescriptor sd = Dacl({{ACCESS_ALLOWED_ACE_TYPE, kOiCi, KEY_ALL_ACCESS,
                                         std::string(SID_BUILTIN_ADMINISTRATORS)}});
    // The descriptor passed in has no owner set. The information flag selects the access list
    // alone, so the empty owner must not overwrite the stored one.
    EXPECT_EQ(RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, &sd), kOk);
    RegCloseKey(key);
    return 0u;
  });
  const auto root = reg.GetKeySecurity("HKLM");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->owner, SID_BUILTIN_ADMINISTRATORS) << "only the access list was written";
  // A hive root has no parent to inherit from, so the one entry written is the whole list.
  ASSERT_EQ(root->dacl.size(), 1u);
}

TEST_F(RegistrySecurityTest, AUserWritesItsOwnHiveOnly) {
  machine.RunProcess(As(sim::Account::LocalService), [&] {
    ScopedKey own;
    // HKEY_CURRENT_USER resolves to the hive of the account running the process, where that
    // account may create keys. The check after it asks for the same access in the machine hive and
    // is refused.
    EXPECT_EQ(own.Create(HKEY_CURRENT_USER, "Software\\Varnel", KEY_WRITE), kOk);
    return 0u;
  });
  EXPECT_EQ(CreateAs(sim::Account::User, "SOFTWARE\\Varnel"), kDenied);
}

TEST_F(RegistrySecurityTest, BinaryDescriptorsRoundTripAndReportTheSizeNeeded) {
  ASSERT_TRUE(reg.CreateKey("HKLM\\SOFTWARE\\Varnel"));
  // A separate lambda without a return value, because the ASSERT macros leave the function with a
  // plain return and would not compile in a process body that returns an exit code.
  auto body = [&] {
    ScopedKey key;
    EXPECT_EQ(key.Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Varnel", KEY_READ | WRITE_DAC), kOk);
    DWORD size = 0;
    // A null buffer with size 0 is the usual way to ask for the length: the call fails, but it
    // fills in the size.
    EXPECT_EQ(RegGetKeySecurity(key.Get(), DACL_SECURITY_INFORMATION, nullptr, &size),
              static_cast<LSTATUS>(ERROR_INSUFFICIENT_BUFFER));
    // A self-relative descriptor starts with a 20-byte header, so anything longer means that data
    // such as the access list follows it.
    ASSERT_GT(size, 20u);
    // One byte short is the nearest failing size, which catches an off-by-one in the length check.
    // The size argument works both ways: it goes in as size - 1 and must come back as the full
    // size.
    std::vector<BYTE> buffer(size - 1, 0xCC);
    DWORD small = size - 1;
    EXPECT_EQ(RegGetKeySecurity(key.Get(), DACL_SECURITY_INFORMATION, buffer.data(), &small),
              static_cast<LSTATUS>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(small, size);
    buffer.assign(size, 0);
    EXPECT_EQ(RegGetKeySecurity(key.Get(), DACL_SECURITY_INFORMATION, buffer.data(), &size), kOk);
    EXPECT_TRUE(IsValidSecurityDescriptor(buffer.data()));
    SecurityDescriptor asData;
    EXPECT_EQ(RegGetKeySecurity(key.Get(), DACL_SECURITY_INFORMATION, &asData), kOk);
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    EXPECT_TRUE(GetSecurityDescriptorDacl(buffer.data(), &present, &dacl, &defaulted));
    EXPECT_TRUE(present);
    // Must stop the body here, since the next line reads through the pointer. The pointer refers
    // into the buffer, which therefore has to stay alive and unchanged while it is used.
    ASSERT_NE(dacl, nullptr);
    EXPECT_EQ(dacl->AceCount, asData.dacl.size());

    // Written back unchanged, nothing changes.
    EXPECT_EQ(RegSetKeySecurity(key.Get(), DACL_SECURITY_INFORMATION, buffer.data()), kOk);
    SecurityDescriptor again;
    EXPECT_EQ(RegGetKeySecurity(key.Get(), DACL_SECURITY_INFORMATION, &again), kOk);
    // Compares whole descriptors, so an entry lost, doubled or reordered on the way through the
    // binary form would show.
    EXPECT_EQ(again, asData);

    // A descriptor that is not one is refused.
    std::vector<BYTE> junk(40, 0);
    EXPECT_EQ(RegSetKeySecurity(key.Get(), DACL_SECURITY_INFORMATION, junk.data()),
              static_cast<LSTATUS>(ERROR_INVALID_SECURITY_DESCR));
  };
  machine.RunProcess(As(sim::Account::Administrator), [&] {
    body();
    return 0u;
  });
}

TEST_F(RegistrySecurityTest, AProfileKeepsTheSecurityOfItsKeysAndRefusesAMalformedFile) {
  ASSERT_TRUE(reg.CreateKey("HKLM\\SOFTWARE\\Varnel\\Quivel"));
  std::string error;
  // KW is the SDDL name for key write and LS is LocalService. The text also shows that a line
  // starting with a semicolon is skipped.
  ASSERT_TRUE(reg.LoadSecurityFile(
      "; grants\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Varnel\\Quivel]\nsddl = D:(A;OICI;KW;;;LS)\n",
      error))
      << error;
  EXPECT_EQ(OpenAs(sim::Account::LocalService, "SOFTWARE\\Varnel\\Quivel", KEY_WRITE), kOk);
  const std::string exported = reg.ExportSecurityFile();
  // The export writes the full root name and the rights as a number: KW went in and 0x00020006,
  // the value of KEY_WRITE, comes out.
  EXPECT_NE(exported.find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Varnel\\Quivel]\n"
                          "sddl = D:(A;OICI;0x00020006;;;LS)\n"),
            std::string::npos)
      << exported;

  sim::Machine copy;
  // The key has to exist before the load, because the security file does not create keys: a
  // section for an absent key is an error, as the third case below shows.
  ASSERT_TRUE(copy.registry().CreateKey("HKLM\\SOFTWARE\\Varnel\\Quivel"));
  ASSERT_TRUE(copy.registry().LoadSecurityFile(exported, error)) << error;
  EXPECT_EQ(copy.registry().GetKeySecurity("HKLM\\SOFTWARE\\Varnel\\Quivel"),
            reg.GetKeySecurity("HKLM\\SOFTWARE\\Varnel\\Quivel"));

  struct Bad {
    const char* text;
    const char* error;
  };
  const Bad bad[] = {
      {"[HKLM\\SOFTWARE\\Varnel\\Quivel]\nsddl = D:(X;;;;;LS)\n", "registry-security.ini:2: bad"},
      {"sddl = D:\n", "registry-security.ini:1: a value outside"},
      {"[HKLM\\SOFTWARE\\Nowhere]\nsddl = D:\n", "registry-security.ini:1: no such key"},
      {"[HKLM\\SOFTWARE\\Varnel\\Quivel]\nowner = BA\n", "registry-security.ini:2: unknown key"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.text);
    // A new machine for each case, so nothing from an earlier load can influence the next one.
    sim::Machine other;
    ASSERT_TRUE(other.registry().CreateKey("HKLM\\SOFTWARE\\Varnel\\Quivel"));
    EXPECT_FALSE(other.registry().LoadSecurityFile(b.text, error));
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // and the rest of the message may vary.
    EXPECT_EQ(error.rfind(b.error, 0), 0u) << error;
  }
}

TEST_F(RegistrySecurityTest, TheInstalledLaptopLetsTheServiceWriteItsSettingsAFreshWindowsDoesNot) {
  struct Case {
    const char* profile;
    LSTATUS expected;
  };
  for (const Case& c : {Case{"default", kOk}, Case{"fresh-windows", kDenied}}) {
    SCOPED_TRACE(c.profile);
    sim::Machine laptop;
    std::string error;
    ASSERT_TRUE(sim::LoadProfile(laptop, sim::ResolveProfile(c.profile), error)) << error;
    // Both start at -1, so a body that did not run fails both checks below.
    LSTATUS write = -1, read = -1;
    laptop.RunProcess(As(sim::Account::LocalService), [&] {
      ScopedKey key;
      // Asks for KEY_SET_VALUE alone, the single right needed to store a setting. The 64-bit view
      // flag names the view explicitly, so the result does not depend on the bitness of the
      // process.
      write = key.Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Varnel\\Quivel\\Settings",
                       KEY_SET_VALUE | KEY_WOW64_64KEY);
      ScopedKey readKey;
      read = readKey.Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Varnel\\Quivel\\Settings",
                          KEY_READ | KEY_WOW64_64KEY);
      return 0u;
    });
    EXPECT_EQ(write, c.expected);
    // Reading must work under both profiles. This shows that the key is there in each, and that
    // they differ only in the right to write.
    EXPECT_EQ(read, kOk);
  }
}

}  // namespace
