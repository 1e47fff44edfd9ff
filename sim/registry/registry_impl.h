// Inside of the machine's registry, shared by the rooms that make up Registry:
//   registry.cpp           construction, the control side's keys and values, the handle table
//                          and the handle layer's opens, closes, values and deletes
//   registry_tree.cpp      the key tree and its names: nodes, paths, creation and deletion,
//                          values, and the record of ways (Walks) with its invalidation
//   registry_views.cpp     views and redirection: which half of HKLM\SOFTWARE a request sees
//   registry_security.cpp  key security: hive defaults, the effective descriptor (kept per key
//                          until any descriptor changes), access checks, and the calls that read
//                          and set it
//   registry_notify.cpp    change notifications: arming (RegNotifyChangeKeyValue) and firing
//   registry_files.cpp     load and save: registry.reg, registry-security.ini and the dump
//
// Locking: every piece of registry state (the tree, the handle tables, the armed notifications)
// is guarded by Impl::mu. Signalling a notification's event takes the kernel lock while mu is
// held; the kernel never calls into the registry, so the order is always mu, then kernel. A
// function whose name ends in "Locked" runs with mu held.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sim/kernel/case_fold.h"
#include "sim/kernel/machine.h"
#include "sim/registry/registry.h"
#include "win/error.h"
#include "win/registry.h"

namespace sim {

namespace registry_internal {

using win::DWORD;
using win::HKEY;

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

// A key path as its names: views into the keys' own names and the caller's text, valid while the
// registry's lock is held.
using Parts = std::vector<std::string_view>;

// ---- Names and values (registry_tree.cpp) ----

// Appends the names of a relative key path ("A\B\", trailing separator allowed) to `names`.
DWORD SplitRelative(std::string_view path, Parts& names);

// Splits an absolute control-side path into its canonical root and names, as views of the text
// and of the roots' names; false when the root is unknown or a name is empty or too long.
bool SplitRegistryPathViews(std::string_view path, Parts& parts);

template <class Names>
std::string Join(const Names& parts) {
  std::string path;
  for (const auto& part : parts) {
    if (!path.empty()) path += '\\';
    path += part;
  }
  return path;
}

// ---- Views (registry_views.cpp) ----

// A 32-bit view sees HKLM\SOFTWARE\Wow6432Node where it asks for HKLM\SOFTWARE.
void ApplyView(Parts& parts, View view);

// ---- Security (registry_security.cpp) ----

// The rights a request asks for as key rights: view flags dropped, generic rights mapped.
DWORD MapKeyAccess(DWORD access);

}  // namespace registry_internal

struct Registry::Impl {
  using HKEY = win::HKEY;
  using Parts = registry_internal::Parts;
  using View = registry_internal::View;

  struct Node {
    std::string name;
    // The full physical path of a root, and of a deleted key as it was when it went; a live key
    // has its path through its parents (Path()).
    std::string path;
    Node* parent = nullptr;  // null for a root and for a deleted key
    std::size_t depth = 0;   // keys between it and its root
    // Names without case. Keys are added and removed only by AddMissingLocked and
    // DeleteLocked, which drop the record of ways (TreeChangedLocked).
    std::map<std::string, std::shared_ptr<Node>, registry_internal::FoldedLess> children;
    std::vector<std::pair<std::string, RegValue>> values;  // in creation order
    // Positions in `values` by name, kept once a key holds many values.
    std::unordered_map<std::string, std::size_t, registry_internal::FoldedHasher,
                       registry_internal::FoldedEqual>
        valueIndex;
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

  // Programs open the same few paths again and again: an open that has gone a way before takes
  // the key from here instead of splitting the path and walking the tree again. Kept by the key
  // the path starts from, the view and the path as written (a path that is not well formed is
  // never kept); emptied whenever a key is added or removed anywhere (TreeChangedLocked), the
  // only change that can make a path lead elsewhere, and when it holds kMaxWalks.
  class Walks {
   public:
    // The key the path led to (null: none there), or null when it has not been gone yet.
    const std::shared_ptr<Node>* Find(const Node* from, View view, std::string_view path) const;
    void Remember(const Node* from, View view, std::string_view path, std::shared_ptr<Node> to);
    void Clear();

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

  // ---- The tree and its names (registry_tree.cpp) ----

  explicit Impl(Machine& m);
  static const std::vector<std::vector<std::string>>& Skeleton();
  static std::shared_ptr<Node> MakeRoot(std::string_view name);
  Ticks Now() const;
  const std::shared_ptr<Node>* RootOf(std::string_view name) const;

  // The deepest key of `parts` (a root's name, then names: strings or views) that exists, null
  // when the root is unknown; `found` receives how many of the parts lead to it. The templates
  // take Parts, a std::vector<std::string> and a root with one name (std::array).
  template <class Names>
  std::shared_ptr<Node> DeepestLocked(const Names& parts, std::size_t& found) const;
  template <class Names>
  std::shared_ptr<Node> FindLocked(const Names& parts) const;
  // Finds a key by its absolute control-side path, reading the names in place.
  std::shared_ptr<Node> FindPathLocked(std::string_view path) const;

  // Creates the missing keys of `parts`. `inheritVolatile`: a key created under a volatile key
  // becomes volatile (control side); otherwise that is refused, as Windows does.
  template <class Names>
  std::shared_ptr<Node> CreateLocked(const Names& parts, bool isVolatile, bool inheritVolatile,
                                     bool& created, DWORD& error);
  // Creates the keys parts[from...] below `node`, the key parts[0...from-1] lead to, where none
  // of them exists yet.
  template <class Names>
  std::shared_ptr<Node> AddMissingLocked(std::shared_ptr<Node> node, const Names& parts,
                                         std::size_t from, bool isVolatile, bool inheritVolatile,
                                         bool& created, DWORD& error);
  // Removes a key with its subtree. Notifications armed on any removed key fire; the parent
  // reports a name change.
  void DeleteLocked(const std::shared_ptr<Node>& node);
  void MarkDeletedLocked(Node& node);
  // Empties a key: its subkeys and values go.
  void ClearLocked(Node& node);
  void SetValueLocked(Node& node, std::string_view valueName, RegValue value);
  bool DeleteValueLocked(Node& node, std::string_view valueName);

  // A key was added or removed.
  void TreeChangedLocked();

  static Parts PartsOf(const Node& node);
  static std::string ValueTarget(const Node& node, std::string_view valueName);

  // ---- Views and redirection (registry_views.cpp) ----

  View DefaultView(const Process& process) const;
  bool Is64BitOs() const;
  // The view a request asks for, given the handle it goes through. Explicit flags are ignored
  // on a 32-bit system, which has one view only.
  View ChooseView(DWORD access, View fallback) const;
  // Resolves `subKey` below an open key in a view: the physical path parts.
  static DWORD TargetParts(const OpenKey& parent, std::string_view subKey, View view, Parts& parts);

  // ---- Security (registry_security.cpp) ----

  // The descriptor that applies to a key: its owner (its own, else its parent's), its own
  // entries first, then what its parent passes on to subkeys (marked inherited). Worked out once
  // per key and kept until a descriptor changes: an open checks access on it, and building it
  // from every ancestor's entries cost more than all the rest of the open.
  const win::SecurityDescriptor& EffectiveLocked(const Node& node) const;
  win::SecurityDescriptor WorkOutEffectiveLocked(const Node& node) const;
  // A key's own part with what `parentSd` passes on to it.
  static win::SecurityDescriptor Inherit(const Node& node, const win::SecurityDescriptor& parentSd);
  // Every key's effective descriptor is worked out again: one key's own descriptor changed (and
  // with it what its subtree inherits), or a key left the tree. Rare enough that dropping them
  // all costs less than knowing which.
  void SecurityChangedLocked();
  // Whether `process` may have `desired` on the key; `granted` receives the rights it gets.
  bool AccessLocked(const Node& node, const Process& process, DWORD desired, DWORD& granted) const;
  // Stores a descriptor's parts named in `info` as the key's own.
  void StoreSecurityLocked(Node& node, DWORD info, const win::SecurityDescriptor& given);

  // ---- Notifications (registry_notify.cpp) ----

  static bool IsWithin(const Node* node, const Node* ancestor);
  // Fires (and disarms) every armed watch that `pick` selects.
  template <class Pick>
  void FireLocked(Pick pick);
  void ChangedLocked(const Node& node, DWORD filter);
  void FireOnKeyLocked(const Node* node);
  void FireHandleLocked(OpenKey& key);
  void SignalLocked(const std::vector<Watch>& watches);

  // ---- Handles (registry.cpp) ----

  std::shared_ptr<OpenKey> ResolveLocked(Process& process, HKEY key, DWORD& error);
  HKEY AddHandleLocked(Process& process, std::shared_ptr<OpenKey> key);

  // What a handle-based call works on once it has entered: the registry's lock, held until the
  // call returns, and the open key; or the error the call fails with.
  struct Entered {
    std::unique_lock<std::mutex> lock;
    std::shared_ptr<OpenKey> open;
    DWORD error = win::ERROR_SUCCESS;
  };
  // Shared opening of the handle-based calls: takes the registry's lock, resolves the handle,
  // asks the faults (about the key's path, or about a value of it when `valueName` is given), and
  // checks that the key still exists and that the handle grants `needed`.
  Entered Enter(Process& process, HKEY key, const char* api, const std::string_view* valueName,
                DWORD needed);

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

}  // namespace sim
