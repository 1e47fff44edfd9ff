// Security descriptors between win/ data and the system's binary form
// (native/security_attributes.h).
#include "win/security.h"

#include <cstring>

#include "native/security_attributes.h"

#include <sddl.h>

namespace win::native {

namespace {

constexpr ::SECURITY_DESCRIPTOR_CONTROL kDaclControlBits =
    SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED | SE_DACL_AUTO_INHERIT_REQ;

// The bytes of a SID given as an alias or "S-1-..." text; empty (ERROR_INVALID_SID) otherwise.
std::vector<BYTE> SidBytes(const std::string& text) {
  const std::string sidText = SidFromAliasOrString(text);
  const auto wide = ToWide(sidText);
  ::PSID sid = nullptr;
  if (sidText.empty() || !wide || !::ConvertStringSidToSidW(wide->c_str(), &sid)) {
    ::SetLastError(ERROR_INVALID_SID);
    return {};
  }
  const auto* begin = static_cast<const BYTE*>(sid);
  std::vector<BYTE> bytes(begin, begin + ::GetLengthSid(sid));
  ::LocalFree(sid);
  return bytes;
}

bool SidText(::PSID sid, std::string& out) {
  wchar_t* text = nullptr;
  if (sid == nullptr || !::ConvertSidToStringSidW(sid, &text)) return false;
  out = ToUtf8(text);
  ::LocalFree(text);
  return true;
}

bool Plain(const Ace& ace) {
  return ace.type == ACCESS_ALLOWED_ACE_TYPE || ace.type == ACCESS_DENIED_ACE_TYPE;
}

}  // namespace

NativeDescriptor::NativeDescriptor(const SecurityDescriptor& sd) {
  ::SECURITY_DESCRIPTOR absolute;
  if (!::InitializeSecurityDescriptor(&absolute, SECURITY_DESCRIPTOR_REVISION)) return;
  std::vector<BYTE> owner, group;
  if (!sd.owner.empty()) {
    owner = SidBytes(sd.owner);
    if (owner.empty() || !::SetSecurityDescriptorOwner(&absolute, owner.data(), FALSE)) return;
  }
  if (!sd.group.empty()) {
    group = SidBytes(sd.group);
    if (group.empty() || !::SetSecurityDescriptorGroup(&absolute, group.data(), FALSE)) return;
  }
  std::vector<BYTE> acl;
  if (sd.daclPresent) {
    std::vector<std::vector<BYTE>> sids;
    std::size_t size = sizeof(::ACL);
    bool objects = false;
    for (const Ace& ace : sd.dacl) {
      if (Plain(ace)) {
        sids.push_back(SidBytes(ace.sid));
        if (sids.back().empty()) return;
        size += sizeof(::ACCESS_ALLOWED_ACE) - sizeof(::DWORD) + sids.back().size();
      } else {
        // An entry read as bytes: header, mask, then its own layout, in whole 32-bit words.
        if (ace.body.size() % 4 != 0) {
          ::SetLastError(ERROR_INVALID_ACL);
          return;
        }
        sids.emplace_back();
        size += sizeof(::ACE_HEADER) + sizeof(::DWORD) + ace.body.size();
        objects = true;
      }
    }
    if (size > 0xFFFF) {
      ::SetLastError(ERROR_INVALID_ACL);
      return;
    }
    acl.assign(size, 0);
    auto* list = reinterpret_cast<::PACL>(acl.data());
    const ::DWORD revision = objects ? ACL_REVISION_DS : ACL_REVISION;
    if (!::InitializeAcl(list, static_cast<::DWORD>(size), revision)) return;
    for (std::size_t i = 0; i < sd.dacl.size(); ++i) {
      const Ace& ace = sd.dacl[i];
      ::BOOL added = FALSE;
      if (ace.type == ACCESS_ALLOWED_ACE_TYPE) {
        added = ::AddAccessAllowedAceEx(list, revision, ace.flags, ace.mask, sids[i].data());
      } else if (ace.type == ACCESS_DENIED_ACE_TYPE) {
        added = ::AddAccessDeniedAceEx(list, revision, ace.flags, ace.mask, sids[i].data());
      } else {
        const ::ACE_HEADER header{
            ace.type, ace.flags,
            static_cast<::WORD>(sizeof(::ACE_HEADER) + sizeof(::DWORD) + ace.body.size())};
        std::vector<BYTE> entry;
        const auto* headerBytes = reinterpret_cast<const BYTE*>(&header);
        entry.insert(entry.end(), headerBytes, headerBytes + sizeof header);
        const auto* maskBytes = reinterpret_cast<const BYTE*>(&ace.mask);
        entry.insert(entry.end(), maskBytes, maskBytes + sizeof ace.mask);
        entry.insert(entry.end(), ace.body.begin(), ace.body.end());
        added =
            ::AddAce(list, revision, MAXDWORD, entry.data(), static_cast<::DWORD>(entry.size()));
      }
      if (!added) return;
    }
    if (!::SetSecurityDescriptorDacl(&absolute, TRUE, list, FALSE)) return;
  }
  if ((sd.daclControl & kDaclControlBits) != 0 &&
      !::SetSecurityDescriptorControl(&absolute, kDaclControlBits,
                                      sd.daclControl & kDaclControlBits)) {
    return;
  }
  ::DWORD length = 0;
  ::MakeSelfRelativeSD(&absolute, nullptr, &length);
  if (length == 0) return;
  std::vector<BYTE> bytes(length);
  if (!::MakeSelfRelativeSD(&absolute, bytes.data(), &length)) return;
  bytes_ = std::move(bytes);
}

bool FromNativeDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD info, SecurityDescriptor& out) {
  ::SECURITY_DESCRIPTOR_CONTROL control = 0;
  ::DWORD revision = 0;
  if (descriptor == nullptr || !::GetSecurityDescriptorControl(descriptor, &control, &revision)) {
    return false;
  }
  SecurityDescriptor sd;
  ::BOOL defaulted = FALSE;
  if ((info & OWNER_SECURITY_INFORMATION) != 0) {
    ::PSID owner = nullptr;
    if (!::GetSecurityDescriptorOwner(descriptor, &owner, &defaulted)) return false;
    if (owner != nullptr && !SidText(owner, sd.owner)) return false;
  }
  if ((info & GROUP_SECURITY_INFORMATION) != 0) {
    ::PSID group = nullptr;
    if (!::GetSecurityDescriptorGroup(descriptor, &group, &defaulted)) return false;
    if (group != nullptr && !SidText(group, sd.group)) return false;
  }
  if ((info & DACL_SECURITY_INFORMATION) != 0) {
    ::BOOL present = FALSE;
    ::PACL dacl = nullptr;
    if (!::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted)) return false;
    // A null DACL grants everything, as no DACL does.
    sd.daclPresent = present != FALSE && dacl != nullptr;
    sd.daclControl = control & kDaclControlBits;
    for (::DWORD i = 0; sd.daclPresent && i < dacl->AceCount; ++i) {
      void* entry = nullptr;
      if (!::GetAce(dacl, i, &entry)) return false;
      const auto* header = static_cast<const ::ACE_HEADER*>(entry);
      if (header->AceSize < sizeof(::ACE_HEADER) + sizeof(::DWORD)) {
        ::SetLastError(ERROR_INVALID_ACL);
        return false;
      }
      const auto* bytes = static_cast<const BYTE*>(entry);
      Ace ace;
      ace.type = header->AceType;
      ace.flags = header->AceFlags;
      std::memcpy(&ace.mask, bytes + sizeof(::ACE_HEADER), sizeof(::DWORD));
      if (ace.type == ACCESS_ALLOWED_ACE_TYPE || ace.type == ACCESS_DENIED_ACE_TYPE) {
        auto* plain = static_cast<::ACCESS_ALLOWED_ACE*>(entry);
        if (!SidText(&plain->SidStart, ace.sid)) return false;
      } else {
        const std::size_t start = sizeof(::ACE_HEADER) + sizeof(::DWORD);
        ace.body.assign(bytes + start, bytes + header->AceSize);
      }
      sd.dacl.push_back(std::move(ace));
    }
  }
  out = std::move(sd);
  return true;
}

bool SetsNullDacl(PSECURITY_DESCRIPTOR descriptor, DWORD info) {
  if ((info & DACL_SECURITY_INFORMATION) == 0) return false;
  ::BOOL present = FALSE, defaulted = FALSE;
  ::PACL dacl = nullptr;
  if (descriptor == nullptr ||
      !::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted)) {
    return true;
  }
  return present == FALSE || dacl == nullptr;
}

}  // namespace win::native
