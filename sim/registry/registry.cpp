// The machine's registry: construction, the control side's keys and values, and the handle
// layer of the win/ registry functions with each process's table of open keys. What lies behind
// them is told in registry_impl.h.
#include "sim/registry/registry_impl.h"

#include <algorithm>
#include <array>
#include <functional>

#include "sim/kernel/faults.h"
#include "sim/kernel/machine.h"
#include "win/common/registry_values.h"

namespace sim {

using namespace registry_internal;

namespace {

// Accepts the 32-bit root value with its upper half all zeros or all ones, since the Windows
// constants are sign-extended on 64-bit: 0xFFFFFFFF80000002 gives 0x80000002. Other values are
// left to the handle table.
std::optional<std::uint32_t> PredefinedRoot(HKEY key) {
  auto value = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(key));
  auto high = static_cast<std::uint32_t>(value >> 32);
  auto low = static_cast<std::uint32_t>(value & 0xFFFFFFFFu);
  if (high != 0 && high != 0xFFFFFFFFu) return std::nullopt;
  if (low >= 0x80000001u && low <= 0x80000003u) return low;
  return std::nullopt;
}

}  // namespace

// ---- Construction ------------------------------------------------------------------------------

Registry::Registry(Machine& machine) : machine_(machine), impl_(std::make_unique<Impl>(machine)) {
  impl_->started = true;
}

// Defined here because std::unique_ptr needs the complete Impl to destroy it.
Registry::~Registry() = default;

// ---- Control side ------------------------------------------------------------------------------

bool Registry::CreateKey(const std::string& path) {
  // The path is split before the lock is taken, so a malformed one fails without touching the
  // registry. `created` is dropped: true does not tell whether the key is new.
  std::vector<std::string> parts;
  if (!SplitRegistryPath(path, parts)) return false;
  std::lock_guard lock(impl_->mu);
  bool created = false;
  DWORD error = 0;
  return impl_->CreateLocked(parts, false, true, created, error) != nullptr;
}

bool Registry::KeyExists(const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  return impl_->FindPathLocked(path) != nullptr;
}

std::uint64_t Registry::Version(const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  auto node = impl_->FindPathLocked(path);
  // A missing key gives 0, so a caller can ask without checking for the key first.
  return node ? node->version : 0;
}

bool Registry::DeleteKeyTree(const std::string& path) {
  std::lock_guard lock(impl_->mu);
  auto node = impl_->FindPathLocked(path);
  // A node without a parent is a root and cannot be deleted.
  if (!node || node->parent == nullptr) return false;
  impl_->DeleteLocked(node);
  return true;
}

void Registry::DropVolatileKeys() {
  std::lock_guard lock(impl_->mu);
  // Only a volatile key holds volatile keys below it, so the walk stops at each one it drops.
  std::function<void(Impl::Node&)> drop = [&](Impl::Node& node) {
    // Collected first and deleted after the loop, so that `children` does not change while it is
    // being walked. The shared pointers keep the nodes alive in between.
    std::vector<std::shared_ptr<Impl::Node>> gone;
    for (const auto& [name, child] : node.children) {
      if (child->isVolatile) {
        gone.push_back(child);
      } else {
        drop(*child);
      }
    }
    for (const auto& child : gone) impl_->DeleteLocked(child);
  };
  // The two roots themselves are never candidates. User hives lie below hku, so the second walk
  // covers them.
  drop(*impl_->hklm);
  drop(*impl_->hku);
}

// The order is that of the folded names, while the names returned keep their own case. A missing
// key gives an empty list, just as a key without subkeys does.
std::vector<std::string> Registry::SubKeys(const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::string> names;
  if (auto node = impl_->FindPathLocked(path)) {
    for (const auto& [folded, child] : node->children) names.push_back(child->name);
  }
  return names;
}

std::vector<std::string> Registry::ValueNames(const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::string> names;
  if (auto node = impl_->FindPathLocked(path)) {
    for (const auto& entry : node->values) names.push_back(entry.first);
  }
  return names;
}

bool Registry::SetValue(const std::string& path, const std::string& name, const RegValue& value) {
  std::vector<std::string> parts;
  // Needs a root and at least one key below it, because a root holds no values. Missing keys on
  // the way are created.
  if (!SplitRegistryPath(path, parts) || parts.size() < 2) return false;
  std::lock_guard lock(impl_->mu);
  bool created = false;
  DWORD error = 0;
  auto node = impl_->CreateLocked(parts, false, true, created, error);
  if (!node) return false;
  impl_->SetValueLocked(*node, name, value);
  return true;
}

bool Registry::SetDword(const std::string& path, const std::string& name, DWORD value) {
  return SetValue(path, name, RegValue::Dword(value));
}

bool Registry::SetString(const std::string& path, const std::string& name, const std::string& value,
                         DWORD type) {
  return SetValue(path, name, RegValue::Sz(value, type));
}

bool Registry::DeleteValue(const std::string& path, const std::string& name) {
  std::lock_guard lock(impl_->mu);
  auto node = impl_->FindPathLocked(path);
  return node && impl_->DeleteValueLocked(*node, name);
}

std::optional<RegValue> Registry::GetValue(const std::string& path, const std::string& name) const {
  std::lock_guard lock(impl_->mu);
  auto node = impl_->FindPathLocked(path);
  if (!node) return std::nullopt;
  auto* entry = node->FindValue(name);
  if (entry == nullptr) return std::nullopt;
  // Returned as a copy, so it stays usable after the lock is released.
  return entry->second;
}

std::optional<DWORD> Registry::GetDword(const std::string& path, const std::string& name) const {
  auto value = GetValue(path, name);
  // A value of another type or length counts as absent; nothing is converted. The lock is taken
  // inside GetValue and must not be held here.
  if (!value || value->type != win::REG_DWORD || value->data.size() != 4) return std::nullopt;
  DWORD result = 0;
  // The data is little-endian, so the highest byte is taken first: 78 56 34 12 gives 0x12345678.
  for (int i = 3; i >= 0; --i) result = (result << 8) | value->data[i];
  return result;
}

std::optional<std::string> Registry::GetString(const std::string& path,
                                               const std::string& name) const {
  auto value = GetValue(path, name);
  // Both string types are returned as stored; variables in a REG_EXPAND_SZ are not expanded.
  if (!value || (value->type != win::REG_SZ && value->type != win::REG_EXPAND_SZ)) {
    return std::nullopt;
  }
  std::u16string wide = win::reg_bytes::Units(value->data);
  // Ends at the first NUL, which drops the stored terminator and whatever follows it. Without a
  // NUL, find gives npos and the whole text stays.
  wide = wide.substr(0, wide.find(u'\0'));
  return win::Utf16ToUtf8(wide);
}

// ---- Handle layer ------------------------------------------------------------------------------

std::shared_ptr<Registry::Impl::OpenKey> Registry::Impl::ResolveLocked(Process& process, HKEY key,
                                                                       DWORD& error) {
  // Expects the caller to hold `mu`. A null result comes with the reason in `error`.
  error = win::ERROR_SUCCESS;
  auto& table = process.Ext<HandleTable>();
  if (auto root = PredefinedRoot(key)) {
    auto& slot = table.roots[*root];
    // The entry for a root is made on first use and shared by later calls in the process. It is
    // made anew when its node was deleted, as can happen to a user's hive; otherwise the process
    // would stay tied to a dead key.
    if (!slot || slot->node->deleted) {
      std::shared_ptr<Node> node;
      if (*root == 0x80000002u) {
        node = hklm;
      } else if (*root == 0x80000003u) {
        node = hku;
      } else {
        // The user's hive is loaded with the first use of HKEY_CURRENT_USER.
        std::string user = process.token.user.empty() ? ".DEFAULT" : process.token.user;
        bool created = false;
        const std::array<std::string_view, 2> hive = {kHku, user};
        node = CreateLocked(hive, false, true, created, error);
        if (!node) return nullptr;
      }
      slot = std::make_shared<OpenKey>();
      slot->node = node;
      // A root starts with full access, so limits come from the checks made when a key below it is
      // opened.
      slot->access = win::KEY_ALL_ACCESS;
      slot->view = DefaultView(process);
      slot->predefined = true;
    }
    return slot;
  }
  auto it = table.keys.find(reinterpret_cast<std::uintptr_t>(key));
  // A null handle is refused even if the table should hold an entry for 0.
  if (key == nullptr || it == table.keys.end()) {
    error = win::ERROR_INVALID_HANDLE;
    return nullptr;
  }
  return it->second;
}

// Values go up in steps of 4 and are not handed out again here after a close, so a stale handle
// does not come to mean another key.
HKEY Registry::Impl::AddHandleLocked(Process& process, std::shared_ptr<OpenKey> key) {
  auto& table = process.Ext<HandleTable>();
  std::uintptr_t value = table.next;
  table.next += 4;
  table.keys.emplace(value, std::move(key));
  return reinterpret_cast<HKEY>(value);
}

// The common start of calls on an open handle. The checks run in a fixed order, which decides the
// error when several apply: bad handle, injected fault, deleted key, missing access.
Registry::Impl::Entered Registry::Impl::Enter(Process& process, HKEY key, const char* api,
                                              const std::string_view* valueName, DWORD needed) {
  // The lock is part of the result, so the caller holds `mu` for as long as it keeps the returned
  // object and can use the node without locking again.
  Entered entered{std::unique_lock(mu), nullptr, 0};
  auto& open = entered.open;
  open = ResolveLocked(process, key, entered.error);
  if (!open) return entered;
  // Handed over as a callable, so that the path is put together only if Fault asks for it.
  const auto target = [&] {
    return valueName != nullptr ? ValueTarget(*open->node, *valueName) : open->node->Path();
  };
  if (auto fault = Fault(api, target)) {
    entered.error = *fault;
  } else if (open->node->deleted) {
    entered.error = win::ERROR_KEY_DELETED;
  } else if ((open->access & needed) != needed) {
    // All the needed rights must be there; having some of them is not enough.
    entered.error = win::ERROR_ACCESS_DENIED;
  }
  return entered;
}

DWORD Registry::OpenKey(const char* api, const OpenRequest& request, HKEY& result,
                        DWORD* disposition) {
  Process& process = CurrentProcess();
  std::lock_guard lock(impl_->mu);
  DWORD error = 0;
  auto parent = impl_->ResolveLocked(process, request.parent, error);
  if (!parent) return error;
  // The 32-bit and the 64-bit view exclude each other, so asking for both is an error.
  if ((request.access & kViewFlags) == kViewFlags) return win::ERROR_INVALID_PARAMETER;
  // Without a view flag a subkey is opened in the caller's own view, whatever view the parent
  // handle was opened in; a new handle to the key itself stays where the parent is.
  View view = request.subKey.empty()
                  ? impl_->ChooseView(request.access, parent->view)
                  : impl_->ChooseView(request.access, impl_->DefaultView(process));
  // A way gone before was well formed: its parts are worked out only when they are needed.
  const std::shared_ptr<Impl::Node>* known =
      impl_->walks.Find(parent->node.get(), view, request.subKey);
  // `known` has three states: null when this way was not walked before, pointing to a null node
  // when the key was found missing, and pointing to the node when it was found.
  Parts parts;
  if (known == nullptr) {
    if (DWORD bad = Impl::TargetParts(*parent, request.subKey, view, parts)) return bad;
  }
  const auto workOutParts = [&] {
    // Empty parts mean that they are not worked out yet. The result is ignored because a
    // remembered way has already passed this check.
    if (parts.empty()) Impl::TargetParts(*parent, request.subKey, view, parts);
  };
  if (auto fault = Fault(api, [&] {
        workOutParts();
        return Join(parts);
      })) {
    return *fault;
  }
  if (parent->node->deleted) return win::ERROR_KEY_DELETED;

  std::shared_ptr<Impl::Node> node;
  std::size_t found = 0;  // of the parts, those that lead to `node`
  // A remembered miss settles the matter only for a plain open. When creating, the way is walked
  // again to find the deepest existing key.
  if (known != nullptr && (*known != nullptr || !request.create)) {
    if (*known == nullptr) return win::ERROR_FILE_NOT_FOUND;
    node = *known;
    // If no fault asked for the parts this is 0, and equal to parts.size() either way, so the
    // creating branch below is skipped.
    found = parts.size();  // all of them, when the faults had them worked out
  } else {
    workOutParts();
    node = impl_->DeepestLocked(parts, found);
    const bool there = found == parts.size();
    // A miss is not remembered when creating, as the key is about to be made and the entry would
    // be out of date at once.
    if (there || !request.create) {
      impl_->walks.Remember(parent->node.get(), view, request.subKey, there ? node : nullptr);
    }
  }
  bool created = false;
  if (found < parts.size()) {
    if (!request.create) return win::ERROR_FILE_NOT_FOUND;
    // Creating needs the right to add subkeys to the deepest key that is already there: the
    // handle's own right when that is the handle's key, else the caller's right on that key.
    std::shared_ptr<Impl::Node> deepest = std::move(node);
    // Not even the first part exists, so there is nothing to create below.
    if (!deepest) return win::ERROR_FILE_NOT_FOUND;
    if (deepest == parent->node) {
      if ((parent->access & win::KEY_CREATE_SUB_KEY) == 0) return win::ERROR_ACCESS_DENIED;
    } else {
      DWORD allowed = 0;
      if (!impl_->AccessLocked(*deepest, process, win::KEY_CREATE_SUB_KEY, allowed)) {
        return win::ERROR_ACCESS_DENIED;
      }
    }
    bool isVolatile = (request.options & win::REG_OPTION_VOLATILE) != 0;
    node = impl_->AddMissingLocked(std::move(deepest), parts, found, isVolatile, false, created,
                                   error);
    if (!node) return error;
    // The new key belongs to its creator; a descriptor given adds its own entries.
    win::SecurityDescriptor own;
    // Works on a copy, so the caller's descriptor is left unchanged when the owner is filled in.
    if (request.security != nullptr) own = *request.security;
    if (own.owner.empty()) own.owner = process.token.DefaultOwner();
    impl_->StoreSecurityLocked(
        *node, win::REG_OWNER_SECURITY_INFORMATION | win::REG_DACL_SECURITY_INFORMATION, own);
  }
  // MAXIMUM_ALLOWED is a request and not a right, so it is kept out of the mapping and put back
  // afterwards for AccessLocked to see.
  const DWORD desired = MapKeyAccess(request.access & ~win::MAXIMUM_ALLOWED) |
                        (request.access & win::MAXIMUM_ALLOWED);
  DWORD granted = 0;
  // Checked for a new key as well, against the security just stored. The handle gets what was
  // granted, and later calls test that and not the request.
  if (!impl_->AccessLocked(*node, process, desired, granted)) {
    return win::ERROR_ACCESS_DENIED;
  }
  auto key = std::make_shared<Impl::OpenKey>();
  key->node = node;
  key->access = granted;
  key->view = view;
  // `result` is written only once everything has succeeded.
  result = impl_->AddHandleLocked(process, std::move(key));
  if (disposition != nullptr) {
    *disposition = created ? win::REG_CREATED_NEW_KEY : win::REG_OPENED_EXISTING_KEY;
  }
  return win::ERROR_SUCCESS;
}

DWORD Registry::CloseKey(HKEY key) {
  Process& process = CurrentProcess();
  std::lock_guard lock(impl_->mu);
  // Closing a root succeeds but removes nothing, so it can be used again at once.
  if (PredefinedRoot(key)) {
    DWORD error = 0;
    return impl_->ResolveLocked(process, key, error) ? win::ERROR_SUCCESS : error;
  }
  // The handle is looked up once, and the entry found is the one removed.
  auto& keys = process.Ext<Impl::HandleTable>().keys;
  auto it = keys.find(reinterpret_cast<std::uintptr_t>(key));
  if (key == nullptr || it == keys.end()) return win::ERROR_INVALID_HANDLE;
  // A fault returns before the entry is erased, so the handle stays open and can be closed again.
  if (auto fault = Fault("RegCloseKey", [&] { return it->second->node->Path(); })) return *fault;
  // Moved out first, because erasing the entry would otherwise drop what FireHandleLocked still
  // needs. By then the handle is no longer in the table.
  const std::shared_ptr<Impl::OpenKey> open = std::move(it->second);
  keys.erase(it);
  impl_->FireHandleLocked(*open);
  return win::ERROR_SUCCESS;
}

DWORD Registry::QueryValue(HKEY key, std::string_view name, RegValue& out) {
  // `lock` is not used by name, but it holds the mutex until the method returns; the other users
  // of Enter rely on this too.
  auto [lock, open, error] =
      impl_->Enter(CurrentProcess(), key, "RegQueryValueEx", &name, win::KEY_QUERY_VALUE);
  if (error) return error;
  auto* entry = open->node->FindValue(name);
  if (entry == nullptr) return win::ERROR_FILE_NOT_FOUND;
  out = entry->second;
  return win::ERROR_SUCCESS;
}

DWORD Registry::SetKeyValue(HKEY key, std::string_view name, RegValue value) {
  auto [lock, open, error] =
      impl_->Enter(CurrentProcess(), key, "RegSetValueEx", &name, win::KEY_SET_VALUE);
  if (error) return error;
  if (name.size() > win::REG_MAX_VALUE_NAME) return win::ERROR_INVALID_PARAMETER;
  if (open->node->parent == nullptr) return win::ERROR_ACCESS_DENIED;  // a root holds no values
  impl_->SetValueLocked(*open->node, name, std::move(value));
  return win::ERROR_SUCCESS;
}

DWORD Registry::DeleteKeyValue(HKEY key, std::string_view name) {
  auto [lock, open, error] =
      impl_->Enter(CurrentProcess(), key, "RegDeleteValue", &name, win::KEY_SET_VALUE);
  if (error) return error;
  // Deleting a value that is not there is reported as an error and not passed over.
  return impl_->DeleteValueLocked(*open->node, name) ? win::ERROR_SUCCESS
                                                     : win::ERROR_FILE_NOT_FOUND;
}

DWORD Registry::EnumKey(HKEY key, DWORD index, std::string& name, win::ULONGLONG& lastWrite) {
  auto [lock, open, error] =
      impl_->Enter(CurrentProcess(), key, "RegEnumKeyEx", nullptr, win::KEY_ENUMERATE_SUB_KEYS);
  if (error) return error;
  const auto& children = open->node->children;
  if (index >= children.size()) return win::ERROR_NO_MORE_ITEMS;
  // Counts through the map in the order of the folded names, so a key added or deleted between two
  // calls shifts the indexes after it.
  const auto& child = *std::next(children.begin(), index)->second;
  name = child.name;
  lastWrite = static_cast<win::ULONGLONG>(child.lastWrite);
  return win::ERROR_SUCCESS;
}

DWORD Registry::EnumValue(HKEY key, DWORD index, std::string& name, RegValue& value) {
  auto [lock, open, error] =
      impl_->Enter(CurrentProcess(), key, "RegEnumValue", nullptr, win::KEY_QUERY_VALUE);
  if (error) return error;
  const auto& values = open->node->values;
  // The index equals the position in `values`, so a caller starts at 0 and goes on until this
  // error.
  if (index >= values.size()) return win::ERROR_NO_MORE_ITEMS;
  name = values[index].first;
  value = values[index].second;
  return win::ERROR_SUCCESS;
}

DWORD Registry::DeleteKey(const char* api, HKEY key, std::string_view subKey, DWORD viewFlags,
                          bool tree) {
  Process& process = CurrentProcess();
  std::lock_guard lock(impl_->mu);
  DWORD error = 0;
  auto parent = impl_->ResolveLocked(process, key, error);
  if (!parent) return error;
  if ((viewFlags & kViewFlags) == kViewFlags) return win::ERROR_INVALID_PARAMETER;
  // Taken from the flags or from the process's default; the view in which the parent handle was
  // opened plays no part.
  View view = impl_->ChooseView(viewFlags, impl_->DefaultView(process));
  Parts parts;
  if (subKey.empty()) {
    // Only the fault's text needs these parts here, since the node itself comes straight from the
    // handle.
    parts = Impl::PartsOf(*parent->node);
  } else if (DWORD bad = Impl::TargetParts(*parent, subKey, view, parts)) {
    return bad;
  }
  if (auto fault = Fault(api, [&] { return Join(parts); })) return *fault;
  if (parent->node->deleted) return win::ERROR_KEY_DELETED;

  if (subKey.empty()) {
    // With no subkey named, a tree deletion clears what the key holds, and the key itself does not
    // go through DeleteLocked. It needs the rights to delete, list and read together.
    if (tree) {
      DWORD needed = win::DELETE_ACCESS | win::KEY_ENUMERATE_SUB_KEYS | win::KEY_QUERY_VALUE;
      if ((parent->access & needed) != needed) return win::ERROR_ACCESS_DENIED;
      impl_->ClearLocked(*parent->node);
      return win::ERROR_SUCCESS;
    }
    // Here the handle's own key is to go, so the handle must carry the right to delete it.
    if ((parent->access & win::DELETE_ACCESS) == 0) return win::ERROR_ACCESS_DENIED;
  }
  auto node = subKey.empty() ? parent->node : impl_->FindLocked(parts);
  if (!node) return win::ERROR_FILE_NOT_FOUND;
  // Roots and the hives below HKEY_USERS stay.
  if (node->parent == nullptr || node->parent == impl_->hku.get()) {
    return win::ERROR_ACCESS_DENIED;
  }
  // Without `tree` a key that still has subkeys is refused; its values do not stand in the way.
  if (!tree && !node->children.empty()) return win::ERROR_ACCESS_DENIED;
  impl_->DeleteLocked(node);
  return win::ERROR_SUCCESS;
}

DWORD Registry::QueryInfo(HKEY key, KeyInfo& out) {
  auto [lock, open, error] =
      impl_->Enter(CurrentProcess(), key, "RegQueryInfoKey", nullptr, win::KEY_QUERY_VALUE);
  if (error) return error;
  const auto& node = *open->node;
  // Filled in locally and copied at the end, so `out` is unchanged on an error. The maxima stay 0
  // for a key without subkeys or values.
  KeyInfo info;
  info.subKeys = static_cast<DWORD>(node.children.size());
  for (const auto& [folded, child] : node.children) {
    info.maxSubKeyLen = std::max<DWORD>(info.maxSubKeyLen, static_cast<DWORD>(child->name.size()));
  }
  info.values = static_cast<DWORD>(node.values.size());
  for (const auto& [name, value] : node.values) {
    info.maxValueNameLen = std::max<DWORD>(info.maxValueNameLen, static_cast<DWORD>(name.size()));
    // Counts the bytes of the stored data, so a string's terminator is included if it was stored.
    info.maxValueLen = std::max<DWORD>(info.maxValueLen, static_cast<DWORD>(value.data.size()));
  }
  info.lastWrite = static_cast<win::ULONGLONG>(node.lastWrite);
  out = info;
  return win::ERROR_SUCCESS;
}

}  // namespace sim
