// Writing a profile folder all or nothing.
//
// A FolderImage is what a folder on disk should hold. WriteFolderImage brings the folder to it:
// every changed or new file is first written beside its target under a temporary name, flushed
// and closed with every step checked, and only when all of them are ready are they renamed into
// place (a new folder is built whole beside its target and renamed in). A file whose bytes did not
// change is not touched. On any failure every rename already done is undone, the temporaries go,
// and the folder holds exactly what it held before; the error names the file and the reason.
//
// While a save is under way the folder holds entries named "NAME|new.PID.N" and "NAME|old.PID.N"
// ('|' can be in no Windows file name, so no file of the machine is ever taken for one), named by
// the saving process so that two saves never share one. A save that was killed half-way can leave
// them behind: loading ignores them, and a later save removes those whose process has ended.
//
// A profile holds only files and folders: a symbolic link is never followed, neither when a file
// is read nor when one is written; the save refuses one where it would write.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace sim {

struct FolderImage {
  std::map<std::string, std::string> files;    // name -> bytes
  std::map<std::string, FolderImage> folders;  // name -> content
  // Which entries on disk that the image does not name are removed; null keeps them all.
  std::function<bool(const std::string& name, bool isFolder)> removeOthers;
  // The kind of each named entry is checked: a folder where the image has a file (or the other
  // way round) is replaced when `replaceWrongKind`, else the save fails before anything changes.
  bool replaceWrongKind = true;
  // An image of what changed, not of the whole folder: where its folder is missing on disk, it is
  // made only when something is written into it (removing from a missing folder makes nothing).
  bool changesOnly = false;
};

// Removes every entry on disk the image does not name (the usual mirror of a folder).
bool RemoveEveryOther(const std::string& name, bool isFolder);

bool WriteFolderImage(const std::string& dir, const FolderImage& image, std::string& error);

// A save that renames more than one entry first writes the list of its renames to
// "save|journal" in the folder; a save killed between two of them leaves that list, and this
// completes it, so that the folder holds what that save wrote (never a mix of two profiles).
// True when there was nothing to complete or it is done; false with the reason (the folder is
// read-only, the journal is not one, or the save that wrote it still runs). WriteFolderImage
// does it first; a program that loads a profile does it before reading.
bool HasInterruptedSave(const std::string& dir);
bool CompleteInterruptedSave(const std::string& dir, std::string& error);

// What a folder holds now, leftovers of saves left out. False with the path and the reason in
// `error`; a symbolic link, or anything else that is neither a file nor a folder, is refused.
bool ReadFolderImage(const std::string& dir, FolderImage& image, std::string& error);

// A leftover of an interrupted save ("registry.reg|new.4711.2"), or a file staged by a save
// under way.
bool IsSaveLeftover(std::string_view name);

// Reads a whole file. False with "PATH: cannot read: reason" in `error`; `absent` tells a file
// that does not exist from one that cannot be read. A symbolic link is refused, not followed.
bool ReadProfileFile(const std::string& path, std::string& bytes, bool& absent, std::string& error);

// Tests make the disk fail: the hook is asked before each step ("open", "write", "sync",
// "close", "rename", "link", "mkdir", "read") with the path it acts on, and a non-zero answer is
// the errno that step fails with. Null (the default) lets everything through.
using DiskFault = std::function<int(std::string_view step, const std::string& path)>;
void SetDiskFault(DiskFault fault);

}  // namespace sim
