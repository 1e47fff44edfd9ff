// Displays: the display configuration (paths, modes, topology), the display monitors and the
// physical monitors behind them, and device-interface notifications (monitor arrival and
// removal) for services.
#pragma once

#include <cstdint>

#include "win/error.h"
#include "win/services.h"
#include "win/types.h"

namespace win {

using LPARAM = std::intptr_t;

struct HdcTag;
using HDC = HdcTag*;
struct HMonitorTag;
using HMONITOR = HMonitorTag*;

struct RECT {
  LONG left = 0;
  LONG top = 0;
  LONG right = 0;
  LONG bottom = 0;
};

struct LUID {
  DWORD LowPart = 0;
  LONG HighPart = 0;
};

// ---- Display configuration --------------------------------------------------------------------

inline constexpr UINT QDC_ALL_PATHS = 0x00000001;
inline constexpr UINT QDC_ONLY_ACTIVE_PATHS = 0x00000002;
inline constexpr UINT QDC_DATABASE_CURRENT = 0x00000004;

// Topology identifiers (QueryDisplayConfig with QDC_DATABASE_CURRENT).
inline constexpr DWORD DISPLAYCONFIG_TOPOLOGY_INTERNAL = 0x00000001;
inline constexpr DWORD DISPLAYCONFIG_TOPOLOGY_CLONE = 0x00000002;
inline constexpr DWORD DISPLAYCONFIG_TOPOLOGY_EXTEND = 0x00000004;
inline constexpr DWORD DISPLAYCONFIG_TOPOLOGY_EXTERNAL = 0x00000008;

inline constexpr UINT DISPLAYCONFIG_PATH_ACTIVE = 0x00000001;
inline constexpr UINT DISPLAYCONFIG_PATH_MODE_IDX_INVALID = 0xFFFFFFFFu;

inline constexpr DWORD DISPLAYCONFIG_OUTPUT_TECHNOLOGY_HDMI = 5;
inline constexpr DWORD DISPLAYCONFIG_OUTPUT_TECHNOLOGY_DISPLAYPORT_EXTERNAL = 10;
inline constexpr DWORD DISPLAYCONFIG_OUTPUT_TECHNOLOGY_INTERNAL = 0x80000000u;

struct DISPLAYCONFIG_PATH_SOURCE_INFO {
  LUID adapterId;
  UINT id = 0;
  UINT modeInfoIdx = DISPLAYCONFIG_PATH_MODE_IDX_INVALID;
  UINT statusFlags = 0;
};

struct DISPLAYCONFIG_PATH_TARGET_INFO {
  LUID adapterId;
  UINT id = 0;
  UINT modeInfoIdx = DISPLAYCONFIG_PATH_MODE_IDX_INVALID;
  DWORD outputTechnology = 0;
  BOOL targetAvailable = FALSE;
  UINT statusFlags = 0;
};

struct DISPLAYCONFIG_PATH_INFO {
  DISPLAYCONFIG_PATH_SOURCE_INFO sourceInfo;
  DISPLAYCONFIG_PATH_TARGET_INFO targetInfo;
  UINT flags = 0;  // DISPLAYCONFIG_PATH_ACTIVE
};

inline constexpr DWORD DISPLAYCONFIG_MODE_INFO_TYPE_SOURCE = 1;
inline constexpr DWORD DISPLAYCONFIG_MODE_INFO_TYPE_TARGET = 2;

// A source mode (desktop size and position) or a target mode (the monitor's signal size).
struct DISPLAYCONFIG_MODE_INFO {
  DWORD infoType = 0;
  UINT id = 0;
  LUID adapterId;
  DWORD width = 0;
  DWORD height = 0;
  LONG positionX = 0;  // source modes only
  LONG positionY = 0;
};

// Numbers of path and mode records a QueryDisplayConfig with the same flags needs. Returns a
// Windows error (ERROR_SUCCESS, ERROR_INVALID_PARAMETER, ...).
LONG GetDisplayConfigBufferSizes(UINT flags, UINT* numPathArrayElements,
                                 UINT* numModeInfoArrayElements);
// On entry the counts give the array sizes, on return the records written. currentTopologyId is
// required with QDC_DATABASE_CURRENT and must be null otherwise. Too small arrays:
// ERROR_INSUFFICIENT_BUFFER.
LONG QueryDisplayConfig(UINT flags, UINT* numPathArrayElements, DISPLAYCONFIG_PATH_INFO* pathArray,
                        UINT* numModeInfoArrayElements, DISPLAYCONFIG_MODE_INFO* modeInfoArray,
                        DWORD* currentTopologyId);

// ---- Display monitors -------------------------------------------------------------------------

// Return FALSE to stop the enumeration.
using MONITORENUMPROC = BOOL (*)(HMONITOR monitor, HDC dc, RECT* monitorRect, LPARAM data);
// Every display monitor of the desktop (one per desktop region: a cloned group of monitors is
// one display monitor). Only a null device context is supported; `clip` limits the
// enumeration to the monitors that intersect it.
BOOL EnumDisplayMonitors(HDC dc, const RECT* clip, MONITORENUMPROC callback, LPARAM data);
// The physical monitors behind a display monitor (several when monitors are cloned).
BOOL GetNumberOfPhysicalMonitorsFromHMONITOR(HMONITOR monitor, DWORD* numberOfPhysicalMonitors);

// ---- Device-interface notifications -----------------------------------------------------------

inline constexpr DWORD DBT_DEVICEARRIVAL = 0x8000;
inline constexpr DWORD DBT_DEVICEREMOVECOMPLETE = 0x8004;
inline constexpr DWORD DBT_DEVTYP_DEVICEINTERFACE = 0x00000005;
inline constexpr DWORD DBT_DEVTYP_HANDLE = 0x00000006;

// {E6F07B5F-EE97-4A90-B076-33F57BF4EAA7}
inline constexpr GUID GUID_DEVINTERFACE_MONITOR = {
    0xE6F07B5F, 0xEE97, 0x4A90, {0xB0, 0x76, 0x33, 0xF5, 0x7B, 0xF4, 0xEA, 0xA7}};

struct DEV_BROADCAST_HDR {
  DWORD dbch_size = 0;
  DWORD dbch_devicetype = 0;
  DWORD dbch_reserved = 0;
};

// As a filter: size at least sizeof(DEV_BROADCAST_DEVICEINTERFACE) (32 bytes). As event data:
// dbcc_size bytes, the interface path in UTF-16 with its terminator at dbcc_name.
struct DEV_BROADCAST_DEVICEINTERFACE {
  DWORD dbcc_size = 0;
  DWORD dbcc_devicetype = 0;
  DWORD dbcc_reserved = 0;
  GUID dbcc_classguid;
  char16_t dbcc_name[1] = {};
};
inline constexpr DWORD kDevBroadcastDeviceInterfaceNameOffset = 28;

struct DevNotifyTag;
using HDEVNOTIFY = DevNotifyTag*;

// With DEVICE_NOTIFY_SERVICE_HANDLE the recipient is a service status handle: arrivals and
// removals of interfaces of the filter's class (of every class with
// DEVICE_NOTIFY_ALL_INTERFACE_CLASSES) reach its handler as SERVICE_CONTROL_DEVICEEVENT with a
// DEV_BROADCAST_DEVICEINTERFACE.
HDEVNOTIFY RegisterDeviceNotification(HANDLE recipient, const void* notificationFilter,
                                      DWORD flags);
inline HDEVNOTIFY RegisterDeviceNotification(SERVICE_STATUS_HANDLE recipient,
                                             const void* notificationFilter, DWORD flags) {
  return RegisterDeviceNotification(reinterpret_cast<HANDLE>(recipient), notificationFilter, flags);
}
BOOL UnregisterDeviceNotification(HDEVNOTIFY handle);

}  // namespace win

namespace win {

// ---- Display settings of the primary display ---------------------------------------------------

// Mode numbers of EnumDisplaySettingsEx besides 0, 1, 2, ...
inline constexpr DWORD ENUM_CURRENT_SETTINGS = 0xFFFFFFFFu;
inline constexpr DWORD ENUM_REGISTRY_SETTINGS = 0xFFFFFFFEu;

// dmFields: which fields of a DEVMODE a change takes; the others keep the current mode's.
inline constexpr DWORD DM_BITSPERPEL = 0x00040000;
inline constexpr DWORD DM_PELSWIDTH = 0x00080000;
inline constexpr DWORD DM_PELSHEIGHT = 0x00100000;
inline constexpr DWORD DM_DISPLAYFREQUENCY = 0x00400000;

// ChangeDisplaySettingsEx flags: 0 changes the mode for this session; CDS_UPDATEREGISTRY also
// stores it as the display's registry mode; CDS_TEST only says whether the mode would be taken.
inline constexpr DWORD CDS_UPDATEREGISTRY = 0x00000001;
inline constexpr DWORD CDS_TEST = 0x00000002;
inline constexpr DWORD CDS_FULLSCREEN = 0x00000004;

// ChangeDisplaySettingsEx results.
inline constexpr LONG DISP_CHANGE_SUCCESSFUL = 0;
inline constexpr LONG DISP_CHANGE_RESTART = 1;
inline constexpr LONG DISP_CHANGE_FAILED = -1;
inline constexpr LONG DISP_CHANGE_BADMODE = -2;
inline constexpr LONG DISP_CHANGE_BADFLAGS = -4;
inline constexpr LONG DISP_CHANGE_BADPARAM = -5;

// One display mode. A caller sets dmSize to sizeof(DEVMODE) before passing it.
struct DEVMODE {
  WORD dmSize = sizeof(DEVMODE);
  DWORD dmFields = 0;
  DWORD dmBitsPerPel = 0;
  DWORD dmPelsWidth = 0;
  DWORD dmPelsHeight = 0;
  DWORD dmDisplayFrequency = 0;
};

// The primary display's modes when `deviceName` is null. `modeNum` 0, 1, 2, ... walks the
// modes the display offers (FALSE past the last one); ENUM_CURRENT_SETTINGS gives the mode in
// use, ENUM_REGISTRY_SETTINGS the stored one. Fills width, height, colour depth and frequency
// and sets dmFields to say so. A null or too small `devMode` fails (ERROR_INVALID_PARAMETER).
BOOL EnumDisplaySettingsEx(const char* deviceName, DWORD modeNum, DEVMODE* devMode, DWORD flags);
// Changes the primary display's mode (`deviceName` null): the fields named in dmFields over the
// current mode. A mode the display does not offer is refused with DISP_CHANGE_BADMODE and
// changes nothing; with CDS_TEST nothing changes either way. A null `devMode` returns to the
// registry mode.
LONG ChangeDisplaySettingsEx(const char* deviceName, DEVMODE* devMode, HWND hwnd, DWORD flags,
                             void* lParam);

}  // namespace win
