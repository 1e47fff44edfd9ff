// Parts of native/ that only a real Windows (here Wine) can show wrong:
// - security descriptors as Windows 7 to 11 write them (aliases the simulator's SDDL does not
//   know, capability and service SIDs, callback entries, the group, protected and
//   auto-inherited DACLs) read into win/ data and written back byte for byte;
// - a descriptor without a DACL is never set as a null DACL;
// - WMI values turned into text in the invariant locale, whatever the user's decimal sign.
#include <cstdio>
#include <cstring>
#include <string>

#include "win/registry.h"
#include "win/security.h"

namespace {
// Taken before <windows.h> turns these names into macros.
const win::HKEY kUserRoot = win::HKEY_CURRENT_USER;
constexpr win::DWORD kAllAccess = win::KEY_ALL_ACCESS;
}  // namespace

#include "native/security_attributes.h"
#include "native/variant_text.h"

#include <oleauto.h>
#include <sddl.h>

#undef RegSetKeySecurity
#undef RegGetKeySecurity
#undef RegDeleteKeyEx

namespace {

// Raised by Check alone and read by main at the end, where any value but 0 turns into exit code 1.
int failures = 0;

// Reports and counts but doesn't stop the caller, so a test whose later steps depend on the
// checked result has to return or continue by itself.
void Check(bool ok, const std::string& what) {
  std::printf("%s: %s\n", ok ? "ok" : "FAILED", what.c_str());
  if (!ok) ++failures;
}

// A self-relative descriptor from SDDL, by the system's own parser.
struct SystemDescriptor {
  // On a parse error sd stays null and ok false. Callers test ok before they use sd.
  explicit SystemDescriptor(const wchar_t* sddl) {
    ok = ::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd,
                                                                nullptr) != FALSE;
  }
  // The system's converter allocates the descriptor with LocalAlloc, so LocalFree is its
  // counterpart. Pointers taken out of sd are valid only while this object lives.
  ~SystemDescriptor() {
    if (sd != nullptr) ::LocalFree(sd);
  }
  PSECURITY_DESCRIPTOR sd = nullptr;
  bool ok = false;
};

// EqualSid must not be given a null pointer, so absent SIDs are settled first: two absent ones
// count as the same, one absent and one present as different. The deny case, whose SDDL names no
// group, relies on this.
bool SameSid(PSID a, PSID b) {
  return (a == nullptr && b == nullptr) || (a != nullptr && b != nullptr && ::EqualSid(a, b));
}

// Owner, group, DACL control bits and the DACL's bytes are the same.
bool SameDescriptor(PSECURITY_DESCRIPTOR a, PSECURITY_DESCRIPTOR b) {
  // The getters below hand out pointers into a and b themselves, so nothing here is freed.
  PSID ownerA = nullptr, ownerB = nullptr, groupA = nullptr, groupB = nullptr;
  BOOL defaulted = FALSE, presentA = FALSE, presentB = FALSE;
  // These must start as null: GetSecurityDescriptorDacl leaves the pointer alone when the
  // descriptor has no DACL.
  PACL daclA = nullptr, daclB = nullptr;
  SECURITY_DESCRIPTOR_CONTROL controlA = 0, controlB = 0;
  DWORD revision = 0;
  if (!::GetSecurityDescriptorOwner(a, &ownerA, &defaulted) ||
      !::GetSecurityDescriptorOwner(b, &ownerB, &defaulted) ||
      !::GetSecurityDescriptorGroup(a, &groupA, &defaulted) ||
      !::GetSecurityDescriptorGroup(b, &groupB, &defaulted) ||
      !::GetSecurityDescriptorDacl(a, &presentA, &daclA, &defaulted) ||
      !::GetSecurityDescriptorDacl(b, &presentB, &daclB, &defaulted) ||
      !::GetSecurityDescriptorControl(a, &controlA, &revision) ||
      !::GetSecurityDescriptorControl(b, &controlB, &revision)) {
    return false;
  }
  // The self-relative bit is left out on purpose, because a descriptor in absolute form and one in
  // self-relative form may still say the same. The "defaulted" bits are not compared either.
  const SECURITY_DESCRIPTOR_CONTROL bits =
      SE_DACL_PRESENT | SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED | SE_DACL_AUTO_INHERIT_REQ;
  if (!SameSid(ownerA, ownerB) || !SameSid(groupA, groupB) ||
      (controlA & bits) != (controlB & bits))
    return false;
  // With equal SE_DACL_PRESENT bits, a null pointer on one side still means a null DACL against a
  // real one, which grant very different access.
  if ((daclA == nullptr) != (daclB == nullptr)) return false;
  // AclSize counts the ACL header too, so the entries take AclSize - sizeof(ACL) bytes from daclA
  // + 1. The sizes are compared before memcmp, which keeps it from reading past the shorter list.
  // The ACL revision is not compared.
  return daclA == nullptr ||
         (daclA->AclSize == daclB->AclSize && daclA->AceCount == daclB->AceCount &&
          std::memcmp(daclA + 1, daclB + 1, daclA->AclSize - sizeof(ACL)) == 0);
}

// The parts asked of the reader for the SDDL cases; the SACL is not among them.
constexpr DWORD kAll =
    OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;

// The SID of TrustedInstaller, the owner of Windows' own folders since Vista.
#define TI L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"
// The capability SID that Windows 11 grants read access to HKLM\SOFTWARE.
#define CAP                                                                                     \
  L"S-1-15-3-1024-1065365936-1281604716-3511738428-1654721687-432734479-3232135806-4053264122-" \
  L"3456934681"

// Each case goes from SDDL to the system's descriptor, then to win/ data, then back to a native
// descriptor. The fields are checked in the middle and the bytes at the end, so a mistake that
// reader and writer make alike still shows.
void DescriptorsAsWindowsWritesThem() {
  struct Case {
    const char* what;
    const wchar_t* sddl;
    // The group as SID text, empty when the SDDL has no G: part.
    const char* group;
    // The P in "D:PAI" stands for SE_DACL_PROTECTED and the AI for SE_DACL_AUTO_INHERITED, so
    // "D:AI" expects the second alone and a plain "D:" expects 0. SE_DACL_PRESENT is not expected
    // here although every case has a DACL.
    win::WORD control;
    std::size_t entries;
    // The trustee of the last entry, which shows that the list was read to its end and in order.
    const char* lastSid;
  } cases[] = {
      {"Windows 7 HKLM\\SOFTWARE",
       L"O:BAG:SYD:PAI(A;CIIO;KA;;;CO)(A;CI;KA;;;SY)(A;CI;KA;;;BA)(A;CI;KR;;;BU)", "S-1-5-18",
       SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED, 4, "S-1-5-32-545"},
      {"Windows 10 HKLM\\SOFTWARE (ALL APPLICATION PACKAGES)",
       L"O:BAG:SYD:PAI(A;CIIO;KA;;;CO)(A;CI;KA;;;SY)(A;CI;KA;;;BA)(A;CI;KR;;;BU)"
       L"(A;CI;KR;;;S-1-15-2-1)",
       "S-1-5-18", SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED, 5, "S-1-15-2-1"},
      {"Windows 11 HKLM\\SOFTWARE (a capability SID)",
       L"O:BAG:SYD:PAI(A;CIIO;KA;;;CO)(A;CI;KA;;;SY)(A;CI;KA;;;BA)(A;CI;KR;;;BU)"
       L"(A;CI;KR;;;S-1-15-2-1)(A;CI;KR;;;" CAP L")",
       "S-1-5-18", SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED, 6,
       "S-1-15-3-1024-1065365936-1281604716-3511738428-1654721687-432734479-3232135806-"
       "4053264122-3456934681"},
      {"Windows 10 a service's key, inherited",
       L"O:SYG:SYD:AI(A;CIID;KR;;;BU)(A;CIID;KA;;;BA)(A;CIID;KA;;;SY)(A;CIIOID;GA;;;CO)"
       L"(A;CIID;KR;;;S-1-15-2-1)",
       "S-1-5-18", SE_DACL_AUTO_INHERITED, 5, "S-1-15-2-1"},
      {"Windows 10 C:\\ProgramData",
       L"O:SYG:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIIO;GA;;;CO)(A;OICI;0x1200a9;;;BU)"
       L"(A;CI;0x116;;;BU)",
       "S-1-5-18", SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED, 5, "S-1-5-32-545"},
      {"Windows 10 C:\\Program Files (TrustedInstaller, restricted packages)",
       L"O:" TI L"G:" TI L"D:PAI(A;;FA;;;" TI L")(A;CIIO;GA;;"
       L";" TI L")(A;;0x1301bf;;;SY)(A;OICIIO;GA;;;SY)(A;;"
       L"0x1301bf;;;BA)(A;OICIIO;GA;;;BA)"
       L"(A;;0x1200a9;;;BU)(A;OICIIO;GXGR;;;BU)(A;OICIIO;GA;;;CO)(A;;0x1200a9;;;S-1-15-2-1)"
       L"(A;OICIIO;GXGR;;;S-1-15-2-1)(A;;0x1200a9;;;S-1-15-2-2)(A;OICIIO;GXGR;;;S-1-15-2-2)",
       "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",
       SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED, 13, "S-1-15-2-2"},
      {"a deny entry before an allow entry", L"O:BAD:(D;OICI;0x10000;;;WD)(A;;FA;;;BA)", "", 0, 2,
       "S-1-5-32-544"},
  };
  for (const auto& c : cases) {
    SystemDescriptor system(c.sddl);
    // Without the system's descriptor there is nothing to compare with, so the case counts as
    // failed and the next one runs.
    if (!system.ok) {
      Check(false, std::string(c.what) + ": the system reads its SDDL");
      continue;
    }
    win::SecurityDescriptor data;
    if (!win::native::FromNativeDescriptor(system.sd, kAll, data)) {
      Check(false, std::string(c.what) + ": read into win/ data");
      continue;
    }
    Check(data.group == c.group && data.daclControl == c.control && data.dacl.size() == c.entries &&
              !data.dacl.empty() && data.dacl.back().sid == c.lastSid,
          std::string(c.what) + ": group, DACL flags and entries as written");
    // Built from data alone, so whatever the reader dropped is missing here and shows up in the
    // comparison.
    const win::native::NativeDescriptor back(data);
    Check(back.ok() && SameDescriptor(system.sd, back.get()),
          std::string(c.what) + ": written back as it was");
  }
}

// A conditional (callback) entry, as Windows 8 and later write them: kept as its bytes.
void CallbackEntriesAreKept() {
  const BYTE everyone[] = {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};  // S-1-1-0
  const BYTE condition[] = {'a', 'r', 't', 'x', 0, 0, 0, 0};     // "artx" and padding
  // Header, mask, SID and condition follow each other without gaps: 4 + 4 + 12 + 8 = 28 bytes. An
  // entry's size has to be a multiple of 4, which the padding after "artx" provides.
  BYTE entry[sizeof(ACE_HEADER) + sizeof(DWORD) + sizeof everyone + sizeof condition] = {};
  ACE_HEADER header{9 /* ACCESS_ALLOWED_CALLBACK_ACE_TYPE */, 0, sizeof entry};
  const DWORD mask = 0x1200a9;
  // Copied piece by piece because a plain byte array need not be aligned for a DWORD or a header.
  std::memcpy(entry, &header, sizeof header);
  std::memcpy(entry + sizeof header, &mask, sizeof mask);
  std::memcpy(entry + sizeof header + sizeof mask, everyone, sizeof everyone);
  std::memcpy(entry + sizeof header + sizeof mask + sizeof everyone, condition, sizeof condition);
  // Exactly one entry fits: 8 bytes of ACL header and 28 of entry make 36. An ACL must start on a
  // DWORD boundary, hence the alignas.
  alignas(DWORD) BYTE acl[sizeof(ACL) + sizeof entry] = {};
  // An absolute descriptor holds a pointer to acl and no copy, so acl has to stay in place until
  // the last comparison.
  SECURITY_DESCRIPTOR absolute;
  ::InitializeSecurityDescriptor(&absolute, SECURITY_DESCRIPTOR_REVISION);
  // MAXDWORD as the index appends the entry at the end of the list.
  const bool built =
      ::InitializeAcl(reinterpret_cast<PACL>(acl), sizeof acl, ACL_REVISION_DS) &&
      ::AddAce(reinterpret_cast<PACL>(acl), ACL_REVISION_DS, MAXDWORD, entry, sizeof entry) &&
      ::SetSecurityDescriptorDacl(&absolute, TRUE, reinterpret_cast<PACL>(acl), FALSE);
  Check(built, "a descriptor with a callback entry is built");
  win::SecurityDescriptor data;
  // The body is what follows the mask, the SID and the condition together: 12 + 8 = 20 bytes.
  Check(win::native::FromNativeDescriptor(&absolute, DACL_SECURITY_INFORMATION, data) &&
            data.dacl.size() == 1 && data.dacl[0].type == 9 && data.dacl[0].mask == mask &&
            data.dacl[0].body.size() == sizeof everyone + sizeof condition,
        "the callback entry is read with its type, mask and bytes");
  const win::native::NativeDescriptor back(data);
  // Owner and group were never set, so both sides must come back without them.
  Check(back.ok() && SameDescriptor(&absolute, back.get()),
        "the callback entry is written back as it was");
}

// A null DACL gives everyone full access, so both ways of asking for one must fail: win/ data
// without a DACL, and a native descriptor whose DACL is marked present but null.
void NoNullDacl() {
  const char* key = "SOFTWARE\\QuivelNativeCheck";
  win::ScopedKey made;
  // The key lies under the current user's root, where no administrator rights are needed.
  if (made.Create(kUserRoot, key, kAllAccess) != 0) {
    Check(false, "a key of our own is made");
    return;
  }
  win::SecurityDescriptor none;  // no DACL
  Check(win::RegSetKeySecurity(made.Get(), DACL_SECURITY_INFORMATION, &none) ==
            static_cast<win::LSTATUS>(ERROR_INVALID_SECURITY_DESCR),
        "a descriptor without a DACL is refused, not set as a null DACL");
  SECURITY_DESCRIPTOR nullDacl;
  ::InitializeSecurityDescriptor(&nullDacl, SECURITY_DESCRIPTOR_REVISION);
  ::SetSecurityDescriptorDacl(&nullDacl, TRUE, nullptr, FALSE);
  Check(win::RegSetKeySecurity(made.Get(), DACL_SECURITY_INFORMATION,
                               static_cast<win::PSECURITY_DESCRIPTOR>(&nullDacl)) ==
            static_cast<win::LSTATUS>(ERROR_INVALID_SECURITY_DESCR),
        "a null DACL given in the system's form is refused");
  // The error codes alone don't prove that the key was left as it was, so its DACL is read back.
  win::SecurityDescriptor read;
  Check(win::RegGetKeySecurity(made.Get(), DACL_SECURITY_INFORMATION, &read) == 0 &&
            read.daclPresent && !read.dacl.empty(),
        "the key keeps its DACL");
  // The handle is closed before the key is deleted by name, since Windows keeps a deleted key
  // until its last handle is closed.
  made.Reset();
  win::RegDeleteKeyEx(kUserRoot, key, 0, 0);
}

// Sets the user's real decimal sign to a comma for the length of the test. Once it is changed,
// each path must reach the restoring step at the end.
void WmiTextIsInvariant() {
  HKEY international = nullptr;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, L"Control Panel\\International", 0,
                      KEY_QUERY_VALUE | KEY_SET_VALUE, &international) != ERROR_SUCCESS) {
    Check(false, "the user's international settings open");
    return;
  }
  wchar_t saved[16] = {};
  // In bytes, not characters: it goes in as the room in saved and comes out as the size of the
  // stored value, which the restore passes on.
  DWORD savedSize = sizeof saved;
  const bool hadDecimal =
      ::RegQueryValueExW(international, L"sDecimal", nullptr, nullptr,
                         reinterpret_cast<BYTE*>(saved), &savedSize) == ERROR_SUCCESS;
  ::RegSetValueExW(international, L"sDecimal", 0, REG_SZ, reinterpret_cast<const BYTE*>(L","),
                   2 * sizeof(wchar_t));
  VARIANT real;
  ::VariantInit(&real);
  real.vt = VT_R8;
  // 3.5 has an exact binary form, so rounding can't alter the expected text.
  real.dblVal = 3.5;
  std::string text;
  const bool converted = SUCCEEDED(win::native::VariantText(real, text));
  Check(converted && text == "3.5",
        "a real is written 3.5 whatever the user's decimal sign (\"" + text + "\")");
  // What the user's locale makes of it, to show the case can tell them apart.
  VARIANT userText;
  ::VariantInit(&userText);
  // A control run that never counts as a failure: VariantChangeType follows the user's locale, so
  // "3,5" here proves that the comma was in force during the check above.
  if (SUCCEEDED(::VariantChangeType(&userText, &real, 0, VT_BSTR))) {
    const bool comma = std::wcscmp(userText.bstrVal, L"3,5") == 0;
    std::printf("%s\n", comma ? "ok: the user's locale alone would write 3,5"
                              : "skipped: this Wine does not take the user's decimal sign for "
                                "variants, so the old conversion gave 3.5 here too");
    ::VariantClear(&userText);
  }
  // A value that wasn't there before is deleted again, not written back as an empty string.
  if (hadDecimal) {
    ::RegSetValueExW(international, L"sDecimal", 0, REG_SZ, reinterpret_cast<const BYTE*>(saved),
                     savedSize);
  } else {
    ::RegDeleteValueW(international, L"sDecimal");
  }
  ::RegCloseKey(international);
}

}  // namespace

// Every test runs even after an earlier one failed, so one run lists all failures.
int main() {
  DescriptorsAsWindowsWritesThem();
  CallbackEntriesAreKept();
  NoNullDacl();
  WmiTextIsInvariant();
  if (failures != 0) {
    std::printf("%d check(s) failed\n", failures);
    return 1;
  }
  std::printf("all checks passed\n");
  return 0;
}
