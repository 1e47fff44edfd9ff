#include "kelvo/config_keys.h"

#include <cstring>
#include <vector>

#include "service/os_version.h"
#include "win/registry.h"

namespace {

constexpr win::LSTATUS kOk = static_cast<win::LSTATUS>(win::ERROR_SUCCESS);

// Queries a 32-bit value. Users may write several of the keys read here, so a value is taken
// only as the REG_DWORD of 4 bytes it must be: one of another type or size counts as missing
// and leaves `buffer` alone (a one-byte REG_BINARY would otherwise replace the low byte of a
// default, a string its first characters).
bool QueryDword(win::HKEY root, const std::string& keyPath, win::DWORD access,
                const char* valueName, win::DWORD& buffer) {
  win::ScopedKey key;
  if (key.Open(root, keyPath.c_str(), access) != kOk) return false;
  win::DWORD type = 0;
  win::DWORD data = 0;
  win::DWORD size = sizeof(data);
  if (win::RegQueryValueEx(key.Get(), valueName, nullptr, &type,
                           reinterpret_cast<win::BYTE*>(&data), &size) != kOk ||
      type != win::REG_DWORD || size != sizeof(data)) {
    return false;
  }
  buffer = data;
  return true;
}

bool IsTextType(win::DWORD type) {
  return type == win::REG_SZ || type == win::REG_EXPAND_SZ;
}

// A value of the ConfKeys mirror: first where the writers below put it (the process's own view,
// as they create the key without a view flag), then in the 64-bit view, where the product's
// installer keeps the values it sets.
bool QueryModernDword(const std::string& confKeyPath, const char* valueName, win::DWORD& buffer) {
  return QueryDword(win::HKEY_LOCAL_MACHINE, confKeyPath, win::KEY_READ, valueName, buffer) ||
         QueryDword(win::HKEY_LOCAL_MACHINE, confKeyPath, win::KEY_READ | win::KEY_WOW64_64KEY,
                    valueName, buffer);
}

// A non-empty string value as text up to its first zero character.
bool QueryString(win::HKEY root, const std::string& keyPath, win::DWORD access,
                 const char* valueName, std::string& out) {
  win::ScopedKey key;
  if (key.Open(root, keyPath.c_str(), access) != kOk) return false;
  win::DWORD size = 0;
  win::DWORD type = 0;
  if (win::RegQueryValueEx(key.Get(), valueName, nullptr, &type, nullptr, &size) != kOk ||
      size == 0 || !IsTextType(type)) {
    return false;
  }
  std::vector<char16_t> text(size / 2 + 1, u'\0');
  win::DWORD bufferSize = static_cast<win::DWORD>(text.size() * sizeof(char16_t));
  if (win::RegQueryValueEx(key.Get(), valueName, nullptr, nullptr,
                           reinterpret_cast<win::BYTE*>(text.data()), &bufferSize) != kOk) {
    return false;
  }
  // The text ends at its first zero, and at the latest at the buffer's end: a value of odd
  // length, or one without its terminator, is not read past what was stored.
  std::size_t length = 0;
  while (length < text.size() && text[length] != u'\0') ++length;
  out = win::Utf16ToUtf8(std::u16string_view(text.data(), length));
  return true;
}

// A text value read into a fixed buffer of `bufferBytes`; the text ends at the first zero
// character within the buffer. Empty when the key or value is missing or does not fit.
std::string QueryFixedText(win::HKEY root, const char* keyPath, win::DWORD access,
                           const char* valueName, std::size_t bufferBytes) {
  win::ScopedKey key;
  if (key.Open(root, keyPath, access) != kOk) return {};
  std::vector<char16_t> text(bufferBytes / 2, u'\0');
  win::DWORD size = static_cast<win::DWORD>(bufferBytes);
  win::DWORD type = 0;
  if (win::RegQueryValueEx(key.Get(), valueName, nullptr, &type,
                           reinterpret_cast<win::BYTE*>(text.data()), &size) != kOk ||
      !IsTextType(type)) {
    return {};
  }
  std::size_t length = 0;
  while (length < text.size() && text[length] != u'\0') ++length;
  return win::Utf16ToUtf8(std::u16string_view(text.data(), length));
}

constexpr win::DWORD kModernCreateAccess =
    win::KEY_READ | win::KEY_CREATE_SUB_KEY | win::KEY_SET_VALUE;

// Creates or opens the writable location of a key: the ConfKeys mirror under HKLM on modern
// systems, the user's own copy otherwise.
win::LSTATUS CreateWritableKey(const std::string& keyPath, win::DWORD modernAccess,
                               win::DWORD legacyAccess, win::ScopedKey& key,
                               win::DWORD& disposition) {
  win::HKEY created = nullptr;
  win::LSTATUS status;
  if (IsSupportedWindows()) {
    const win::SECURITY_ATTRIBUTES sa{nullptr, win::TRUE};
    status = win::RegCreateKeyEx(win::HKEY_LOCAL_MACHINE, MapToConfKeys(keyPath).c_str(), 0,
                                 nullptr, win::REG_OPTION_NON_VOLATILE, modernAccess, &sa, &created,
                                 &disposition);
  } else {
    status = win::RegCreateKeyEx(win::HKEY_CURRENT_USER, keyPath.c_str(), 0, nullptr,
                                 win::REG_OPTION_NON_VOLATILE, legacyAccess, nullptr, &created,
                                 &disposition);
  }
  if (status == kOk) key.Reset(created);
  return status;
}

bool WriteDwordValue(win::HKEY key, const char* valueName, win::DWORD value) {
  return win::RegSetValueEx(key, valueName, 0, win::REG_DWORD,
                            reinterpret_cast<const win::BYTE*>(&value), sizeof(value)) == kOk;
}

}  // namespace

std::string MapToConfKeys(const std::string& keyPath) {
  static constexpr std::string_view kFrom = "Varnel\\KELVOV\\";
  static constexpr std::string_view kTo = "Varnel\\KELVOV\\ConfKeys\\";
  std::string result;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t hit = keyPath.find(kFrom, pos);
    if (hit == std::string::npos) break;
    result.append(keyPath, pos, hit - pos);
    result.append(kTo);
    pos = hit + kFrom.size();
  }
  result.append(keyPath, pos, std::string::npos);
  return result;
}

win::DWORD ReadConfigDword(const char* keyPath, const char* valueName, win::DWORD defaultValue) {
  win::DWORD buffer = defaultValue;
  const std::string path = keyPath;
  if (IsSupportedWindows()) {
    const std::string mapped = MapToConfKeys(path);
    if (mapped != path) {
      if (QueryModernDword(mapped, valueName, buffer)) return buffer;
    } else if (QueryDword(win::HKEY_LOCAL_MACHINE, path, win::KEY_READ | win::KEY_WOW64_64KEY,
                          valueName, buffer)) {
      return buffer;
    }
  } else if (QueryDword(win::HKEY_CURRENT_USER, path, win::KEY_READ, valueName, buffer)) {
    return buffer;
  }
  QueryDword(win::HKEY_LOCAL_MACHINE, path, win::KEY_READ, valueName, buffer);
  return buffer;
}

std::string ReadConfigString(const char* keyPath, const char* valueName,
                             const std::string& defaultValue) {
  std::string text;
  const std::string path = keyPath;
  if (IsSupportedWindows()) {
    if (QueryString(win::HKEY_LOCAL_MACHINE, MapToConfKeys(path), win::KEY_READ, valueName, text)) {
      return text;
    }
  } else if (QueryString(win::HKEY_CURRENT_USER, path, win::KEY_READ, valueName, text)) {
    return text;
  }
  if (QueryString(win::HKEY_LOCAL_MACHINE, path, win::KEY_READ, valueName, text)) return text;
  return defaultValue;
}

win::DWORD WriteConfigDword(const char* keyPath, const char* valueName, win::DWORD value) {
  win::ScopedKey key;
  win::DWORD disposition = 0;
  if (CreateWritableKey(keyPath, kModernCreateAccess, win::KEY_WRITE, key, disposition) != kOk) {
    return 0;
  }
  if (!WriteDwordValue(key.Get(), valueName, value)) return 0;
  if (disposition == win::REG_CREATED_NEW_KEY) {
    StampFirstInstallId(keyPath);
    StampFirstInstallId(kKelvoDataKey);
  }
  return 1;
}

win::DWORD ReadDataDword(const char* valueName, win::DWORD defaultValue) {
  win::DWORD buffer = defaultValue;
  if (IsSupportedWindows()) {
    if (QueryModernDword(kKelvoConfDataKey, valueName, buffer)) return buffer;
  } else if (QueryDword(win::HKEY_CURRENT_USER, kKelvoDataKey, win::KEY_READ, valueName, buffer)) {
    return buffer;
  }
  QueryDword(win::HKEY_LOCAL_MACHINE, kKelvoDataKey, win::KEY_READ, valueName, buffer);
  return buffer;
}

win::DWORD WriteDataDword(const char* valueName, win::DWORD value) {
  win::ScopedKey key;
  win::DWORD disposition = 0;
  if (CreateWritableKey(kKelvoDataKey, kModernCreateAccess, win::KEY_WRITE, key, disposition) !=
      kOk) {
    return 0;
  }
  if (!WriteDwordValue(key.Get(), valueName, value)) return 0;
  if (disposition == win::REG_CREATED_NEW_KEY) StampFirstInstallId(kKelvoDataKey);
  return 1;
}

win::DWORD StampFirstInstallId(const char* keyPath) {
  win::DWORD id = 0;
  if (!QueryDword(win::HKEY_LOCAL_MACHINE, kKelvoInstallInfoKey, win::KEY_READ, "FirstInstID",
                  id)) {
    return 0;
  }
  win::ScopedKey key;
  win::DWORD disposition = 0;
  if (CreateWritableKey(keyPath, kModernCreateAccess, kModernCreateAccess, key, disposition) !=
      kOk) {
    return 0;
  }
  return WriteDwordValue(key.Get(), "FirstInstID", id) ? 1 : 0;
}

win::DWORD IsNlsMode() {
  return QueryFixedText(win::HKEY_LOCAL_MACHINE, kKelvoNlsKey, win::KEY_READ, nullptr, 260) == "1"
             ? 1
             : 0;
}

win::DWORD IsNlsAirplaneOn() {
  return QueryFixedText(win::HKEY_LOCAL_MACHINE, kKelvoNlsKey, win::KEY_READ, "NLSAirplane", 260) ==
                 "1"
             ? 1
             : 0;
}

std::string ReadBiosBuildId() {
  return QueryFixedText(win::HKEY_LOCAL_MACHINE, kQuivelSetupKey,
                        win::KEY_READ | win::KEY_WOW64_64KEY, "BIOSBuildID", 6);
}
