#include "powerscheme/environments_of_file_path.h"

#include <vector>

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

}  // namespace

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
  } else {
    win::ScopedKey key;
    if (key.Open(win::HKEY_LOCAL_MACHINE, kQuivelPathKey, kPathKeyAccess) != kOk) return;
    if (!ReadTextValue(key.Get(), "OutputPath", 2 * win::MAX_PATH, outputFolder_)) return;
  }
  CreateOpenFolder(outputFolder_);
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
