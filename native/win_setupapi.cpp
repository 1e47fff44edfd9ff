// SetupAPI over the Win32 API: device information sets, interfaces, interface paths (UTF-8 in
// this layer, UTF-16 in Windows) and device properties.
#include "win/setupapi.h"

#include <string>
#include <vector>

#include "native/boundary.h"

#include <devpropdef.h>
#include <setupapi.h>

#undef SetupDiGetClassDevs
#undef SetupDiGetDeviceInterfaceDetail

namespace win {

namespace {

::HDEVINFO ToNative(HDEVINFO set) {
  return reinterpret_cast<::HDEVINFO>(set);
}

// `in` must not be null; callers check that first. The caller's cbSize is compared with this
// layer's structure, which may differ in size from the Windows one.
bool ToNative(const SP_DEVINFO_DATA* in, ::SP_DEVINFO_DATA& out) {
  if (in->cbSize != sizeof(SP_DEVINFO_DATA)) {
    ::SetLastError(ERROR_INVALID_USER_BUFFER);
    return false;
  }
  // Windows checks cbSize against its own structure, so the native size goes in, not the caller's.
  out.cbSize = sizeof out;
  out.ClassGuid = native::ToNative(in->ClassGuid);
  out.DevInst = in->DevInst;
  out.Reserved = static_cast<::ULONG_PTR>(in->Reserved);
  return true;
}

// cbSize is left alone: it holds this layer's size, which the caller set and which a later call
// checks again.
void FromNative(const ::SP_DEVINFO_DATA& in, SP_DEVINFO_DATA& out) {
  out.ClassGuid = native::FromNative(in.ClassGuid);
  out.DevInst = in.DevInst;
  out.Reserved = static_cast<std::uintptr_t>(in.Reserved);
}

bool ToNative(const SP_DEVICE_INTERFACE_DATA* in, ::SP_DEVICE_INTERFACE_DATA& out) {
  if (in == nullptr) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (in->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
    ::SetLastError(ERROR_INVALID_USER_BUFFER);
    return false;
  }
  out.cbSize = sizeof out;
  out.InterfaceClassGuid = native::ToNative(in->InterfaceClassGuid);
  out.Flags = in->Flags;
  out.Reserved = static_cast<::ULONG_PTR>(in->Reserved);
  return true;
}

::DEVPROPKEY ToNative(const DEVPROPKEY& key) {
  ::DEVPROPKEY out{};
  out.fmtid = native::ToNative(key.fmtid);
  out.pid = key.pid;
  return out;
}

// SetupDiGetDevicePropertyKeys is missing from some implementations (Wine among them); it is
// looked up in the system's setupapi.dll so that a program using it still starts there.
using PropertyKeysProc = ::BOOL(WINAPI*)(::HDEVINFO, ::PSP_DEVINFO_DATA, ::DEVPROPKEY*, ::DWORD,
                                         ::PDWORD, ::DWORD);
PropertyKeysProc PropertyKeysEntry() {
  // The lookup runs once, on first use, and C++ makes that initialization thread-safe. A null
  // result is remembered too, so a missing function is not searched for again.
  static const PropertyKeysProc entry = [] {
    ::HMODULE setupapi = ::GetModuleHandleW(L"setupapi.dll");
    // GetModuleHandleW only finds a module that is already loaded, and takes no reference to it.
    if (setupapi == nullptr) return PropertyKeysProc{};
    return reinterpret_cast<PropertyKeysProc>(
        reinterpret_cast<void*>(::GetProcAddress(setupapi, "SetupDiGetDevicePropertyKeys")));
  }();
  return entry;
}

}  // namespace

HDEVINFO SetupDiGetClassDevs(const GUID* classGuid, const char* enumerator, HWND parent,
                             DWORD flags) {
  native::WideArg realEnumerator(enumerator);
  // Failure is INVALID_HANDLE_VALUE here, not null, as with the Windows function, so callers must
  // compare with that value.
  if (!realEnumerator.ok) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return native::FromNative(INVALID_HANDLE_VALUE);
  }
  ::GUID realClass{};
  if (classGuid != nullptr) realClass = native::ToNative(*classGuid);
  // A null class pointer is kept as null, because passing the zeroed `realClass` would ask for a
  // class with that GUID instead of setting no class filter.
  return native::FromNative(::SetupDiGetClassDevsW(classGuid != nullptr ? &realClass : nullptr,
                                                   realEnumerator.get(),
                                                   reinterpret_cast<::HWND>(parent), flags));
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) {
  return ::SetupDiDestroyDeviceInfoList(ToNative(set));
}

BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, SP_DEVINFO_DATA* deviceInfoData) {
  if (deviceInfoData == nullptr) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  ::SP_DEVINFO_DATA real{};
  // The caller sets cbSize before the call, even though the other fields are only output. Callers
  // count `index` up from 0 until the call fails with ERROR_NO_MORE_ITEMS.
  if (!ToNative(deviceInfoData, real)) return 0;
  if (!::SetupDiEnumDeviceInfo(ToNative(set), index, &real)) return 0;
  FromNative(real, *deviceInfoData);
  return 1;
}

BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, const SP_DEVINFO_DATA* deviceInfoData,
                                 const GUID* interfaceClassGuid, DWORD index,
                                 SP_DEVICE_INTERFACE_DATA* deviceInterfaceData) {
  if (interfaceClassGuid == nullptr || deviceInterfaceData == nullptr) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Only the size is checked, since the remaining fields are output and may hold anything on
  // entry.
  if (deviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
    ::SetLastError(ERROR_INVALID_USER_BUFFER);
    return 0;
  }
  ::SP_DEVINFO_DATA device{};
  // A null device is allowed and means the interfaces of all devices in the set; otherwise only
  // those of this device are listed.
  if (deviceInfoData != nullptr && !ToNative(deviceInfoData, device)) return 0;
  const ::GUID interfaceClass = native::ToNative(*interfaceClassGuid);
  ::SP_DEVICE_INTERFACE_DATA real{};
  real.cbSize = sizeof real;
  if (!::SetupDiEnumDeviceInterfaces(ToNative(set), deviceInfoData != nullptr ? &device : nullptr,
                                     &interfaceClass, index, &real)) {
    return 0;
  }
  deviceInterfaceData->InterfaceClassGuid = native::FromNative(real.InterfaceClassGuid);
  deviceInterfaceData->Flags = real.Flags;
  deviceInterfaceData->Reserved = static_cast<std::uintptr_t>(real.Reserved);
  return 1;
}

BOOL SetupDiGetDeviceInterfaceDetail(HDEVINFO set,
                                     const SP_DEVICE_INTERFACE_DATA* deviceInterfaceData,
                                     SP_DEVICE_INTERFACE_DETAIL_DATA* detail, DWORD detailSize,
                                     DWORD* requiredSize, SP_DEVINFO_DATA* deviceInfoData) {
  ::SP_DEVICE_INTERFACE_DATA interfaceData{};
  if (!ToNative(deviceInterfaceData, interfaceData)) return 0;
  if (detail == nullptr && detailSize != 0) {
    ::SetLastError(ERROR_INVALID_USER_BUFFER);
    return 0;
  }
  // cbSize is the size of the fixed structure, not of the whole buffer; `detailSize` gives the
  // latter.
  if (detail != nullptr && detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA)) {
    ::SetLastError(ERROR_INVALID_USER_BUFFER);
    return 0;
  }
  ::SP_DEVINFO_DATA device{};
  if (deviceInfoData != nullptr && !ToNative(deviceInfoData, device)) return 0;

  // The path is fetched whole in UTF-16, then measured again in UTF-8 for the caller.
  ::DWORD wideSize = 0;
  ::SetupDiGetDeviceInterfaceDetailW(ToNative(set), &interfaceData, nullptr, 0, &wideSize, nullptr);
  // The sizing call above is expected to fail with ERROR_INSUFFICIENT_BUFFER. Any other error with
  // too small a size is a real failure, and its code is left for the caller. If the size is merely
  // short, it is raised so that the structure fits.
  if (wideSize < sizeof(::SP_DEVICE_INTERFACE_DETAIL_DATA_W)) {
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER) return 0;
    wideSize = sizeof(::SP_DEVICE_INTERFACE_DETAIL_DATA_W);
  }
  std::vector<::BYTE> wide(wideSize);
  auto* realDetail = reinterpret_cast<::SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(wide.data());
  if (realDetail == nullptr) return 0;  // never: the buffer holds at least the fixed part
  realDetail->cbSize = sizeof(::SP_DEVICE_INTERFACE_DETAIL_DATA_W);
  // This call also fills `device`, which reaches the caller only at the end, after the path is
  // known to fit.
  if (!::SetupDiGetDeviceInterfaceDetailW(ToNative(set), &interfaceData, realDetail, wideSize,
                                          nullptr, deviceInfoData != nullptr ? &device : nullptr)) {
    return 0;
  }
  const std::string path = native::ToUtf8(realDetail->DevicePath);
  // The caller's size counts UTF-8 bytes, so it differs from `wideSize`. A path of 60 UTF-8 bytes
  // needs the path offset plus 61, the last byte being the terminator.
  const DWORD needed = static_cast<DWORD>(kDeviceInterfaceDetailPathOffset + path.size() + 1);
  if (requiredSize != nullptr) *requiredSize = needed;
  // The needed size is already reported, so a null `detail` with size 0 serves as the size query:
  // it returns 0 with this error, and the caller then allocates and calls again.
  if (detail == nullptr || detailSize < needed) {
    ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  auto* out = reinterpret_cast<char*>(detail) + kDeviceInterfaceDetailPathOffset;
  path.copy(out, path.size());
  // std::string::copy writes no terminator, so it is added here; `needed` already counts it.
  out[path.size()] = '\0';
  if (deviceInfoData != nullptr) FromNative(device, *deviceInfoData);
  return 1;
}

BOOL SetupDiGetDevicePropertyKeys(HDEVINFO set, const SP_DEVINFO_DATA* deviceInfoData,
                                  DEVPROPKEY* keys, DWORD count, DWORD* requiredCount,
                                  DWORD flags) {
  if (deviceInfoData == nullptr) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const PropertyKeysProc entry = PropertyKeysEntry();
  // Where the system lacks the function, the caller gets an ordinary error it can test for,
  // instead of a call through a null pointer.
  if (entry == nullptr) {
    ::SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return 0;
  }
  ::SP_DEVINFO_DATA device{};
  if (!ToNative(deviceInfoData, device)) return 0;
  // Keys arrive in native form and are converted afterwards, so a temporary array of the caller's
  // size is needed. With a count of 0, null is passed, which turns the call into a count query.
  std::vector<::DEVPROPKEY> real(count);
  ::DWORD required = 0;
  const ::BOOL ok =
      entry(ToNative(set), &device, real.empty() ? nullptr : real.data(), count, &required, flags);
  // Set before the result is tested, because a call that fails for lack of room still has to tell
  // the caller how many keys there are.
  if (requiredCount != nullptr) *requiredCount = required;
  if (!ok) return 0;
  // Both limits matter: with room for 10 keys and 3 present, only 3 are copied and the rest of the
  // caller's array is untouched.
  for (DWORD i = 0; i < required && i < count; ++i) {
    keys[i].fmtid = native::FromNative(real[i].fmtid);
    keys[i].pid = real[i].pid;
  }
  return 1;
}

BOOL SetupDiGetDeviceProperty(HDEVINFO set, const SP_DEVINFO_DATA* deviceInfoData,
                              const DEVPROPKEY* propertyKey, DEVPROPTYPE* propertyType,
                              BYTE* buffer, DWORD bufferSize, DWORD* requiredSize, DWORD flags) {
  if (deviceInfoData == nullptr || propertyKey == nullptr || propertyType == nullptr) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  ::SP_DEVINFO_DATA device{};
  if (!ToNative(deviceInfoData, device)) return 0;
  const ::DEVPROPKEY key = ToNative(*propertyKey);
  ::DEVPROPTYPE type = 0;
  ::DWORD required = 0;
  // The value goes straight into the caller's buffer in the form Windows gives it, so string
  // properties stay UTF-16 here, unlike interface paths. Sizes are in bytes.
  const ::BOOL ok = ::SetupDiGetDevicePropertyW(ToNative(set), &device, &key, &type, buffer,
                                                bufferSize, &required, flags);
  if (requiredSize != nullptr) *requiredSize = required;
  // A size query fails with ERROR_INSUFFICIENT_BUFFER yet already knows the type, so the type is
  // passed on in that case too. After other errors the caller's value stays.
  if (ok || ::GetLastError() == ERROR_INSUFFICIENT_BUFFER) *propertyType = type;
  return ok;
}

}  // namespace win
