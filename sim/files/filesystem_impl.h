// Inside of the machine's files: the tree, path parsing, inheritance of security descriptors and
// the kernel object behind a file handle. Shared by the control side and the win/ layer.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sim/files/filesystem.h"
#include "sim/kernel/machine.h"
#include "win/security.h"
#include "win/types.h"

namespace sim {

struct FsNode {
  std::string name;  // as created; empty for a drive root
  char drive = 0;    // drive roots only
  bool directory = false;
  win::DWORD attributes = 0;  // read-only, hidden, system (directory and archive are derived)
  std::string data;
  win::SecurityDescriptor security;
  bool protectedDacl = false;
  std::map<std::string, std::shared_ptr<FsNode>> children;  // by folded name (FoldName)
  std::weak_ptr<FsNode> parent;

  struct Open {
    win::DWORD access = 0;
    win::DWORD share = 0;
  };
  std::map<std::uint64_t, Open> opens;  // open handles, for share modes
};

// A path taken apart: drive letter (upper case) and names, or a device name.
struct ParsedPath {
  char drive = 0;
  std::vector<std::string> parts;
  bool device = false;
  std::string deviceName;  // "ZentraPmDrv" for "\\.\ZentraPmDrv"
};

// Parses a Windows path; relative paths are taken against `currentDirectory` (an absolute path
// or empty for "C:\"). False with ERROR_INVALID_NAME, ERROR_BAD_NETPATH or
// ERROR_PATH_NOT_FOUND (a relative path without any current directory).
bool ParseWindowsPath(std::string_view path, std::string_view currentDirectory, ParsedPath& out,
                      win::DWORD& error);

// WOW64's file-system redirection. On 64-bit Windows a 32-bit process that names
// "C:\Windows\System32" or anything below it reaches "C:\Windows\SysWOW64" (the folders that
// both kinds of process share stay where they are: catroot, catroot2, DriverStore, drivers\etc,
// LogFiles, spool), and "C:\Windows\Sysnative" is the real System32 for it. A 64-bit process,
// and any process on 32-bit Windows, sees the paths as they are (no Sysnative).
void RedirectWow64(const Process& process, ParsedPath& path);

struct FsState {
  mutable std::mutex mu;
  std::map<char, std::shared_ptr<FsNode>> drives;
  std::uint64_t nextOpenId = 1;

  struct Found {
    std::shared_ptr<FsNode> parent;  // the folder that holds (or would hold) the leaf
    std::shared_ptr<FsNode> node;    // null when the leaf does not exist
    std::string leaf;
    win::DWORD error = 0;  // ERROR_PATH_NOT_FOUND when a folder on the way is missing
  };
  Found FindLocked(const ParsedPath& path) const;
  std::shared_ptr<FsNode> NodeLocked(const std::string& controlPath) const;
  // Adds a child; its descriptor is `given` when not null, else inherited with `ownerSid`.
  std::shared_ptr<FsNode> AddChildLocked(const std::shared_ptr<FsNode>& parent,
                                         const std::string& name, bool directory,
                                         const std::string& ownerSid,
                                         const win::SecurityDescriptor* given);
  // Creates missing folders (inheriting) and returns the last one; null when a file is in the
  // way or the path is bad.
  std::shared_ptr<FsNode> MakeFoldersLocked(const std::string& controlPath);
};

// "C:\Program Files\Varnel" with every name as stored.
std::string PathOf(const FsNode& node);

// The entries a new file or folder receives from its folder's DACL, created by `ownerSid`.
win::SecurityDescriptor InheritFrom(const FsNode& parent, bool directory,
                                    const std::string& ownerSid);
// Replaces the inherited entries of `node` and of everything below it from their folders.
void PropagateInheritance(FsNode& node);

// The object behind a file handle.
class FileObject : public KObject {
 public:
  FileObject() : KObject(Kind::File) {}
  ~FileObject() override;
  win::GenericMapping Mapping() const override;

  std::shared_ptr<FsState> fs;
  std::shared_ptr<FsNode> node;
  std::uint64_t openId = 0;
  win::DWORD access = 0;
  std::uint64_t position = 0;  // guarded by fs->mu
  std::string path;
};

}  // namespace sim
