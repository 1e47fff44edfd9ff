// The typed helpers of win/registry.h, over RegQueryValueEx and RegSetValueEx of whichever
// implementation the build has, and the value bytes they read and write.
#include "win/common/registry_values.h"

#include "win/error.h"
#include "win/registry.h"

namespace win {

namespace reg_bytes {

void AppendUtf16(std::vector<BYTE>& bytes, std::string_view text, bool terminate) {
  const std::u16string wide = Utf8ToUtf16(text);
  std::size_t at = bytes.size();
  bytes.resize(at + 2 * (wide.size() + (terminate ? 1 : 0)), 0);
  for (char16_t c : wide) {
    bytes[at++] = static_cast<BYTE>(c & 0xFF);
    bytes[at++] = static_cast<BYTE>(c >> 8);
  }
}

std::vector<BYTE> Utf16(std::string_view text, bool terminate) {
  std::vector<BYTE> bytes;
  AppendUtf16(bytes, text, terminate);
  return bytes;
}

std::u16string Units(const std::vector<BYTE>& data) {
  std::u16string wide;
  wide.reserve(data.size() / 2);
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
    wide.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  }
  return wide;
}

std::vector<BYTE> Dword(DWORD value) {
  std::vector<BYTE> data(4);
  for (int i = 0; i < 4; ++i) data[i] = static_cast<BYTE>(value >> (8 * i));
  return data;
}

std::vector<BYTE> MultiString(const std::vector<std::string>& items) {
  std::vector<BYTE> data;
  std::size_t room = 2;
  for (const auto& item : items) room += 2 * (item.size() + 1);
  data.reserve(room);  // UTF-16 has no more units than UTF-8 has bytes
  for (const auto& item : items) AppendUtf16(data, item, true);
  data.push_back(0);
  data.push_back(0);
  return data;
}

std::optional<DWORD> ReadDword(const std::vector<BYTE>& data) {
  if (data.size() != 4) return std::nullopt;
  return static_cast<DWORD>(data[0] | (data[1] << 8) | (data[2] << 16) |
                            (static_cast<DWORD>(data[3]) << 24));
}

std::string ReadString(const std::vector<BYTE>& data) {
  const std::u16string wide = Units(data);
  return Utf16ToUtf8(std::u16string_view(wide).substr(0, wide.find(u'\0')));
}

std::vector<std::string> ReadMultiString(const std::vector<BYTE>& data) {
  const std::u16string wide = Units(data);
  std::vector<std::string> items;
  std::size_t start = 0;
  while (start < wide.size()) {
    std::size_t end = wide.find(u'\0', start);
    if (end == start) break;  // the empty string that ends the list
    if (end == std::u16string::npos) end = wide.size();
    items.push_back(Utf16ToUtf8(std::u16string_view(wide).substr(start, end - start)));
    start = end + 1;
  }
  return items;
}

}  // namespace reg_bytes

namespace {

struct Value {
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

// The value as it is when read whole; nothing when it is missing or cannot be read.
std::optional<Value> ReadValue(HKEY key, const char* valueName) {
  DWORD size = 0;
  if (RegQueryValueEx(key, valueName, nullptr, nullptr, nullptr, &size) !=
      static_cast<LSTATUS>(ERROR_SUCCESS)) {
    return std::nullopt;
  }
  Value value;
  // The value may grow between the two calls; ask again until it fits.
  for (int attempt = 0; attempt < 4; ++attempt) {
    value.data.resize(size);
    const LSTATUS status =
        RegQueryValueEx(key, valueName, nullptr, &value.type, value.data.data(), &size);
    if (status == static_cast<LSTATUS>(ERROR_SUCCESS)) {
      value.data.resize(size);
      return value;
    }
    if (status != static_cast<LSTATUS>(ERROR_MORE_DATA)) return std::nullopt;
  }
  return std::nullopt;
}

LSTATUS WriteValue(HKEY key, const char* valueName, DWORD type, const std::vector<BYTE>& data) {
  return RegSetValueEx(key, valueName, 0, type, data.data(), static_cast<DWORD>(data.size()));
}

}  // namespace

std::optional<DWORD> RegReadDword(HKEY key, const char* valueName) {
  auto value = ReadValue(key, valueName);
  if (!value || value->type != REG_DWORD) return std::nullopt;
  return reg_bytes::ReadDword(value->data);
}

std::optional<std::string> RegReadString(HKEY key, const char* valueName) {
  auto value = ReadValue(key, valueName);
  if (!value || (value->type != REG_SZ && value->type != REG_EXPAND_SZ)) return std::nullopt;
  return reg_bytes::ReadString(value->data);
}

std::optional<std::vector<std::string>> RegReadMultiString(HKEY key, const char* valueName) {
  auto value = ReadValue(key, valueName);
  if (!value || value->type != REG_MULTI_SZ) return std::nullopt;
  return reg_bytes::ReadMultiString(value->data);
}

LSTATUS RegWriteDword(HKEY key, const char* valueName, DWORD value) {
  return WriteValue(key, valueName, REG_DWORD, reg_bytes::Dword(value));
}

LSTATUS RegWriteString(HKEY key, const char* valueName, std::string_view value, DWORD type) {
  return WriteValue(key, valueName, type, reg_bytes::Utf16(value, true));
}

LSTATUS RegWriteMultiString(HKEY key, const char* valueName,
                            const std::vector<std::string>& values) {
  return WriteValue(key, valueName, REG_MULTI_SZ, reg_bytes::MultiString(values));
}

}  // namespace win
