// Security descriptors kept as data: an owner, a group, a DACL of allow (and deny) entries with
// its inheritance flags. Objects that carry one (named kernel objects, registry keys, folders)
// enforce it when another process opens them. Entries of other kinds, as Windows may hold them
// (object and callback entries), are kept as their bytes so that they are written back as read.
// A descriptor without a DACL is never set on an object as a null DACL: the set functions refuse
// it with ERROR_INVALID_SECURITY_DESCR when they are asked to set the DACL.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "win/types.h"

namespace win {

// Access rights (generic, standard, and per object kind).
inline constexpr DWORD DELETE_ACCESS = 0x00010000;
inline constexpr DWORD READ_CONTROL = 0x00020000;
inline constexpr DWORD WRITE_DAC = 0x00040000;
inline constexpr DWORD WRITE_OWNER = 0x00080000;
inline constexpr DWORD SYNCHRONIZE = 0x00100000;
inline constexpr DWORD STANDARD_RIGHTS_REQUIRED = 0x000F0000;
inline constexpr DWORD MAXIMUM_ALLOWED = 0x02000000;
inline constexpr DWORD GENERIC_ALL = 0x10000000;
inline constexpr DWORD GENERIC_EXECUTE = 0x20000000;
inline constexpr DWORD GENERIC_WRITE = 0x40000000;
inline constexpr DWORD GENERIC_READ = 0x80000000;

inline constexpr BYTE ACCESS_ALLOWED_ACE_TYPE = 0;
inline constexpr BYTE ACCESS_DENIED_ACE_TYPE = 1;

inline constexpr BYTE OBJECT_INHERIT_ACE = 0x01;
inline constexpr BYTE CONTAINER_INHERIT_ACE = 0x02;
inline constexpr BYTE NO_PROPAGATE_INHERIT_ACE = 0x04;
inline constexpr BYTE INHERIT_ONLY_ACE = 0x08;
inline constexpr BYTE INHERITED_ACE = 0x10;

// Well-known SIDs in their string form.
inline constexpr std::string_view SID_EVERYONE = "S-1-1-0";
inline constexpr std::string_view SID_LOCAL_SYSTEM = "S-1-5-18";
inline constexpr std::string_view SID_LOCAL_SERVICE = "S-1-5-19";
inline constexpr std::string_view SID_NETWORK_SERVICE = "S-1-5-20";
inline constexpr std::string_view SID_AUTHENTICATED_USERS = "S-1-5-11";
inline constexpr std::string_view SID_INTERACTIVE = "S-1-5-4";
inline constexpr std::string_view SID_SERVICE = "S-1-5-6";
inline constexpr std::string_view SID_BUILTIN_ADMINISTRATORS = "S-1-5-32-544";
inline constexpr std::string_view SID_BUILTIN_USERS = "S-1-5-32-545";
inline constexpr std::string_view SID_CREATOR_OWNER = "S-1-3-0";
// The account of the Windows Modules Installer service, the owner of Windows' own folders.
inline constexpr std::string_view SID_TRUSTED_INSTALLER =
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

struct Ace {
  Ace() = default;
  Ace(BYTE aceType, BYTE aceFlags, DWORD accessMask, std::string sidText,
      std::vector<BYTE> bytes = {})
      : type(aceType),
        flags(aceFlags),
        mask(accessMask),
        sid(std::move(sidText)),
        body(std::move(bytes)) {}
  BYTE type = ACCESS_ALLOWED_ACE_TYPE;
  BYTE flags = 0;
  DWORD mask = 0;
  std::string sid;  // "S-1-5-32-545"; empty for an entry kept as bytes
  // An entry of another type: its bytes after the header and the mask (object types, SID,
  // application data), as Windows holds them; empty for allow and deny entries.
  std::vector<BYTE> body;
  friend bool operator==(const Ace&, const Ace&) = default;
};

struct SecurityDescriptor {
  std::string owner;         // empty: the creator becomes the owner
  bool daclPresent = false;  // false: no DACL (as read: everyone has every access)
  std::vector<Ace> dacl;     // present but empty: nobody has any access
  std::string group;         // the primary group; empty: none given
  // The DACL's inheritance bits, SE_DACL_PROTECTED, SE_DACL_AUTO_INHERITED and
  // SE_DACL_AUTO_INHERIT_REQ ("P", "AI", "AR" in SDDL).
  WORD daclControl = 0;
  // Protected ("D:P", SE_DACL_PROTECTED): the DACL takes no inheritable entries from the
  // object's container. A file or folder created with an unprotected descriptor receives them
  // after its own.
  bool Protected() const;
  void SetProtected(bool on);
  friend bool operator==(const SecurityDescriptor&, const SecurityDescriptor&) = default;
};

// SDDL such as "D:(A;;0x00100000;;;BU)" or "O:BAG:SYD:PAI(A;OICI;GA;;;SY)": allow and deny
// entries, SIDs as the aliases below or as "S-1-..." text. False with ERROR_INVALID_PARAMETER on
// text it cannot read.
bool ConvertStringSecurityDescriptorToSecurityDescriptor(std::string_view sddl,
                                                         SecurityDescriptor& out);
// The SDDL form of a descriptor (SIDs that have an alias are written as the alias). An entry kept
// as bytes is written with its type number ("(0x9;;0x1200a9;;;)"), which the reader refuses.
std::string SecurityDescriptorToString(const SecurityDescriptor& sd);

// Resolves an alias ("BU", "SY") or a string SID to the string SID; empty when unknown.
std::string SidFromAliasOrString(std::string_view text);

// What a descriptor belongs to, for the functions that read one through a handle.
enum SE_OBJECT_TYPE { SE_UNKNOWN_OBJECT_TYPE = 0, SE_FILE_OBJECT = 1, SE_KERNEL_OBJECT = 6 };

// Copies the parts named by `securityInfo` (OWNER_SECURITY_INFORMATION,
// DACL_SECURITY_INFORMATION) of the descriptor of the object behind `handle` into `out`; other
// parts are left empty. SE_KERNEL_OBJECT names a kernel object (event, mutex, section, ...),
// SE_FILE_OBJECT an open file or folder; either reads whatever the handle refers to. Needs
// READ_CONTROL on the handle. Returns a Win32 error: ERROR_INVALID_HANDLE, ERROR_ACCESS_DENIED,
// ERROR_INVALID_PARAMETER for another object type; `out` is written on success only.
DWORD GetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE objectType, DWORD securityInfo,
                      SecurityDescriptor& out);

// Per-kind generic mapping: turns GENERIC_* bits into specific rights.
struct GenericMapping {
  DWORD read = 0;
  DWORD write = 0;
  DWORD execute = 0;
  DWORD all = 0;
};
DWORD MapGenericMask(DWORD mask, const GenericMapping& mapping);

// The granted rights for a token (user SID plus groups) against a descriptor; an owner always
// has READ_CONTROL and WRITE_DAC. Returns true when every desired right is granted.
bool AccessCheck(const SecurityDescriptor& sd, const std::vector<std::string>& tokenSids,
                 DWORD desired, const GenericMapping& mapping, DWORD& granted);

// ---- Security descriptors as the system's bytes -------------------------------------------
// SIDs, ACLs and descriptors in Windows' binary layout, for code that edits a descriptor entry
// by entry. Each returns FALSE (or 0) with the last error set on failure.

// An ACL's header; its entries follow it in the same buffer, AclSize bytes in all.
struct ACL {
  BYTE AclRevision = 0;
  BYTE Sbz1 = 0;
  WORD AclSize = 0;
  WORD AceCount = 0;
  WORD Sbz2 = 0;
};
using PACL = ACL*;
using PSID = void*;

struct ACE_HEADER {
  BYTE AceType;
  BYTE AceFlags;
  WORD AceSize;
};
// An allow entry; the SID starts at SidStart and runs to the end of the entry.
struct ACCESS_ALLOWED_ACE {
  ACE_HEADER Header;
  DWORD Mask;
  DWORD SidStart;
};

inline constexpr DWORD ACL_REVISION = 2;
inline constexpr DWORD ACL_REVISION_DS = 4;

enum ACL_INFORMATION_CLASS { AclRevisionInformation = 1, AclSizeInformation = 2 };
struct ACL_REVISION_INFORMATION {
  DWORD AclRevision;
};
struct ACL_SIZE_INFORMATION {
  DWORD AceCount;
  DWORD AclBytesInUse;
  DWORD AclBytesFree;
};

// A descriptor in the absolute form (parts reached through pointers). The self-relative form
// that RegGetKeySecurity returns has SE_SELF_RELATIVE set and 32-bit offsets in place of the
// pointers; every function here reads both forms.
struct SECURITY_DESCRIPTOR {
  BYTE Revision;
  BYTE Sbz1;
  WORD Control;
  PSID Owner;
  PSID Group;
  PACL Sacl;
  PACL Dacl;
};
using PSECURITY_DESCRIPTOR = void*;
inline constexpr DWORD SECURITY_DESCRIPTOR_REVISION = 1;
inline constexpr DWORD SECURITY_DESCRIPTOR_MIN_LENGTH = sizeof(SECURITY_DESCRIPTOR);

using SECURITY_DESCRIPTOR_CONTROL = WORD;
inline constexpr WORD SE_OWNER_DEFAULTED = 0x0001;
inline constexpr WORD SE_GROUP_DEFAULTED = 0x0002;
inline constexpr WORD SE_DACL_PRESENT = 0x0004;
inline constexpr WORD SE_DACL_DEFAULTED = 0x0008;
inline constexpr WORD SE_SACL_PRESENT = 0x0010;
inline constexpr WORD SE_DACL_AUTO_INHERIT_REQ = 0x0100;
inline constexpr WORD SE_SACL_AUTO_INHERIT_REQ = 0x0200;
inline constexpr WORD SE_DACL_AUTO_INHERITED = 0x0400;
inline constexpr WORD SE_SACL_AUTO_INHERITED = 0x0800;
inline constexpr WORD SE_DACL_PROTECTED = 0x1000;
inline constexpr WORD SE_SACL_PROTECTED = 0x2000;
inline constexpr WORD SE_SELF_RELATIVE = 0x8000;

inline bool SecurityDescriptor::Protected() const {
  return (daclControl & SE_DACL_PROTECTED) != 0;
}
inline void SecurityDescriptor::SetProtected(bool on) {
  daclControl = static_cast<WORD>(on ? (daclControl | SE_DACL_PROTECTED)
                                     : (daclControl & ~SE_DACL_PROTECTED));
}

// SECURITY_INFORMATION bits (the same as the REG_*_SECURITY_INFORMATION of win/registry.h).
inline constexpr DWORD OWNER_SECURITY_INFORMATION = 0x1;
inline constexpr DWORD GROUP_SECURITY_INFORMATION = 0x2;
inline constexpr DWORD DACL_SECURITY_INFORMATION = 0x4;
inline constexpr DWORD PROTECTED_DACL_SECURITY_INFORMATION = 0x80000000u;
inline constexpr DWORD UNPROTECTED_DACL_SECURITY_INFORMATION = 0x20000000u;

// "S-1-5-19" (or an SDDL alias such as "BU") to a SID in memory the caller frees with
// LocalFree; ERROR_INVALID_SID on text that is no SID.
BOOL ConvertStringSidToSid(const char* text, PSID* sid);
// A SID to its text, in memory the caller frees with LocalFree.
BOOL ConvertSidToStringSid(PSID sid, char** text);
BOOL IsValidSid(PSID sid);
// The bytes of a valid SID (8 plus 4 per sub-authority).
DWORD GetLengthSid(PSID sid);

// An empty absolute descriptor: no owner, no DACL.
BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision);
// Whether the descriptor has a DACL, and where it is (null for a null DACL).
BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL* present, PACL* dacl,
                               BOOL* defaulted);
// Sets the DACL of an absolute descriptor (ERROR_INVALID_SECURITY_DESCR on a self-relative one);
// the ACL is referenced, not copied.
BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL present, PACL dacl,
                               BOOL defaulted);
// Sets or clears the inheritance bits named in `mask`; other bits give ERROR_INVALID_PARAMETER.
BOOL SetSecurityDescriptorControl(PSECURITY_DESCRIPTOR descriptor, SECURITY_DESCRIPTOR_CONTROL mask,
                                  SECURITY_DESCRIPTOR_CONTROL bits);
BOOL IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor);

// An empty ACL of `size` bytes (at least sizeof(ACL), at most 65535); ERROR_INSUFFICIENT_BUFFER
// when smaller, ERROR_INVALID_PARAMETER for a size too large or a revision other than 2 or 4.
BOOL InitializeAcl(PACL acl, DWORD size, DWORD revision);
// ERROR_INSUFFICIENT_BUFFER when `info` is smaller than the class's record.
BOOL GetAclInformation(PACL acl, void* info, DWORD infoSize, ACL_INFORMATION_CLASS infoClass);
// Appends an allow entry; ERROR_ALLOTTED_SPACE_EXCEEDED when the ACL has no room for it,
// ERROR_INVALID_SID for a bad SID, ERROR_INVALID_FLAGS for flags other than the inherit flags.
BOOL AddAccessAllowedAceEx(PACL acl, DWORD revision, DWORD flags, DWORD mask, PSID sid);
// The entry at `index` (ERROR_INVALID_PARAMETER past the last one).
BOOL GetAce(PACL acl, DWORD index, void** ace);
// ---- Access tokens --------------------------------------------------------------------------

inline constexpr DWORD TOKEN_QUERY = 0x0008;

enum TOKEN_INFORMATION_CLASS { TokenUser = 1, TokenOwner = 4 };
struct SID_AND_ATTRIBUTES {
  PSID Sid;
  DWORD Attributes;
};
// The account the token stands for.
struct TOKEN_USER {
  SID_AND_ATTRIBUTES User;
};
// The owner the token gives what its process creates without naming one.
struct TOKEN_OWNER {
  PSID Owner;
};

// Opens the access token of a process (GetCurrentProcess() for the caller's own); the caller
// closes it with CloseHandle. FALSE with the last error.
BOOL OpenProcessToken(HANDLE process, DWORD desiredAccess, HANDLE* token);
// Fills `buffer` with the class's record; the SID it points to lies in the same buffer, after
// it. FALSE with ERROR_INSUFFICIENT_BUFFER and the size needed in `returnLength` when `length`
// is too small (a null buffer with length 0 asks for the size); ERROR_INVALID_PARAMETER for a
// class not provided; ERROR_ACCESS_DENIED without TOKEN_QUERY.
BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, void* buffer,
                         DWORD length, DWORD* returnLength);

// Inserts entries (`length` bytes of them, back to back) before entry `startIndex`
// (MAXDWORD or past the end: at the end); ERROR_INSUFFICIENT_BUFFER when they do not fit.
BOOL AddAce(PACL acl, DWORD revision, DWORD startIndex, void* aceList, DWORD length);
inline constexpr DWORD MAXDWORD = 0xFFFFFFFF;

}  // namespace win
