// The device tree as SetupAPI shows it: sets of devices of one class (or of one device-interface
// class), their interfaces and interface paths, and their properties.
//
// A set is a snapshot: devices that arrive or go after SetupDiGetClassDevs do not change it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "win/display.h"
#include "win/error.h"
#include "win/types.h"

namespace win {

inline constexpr DWORD ERROR_INVALID_USER_BUFFER = 1784;

// A device information set. SetupDiGetClassDevs returns INVALID_HANDLE_VALUE on failure.
using HDEVINFO = HANDLE;

inline constexpr DWORD DIGCF_DEFAULT = 0x00000001;
inline constexpr DWORD DIGCF_PRESENT = 0x00000002;
inline constexpr DWORD DIGCF_ALLCLASSES = 0x00000004;
inline constexpr DWORD DIGCF_PROFILE = 0x00000008;
inline constexpr DWORD DIGCF_DEVICEINTERFACE = 0x00000010;

// {53F56308-B6BF-11D0-94F2-00A0C91EFB8B}
inline constexpr GUID GUID_DEVINTERFACE_CDROM = {
    0x53F56308, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
// Setup classes of the same devices.
inline constexpr GUID GUID_DEVCLASS_MONITOR = {
    0x4D36E96E, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
inline constexpr GUID GUID_DEVCLASS_CDROM = {
    0x4D36E965, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

// One device of a set. cbSize must be sizeof(SP_DEVINFO_DATA) (else ERROR_INVALID_USER_BUFFER).
struct SP_DEVINFO_DATA {
  DWORD cbSize = sizeof(SP_DEVINFO_DATA);
  GUID ClassGuid;  // the device's setup class
  DWORD DevInst = 0;
  std::uintptr_t Reserved = 0;
};

inline constexpr DWORD SPINT_ACTIVE = 0x00000001;
inline constexpr DWORD SPINT_DEFAULT = 0x00000002;
inline constexpr DWORD SPINT_REMOVED = 0x00000004;

// One device interface of a set. cbSize must be sizeof(SP_DEVICE_INTERFACE_DATA).
struct SP_DEVICE_INTERFACE_DATA {
  DWORD cbSize = sizeof(SP_DEVICE_INTERFACE_DATA);
  GUID InterfaceClassGuid;
  DWORD Flags = 0;  // SPINT_ACTIVE while the device is present
  std::uintptr_t Reserved = 0;
};

// Variable-length: the interface path follows cbSize as a terminated string. The caller sets
// cbSize to sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA) (the fixed part) and hands over a buffer of
// the size that a first call with no buffer reports.
struct SP_DEVICE_INTERFACE_DETAIL_DATA {
  DWORD cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA);
  char DevicePath[1] = {};
};
inline constexpr std::size_t kDeviceInterfaceDetailPathOffset =
    offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA, DevicePath);

// Device property keys and types.
struct DEVPROPKEY {
  GUID fmtid;
  ULONG pid = 0;
  friend bool operator==(const DEVPROPKEY&, const DEVPROPKEY&) = default;
};
using DEVPROPTYPE = ULONG;
inline constexpr DEVPROPTYPE DEVPROP_TYPE_EMPTY = 0x00000000;
inline constexpr DEVPROPTYPE DEVPROP_TYPE_STRING = 0x00000012;
inline constexpr DEVPROPTYPE DEVPROP_TYPEMOD_LIST = 0x00002000;
inline constexpr DEVPROPTYPE DEVPROP_TYPE_STRING_LIST = DEVPROP_TYPE_STRING | DEVPROP_TYPEMOD_LIST;

// {540B947E-8B40-45BC-A8A2-6A0B894CBDA2}, 14: the driver objects of the device's stack, top
// first, as a string list.
inline constexpr DEVPROPKEY DEVPKEY_Device_Stack = {
    {0x540B947E, 0x8B40, 0x45BC, {0xA8, 0xA2, 0x6A, 0x0B, 0x89, 0x4C, 0xBD, 0xA2}}, 14};
// {78C34FC8-104A-4ACA-9EA4-524D52996E57}, 256: the device instance id, as a string.
inline constexpr DEVPROPKEY DEVPKEY_Device_InstanceId = {
    {0x78C34FC8, 0x104A, 0x4ACA, {0x9E, 0xA4, 0x52, 0x4D, 0x52, 0x99, 0x6E, 0x57}}, 256};

// The devices of a class: with DIGCF_DEVICEINTERFACE `classGuid` is a device-interface class
// (GUID_DEVINTERFACE_MONITOR, GUID_DEVINTERFACE_CDROM), otherwise a setup class; DIGCF_PRESENT
// keeps only the devices present now; DIGCF_ALLCLASSES takes every class (`classGuid` ignored).
// `enumerator` (an enumerator name such as "SCSI", or with DIGCF_DEVICEINTERFACE an instance id)
// narrows the set; null takes every device. Fails with ERROR_INVALID_PARAMETER for a null
// `classGuid` without DIGCF_ALLCLASSES, ERROR_INVALID_FLAGS for an unknown flag.
HDEVINFO SetupDiGetClassDevs(const GUID* classGuid, const char* enumerator, HWND parent,
                             DWORD flags);
// ERROR_INVALID_HANDLE for anything but an open set of the calling process.
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set);

// The device at `index` (from 0); ERROR_NO_MORE_ITEMS past the last one.
BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, SP_DEVINFO_DATA* deviceInfoData);

// The interface of class `interfaceClassGuid` at `index` among the set's interfaces (of one
// device when `deviceInfoData` is given); ERROR_NO_MORE_ITEMS past the last one.
BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, const SP_DEVINFO_DATA* deviceInfoData,
                                 const GUID* interfaceClassGuid, DWORD index,
                                 SP_DEVICE_INTERFACE_DATA* deviceInterfaceData);

// The interface's path. Without a buffer (null, size 0) it fails with ERROR_INSUFFICIENT_BUFFER
// and `requiredSize` set; a buffer too small fails the same way. `deviceInfoData`, when given,
// receives the interface's device.
BOOL SetupDiGetDeviceInterfaceDetail(HDEVINFO set,
                                     const SP_DEVICE_INTERFACE_DATA* deviceInterfaceData,
                                     SP_DEVICE_INTERFACE_DETAIL_DATA* detail, DWORD detailSize,
                                     DWORD* requiredSize, SP_DEVINFO_DATA* deviceInfoData);

// The keys of the properties a device has. Fails with ERROR_INSUFFICIENT_BUFFER (and
// `requiredCount` set) when `count` is too small.
BOOL SetupDiGetDevicePropertyKeys(HDEVINFO set, const SP_DEVINFO_DATA* deviceInfoData,
                                  DEVPROPKEY* keys, DWORD count, DWORD* requiredCount, DWORD flags);

// A property's type and value bytes. Strings are UTF-16LE with their terminator; a string list
// is a sequence of terminated strings followed by one more terminator. Fails with
// ERROR_NOT_FOUND when the device has no such property, ERROR_INSUFFICIENT_BUFFER (with
// `requiredSize` and `propertyType` set, nothing copied) when the value does not fit,
// ERROR_INVALID_FLAGS for nonzero `flags`, ERROR_INVALID_USER_BUFFER for a null buffer with a
// nonzero size.
BOOL SetupDiGetDeviceProperty(HDEVINFO set, const SP_DEVINFO_DATA* deviceInfoData,
                              const DEVPROPKEY* propertyKey, DEVPROPTYPE* propertyType,
                              BYTE* buffer, DWORD bufferSize, DWORD* requiredSize, DWORD flags);

}  // namespace win
