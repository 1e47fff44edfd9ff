// The registry tree, the per-process key handles with their views, and change notifications.
//
// Locking: every piece of registry state (the tree, the handle tables, the armed notifications)
// is guarded by Impl::mu. Signalling a notification's event takes the kernel lock while mu is
// held; the kernel never calls into the registry, so the order is always mu, then kernel.
#include "sim/registry/registry.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <unordered_map>

#include "sim/kernel/case_fold.h"
#include "sim/kernel/faults.h"
#include "sim/kernel/machine.h"
#include "win/common/registry_values.h"
#include "win/error.h"
#include "win/registry.h"

namespace sim {

using win::DWORD;
using win::HKEY;

namespace {

constexpr std::string_view kHklm = "HKEY_LOCAL_MACHINE";
constexpr std::string_view kHku = "HKEY_USERS";
constexpr std::string_view kWow = "Wow6432Node";

constexpr DWORD kNotifyFilters = win::REG_NOTIFY_CHANGE_NAME | win::REG_NOTIFY_CHANGE_ATTRIBUTES |
                                 win::REG_NOTIFY_CHANGE_LAST_SET | win::REG_NOTIFY_CHANGE_SECURITY;
constexpr DWORD kViewFlags = win::KEY_WOW64_32KEY | win::KEY_WOW64_64KEY;

// Which half of HKLM\SOFTWARE a handle sees.
enum class View { Bit32, Bit64 };

// Subkeys are compared and ordered in upper case, as Windows orders them ("_" after letters).
struct FoldedLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return CompareFolded(a, b) < 0; }
};

// Hashes and compares value names without case, without building folded copies.
struct FoldedHasher {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const { return FoldedHash(name); }
};
struct FoldedEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return FoldedEquals(a, b); }
};

bool IsRootComponent(std::string_view name, std::string_view full, std::string_view brief) {
  return IEquals(name, full) || IEquals(name, brief);
}

// A key path as its names: views into the keys' own names and the caller's text, valid while the
// registry's lock is held.
using Parts = std::vector<std::string_view>;

// Appends the names of a relative key path ("A\B\", trailing separator allowed) to `names`.
DWORD SplitRelative(std::string_view path, Parts& names) {
  if (path.empty()) return win::ERROR_SUCCESS;
  if (path.front() == '\\') return win::ERROR_BAD_PATHNAME;
  if (path.back() == '\\') path.remove_suffix(1);
  std::size_t start = 0;
  while (true) {
    std::size_t end = path.find('\\', start);
    std::string_view name =
        path.substr(start, end == std::string_view::npos ? path.size() - start : end - start);
    if (name.empty()) return win::ERROR_BAD_PATHNAME;
    if (name.size() > win::REG_MAX_KEY_NAME) return win::ERROR_INVALID_PARAMETER;
    names.push_back(name);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return win::ERROR_SUCCESS;
}

template <class Names>
std::string Join(const Names& parts) {
  std::string path;
  for (const auto& part : parts) {
    if (!path.empty()) path += '\\';
    path += part;
  }
  return path;
}

// A 32-bit view sees HKLM\SOFTWARE\Wow6432Node where it asks for HKLM\SOFTWARE.
void ApplyView(Parts& parts, View view) {
  if (view != View::Bit32) return;
  if (parts.size() < 2 || parts[0] != kHklm || !IEquals(parts[1], "SOFTWARE")) return;
  if (parts.size() >= 3 && IEquals(parts[2], kWow)) return;
  parts.insert(parts.begin() + 2, kWow);
}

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
    sd.dacl.insert(sd.dacl.begin(), KeyAce(kOiCi, win::KEY_ALL_ACCESS, hiveName));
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

std::optional<std::uint32_t> PredefinedRoot(HKEY key) {
  auto value = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(key));
  auto high = static_cast<std::uint32_t>(value >> 32);
  auto low = static_cast<std::uint32_t>(value & 0xFFFFFFFFu);
  if (high != 0 && high != 0xFFFFFFFFu) return std::nullopt;
  if (low >= 0x80000001u && low <= 0x80000003u) return low;
  return std::nullopt;
}

}  // namespace

namespace {

// Splits an absolute control-side path into its canonical root and names, as views of the text
// and of the roots' names; false when the root is unknown or a name is empty or too long.
bool SplitRegistryPathViews(std::string_view path, Parts& parts) {
  parts.clear();
  std::size_t sep = path.find('\\');
  std::string_view root = path.substr(0, sep);
  std::string_view rest = sep == std::string_view::npos ? std::string_view{} : path.substr(sep + 1);
  if (IsRootComponent(root, kHklm, "HKLM")) {
    parts.push_back(kHklm);
  } else if (IsRootComponent(root, kHku, "HKU")) {
    parts.push_back(kHku);
  } else if (IsRootComponent(root, "HKEY_CURRENT_USER", "HKCU")) {
    parts.push_back(kHku);
    parts.push_back(kInteractiveUserSid);
  } else {
    return false;
  }
  if (sep != std::string_view::npos && rest.empty()) return true;  // "HKLM\"
  return SplitRelative(rest, parts) == win::ERROR_SUCCESS;
}

}  // namespace

bool SplitRegistryPath(std::string_view path, std::vector<std::string>& parts) {
  Parts views;
  const bool ok = SplitRegistryPathViews(path, views);
  parts.assign(views.begin(), views.end());
  return ok;
}

// ---- RegValue builders -------------------------------------------------------------------------

RegValue RegValue::Sz(std::string_view text, DWORD type) {
  return RegValue{type, win::reg_bytes::Utf16(text, true)};
}

RegValue RegValue::Dword(DWORD value) {
  return RegValue{win::REG_DWORD, win::reg_bytes::Dword(value)};
}

RegValue RegValue::Qword(win::ULONGLONG value) {
  RegValue v{win::REG_QWORD, std::vector<win::BYTE>(8)};
  for (int i = 0; i < 8; ++i) v.data[i] = static_cast<win::BYTE>(value >> (8 * i));
  return v;
}

RegValue RegValue::MultiSz(const std::vector<std::string>& items) {
  return RegValue{win::REG_MULTI_SZ, win::reg_bytes::MultiString(items)};
}

RegValue RegValue::Binary(std::vector<win::BYTE> bytes, DWORD type) {
  return RegValue{type, std::move(bytes)};
}

// ---- The tree ------------------------------------------------------------------------------

struct Registry::Impl {
  struct Node {
    std::string name;
    // The full physical path of a root, and of a deleted key as it was when it went; a live key
    // has its path through its parents (Path()).
    std::string path;
    Node* parent = nullptr;  // null for a root and for a deleted key
    std::size_t depth = 0;   // keys between it and its root
    // Names without case. Keys are added and removed only by AddMissingLocked and
    // DeleteLocked, which drop the record of ways (TreeChangedLocked).
    std::map<std::string, std::shared_ptr<Node>, FoldedLess> children;
    std::vector<std::pair<std::string, RegValue>> values;  // in creation order
    // Positions in `values` by name, kept once a key holds many values.
    std::unordered_map<std::string, std::size_t, FoldedHasher, FoldedEqual> valueIndex;
    // The key's own descriptor. It changes only through StoreSecurityLocked, which drops every
    // key's `effective` (SecurityChangedLocked).
    std::optional<win::SecurityDescriptor> security;
    // The descriptor that applies, as EffectiveLocked worked it out, while `effectiveEpoch` is
    // the registry's `securityEpoch`.
    mutable std::optional<win::SecurityDescriptor> effective;
    mutable std::uint64_t effectiveEpoch = 0;
    bool isVolatile = false;
    bool deleted = false;
    Ticks lastWrite = 0;
    mutable std::uint64_t version = 0;  // the registry's change count at the last change inside

    static constexpr std::size_t kIndexFrom = 16;

    std::string Path() const {
      if (parent == nullptr) return path;
      std::string out = parent->Path();
      out += '\\';
      out += name;
      return out;
    }

    std::pair<std::string, RegValue>* FindValue(std::string_view valueName) {
      if (!valueIndex.empty()) {
        auto it = valueIndex.find(valueName);
        return it == valueIndex.end() ? nullptr : &values[it->second];
      }
      for (auto& entry : values) {
        if (IEquals(entry.first, valueName)) return &entry;
      }
      return nullptr;
    }

    void AddValue(std::string_view valueName, RegValue value) {
      values.emplace_back(std::string(valueName), std::move(value));
      if (!valueIndex.empty()) {
        valueIndex.emplace(values.back().first, values.size() - 1);
      } else if (values.size() >= kIndexFrom) {
        for (std::size_t i = 0; i < values.size(); ++i) valueIndex.emplace(values[i].first, i);
      }
    }

    bool RemoveValue(std::string_view valueName) {
      auto* entry = FindValue(valueName);
      if (entry == nullptr) return false;
      const auto at = static_cast<std::size_t>(entry - values.data());
      values.erase(values.begin() + static_cast<std::ptrdiff_t>(at));
      if (!valueIndex.empty()) {
        valueIndex.clear();
        if (values.size() >= kIndexFrom) {
          for (std::size_t i = 0; i < values.size(); ++i) valueIndex.emplace(values[i].first, i);
        }
      }
      return true;
    }

    void ClearValues() {
      values.clear();
      valueIndex.clear();
    }
  };

  struct Watch {
    bool subtree = false;
    DWORD filter = 0;
    std::shared_ptr<KObject> event;
    // Set (under the kernel lock) once the registration is over: it fired, or the thread that
    // armed it without REG_NOTIFY_THREAD_AGNOSTIC ended, which signals the event.
    std::shared_ptr<bool> over = std::make_shared<bool>(false);
  };

  // One open HKEY.
  struct OpenKey {
    std::shared_ptr<Node> node;
    DWORD access = 0;
    View view = View::Bit64;
    bool predefined = false;
    std::vector<Watch> watches;
  };

  // A process's HKEYs (kept in the process; guarded by Impl::mu).
  struct HandleTable {
    std::map<std::uintptr_t, std::shared_ptr<OpenKey>> keys;
    std::map<std::uint32_t, std::shared_ptr<OpenKey>> roots;
    std::uintptr_t next = 0x1000;
  };

  explicit Impl(Machine& m) : machine(m) {
    hklm = MakeRoot(kHklm);
    hku = MakeRoot(kHku);
    // The skeleton every Windows machine has, so that both views of SOFTWARE can be opened.
    bool created = false;
    DWORD error = 0;
    for (const auto& parts : Skeleton()) CreateLocked(parts, false, true, created, error);
  }

  static const std::vector<std::vector<std::string>>& Skeleton() {
    static const std::vector<std::vector<std::string>> keys = {
        {std::string(kHklm), "SOFTWARE", std::string(kWow)}, {std::string(kHklm), "SYSTEM"}};
    return keys;
  }

  static std::shared_ptr<Node> MakeRoot(std::string_view name) {
    auto node = std::make_shared<Node>();
    node->name = name;
    node->path = name;
    return node;
  }

  Ticks Now() const { return started ? machine.Now() : 0; }

  const std::shared_ptr<Node>* RootOf(std::string_view name) const {
    if (name == kHklm) return &hklm;
    if (name == kHku) return &hku;
    return nullptr;
  }

  // The deepest key of `parts` (a root's name, then names: strings or views) that exists, null
  // when the root is unknown; `found` receives how many of the parts lead to it.
  template <class Names>
  std::shared_ptr<Node> DeepestLocked(const Names& parts, std::size_t& found) const {
    found = 0;
    const std::shared_ptr<Node>* node = parts.empty() ? nullptr : RootOf(parts[0]);
    if (node == nullptr) return nullptr;
    for (found = 1; found < parts.size(); ++found) {
      auto it = (*node)->children.find(std::string_view(parts[found]));
      if (it == (*node)->children.end()) break;
      node = &it->second;
    }
    return *node;
  }

  template <class Names>
  std::shared_ptr<Node> FindLocked(const Names& parts) const {
    std::size_t found = 0;
    std::shared_ptr<Node> node = DeepestLocked(parts, found);
    return found == parts.size() ? node : nullptr;
  }

  // Finds a key by its absolute control-side path, reading the names in place.
  std::shared_ptr<Node> FindPathLocked(std::string_view path) const {
    std::size_t sep = path.find('\\');
    std::string_view root = path.substr(0, sep);
    std::string_view rest =
        sep == std::string_view::npos ? std::string_view{} : path.substr(sep + 1);
    std::shared_ptr<Node> node;
    if (IsRootComponent(root, kHklm, "HKLM")) {
      node = hklm;
    } else if (IsRootComponent(root, kHku, "HKU")) {
      node = hku;
    } else if (IsRootComponent(root, "HKEY_CURRENT_USER", "HKCU")) {
      auto it = hku->children.find(kInteractiveUserSid);
      if (it == hku->children.end()) return nullptr;
      node = it->second;
    } else {
      return nullptr;
    }
    if (rest.empty()) return node;
    if (const auto* known = walks.Find(node.get(), View::Bit64, rest)) return *known;
    const Node* from = node.get();
    const std::string_view below = rest;
    if (rest.front() == '\\') return nullptr;
    if (rest.back() == '\\') rest.remove_suffix(1);
    while (node) {
      std::size_t end = rest.find('\\');
      std::string_view name = rest.substr(0, end);
      if (name.empty() || name.size() > win::REG_MAX_KEY_NAME) return nullptr;
      auto it = node->children.find(name);
      node = it == node->children.end() ? nullptr : it->second;
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
    if (node) walks.Remember(from, View::Bit64, below, node);  // well formed, as opens read it
    return node;
  }

  // Creates the missing keys of `parts`. `inheritVolatile`: a key created under a volatile key
  // becomes volatile (control side); otherwise that is refused, as Windows does.
  template <class Names>
  std::shared_ptr<Node> CreateLocked(const Names& parts, bool isVolatile, bool inheritVolatile,
                                     bool& created, DWORD& error) {
    created = false;
    std::size_t found = 0;
    std::shared_ptr<Node> node = DeepestLocked(parts, found);
    if (!node) {
      error = win::ERROR_FILE_NOT_FOUND;
      return nullptr;
    }
    return AddMissingLocked(std::move(node), parts, found, isVolatile, inheritVolatile, created,
                            error);
  }

  // Creates the keys parts[from...] below `node`, the key parts[0...from-1] lead to, where none
  // of them exists yet.
  template <class Names>
  std::shared_ptr<Node> AddMissingLocked(std::shared_ptr<Node> node, const Names& parts,
                                         std::size_t from, bool isVolatile, bool inheritVolatile,
                                         bool& created, DWORD& error) {
    created = false;
    for (std::size_t i = from; i < parts.size(); ++i) {
      if (node->depth + 1 > kMaxKeyDepth) {
        error = win::ERROR_INVALID_PARAMETER;
        return nullptr;
      }
      bool childVolatile = isVolatile;
      if (node->isVolatile && !childVolatile) {
        if (!inheritVolatile) {
          error = win::ERROR_CHILD_MUST_BE_VOLATILE;
          return nullptr;
        }
        childVolatile = true;
      }
      auto child = std::make_shared<Node>();
      child->name = std::string_view(parts[i]);
      child->parent = node.get();
      child->depth = node->depth + 1;
      child->isVolatile = childVolatile;
      child->lastWrite = Now();
      child->version = ++changes;
      node->children.emplace(child->name, child);
      TreeChangedLocked();
      node->lastWrite = child->lastWrite;
      ChangedLocked(*node, win::REG_NOTIFY_CHANGE_NAME);
      node = child;
      created = true;
    }
    error = win::ERROR_SUCCESS;
    return node;
  }

  // Removes a key with its subtree. Notifications armed on any removed key fire; the parent
  // reports a name change.
  void DeleteLocked(const std::shared_ptr<Node>& node) {
    Node* parent = node->parent;
    if (parent == nullptr) return;
    MarkDeletedLocked(*node);
    parent->children.erase(node->name);
    TreeChangedLocked();
    parent->lastWrite = Now();
    ChangedLocked(*parent, win::REG_NOTIFY_CHANGE_NAME);
  }

  void MarkDeletedLocked(Node& node) {
    node.path = node.Path();
    node.deleted = true;
    SecurityChangedLocked();  // a deleted key inherits nothing
    FireOnKeyLocked(&node);
    for (auto& [name, child] : node.children) MarkDeletedLocked(*child);
    node.children.clear();
    node.parent = nullptr;
  }

  // Empties a key: its subkeys and values go.
  void ClearLocked(Node& node) {
    while (!node.children.empty()) DeleteLocked(node.children.begin()->second);
    if (!node.values.empty()) {
      node.ClearValues();
      node.lastWrite = Now();
      ChangedLocked(node, win::REG_NOTIFY_CHANGE_LAST_SET);
    }
  }

  void SetValueLocked(Node& node, std::string_view valueName, RegValue value) {
    if (auto* existing = node.FindValue(valueName)) {
      existing->second = std::move(value);
    } else {
      node.AddValue(valueName, std::move(value));
    }
    node.lastWrite = Now();
    ChangedLocked(node, win::REG_NOTIFY_CHANGE_LAST_SET);
  }

  bool DeleteValueLocked(Node& node, std::string_view valueName) {
    if (!node.RemoveValue(valueName)) return false;
    node.lastWrite = Now();
    ChangedLocked(node, win::REG_NOTIFY_CHANGE_LAST_SET);
    return true;
  }

  // ---- Notifications ---------------------------------------------------------------------

  static bool IsWithin(const Node* node, const Node* ancestor) {
    for (const Node* n = node; n != nullptr; n = n->parent) {
      if (n == ancestor) return true;
    }
    return false;
  }

  // Fires (and disarms) every armed watch that `pick` selects.
  template <class Pick>
  void FireLocked(Pick pick) {
    std::vector<Watch> events;
    for (auto it = watched.begin(); it != watched.end();) {
      auto key = it->lock();
      if (!key) {
        it = watched.erase(it);
        continue;
      }
      auto& watches = key->watches;
      for (auto w = watches.begin(); w != watches.end();) {
        if (pick(*key, *w)) {
          events.push_back(*w);
          w = watches.erase(w);
        } else {
          ++w;
        }
      }
      it = watches.empty() ? watched.erase(it) : it + 1;
    }
    SignalLocked(events);
  }

  void ChangedLocked(const Node& node, DWORD filter) {
    ++changes;
    for (const Node* n = &node; n != nullptr; n = n->parent) n->version = changes;
    FireLocked([&](const OpenKey& key, const Watch& watch) {
      if ((watch.filter & filter) == 0) return false;
      return key.node.get() == &node || (watch.subtree && IsWithin(&node, key.node.get()));
    });
  }

  void FireOnKeyLocked(const Node* node) {
    FireLocked([&](const OpenKey& key, const Watch&) { return key.node.get() == node; });
  }

  void FireHandleLocked(OpenKey& key) {
    std::vector<Watch> events = std::move(key.watches);
    key.watches.clear();
    SignalLocked(events);
  }

  void SignalLocked(const std::vector<Watch>& watches) {
    if (watches.empty()) return;
    auto kernel = machine.Lock();
    for (const auto& watch : watches) {
      if (*watch.over) continue;  // its thread ended, which already signalled it
      *watch.over = true;
      auto* event = dynamic_cast<EventObject*>(watch.event.get());
      if (event == nullptr) continue;
      event->signaled = true;
      machine.SignalLocked(*watch.event);
    }
  }

  // ---- Security --------------------------------------------------------------------------

  // The descriptor that applies to a key: its owner (its own, else its parent's), its own
  // entries first, then what its parent passes on to subkeys (marked inherited). Worked out once
  // per key and kept until a descriptor changes: an open checks access on it, and building it
  // from every ancestor's entries cost more than all the rest of the open.
  const win::SecurityDescriptor& EffectiveLocked(const Node& node) const {
    if (node.effectiveEpoch != securityEpoch || !node.effective) {
      node.effective = WorkOutEffectiveLocked(node);
      node.effectiveEpoch = securityEpoch;
    }
    return *node.effective;
  }

  win::SecurityDescriptor WorkOutEffectiveLocked(const Node& node) const {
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

  // A key's own part with what `parentSd` passes on to it.
  static win::SecurityDescriptor Inherit(const Node& node,
                                         const win::SecurityDescriptor& parentSd) {
    win::SecurityDescriptor sd;
    sd.owner =
        node.security && !node.security->owner.empty() ? node.security->owner : parentSd.owner;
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

  // Every key's effective descriptor is worked out again: one key's own descriptor changed (and
  // with it what its subtree inherits), or a key left the tree. Rare enough that dropping them
  // all costs less than knowing which.
  void SecurityChangedLocked() { ++securityEpoch; }

  // Whether `process` may have `desired` on the key; `granted` receives the rights it gets.
  bool AccessLocked(const Node& node, const Process& process, DWORD desired, DWORD& granted) const {
    return win::AccessCheck(EffectiveLocked(node), process.tokenSids, desired, KeyMapping(),
                            granted);
  }

  // Stores a descriptor's parts named in `info` as the key's own.
  void StoreSecurityLocked(Node& node, DWORD info, const win::SecurityDescriptor& given) {
    const win::SecurityDescriptor own = OwnPart(given);
    auto& security = node.security;
    if (!security) {
      // A hive's root that still has the hive's own descriptor keeps what is not replaced (its
      // owner above all); a key below takes its owner from its parent until it gets one.
      security.emplace();
      if (node.parent == nullptr) *security = HiveDefault();
      if (node.parent != nullptr && node.parent == hku.get())
        *security = UserHiveDefault(node.name);
    }
    if (info & win::REG_OWNER_SECURITY_INFORMATION) security->owner = own.owner;
    if (info & win::REG_DACL_SECURITY_INFORMATION) {
      security->daclPresent = own.daclPresent;
      security->dacl = own.dacl;
    }
    SecurityChangedLocked();
  }

  // ---- Where paths lead ------------------------------------------------------------------

  // Programs open the same few paths again and again: an open that has gone a way before takes
  // the key from here instead of splitting the path and walking the tree again. Kept by the key
  // the path starts from, the view and the path as written (a path that is not well formed is
  // never kept); emptied whenever a key is added or removed anywhere (TreeChangedLocked), the
  // only change that can make a path lead elsewhere, and when it holds kMaxWalks.
  class Walks {
   public:
    // The key the path led to (null: none there), or null when it has not been gone yet.
    const std::shared_ptr<Node>* Find(const Node* from, View view, std::string_view path) const {
      auto it = ways_.find(Probe{from, view, path});
      return it == ways_.end() ? nullptr : &it->second;
    }
    void Remember(const Node* from, View view, std::string_view path, std::shared_ptr<Node> to) {
      if (ways_.size() >= kMaxWalks) ways_.clear();
      ways_.emplace(Way{from, view, std::string(path)}, std::move(to));
    }
    void Clear() { ways_.clear(); }

   private:
    static constexpr std::size_t kMaxWalks = 512;
    struct Way {
      const Node* from;
      View view;
      std::string path;
    };
    struct Probe {
      const Node* from;
      View view;
      std::string_view path;
    };
    static Probe AsProbe(const Way& way) { return {way.from, way.view, way.path}; }
    static Probe AsProbe(const Probe& probe) { return probe; }
    struct Hash {
      using is_transparent = void;
      template <class W>
      std::size_t operator()(const W& way) const {
        const Probe p = AsProbe(way);
        std::size_t h = std::hash<std::string_view>()(p.path);
        h ^= std::hash<const void*>()(p.from) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
        return h ^ static_cast<std::size_t>(p.view);
      }
    };
    struct Equal {
      using is_transparent = void;
      template <class A, class B>
      bool operator()(const A& a, const B& b) const {
        const Probe x = AsProbe(a);
        const Probe y = AsProbe(b);
        return x.from == y.from && x.view == y.view && x.path == y.path;
      }
    };
    std::unordered_map<Way, std::shared_ptr<Node>, Hash, Equal> ways_;
  };

  // A key was added or removed.
  void TreeChangedLocked() { walks.Clear(); }

  // ---- Handles ---------------------------------------------------------------------------

  View DefaultView(const Process& process) const {
    return Is64BitOs() && process.startInfo.is32Bit ? View::Bit32 : View::Bit64;
  }

  bool Is64BitOs() const {
    return machine.os.architecture == win::PROCESSOR_ARCHITECTURE_AMD64 ||
           machine.os.architecture == win::PROCESSOR_ARCHITECTURE_ARM64;
  }

  // The view a request asks for, given the handle it goes through. Explicit flags are ignored
  // on a 32-bit system, which has one view only.
  View ChooseView(DWORD access, View fallback) const {
    if (!Is64BitOs()) return View::Bit64;
    if (access & win::KEY_WOW64_32KEY) return View::Bit32;
    if (access & win::KEY_WOW64_64KEY) return View::Bit64;
    return fallback;
  }

  std::shared_ptr<OpenKey> ResolveLocked(Process& process, HKEY key, DWORD& error) {
    error = win::ERROR_SUCCESS;
    auto& table = process.Ext<HandleTable>();
    if (auto root = PredefinedRoot(key)) {
      auto& slot = table.roots[*root];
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
        slot->access = win::KEY_ALL_ACCESS;
        slot->view = DefaultView(process);
        slot->predefined = true;
      }
      return slot;
    }
    auto it = table.keys.find(reinterpret_cast<std::uintptr_t>(key));
    if (key == nullptr || it == table.keys.end()) {
      error = win::ERROR_INVALID_HANDLE;
      return nullptr;
    }
    return it->second;
  }

  HKEY AddHandleLocked(Process& process, std::shared_ptr<OpenKey> key) {
    auto& table = process.Ext<HandleTable>();
    std::uintptr_t value = table.next;
    table.next += 4;
    table.keys.emplace(value, std::move(key));
    return reinterpret_cast<HKEY>(value);
  }

  static Parts PartsOf(const Node& node) {
    Parts parts;
    parts.reserve(node.depth + 8);  // room for the names below it and a view's step
    if (node.parent == nullptr) {   // a root, or a deleted key by the path it had
      const std::string_view path = node.path;
      std::size_t start = 0;
      while (true) {
        std::size_t end = path.find('\\', start);
        parts.push_back(path.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
      }
      return parts;
    }
    parts.resize(node.depth + 1);
    const Node* n = &node;
    for (std::size_t i = node.depth + 1; i-- > 0 && n != nullptr; n = n->parent) {
      parts[i] = n->parent == nullptr ? n->path : n->name;
    }
    return parts;
  }

  // Resolves `subKey` below an open key in a view: the physical path parts.
  static DWORD TargetParts(const OpenKey& parent, std::string_view subKey, View view,
                           Parts& parts) {
    parts = PartsOf(*parent.node);
    if (DWORD error = SplitRelative(subKey, parts)) return error;
    ApplyView(parts, view);
    return win::ERROR_SUCCESS;
  }

  static std::string ValueTarget(const Node& node, std::string_view valueName) {
    std::string target = node.Path();
    target += '\\';
    target.append(valueName);
    return target;
  }

  Machine& machine;
  bool started = false;  // the machine is fully built: its clock can be read
  mutable std::mutex mu;
  std::shared_ptr<Node> hklm;
  std::shared_ptr<Node> hku;
  std::vector<std::weak_ptr<OpenKey>> watched;  // open keys with armed notifications
  std::uint64_t changes = 0;                    // every change of the tree, counted
  std::uint64_t securityEpoch = 1;              // SecurityChangedLocked's count
  mutable Walks walks;  // a record of lookups: the control side's finds add to it too
};

// ---- Control side ------------------------------------------------------------------------------

Registry::Registry(Machine& machine) : machine_(machine), impl_(std::make_unique<Impl>(machine)) {
  impl_->started = true;
}

Registry::~Registry() = default;

bool Registry::CreateKey(const std::string& path) {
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
  return node ? node->version : 0;
}

bool Registry::DeleteKeyTree(const std::string& path) {
  std::lock_guard lock(impl_->mu);
  auto node = impl_->FindPathLocked(path);
  if (!node || node->parent == nullptr) return false;
  impl_->DeleteLocked(node);
  return true;
}

void Registry::DropVolatileKeys() {
  std::lock_guard lock(impl_->mu);
  // Only a volatile key holds volatile keys below it, so the walk stops at each one it drops.
  std::function<void(Impl::Node&)> drop = [&](Impl::Node& node) {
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
  drop(*impl_->hklm);
  drop(*impl_->hku);
}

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
  return entry->second;
}

std::optional<DWORD> Registry::GetDword(const std::string& path, const std::string& name) const {
  auto value = GetValue(path, name);
  if (!value || value->type != win::REG_DWORD || value->data.size() != 4) return std::nullopt;
  DWORD result = 0;
  for (int i = 3; i >= 0; --i) result = (result << 8) | value->data[i];
  return result;
}

std::optional<std::string> Registry::GetString(const std::string& path,
                                               const std::string& name) const {
  auto value = GetValue(path, name);
  if (!value || (value->type != win::REG_SZ && value->type != win::REG_EXPAND_SZ)) {
    return std::nullopt;
  }
  std::u16string wide = win::reg_bytes::Units(value->data);
  wide = wide.substr(0, wide.find(u'\0'));
  return win::Utf16ToUtf8(wide);
}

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

namespace {

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string HexBytes(const std::vector<win::BYTE>& data) {
  std::string out;
  char buf[4];
  for (std::size_t i = 0; i < data.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%s%02x", i == 0 ? "" : " ", data[i]);
    out += buf;
  }
  return out;
}

// Strings of a REG_MULTI_SZ (or of one REG_SZ when `multi` is false), or nothing when the data
// is not well-formed UTF-16.
std::optional<std::vector<std::string>> DecodeStrings(const std::vector<win::BYTE>& data,
                                                      bool multi) {
  if (data.size() % 2 != 0) return std::nullopt;
  std::u16string wide = win::reg_bytes::Units(data);
  std::vector<std::string> items;
  std::size_t start = 0;
  while (start < wide.size()) {
    std::size_t end = wide.find(u'\0', start);
    if (end == std::u16string::npos) return std::nullopt;  // no terminator
    if (end == start) break;                               // the list's final terminator
    items.push_back(win::Utf16ToUtf8(wide.substr(start, end - start)));
    start = end + 1;
    if (!multi) break;
  }
  if (!multi && items.empty()) items.emplace_back();
  return items;
}

std::string DescribeValue(const RegValue& value) {
  char buf[64];
  const auto& d = value.data;
  switch (value.type) {
    case win::REG_SZ:
    case win::REG_EXPAND_SZ:
      if (auto items = DecodeStrings(d, false)) {
        return (value.type == win::REG_SZ ? "sz:" : "expand_sz:") + Quote(items->front());
      }
      break;
    case win::REG_MULTI_SZ:
      if (auto items = DecodeStrings(d, true)) {
        std::string out = "multi_sz:[";
        for (std::size_t i = 0; i < items->size(); ++i) {
          out += (i == 0 ? "" : ", ") + Quote((*items)[i]);
        }
        return out + "]";
      }
      break;
    case win::REG_DWORD:
      if (d.size() == 4) {
        DWORD v = d[0] | (d[1] << 8) | (d[2] << 16) | (static_cast<DWORD>(d[3]) << 24);
        std::snprintf(buf, sizeof buf, "dword:%u (0x%08x)", v, v);
        return buf;
      }
      break;
    case win::REG_QWORD:
      if (d.size() == 8) {
        win::ULONGLONG v = 0;
        for (int i = 7; i >= 0; --i) v = (v << 8) | d[i];
        std::snprintf(buf, sizeof buf, "qword:%llu (0x%016llx)", static_cast<unsigned long long>(v),
                      static_cast<unsigned long long>(v));
        return buf;
      }
      break;
    case win::REG_BINARY:
      return "binary:" + HexBytes(d);
    case win::REG_NONE:
      return "none:" + HexBytes(d);
    default:
      break;
  }
  std::snprintf(buf, sizeof buf, "type%u:", value.type);
  return buf + HexBytes(d);
}

}  // namespace

std::string Registry::Dump(const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  auto node = impl_->FindPathLocked(path);
  if (!node) return path + " (no such key)\n";
  std::string out;
  auto dump = [&](auto& self, const Impl::Node& key, const std::string& keyPath) -> void {
    out += keyPath + "\n";
    for (const auto& [name, value] : key.values) {
      out += "  " + (name.empty() ? std::string("@") : Quote(name)) + "=" + DescribeValue(value) +
             "\n";
    }
    for (const auto& [childName, child] : key.children) {
      self(self, *child, keyPath + "\\" + child->name);
    }
  };
  dump(dump, *node, node->Path());
  return out;
}

bool Registry::LoadRegFile(const std::string& bytes, std::string& error,
                           const std::string& fileName) {
  std::vector<regfile::Op> ops;
  if (!regfile::Parse(bytes, fileName, ops, error)) return false;
  std::lock_guard lock(impl_->mu);
  Parts parts;  // views of each op's path, in one list for all of them
  for (const auto& op : ops) {
    SplitRegistryPathViews(op.path, parts);  // checked by the parser
    bool created = false;
    DWORD status = 0;
    switch (op.kind) {
      case regfile::Op::Kind::Key:
        impl_->CreateLocked(parts, false, true, created, status);
        break;
      case regfile::Op::Kind::DeleteKey:
        if (auto node = impl_->FindLocked(parts)) impl_->DeleteLocked(node);
        break;
      case regfile::Op::Kind::SetValue:
        if (auto node = impl_->CreateLocked(parts, false, true, created, status)) {
          impl_->SetValueLocked(*node, op.name, op.value);
        }
        break;
      case regfile::Op::Kind::DeleteValue:
        if (auto node = impl_->FindLocked(parts)) impl_->DeleteValueLocked(*node, op.name);
        break;
    }
  }
  error.clear();
  return true;
}

std::string Registry::ExportRegFile(bool utf16) const {
  return ExportRegFile(utf16 ? regfile::Encoding{} : regfile::kUtf8);
}

bool Registry::IsBuiltInKey(const std::string& path) {
  std::vector<std::string> parts;
  if (!SplitRegistryPath(path, parts)) return false;
  for (const auto& skeleton : Impl::Skeleton()) {
    if (parts.size() > skeleton.size()) continue;
    bool above = true;
    for (std::size_t i = 0; i < parts.size() && above; ++i) above = IEquals(parts[i], skeleton[i]);
    if (above) return true;
  }
  return false;
}

std::string Registry::ExportRegFile(const regfile::Encoding& encoding) const {
  std::vector<regfile::Key> keys;
  std::vector<std::string> deleted;
  {
    std::lock_guard lock(impl_->mu);
    // A new machine has the skeleton keys: the file deletes those this one no longer has, and
    // those deleted and made again under another case of their name (a key keeps the case it was
    // made with), so that loading it gives this registry again.
    for (const auto& skeleton : Impl::Skeleton()) {
      std::vector<std::string> parts;
      for (const auto& name : skeleton) {
        parts.push_back(name);
        if (parts.size() < 2) continue;
        auto node = impl_->FindLocked(parts);
        if (!node || node->isVolatile || node->name != name) {
          std::string path = Join(parts);
          if (std::find(deleted.begin(), deleted.end(), path) == deleted.end())
            deleted.push_back(path);
          break;
        }
      }
    }
    auto walk = [&](auto& self, const Impl::Node& node, const std::string& keyPath) -> void {
      if (node.isVolatile) return;
      if (node.parent != nullptr) keys.push_back({keyPath, node.values});
      for (const auto& [childName, child] : node.children) {
        self(self, *child, keyPath + "\\" + child->name);
      }
    };
    walk(walk, *impl_->hklm, impl_->hklm->path);
    walk(walk, *impl_->hku, impl_->hku->path);
  }
  return regfile::Write(keys, encoding, deleted);
}

namespace {

std::string TrimText(std::string_view text) {
  std::size_t b = 0;
  std::size_t e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  return std::string(text.substr(b, e - b));
}

}  // namespace

bool Registry::LoadSecurityFile(const std::string& text, std::string& error,
                                const std::string& fileName) {
  struct Entry {
    std::string path;
    int line = 0;
    std::optional<win::SecurityDescriptor> sd;
  };
  std::vector<Entry> entries;
  std::size_t pos = 0;
  int lineNo = 0;
  auto fail = [&](const std::string& problem) {
    error = fileName + ":" + std::to_string(lineNo) + ": " + problem;
    return false;
  };
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = TrimText(std::string_view(text).substr(pos, end - pos));
    pos = end + 1;
    ++lineNo;
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line.front() == '[') {
      if (line.back() != ']') return fail("section name without ']'");
      Entry entry;
      entry.path = TrimText(line.substr(1, line.size() - 2));
      entry.line = lineNo;
      std::vector<std::string> parts;
      if (!SplitRegistryPath(entry.path, parts)) return fail("bad key path '" + entry.path + "'");
      entries.push_back(std::move(entry));
      continue;
    }
    const auto eq = line.find('=');
    if (eq == std::string::npos) return fail("expected 'sddl = DESCRIPTOR'");
    if (entries.empty()) return fail("a value outside a [key] section");
    if (!IEquals(TrimText(line.substr(0, eq)), "sddl")) {
      return fail("unknown key '" + TrimText(line.substr(0, eq)) + "' (sddl)");
    }
    const std::string value = TrimText(line.substr(eq + 1));
    win::SecurityDescriptor sd;
    if (!win::ConvertStringSecurityDescriptorToSecurityDescriptor(value, sd)) {
      return fail("bad security descriptor '" + value + "'");
    }
    entries.back().sd = std::move(sd);
  }
  std::lock_guard lock(impl_->mu);
  std::vector<std::shared_ptr<Impl::Node>> nodes;
  for (const Entry& entry : entries) {
    lineNo = entry.line;
    if (!entry.sd) return fail("no sddl for " + entry.path);
    std::vector<std::string> parts;
    SplitRegistryPath(entry.path, parts);
    auto node = impl_->FindLocked(parts);
    if (!node) return fail("no such key " + entry.path);
    nodes.push_back(std::move(node));
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    nodes[i]->security.reset();
    impl_->StoreSecurityLocked(
        *nodes[i], win::REG_OWNER_SECURITY_INFORMATION | win::REG_DACL_SECURITY_INFORMATION,
        *entries[i].sd);
    impl_->ChangedLocked(*nodes[i], win::REG_NOTIFY_CHANGE_SECURITY);
  }
  error.clear();
  return true;
}

std::string Registry::ExportSecurityFile() const {
  std::string out;
  std::lock_guard lock(impl_->mu);
  auto walk = [&](auto& self, const Impl::Node& node, const std::string& keyPath) -> void {
    if (node.isVolatile) return;
    if (node.parent != nullptr && node.security) {
      const win::SecurityDescriptor& own = *node.security;
      std::string inheritedOwner = impl_->EffectiveLocked(*node.parent).owner;
      win::SecurityDescriptor shown;
      if (!own.owner.empty() && own.owner != inheritedOwner) shown.owner = own.owner;
      shown.daclPresent = !own.dacl.empty();
      shown.dacl = own.dacl;
      if (!shown.owner.empty() || shown.daclPresent) {
        out += "[" + keyPath + "]\n";
        out += "sddl = " + win::SecurityDescriptorToString(shown) + "\n";
      }
    }
    for (const auto& [childName, child] : node.children) {
      self(self, *child, keyPath + "\\" + child->name);
    }
  };
  walk(walk, *impl_->hklm, impl_->hklm->path);
  walk(walk, *impl_->hku, impl_->hku->path);
  if (out.empty()) return out;
  return "; Key security beyond what each key inherits: its owner and its own entries.\n" + out;
}

// ---- Handle layer
// --------------------------------------------------------------------------------

DWORD Registry::OpenKey(const char* api, const OpenRequest& request, HKEY& result,
                        DWORD* disposition) {
  Process& process = CurrentProcess();
  std::lock_guard lock(impl_->mu);
  DWORD error = 0;
  auto parent = impl_->ResolveLocked(process, request.parent, error);
  if (!parent) return error;
  if ((request.access & kViewFlags) == kViewFlags) return win::ERROR_INVALID_PARAMETER;
  // Without a view flag a subkey is opened in the caller's own view, whatever view the parent
  // handle was opened in; a new handle to the key itself stays where the parent is.
  View view = request.subKey.empty()
                  ? impl_->ChooseView(request.access, parent->view)
                  : impl_->ChooseView(request.access, impl_->DefaultView(process));
  // A way gone before was well formed: its parts are worked out only when they are needed.
  const std::shared_ptr<Impl::Node>* known =
      impl_->walks.Find(parent->node.get(), view, request.subKey);
  Parts parts;
  if (known == nullptr) {
    if (DWORD bad = Impl::TargetParts(*parent, request.subKey, view, parts)) return bad;
  }
  const auto workOutParts = [&] {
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
  if (known != nullptr && (*known != nullptr || !request.create)) {
    if (*known == nullptr) return win::ERROR_FILE_NOT_FOUND;
    node = *known;
    found = parts.size();  // all of them, when the faults had them worked out
  } else {
    workOutParts();
    node = impl_->DeepestLocked(parts, found);
    const bool there = found == parts.size();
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
    if (request.security != nullptr) own = *request.security;
    if (own.owner.empty()) own.owner = process.token.DefaultOwner();
    impl_->StoreSecurityLocked(
        *node, win::REG_OWNER_SECURITY_INFORMATION | win::REG_DACL_SECURITY_INFORMATION, own);
  }
  const DWORD desired = MapKeyAccess(request.access & ~win::MAXIMUM_ALLOWED) |
                        (request.access & win::MAXIMUM_ALLOWED);
  DWORD granted = 0;
  if (!impl_->AccessLocked(*node, process, desired, granted)) {
    return win::ERROR_ACCESS_DENIED;
  }
  auto key = std::make_shared<Impl::OpenKey>();
  key->node = node;
  key->access = granted;
  key->view = view;
  result = impl_->AddHandleLocked(process, std::move(key));
  if (disposition != nullptr) {
    *disposition = created ? win::REG_CREATED_NEW_KEY : win::REG_OPENED_EXISTING_KEY;
  }
  return win::ERROR_SUCCESS;
}

DWORD Registry::CloseKey(HKEY key) {
  Process& process = CurrentProcess();
  std::lock_guard lock(impl_->mu);
  if (PredefinedRoot(key)) {
    DWORD error = 0;
    return impl_->ResolveLocked(process, key, error) ? win::ERROR_SUCCESS : error;
  }
  // The handle is looked up once, and the entry found is the one removed.
  auto& keys = process.Ext<Impl::HandleTable>().keys;
  auto it = keys.find(reinterpret_cast<std::uintptr_t>(key));
  if (key == nullptr || it == keys.end()) return win::ERROR_INVALID_HANDLE;
  if (auto fault = Fault("RegCloseKey", [&] { return it->second->node->Path(); })) return *fault;
  const std::shared_ptr<Impl::OpenKey> open = std::move(it->second);
  keys.erase(it);
  impl_->FireHandleLocked(*open);
  return win::ERROR_SUCCESS;
}

namespace {

// What a handle-based call works on once it has entered: the registry's lock, held until the
// call returns, and the open key; or the error the call fails with.
template <class OpenKey>
struct Entered {
  std::unique_lock<std::mutex> lock;
  std::shared_ptr<OpenKey> open;
  DWORD error = win::ERROR_SUCCESS;
};

// Shared opening of the handle-based calls: takes the registry's lock, resolves the handle, asks
// the faults (about the key's path, or about a value of it when `valueName` is given), and
// checks that the key still exists and that the handle grants `needed`.
template <class Impl>
Entered<typename Impl::OpenKey> Enter(Impl& impl, Process& process, HKEY key, const char* api,
                                      const std::string_view* valueName, DWORD needed) {
  Entered<typename Impl::OpenKey> entered{std::unique_lock(impl.mu), nullptr, 0};
  auto& open = entered.open;
  open = impl.ResolveLocked(process, key, entered.error);
  if (!open) return entered;
  const auto target = [&] {
    return valueName != nullptr ? Impl::ValueTarget(*open->node, *valueName) : open->node->Path();
  };
  if (auto fault = Fault(api, target)) {
    entered.error = *fault;
  } else if (open->node->deleted) {
    entered.error = win::ERROR_KEY_DELETED;
  } else if ((open->access & needed) != needed) {
    entered.error = win::ERROR_ACCESS_DENIED;
  }
  return entered;
}

}  // namespace

DWORD Registry::QueryValue(HKEY key, std::string_view name, RegValue& out) {
  auto [lock, open, error] =
      Enter(*impl_, CurrentProcess(), key, "RegQueryValueEx", &name, win::KEY_QUERY_VALUE);
  if (error) return error;
  auto* entry = open->node->FindValue(name);
  if (entry == nullptr) return win::ERROR_FILE_NOT_FOUND;
  out = entry->second;
  return win::ERROR_SUCCESS;
}

DWORD Registry::SetKeyValue(HKEY key, std::string_view name, RegValue value) {
  auto [lock, open, error] =
      Enter(*impl_, CurrentProcess(), key, "RegSetValueEx", &name, win::KEY_SET_VALUE);
  if (error) return error;
  if (name.size() > win::REG_MAX_VALUE_NAME) return win::ERROR_INVALID_PARAMETER;
  if (open->node->parent == nullptr) return win::ERROR_ACCESS_DENIED;  // a root holds no values
  impl_->SetValueLocked(*open->node, name, std::move(value));
  return win::ERROR_SUCCESS;
}

DWORD Registry::DeleteKeyValue(HKEY key, std::string_view name) {
  auto [lock, open, error] =
      Enter(*impl_, CurrentProcess(), key, "RegDeleteValue", &name, win::KEY_SET_VALUE);
  if (error) return error;
  return impl_->DeleteValueLocked(*open->node, name) ? win::ERROR_SUCCESS
                                                     : win::ERROR_FILE_NOT_FOUND;
}

DWORD Registry::EnumKey(HKEY key, DWORD index, std::string& name, win::ULONGLONG& lastWrite) {
  auto [lock, open, error] =
      Enter(*impl_, CurrentProcess(), key, "RegEnumKeyEx", nullptr, win::KEY_ENUMERATE_SUB_KEYS);
  if (error) return error;
  const auto& children = open->node->children;
  if (index >= children.size()) return win::ERROR_NO_MORE_ITEMS;
  const auto& child = *std::next(children.begin(), index)->second;
  name = child.name;
  lastWrite = static_cast<win::ULONGLONG>(child.lastWrite);
  return win::ERROR_SUCCESS;
}

DWORD Registry::EnumValue(HKEY key, DWORD index, std::string& name, RegValue& value) {
  auto [lock, open, error] =
      Enter(*impl_, CurrentProcess(), key, "RegEnumValue", nullptr, win::KEY_QUERY_VALUE);
  if (error) return error;
  const auto& values = open->node->values;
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
  View view = impl_->ChooseView(viewFlags, impl_->DefaultView(process));
  Parts parts;
  if (subKey.empty()) {
    parts = Impl::PartsOf(*parent->node);
  } else if (DWORD bad = Impl::TargetParts(*parent, subKey, view, parts)) {
    return bad;
  }
  if (auto fault = Fault(api, [&] { return Join(parts); })) return *fault;
  if (parent->node->deleted) return win::ERROR_KEY_DELETED;

  if (subKey.empty()) {
    if (tree) {
      DWORD needed = win::DELETE_ACCESS | win::KEY_ENUMERATE_SUB_KEYS | win::KEY_QUERY_VALUE;
      if ((parent->access & needed) != needed) return win::ERROR_ACCESS_DENIED;
      impl_->ClearLocked(*parent->node);
      return win::ERROR_SUCCESS;
    }
    if ((parent->access & win::DELETE_ACCESS) == 0) return win::ERROR_ACCESS_DENIED;
  }
  auto node = subKey.empty() ? parent->node : impl_->FindLocked(parts);
  if (!node) return win::ERROR_FILE_NOT_FOUND;
  // Roots and the hives below HKEY_USERS stay.
  if (node->parent == nullptr || node->parent == impl_->hku.get()) {
    return win::ERROR_ACCESS_DENIED;
  }
  if (!tree && !node->children.empty()) return win::ERROR_ACCESS_DENIED;
  impl_->DeleteLocked(node);
  return win::ERROR_SUCCESS;
}

DWORD Registry::NotifyChange(HKEY key, bool subtree, DWORD filter, win::HANDLE event) {
  Process& process = CurrentProcess();
  auto [lock, open, error] =
      Enter(*impl_, process, key, "RegNotifyChangeKeyValue", nullptr, win::KEY_NOTIFY);
  if (error) return error;
  if ((filter & kNotifyFilters) == 0 ||
      (filter & ~(kNotifyFilters | win::REG_NOTIFY_THREAD_AGNOSTIC)) != 0) {
    return win::ERROR_INVALID_PARAMETER;
  }
  std::shared_ptr<KObject> object;
  {
    auto kernel = machine_.Lock();
    DWORD granted = 0;
    object = machine_.LookupLocked(process, event, granted);
  }
  if (!object || object->kind() != KObject::Kind::Event) return win::ERROR_INVALID_HANDLE;
  Impl::Watch watch{subtree, filter, std::move(object)};
  if ((filter & win::REG_NOTIFY_THREAD_AGNOSTIC) == 0) {
    // The registration lives as long as the thread that made it: its end signals the event.
    if (SimThread* self = Machine::CurrentThread()) {
      auto kernel = machine_.Lock();
      self->exitHooks.push_back([m = &machine_, over = watch.over, event = watch.event] {
        if (*over) return;
        *over = true;
        static_cast<EventObject&>(*event).signaled = true;
        m->SignalLocked(*event);
      });
    }
  }
  open->watches.push_back(std::move(watch));
  auto& watched = impl_->watched;
  bool listed = std::any_of(watched.begin(), watched.end(),
                            [&](const auto& weak) { return weak.lock() == open; });
  if (!listed) watched.push_back(open);
  return win::ERROR_SUCCESS;
}

DWORD Registry::GetSecurity(HKEY key, win::SecurityDescriptor& out) {
  auto [lock, open, error] =
      Enter(*impl_, CurrentProcess(), key, "RegGetKeySecurity", nullptr, win::READ_CONTROL);
  if (error) return error;
  out = impl_->EffectiveLocked(*open->node);
  return win::ERROR_SUCCESS;
}

DWORD Registry::SetSecurity(HKEY key, DWORD info, const win::SecurityDescriptor& sd) {
  DWORD needed = 0;
  if (info & win::REG_OWNER_SECURITY_INFORMATION) needed |= win::WRITE_OWNER;
  if (info & win::REG_DACL_SECURITY_INFORMATION) needed |= win::WRITE_DAC;
  auto [lock, open, error] =
      Enter(*impl_, CurrentProcess(), key, "RegSetKeySecurity", nullptr, needed);
  if (error) return error;
  if (needed == 0) return win::ERROR_INVALID_PARAMETER;
  impl_->StoreSecurityLocked(*open->node, info, sd);
  impl_->ChangedLocked(*open->node, win::REG_NOTIFY_CHANGE_SECURITY);
  return win::ERROR_SUCCESS;
}

DWORD Registry::QueryInfo(HKEY key, KeyInfo& out) {
  auto [lock, open, error] =
      Enter(*impl_, CurrentProcess(), key, "RegQueryInfoKey", nullptr, win::KEY_QUERY_VALUE);
  if (error) return error;
  const auto& node = *open->node;
  KeyInfo info;
  info.subKeys = static_cast<DWORD>(node.children.size());
  for (const auto& [folded, child] : node.children) {
    info.maxSubKeyLen = std::max<DWORD>(info.maxSubKeyLen, static_cast<DWORD>(child->name.size()));
  }
  info.values = static_cast<DWORD>(node.values.size());
  for (const auto& [name, value] : node.values) {
    info.maxValueNameLen = std::max<DWORD>(info.maxValueNameLen, static_cast<DWORD>(name.size()));
    info.maxValueLen = std::max<DWORD>(info.maxValueLen, static_cast<DWORD>(value.data.size()));
  }
  info.lastWrite = static_cast<win::ULONGLONG>(node.lastWrite);
  out = info;
  return win::ERROR_SUCCESS;
}

}  // namespace sim
