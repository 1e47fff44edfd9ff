// Opening a registry key to writing by a low-privileged account: a new allow entry for the
// account, first in the key's DACL, unless the account already has write access there.
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "setupaide/logger.h"
#include "setupaide/setupaide.h"
#include "win/registry.h"
#include "win/security.h"
#include "win/ui.h"

namespace setupaide {

namespace {

// A failure of one step: its text and, where the failing call gives one, its error number.
struct PermissionError {
  std::string text;
  // Empty when the step has no number to give; SetPermission then reports 1.
  std::optional<win::DWORD> error;
};

// The product's keys, the only ones the exports open to another account: the maker's key
// "SOFTWARE\Varnel" and what lies below it (the service's Quivel keys, the Kelvo keys). A path
// is taken only as a plain key path: no empty, "." or ".." name, no leading, trailing or doubled
// backslash, and no view's own node (the export's view flag chooses the view).
bool IsProductKeyPath(const char* keyPath) {
  std::vector<std::string> names;
  std::string name;
  for (const char* c = keyPath;; ++c) {
    if (*c == '\\' || *c == '\0') {
      names.push_back(name);
      name.clear();
      if (*c == '\0') break;
    } else {
      name += *c;
    }
  }
  auto same = [](const std::string& a, const char* b) {
    if (a.size() != std::strlen(b)) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      auto lower = [](char ch) {
        return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
      };
      if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
  };
  for (const std::string& n : names) {
    if (n.empty() || n == "." || n == ".." || same(n, "Wow6432Node")) return false;
  }
  return names.size() >= 2 && same(names[0], "SOFTWARE") && same(names[1], "Varnel");
}

// The account names the installer uses, as SID text.
const char* SidTextOf(const char* account) {
  auto equals = [&](const char* name) {
    const std::size_t n = std::strlen(name);
    if (std::strlen(account) != n) return false;
    for (std::size_t i = 0; i < n; ++i) {
      auto lower = [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
      };
      if (lower(account[i]) != lower(name[i])) return false;
    }
    return true;
  };
  if (equals("Users")) return "S-1-5-32-545";
  if (equals("LOCAL SERVICE")) return "S-1-5-19";
  return nullptr;
}

// The lengths are compared first, so the loop can walk both texts while testing only a for its
// end.
bool SidTextEquals(const char* a, const char* b) {
  if (std::strlen(a) != std::strlen(b)) return false;
  for (; *a != '\0'; ++a, ++b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(*a) != lower(*b)) return false;
  }
  return true;
}

// What one update holds, released on every path.
struct Held {
  win::HKEY key = nullptr;
  win::PSID sid = nullptr;
  void* oldDescriptor = nullptr;
  void* newAcl = nullptr;
  ~Held() {
    if (key != nullptr) win::RegCloseKey(key);
    if (sid != nullptr) win::LocalFree(sid);
    if (oldDescriptor != nullptr) win::LocalFree(oldDescriptor);
    if (newAcl != nullptr) win::LocalFree(newAcl);
  }
};

// Returns true when the key's security was written, false when the entry was already there.
bool Update(const char* account, const char* keyPath, win::DWORD viewFlag) {
  Held held;
  const char* sidText = account != nullptr ? SidTextOf(account) : nullptr;
  if (sidText == nullptr || !win::ConvertStringSidToSid(sidText, &held.sid)) {
    throw PermissionError{"Could not resolve user name.", std::nullopt};
  }
  if (keyPath == nullptr)
    throw PermissionError{"Could not open the registry.", win::ERROR_INVALID_PARAMETER};
  // An empty path would open HKEY_LOCAL_MACHINE itself to the account; any key outside the
  // product's is refused the same way.
  if (!IsProductKeyPath(keyPath)) {
    throw PermissionError{std::string("Refused key path [") + keyPath +
                              "]: only the product's keys below SOFTWARE\\Varnel are opened.",
                          win::ERROR_INVALID_PARAMETER};
  }
  if (win::LSTATUS status =
          win::RegOpenKeyEx(win::HKEY_LOCAL_MACHINE, keyPath, 0,
                            win::KEY_READ | win::WRITE_DAC | viewFlag, &held.key)) {
    throw PermissionError{"Could not open the registry.", static_cast<win::DWORD>(status)};
  }
  win::DWORD size = 0;
  win::LSTATUS status =
      win::RegGetKeySecurity(held.key, win::DACL_SECURITY_INFORMATION, nullptr, &size);
  if (status != static_cast<win::LSTATUS>(win::ERROR_INSUFFICIENT_BUFFER) || size == 0) {
    throw PermissionError{"Could not get required size for RegGetKeySecurity.",
                          static_cast<win::DWORD>(status)};
  }
  held.oldDescriptor = win::LocalAlloc(win::LPTR, size);
  if (held.oldDescriptor == nullptr) {
    throw PermissionError{"Could not allocate buffer.", win::GetLastError()};
  }
  status =
      win::RegGetKeySecurity(held.key, win::DACL_SECURITY_INFORMATION, held.oldDescriptor, &size);
  if (status != 0) {
    throw PermissionError{"Could not get the registry security.", static_cast<win::DWORD>(status)};
  }

  win::SECURITY_DESCRIPTOR descriptor;
  if (!win::InitializeSecurityDescriptor(&descriptor, win::SECURITY_DESCRIPTOR_REVISION)) {
    throw PermissionError{"Could not initialize security descriptor.", std::nullopt};
  }
  win::BOOL present = win::FALSE;
  win::BOOL defaulted = win::FALSE;
  win::PACL oldAcl = nullptr;
  if (!win::GetSecurityDescriptorDacl(held.oldDescriptor, &present, &oldAcl, &defaulted)) {
    throw PermissionError{"Could not get DACL.", std::nullopt};
  }
  win::ACL_SIZE_INFORMATION oldInfo{0, sizeof(win::ACL), 0};
  const bool hasOld = present && oldAcl != nullptr;
  if (hasOld &&
      !win::GetAclInformation(oldAcl, &oldInfo, sizeof oldInfo, win::AclSizeInformation)) {
    throw PermissionError{"Could not get DACL.", std::nullopt};
  }
  const win::DWORD sidLength = win::GetLengthSid(held.sid);
  const win::DWORD newSize = hasOld ? oldInfo.AclBytesInUse + sidLength + 8 : sidLength + 16;
  held.newAcl = win::LocalAlloc(win::LPTR, newSize);
  if (held.newAcl == nullptr) {
    throw PermissionError{"Could not allocate memory for the new ACL.", std::nullopt};
  }
  auto* newAcl = static_cast<win::PACL>(held.newAcl);
  if (!win::InitializeAcl(newAcl, newSize, win::ACL_REVISION)) {
    throw PermissionError{"Could not initialize the new ACL.", std::nullopt};
  }
  if (!win::AddAccessAllowedAceEx(newAcl, win::ACL_REVISION,
                                  win::OBJECT_INHERIT_ACE | win::CONTAINER_INHERIT_ACE,
                                  win::GENERIC_WRITE, held.sid)) {
    throw PermissionError{"Could not add ACE to the ACL.", win::GetLastError()};
  }
  for (win::DWORD i = 0; hasOld && i < oldInfo.AceCount; ++i) {
    void* ace = nullptr;
    if (!win::GetAce(oldAcl, i, &ace)) throw PermissionError{"Could not get an ACE.", std::nullopt};
    auto* allowed = static_cast<win::ACCESS_ALLOWED_ACE*>(ace);
    char* text = nullptr;
    if (win::ConvertSidToStringSid(&allowed->SidStart, &text)) {
      const bool same = SidTextEquals(text, sidText) && allowed->Mask == win::KEY_WRITE;
      win::LocalFree(text);
      if (same) {
        SETAIDE_LOG(kLevelResult, "[SETAIDE]-Registry permission already set for %s.", keyPath);
        return false;
      }
    }
    if (!win::AddAce(newAcl, win::ACL_REVISION, win::MAXDWORD, ace, allowed->Header.AceSize)) {
      throw PermissionError{"Could not add an ACE.", std::nullopt};
    }
  }
  if (!win::SetSecurityDescriptorDacl(&descriptor, win::TRUE, newAcl, win::FALSE)) {
    throw PermissionError{"Set Security descriptor DACL failed.", std::nullopt};
  }
  if (!win::SetSecurityDescriptorControl(
          &descriptor, win::SE_DACL_AUTO_INHERITED | win::SE_DACL_AUTO_INHERIT_REQ,
          win::SE_DACL_AUTO_INHERITED | win::SE_DACL_AUTO_INHERIT_REQ)) {
    throw PermissionError{"Security descriptor set bit control failed.", std::nullopt};
  }
  if (!win::IsValidSecurityDescriptor(&descriptor)) {
    throw PermissionError{"Security descriptor not valid.", std::nullopt};
  }
  if (win::RegSetKeySecurity(held.key, win::DACL_SECURITY_INFORMATION, &descriptor) != 0) {
    throw PermissionError{"Could not set key security.", std::nullopt};
  }
  return true;
}

win::DWORD SetPermission(const char* account, const char* keyPath, win::DWORD viewFlag) {
  try {
    Update(account, keyPath, viewFlag);
    return 0;
  } catch (const PermissionError& e) {
    const win::DWORD number = e.error.value_or(1);
    SETAIDE_LOG(kLevelFailure, "[SETAIDE]-Error occurred in setting registry permission. %s (%d)",
                e.text.c_str(), static_cast<int>(number));
    return number;
  } catch (...) {
    // Nothing was written, and the installer must not read this as success.
    SETAIDE_LOG(kLevelFailure, "[SETAIDE]-Error occurred in registry permission.");
    return 1;
  }
}

}  // namespace

}  // namespace setupaide

extern "C" {

// Works on the 32-bit registry view, whatever the bitness of the calling process. A null keyPath
// is replaced for the log text only; Update rejects it with ERROR_INVALID_PARAMETER once the
// account is resolved.
win::DWORD SETUPAIDE_STDCALL RegSetAccessPermission(const char* account, const char* keyPath) {
  SETAIDE_LOG(setupaide::kLevelResult, "[SETAIDE]-RegSetAccessPermission regkey [%s]",
              keyPath != nullptr ? keyPath : "");
  return setupaide::SetPermission(account, keyPath, win::KEY_WOW64_32KEY);
}

// Same update on the 64-bit view, which a 32-bit process would not reach without the explicit
// flag.
win::DWORD SETUPAIDE_STDCALL RegSetAccessPermissionTo64Key(const char* account,
                                                           const char* keyPath) {
  SETAIDE_LOG(setupaide::kLevelResult, "[SETAIDE]-RegSetAccessPermissionTo64Key regkey [%s]",
              keyPath != nullptr ? keyPath : "");
  return setupaide::SetPermission(account, keyPath, win::KEY_WOW64_64KEY);
}

}  // extern "C"
