#include "powerscheme/environments_of_file_path.h"

#include <string_view>
#include <vector>

#include "engine/service_objects.h"
#include "win/files.h"
#include "win/process.h"
#include "win/registry.h"
#include "win/security.h"

namespace {

constexpr win::LSTATUS kOk = static_cast<win::LSTATUS>(win::ERROR_SUCCESS);
constexpr win::DWORD kPathKeyAccess = win::KEY_READ | win::KEY_WOW64_64KEY;

std::string Join(const std::string& folder, const char* name) {
  return folder + "\\" + name;
}

// A text value read into a buffer of `bufferBytes`, cut at the first zero character within it;
// empty when it cannot be read or does not fit. The type is not examined.
bool ReadTextValue(win::HKEY key, const char* valueName, std::size_t bufferBytes,
                   std::string& out) {
  std::vector<char16_t> text(bufferBytes / 2, u'\0');
  win::DWORD size = static_cast<win::DWORD>(bufferBytes);
  if (win::RegQueryValueEx(key, valueName, nullptr, nullptr,
                           reinterpret_cast<win::BYTE*>(text.data()), &size) != kOk) {
    return false;
  }
  std::size_t length = 0;
  while (length < text.size() && text[length] != u'\0') ++length;
  out = win::Utf16ToUtf8(std::u16string_view(text.data(), length));
  return true;
}

void CreateOpenFolder(const std::string& folder) {
  if (folder.empty() || win::PathFileExists(folder.c_str()) != win::FALSE) return;
  if (win::SHCreateDirectory(nullptr, folder.c_str()) == static_cast<int>(win::ERROR_SUCCESS)) {
    GrantUsersInheritance(folder);
  }
}

win::SecurityDescriptor OutputFolderSecurity() {
  win::SecurityDescriptor sd;
  win::ConvertStringSecurityDescriptorToSecurityDescriptor(kOutputFolderSddl, sd);
  return sd;
}

// Resets the owner (to the first of the administrators, the service's account and the system
// that the caller may name: Windows lets an account name only itself or a group it belongs to)
// and the access list of a folder.
bool TakeOver(const std::string& path, bool last) {
  win::SecurityDescriptor sd;
  win::DWORD info = win::OWNER_SECURITY_INFORMATION | win::DACL_SECURITY_INFORMATION;
  if (last) {
    sd = OutputFolderSecurity();
    info |= win::PROTECTED_DACL_SECURITY_INFORMATION;
  } else {
    sd.daclPresent = true;  // no entries of its own: what its folder passes on
    info |= win::UNPROTECTED_DACL_SECURITY_INFORMATION;
  }
  for (const std::string_view owner :
       {win::SID_BUILTIN_ADMINISTRATORS, win::SID_LOCAL_SERVICE, win::SID_LOCAL_SYSTEM}) {
    sd.owner = std::string(owner);
    const win::DWORD result =
        win::SetNamedSecurityInfo(path.c_str(), win::SE_FILE_OBJECT, info, sd);
    if (result == win::ERROR_SUCCESS) return true;
    if (result != win::ERROR_INVALID_OWNER) return false;
  }
  return false;
}

// One folder on the way to the output folder; see SecureServiceFolder.
bool SecureOneFolder(const std::string& path, bool last, bool takeOver) {
  win::DWORD attributes = win::GetFileAttributes(path.c_str());
  if (attributes == win::INVALID_FILE_ATTRIBUTES) {
    const win::DWORD error = win::GetLastError();
    if (error != win::ERROR_FILE_NOT_FOUND && error != win::ERROR_PATH_NOT_FOUND) return false;
    const win::SecurityDescriptor sd = OutputFolderSecurity();
    const win::SECURITY_ATTRIBUTES sa{&sd, win::FALSE};
    if (win::CreateDirectory(path.c_str(), last ? &sa : nullptr) == win::FALSE &&
        win::GetLastError() != win::ERROR_ALREADY_EXISTS) {
      return false;
    }
    attributes = win::GetFileAttributes(path.c_str());
  }
  if (attributes == win::INVALID_FILE_ATTRIBUTES ||
      (attributes & win::FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (attributes & win::FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return false;
  }
  win::SecurityDescriptor sd;
  if (win::GetNamedSecurityInfo(path.c_str(), win::SE_FILE_OBJECT,
                                win::OWNER_SECURITY_INFORMATION | win::DACL_SECURITY_INFORMATION,
                                sd) != win::ERROR_SUCCESS) {
    return false;
  }
  if (!IsServiceSideOwner(sd.owner)) return takeOver && TakeOver(path, last);
  if (last) {
    const win::SecurityDescriptor wanted = OutputFolderSecurity();
    if (sd.dacl != wanted.dacl || !sd.Protected()) {
      // Made by an earlier version (with the users' entries passed on to files) or changed since:
      // its own access list again, where the caller may write it.
      win::SetNamedSecurityInfo(
          path.c_str(), win::SE_FILE_OBJECT,
          win::DACL_SECURITY_INFORMATION | win::PROTECTED_DACL_SECURITY_INFORMATION, wanted);
    }
  }
  return true;
}

}  // namespace

bool SecureServiceFolder(const std::string& base, const std::string& folder, bool takeOver) {
  if (folder.empty()) return false;
  // The folders from below `base` down to `folder`.
  std::vector<std::string> chain;
  std::size_t from = 0;
  if (!base.empty() && folder.size() > base.size() + 1 &&
      folder.compare(0, base.size(), base) == 0 && folder[base.size()] == '\\') {
    from = base.size() + 1;
  } else {
    chain.push_back(folder);
  }
  if (chain.empty()) {
    for (std::size_t at = from; at <= folder.size(); ++at) {
      if (at == folder.size() || folder[at] == '\\') chain.push_back(folder.substr(0, at));
    }
  }
  for (std::size_t i = 0; i < chain.size(); ++i) {
    if (!SecureOneFolder(chain[i], i + 1 == chain.size(), takeOver)) return false;
  }
  return true;
}

bool IsServiceOwnedPlainFile(win::HANDLE file) {
  win::BY_HANDLE_FILE_INFORMATION info;
  if (win::GetFileInformationByHandle(file, &info) == win::FALSE ||
      (info.dwFileAttributes &
       (win::FILE_ATTRIBUTE_REPARSE_POINT | win::FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
      info.nNumberOfLinks != 1) {
    return false;
  }
  win::SecurityDescriptor sd;
  return win::GetSecurityInfo(file, win::SE_FILE_OBJECT, win::OWNER_SECURITY_INFORMATION, sd) ==
             win::ERROR_SUCCESS &&
         IsServiceSideOwner(sd.owner);
}

CEnvironmentsOfFilePath::CEnvironmentsOfFilePath() {
  {
    win::ScopedKey key;
    if (key.Open(win::HKEY_LOCAL_MACHINE, kQuivelPathKey, kPathKeyAccess) == kOk) {
      ReadTextValue(key.Get(), nullptr, 2 * win::MAX_PATH, installFolder_);
    }
  }

  char path[win::MAX_PATH] = {};
  if (win::SHGetSpecialFolderPath(nullptr, path, win::CSIDL_LOCAL_APPDATA, win::FALSE) !=
      win::FALSE) {
    localDataFolder_ = Join(path, kQuivelProductFolder);
    CreateOpenFolder(localDataFolder_);
  }

  char common[win::MAX_PATH] = {};
  if (win::SHGetSpecialFolderPath(nullptr, common, win::CSIDL_COMMON_APPDATA, win::FALSE) ==
      win::TRUE) {
    outputFolder_ = Join(common, kQuivelProductFolder);
    outputFolderSafe_ = SecureServiceFolder(common, outputFolder_, true);
  } else {
    win::ScopedKey key;
    if (key.Open(win::HKEY_LOCAL_MACHINE, kQuivelPathKey, kPathKeyAccess) != kOk) return;
    if (!ReadTextValue(key.Get(), "OutputPath", 2 * win::MAX_PATH, outputFolder_)) return;
    // A folder the installer named: made or checked, never taken from whoever owns it.
    outputFolderSafe_ = SecureServiceFolder({}, outputFolder_, false);
  }
}

CEnvironmentsOfFilePath& CEnvironmentsOfFilePath::Instance() {
  return win::ProcessSingleton<CEnvironmentsOfFilePath>();
}

std::string GetInstallPath() {
  win::ScopedKey key;
  if (key.Open(win::HKEY_LOCAL_MACHINE, kQuivelPathKey, kPathKeyAccess) != kOk) return {};
  std::vector<char16_t> text(win::MAX_PATH, u'\0');
  win::DWORD size = static_cast<win::DWORD>(text.size() * sizeof(char16_t));
  win::DWORD type = 0;
  if (win::RegQueryValueEx(key.Get(), nullptr, nullptr, &type,
                           reinterpret_cast<win::BYTE*>(text.data()), &size) != kOk) {
    return {};
  }
  if ((type != win::REG_SZ && type != win::REG_EXPAND_SZ) || size % 2 != 0 || size < 2 ||
      text[size / 2 - 1] != u'\0') {
    return {};
  }
  return win::Utf16ToUtf8(std::u16string_view(text.data()));
}

bool GrantUsersInheritance(const std::string& folder) {
  // The group is named by its well-known SID (S-1-5-32-545), not by its account name "Users":
  // the name is translated on other language editions of Windows and would not resolve there.
  // Where the SID cannot be had the folder keeps its access list.
  const std::string usersSid = win::SidFromAliasOrString("BU");
  if (usersSid.empty()) return false;

  win::SecurityDescriptor old;
  if (win::GetFileSecurity(folder.c_str(), win::DACL_SECURITY_INFORMATION, old) == win::FALSE) {
    return false;
  }
  // A folder without an access list is open to everyone; an empty list written in its place
  // would shut everyone out, so it is left as it is.
  if (!old.daclPresent) return false;
  win::SecurityDescriptor updated;
  updated.daclPresent = true;
  updated.daclControl = old.daclControl;  // protected and auto-inherited as it was
  for (win::Ace ace : old.dacl) {
    if (ace.type == win::ACCESS_ALLOWED_ACE_TYPE && ace.sid == usersSid) {
      ace.flags |= win::CONTAINER_INHERIT_ACE | win::OBJECT_INHERIT_ACE;
    }
    updated.dacl.push_back(std::move(ace));
  }
  return win::SetFileSecurity(folder.c_str(), win::DACL_SECURITY_INFORMATION, updated) !=
         win::FALSE;
}
