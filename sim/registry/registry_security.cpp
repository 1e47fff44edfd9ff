// Key security: what the hives carry, the descriptor that applies to a key (kept with the key
// until any descriptor changes), the access check of an open, and the calls that read and set a
// key's descriptor.
#include "sim/registry/registry_impl.h"

#include "sim/kernel/machine.h"

namespace sim {

namespace registry_internal {

DWORD MapKeyAccess(DWORD access) {
  access &= ~kViewFlags;
  if (access & win::MAXIMUM_ALLOWED)
    access = (access & ~win::MAXIMUM_ALLOWED) | win::KEY_ALL_ACCESS;
  if (access & win::GENERIC_READ) access = (access & ~win::GENERIC_READ) | win::KEY_READ;
  if (access & win::GENERIC_WRITE) access = (access & ~win::GENERIC_WRITE) | win::KEY_WRITE;
  if (access & win::GENERIC_EXECUTE) access = (access & ~win::GENERIC_EXECUTE) | win::KEY_EXECUTE;
  if (access & win::GENERIC_ALL) access = (access & ~win::GENERIC_ALL) | win::KEY_ALL_ACCESS;
  return access;
}

}  // namespace registry_internal

using namespace registry_internal;

namespace {

// How the generic rights read on a key.
win::GenericMapping KeyMapping() {
  return {win::KEY_READ, win::KEY_WRITE, win::KEY_EXECUTE, win::KEY_ALL_ACCESS};
}

constexpr win::BYTE kOiCi = win::OBJECT_INHERIT_ACE | win::CONTAINER_INHERIT_ACE;

win::Ace KeyAce(win::BYTE flags, DWORD mask, std::string_view sid) {
  win::Ace ace;
  ace.flags = flags;
  ace.mask = mask;
  ace.sid = std::string(sid);
  return ace;
}

// What Windows gives the hive keys: administrators and SYSTEM full control, users read, all
// passed on to every key below.
win::SecurityDescriptor HiveDefault() {
  win::SecurityDescriptor sd;
  sd.owner = std::string(win::SID_BUILTIN_ADMINISTRATORS);
  sd.daclPresent = true;
  sd.dacl = {KeyAce(kOiCi, win::KEY_ALL_ACCESS, win::SID_LOCAL_SYSTEM),
             KeyAce(kOiCi, win::KEY_ALL_ACCESS, win::SID_BUILTIN_ADMINISTRATORS),
             KeyAce(kOiCi, win::KEY_READ, win::SID_BUILTIN_USERS)};
  return sd;
}

// A user's own hive below HKEY_USERS: the user has full control of it.
win::SecurityDescriptor UserHiveDefault(std::string_view hiveName) {
  win::SecurityDescriptor sd = HiveDefault();
  if (hiveName.rfind("S-1-", 0) == 0) {
    sd.owner = std::string(hiveName);
    // The user's entry comes first.
    std::vector<win::Ace> dacl{KeyAce(kOiCi, win::KEY_ALL_ACCESS, hiveName)};
    dacl.insert(dacl.end(), sd.dacl.begin(), sd.dacl.end());
    sd.dacl = std::move(dacl);
  }
  return sd;
}

// A descriptor as a key keeps it: its own entries only (inherited ones are worked out from the
// parent whenever they are needed), generic rights stored as the key rights they stand for.
win::SecurityDescriptor OwnPart(const win::SecurityDescriptor& sd) {
  win::SecurityDescriptor own;
  own.owner = sd.owner;
  own.daclPresent = sd.daclPresent;
  for (const win::Ace& ace : sd.dacl) {
    if (ace.flags & win::INHERITED_ACE) continue;
    win::Ace entry = ace;
    entry.mask = win::MapGenericMask(ace.mask, KeyMapping());
    own.dacl.push_back(std::move(entry));
  }
  return own;
}

}  // namespace

const win::SecurityDescriptor& Registry::Impl::EffectiveLocked(const Node& node) const {
  if (node.effectiveEpoch != securityEpoch || !node.effective) {
    node.effective = WorkOutEffectiveLocked(node);
    node.effectiveEpoch = securityEpoch;
  }
  return *node.effective;
}

win::SecurityDescriptor Registry::Impl::WorkOutEffectiveLocked(const Node& node) const {
  if (node.parent == nullptr) {
    if (node.security) return *node.security;
    return HiveDefault();
  }
  if (node.parent == hku.get()) {
    win::SecurityDescriptor hive = UserHiveDefault(node.name);
    if (!node.security) return hive;
    return Inherit(node, hive);
  }
  return Inherit(node, EffectiveLocked(*node.parent));
}

win::SecurityDescriptor Registry::Impl::Inherit(const Node& node,
                                                const win::SecurityDescriptor& parentSd) {
  win::SecurityDescriptor sd;
  sd.owner = node.security && !node.security->owner.empty() ? node.security->owner : parentSd.owner;
  const std::string creatorOwner(win::SID_CREATOR_OWNER);
  if (node.security) sd.dacl = node.security->dacl;
  sd.dacl.reserve(sd.dacl.size() + parentSd.dacl.size());
  for (const win::Ace& ace : parentSd.dacl) {
    if ((ace.flags & win::CONTAINER_INHERIT_ACE) == 0) continue;
    win::Ace entry = ace;
    const bool passOn = (ace.flags & win::NO_PROPAGATE_INHERIT_ACE) == 0;
    entry.flags = static_cast<win::BYTE>(win::INHERITED_ACE | (passOn ? (ace.flags & kOiCi) : 0));
    entry.mask = win::MapGenericMask(ace.mask, KeyMapping());
    if (entry.sid == creatorOwner) entry.sid = sd.owner;
    sd.dacl.push_back(std::move(entry));
  }
  sd.daclPresent = parentSd.daclPresent || (node.security && node.security->daclPresent);
  return sd;
}

void Registry::Impl::SecurityChangedLocked() {
  ++securityEpoch;
}

bool Registry::Impl::AccessLocked(const Node& node, const Process& process, DWORD desired,
                                  DWORD& granted) const {
  return win::AccessCheck(EffectiveLocked(node), process.tokenSids, desired, KeyMapping(), granted);
}

void Registry::Impl::StoreSecurityLocked(Node& node, DWORD info,
                                         const win::SecurityDescriptor& given) {
  const win::SecurityDescriptor own = OwnPart(given);
  auto& security = node.security;
  if (!security) {
    // A hive's root that still has the hive's own descriptor keeps what is not replaced (its
    // owner above all); a key below takes its owner from its parent until it gets one.
    security.emplace();
    if (node.parent == nullptr) *security = HiveDefault();
    if (node.parent != nullptr && node.parent == hku.get()) *security = UserHiveDefault(node.name);
  }
  if (info & win::REG_OWNER_SECURITY_INFORMATION) security->owner = own.owner;
  if (info & win::REG_DACL_SECURITY_INFORMATION) {
    security->daclPresent = own.daclPresent;
    security->dacl = own.dacl;
  }
  SecurityChangedLocked();
}

// ---- Control side ------------------------------------------------------------------------------

bool Registry::SetKeySecurity(const std::string& path, const win::SecurityDescriptor& sd) {
  std::lock_guard lock(impl_->mu);
  auto node = impl_->FindPathLocked(path);
  if (!node) return false;
  impl_->StoreSecurityLocked(
      *node, win::REG_OWNER_SECURITY_INFORMATION | win::REG_DACL_SECURITY_INFORMATION, sd);
  impl_->ChangedLocked(*node, win::REG_NOTIFY_CHANGE_SECURITY);
  return true;
}

std::optional<win::SecurityDescriptor> Registry::GetKeySecurity(const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  auto node = impl_->FindPathLocked(path);
  if (!node) return std::nullopt;
  return impl_->EffectiveLocked(*node);
}

// ---- Handle layer ------------------------------------------------------------------------------

DWORD Registry::GetSecurity(HKEY key, win::SecurityDescriptor& out) {
  auto [lock, open, error] =
      impl_->Enter(CurrentProcess(), key, "RegGetKeySecurity", nullptr, win::READ_CONTROL);
  if (error) return error;
  out = impl_->EffectiveLocked(*open->node);
  return win::ERROR_SUCCESS;
}

DWORD Registry::SetSecurity(HKEY key, DWORD info, const win::SecurityDescriptor& sd) {
  DWORD needed = 0;
  if (info & win::REG_OWNER_SECURITY_INFORMATION) needed |= win::WRITE_OWNER;
  if (info & win::REG_DACL_SECURITY_INFORMATION) needed |= win::WRITE_DAC;
  auto [lock, open, error] =
      impl_->Enter(CurrentProcess(), key, "RegSetKeySecurity", nullptr, needed);
  if (error) return error;
  if (needed == 0) return win::ERROR_INVALID_PARAMETER;
  impl_->StoreSecurityLocked(*open->node, info, sd);
  impl_->ChangedLocked(*open->node, win::REG_NOTIFY_CHANGE_SECURITY);
  return win::ERROR_SUCCESS;
}

}  // namespace sim
