// The machine's files: the tree, path rules, inheritance, the control side and the profile's
// fs/ folder.
#include "sim/files/filesystem.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "base/format.h"
#include "sim/files/filesystem_impl.h"
#include "sim/kernel/case_fold.h"
#include "sim/kernel/machine.h"
#include "sim/profiles/folder_image.h"
#include "win/error.h"
#include "win/files.h"
#include "win/process.h"

namespace sim {

namespace {

namespace stdfs = std::filesystem;

// What the control side and a profile may set: the stored attributes, and the mark of a
// reparse point (a link someone placed; the machine reports it but does not follow it).
constexpr win::DWORD kStoredAttributes = win::FILE_ATTRIBUTE_READONLY | win::FILE_ATTRIBUTE_HIDDEN |
                                         win::FILE_ATTRIBUTE_SYSTEM |
                                         win::FILE_ATTRIBUTE_REPARSE_POINT;

bool IsSeparator(char c) {
  return c == '\\' || c == '/';
}

// The cast keeps bytes of 128 and above positive. With a signed char they would be negative,
// compare as less than 32, and non-ASCII names would be refused.
bool BadNameChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 32 || c == '<' || c == '>' || c == ':' || c == '"' || c == '|' || c == '?' || c == '*';
}

win::Ace MakeAce(win::BYTE flags, win::DWORD mask, std::string_view sid) {
  win::Ace ace;
  ace.type = win::ACCESS_ALLOWED_ACE_TYPE;
  ace.flags = flags;
  ace.mask = mask;
  ace.sid = std::string(sid);
  return ace;
}

constexpr win::BYTE kOiCi = win::OBJECT_INHERIT_ACE | win::CONTAINER_INHERIT_ACE;
constexpr win::DWORD kReadExecute = 0x001200A9;
// ALL APPLICATION PACKAGES and ALL RESTRICTED APPLICATION PACKAGES.
constexpr std::string_view kAllAppPackagesSid = "S-1-15-2-1";
constexpr std::string_view kAllRestrictedAppPackagesSid = "S-1-15-2-2";

// Builds the descriptor only. The flag that stops inheritance is the node's protectedDacl, which
// the caller sets separately.
win::SecurityDescriptor Protected(std::string_view owner, std::vector<win::Ace> dacl) {
  win::SecurityDescriptor sd;
  sd.owner = std::string(owner);
  sd.daclPresent = true;
  sd.dacl = std::move(dacl);
  return sd;
}

// Inherited entries are dropped here before fresh ones are appended, so recomputing inheritance
// repeatedly does not pile up duplicates.
std::vector<win::Ace> ExplicitEntries(const std::vector<win::Ace>& dacl) {
  std::vector<win::Ace> out;
  for (const win::Ace& ace : dacl) {
    if ((ace.flags & win::INHERITED_ACE) == 0) out.push_back(ace);
  }
  return out;
}

}  // namespace

// ---- Paths -----------------------------------------------------------------------------------

bool ParseWindowsPath(std::string_view path, std::string_view currentDirectory, ParsedPath& out,
                      win::DWORD& error) {
  // Slashes are unified before the prefix tests, so "//?/C:/x" is recognised too. The "\\?\" and
  // "\\.\" tests must come before the plain "\\" test, which would otherwise turn both away as
  // network paths.
  std::string p(path);
  std::replace(p.begin(), p.end(), '/', '\\');
  if (p.rfind("\\\\?\\", 0) == 0) {
    p.erase(0, 4);
    // With the prefix gone, "\\?\UNC\server\share" begins with "unc\" in some letter case. It
    // names a network share, so it gets the same error as "\\server\share".
    if (p.size() >= 4 && Lower(p.substr(0, 4)) == "unc\\") {
      error = win::ERROR_BAD_NETPATH;
      return false;
    }
  } else if (p.rfind("\\\\.\\", 0) == 0) {
    // A device name is kept as it stands after the prefix: it is not split, has no drive, and its
    // dots are not resolved. Callers must check the device flag before using drive or parts.
    ParsedPath device;
    device.device = true;
    device.deviceName = p.substr(4);
    if (device.deviceName.empty()) {
      error = win::ERROR_INVALID_NAME;
      return false;
    }
    out = std::move(device);
    return true;
  } else if (p.rfind("\\\\", 0) == 0) {
    error = win::ERROR_BAD_NETPATH;
    return false;
  }
  if (p.empty()) {
    error = win::ERROR_PATH_NOT_FOUND;
    return false;
  }

  ParsedPath base;
  bool haveBase = false;
  auto loadBase = [&]() -> bool {
    // Without a current directory, relative paths start at the root of C. The recursive call below
    // passes an empty one, so the recursion goes one level deep at most.
    if (currentDirectory.empty()) {
      base.drive = 'C';
      return true;
    }
    // The reason a current directory fails to parse is discarded; the caller sees path not found,
    // because the path it passed is not the one at fault.
    win::DWORD ignored = 0;
    if (!ParseWindowsPath(currentDirectory, {}, base, ignored) || base.device) {
      error = win::ERROR_PATH_NOT_FOUND;
      return false;
    }
    haveBase = true;
    return true;
  };

  ParsedPath result;
  std::string rest;
  // Drive letters are stored in upper case because that is the key used in the drives map. With
  // the current directory C:\Users, "c:a" gives drive C and parts Users, a; with D:\Users it gives
  // drive C and part a alone.
  if (p.size() >= 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':') {
    result.drive = static_cast<char>(std::toupper(static_cast<unsigned char>(p[0])));
    rest = p.substr(2);
    if (rest.empty() || rest[0] != '\\') {
      // "C:name": relative to the current directory when it is on that drive.
      if (!loadBase()) return false;
      if (haveBase && base.drive == result.drive) result.parts = base.parts;
    }
  } else {
    if (!loadBase()) return false;
    result.drive = base.drive;
    // "\a" takes just the drive from the current directory, while "a" takes its folder as well.
    if (p[0] != '\\') result.parts = base.parts;
    rest = p;
  }

  std::size_t start = 0;
  // The bound is inclusive so that an empty rest or a trailing separator yields one last empty
  // part, which is skipped. "\a\\b\" produces the pieces "", a, "", b, "" and leaves a and b.
  while (start <= rest.size()) {
    std::size_t end = start;
    while (end < rest.size() && !IsSeparator(rest[end])) ++end;
    std::string part = rest.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // At the root ".." has nothing to remove and stays there, so "C:\..\a" is C:\a.
      if (!result.parts.empty()) result.parts.pop_back();
      continue;
    }
    // Windows drops trailing dots and spaces of a name.
    while (!part.empty() && (part.back() == '.' || part.back() == ' ')) part.pop_back();
    // A name made of dots alone, such as "...", has nothing left after trimming and is ignored
    // rather than refused.
    if (part.empty()) continue;
    // The drive's own colon was cut off above, so a further colon, as in "C:\a:b", is an invalid
    // name.
    if (std::any_of(part.begin(), part.end(), BadNameChar)) {
      error = win::ERROR_INVALID_NAME;
      return false;
    }
    result.parts.push_back(std::move(part));
  }
  // The caller's out is written only on success; on failure just error is set.
  out = std::move(result);
  return true;
}

// Rewrites the second part of an already parsed path in place, as a 32-bit process on a 64-bit
// machine sees it: C:\Windows\System32\a.dll becomes C:\Windows\SysWOW64\a.dll. Parsing must come
// first, so that ".." and trailing dots cannot hide the folder name.
void RedirectWow64(const Process& process, ParsedPath& path) {
  if (path.device || path.drive != 'C' || path.parts.size() < 2 ||
      !IEquals(path.parts[0], "Windows")) {
    return;
  }
  const Machine* machine = Machine::CurrentOrNull();
  if (machine == nullptr || machine->os.architecture == win::PROCESSOR_ARCHITECTURE_INTEL ||
      !process.startInfo.is32Bit) {
    return;
  }
  std::string& system = path.parts[1];
  // Sysnative is how a 32-bit process reaches the real System32. Returning at once keeps the new
  // name from being redirected by the test that follows.
  if (IEquals(system, "Sysnative")) {
    system = "System32";
    return;
  }
  if (!IEquals(system, "System32")) return;
  // These subfolders are shared by both views and stay in System32. Under drivers only etc is
  // exempt: drivers\etc\hosts is left alone, but drivers\a.sys is redirected.
  if (path.parts.size() >= 3) {
    const std::string& below = path.parts[2];
    for (const char* shared : {"catroot", "catroot2", "DriverStore", "LogFiles", "spool"}) {
      if (IEquals(below, shared)) return;
    }
    if (IEquals(below, "drivers") && path.parts.size() >= 4 && IEquals(path.parts[3], "etc")) {
      return;
    }
  }
  system = "SysWOW64";
}

std::string PathOf(const FsNode& node) {
  std::vector<const FsNode*> chain;
  const FsNode* current = &node;
  // Parents are weak references, so hold keeps the current ancestor alive while it is read. The
  // raw pointers in chain still rely on the tree staying in place, so the caller must keep it from
  // changing.
  std::shared_ptr<FsNode> hold;
  while (current != nullptr) {
    chain.push_back(current);
    hold = current->parent.lock();
    current = hold.get();
  }
  const FsNode* root = chain.back();
  std::string out;
  // The top of the chain may have no drive letter, for instance when a node's former parent no
  // longer exists; the path then starts with "?:\".
  out += root->drive != 0 ? root->drive : '?';
  out += ":\\";
  // The chain runs from the node up to the root, so it is walked backwards, past the root. For a
  // root itself the loop does nothing and the result is "C:\", with its backslash.
  for (auto it = chain.rbegin() + 1; it != chain.rend(); ++it) {
    if (out.back() != '\\') out += '\\';
    out += (*it)->name;
  }
  return out;
}

// ---- Security inheritance ----------------------------------------------------------------

win::SecurityDescriptor InheritFrom(const FsNode& parent, bool directory,
                                    const std::string& ownerSid) {
  win::SecurityDescriptor sd;
  sd.owner = ownerSid;
  // A parent without an access list gives a child without one. That differs from a parent whose
  // list has nothing inheritable: its child has a list that is present but empty.
  if (!parent.security.daclPresent) return sd;
  sd.daclPresent = true;
  const win::GenericMapping mapping = win::FileGenericMapping();
  const std::string creatorOwner(win::SID_CREATOR_OWNER);
  for (const win::Ace& ace : parent.security.dacl) {
    const bool oi = (ace.flags & win::OBJECT_INHERIT_ACE) != 0;
    const bool ci = (ace.flags & win::CONTAINER_INHERIT_ACE) != 0;
    const bool np = (ace.flags & win::NO_PROPAGATE_INHERIT_ACE) != 0;
    const bool isCreatorOwner = ace.sid == creatorOwner;
    // A file takes the entries marked for objects. Nothing lies below it, so the inheritance
    // flags, inherit-only among them, are replaced by the inherited mark and the entry takes
    // effect on the file.
    if (!directory) {
      if (!oi) continue;
      win::Ace entry = ace;
      entry.flags = win::INHERITED_ACE;
      entry.mask = win::MapGenericMask(ace.mask, mapping);
      if (isCreatorOwner) entry.sid = ownerSid;
      sd.dacl.push_back(entry);
      continue;
    }
    if (ci) {
      // Effective on the folder itself.
      win::Ace effective = ace;
      effective.mask = win::MapGenericMask(ace.mask, mapping);
      // The creator-owner placeholder is split in two. One entry names the real owner and applies
      // to this folder; the other keeps the placeholder and the unmapped mask, inherit-only, so
      // each deeper level can put in its own owner. ProgramData's GENERIC_ALL entry thus gives a
      // new subfolder full file access for its owner plus a carried GENERIC_ALL.
      if (isCreatorOwner) {
        effective.sid = ownerSid;
        effective.flags = win::INHERITED_ACE;
        sd.dacl.push_back(effective);
        if (!np) {
          win::Ace carried = ace;
          carried.flags = static_cast<win::BYTE>((ace.flags & kOiCi) | win::INHERIT_ONLY_ACE |
                                                 win::INHERITED_ACE);
          sd.dacl.push_back(carried);
        }
        continue;
      }
      // Inherit-only is dropped because the entry now applies to this folder. An entry marked
      // no-propagate also loses its object and container flags, so it ends at this level.
      effective.flags = static_cast<win::BYTE>(win::INHERITED_ACE | (np ? 0 : (ace.flags & kOiCi)));
      // A mask without generic bits is the same before and after mapping, and one entry can serve
      // both this folder and those below. Otherwise it takes two: a mapped one for the folder and
      // the original, inherit-only, for its children.
      if (!np && ace.mask != effective.mask) {
        // Generic rights stay generic on the entry that is passed on.
        win::Ace own = effective;
        own.flags = win::INHERITED_ACE;
        sd.dacl.push_back(own);
        win::Ace carried = ace;
        carried.flags = static_cast<win::BYTE>((ace.flags & kOiCi) | win::INHERIT_ONLY_ACE |
                                               win::INHERITED_ACE);
        sd.dacl.push_back(carried);
        continue;
      }
      sd.dacl.push_back(effective);
    } else if (oi && !np) {
      // Only carried on to the files below.
      win::Ace carried = ace;
      // Inherit-only keeps the entry from granting anything on the folder itself. Keeping the
      // object flag lets deeper folders carry it further until it reaches files.
      carried.flags = static_cast<win::BYTE>(win::OBJECT_INHERIT_ACE | win::INHERIT_ONLY_ACE |
                                             win::INHERITED_ACE);
      sd.dacl.push_back(carried);
    }
  }
  return sd;
}

// Works from the top down, because a child's rebuilt list is what its own children inherit from. A
// protected child keeps its list, but the walk still enters it so that its descendants are
// refreshed. The node passed in is not changed.
void PropagateInheritance(FsNode& node) {
  for (auto& [key, child] : node.children) {
    if (!child->protectedDacl) {
      std::vector<win::Ace> dacl = ExplicitEntries(child->security.dacl);
      const win::SecurityDescriptor inherited =
          InheritFrom(node, child->directory, child->security.owner);
      const bool hadExplicit = !dacl.empty();
      // The child's own entries go before the inherited ones, the order Windows uses, so an
      // explicit entry is met first in an access check.
      dacl.insert(dacl.end(), inherited.dacl.begin(), inherited.dacl.end());
      child->security.dacl = std::move(dacl);
      child->security.daclPresent = inherited.daclPresent || hadExplicit;
    }
    if (child->directory) PropagateInheritance(*child);
  }
}

// ---- Tree ------------------------------------------------------------------------------------

FsState::Found FsState::FindLocked(const ParsedPath& path) const {
  Found found;
  auto drive = drives.find(path.drive);
  if (drive == drives.end()) {
    found.error = win::ERROR_PATH_NOT_FOUND;
    return found;
  }
  std::shared_ptr<FsNode> current = drive->second;
  if (path.parts.empty()) {
    found.node = current;
    return found;
  }
  for (std::size_t i = 0; i + 1 < path.parts.size(); ++i) {
    auto child = current->children.find(FoldName(path.parts[i]));
    if (child == current->children.end() || !child->second->directory) {
      found.error = win::ERROR_PATH_NOT_FOUND;
      return found;
    }
    current = child->second;
  }
  found.parent = current;
  found.leaf = path.parts.back();
  auto leaf = current->children.find(FoldName(found.leaf));
  if (leaf != current->children.end()) found.node = leaf->second;
  return found;
}

// The caller holds the state's lock, or owns a tree no one else can see, as LoadFolder does. A
// relative path is taken from C:\, since no current directory is passed.
std::shared_ptr<FsNode> FsState::NodeLocked(const std::string& controlPath) const {
  ParsedPath parsed;
  win::DWORD error = 0;
  if (!ParseWindowsPath(controlPath, {}, parsed, error) || parsed.device) return nullptr;
  Found found = FindLocked(parsed);
  return found.error == 0 ? found.node : nullptr;
}

std::shared_ptr<FsNode> FsState::AddChildLocked(const std::shared_ptr<FsNode>& parent,
                                                const std::string& name, bool directory,
                                                const std::string& ownerSid,
                                                const win::SecurityDescriptor* given) {
  auto node = std::make_shared<FsNode>();
  node->name = name;
  node->directory = directory;
  node->parent = parent;
  if (given != nullptr) {
    // As Windows makes it: the given entries, and after them, unless the descriptor is
    // protected, what the folder passes on.
    node->security = *given;
    if (node->security.owner.empty()) node->security.owner = ownerSid;
    node->protectedDacl = given->Protected();
    node->security.SetProtected(false);
    if (given->daclPresent && !given->Protected()) {
      std::vector<win::Ace> dacl = ExplicitEntries(given->dacl);
      const win::SecurityDescriptor inherited =
          InheritFrom(*parent, directory, node->security.owner);
      dacl.insert(dacl.end(), inherited.dacl.begin(), inherited.dacl.end());
      node->security.dacl = std::move(dacl);
    }
  } else {
    node->security = InheritFrom(*parent, directory, ownerSid);
  }
  parent->children[FoldName(name)] = node;
  return node;
}

std::shared_ptr<FsNode> FsState::MakeFoldersLocked(const std::string& controlPath) {
  ParsedPath parsed;
  win::DWORD error = 0;
  if (!ParseWindowsPath(controlPath, {}, parsed, error) || parsed.device) return nullptr;
  auto& root = drives[parsed.drive];
  if (!root) {
    root = std::make_shared<FsNode>();
    root->directory = true;
    root->drive = parsed.drive;
  }
  std::shared_ptr<FsNode> current = root;
  for (const std::string& part : parsed.parts) {
    auto child = current->children.find(FoldName(part));
    if (child == current->children.end()) {
      current = AddChildLocked(current, part, true, current->security.owner, nullptr);
    } else if (!child->second->directory) {
      return nullptr;
    } else {
      current = child->second;
    }
  }
  return current;
}

// ---- Control side ------------------------------------------------------------------------------

namespace {

// The folders every Windows has, with their usual access lists.
void BuildStandardLayout(FsState& state, const std::string& userName) {
  const std::string_view sy = win::SID_LOCAL_SYSTEM;
  const std::string_view ba = win::SID_BUILTIN_ADMINISTRATORS;
  const std::string_view bu = win::SID_BUILTIN_USERS;
  const win::DWORD all = win::FILE_ALL_ACCESS;
  const auto systemFolder = Protected(
      sy, {MakeAce(kOiCi, all, sy), MakeAce(kOiCi, all, ba), MakeAce(kOiCi, kReadExecute, bu)});
  auto profileFolder = [&](std::string_view owner) {
    return Protected(
        sy, {MakeAce(kOiCi, all, sy), MakeAce(kOiCi, all, ba), MakeAce(kOiCi, all, owner)});
  };
  auto protect = [&](const std::string& path, const win::SecurityDescriptor& sd) {
    auto node = state.MakeFoldersLocked(path);
    node->security = sd;
    node->protectedDacl = true;
    PropagateInheritance(*node);
  };

  protect("C:\\", systemFolder);
  protect("C:\\Windows", systemFolder);
  // Windows 10's: TrustedInstaller owns the folders; the system and the administrators may
  // modify them and own what they hold, whoever adds something owns it, users and app packages
  // read and run.
  const win::BYTE inheritOnly = kOiCi | win::INHERIT_ONLY_ACE;
  const win::DWORD modify = 0x001301BF;
  const win::DWORD readRun = win::GENERIC_READ | win::GENERIC_EXECUTE;
  const std::string_view ti = win::SID_TRUSTED_INSTALLER;
  const auto programFiles = Protected(
      ti, {MakeAce(0, all, ti),
           MakeAce(win::CONTAINER_INHERIT_ACE | win::INHERIT_ONLY_ACE, win::GENERIC_ALL, ti),
           MakeAce(0, modify, sy), MakeAce(inheritOnly, win::GENERIC_ALL, sy),
           MakeAce(0, modify, ba), MakeAce(inheritOnly, win::GENERIC_ALL, ba),
           MakeAce(0, kReadExecute, bu), MakeAce(inheritOnly, readRun, bu),
           MakeAce(inheritOnly, win::GENERIC_ALL, win::SID_CREATOR_OWNER),
           MakeAce(0, kReadExecute, kAllAppPackagesSid),
           MakeAce(inheritOnly, readRun, kAllAppPackagesSid),
           MakeAce(0, kReadExecute, kAllRestrictedAppPackagesSid),
           MakeAce(inheritOnly, readRun, kAllRestrictedAppPackagesSid)});
  for (const char* folder : {"C:\\Program Files", "C:\\Program Files (x86)"}) {
    protect(folder, programFiles);
  }
  state.MakeFoldersLocked("C:\\Windows\\System32");
  state.MakeFoldersLocked("C:\\Windows\\SysWOW64");
  // Everyone may add folders to ProgramData; their creator owns them.
  protect("C:\\ProgramData",
          Protected(
              sy, {MakeAce(kOiCi, all, sy), MakeAce(kOiCi, all, ba),
                   MakeAce(kOiCi | win::INHERIT_ONLY_ACE, win::GENERIC_ALL, win::SID_CREATOR_OWNER),
                   MakeAce(kOiCi, kReadExecute, bu),
                   MakeAce(win::CONTAINER_INHERIT_ACE,
                           win::FILE_WRITE_DATA | win::FILE_APPEND_DATA | win::FILE_WRITE_EA |
                               win::FILE_WRITE_ATTRIBUTES,
                           bu)}));
  const std::pair<std::string, std::string_view> profiles[] = {
      {"C:\\Users\\" + userName, kInteractiveUserSid},
      {"C:\\Windows\\ServiceProfiles\\LocalService", win::SID_LOCAL_SERVICE},
      {"C:\\Windows\\ServiceProfiles\\NetworkService", win::SID_NETWORK_SERVICE},
      {"C:\\Windows\\System32\\config\\systemprofile", win::SID_LOCAL_SYSTEM}};
  for (const auto& [folder, owner] : profiles) {
    protect(folder, profileFolder(owner));
    state.MakeFoldersLocked(folder + "\\AppData\\Local");
    state.MakeFoldersLocked(folder + "\\AppData\\Roaming");
  }
}

}  // namespace

namespace {

// A copy of a node and of everything below it, the copies' parents pointing into the copy.
std::shared_ptr<FsNode> CopyTree(const FsNode& node, const std::shared_ptr<FsNode>& parent) {
  auto copy = std::make_shared<FsNode>(node);
  copy->parent = parent;
  copy->opens.clear();
  for (auto& [folded, child] : copy->children) child = CopyTree(*child, copy);
  return copy;
}

}  // namespace

FileSystem::FileSystem(Machine& machine) : machine_(machine), state_(std::make_shared<FsState>()) {
  // Every machine starts with the same folders: they are laid out once for the program and each
  // machine takes a copy, which costs a fraction of making them path by path.
  static const std::shared_ptr<const FsState> standard = [this] {
    auto layout = std::make_shared<FsState>();
    std::lock_guard lock(layout->mu);
    BuildStandardLayout(*layout, userName);
    return layout;
  }();
  std::lock_guard lock(state_->mu);
  for (const auto& [drive, root] : standard->drives) {
    state_->drives.emplace(drive, CopyTree(*root, nullptr));
  }
}

FileSystem::~FileSystem() = default;

bool FileSystem::Exists(const std::string& path) const {
  std::lock_guard lock(state_->mu);
  return state_->NodeLocked(path) != nullptr;
}

bool FileSystem::IsDirectory(const std::string& path) const {
  std::lock_guard lock(state_->mu);
  auto node = state_->NodeLocked(path);
  return node && node->directory;
}

bool FileSystem::WriteFile(const std::string& path, const std::string& bytes) {
  ParsedPath parsed;
  win::DWORD error = 0;
  if (!ParseWindowsPath(path, {}, parsed, error) || parsed.device || parsed.parts.empty()) {
    return false;
  }
  std::lock_guard lock(state_->mu);
  std::string folder(1, parsed.drive);
  folder += ":";
  for (std::size_t i = 0; i + 1 < parsed.parts.size(); ++i) folder += "\\" + parsed.parts[i];
  folder += "\\";
  auto parent = state_->MakeFoldersLocked(folder);
  if (!parent) return false;
  auto existing = parent->children.find(FoldName(parsed.parts.back()));
  if (existing != parent->children.end()) {
    if (existing->second->directory) return false;
    existing->second->data = bytes;
    return true;
  }
  auto node =
      state_->AddChildLocked(parent, parsed.parts.back(), false, parent->security.owner, nullptr);
  node->data = bytes;
  return true;
}

std::optional<std::string> FileSystem::ReadFile(const std::string& path) const {
  std::lock_guard lock(state_->mu);
  auto node = state_->NodeLocked(path);
  // A missing file and a folder both give no value, whereas an empty file gives an empty string.
  if (!node || node->directory) return std::nullopt;
  return node->data;
}

bool FileSystem::CreateDirectories(const std::string& path) {
  std::lock_guard lock(state_->mu);
  return state_->MakeFoldersLocked(path) != nullptr;
}

bool FileSystem::Remove(const std::string& path) {
  std::lock_guard lock(state_->mu);
  auto node = state_->NodeLocked(path);
  if (!node) return false;
  auto parent = node->parent.lock();
  if (!parent) {
    state_->drives.erase(node->drive);
    return true;
  }
  parent->children.erase(FoldName(node->name));
  return true;
}

std::vector<std::string> FileSystem::List(const std::string& folder) const {
  std::lock_guard lock(state_->mu);
  std::vector<std::string> names;
  auto node = state_->NodeLocked(folder);
  if (!node || !node->directory) return names;
  for (const auto& [key, child] : node->children) names.push_back(child->name);
  return names;  // the map is ordered by lower-case name
}

std::string FileSystem::FindFile(std::string_view name) const {
  std::lock_guard lock(state_->mu);
  // One walk of the tree under the lock: no path is parsed and looked up again per name.
  const auto walk = [&](const auto& self, const FsNode& folder,
                        const std::string& path) -> std::string {
    for (const auto& [key, child] : folder.children) {
      std::string childPath = path + "\\" + child->name;
      if (child->directory) {
        std::string found = self(self, *child, childPath);
        if (!found.empty()) return found;
      } else if (IEquals(child->name, name)) {
        return childPath;
      }
    }
    return {};
  };
  for (const auto& [letter, root] : state_->drives) {
    std::string found = walk(walk, *root, std::string(1, letter) + ":");
    if (!found.empty()) return found;
  }
  return {};
}

std::vector<char> FileSystem::Drives() const {
  std::lock_guard lock(state_->mu);
  std::vector<char> out;
  for (const auto& [letter, root] : state_->drives) out.push_back(letter);
  return out;
}

void FileSystem::AddDrive(char letter) {
  // The lock is taken inside CreateDirectories. An existing drive is left unchanged, and a
  // character that is not a letter adds nothing: "1:\" is parsed as a name containing a colon and
  // fails.
  CreateDirectories(std::string(1, letter) + ":\\");
}

std::optional<win::DWORD> FileSystem::Attributes(const std::string& path) const {
  std::lock_guard lock(state_->mu);
  auto node = state_->NodeLocked(path);
  if (!node) return std::nullopt;
  if (node->directory) return node->attributes | win::FILE_ATTRIBUTE_DIRECTORY;
  // A file with no stored bits reports archive, so the result is never zero. A read-only file
  // reports 0x1 alone.
  return node->attributes == 0 ? win::FILE_ATTRIBUTE_ARCHIVE : node->attributes;
}

bool FileSystem::SetAttributes(const std::string& path, win::DWORD attributes) {
  std::lock_guard lock(state_->mu);
  auto node = state_->NodeLocked(path);
  if (!node) return false;
  // Other bits are dropped silently, so setting 0x21 stores 0x1.
  node->attributes = attributes & kStoredAttributes;
  return true;
}

std::optional<win::SecurityDescriptor> FileSystem::Security(const std::string& path) const {
  std::lock_guard lock(state_->mu);
  auto node = state_->NodeLocked(path);
  if (!node) return std::nullopt;
  win::SecurityDescriptor sd = node->security;
  sd.SetProtected(node->protectedDacl);
  return sd;
}

bool FileSystem::SetSecurity(const std::string& path, const win::SecurityDescriptor& sd,
                             bool protectedDacl) {
  std::lock_guard lock(state_->mu);
  auto node = state_->NodeLocked(path);
  if (!node) return false;
  node->security = sd;
  node->security.SetProtected(false);
  node->protectedDacl = protectedDacl || sd.Protected();
  return true;
}

void FileSystem::SetDeviceOpener(DeviceOpener opener) {
  std::lock_guard lock(openerMu_);
  opener_ = std::move(opener);
}

FileSystem::DeviceOpener FileSystem::deviceOpener() const {
  std::lock_guard lock(openerMu_);
  // Returns a copy, so the opener can be run after this lock is released and may be replaced
  // meanwhile.
  return opener_;
}

// ---- Profile -----------------------------------------------------------------------------------

namespace {

constexpr const char* kSecurityFile = "security.ini";

// The optional fields tell a key that was not given from one set to zero, so LoadFolder changes
// only what a section mentions. The line number is kept for the error about a path that is not in
// the tree.
struct SecuritySection {
  std::string path;
  int line = 0;
  std::optional<win::SecurityDescriptor> sd;
  std::optional<bool> protectedDacl;
  std::optional<win::DWORD> attributes;
};

// Also removes the carriage return that getline leaves on files with Windows line ends.
std::string Trim(std::string_view text) {
  std::size_t b = 0;
  std::size_t e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  return std::string(text.substr(b, e - b));
}

bool ParseSecurityFile(const std::string& text, std::vector<SecuritySection>& out,
                       std::string& error) {
  std::istringstream in(text);
  std::string raw;
  int lineNo = 0;
  // Always returns false, so a caller can set the message and leave in one statement. The text
  // looks like "fs/security.ini:12: empty section name".
  auto fail = [&](const std::string& problem) {
    error = std::string("fs/") + kSecurityFile + ":" + std::to_string(lineNo) + ": " + problem;
    return false;
  };
  while (std::getline(in, raw)) {
    ++lineNo;
    std::string line = Trim(raw);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line.front() == '[') {
      // A lone "[" fails here because its last character is not "]", so the line has at least two
      // characters when the length minus two is computed below.
      if (line.back() != ']') return fail("section name without ']'");
      SecuritySection section;
      section.path = Trim(line.substr(1, line.size() - 2));
      section.line = lineNo;
      if (section.path.empty()) return fail("empty section name");
      out.push_back(std::move(section));
      continue;
    }
    const auto eq = line.find('=');
    if (eq == std::string::npos) return fail("expected 'key = value'");
    if (out.empty()) return fail("value outside a [path] section");
    const std::string key = Lower(Trim(line.substr(0, eq)));
    std::string value = Trim(line.substr(eq + 1));
    // A comment after a value needs a space before the semicolon, because descriptors contain
    // semicolons of their own, as in "(A;OICI;FA;;;SY)".
    const auto comment = value.find(" ;");
    if (comment != std::string::npos) value = Trim(value.substr(0, comment));
    // Keys belong to the latest section. If a key is repeated within it, the last value wins.
    SecuritySection& section = out.back();
    if (key == "sddl") {
      win::SecurityDescriptor sd;
      if (!win::ConvertStringSecurityDescriptorToSecurityDescriptor(value, sd)) {
        return fail("bad security descriptor '" + value + "'");
      }
      section.sd = std::move(sd);
    } else if (key == "protected") {
      if (value != "0" && value != "1") return fail("protected must be 0 or 1");
      section.protectedDacl = value == "1";
    } else if (key == "attributes") {
      char* end = nullptr;
      // Base 0 accepts both decimal and 0x forms, including the eight-digit hex that
      // CollectSecurity writes.
      const unsigned long v = std::strtoul(value.c_str(), &end, 0);
      if (value.empty() || end == nullptr || *end != '\0' || (v & ~kStoredAttributes) != 0) {
        return fail("bad attributes '" + value + "' (read-only 0x1, hidden 0x2, system 0x4)");
      }
      section.attributes = static_cast<win::DWORD>(v);
    } else {
      return fail("unknown key '" + key + "' (sddl, protected, attributes)");
    }
  }
  return true;
}

// Adds the real folder's files and folders to `node`, merging folders that are already there.
bool LoadTree(const stdfs::path& real, const std::shared_ptr<FsNode>& node, std::string& error) {
  std::error_code ec;
  std::set<std::string> seen;
  for (const auto& entry : stdfs::directory_iterator(real, ec)) {
    const std::string name = entry.path().filename().string();
    if (IsSaveLeftover(name)) continue;
    const std::string key = FoldName(name);
    if (!seen.insert(key).second) {
      error = "'" + entry.path().string() + "' and another name differ only in letter case";
      return false;
    }
    if (std::any_of(name.begin(), name.end(), BadNameChar)) {
      error = "'" + entry.path().string() + "' is not a valid Windows file name";
      return false;
    }
    // A link is never followed: what it points to may lie outside the profile.
    if (entry.is_symlink()) {
      error = "'" + entry.path().string() +
              "' is a symbolic link (a profile holds only files and folders)";
      return false;
    }
    const bool isDirectory = entry.is_directory();
    if (!isDirectory && !entry.is_regular_file()) {
      error = "'" + entry.path().string() + "' is neither a file nor a folder";
      return false;
    }
    std::shared_ptr<FsNode>& slot = node->children[key];
    if (!slot || slot->directory != isDirectory) {
      slot = std::make_shared<FsNode>();
      slot->name = name;
      slot->directory = isDirectory;
      slot->parent = node;
      slot->security.owner = node->security.owner;
    }
    if (isDirectory) {
      if (!LoadTree(entry.path(), slot, error)) return false;
      continue;
    }
    bool absent = false;
    if (!ReadProfileFile(entry.path().string(), slot->data, absent, error)) return false;
  }
  if (ec) {
    error = "cannot read folder '" + real.string() + "': " + ec.message();
    return false;
  }
  return true;
}

// Descriptors not listed in security.ini: their own entries plus what their folder passes on.
void ApplyInheritance(FsNode& node, const std::set<const FsNode*>& listed) {
  for (auto& [key, child] : node.children) {
    // Nodes with a descriptor from security.ini keep exactly that one, inherited entries included.
    // The walk still goes below them, so their unlisted children inherit from it.
    if (listed.count(child.get()) == 0 && !child->protectedDacl) {
      std::vector<win::Ace> dacl = ExplicitEntries(child->security.dacl);
      const bool hadExplicit = !dacl.empty();
      const win::SecurityDescriptor inherited =
          InheritFrom(node, child->directory, child->security.owner);
      dacl.insert(dacl.end(), inherited.dacl.begin(), inherited.dacl.end());
      child->security.dacl = std::move(dacl);
      child->security.daclPresent = inherited.daclPresent || hadExplicit;
    }
    ApplyInheritance(*child, listed);
  }
}

// The files and folders under a machine folder, as the profile holds them.
void ImageOf(const FsNode& node, FolderImage& image) {
  image.removeOthers = RemoveEveryOther;
  for (const auto& [key, child] : node.children) {
    if (child->directory) {
      // Indexing creates the entry, so a folder with nothing in it is still part of the image.
      ImageOf(*child, image.folders[child->name]);
    } else {
      image.files[child->name] = child->data;
    }
  }
}

void CollectSecurity(const FsNode& node, const FsNode* parent, std::string& out) {
  win::SecurityDescriptor expected;
  if (parent != nullptr) {
    expected = InheritFrom(*parent, node.directory, parent->security.owner);
  }
  if (node.security != expected || node.protectedDacl || node.attributes != 0) {
    out += "\n[" + PathOf(node) + "]\n";
    if (node.security != expected) {
      out += "sddl = " + win::SecurityDescriptorToString(node.security) + "\n";
    }
    if (node.protectedDacl) out += "protected = 1\n";
    if (node.attributes != 0) {
      out += "attributes = " + base::Hex(node.attributes, 8, base::HexCase::Lower) + "\n";
    }
  }
  for (const auto& [key, child] : node.children) CollectSecurity(*child, &node, out);
}

}  // namespace

bool FileSystem::LoadFolder(const std::string& fsDir, std::string& error) {
  const stdfs::path dir(fsDir);
  std::error_code ec;
  if (!stdfs::is_directory(dir, ec)) {
    error = "file folder '" + fsDir + "' not found";
    return false;
  }
  // The profile's files go on top of the folders every Windows has.
  FsState scratch;
  BuildStandardLayout(scratch, userName);
  std::map<char, std::shared_ptr<FsNode>>& drives = scratch.drives;
  std::set<char> driveFolders;
  std::string securityText;
  for (const auto& entry : stdfs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (IsSaveLeftover(name)) continue;
    if (name == kSecurityFile) {
      bool absent = false;
      if (!ReadProfileFile(entry.path().string(), securityText, absent, error)) return false;
      continue;
    }
    if (entry.is_symlink()) {
      error = "'" + entry.path().string() +
              "' is a symbolic link (a profile holds only files and folders)";
      return false;
    }
    if (name.size() != 1 || !std::isalpha(static_cast<unsigned char>(name[0])) ||
        !entry.is_directory()) {
      error = "'" + entry.path().string() +
              "' is not a drive folder (fs/ holds one folder per drive letter and " +
              kSecurityFile + ")";
      return false;
    }
    const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
    if (!driveFolders.insert(letter).second) {
      error = "drive " + std::string(1, letter) + " has two folders in '" + fsDir + "'";
      return false;
    }
    auto& root = drives[letter];
    if (!root) {
      root = std::make_shared<FsNode>();
      root->directory = true;
      root->drive = letter;
    }
    if (!LoadTree(entry.path(), root, error)) return false;
  }
  if (ec) {
    error = "cannot read folder '" + fsDir + "': " + ec.message();
    return false;
  }

  std::vector<SecuritySection> sections;
  if (!ParseSecurityFile(securityText, sections, error)) return false;
  // Resolve the sections against the new tree.
  std::set<const FsNode*> listed;
  for (const SecuritySection& section : sections) {
    auto node = scratch.NodeLocked(section.path);
    if (!node) {
      error = std::string("fs/") + kSecurityFile + ":" + std::to_string(section.line) +
              ": no file or folder '" + section.path + "'";
      return false;
    }
    if (section.sd) {
      listed.insert(node.get());
      node->security = *section.sd;
    }
    if (section.protectedDacl) node->protectedDacl = *section.protectedDacl;
    if (section.attributes) node->attributes = *section.attributes;
  }
  for (auto& [letter, root] : drives) ApplyInheritance(*root, listed);

  std::lock_guard lock(state_->mu);
  state_->drives = std::move(drives);
  return true;
}

FolderImage FileSystem::ProfileImage() const {
  FolderImage image;
  image.replaceWrongKind = false;  // fs/ holds drive folders and security.ini only
  // Drive folders of drives the machine no longer has go; nothing else of the user's does.
  image.removeOthers = [](const std::string& name, bool isFolder) {
    return isFolder && name.size() == 1;
  };
  std::string security =
      "; Security descriptors and attributes of the files and folders that do not simply\n"
      "; inherit them from their folder. sddl, protected = 1, attributes = 0x1 (read-only),\n"
      "; 0x2 (hidden), 0x4 (system).\n";
  // Held for the whole walk, so contents and descriptors belong to the same moment.
  std::lock_guard lock(state_->mu);
  for (const auto& [letter, root] : state_->drives) {
    // Each drive folder gets a removal rule of its own from ImageOf; the one set above applies to
    // the top of fs/ alone.
    ImageOf(*root, image.folders[std::string(1, letter)]);
    CollectSecurity(*root, nullptr, security);
  }
  image.files[kSecurityFile] = security;
  return image;
}

bool FileSystem::SaveFolder(const std::string& fsDir, std::string& error) const {
  // The image is complete and the lock released before writing starts, so disk access does not
  // hold up the machine.
  return WriteFolderImage(fsDir, ProfileImage(), error);
}

// ---- Accounts --------------------------------------------------------------------------------

std::string ProfileFolderOf(const Process& process) {
  // Each service account has its own folder; administrator and user share the one named after the
  // machine's user.
  switch (process.startInfo.account) {
    case Account::LocalSystem:
      return "C:\\Windows\\System32\\config\\systemprofile";
    case Account::LocalService:
      return "C:\\Windows\\ServiceProfiles\\LocalService";
    case Account::NetworkService:
      return "C:\\Windows\\ServiceProfiles\\NetworkService";
    case Account::Administrator:
    case Account::User:
      break;
  }
  Machine* machine = Machine::CurrentOrNull();
  // With no current machine there is no user name to ask for, so a fixed one is used.
  return "C:\\Users\\" + (machine != nullptr ? machine->files().userName : std::string("Orla"));
}

}  // namespace sim
