// win/registry.h on the simulated machine: the Windows calling conventions (buffers, sizes,
// optional out-parameters) over the handle layer of sim::Registry. The typed helpers are
// written once for both implementations (win/common/registry_values.cpp).
#include <cstring>

#include "sim/kernel/machine.h"
#include "sim/kernel/security_bytes.h"
#include "sim/registry/registry.h"
#include "win/registry.h"

namespace win {

namespace {

// The registry is looked up through Machine::Current() on every call and not kept, so each wrapper
// acts on whichever machine is current at that moment.
sim::Registry& Reg() {
  return sim::Machine::Current().registry();
}

// The handle layer returns unsigned DWORD codes and the win/ functions a signed LSTATUS; the cast
// changes only the type, so ERROR_SUCCESS stays zero.
LSTATUS Status(DWORD error) {
  return static_cast<LSTATUS>(error);
}

// A null name becomes an empty view, because building a string_view from a null pointer is
// undefined. Callers of this helper therefore treat null and "" alike.
std::string_view Name(const char* name) {
  return name == nullptr ? std::string_view{} : name;
}

// Copies a name with its terminator into a buffer of *size chars; false when it does not fit.
bool CopyName(const std::string& name, char* buffer, DWORD* size) {
  // The extra one is the terminator: "Run" needs a *size of 4. With 3 it is refused and neither
  // the buffer nor *size is touched; on success *size becomes 3, without the terminator.
  if (name.size() + 1 > *size) return false;
  std::memcpy(buffer, name.data(), name.size());
  buffer[name.size()] = '\0';
  *size = static_cast<DWORD>(name.size());
  return true;
}

}  // namespace

// Past the null check *result is written in every outcome, so a failed open leaves nullptr there
// and not a stale handle. A null subKey is passed on as an empty path.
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

// Uses the same OpenKey call as RegOpenKeyEx, with create set. Unlike there, a null subKey is
// refused, and disposition goes straight through to the handle layer.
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
  // The attributes are optional, and only their descriptor pointer is passed on; null means the
  // caller gave none.
  request.security = sa != nullptr ? sa->lpSecurityDescriptor : nullptr;
  HKEY opened = nullptr;
  DWORD status = Reg().OpenKey("RegCreateKeyEx", request, opened, disposition);
  *result = status == ERROR_SUCCESS ? opened : nullptr;
  return Status(status);
}

LSTATUS RegCloseKey(HKEY key) {
  return Status(Reg().CloseKey(key));
}

// Works in three ways: with data and dataSize it copies the value, with dataSize alone it reports
// the size needed, and with neither it only tells whether the value exists and its type.
LSTATUS RegQueryValueEx(HKEY key, const char* valueName, DWORD* /*reserved*/, DWORD* type,
                        BYTE* data, DWORD* dataSize) {
  // A buffer without a size cannot be bounded, so it is refused before the registry is asked.
  if (data != nullptr && dataSize == nullptr) return Status(ERROR_INVALID_PARAMETER);
  sim::RegValue value;
  if (DWORD status = Reg().QueryValue(key, Name(valueName), value)) return Status(status);
  // Written before the size check, so a caller that gets ERROR_MORE_DATA already knows the type.
  if (type != nullptr) *type = value.type;
  if (dataSize == nullptr) return Status(ERROR_SUCCESS);
  auto size = static_cast<DWORD>(value.data.size());
  // A 10-byte value with *dataSize 4 gives ERROR_MORE_DATA, sets *dataSize to 10 and copies
  // nothing, so the caller can retry with a larger buffer.
  if (data != nullptr && *dataSize < size) {
    *dataSize = size;
    return Status(ERROR_MORE_DATA);
  }
  // An empty vector may return a null data(), which memcpy must not be given even for zero bytes.
  if (data != nullptr && size > 0) std::memcpy(data, value.data.data(), size);
  *dataSize = size;
  return Status(ERROR_SUCCESS);
}

LSTATUS RegSetValueEx(HKEY key, const char* valueName, DWORD /*reserved*/, DWORD type,
                      const BYTE* data, DWORD dataSize) {
  // Null data is accepted only with size zero, which stores an empty value of the given type.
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
  // FILETIME holds the 64-bit time in two halves: 0x0000000123456789 becomes low 0x23456789 and
  // high 1.
  const std::uint64_t value =
      sim::Machine::Current().FileTimeAt(static_cast<sim::Ticks>(virtualTime));
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(value & 0xFFFFFFFFu);
  ft.dwHighDateTime = static_cast<DWORD>(value >> 32);
  return ft;
}

// Keys have no class here, so a caller that asks for one gets an empty string of length 0.
LSTATUS RegEnumKeyEx(HKEY key, DWORD index, char* name, DWORD* nameSize, DWORD* /*reserved*/,
                     char* className, DWORD* classSize, FILETIME* lastWriteTime) {
  if (name == nullptr || nameSize == nullptr) return Status(ERROR_INVALID_PARAMETER);
  std::string found;
  ULONGLONG lastWrite = 0;
  if (DWORD status = Reg().EnumKey(key, index, found, lastWrite)) return Status(status);
  // When the name does not fit, *nameSize keeps the caller's value, and neither the class nor the
  // time is written.
  if (!CopyName(found, name, nameSize)) return Status(ERROR_MORE_DATA);
  if (classSize != nullptr) {
    if (className != nullptr && *classSize > 0) className[0] = '\0';
    *classSize = 0;
  }
  if (lastWriteTime != nullptr) *lastWriteTime = FileTimeOf(lastWrite);
  return Status(ERROR_SUCCESS);
}

// Both size checks come before any copying, so a call that fails with ERROR_MORE_DATA leaves the
// name and data buffers as they were and can be repeated with the same index.
LSTATUS RegEnumValue(HKEY key, DWORD index, char* valueName, DWORD* valueNameSize,
                     DWORD* /*reserved*/, DWORD* type, BYTE* data, DWORD* dataSize) {
  if (valueName == nullptr || valueNameSize == nullptr) return Status(ERROR_INVALID_PARAMETER);
  if (data != nullptr && dataSize == nullptr) return Status(ERROR_INVALID_PARAMETER);
  std::string name;
  sim::RegValue value;
  if (DWORD status = Reg().EnumValue(key, index, name, value)) return Status(status);
  auto size = static_cast<DWORD>(value.data.size());
  // The name is checked first: if it is too long, neither the type nor the needed data size is
  // reported.
  if (name.size() + 1 > *valueNameSize) return Status(ERROR_MORE_DATA);
  if (data != nullptr && *dataSize < size) {
    if (type != nullptr) *type = value.type;
    *dataSize = size;
    return Status(ERROR_MORE_DATA);
  }
  // The result can be ignored, since the same length test has already passed above.
  CopyName(name, valueName, valueNameSize);
  if (type != nullptr) *type = value.type;
  if (data != nullptr && size > 0) std::memcpy(data, value.data.data(), size);
  if (dataSize != nullptr) *dataSize = size;
  return Status(ERROR_SUCCESS);
}

// Passes no view bits. The false at the end is what sets this call apart from RegDeleteTree, which
// passes true.
LSTATUS RegDeleteKey(HKEY key, const char* subKey) {
  if (subKey == nullptr) return Status(ERROR_INVALID_PARAMETER);
  return Status(Reg().DeleteKey("RegDeleteKey", key, subKey, 0, false));
}

// Only the two WOW64 bits of samDesired are passed on; they select the registry view, and any
// other access rights are dropped.
LSTATUS RegDeleteKeyEx(HKEY key, const char* subKey, DWORD samDesired, DWORD /*reserved*/) {
  if (subKey == nullptr) return Status(ERROR_INVALID_PARAMETER);
  return Status(Reg().DeleteKey("RegDeleteKeyEx", key, subKey,
                                samDesired & (KEY_WOW64_32KEY | KEY_WOW64_64KEY), false));
}

// Unlike the two functions above, this one accepts a null subKey, which is passed on as an empty
// path.
LSTATUS RegDeleteTree(HKEY key, const char* subKey) {
  return Status(Reg().DeleteKey("RegDeleteTree", key, Name(subKey), 0, true));
}

// The asynchronous form registers the caller's event and returns at once; the synchronous form
// registers a private event and blocks on it.
LSTATUS RegNotifyChangeKeyValue(HKEY key, BOOL watchSubtree, DWORD filter, HANDLE event,
                                BOOL async) {
  if (async) {
    if (event == nullptr) return Status(ERROR_INVALID_PARAMETER);
    return Status(Reg().NotifyChange(key, watchSubtree != FALSE, filter, event));
  }
  // Synchronous: wait for the change on an event of our own.
  ScopedHandle own(CreateEvent(nullptr, TRUE, FALSE, nullptr));
  if (!own.IsValid()) return Status(GetLastError());
  // A failed registration must return before the wait: nothing would signal the event, and the
  // wait has no timeout.
  if (DWORD status = Reg().NotifyChange(key, watchSubtree != FALSE, filter, own.Get())) {
    return Status(status);
  }
  if (WaitForSingleObject(own.Get(), INFINITE) != WAIT_OBJECT_0) return Status(GetLastError());
  return Status(ERROR_SUCCESS);
}

// Starts from an empty descriptor and fills in only the owner and DACL that info asks for. The
// caller's descriptor is replaced at the very end, so a failure leaves it unchanged.
LSTATUS RegGetKeySecurity(HKEY key, DWORD info, SecurityDescriptor* descriptor) {
  if (descriptor == nullptr) return Status(ERROR_INVALID_PARAMETER);
  SecurityDescriptor sd;
  if (DWORD status = Reg().GetSecurity(key, sd)) return Status(status);
  SecurityDescriptor out;
  if (info & REG_OWNER_SECURITY_INFORMATION) out.owner = sd.owner;
  // The present flag travels with the list, because an absent DACL and an empty one mean different
  // things.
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

// The byte form of the function above. The size is known only once the descriptor has been
// serialized, so a first call with a null buffer gets ERROR_INSUFFICIENT_BUFFER and the size to
// allocate.
LSTATUS RegGetKeySecurity(HKEY key, DWORD info, PSECURITY_DESCRIPTOR buffer, DWORD* size) {
  if (size == nullptr) return Status(ERROR_INVALID_PARAMETER);
  SecurityDescriptor sd;
  // The SecurityDescriptor pointer and the three arguments select the typed overload, not this
  // function again.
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

// Parses the bytes and hands over to the typed overload, so its check for a missing DACL applies
// here too.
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
    // The terminator is written only when there is room for it; the length is set to 0 either way.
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

}  // namespace win
