#include "kelvo/install_folder_file.h"

#include <cstdio>
#include <mutex>
#include <set>
#include <vector>

#include "base/format.h"
#include "engine/quivel_logger.h"
#include "engine/service_objects.h"
#include "win/files.h"
#include "win/process.h"

namespace {

// The rights that change an object, or (above the install folder) what it leads to.
constexpr win::DWORD kOwnerAndAccessList = win::WRITE_DAC | win::WRITE_OWNER;
constexpr win::DWORD kChangeFolderAbove =
    win::DELETE_ACCESS | win::FILE_DELETE_CHILD | kOwnerAndAccessList;
constexpr win::DWORD kChangeInstallFolder =
    win::FILE_ADD_FILE | win::FILE_ADD_SUBDIRECTORY | win::FILE_WRITE_EA |
    win::FILE_WRITE_ATTRIBUTES | win::FILE_DELETE_CHILD | win::DELETE_ACCESS | kOwnerAndAccessList;
constexpr win::DWORD kChangeFile = win::FILE_WRITE_DATA | win::FILE_APPEND_DATA |
                                   win::FILE_WRITE_EA | win::FILE_WRITE_ATTRIBUTES |
                                   win::DELETE_ACCESS | kOwnerAndAccessList;

win::DWORD ChangeRights(InstallObject object) {
  switch (object) {
    case InstallObject::kFolderAbove:
      return kChangeFolderAbove;
    case InstallObject::kInstallFolder:
      return kChangeInstallFolder;
    case InstallObject::kFile:
      break;
  }
  return kChangeFile;
}

bool InheritOnly(const win::Ace& ace) {
  return (ace.flags & win::INHERIT_ONLY_ACE) != 0;
}

// What a deny entry ahead of `upTo` certainly takes away from whoever an allow entry for `sid`
// speaks for: entries for that SID and for everyone. A deny entry for a group such an account
// may or may not be in is not counted, and neither are generic rights in a deny entry, so that
// nothing is taken away that the system would still grant.
win::DWORD DeniedAhead(const std::vector<win::Ace>& dacl, std::size_t upTo,
                       const std::string& sid) {
  win::DWORD denied = 0;
  for (std::size_t i = 0; i < upTo; ++i) {
    const win::Ace& ace = dacl[i];
    if (ace.type != win::ACCESS_DENIED_ACE_TYPE || InheritOnly(ace)) continue;
    if (ace.sid == sid || ace.sid == win::SID_EVERYONE) denied |= ace.mask;
  }
  return denied;
}

// Whether an entry of a kind kept as bytes can only take rights away (the deny kinds: plain,
// object, callback and callback object).
bool DenyKind(win::BYTE type) {
  return type == win::ACCESS_DENIED_ACE_TYPE || type == 6 || type == 10 || type == 12;
}

struct Refusal {
  bool missing = false;  // not there: nothing to use, nothing to report
  std::string reason;    // empty when the path may be used
};

// The folders from the drive's root down to `folder`, as "C:\", "C:\A", "C:\A\B"; false for
// anything else than a full path on a drive, one that climbs with "." or "..", and a name that
// ends in a dot or a blank: the system drops those at the end of a path but keeps them inside
// one, so "C:\A." examined alone would be another folder than "C:\A.\B" passes through.
// Doubled separators count once, as the system reads them.
bool FoldersOnTheWay(const std::string& folder, std::vector<std::string>& out) {
  const auto separator = [](char c) { return c == '\\' || c == '/'; };
  if (folder.size() < 3 ||
      !((folder[0] >= 'A' && folder[0] <= 'Z') || (folder[0] >= 'a' && folder[0] <= 'z')) ||
      folder[1] != ':' || !separator(folder[2])) {
    return false;
  }
  std::string path = folder.substr(0, 2) + "\\";
  out.push_back(path);
  std::size_t at = 3;
  while (at < folder.size()) {
    std::size_t end = at;
    while (end < folder.size() && !separator(folder[end])) ++end;
    const std::string name = folder.substr(at, end - at);
    at = end + 1;
    if (name.empty()) continue;
    if (name.back() == '.' || name.back() == ' ' || name.find(':') != std::string::npos) {
      return false;
    }
    if (out.size() > 1) path += "\\";
    path += name;
    out.push_back(path);
  }
  return true;
}

Refusal Examine(const std::string& path, InstallObject object) {
  Refusal result;
  const win::DWORD attributes = win::GetFileAttributes(path.c_str());
  if (attributes == win::INVALID_FILE_ATTRIBUTES) {
    const win::DWORD error = win::GetLastError();
    if (error == win::ERROR_FILE_NOT_FOUND || error == win::ERROR_PATH_NOT_FOUND) {
      result.missing = true;
    } else {
      result.reason = path + " cannot be examined (error " + std::to_string(error) + ")";
    }
    return result;
  }
  if ((attributes & win::FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    result.reason = path + " is a link";
    return result;
  }
  if (object != InstallObject::kFile && (attributes & win::FILE_ATTRIBUTE_DIRECTORY) == 0) {
    result.reason = path + " is no folder";
    return result;
  }
  win::SecurityDescriptor sd;
  const win::DWORD error = win::GetNamedSecurityInfo(
      path.c_str(), win::SE_FILE_OBJECT,
      win::OWNER_SECURITY_INFORMATION | win::DACL_SECURITY_INFORMATION, sd);
  if (error != win::ERROR_SUCCESS) {
    result.reason =
        path + "'s owner and access list cannot be read (error " + std::to_string(error) + ")";
    return result;
  }
  if (!IsTrustedInstallAccount(sd.owner)) {
    result.reason = path + " belongs to another account (" + sd.owner + ")";
    return result;
  }
  const std::string change = OtherAccountsMayChange(sd, object);
  if (!change.empty()) result.reason = path + ": " + change;
  return result;
}

// Why `path`, a file in `folder`, is not to be used.
Refusal Judge(const std::string& folder, const std::string& path) {
  std::vector<std::string> folders;
  if (!FoldersOnTheWay(folder, folders)) {
    return {false, "the install folder " + folder + " is not a plain full path on a drive"};
  }
  for (std::size_t i = 0; i < folders.size(); ++i) {
    const Refusal refusal =
        Examine(folders[i], i + 1 == folders.size() ? InstallObject::kInstallFolder
                                                    : InstallObject::kFolderAbove);
    if (refusal.missing || !refusal.reason.empty()) return refusal;
  }
  Refusal file = Examine(path, InstallObject::kFile);
  // The folder lets nobody else add it: a missing file stays missing, and its use fails as it
  // would have.
  file.missing = false;
  return file;
}

// Logs once per process and key.
void ReportOnce(const std::string& key, const std::string& line) {
  struct Reported {
    std::mutex mu;
    std::set<std::string> keys;
  };
  Reported& reported = win::ProcessSingleton<Reported>();
  {
    std::lock_guard lock(reported.mu);
    if (!reported.keys.insert(key).second) return;
  }
  QUIVEL_LOG(0, "%s", line.c_str());
}

}  // namespace

bool IsTrustedInstallAccount(std::string_view sid) {
  return sid == win::SID_LOCAL_SYSTEM || sid == win::SID_BUILTIN_ADMINISTRATORS ||
         sid == win::SID_TRUSTED_INSTALLER || IsOwnAccount(sid);
}

std::string OtherAccountsMayChange(const win::SecurityDescriptor& sd, InstallObject object) {
  // Without an access list everyone may do everything.
  if (!sd.daclPresent) return "it has no access list: everyone may change it";
  const win::DWORD change = ChangeRights(object);
  for (std::size_t i = 0; i < sd.dacl.size(); ++i) {
    const win::Ace& ace = sd.dacl[i];
    if (InheritOnly(ace) || ace.type == win::ACCESS_DENIED_ACE_TYPE) continue;
    if (ace.type != win::ACCESS_ALLOWED_ACE_TYPE) {
      // An object or conditional allow entry, whose conditions the service does not read: taken
      // as if it applied to anyone.
      if (DenyKind(ace.type)) continue;
      const win::DWORD rights = win::MapGenericMask(ace.mask, win::FileGenericMapping()) & change;
      if (rights != 0) {
        return "an entry of type " + std::to_string(ace.type) + " may change it (" +
               base::Hex(rights, 8, base::HexCase::Lower) + ")";
      }
      continue;
    }
    if (IsTrustedInstallAccount(ace.sid)) continue;
    const win::DWORD rights = win::MapGenericMask(ace.mask, win::FileGenericMapping()) & change &
                              ~DeniedAhead(sd.dacl, i, ace.sid);
    if (rights != 0)
      return ace.sid + " may change it (" + base::Hex(rights, 8, base::HexCase::Lower) + ")";
  }
  return {};
}

std::string InstallFolderFile(const std::string& folder, const char* fileName) {
  if (folder.empty()) {
    ReportOnce(std::string("\\") + fileName,
               std::string("The install folder is not set: ") + fileName + " is not used");
    return {};
  }
  std::string path = std::string(folder).append("\\").append(fileName);
  const Refusal refusal = Judge(folder, path);
  if (refusal.missing) return {};
  if (!refusal.reason.empty()) {
    ReportOnce(path, path + " is not used: " + refusal.reason);
    return {};
  }
  return path;
}
