/*
 * Opens WMI connections and answers whether a device id appears among the devices attached to IDE
 * or SCSI controllers. Both controller classes share the two templates here and differ only in the
 * WMI class they ask for. Enumerate has to run before Contains, which searches the stored elements
 * and gives false on an empty set. Ids and references are compared with their backslashes removed,
 * so callers pass deviceId in that form.
 */
#include "devices/wmi_devices.h"

#include <algorithm>

#include "win/com.h"

win::ComPtr<win::IWbemServices> ConnectWmiNamespace(const char* resource, win::DWORD authnService,
                                                    win::DWORD authnLevel) {
  const win::HRESULT security =
      win::CoInitializeSecurity(nullptr, -1, nullptr, nullptr, win::RPC_C_AUTHN_LEVEL_DEFAULT,
                                win::RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, win::EOAC_NONE, nullptr);
  // Process security can be set only once, so a later connection gets RPC_E_TOO_LATE and carries
  // on with what is already in force.
  if (win::FAILED(security) && security != win::RPC_E_TOO_LATE) return {};

  win::ComPtr<win::IWbemLocator> locator;
  if (win::FAILED(win::CoCreateInstance(
          win::CLSID_WbemLocator, nullptr, win::CLSCTX_INPROC_SERVER | win::CLSCTX_LOCAL_SERVER,
          win::IID_IWbemLocator, reinterpret_cast<void**>(locator.Put())))) {
    return {};
  }
  win::ComPtr<win::IWbemServices> services;
  const win::HRESULT connected = locator->ConnectServer(resource, nullptr, nullptr, nullptr, 0,
                                                        nullptr, nullptr, services.Put());
  locator.Reset();
  if (win::FAILED(connected)) return {};

  // The blanket applies to this proxy alone and lets WMI act under the caller's identity. If it
  // cannot be set, the connection is dropped and the caller gets null.
  if (win::FAILED(win::CoSetProxyBlanket(services.Get(), authnService, win::RPC_C_AUTHZ_NONE,
                                         nullptr, authnLevel, win::RPC_C_IMP_LEVEL_IMPERSONATE,
                                         nullptr, win::EOAC_NONE))) {
    return {};
  }
  return services;
}

win::ComPtr<win::IWbemServices> ConnectWmi() {
  return ConnectWmiNamespace("\\\\.\\root\\cimv2", win::RPC_C_AUTHN_WINNT,
                             win::RPC_C_AUTHN_LEVEL_CALL);
}

std::string WithoutBackslashes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::copy_if(text.begin(), text.end(), std::back_inserter(out), [](char c) { return c != '\\'; });
  return out;
}

namespace {

// Consecutive failed Next calls after which an enumeration gives up.
constexpr int kMaxFailedNextInARow = 8;

// Fills `devices` with the "Dependent" references of every instance of `className`. Each
// enumeration opens its own connection and lets it go once the enumerator exists.
template <class Device>
void EnumerateDependents(const char* className, std::vector<Device>& devices) {
  // Cleared before connecting, so a failed connection leaves an empty set and not the former one.
  devices.clear();
  win::ComPtr<win::IEnumWbemClassObject> enumerator;
  {
    win::ComPtr<win::IWbemServices> services = ConnectWmi();
    if (!services) return;
    if (win::FAILED(services->CreateInstanceEnum(className, win::WBEM_FLAG_FORWARD_ONLY, nullptr,
                                                 enumerator.Put()))) {
      return;
    }
  }
  // A failed call is skipped and the walk goes on; only failures that keep coming end it.
  int failuresInARow = 0;
  for (;;) {
    win::ComPtr<win::IWbemClassObject> object;
    win::ULONG returned = 0;
    const win::HRESULT hr = enumerator->Next(win::WBEM_INFINITE, 1, object.Put(), &returned);
    // Tested before the count, because a failed call also returns no object and would otherwise
    // look like the end of the list. Seven failures followed by a success start the count again;
    // the eighth in a row ends the walk.
    if (win::FAILED(hr)) {
      if (++failuresInARow >= kMaxFailedNextInARow) break;
      continue;
    }
    failuresInARow = 0;
    if (returned == 0 || !object) break;
    Device device;
    win::VARIANT value;
    // valid records only that the read succeeded: a value that is not text gives TRUE with an
    // empty dependent. An element is added even when the read fails.
    if (win::SUCCEEDED(object->Get("Dependent", 0, &value, nullptr, nullptr))) {
      device.dependent = value.vt == win::VT_BSTR ? WithoutBackslashes(value.bstrVal) : "";
      device.valid = win::TRUE;
    }
    win::VariantClear(&value);
    devices.push_back(std::move(device));
  }
}

// The dependent text is a whole object path with the id inside it, hence a substring search and
// not equality. It is case-sensitive, and an empty deviceId matches any element.
template <class Device>
bool ContainsId(const std::vector<Device>& devices, std::string_view deviceId) {
  return std::any_of(devices.begin(), devices.end(), [&](const Device& device) {
    return device.dependent.find(deviceId) != std::string::npos;
  });
}

}  // namespace

void CIDEDevices::Enumerate() {
  EnumerateDependents("Win32_IDEControllerDevice", devices);
}

bool CIDEDevices::Contains(std::string_view deviceId) const {
  return ContainsId(devices, deviceId);
}

void CSCSIDevices::Enumerate() {
  EnumerateDependents("Win32_SCSIControllerDevice", devices);
}

bool CSCSIDevices::Contains(std::string_view deviceId) const {
  return ContainsId(devices, deviceId);
}
