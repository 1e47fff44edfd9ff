// Security descriptors kept as data: an owner, and a DACL of allow (and deny) entries.
// Objects that carry one (named kernel objects, registry keys, folders) enforce it when another
// process opens them.
#pragma once

#include <string>
#include <string_view>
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

struct Ace {
  BYTE type = ACCESS_ALLOWED_ACE_TYPE;
  BYTE flags = 0;
  DWORD mask = 0;
  std::string sid;  // "S-1-5-32-545"
  friend bool operator==(const Ace&, const Ace&) = default;
};

struct SecurityDescriptor {
  std::string owner;         // empty: the creator becomes the owner
  bool daclPresent = false;  // false: no DACL, everyone has every access
  std::vector<Ace> dacl;     // present but empty: nobody has any access
  friend bool operator==(const SecurityDescriptor&, const SecurityDescriptor&) = default;
};

// SDDL such as "D:(A;;0x00100000;;;BU)" or "O:BAD:P(A;OICI;GA;;;SY)". False with
// ERROR_INVALID_PARAMETER on text it cannot read.
bool ConvertStringSecurityDescriptorToSecurityDescriptor(std::string_view sddl,
                                                         SecurityDescriptor& out);
// The SDDL form of a descriptor (SIDs that have an alias are written as the alias).
std::string SecurityDescriptorToString(const SecurityDescriptor& sd);

// Resolves an alias ("BU", "SY") or a string SID to the string SID; empty when unknown.
std::string SidFromAliasOrString(std::string_view text);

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

}  // namespace win
