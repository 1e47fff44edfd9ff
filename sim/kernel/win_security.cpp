// Security descriptors, ACLs and SIDs in Windows' binary layout on the simulated machine.
#include <cstdlib>
#include <cstring>

#include "sim/kernel/security_bytes.h"
#include "win/error.h"
#include "win/security.h"

namespace sim {

using win::BOOL;
using win::BYTE;
using win::DWORD;
using win::WORD;

namespace {

constexpr std::size_t kAclHeader = sizeof(win::ACL);
constexpr std::size_t kAceHeader = 8;  // type, flags, size, mask
// Revision, a padding byte, the 16-bit control word and four 32-bit offsets: 1 + 1 + 2 + 16 bytes.
constexpr std::size_t kRelativeHeader = 20;
// This bounds a SID at 8 + 4 * 15 = 68 bytes, the limit used where a caller passes a SID without
// its length.
constexpr BYTE kMaxSubAuthorities = 15;
// The flags AddAccessAllowedAceEx accepts; any other bit makes it fail.
constexpr WORD kInheritFlags = win::OBJECT_INHERIT_ACE | win::CONTAINER_INHERIT_ACE |
                               win::NO_PROPAGATE_INHERIT_ACE | win::INHERIT_ONLY_ACE |
                               win::INHERITED_ACE;

// Copies the bytes instead of casting the pointer, since fields inside a descriptor or ACL need
// not be aligned for T.
template <class T>
T Load(const void* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

template <class T>
void Store(void* at, T value) {
  std::memcpy(at, &value, sizeof value);
}

// Writes the low byte first, so 0x1234 becomes 34 12. Load and Store use the host's byte order, so
// the two agree on a little-endian host.
void Put16(std::vector<BYTE>& out, WORD v) {
  out.push_back(static_cast<BYTE>(v));
  out.push_back(static_cast<BYTE>(v >> 8));
}

void Put32(std::vector<BYTE>& out, DWORD v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<BYTE>(v >> (8 * i)));
}

const BYTE* Bytes(const void* p) {
  return static_cast<const BYTE*>(p);
}

// The parts of a descriptor in either form; false when it is not one.
struct Parts {
  WORD control = 0;
  // Both pointers refer to memory owned by the descriptor or its caller, so Parts must not be used
  // after that memory is gone.
  const void* owner = nullptr;
  const win::ACL* dacl = nullptr;
};

bool PartsOf(const void* descriptor, Parts& out) {
  if (descriptor == nullptr) return false;
  const BYTE* sd = Bytes(descriptor);
  if (sd[0] != win::SECURITY_DESCRIPTOR_REVISION) return false;
  // The revision and control word sit at the same offsets in both forms, so they can be read
  // before the form is known.
  out.control = Load<WORD>(sd + 2);
  if (out.control & win::SE_SELF_RELATIVE) {
    // In the self-relative form the fields are offsets from the start of the descriptor, and 0
    // means that the part is absent.
    const DWORD owner = Load<DWORD>(sd + 4);
    const DWORD dacl = Load<DWORD>(sd + 16);
    out.owner = owner != 0 ? sd + owner : nullptr;
    out.dacl = dacl != 0 ? reinterpret_cast<const win::ACL*>(sd + dacl) : nullptr;
  } else {
    const auto* absolute = static_cast<const win::SECURITY_DESCRIPTOR*>(descriptor);
    out.owner = absolute->Owner;
    out.dacl = absolute->Dacl;
  }
  // The control bit decides, not the pointer: without it, a DACL pointer or offset left in the
  // descriptor is ignored.
  if ((out.control & win::SE_DACL_PRESENT) == 0) out.dacl = nullptr;
  return true;
}

// The entry at `index` of a valid ACL.
const BYTE* AceAt(const win::ACL* acl, DWORD index) {
  // Each entry's size leads to the next one, so the ACL must have passed AclBytesInUse first. An
  // index equal to AceCount gives the end of the used bytes, which AddAce relies on to append.
  const BYTE* at = Bytes(acl) + kAclHeader;
  for (DWORD i = 0; i < index; ++i) at += Load<WORD>(at + 2);
  return at;
}

BOOL Fail(DWORD error) {
  win::SetLastError(error);
  return 0;
}

}  // namespace

// An empty result means the text is not a usable SID. "S-1-5-32-544" becomes 01 02, then 00 00 00
// 00 00 05, then 20 00 00 00 and 20 02 00 00, 16 bytes in all.
std::vector<BYTE> SidBytes(const std::string& sidText) {
  const std::string text = win::SidFromAliasOrString(sidText);
  if (text.empty()) return {};
  std::vector<unsigned long long> numbers;
  std::size_t pos = 4;  // after "S-1-"
  // The test uses <= so that a trailing '-' is seen as an empty number and refused: in "S-1-5-"
  // the second round starts at the end of the text.
  while (pos <= text.size()) {
    std::size_t end = text.find('-', pos);
    if (end == std::string::npos) end = text.size();
    // The limit of 15 digits keeps strtoull from overflowing; the real ranges are checked after
    // the numbers are read.
    if (end == pos || end - pos > 15) return {};
    numbers.push_back(std::strtoull(text.substr(pos, end - pos).c_str(), nullptr, 10));
    pos = end + 1;
  }
  // The first number is the authority, so it does not count towards the sub-authorities.
  if (numbers.empty() || numbers.size() - 1 > kMaxSubAuthorities) return {};
  const unsigned long long authority = numbers[0];
  if (authority >= (1ULL << 48)) return {};
  std::vector<BYTE> out{1, static_cast<BYTE>(numbers.size() - 1)};
  // The authority is 48 bits with the high byte first, unlike the sub-authorities, which Put32
  // writes low byte first.
  for (int i = 5; i >= 0; --i) out.push_back(static_cast<BYTE>(authority >> (8 * i)));
  for (std::size_t i = 1; i < numbers.size(); ++i) {
    if (numbers[i] > 0xFFFFFFFFULL) return {};
    Put32(out, static_cast<DWORD>(numbers[i]));
  }
  return out;
}

// Returns 0 for anything that is not a valid SID within limit bytes. The first 8 bytes must be
// within the limit before the count in the second byte is read; a count of 2 gives 16 bytes.
std::size_t SidSize(const void* sid, std::size_t limit) {
  if (sid == nullptr || limit < 8) return 0;
  const BYTE* p = Bytes(sid);
  if (p[0] != 1 || p[1] > kMaxSubAuthorities) return 0;
  const std::size_t size = 8 + 4 * static_cast<std::size_t>(p[1]);
  return size <= limit ? size : 0;
}

// Expects a SID that SidSize has accepted, since it takes the count of sub-authorities as it
// stands.
std::string SidText(const void* sid) {
  const BYTE* p = Bytes(sid);
  unsigned long long authority = 0;
  for (int i = 2; i < 8; ++i) authority = (authority << 8) | p[i];
  std::string text = "S-1-" + std::to_string(authority);
  for (BYTE i = 0; i < p[1]; ++i) {
    text += '-';
    text += std::to_string(Load<DWORD>(p + 8 + 4 * i));
  }
  return text;
}

// 0 means the ACL is invalid. An empty but valid one returns the size of its header, so callers
// can tell the two apart.
std::size_t AclBytesInUse(const win::ACL* acl) {
  if (acl == nullptr) return 0;
  if (acl->AclRevision != win::ACL_REVISION && acl->AclRevision != win::ACL_REVISION_DS) return 0;
  if (acl->AclSize < kAclHeader) return 0;
  std::size_t used = kAclHeader;
  const BYTE* base = Bytes(acl);
  for (WORD i = 0; i < acl->AceCount; ++i) {
    // The first 4 bytes of an entry must lie inside the ACL before its size can be read from them.
    if (used + 4 > acl->AclSize) return 0;
    const WORD size = Load<WORD>(base + used + 2);
    // A size below 4 would not even cover the entry's own size field, and a size of 0 would make
    // the walk stand still.
    if (size < 4 || used + size > acl->AclSize) return 0;
    used += size;
  }
  return used;
}

std::vector<BYTE> SelfRelativeDescriptor(const win::SecurityDescriptor& sd, DWORD info) {
  std::vector<BYTE> owner;
  if ((info & win::OWNER_SECURITY_INFORMATION) && !sd.owner.empty()) owner = SidBytes(sd.owner);
  const bool dacl = (info & win::DACL_SECURITY_INFORMATION) && sd.daclPresent;
  std::vector<BYTE> acl;
  if (dacl) {
    std::vector<BYTE> entries;
    WORD count = 0;
    // The count rises only after the SID has been encoded, so the header's count matches the
    // entries written. An entry with a 16-byte SID takes 8 + 16 = 24 bytes.
    for (const win::Ace& ace : sd.dacl) {
      const std::vector<BYTE> sid = SidBytes(ace.sid);
      if (sid.empty()) continue;
      ++count;
      entries.push_back(ace.type);
      entries.push_back(ace.flags);
      Put16(entries, static_cast<WORD>(kAceHeader + sid.size()));
      Put32(entries, ace.mask);
      entries.insert(entries.end(), sid.begin(), sid.end());
    }
    acl = {static_cast<BYTE>(win::ACL_REVISION), 0};
    Put16(acl, static_cast<WORD>(kAclHeader + entries.size()));
    Put16(acl, count);
    Put16(acl, 0);
    // A DACL that is present but empty is still written as a bare header, which keeps it distinct
    // from having no DACL.
    acl.insert(acl.end(), entries.begin(), entries.end());
  }
  WORD control = win::SE_SELF_RELATIVE;
  if (dacl) control |= win::SE_DACL_PRESENT;
  std::vector<BYTE> out{static_cast<BYTE>(win::SECURITY_DESCRIPTOR_REVISION), 0};
  Put16(out, control);
  // The ACL follows the fixed header and the owner follows the ACL. With one 24-byte entry the ACL
  // takes 32 bytes, so the DACL is at 20 and the owner at 52; the insert order below must match.
  const DWORD ownerAt = owner.empty() ? 0 : static_cast<DWORD>(kRelativeHeader + acl.size());
  const DWORD daclAt = dacl ? static_cast<DWORD>(kRelativeHeader) : 0;
  Put32(out, ownerAt);
  Put32(out, 0);  // group
  Put32(out, 0);  // SACL
  Put32(out, daclAt);
  out.insert(out.end(), acl.begin(), acl.end());
  out.insert(out.end(), owner.begin(), owner.end());
  return out;
}

bool ReadDescriptor(const void* descriptor, win::SecurityDescriptor& out) {
  Parts parts;
  if (!PartsOf(descriptor, parts)) return false;
  // The result is built in a local and moved out at the end, so out is unchanged when the
  // descriptor turns out to be bad.
  win::SecurityDescriptor sd;
  if (parts.owner != nullptr) {
    if (SidSize(parts.owner, 8 + 4 * kMaxSubAuthorities) == 0) return false;
    sd.owner = SidText(parts.owner);
  }
  // A null DACL with the present bit set and a missing DACL both come out as daclPresent false.
  sd.daclPresent = parts.dacl != nullptr;
  if (parts.dacl != nullptr) {
    // This check must come before the loop, because AceAt follows the entry sizes without checking
    // them.
    if (AclBytesInUse(parts.dacl) == 0) return false;
    for (WORD i = 0; i < parts.dacl->AceCount; ++i) {
      const BYTE* ace = AceAt(parts.dacl, i);
      const WORD size = Load<WORD>(ace + 2);
      if (ace[0] != win::ACCESS_ALLOWED_ACE_TYPE && ace[0] != win::ACCESS_DENIED_ACE_TYPE) {
        continue;  // entry kinds the machine does not check
      }
      // The size test comes first because size - kAceHeader is unsigned and would wrap to a huge
      // limit for a shorter entry.
      if (size < kAceHeader || SidSize(ace + kAceHeader, size - kAceHeader) == 0) return false;
      win::Ace entry;
      entry.type = ace[0];
      entry.flags = ace[1];
      entry.mask = Load<DWORD>(ace + 4);
      entry.sid = SidText(ace + kAceHeader);
      sd.dacl.push_back(std::move(entry));
    }
  }
  out = std::move(sd);
  return true;
}

}  // namespace sim

namespace win {

BOOL ConvertStringSidToSid(const char* text, PSID* sid) {
  if (text == nullptr || sid == nullptr) return sim::Fail(ERROR_INVALID_PARAMETER);
  const std::vector<BYTE> bytes = sim::SidBytes(text);
  if (bytes.empty()) return sim::Fail(ERROR_INVALID_SID);
  // The block comes from malloc and passes to the caller. *sid is written only once the copy is
  // complete, so a failed call leaves it unchanged.
  void* memory = std::malloc(bytes.size());
  if (memory == nullptr) return sim::Fail(ERROR_NOT_ENOUGH_MEMORY);
  std::memcpy(memory, bytes.data(), bytes.size());
  *sid = memory;
  return TRUE;
}

BOOL ConvertSidToStringSid(PSID sid, char** text) {
  if (text == nullptr) return sim::Fail(ERROR_INVALID_PARAMETER);
  // SidText does not check its input, so an invalid or null SID has to be stopped here.
  if (sim::SidSize(sid, 8 + 4 * 15) == 0) return sim::Fail(ERROR_INVALID_SID);
  const std::string value = sim::SidText(sid);
  auto* memory = static_cast<char*>(std::malloc(value.size() + 1));
  if (memory == nullptr) return sim::Fail(ERROR_NOT_ENOUGH_MEMORY);
  std::memcpy(memory, value.c_str(), value.size() + 1);
  *text = memory;
  return TRUE;
}

BOOL IsValidSid(PSID sid) {
  return sim::SidSize(sid, 8 + 4 * 15) != 0 ? TRUE : FALSE;
}

DWORD GetLengthSid(PSID sid) {
  // An invalid SID gives a length of 0, and the last error is not set.
  return static_cast<DWORD>(sim::SidSize(sid, 8 + 4 * 15));
}

BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision) {
  if (descriptor == nullptr) return sim::Fail(ERROR_INVALID_PARAMETER);
  if (revision != SECURITY_DESCRIPTOR_REVISION) return sim::Fail(ERROR_UNKNOWN_REVISION);
  // The new descriptor is in the absolute form, since its control word is 0: it holds pointers,
  // and no DACL is marked present.
  auto* sd = static_cast<SECURITY_DESCRIPTOR*>(descriptor);
  *sd = SECURITY_DESCRIPTOR{static_cast<BYTE>(revision), 0, 0, nullptr, nullptr, nullptr, nullptr};
  return TRUE;
}

BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL* present, PACL* dacl,
                               BOOL* defaulted) {
  sim::Parts parts;
  if (present == nullptr || dacl == nullptr || defaulted == nullptr) {
    return sim::Fail(ERROR_INVALID_PARAMETER);
  }
  if (!sim::PartsOf(descriptor, parts)) return sim::Fail(ERROR_UNKNOWN_REVISION);
  *present = (parts.control & SE_DACL_PRESENT) != 0 ? TRUE : FALSE;
  // When no DACL is present, *dacl and *defaulted are not written, so the caller must look at
  // *present first. With *present TRUE, *dacl may still be null, which is a null DACL. The pointer
  // refers to the descriptor's own ACL, not to a copy.
  if (*present) {
    *dacl = const_cast<PACL>(parts.dacl);
    *defaulted = (parts.control & SE_DACL_DEFAULTED) != 0 ? TRUE : FALSE;
  }
  return TRUE;
}

BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL present, PACL dacl,
                               BOOL defaulted) {
  if (descriptor == nullptr) return sim::Fail(ERROR_INVALID_PARAMETER);
  auto* sd = static_cast<SECURITY_DESCRIPTOR*>(descriptor);
  if (sd->Revision != SECURITY_DESCRIPTOR_REVISION) return sim::Fail(ERROR_UNKNOWN_REVISION);
  // The self-relative form stores offsets, so it has no place for a pointer to an ACL elsewhere.
  if (sd->Control & SE_SELF_RELATIVE) return sim::Fail(ERROR_INVALID_SECURITY_DESCR);
  if (!present) {
    sd->Control = static_cast<WORD>(sd->Control & ~(SE_DACL_PRESENT | SE_DACL_DEFAULTED));
    sd->Dacl = nullptr;
    return TRUE;
  }
  sd->Control |= SE_DACL_PRESENT;
  // Only the pointer is stored, so the caller must keep the ACL alive as long as the descriptor
  // uses it.
  sd->Dacl = dacl;
  if (defaulted) {
    sd->Control |= SE_DACL_DEFAULTED;
  } else {
    sd->Control = static_cast<WORD>(sd->Control & ~SE_DACL_DEFAULTED);
  }
  return TRUE;
}

BOOL SetSecurityDescriptorControl(PSECURITY_DESCRIPTOR descriptor, SECURITY_DESCRIPTOR_CONTROL mask,
                                  SECURITY_DESCRIPTOR_CONTROL bits) {
  constexpr WORD kSettable = SE_DACL_AUTO_INHERIT_REQ | SE_SACL_AUTO_INHERIT_REQ |
                             SE_DACL_AUTO_INHERITED | SE_SACL_AUTO_INHERITED | SE_DACL_PROTECTED |
                             SE_SACL_PROTECTED;
  if (descriptor == nullptr) return sim::Fail(ERROR_INVALID_PARAMETER);
  // Both arguments are checked, so a bit outside the settable set is refused even when mask does
  // not select it. The present and self-relative bits therefore cannot be changed here.
  if (((mask | bits) & ~kSettable) != 0) return sim::Fail(ERROR_INVALID_PARAMETER);
  // Works on raw bytes because the control word is at offset 2 in both forms.
  BYTE* sd = static_cast<BYTE*>(descriptor);
  if (sd[0] != SECURITY_DESCRIPTOR_REVISION) return sim::Fail(ERROR_UNKNOWN_REVISION);
  WORD control = sim::Load<WORD>(sd + 2);
  // Bits selected by mask are taken from bits and the rest stay: control 0x0004 with mask and bits
  // 0x1000 gives 0x1004, and a later call with bits 0 gives 0x0004 again.
  control = static_cast<WORD>((control & ~mask) | (bits & mask));
  sim::Store<WORD>(sd + 2, control);
  return TRUE;
}

BOOL IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor) {
  // Validity is decided by a full read with ReadDescriptor, whose result is thrown away, so both
  // always accept the same descriptors.
  win::SecurityDescriptor unused;
  if (!sim::ReadDescriptor(descriptor, unused)) return sim::Fail(ERROR_INVALID_SECURITY_DESCR);
  return TRUE;
}

BOOL InitializeAcl(PACL acl, DWORD size, DWORD revision) {
  if (acl == nullptr) return sim::Fail(ERROR_INVALID_PARAMETER);
  if (size < sizeof(ACL)) return sim::Fail(ERROR_INSUFFICIENT_BUFFER);
  // AclSize is a 16-bit field, which sets the upper limit. The size stored below is rounded down
  // to a multiple of 4, so 30 becomes 28.
  if (size > 0xFFFF || (revision != ACL_REVISION && revision != ACL_REVISION_DS)) {
    return sim::Fail(ERROR_INVALID_PARAMETER);
  }
  *acl = ACL{static_cast<BYTE>(revision), 0, static_cast<WORD>(size & ~3u), 0, 0};
  return TRUE;
}

BOOL GetAclInformation(PACL acl, void* info, DWORD infoSize, ACL_INFORMATION_CLASS infoClass) {
  // The ACL is checked before the other arguments, so an invalid ACL is reported first even when
  // info is null.
  const std::size_t used = sim::AclBytesInUse(acl);
  if (used == 0) return sim::Fail(ERROR_INVALID_ACL);
  if (info == nullptr) return sim::Fail(ERROR_INVALID_PARAMETER);
  if (infoClass == AclRevisionInformation) {
    if (infoSize < sizeof(ACL_REVISION_INFORMATION)) return sim::Fail(ERROR_INSUFFICIENT_BUFFER);
    static_cast<ACL_REVISION_INFORMATION*>(info)->AclRevision = acl->AclRevision;
    return TRUE;
  }
  if (infoClass == AclSizeInformation) {
    if (infoSize < sizeof(ACL_SIZE_INFORMATION)) return sim::Fail(ERROR_INSUFFICIENT_BUFFER);
    auto* out = static_cast<ACL_SIZE_INFORMATION*>(info);
    out->AceCount = acl->AceCount;
    out->AclBytesInUse = static_cast<DWORD>(used);
    // The subtraction cannot wrap, because AclBytesInUse accepts only entries that end within
    // AclSize.
    out->AclBytesFree = static_cast<DWORD>(acl->AclSize - used);
    return TRUE;
  }
  return sim::Fail(ERROR_INVALID_PARAMETER);
}

BOOL AddAccessAllowedAceEx(PACL acl, DWORD revision, DWORD flags, DWORD mask, PSID sid) {
  const std::size_t used = sim::AclBytesInUse(acl);
  if (used == 0) return sim::Fail(ERROR_INVALID_ACL);
  if (revision != ACL_REVISION && revision != ACL_REVISION_DS)
    return sim::Fail(ERROR_REVISION_MISMATCH);
  if ((flags & ~static_cast<DWORD>(sim::kInheritFlags)) != 0) return sim::Fail(ERROR_INVALID_FLAGS);
  const std::size_t sidSize = sim::SidSize(sid, 8 + 4 * 15);
  if (sidSize == 0) return sim::Fail(ERROR_INVALID_SID);
  const std::size_t aceSize = sim::kAceHeader + sidSize;
  // The last of the checks; nothing has been written yet, so a refused call leaves the ACL as it
  // was.
  if (used + aceSize > acl->AclSize) return sim::Fail(ERROR_ALLOTTED_SPACE_EXCEEDED);
  // The entry goes behind the last one, so entries keep the order in which they were added.
  BYTE* at = reinterpret_cast<BYTE*>(acl) + used;
  at[0] = ACCESS_ALLOWED_ACE_TYPE;
  at[1] = static_cast<BYTE>(flags);
  sim::Store<WORD>(at + 2, static_cast<WORD>(aceSize));
  sim::Store<DWORD>(at + 4, mask);
  std::memcpy(at + sim::kAceHeader, sid, sidSize);
  acl->AceCount = static_cast<WORD>(acl->AceCount + 1);
  // The revision is only ever raised, so adding with ACL_REVISION does not lower an ACL that
  // already has ACL_REVISION_DS.
  if (revision > acl->AclRevision) acl->AclRevision = static_cast<BYTE>(revision);
  return TRUE;
}

BOOL GetAce(PACL acl, DWORD index, void** ace) {
  if (sim::AclBytesInUse(acl) == 0) return sim::Fail(ERROR_INVALID_ACL);
  // The pointer handed out lies inside the ACL, so a later AddAce in front of that entry puts
  // other bytes at the same address.
  if (ace == nullptr || index >= acl->AceCount) return sim::Fail(ERROR_INVALID_PARAMETER);
  *ace = const_cast<BYTE*>(sim::AceAt(acl, index));
  return TRUE;
}

BOOL AddAce(PACL acl, DWORD revision, DWORD startIndex, void* aceList, DWORD length) {
  const std::size_t used = sim::AclBytesInUse(acl);
  if (used == 0) return sim::Fail(ERROR_INVALID_ACL);
  if (revision != ACL_REVISION && revision != ACL_REVISION_DS)
    return sim::Fail(ERROR_INVALID_PARAMETER);
  if (aceList == nullptr && length != 0) return sim::Fail(ERROR_INVALID_PARAMETER);
  // The list must be whole entries.
  WORD added = 0;
  const BYTE* list = static_cast<const BYTE*>(aceList);
  // Walks the list by entry sizes as AclBytesInUse does, and must end exactly at length. The
  // number of steps is what AceCount grows by.
  for (std::size_t at = 0; at < length; ++added) {
    if (at + 4 > length) return sim::Fail(ERROR_INVALID_PARAMETER);
    const WORD size = sim::Load<WORD>(list + at + 2);
    if (size < 4 || at + size > length) return sim::Fail(ERROR_INVALID_PARAMETER);
    at += size;
  }
  if (used + length > acl->AclSize) return sim::Fail(ERROR_INSUFFICIENT_BUFFER);
  // Any index past the end means append, so 0xFFFFFFFF works as "last".
  const DWORD index = startIndex > acl->AceCount ? acl->AceCount : startIndex;
  BYTE* base = reinterpret_cast<BYTE*>(acl);
  BYTE* insertAt = const_cast<BYTE*>(sim::AceAt(acl, index));
  // The tail is everything from the insertion point to the end of the used bytes. With an 8-byte
  // header and two 24-byte entries, used is 56; inserting at index 1 starts at 32 and moves 24
  // bytes.
  const std::size_t tail = used - static_cast<std::size_t>(insertAt - base);
  // The tail may overlap its new place, which memmove allows and memcpy does not. It must move
  // before the new entries are copied over it.
  std::memmove(insertAt + length, insertAt, tail);
  // An empty list may come with a null pointer, which memcpy must not be given.
  if (length != 0) std::memcpy(insertAt, list, length);
  acl->AceCount = static_cast<WORD>(acl->AceCount + added);
  if (revision > acl->AclRevision) acl->AclRevision = static_cast<BYTE>(revision);
  return TRUE;
}

}  // namespace win
