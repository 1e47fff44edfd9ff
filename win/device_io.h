// Device I/O: control requests to a device opened with CreateFile("\\.\Name", ...).
#pragma once

#include "win/error.h"
#include "win/types.h"

namespace win {

// Control codes: device type in bits 16-31, required access in bits 14-15, function in bits
// 2-13, transfer method in bits 0-1.
inline constexpr DWORD FILE_DEVICE_UNKNOWN = 0x00000022;
inline constexpr DWORD METHOD_BUFFERED = 0;
inline constexpr DWORD FILE_ANY_ACCESS = 0;
inline constexpr DWORD FILE_READ_ACCESS = 0x0001;
inline constexpr DWORD FILE_WRITE_ACCESS = 0x0002;

constexpr DWORD CTL_CODE(DWORD deviceType, DWORD function, DWORD method, DWORD access) {
  return (deviceType << 16) | (access << 14) | (function << 2) | method;
}
constexpr DWORD DEVICE_TYPE_FROM_CTL_CODE(DWORD code) {
  return code >> 16;
}
constexpr DWORD ACCESS_FROM_CTL_CODE(DWORD code) {
  return (code >> 14) & 0x3;
}

// Volumes ("\\.\\C:") and physical drives ("\\.\\PhysicalDrive0").
inline constexpr DWORD IOCTL_VOLUME_BASE = 0x00000056;
inline constexpr DWORD IOCTL_STORAGE_BASE = 0x0000002D;
// The disks a volume lies on: answers VOLUME_DISK_EXTENTS. A buffer smaller than one extent's
// record fails with ERROR_INSUFFICIENT_BUFFER; a volume on more disks than the buffer holds fails
// with ERROR_MORE_DATA after filling the count.
inline constexpr DWORD IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS =
    CTL_CODE(IOCTL_VOLUME_BASE, 0, METHOD_BUFFERED, FILE_ANY_ACCESS);
// One property of a storage device: input STORAGE_PROPERTY_QUERY, answer the property's
// descriptor (cut to the buffer as far as it goes beyond the 8-byte version and size).
inline constexpr DWORD IOCTL_STORAGE_QUERY_PROPERTY =
    CTL_CODE(IOCTL_STORAGE_BASE, 0x500, METHOD_BUFFERED, FILE_ANY_ACCESS);

struct DISK_EXTENT {
  DWORD DiskNumber = 0;
  alignas(8) LONGLONG StartingOffset = 0;
  LONGLONG ExtentLength = 0;
};
struct VOLUME_DISK_EXTENTS {
  DWORD NumberOfDiskExtents = 0;
  DISK_EXTENT Extents[1];
};
static_assert(sizeof(VOLUME_DISK_EXTENTS) == 32);

inline constexpr DWORD StorageDeviceTrimProperty = 8;
inline constexpr DWORD PropertyStandardQuery = 0;
inline constexpr DWORD PropertyExistsQuery = 1;
struct STORAGE_PROPERTY_QUERY {
  DWORD PropertyId = 0;
  DWORD QueryType = 0;
  BYTE AdditionalParameters[1] = {};
};
static_assert(sizeof(STORAGE_PROPERTY_QUERY) == 12);
// Whether the device takes TRIM requests (a solid-state drive does, a rotating disk does not).
struct DEVICE_TRIM_DESCRIPTOR {
  DWORD Version = 0;
  DWORD Size = 0;
  BYTE TrimEnabled = 0;
};
static_assert(sizeof(DEVICE_TRIM_DESCRIPTOR) == 12);

// Sends one control request and waits for its answer (requests are synchronous; `overlapped`
// is accepted and ignored). `bytesReturned` receives the number of bytes the device wrote to
// `outBuffer` (0 on failure); it may be null only when `overlapped` is given.
//
// Errors (FALSE, last error): ERROR_INVALID_HANDLE (not an open handle), ERROR_INVALID_FUNCTION
// (not a device, or a code the device does not know), ERROR_ACCESS_DENIED (the code needs read or
// write access the handle was not opened with), ERROR_NOACCESS (a null buffer with a non-zero
// size), ERROR_INVALID_PARAMETER (no `bytesReturned` without `overlapped`, or input the device
// refuses), ERROR_INSUFFICIENT_BUFFER (the answer does not fit; nothing is written),
// ERROR_MORE_DATA (the answer was cut to the buffer; `bytesReturned` tells how much was written),
// or any error the device reports.
BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, const void* inBuffer, DWORD inBufferSize,
                     void* outBuffer, DWORD outBufferSize, DWORD* bytesReturned, void* overlapped);

}  // namespace win
