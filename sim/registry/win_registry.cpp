// win/registry.h on the simulated machine: the Windows calling conventions (buffers, sizes,
// optional out-parameters) over the handle layer of sim::Registry.
#include <cstring>

#include "sim/kernel/machine.h"
#include "sim/kernel/security_bytes.h"
#include "sim/registry/registry.h"
#include "win/registry.h"

namespace win {

namespace {

sim::Registry& Reg() {
  return sim::Machine::Current().registry();
}

LSTATUS Status(DWORD error) {
  return static_cast<LSTATUS>(error);
}

std::string_view Name(const char* name) {
  return name == nullptr ? std::string_view{} : name;
}

// Copies a name with its terminator into a buffer of *size chars; false when it does not fit.
bool CopyName(const std::string& name, char* buffer, DWORD* size) {
  if (name.size() + 1 > *size) return false;
  std::memcpy(buffer, name.data(), name.size());
  buffer[name.size()] = '\0';
  *size = static_cast<DWORD>(name.size());
  return true;
}

std::optional<sim::RegValue> ReadValue(HKEY key, const char* valueName) {
  DWORD size = 0;
  if (RegQueryValueEx(key, valueName, nullptr, nullptr, nullptr, &size) != 0) return std::nullopt;
  sim::RegValue value;
  // The value may grow between the two calls; ask again until it fits.
  for (int attempt = 0; attempt < 4; ++attempt) {
    value.data.resize(size);
    LSTATUS status =
        RegQueryValueEx(key, valueName, nullptr, &value.type, value.data.data(), &size);
    if (status == Status(ERROR_SUCCESS)) {
      value.data.resize(size);
      return value;
    }
    if (status != Status(ERROR_MORE_DATA)) return std::nullopt;
  }
  return std::nullopt;
}

std::u16string Units(const std::vector<BYTE>& data) {
  std::u16string wide;
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
    wide.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  }
  return wide;
}

LSTATUS WriteValue(HKEY key, const char* valueName, const sim::RegValue& value) {
  return RegSetValueEx(key, valueName, 0, value.type, value.data.data(),
                       static_cast<DWORD>(value.data.size()));
}

}  // namespace

LSTATUS RegOpenKeyEx(HKEY key, const char* subKey, DWORD /*options*/, DWORD samDesired,
                     HKEY* result) {
  if (result == nullptr) return Status(ERROR_INVALID_PARAMETER);
  sim::Registry::OpenRequest request;
  request.parent = key;
  request.subKey = Name(subKey);
  request.access = samDesired;
  HKEY opened = nullptr;
  DWORD status = Reg().OpenKey("RegOpenKeyEx", request, opened, nullptr);
  *result = status == ERROR_SUCCESS ? opened : nullptr;
  return Status(status);
}

LSTATUS RegCreateKeyEx(HKEY key, const char* subKey, DWORD /*reserved*/, char* /*className*/,
                       DWORD options, DWORD samDesired, const SECURITY_ATTRIBUTES* sa, HKEY* result,
                       DWORD* disposition) {
  if (result == nullptr || subKey == nullptr) return Status(ERROR_INVALID_PARAMETER);
  sim::Registry::OpenRequest request;
  request.parent = key;
  request.subKey = subKey;
  request.access = samDesired;
  request.create = true;
  request.options = options;
  request.security = sa != nullptr ? sa->lpSecurityDescriptor : nullptr;
  HKEY opened = nullptr;
  DWORD status = Reg().OpenKey("RegCreateKeyEx", request, opened, disposition);
  *result = status == ERROR_SUCCESS ? opened : nullptr;
  return Status(status);
}

LSTATUS RegCloseKey(HKEY key) {
  return Status(Reg().CloseKey(key));
}

LSTATUS RegQueryValueEx(HKEY key, const char* valueName, DWORD* /*reserved*/, DWORD* type,
                        BYTE* data, DWORD* dataSize) {
  if (data != nullptr && dataSize == nullptr) return Status(ERROR_INVALID_PARAMETER);
  sim::RegValue value;
  if (DWORD status = Reg().QueryValue(key, Name(valueName), value)) return Status(status);
  if (type != nullptr) *type = value.type;
  if (dataSize == nullptr) return Status(ERROR_SUCCESS);
  auto size = static_cast<DWORD>(value.data.size());
  if (data != nullptr && *dataSize < size) {
    *dataSize = size;
    return Status(ERROR_MORE_DATA);
  }
  if (data != nullptr && size > 0) std::memcpy(data, value.data.data(), size);
  *dataSize = size;
  return Status(ERROR_SUCCESS);
}

LSTATUS RegSetValueEx(HKEY key, const char* valueName, DWORD /*reserved*/, DWORD type,
                      const BYTE* data, DWORD dataSize) {
  if (data == nullptr && dataSize != 0) return Status(ERROR_NOACCESS);
  sim::RegValue value;
  value.type = type;
  if (dataSize != 0) value.data.assign(data, data + dataSize);
  return Status(Reg().SetKeyValue(key, Name(valueName), std::move(value)));
}

LSTATUS RegDeleteValue(HKEY key, const char* valueName) {
  return Status(Reg().DeleteKeyValue(key, Name(valueName)));
}

// A key's last change (virtual time) as Windows hands it out.
static FILETIME FileTimeOf(ULONGLONG virtualTime) {
  const std::uint64_t value =
      sim::Machine::Current().FileTimeAt(static_cast<sim::Ticks>(virtualTime));
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(value & 0xFFFFFFFFu);
  ft.dwHighDateTime = static_cast<DWORD>(value >> 32);
  return ft;
}

LSTATUS RegEnumKeyEx(HKEY key, DWORD index, char* name, DWORD* nameSize, DWORD* /*reserved*/,
                     char* className, DWORD* classSize, FILETIME* lastWriteTime) {
  if (name == nullptr || nameSize == nullptr) return Status(ERROR_INVALID_PARAMETER);
  std::string found;
  ULONGLONG lastWrite = 0;
  if (DWORD status = Reg().EnumKey(key, index, found, lastWrite)) return Status(status);
  if (!CopyName(found, name, nameSize)) return Status(ERROR_MORE_DATA);
  if (classSize != nullptr) {
    if (className != nullptr && *classSize > 0) className[0] = '\0';
    *classSize = 0;
  }
  if (lastWriteTime != nullptr) *lastWriteTime = FileTimeOf(lastWrite);
  return Status(ERROR_SUCCESS);
}

LSTATUS RegEnumValue(HKEY key, DWORD index, char* valueName, DWORD* valueNameSize,
                     DWORD* /*reserved*/, DWORD* type, BYTE* data, DWORD* dataSize) {
  if (valueName == nullptr || valueNameSize == nullptr) return Status(ERROR_INVALID_PARAMETER);
  if (data != nullptr && dataSize == nullptr) return Status(ERROR_INVALID_PARAMETER);
  std::string name;
  sim::RegValue value;
  if (DWORD status = Reg().EnumValue(key, index, name, value)) return Status(status);
  auto size = static_cast<DWORD>(value.data.size());
  if (name.size() + 1 > *valueNameSize) return Status(ERROR_MORE_DATA);
  if (data != nullptr && *dataSize < size) {
    if (type != nullptr) *type = value.type;
    *dataSize = size;
    return Status(ERROR_MORE_DATA);
  }
  CopyName(name, valueName, valueNameSize);
  if (type != nullptr) *type = value.type;
  if (data != nullptr && size > 0) std::memcpy(data, value.data.data(), size);
  if (dataSize != nullptr) *dataSize = size;
  return Status(ERROR_SUCCESS);
}

LSTATUS RegDeleteKey(HKEY key, const char* subKey) {
  if (subKey == nullptr) return Status(ERROR_INVALID_PARAMETER);
  return Status(Reg().DeleteKey("RegDeleteKey", key, subKey, 0, false));
}

LSTATUS RegDeleteKeyEx(HKEY key, const char* subKey, DWORD samDesired, DWORD /*reserved*/) {
  if (subKey == nullptr) return Status(ERROR_INVALID_PARAMETER);
  return Status(Reg().DeleteKey("RegDeleteKeyEx", key, subKey,
                                samDesired & (KEY_WOW64_32KEY | KEY_WOW64_64KEY), false));
}

LSTATUS RegDeleteTree(HKEY key, const char* subKey) {
  return Status(Reg().DeleteKey("RegDeleteTree", key, Name(subKey), 0, true));
}

LSTATUS RegNotifyChangeKeyValue(HKEY key, BOOL watchSubtree, DWORD filter, HANDLE event,
                                BOOL async) {
  if (async) {
    if (event == nullptr) return Status(ERROR_INVALID_PARAMETER);
    return Status(Reg().NotifyChange(key, watchSubtree != FALSE, filter, event));
  }
  // Synchronous: wait for the change on an event of our own.
  ScopedHandle own(CreateEvent(nullptr, TRUE, FALSE, nullptr));
  if (!own.IsValid()) return Status(GetLastError());
  if (DWORD status = Reg().NotifyChange(key, watchSubtree != FALSE, filter, own.Get())) {
    return Status(status);
  }
  if (WaitForSingleObject(own.Get(), INFINITE) != WAIT_OBJECT_0) return Status(GetLastError());
  return Status(ERROR_SUCCESS);
}

LSTATUS RegGetKeySecurity(HKEY key, DWORD info, SecurityDescriptor* descriptor) {
  if (descriptor == nullptr) return Status(ERROR_INVALID_PARAMETER);
  SecurityDescriptor sd;
  if (DWORD status = Reg().GetSecurity(key, sd)) return Status(status);
  SecurityDescriptor out;
  if (info & REG_OWNER_SECURITY_INFORMATION) out.owner = sd.owner;
  if (info & REG_DACL_SECURITY_INFORMATION) {
    out.daclPresent = sd.daclPresent;
    out.dacl = sd.dacl;
  }
  *descriptor = std::move(out);
  return Status(ERROR_SUCCESS);
}

LSTATUS RegSetKeySecurity(HKEY key, DWORD info, const SecurityDescriptor* descriptor) {
  if (descriptor == nullptr) return Status(ERROR_INVALID_PARAMETER);
  // A descriptor without a DACL would set a null DACL: full access for everyone.
  if ((info & REG_DACL_SECURITY_INFORMATION) != 0 && !descriptor->daclPresent) {
    return Status(ERROR_INVALID_SECURITY_DESCR);
  }
  return Status(Reg().SetSecurity(key, info, *descriptor));
}

LSTATUS RegGetKeySecurity(HKEY key, DWORD info, PSECURITY_DESCRIPTOR buffer, DWORD* size) {
  if (size == nullptr) return Status(ERROR_INVALID_PARAMETER);
  SecurityDescriptor sd;
  if (LSTATUS status = RegGetKeySecurity(key, info, &sd)) return status;
  const std::vector<BYTE> bytes = sim::SelfRelativeDescriptor(sd, info);
  const auto needed = static_cast<DWORD>(bytes.size());
  if (buffer == nullptr || *size < needed) {
    *size = needed;
    return Status(ERROR_INSUFFICIENT_BUFFER);
  }
  std::memcpy(buffer, bytes.data(), bytes.size());
  *size = needed;
  return Status(ERROR_SUCCESS);
}

LSTATUS RegSetKeySecurity(HKEY key, DWORD info, PSECURITY_DESCRIPTOR descriptor) {
  SecurityDescriptor sd;
  if (!sim::ReadDescriptor(descriptor, sd)) return Status(ERROR_INVALID_SECURITY_DESCR);
  return RegSetKeySecurity(key, info, &sd);
}

LSTATUS RegQueryInfoKey(HKEY key, char* className, DWORD* classSize, DWORD* /*reserved*/,
                        DWORD* subKeys, DWORD* maxSubKeyLen, DWORD* maxClassLen, DWORD* values,
                        DWORD* maxValueNameLen, DWORD* maxValueLen, DWORD* securityDescriptorSize,
                        FILETIME* lastWriteTime) {
  sim::Registry::KeyInfo info;
  if (DWORD status = Reg().QueryInfo(key, info)) return Status(status);
  if (classSize != nullptr) {
    if (className != nullptr && *classSize > 0) className[0] = '\0';
    *classSize = 0;
  }
  if (subKeys != nullptr) *subKeys = info.subKeys;
  if (maxSubKeyLen != nullptr) *maxSubKeyLen = info.maxSubKeyLen;
  if (maxClassLen != nullptr) *maxClassLen = 0;
  if (values != nullptr) *values = info.values;
  if (maxValueNameLen != nullptr) *maxValueNameLen = info.maxValueNameLen;
  if (maxValueLen != nullptr) *maxValueLen = info.maxValueLen;
  if (securityDescriptorSize != nullptr) *securityDescriptorSize = 0;
  if (lastWriteTime != nullptr) *lastWriteTime = FileTimeOf(info.lastWrite);
  return Status(ERROR_SUCCESS);
}

// ---- Typed helpers
// -------------------------------------------------------------------------------

std::optional<DWORD> RegReadDword(HKEY key, const char* valueName) {
  auto value = ReadValue(key, valueName);
  if (!value || value->type != REG_DWORD || value->data.size() != 4) return std::nullopt;
  const auto& d = value->data;
  return static_cast<DWORD>(d[0] | (d[1] << 8) | (d[2] << 16) | (static_cast<DWORD>(d[3]) << 24));
}

std::optional<std::string> RegReadString(HKEY key, const char* valueName) {
  auto value = ReadValue(key, valueName);
  if (!value || (value->type != REG_SZ && value->type != REG_EXPAND_SZ)) return std::nullopt;
  std::u16string wide = Units(value->data);
  return Utf16ToUtf8(wide.substr(0, wide.find(u'\0')));
}

std::optional<std::vector<std::string>> RegReadMultiString(HKEY key, const char* valueName) {
  auto value = ReadValue(key, valueName);
  if (!value || value->type != REG_MULTI_SZ) return std::nullopt;
  std::u16string wide = Units(value->data);
  std::vector<std::string> items;
  std::size_t start = 0;
  while (start < wide.size()) {
    std::size_t end = wide.find(u'\0', start);
    if (end == start) break;  // the empty string that ends the list
    if (end == std::u16string::npos) end = wide.size();
    items.push_back(Utf16ToUtf8(wide.substr(start, end - start)));
    start = end + 1;
  }
  return items;
}

LSTATUS RegWriteDword(HKEY key, const char* valueName, DWORD value) {
  return WriteValue(key, valueName, sim::RegValue::Dword(value));
}

LSTATUS RegWriteString(HKEY key, const char* valueName, std::string_view value, DWORD type) {
  return WriteValue(key, valueName, sim::RegValue::Sz(value, type));
}

LSTATUS RegWriteMultiString(HKEY key, const char* valueName,
                            const std::vector<std::string>& values) {
  return WriteValue(key, valueName, sim::RegValue::MultiSz(values));
}

}  // namespace win
