// The registry's key tree and its names: paths split and joined, keys found, created and
// deleted, values set, and the record of ways with the one place that drops it.
#include "sim/registry/registry_impl.h"

#include <array>

#include "sim/kernel/machine.h"
#include "win/common/registry_values.h"

namespace sim {

// ---- Names -------------------------------------------------------------------------------

namespace registry_internal {

namespace {

// Turns registry paths into names, walks or extends a tree of nodes by them, and changes keys and
// values in it. Lookups go through DeepestLocked, or through FindPathLocked, which also remembers
// where a path led; creation adds what DeepestLocked did not find. Each change stamps lastWrite
// and goes to ChangedLocked, which updates versions and fires watches. A parent owns its children,
// while the link back is a raw pointer, so adding or removing a child must also drop the
// remembered walks. The Locked methods expect the registry lock to be held already.
bool IsRootComponent(std::string_view name, std::string_view full, std::string_view brief) {
  return IEquals(name, full) || IEquals(name, brief);
}

}  // namespace

// Appends views into path, so the text must outlive names; on an error the names before the bad
// one stay appended. One trailing backslash is dropped: "A\B\" gives A and B, while "A\\B" fails
// on its empty middle name. An empty path succeeds and adds nothing.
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

// Short and long root names come out as the same constants, which RootOf compares exactly. The
// current user's root becomes two parts, so "HKCU\Software" gives kHku, kInteractiveUserSid and
// "Software".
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

}  // namespace registry_internal

using namespace registry_internal;

// Copies the views into strings that no longer depend on path. When it returns false, parts may
// still hold the names read before the error.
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
  // Lowest byte first: 0x0102 is stored as 02 01 followed by six zero bytes.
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

Registry::Impl::Impl(Machine& m) : machine(m) {
  // Both roots must exist before the skeleton is created, because CreateLocked starts from RootOf
  // and fails without them.
  hklm = MakeRoot(kHklm);
  hku = MakeRoot(kHku);
  // The skeleton every Windows machine has, so that both views of SOFTWARE can be opened.
  bool created = false;
  DWORD error = 0;
  for (const auto& parts : Skeleton()) CreateLocked(parts, false, true, created, error);
}

const std::vector<std::vector<std::string>>& Registry::Impl::Skeleton() {
  static const std::vector<std::vector<std::string>> keys = {
      {std::string(kHklm), "SOFTWARE", std::string(kWow)}, {std::string(kHklm), "SYSTEM"}};
  return keys;
}

std::shared_ptr<Registry::Impl::Node> Registry::Impl::MakeRoot(std::string_view name) {
  auto node = std::make_shared<Node>();
  node->name = name;
  // A node without a parent is read by its path, so a root needs it set from the start.
  node->path = name;
  return node;
}

Ticks Registry::Impl::Now() const {
  // Keys written before started is set carry time 0 and do not read the machine's clock.
  return started ? machine.Now() : 0;
}

const std::shared_ptr<Registry::Impl::Node>* Registry::Impl::RootOf(std::string_view name) const {
  if (name == kHklm) return &hklm;
  if (name == kHku) return &hku;
  return nullptr;
}

// Sets found to the number of leading parts that exist and returns the last of those nodes. For
// HKLM\SOFTWARE\X\Y with no X, found is 2 and the node is SOFTWARE. An unknown root or empty parts
// give null and 0.
template <class Names>
std::shared_ptr<Registry::Impl::Node> Registry::Impl::DeepestLocked(const Names& parts,
                                                                    std::size_t& found) const {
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
std::shared_ptr<Registry::Impl::Node> Registry::Impl::FindLocked(const Names& parts) const {
  std::size_t found = 0;
  std::shared_ptr<Node> node = DeepestLocked(parts, found);
  return found == parts.size() ? node : nullptr;
}

std::shared_ptr<Registry::Impl::Node> Registry::Impl::FindPathLocked(std::string_view path) const {
  std::size_t sep = path.find('\\');
  std::string_view root = path.substr(0, sep);
  std::string_view rest = sep == std::string_view::npos ? std::string_view{} : path.substr(sep + 1);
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
  // Looking up before checking the form is enough, since only paths that passed the checks below
  // are remembered. A hit is copied at once because the pointer leads into the cache.
  if (const auto* known = walks.Find(node.get(), View::Bit64, rest)) return *known;
  const Node* from = node.get();
  // Keeps the text as given, before a trailing backslash is cut, so the same spelling finds the
  // entry next time.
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
  // Misses are not remembered and are walked again each time.
  if (node) walks.Remember(from, View::Bit64, below, node);  // well formed, as opens read it
  return node;
}

template <class Names>
std::shared_ptr<Registry::Impl::Node> Registry::Impl::CreateLocked(const Names& parts,
                                                                   bool isVolatile,
                                                                   bool inheritVolatile,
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

// Adds parts[from] onwards, one level per turn, below node. If the depth limit stops it midway,
// the keys already added remain and created is true. With nothing left to add it succeeds with
// created false, which is how an existing key is told from a new one.
template <class Names>
std::shared_ptr<Registry::Impl::Node> Registry::Impl::AddMissingLocked(
    std::shared_ptr<Node> node, const Names& parts, std::size_t from, bool isVolatile,
    bool inheritVolatile, bool& created, DWORD& error) {
  created = false;
  for (std::size_t i = from; i < parts.size(); ++i) {
    if (node->depth + 1 > kMaxKeyDepth) {
      error = win::ERROR_INVALID_PARAMETER;
      return nullptr;
    }
    bool childVolatile = isVolatile;
    // A stable key never goes below a volatile one: the request is refused or, with
    // inheritVolatile, the child becomes volatile too.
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
    // ChangedLocked below counts again, so the parent ends up one ahead: from changes 10, the
    // child gets 11 and the parent and its ancestors 12.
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

void Registry::Impl::DeleteLocked(const std::shared_ptr<Node>& node) {
  // Read first, because MarkDeletedLocked clears the link. Roots and keys already deleted have no
  // parent and are left alone.
  Node* parent = node->parent;
  if (parent == nullptr) return;
  MarkDeletedLocked(*node);
  // ClearLocked passes a reference to the entry in this very map, so node must not be used after
  // the erase.
  parent->children.erase(node->name);
  TreeChangedLocked();
  parent->lastWrite = Now();
  ChangedLocked(*parent, win::REG_NOTIFY_CHANGE_NAME);
}

void Registry::Impl::MarkDeletedLocked(Node& node) {
  // The path is saved while the parent link still exists; PartsOf relies on it once the link is
  // cut.
  node.path = node.Path();
  node.deleted = true;
  SecurityChangedLocked();  // a deleted key inherits nothing
  FireOnKeyLocked(&node);
  // Every key below is marked too, so watches on descendants also fire and open handles to them
  // see deleted.
  for (auto& [name, child] : node.children) MarkDeletedLocked(*child);
  node.children.clear();
  // The node can outlive its parent while something still holds it, and the raw pointer would then
  // dangle.
  node.parent = nullptr;
}

// Takes the first child anew each turn, since DeleteLocked removes it from the map. Each direct
// subkey reports its own name change, but all values together report one change, and none if there
// were no values.
void Registry::Impl::ClearLocked(Node& node) {
  while (!node.children.empty()) DeleteLocked(node.children.begin()->second);
  if (!node.values.empty()) {
    node.ClearValues();
    node.lastWrite = Now();
    ChangedLocked(node, win::REG_NOTIFY_CHANGE_LAST_SET);
  }
}

void Registry::Impl::SetValueLocked(Node& node, std::string_view valueName, RegValue value) {
  if (auto* existing = node.FindValue(valueName)) {
    existing->second = std::move(value);
  } else {
    node.AddValue(valueName, std::move(value));
  }
  node.lastWrite = Now();
  // Reported even when the new data equals the old.
  ChangedLocked(node, win::REG_NOTIFY_CHANGE_LAST_SET);
}

// A missing value returns false and leaves lastWrite, versions and watches untouched.
bool Registry::Impl::DeleteValueLocked(Node& node, std::string_view valueName) {
  if (!node.RemoveValue(valueName)) return false;
  node.lastWrite = Now();
  ChangedLocked(node, win::REG_NOTIFY_CHANGE_LAST_SET);
  return true;
}

// The result holds views into the names and paths of the nodes, so it is valid only while those
// nodes live and keep their text.
Parts Registry::Impl::PartsOf(const Node& node) {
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
  // Fills from the back while climbing: for HKLM\SOFTWARE\A at depth 2, A goes to index 2,
  // SOFTWARE to 1 and the root's path to 0.
  for (std::size_t i = node.depth + 1; i-- > 0 && n != nullptr; n = n->parent) {
    parts[i] = n->parent == nullptr ? n->path : n->name;
  }
  return parts;
}

// An empty value name leaves the key's path with a trailing backslash.
std::string Registry::Impl::ValueTarget(const Node& node, std::string_view valueName) {
  std::string target = node.Path();
  target += '\\';
  target.append(valueName);
  return target;
}

// The kinds of key paths the rooms hand the tree: views of names, names, and a root with a
// hive's name.
template std::shared_ptr<Registry::Impl::Node> Registry::Impl::FindLocked(const Parts&) const;
// The template bodies are in this source file, so other sources can link only to the
// instantiations listed here; a new type of Names needs its own line.
template std::shared_ptr<Registry::Impl::Node> Registry::Impl::FindLocked(
    const std::vector<std::string>&) const;
template std::shared_ptr<Registry::Impl::Node> Registry::Impl::CreateLocked(const Parts&, bool,
                                                                            bool, bool&, DWORD&);
template std::shared_ptr<Registry::Impl::Node> Registry::Impl::CreateLocked(
    const std::vector<std::string>&, bool, bool, bool&, DWORD&);
template std::shared_ptr<Registry::Impl::Node> Registry::Impl::CreateLocked(
    const std::array<std::string_view, 2>&, bool, bool, bool&, DWORD&);
template std::shared_ptr<Registry::Impl::Node> Registry::Impl::DeepestLocked(const Parts&,
                                                                             std::size_t&) const;
template std::shared_ptr<Registry::Impl::Node> Registry::Impl::AddMissingLocked(
    std::shared_ptr<Node>, const Parts&, std::size_t, bool, bool, bool&, DWORD&);

// ---- Where paths lead ------------------------------------------------------------------

const std::shared_ptr<Registry::Impl::Node>* Registry::Impl::Walks::Find(
    const Node* from, View view, std::string_view path) const {
  // The returned pointer is valid only until the cache is next cleared, which Remember may also
  // do.
  auto it = ways_.find(Probe{from, view, path});
  return it == ways_.end() ? nullptr : &it->second;
}

void Registry::Impl::Walks::Remember(const Node* from, View view, std::string_view path,
                                     std::shared_ptr<Node> to) {
  // A full cache is emptied whole instead of dropping single entries; the lost walks are simply
  // found again.
  if (ways_.size() >= kMaxWalks) ways_.clear();
  ways_.emplace(Way{from, view, std::string(path)}, std::move(to));
}

void Registry::Impl::Walks::Clear() {
  ways_.clear();
}

// Must follow every change to a children map. Entries are keyed by raw node pointers and also keep
// their targets alive, so a stale one could return a deleted key.
void Registry::Impl::TreeChangedLocked() {
  walks.Clear();
}

}  // namespace sim
