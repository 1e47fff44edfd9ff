// The folders the service uses: its install folder, the machine-wide output folder (the log)
// and the account's local data folder. Read once per process.
//
// The output folder lies below ProgramData, where every user may create folders and files, so a
// user could make it (or the maker's folder above it) before the installer does, or put a link
// there, and own what the service writes. The installer and the service (whichever comes first)
// make it with its own protected descriptor (kOutputFolderSddl); a folder on the way that
// another account owns is taken over (owner and access list reset) where the caller may; a
// folder that is a link, or one that cannot be taken over, is not used: nothing is written into
// it (outputFolderSafe() is false). The local data folder lies in the account's own profile and
// is opened to the local Users group when made.
#pragma once

#include <string>

#include "win/types.h"

inline constexpr const char* kQuivelPathKey = "SOFTWARE\\Varnel\\Quivel\\Path";
inline constexpr const char* kQuivelProductFolder = "Varnel\\Quivel";
// SYSTEM and the administrators: everything; the service's account (local service): modify, what
// it needs to keep its log; users: read. Protected: ProgramData's entry that lets users create
// files does not reach it.
inline constexpr const char* kOutputFolderSddl =
    "D:P(A;OICI;0x001f01ff;;;SY)(A;OICI;0x001f01ff;;;BA)(A;OICI;0x001301bf;;;LS)"
    "(A;OICI;0x001200a9;;;BU)";

class CEnvironmentsOfFilePath {
 public:
  CEnvironmentsOfFilePath();
  virtual ~CEnvironmentsOfFilePath() = default;
  CEnvironmentsOfFilePath(const CEnvironmentsOfFilePath&) = delete;
  CEnvironmentsOfFilePath& operator=(const CEnvironmentsOfFilePath&) = delete;

  static CEnvironmentsOfFilePath& Instance();

  std::string installFolder() const { return installFolder_; }
  std::string outputFolder() const { return outputFolder_; }
  std::string localDataFolder() const { return localDataFolder_; }
  // Whether the output folder was found or made the service's own, so that it may be written.
  bool outputFolderSafe() const { return outputFolderSafe_; }

 private:
  std::string installFolder_;
  std::string outputFolder_;
  std::string localDataFolder_;
  bool outputFolderSafe_ = false;
};

// Makes `folder` the service's own, and each folder between `base` (a folder of the system's,
// such as ProgramData, or empty) and it: a missing one is created (the last with
// kOutputFolderSddl, those above it inheriting from theirs); one that another account owns is
// taken over, when `takeOver` and the caller may (owner reset to the caller's side, the last one's
// access list to kOutputFolderSddl, the others' to what their folder passes on); the last one's
// access list is brought back to kOutputFolderSddl when it differs and the caller may. False when
// a folder is a link (a reparse point), no folder, or stays another account's.
bool SecureServiceFolder(const std::string& base, const std::string& folder, bool takeOver);

// Whether an open file may be written by the service: a plain file of one name (no link, no
// second hard link) that the service side owns.
bool IsServiceOwnedPlainFile(win::HANDLE file);

// A fresh read of the install folder; empty unless the value is a terminated string of at most
// 260 characters.
std::string GetInstallPath();

// Marks the folder's access entries for the Users group as inherited by files and subfolders.
// True when the folder's access list was rewritten.
bool GrantUsersInheritance(const std::string& folder);
