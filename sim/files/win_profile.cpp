// Initialization files of win/files.h: the file read through the simulator's own CreateFile
// (with the caller's rights), decoded and looked up as Windows does.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "sim/kernel/case_fold.h"
#include "sim/kernel/faults.h"
#include "win/files.h"

namespace win {

namespace {

// Windows-1252 bytes 0x80 to 0x9F; the five it leaves undefined stand for themselves, as
// Windows' converter gives them.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// The file's text by its byte-order mark; without one, the ANSI code page.
std::u16string Decode(const std::string& bytes) {
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  std::u16string text;
  if (bytes.size() >= 2 && ((at(0) == 0xFF && at(1) == 0xFE) || (at(0) == 0xFE && at(1) == 0xFF))) {
    const bool little = at(0) == 0xFF;
    for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
      text.push_back(
          static_cast<char16_t>(little ? at(i) | (at(i + 1) << 8) : (at(i) << 8) | at(i + 1)));
    }
    return text;
  }
  if (bytes.size() >= 3 && at(0) == 0xEF && at(1) == 0xBB && at(2) == 0xBF) {
    return Utf8ToUtf16(std::string_view(bytes).substr(3));
  }
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const unsigned char c = at(i);
    text.push_back(c >= 0x80 && c < 0xA0 ? kCp1252High[c - 0x80] : static_cast<char16_t>(c));
  }
  return text;
}

bool IsBlank(char16_t c) {
  return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\v' || c == u'\f';
}

std::u16string_view Trim(std::u16string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

bool SameName(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (sim::FoldUnit(a[i]) != sim::FoldUnit(b[i])) return false;
  }
  return true;
}

// The value of the key in the section; nothing when the section, the key or its "=" is missing.
std::optional<std::u16string> Lookup(const std::u16string& text, std::u16string_view section,
                                     std::u16string_view key) {
  section = Trim(section);
  key = Trim(key);
  bool inSection = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(u'\n', start);
    if (end == std::u16string::npos) end = text.size();
    const std::u16string_view line = Trim(std::u16string_view(text).substr(start, end - start));
    start = end + 1;
    if (line.empty()) continue;
    if (line.front() == u'[') {
      const std::size_t close = line.find(u']');
      if (close != std::u16string_view::npos) {
        // Only the first section of a name counts: its end ends the search.
        if (inSection) return std::nullopt;
        inSection = SameName(Trim(line.substr(1, close - 1)), section);
        continue;
      }
    }
    if (!inSection) continue;
    const std::size_t eq = line.find(u'=');
    const std::u16string_view name = Trim(line.substr(0, eq));
    if (!SameName(name, key)) continue;
    if (eq == std::u16string_view::npos) return std::nullopt;
    std::u16string_view value = Trim(line.substr(eq + 1));
    if (value.size() > 1 && (value.front() == u'"' || value.front() == u'\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return std::u16string(value);
  }
  return std::nullopt;
}

// The whole file through CreateFile and ReadFile; nothing (the error as last error) when it
// cannot be read.
std::optional<std::string> ReadWhole(const char* fileName) {
  std::string path = fileName;
  if (path.find_first_of("\\/:") == std::string::npos) {
    char windows[MAX_PATH] = {};
    if (SHGetFolderPath(nullptr, CSIDL_WINDOWS, nullptr, SHGFP_TYPE_CURRENT, windows) == S_OK) {
      path = std::string(windows) + "\\" + path;
    }
  }
  const HANDLE file = CreateFile(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string bytes;
  char chunk[4096];
  DWORD read = 0;
  bool ok = true;
  while ((ok = ReadFile(file, chunk, sizeof chunk, &read, nullptr) != FALSE) && read > 0) {
    bytes.append(chunk, read);
  }
  const DWORD error = GetLastError();
  CloseHandle(file);
  if (!ok) {
    SetLastError(error);
    return std::nullopt;
  }
  return bytes;
}

// The value as the profile functions give it, in UTF-8; the default when there is none.
std::string ProfileValue(const char* section, const char* key, const char* defaultValue,
                         const char* fileName) {
  std::string fallback = defaultValue != nullptr ? defaultValue : "";
  while (!fallback.empty() && (fallback.back() == ' ' || fallback.back() == '\t')) {
    fallback.pop_back();
  }
  if (auto fault = sim::Fault("GetPrivateProfileString", fileName)) {
    SetLastError(*fault);
    return fallback;
  }
  const std::optional<std::string> bytes = ReadWhole(fileName);
  if (!bytes) return fallback;
  SetLastError(ERROR_SUCCESS);
  const auto value = Lookup(Decode(*bytes), Utf8ToUtf16(section), Utf8ToUtf16(key));
  return value ? Utf16ToUtf8(*value) : fallback;
}

}  // namespace

DWORD GetPrivateProfileString(const char* section, const char* key, const char* defaultValue,
                              char* buffer, DWORD size, const char* fileName) {
  if (section == nullptr || key == nullptr || fileName == nullptr ||
      (buffer == nullptr && size > 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const std::string value = ProfileValue(section, key, defaultValue, fileName);
  if (size == 0) return 0;
  const std::size_t length = Utf8CutLength(value, size - 1);
  std::memcpy(buffer, value.data(), length);
  buffer[length] = '\0';
  return static_cast<DWORD>(length);
}

UINT GetPrivateProfileInt(const char* section, const char* key, int defaultValue,
                          const char* fileName) {
  if (section == nullptr || key == nullptr || fileName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return static_cast<UINT>(defaultValue);
  }
  const std::string value = ProfileValue(section, key, nullptr, fileName);
  if (value.empty()) return static_cast<UINT>(defaultValue);
  // As the system reads a number of unknown base: blanks, a sign, a base prefix, then digits.
  std::size_t i = 0;
  while (i < value.size() && static_cast<unsigned char>(value[i]) <= ' ') ++i;
  bool negative = false;
  if (i < value.size() && (value[i] == '+' || value[i] == '-')) negative = value[i++] == '-';
  UINT base = 10;
  if (i + 1 < value.size() && value[i] == '0') {
    const char prefix = value[i + 1];
    base = prefix == 'x' ? 16 : prefix == 'o' ? 8 : prefix == 'b' ? 2 : 10;
    if (base != 10) i += 2;
  }
  UINT number = 0;
  for (; i < value.size(); ++i) {
    const char c = value[i];
    const UINT digit = c >= '0' && c <= '9'   ? static_cast<UINT>(c - '0')
                       : c >= 'a' && c <= 'z' ? static_cast<UINT>(c - 'a' + 10)
                       : c >= 'A' && c <= 'Z' ? static_cast<UINT>(c - 'A' + 10)
                                              : 36;
    if (digit >= base) break;
    number = number * base + digit;
  }
  return negative ? 0u - number : number;
}

}  // namespace win
