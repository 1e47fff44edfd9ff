// win/setupapi.h on the simulated machine: device information sets over the device tree.
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "sim/devices/device_tree.h"
#include "sim/kernel/faults.h"
#include "sim/kernel/machine.h"
#include "win/setupapi.h"

namespace win {

namespace {

// Works on snapshots: SetupDiGetClassDevs copies the matching devices out of the tree into a set
// and returns a number for it, kept in a map of the calling process. The enumeration calls write a
// device's position plus one into Reserved of the caller's structure, and the detail and property
// calls turn that back into a device of the set they are given. Later changes of the tree don't
// show in a set already made. A set stays in the map until SetupDiDestroyDeviceInfoList erases it.
constexpr DWORD kKnownFlags =
    DIGCF_DEFAULT | DIGCF_PRESENT | DIGCF_ALLCLASSES | DIGCF_PROFILE | DIGCF_DEVICEINTERFACE;
// Set handles live in their own range, apart from kernel handles.
constexpr std::uintptr_t kFirstSet = 0x5E700000;
// Handles run 0x5E700000, 0x5E700008 and so on; the counter only moves forward, so destroying a
// set doesn't free its number for the next one.
constexpr std::uintptr_t kSetStep = 8;
// Counts live sets only: with 4096 not yet destroyed, the next request fails with
// ERROR_NOT_ENOUGH_MEMORY.
constexpr std::size_t kMaxSetsPerProcess = 4096;

struct DeviceSet {
  std::vector<sim::TreeDevice> devices;
};

// Kept per process, so a handle made in one process isn't found from another. The mutex guards the
// map and the counter; the sets need no lock, as they don't change once stored.
struct SetupApiProcess {
  std::mutex mu;
  // Shared ownership lets a call that has looked up its set finish with it while another thread
  // destroys the handle.
  std::map<std::uintptr_t, std::shared_ptr<const DeviceSet>> sets;
  std::uintptr_t next = kFirstSet;
};

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// Clears the last error on success, unlike DeviceIoControl, which leaves it as it was.
BOOL Succeed() {
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

// Null for a number that isn't in the map, such as INVALID_HANDLE_VALUE or a destroyed set. The
// lock covers the lookup alone; the returned pointer keeps the set alive afterwards.
std::shared_ptr<const DeviceSet> FindSet(HDEVINFO set) {
  auto& data = sim::CurrentProcess().Ext<SetupApiProcess>();
  std::lock_guard lock(data.mu);
  auto it = data.sets.find(reinterpret_cast<std::uintptr_t>(set));
  return it != data.sets.end() ? it->second : nullptr;
}

// A name without a backslash is compared with the part of the instance id before its first
// backslash, so "scsi" matches SCSI\CDROM&VEN...\4&.... A name with a backslash must equal the
// whole id: "SCSI\CDROM" doesn't match that drive.
bool MatchesEnumerator(const std::string& instanceId, const char* enumerator) {
  if (enumerator == nullptr || *enumerator == '\0') return true;
  const std::string wanted = enumerator;
  if (wanted.find('\\') != std::string::npos) return sim::IEquals(instanceId, wanted);
  return sim::IEquals(instanceId.substr(0, instanceId.find('\\')), wanted);
}

// The device a SP_DEVINFO_DATA names within its set (Reserved holds its index + 1).
const sim::TreeDevice* DeviceOf(const DeviceSet& set, const SP_DEVINFO_DATA& data, DWORD& error) {
  if (data.cbSize != sizeof(SP_DEVINFO_DATA)) {
    error = ERROR_INVALID_USER_BUFFER;
    return nullptr;
  }
  // Positions are stored plus one so that a zeroed structure, never filled by an enumeration, is
  // refused. In a set of two devices 1 and 2 are valid and 3 is not.
  if (data.Reserved == 0 || data.Reserved > set.devices.size()) {
    error = ERROR_INVALID_PARAMETER;
    return nullptr;
  }
  // Points into the set, so the caller must hold its shared pointer for as long as it uses the
  // device.
  return &set.devices[data.Reserved - 1];
}

void FillInfo(const DeviceSet& set, std::size_t index, SP_DEVINFO_DATA& out) {
  out.ClassGuid = set.devices[index].setupClass;
  out.DevInst = static_cast<DWORD>(index + 1);
  out.Reserved = index + 1;
}

// Writes each UTF-16 unit low byte first and ends with a zero unit: "C:" becomes 43 00 3A 00 00
// 00.
void AppendUtf16(std::vector<BYTE>& out, const std::string& text) {
  for (char16_t c : Utf8ToUtf16(text)) {
    out.push_back(static_cast<BYTE>(c & 0xFF));
    out.push_back(static_cast<BYTE>(c >> 8));
  }
  out.push_back(0);
  out.push_back(0);
}

// These names serve both as the last word of a fault target and, in lower case, as entries of
// failProperties. Null marks a property the tree doesn't hold.
const char* PropertyName(const DEVPROPKEY& key) {
  if (key == DEVPKEY_Device_Stack) return "stack";
  if (key == DEVPKEY_Device_InstanceId) return "instanceId";
  return nullptr;
}

}  // namespace

HDEVINFO SetupDiGetClassDevs(const GUID* classGuid, const char* enumerator, HWND, DWORD flags) {
  if (auto fault = sim::Fault("SetupDiGetClassDevs", [&] {
        return classGuid != nullptr ? GuidToString(*classGuid) : std::string();
      })) {
    SetLastError(*fault);
    return INVALID_HANDLE_VALUE;
  }
  if ((flags & ~kKnownFlags) != 0) {
    SetLastError(ERROR_INVALID_FLAGS);
    return INVALID_HANDLE_VALUE;
  }
  const bool allClasses = (flags & DIGCF_ALLCLASSES) != 0;
  // Past this check a null class implies DIGCF_ALLCLASSES, which the loop relies on before it
  // dereferences classGuid.
  if (classGuid == nullptr && !allClasses) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  auto set = std::make_shared<DeviceSet>();
  auto& tree = sim::Machine::Current().Area<sim::DeviceTree>();
  // Devices() returns its own copy, so moving entries into the set leaves the tree untouched.
  for (sim::TreeDevice& d : tree.Devices()) {
    if ((flags & DIGCF_PRESENT) != 0 && !d.present) continue;
    if (!allClasses) {
      // The same GUID argument means an interface class or a setup class depending on
      // DIGCF_DEVICEINTERFACE; with DIGCF_ALLCLASSES it isn't compared at all.
      const GUID& cls = (flags & DIGCF_DEVICEINTERFACE) != 0 ? d.interfaceClass : d.setupClass;
      if (cls != *classGuid) continue;
    }
    if (!MatchesEnumerator(d.instanceId, enumerator)) continue;
    set->devices.push_back(std::move(d));
  }
  // The set is complete before the lock is taken, so the tree is never read under it. A set
  // without devices is stored too: the caller gets a valid handle, and its first enumeration step
  // reports ERROR_NO_MORE_ITEMS.
  auto& data = sim::CurrentProcess().Ext<SetupApiProcess>();
  std::lock_guard lock(data.mu);
  if (data.sets.size() >= kMaxSetsPerProcess) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
  const std::uintptr_t value = data.next;
  data.next += kSetStep;
  data.sets.emplace(value, std::move(set));
  SetLastError(ERROR_SUCCESS);
  return reinterpret_cast<HDEVINFO>(value);
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) {
  auto& data = sim::CurrentProcess().Ext<SetupApiProcess>();
  std::lock_guard lock(data.mu);
  // Destroying the same handle twice fails the second time, as the number is gone from the map.
  if (data.sets.erase(reinterpret_cast<std::uintptr_t>(set)) == 0) {
    return Fail(ERROR_INVALID_HANDLE);
  }
  return Succeed();
}

BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, SP_DEVINFO_DATA* deviceInfoData) {
  auto s = FindSet(set);
  if (!s) return Fail(ERROR_INVALID_HANDLE);
  if (deviceInfoData == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (deviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA)) return Fail(ERROR_INVALID_USER_BUFFER);
  // Worked out before the fault check so that a fault can also replace the ERROR_NO_MORE_ITEMS
  // that ends an enumeration.
  const bool inRange = index < s->devices.size();
  if (auto fault =
          sim::Fault("SetupDiEnumDeviceInfo", inRange ? s->devices[index].instanceId : "")) {
    return Fail(*fault);
  }
  if (!inRange) return Fail(ERROR_NO_MORE_ITEMS);
  FillInfo(*s, index, *deviceInfoData);
  return Succeed();
}

BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, const SP_DEVINFO_DATA* deviceInfoData,
                                 const GUID* interfaceClassGuid, DWORD index,
                                 SP_DEVICE_INTERFACE_DATA* deviceInterfaceData) {
  auto s = FindSet(set);
  if (!s) return Fail(ERROR_INVALID_HANDLE);
  if (interfaceClassGuid == nullptr || deviceInterfaceData == nullptr) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  if (deviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
    return Fail(ERROR_INVALID_USER_BUFFER);
  }
  // Compared by address in the loop below, which works because both pointers lead into the same
  // vector.
  const sim::TreeDevice* only = nullptr;
  if (deviceInfoData != nullptr) {
    DWORD error = 0;
    only = DeviceOf(*s, *deviceInfoData, error);
    if (only == nullptr) return Fail(error);
  }
  // The index counts the matching interfaces of the set, in the set's order.
  std::optional<std::size_t> found;
  // In a set of two monitors and one CD-ROM drive, the drive's interface class with index 0 finds
  // position 2, and index 1 finds nothing. Position 2 is then handed out as Reserved 3, not as the
  // index asked for.
  DWORD seen = 0;
  for (std::size_t i = 0; i < s->devices.size() && !found; ++i) {
    const sim::TreeDevice& d = s->devices[i];
    if (d.interfaceClass != *interfaceClassGuid || (only != nullptr && only != &d)) continue;
    if (seen++ == index) found = i;
  }
  if (auto fault =
          sim::Fault("SetupDiEnumDeviceInterfaces", found ? s->devices[*found].instanceId : "")) {
    return Fail(*fault);
  }
  if (!found) return Fail(ERROR_NO_MORE_ITEMS);
  const sim::TreeDevice& d = s->devices[*found];
  deviceInterfaceData->InterfaceClassGuid = d.interfaceClass;
  deviceInterfaceData->Flags = d.present ? SPINT_ACTIVE : 0;
  deviceInterfaceData->Reserved = *found + 1;
  return Succeed();
}

BOOL SetupDiGetDeviceInterfaceDetail(HDEVINFO set,
                                     const SP_DEVICE_INTERFACE_DATA* deviceInterfaceData,
                                     SP_DEVICE_INTERFACE_DETAIL_DATA* detail, DWORD detailSize,
                                     DWORD* requiredSize, SP_DEVINFO_DATA* deviceInfoData) {
  auto s = FindSet(set);
  if (!s) return Fail(ERROR_INVALID_HANDLE);
  if (deviceInterfaceData == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (deviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
    return Fail(ERROR_INVALID_USER_BUFFER);
  }
  if (deviceInterfaceData->Reserved == 0 || deviceInterfaceData->Reserved > s->devices.size()) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  // A null detail with size 0 is the way to ask for the size. Otherwise cbSize must be that of the
  // fixed structure, not of the caller's whole buffer.
  if ((detail == nullptr && detailSize != 0) ||
      (detail != nullptr && detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA))) {
    return Fail(ERROR_INVALID_USER_BUFFER);
  }
  if (deviceInfoData != nullptr && deviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA)) {
    return Fail(ERROR_INVALID_USER_BUFFER);
  }
  const std::size_t index = deviceInterfaceData->Reserved - 1;
  const sim::TreeDevice& d = s->devices[index];
  if (auto fault = sim::Fault("SetupDiGetDeviceInterfaceDetail", d.interfacePath)) {
    return Fail(*fault);
  }
  const DWORD needed =
      static_cast<DWORD>(kDeviceInterfaceDetailPathOffset + d.interfacePath.size() + 1);
  // Filled in before the size check, so a call that fails with ERROR_INSUFFICIENT_BUFFER still
  // yields the size to allocate and the device.
  if (requiredSize != nullptr) *requiredSize = needed;
  if (deviceInfoData != nullptr) FillInfo(*s, index, *deviceInfoData);
  if (detail == nullptr || detailSize < needed) return Fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(reinterpret_cast<char*>(detail) + kDeviceInterfaceDetailPathOffset,
              d.interfacePath.c_str(), d.interfacePath.size() + 1);
  return Succeed();
}

BOOL SetupDiGetDevicePropertyKeys(HDEVINFO set, const SP_DEVINFO_DATA* deviceInfoData,
                                  DEVPROPKEY* keys, DWORD count, DWORD* requiredCount,
                                  DWORD flags) {
  auto s = FindSet(set);
  if (!s) return Fail(ERROR_INVALID_HANDLE);
  if (deviceInfoData == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (flags != 0) return Fail(ERROR_INVALID_FLAGS);
  if (keys == nullptr && count != 0) return Fail(ERROR_INVALID_USER_BUFFER);
  DWORD error = 0;
  const sim::TreeDevice* d = DeviceOf(*s, *deviceInfoData, error);
  if (d == nullptr) return Fail(error);
  if (auto fault = sim::Fault("SetupDiGetDevicePropertyKeys", d->instanceId)) return Fail(*fault);
  std::vector<DEVPROPKEY> have{DEVPKEY_Device_InstanceId};
  if (d->hasStack) have.push_back(DEVPKEY_Device_Stack);
  if (requiredCount != nullptr) *requiredCount = static_cast<DWORD>(have.size());
  // With a stack and room for one key, the caller learns that two are needed and keys stays
  // untouched. As there is at least one key, a null array with count 0 stops here too.
  if (count < have.size()) return Fail(ERROR_INSUFFICIENT_BUFFER);
  std::copy(have.begin(), have.end(), keys);
  return Succeed();
}

BOOL SetupDiGetDeviceProperty(HDEVINFO set, const SP_DEVINFO_DATA* deviceInfoData,
                              const DEVPROPKEY* propertyKey, DEVPROPTYPE* propertyType,
                              BYTE* buffer, DWORD bufferSize, DWORD* requiredSize, DWORD flags) {
  auto s = FindSet(set);
  if (!s) return Fail(ERROR_INVALID_HANDLE);
  if (deviceInfoData == nullptr || propertyKey == nullptr || propertyType == nullptr) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  if (flags != 0) return Fail(ERROR_INVALID_FLAGS);
  if (buffer == nullptr && bufferSize != 0) return Fail(ERROR_INVALID_USER_BUFFER);
  DWORD error = 0;
  const sim::TreeDevice* d = DeviceOf(*s, *deviceInfoData, error);
  if (d == nullptr) return Fail(error);
  const char* name = PropertyName(*propertyKey);
  // A property without a name here is targeted by its format id and pid, so a fault can replace
  // the ERROR_NOT_FOUND it would otherwise get.
  std::string target = d->instanceId + " ";
  if (name != nullptr) {
    target += name;
  } else {
    target += '{';
    target += GuidToString(propertyKey->fmtid);
    target += "} ";
    target += std::to_string(propertyKey->pid);
  }
  if (auto fault = sim::Fault("SetupDiGetDeviceProperty", target)) return Fail(*fault);
  if (name == nullptr || (*propertyKey == DEVPKEY_Device_Stack && !d->hasStack)) {
    return Fail(ERROR_NOT_FOUND);
  }
  // The set's entries are lower case, so "instanceId" has to be looked up as "instanceid".
  if (d->failProperties.count(sim::Lower(name)) != 0) return Fail(ERROR_INVALID_DATA);

  std::vector<BYTE> value;
  DEVPROPTYPE type = DEVPROP_TYPE_STRING;
  if (*propertyKey == DEVPKEY_Device_InstanceId) {
    AppendUtf16(value, d->instanceId);
  } else {
    type = DEVPROP_TYPE_STRING_LIST;
    // Each entry ends with its own zero unit and one more closes the list: \Driver\cdrom and
    // \Driver\storahci take 28 + 34 + 2 = 64 bytes. A stack that exists but has no entries is just
    // the closing two bytes.
    for (const auto& entry : d->stack) AppendUtf16(value, entry);
    value.push_back(0);
    value.push_back(0);
  }
  *propertyType = type;
  if (requiredSize != nullptr) *requiredSize = static_cast<DWORD>(value.size());
  // The value is at least two bytes long, so a null buffer, allowed only with size 0, ends here
  // with the type and size already reported and never reaches the copy.
  if (bufferSize < value.size()) return Fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(buffer, value.data(), value.size());
  return Succeed();
}

}  // namespace win
