// Security descriptors, ACLs and SIDs in Windows' binary form: SID text both ways, building a
// DACL entry by entry, the size rules of ACLs and of RegGetKeySecurity, and a key's descriptor
// written back through RegSetKeySecurity.
#include <cstring>
#include <string>
#include <vector>

#include "tests/conformance/platform.h"
#include "win/process.h"
#include "win/registry.h"
#include "win/security.h"
#include "win/sync.h"
#include "win/ui.h"

namespace conformance {
namespace {

using namespace win;

// Used only in the 64-bit view, so the Clean below has one place to empty.
constexpr const char* kRoot = "SOFTWARE\\QuivelSecurityConformance";
constexpr LSTATUS kOk = ERROR_SUCCESS;

// A SID from its text, freed when it goes.
struct Sid {
  // Both members already have their initial values when this body runs, so a failed conversion
  // leaves ok false. Callers check ok before they use sid.
  explicit Sid(const char* text) { ok = ConvertStringSidToSid(text, &sid) != FALSE; }
  ~Sid() {
    // ConvertStringSidToSid allocates the SID with LocalAlloc, so it has to go back through
    // LocalFree.
    if (sid != nullptr) LocalFree(sid);
  }
  // A copy would hold the same pointer, and the block would be freed twice.
  Sid(const Sid&) = delete;
  Sid& operator=(const Sid&) = delete;
  PSID sid = nullptr;
  bool ok = false;
};

// Copies the system's text into a string and frees the original, so callers own nothing extra. A
// failure gives "?", which equals no SID text and so fails the comparison that uses it.
std::string TextOf(PSID sid) {
  char* text = nullptr;
  if (!ConvertSidToStringSid(sid, &text)) return "?";
  std::string out = text;
  LocalFree(text);
  return out;
}

class SecurityTest : public ConformanceTest {};

// The SID a token record points to, as text; "?" when the record cannot be read.
std::string TokenSid(HANDLE token, TOKEN_INFORMATION_CLASS infoClass) {
  DWORD needed = 0;
  // The first call has no buffer and is meant to fail, telling the size needed. Success, another
  // error or a size of 0 all mean that there is no record to read.
  if (GetTokenInformation(token, infoClass, nullptr, 0, &needed) ||
      GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed == 0) {
    return "?";
  }
  // The record and the SID it points to both lie in this buffer, so the SID has to be turned into
  // text before the function returns.
  std::vector<BYTE> buffer(needed);
  DWORD again = 0;
  if (!GetTokenInformation(token, infoClass, buffer.data(), needed, &again)) return "?";
  // Every class but TokenUser is read as a TOKEN_OWNER record, so the callers may pass only
  // TokenUser or TokenOwner.
  PSID sid = infoClass == TokenUser ? reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid
                                    : reinterpret_cast<TOKEN_OWNER*>(buffer.data())->Owner;
  if (!IsValidSid(sid)) return "?";
  return TextOf(sid);
}

TEST_F(SecurityTest, TheProcessTokenNamesItsUserAndTheOwnerOfWhatItMakes) {
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) << GetLastError();
  const std::string user = TokenSid(token, TokenUser);
  const std::string owner = TokenSid(token, TokenOwner);
  // The token can be closed already, since both SIDs have been copied out as text.
  CloseHandle(token);
  // A search backwards from position 0 can match only at the start, so this tests the prefix; the
  // "?" of a failed read does not pass.
  EXPECT_EQ(user.rfind("S-1-", 0), 0u) << user;
  EXPECT_EQ(owner.rfind("S-1-", 0), 0u) << owner;

  // A descriptor that names no owner: the object's owner is the token's.
  SecurityDescriptor given;
  // The text has a D: part and no O: part, so the owner is left for the system to fill in.
  // Everyone (WD) is allowed access, so the descriptor can be read back through the handle.
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptor("D:(A;;0x001f0003;;;WD)", given));
  SECURITY_ATTRIBUTES sa;
  sa.lpSecurityDescriptor = &given;
  ScopedHandle made(CreateEvent(&sa, TRUE, FALSE, "QuivelConformanceOwned"));
  ASSERT_TRUE(made.IsValid());
  SecurityDescriptor sd;
  ASSERT_EQ(GetSecurityInfo(made.Get(), SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, sd),
            ERROR_SUCCESS);
  // Skips only when the owner really differs. Where the token's user and owner are the same, the
  // check below runs under Wine too.
  if (UnderWine() && sd.owner != owner) {
    GTEST_SKIP() << "Wine 8 gives a new object the token's user (" << sd.owner
                 << ") as owner, not the token's owner (" << owner << "); Windows gives it the "
                 << "token's owner (learn.microsoft.com/windows/win32/secauthz/"
                    "default-dacls-and-aces)";
  }
  EXPECT_EQ(sd.owner, owner) << "a new object belongs to the token's owner";
}

TEST_F(SecurityTest, SidsConvertBothWaysAndHaveTheirLength) {
  struct Case {
    const char* text;
    const char* canonical;
    DWORD length;
  };
  // A SID takes 8 bytes and 4 more for each subauthority: S-1-5-19 has one and takes 12,
  // S-1-5-32-545 has two and takes 16, and the long one has five and takes 28. "BU" is the SDDL
  // alias of the built-in users group and converts back to numbers, not to the alias.
  const Case cases[] = {{"S-1-5-19", "S-1-5-19", 12},
                        {"S-1-5-32-545", "S-1-5-32-545", 16},
                        {"BU", "S-1-5-32-545", 16},
                        {"S-1-5-21-3623811015-3361044348-30300820-1001",
                         "S-1-5-21-3623811015-3361044348-30300820-1001", 28}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Sid sid(c.text);
    ASSERT_TRUE(sid.ok);
    EXPECT_TRUE(IsValidSid(sid.sid));
    EXPECT_EQ(GetLengthSid(sid.sid), c.length);
    EXPECT_EQ(TextOf(sid.sid), c.canonical);
  }
  // Nothing at all, a SID cut off before its authority, an account name instead of SID text, and a
  // subauthority that is not a number.
  for (const char* bad : {"", "S-1", "Users", "S-1-5-x"}) {
    SCOPED_TRACE(bad);
    PSID sid = nullptr;
    EXPECT_FALSE(ConvertStringSidToSid(bad, &sid));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_SID);
  }
}

TEST_F(SecurityTest, AnAclIsBuiltEntryByEntryWithinItsSize) {
  Sid service("S-1-5-19");
  Sid users("S-1-5-32-545");
  ASSERT_TRUE(service.ok && users.ok);
  // The ACL header alone takes 8 bytes, so 4 cannot hold even an empty list.
  std::vector<BYTE> tooSmall(4);
  EXPECT_FALSE(InitializeAcl(reinterpret_cast<PACL>(tooSmall.data()), 4, ACL_REVISION));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

  // Room for exactly two entries.
  const DWORD size = sizeof(ACL) + 8 + GetLengthSid(service.sid) + 8 + GetLengthSid(users.sid);
  // The list is told 52 bytes (8, then 8 + 12, then 8 + 16), while the vector has 8 more. A
  // refusal later on therefore comes from the list's own size and not from the end of the memory.
  std::vector<BYTE> buffer(size + 8, 0);
  auto* acl = reinterpret_cast<PACL>(buffer.data());
  ASSERT_TRUE(InitializeAcl(acl, size, ACL_REVISION));
  ACL_SIZE_INFORMATION info{};
  ASSERT_TRUE(GetAclInformation(acl, &info, sizeof info, AclSizeInformation));
  EXPECT_EQ(info.AceCount, 0u);
  EXPECT_EQ(info.AclBytesInUse, sizeof(ACL));
  EXPECT_EQ(info.AclBytesFree, size - sizeof(ACL));
  // Too short a buffer fails; Windows documents no particular error for it (Wine says
  // ERROR_INVALID_PARAMETER).
  EXPECT_FALSE(GetAclInformation(acl, &info, sizeof info - 1, AclSizeInformation));

  // Takes 8 + 12 = 20 of the 44 free bytes and leaves 24, just enough for the second entry.
  ASSERT_TRUE(AddAccessAllowedAceEx(acl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE,
                                    GENERIC_WRITE, service.sid));
  // A second entry put first with AddAce: the list keeps the order it is given.
  std::vector<BYTE> entry(8 + GetLengthSid(users.sid));
  // The entry is laid out by hand in its binary form: type at byte 0, flags at 1, the 16-bit size
  // at 2, the mask at 4 and the SID from 8 on. The size covers the whole entry, here 24 bytes.
  entry[0] = ACCESS_ALLOWED_ACE_TYPE;
  entry[1] = 0;
  const WORD entrySize = static_cast<WORD>(entry.size());
  std::memcpy(&entry[2], &entrySize, 2);
  const DWORD mask = KEY_READ;
  std::memcpy(&entry[4], &mask, 4);
  std::memcpy(&entry[8], users.sid, GetLengthSid(users.sid));
  // Index 0 asks for the place before the entry already there, so GENERIC_WRITE for S-1-5-19
  // should move to index 1.
  ASSERT_TRUE(AddAce(acl, ACL_REVISION, 0, entry.data(), static_cast<DWORD>(entry.size())));
  // Full now.
  EXPECT_FALSE(AddAccessAllowedAceEx(acl, ACL_REVISION, 0, KEY_READ, users.sid));
  EXPECT_EQ(GetLastError(), ERROR_ALLOTTED_SPACE_EXCEEDED);

  ASSERT_TRUE(GetAclInformation(acl, &info, sizeof info, AclSizeInformation));
  EXPECT_EQ(info.AceCount, 2u);
  EXPECT_EQ(info.AclBytesFree, 0u);
  // The skip stands here so that the sizes and counts above are still checked under Wine; only the
  // order of the entries is left out.
  if (UnderWine()) {
    GTEST_SKIP()
        << "Wine 8's AddAce appends whatever starting index it is given; Windows inserts "
           "at the index, zero being the beginning of the list "
           "(learn.microsoft.com/windows/win32/api/securitybaseapi/nf-securitybaseapi-addace)";
  }
  void* ace = nullptr;
  ASSERT_TRUE(GetAce(acl, 0, &ace));
  auto* first = static_cast<ACCESS_ALLOWED_ACE*>(ace);
  EXPECT_EQ(first->Mask, KEY_READ);
  // SidStart is the first four bytes of the SID stored inside the entry, so its address serves as
  // the SID pointer and is valid as long as the list's buffer is.
  EXPECT_EQ(TextOf(&first->SidStart), "S-1-5-32-545");
  ASSERT_TRUE(GetAce(acl, 1, &ace));
  auto* second = static_cast<ACCESS_ALLOWED_ACE*>(ace);
  EXPECT_EQ(second->Mask, GENERIC_WRITE);
  EXPECT_EQ(second->Header.AceFlags, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
  EXPECT_EQ(TextOf(&second->SidStart), "S-1-5-19");
  // The index counts from 0, so with two entries 2 is the first one out of range.
  EXPECT_FALSE(GetAce(acl, 2, &ace));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(SecurityTest, ADescriptorTakesADaclAndOnlyTheInheritanceControlBits) {
  SECURITY_DESCRIPTOR sd;
  ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
  // Both start as TRUE, so the FALSE expected below has to come from the call.
  BOOL present = TRUE, defaulted = TRUE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(&sd, &present, &dacl, &defaulted));
  EXPECT_FALSE(present);

  std::vector<BYTE> buffer(64, 0);
  auto* acl = reinterpret_cast<PACL>(buffer.data());
  ASSERT_TRUE(InitializeAcl(acl, 64, ACL_REVISION));
  ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE));
  ASSERT_TRUE(GetSecurityDescriptorDacl(&sd, &present, &dacl, &defaulted));
  EXPECT_TRUE(present);
  EXPECT_FALSE(defaulted);
  // The descriptor keeps the pointer and not a copy of the list, so the buffer has to live as long
  // as the descriptor is used.
  EXPECT_EQ(dacl, acl);
  const WORD bits = SE_DACL_AUTO_INHERITED | SE_DACL_AUTO_INHERIT_REQ;
  // The first argument says which bits to change and the second gives their new values; passing
  // the same bits twice switches them on.
  EXPECT_TRUE(SetSecurityDescriptorControl(&sd, bits, bits));
  // Whether a DACL is present follows from SetSecurityDescriptorDacl and cannot be switched
  // through the control bits.
  EXPECT_FALSE(SetSecurityDescriptorControl(&sd, SE_DACL_PRESENT, SE_DACL_PRESENT));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(IsValidSecurityDescriptor(&sd));
}

class KeySecurityTest : public ConformanceTest {
 protected:
  void SetUp() override { Clean(); }
  void TearDown() override { Clean(); }
  static void Clean() {
    ScopedKey root;
    // Most often the key is not there, and then there is nothing to do. Otherwise the order
    // matters: empty the key, close the handle, then delete the key itself.
    if (root.Open(HKEY_LOCAL_MACHINE, kRoot, KEY_ALL_ACCESS | KEY_WOW64_64KEY) != kOk) return;
    RegDeleteTree(root.Get(), nullptr);
    root.Reset();
    RegDeleteKeyEx(HKEY_LOCAL_MACHINE, kRoot, KEY_WOW64_64KEY, 0);
  }
};

TEST_F(KeySecurityTest, EntriesForSidsWithoutAnAliasReadBackAsTheirText) {
  // Windows 8 and later give keys entries for app-container SIDs, whose SDDL aliases ("AC")
  // and capability SIDs a reader must take as well as the classic ones.
  ScopedKey key;
  ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, kRoot, KEY_ALL_ACCESS | KEY_WOW64_64KEY), kOk);
  const std::string packages = "S-1-15-2-1";
  const std::string capability = "S-1-15-3-1024-1065365936-1281604716-3511738428";
  SecurityDescriptor sd;
  sd.daclPresent = true;
  // Three entries whose SIDs are given as text. The denying one is put last on purpose to be read
  // back at index 2, so the order given must survive the round trip.
  sd.dacl = {Ace(ACCESS_ALLOWED_ACE_TYPE, CONTAINER_INHERIT_ACE, 0x000F003F, "S-1-5-32-544"),
             Ace(ACCESS_ALLOWED_ACE_TYPE, CONTAINER_INHERIT_ACE, 0x00020019, packages),
             Ace(ACCESS_DENIED_ACE_TYPE, 0, 0x00000002, capability)};
  ASSERT_EQ(RegSetKeySecurity(key.Get(), DACL_SECURITY_INFORMATION, &sd), kOk);
  SecurityDescriptor read;
  ASSERT_EQ(RegGetKeySecurity(key.Get(), DACL_SECURITY_INFORMATION, &read), kOk);
  ASSERT_TRUE(read.daclPresent);
  std::vector<Ace> own;
  for (const Ace& ace : read.dacl) {
    // The key may also carry entries inherited from its parent, which depend on the machine. Only
    // those without the inherited flag are counted, so exactly the three written above should be
    // left.
    if ((ace.flags & INHERITED_ACE) == 0) own.push_back(ace);
  }
  ASSERT_EQ(own.size(), 3u);
  EXPECT_EQ(own[0].sid, "S-1-5-32-544");
  EXPECT_EQ(own[1].sid, packages);
  EXPECT_EQ(own[1].mask, 0x00020019u);
  EXPECT_EQ(own[2].type, ACCESS_DENIED_ACE_TYPE);
  EXPECT_EQ(own[2].sid, capability);
}

TEST_F(KeySecurityTest, ADescriptorWithoutADaclIsNeverSetAsANullDacl) {
  ScopedKey key;
  ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, kRoot, KEY_ALL_ACCESS | KEY_WOW64_64KEY), kOk);
  SecurityDescriptor before;
  // Read beforehand, so that the refused call can be shown to have left the key's list as it was.
  ASSERT_EQ(RegGetKeySecurity(key.Get(), DACL_SECURITY_INFORMATION, &before), kOk);
  const SecurityDescriptor none;  // no DACL: as set, everyone would get full access
  // A DACL is announced in the flags, but the descriptor has none. The call must fail and not pass
  // this on as a null DACL, which Windows treats as full access for everyone.
  EXPECT_EQ(RegSetKeySecurity(key.Get(), DACL_SECURITY_INFORMATION, &none),
            static_cast<LSTATUS>(ERROR_INVALID_SECURITY_DESCR));
  SecurityDescriptor after;
  ASSERT_EQ(RegGetKeySecurity(key.Get(), DACL_SECURITY_INFORMATION, &after), kOk);
  EXPECT_TRUE(after.daclPresent);
  EXPECT_EQ(after.dacl, before.dacl);
}

TEST_F(KeySecurityTest, ANewFirstEntryWrittenAsGenericWriteReadsBackAsKeyWrite) {
  ScopedKey key;
  ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, kRoot, KEY_ALL_ACCESS | KEY_WOW64_64KEY), kOk);
  DWORD size = 0;
  // Unlike RegQueryValueEx, a size query here is reported as ERROR_INSUFFICIENT_BUFFER, with the
  // size filled in all the same.
  ASSERT_EQ(RegGetKeySecurity(key.Get(), DACL_SECURITY_INFORMATION, nullptr, &size),
            static_cast<LSTATUS>(ERROR_INSUFFICIENT_BUFFER));
  ASSERT_GT(size, 0u);
  std::vector<BYTE> old(size, 0);
  ASSERT_EQ(RegGetKeySecurity(key.Get(), DACL_SECURITY_INFORMATION, old.data(), &size), kOk);
  BOOL present = FALSE, defaulted = FALSE;
  PACL oldAcl = nullptr;
  // The returned list lies inside the old buffer, which therefore has to stay alive until its
  // entries have been copied below.
  ASSERT_TRUE(GetSecurityDescriptorDacl(old.data(), &present, &oldAcl, &defaulted));
  ASSERT_TRUE(present && oldAcl != nullptr);
  ACL_SIZE_INFORMATION info{};
  ASSERT_TRUE(GetAclInformation(oldAcl, &info, sizeof info, AclSizeInformation));

  Sid service("S-1-5-19");
  ASSERT_TRUE(service.ok);
  // The bytes in use already include the list header, so only the new entry is added: 8 bytes and
  // the 12 of the SID, 20 in all. Free room in the old list is not carried over.
  const DWORD newSize = info.AclBytesInUse + GetLengthSid(service.sid) + 8;
  std::vector<BYTE> buffer(newSize, 0);
  auto* acl = reinterpret_cast<PACL>(buffer.data());
  ASSERT_TRUE(InitializeAcl(acl, newSize, ACL_REVISION));
  // Added while the list is empty, so it becomes entry 0 and the old entries follow it.
  ASSERT_TRUE(AddAccessAllowedAceEx(acl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE,
                                    GENERIC_WRITE, service.sid));
  for (DWORD i = 0; i < info.AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(oldAcl, i, &ace));
    // MAXDWORD means the end of the list, so the old entries keep their order behind the new one.
    // Each is copied whole, with the size its own header gives.
    ASSERT_TRUE(AddAce(acl, ACL_REVISION, MAXDWORD, ace, static_cast<ACE_HEADER*>(ace)->AceSize));
  }
  SECURITY_DESCRIPTOR sd;
  ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE));
  const WORD bits = SE_DACL_AUTO_INHERITED | SE_DACL_AUTO_INHERIT_REQ;
  ASSERT_TRUE(SetSecurityDescriptorControl(&sd, bits, bits));
  ASSERT_TRUE(IsValidSecurityDescriptor(&sd));
  ASSERT_EQ(RegSetKeySecurity(key.Get(), DACL_SECURITY_INFORMATION, &sd), kOk);

  // The size is asked for again because the list has grown since the first query.
  size = 0;
  ASSERT_EQ(RegGetKeySecurity(key.Get(), DACL_SECURITY_INFORMATION, nullptr, &size),
            static_cast<LSTATUS>(ERROR_INSUFFICIENT_BUFFER));
  std::vector<BYTE> now(size, 0);
  ASSERT_EQ(RegGetKeySecurity(key.Get(), DACL_SECURITY_INFORMATION, now.data(), &size), kOk);
  PACL nowAcl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(now.data(), &present, &nowAcl, &defaulted));
  ASSERT_TRUE(present && nowAcl != nullptr);
  void* first = nullptr;
  // Entry 0 should be the one added, which shows that the order was kept when the key's descriptor
  // was stored.
  ASSERT_TRUE(GetAce(nowAcl, 0, &first));
  auto* entry = static_cast<ACCESS_ALLOWED_ACE*>(first);
  EXPECT_EQ(TextOf(&entry->SidStart), "S-1-5-19");
  // The SID at the front has been checked by now, so under Wine only the mask and flags go
  // unchecked.
  if (UnderWine()) {
    GTEST_SKIP() << "Wine 8 keeps GENERIC_WRITE in a key's entry as it was written; Windows stores "
                    "the key rights it stands for";
  }
  EXPECT_EQ(entry->Mask, KEY_WRITE) << "GENERIC_WRITE is kept as the key rights it stands for";
  // Only the mask is translated on storing; the inheritance flags come back as they were given.
  EXPECT_EQ(entry->Header.AceFlags, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
}

}  // namespace
}  // namespace conformance
