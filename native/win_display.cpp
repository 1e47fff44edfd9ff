// Displays over the Win32 API: display configuration, display monitors, physical monitors and
// device-interface notifications.
#include "win/display.h"

#include <vector>

#include "native/boundary.h"

#include <dbt.h>
#include <physicalmonitorenumerationapi.h>

#undef RegisterDeviceNotification
#undef EnumDisplaySettingsEx
#undef ChangeDisplaySettingsEx

namespace win {

namespace {

LUID FromNative(const ::LUID& id) {
  LUID out;
  out.LowPart = id.LowPart;
  out.HighPart = id.HighPart;
  return out;
}

::RECT ToNative(const RECT& r) {
  return ::RECT{r.left, r.top, r.right, r.bottom};
}

RECT FromNative(const ::RECT& r) {
  RECT out;
  out.left = r.left;
  out.top = r.top;
  out.right = r.right;
  out.bottom = r.bottom;
  return out;
}

// modeInfoIdx is copied as it is and stays usable because QueryDisplayConfig converts the modes
// one for one, in the same order. Rotation, scaling, refresh rate and scan-line order of the
// target are not carried over.
DISPLAYCONFIG_PATH_INFO FromNative(const ::DISPLAYCONFIG_PATH_INFO& path) {
  DISPLAYCONFIG_PATH_INFO out;
  out.sourceInfo.adapterId = FromNative(path.sourceInfo.adapterId);
  out.sourceInfo.id = path.sourceInfo.id;
  out.sourceInfo.modeInfoIdx = path.sourceInfo.modeInfoIdx;
  out.sourceInfo.statusFlags = path.sourceInfo.statusFlags;
  out.targetInfo.adapterId = FromNative(path.targetInfo.adapterId);
  out.targetInfo.id = path.targetInfo.id;
  out.targetInfo.modeInfoIdx = path.targetInfo.modeInfoIdx;
  out.targetInfo.outputTechnology = static_cast<DWORD>(path.targetInfo.outputTechnology);
  out.targetInfo.targetAvailable = path.targetInfo.targetAvailable;
  out.targetInfo.statusFlags = path.targetInfo.statusFlags;
  out.flags = path.flags;
  return out;
}

DISPLAYCONFIG_MODE_INFO FromNative(const ::DISPLAYCONFIG_MODE_INFO& mode) {
  DISPLAYCONFIG_MODE_INFO out;
  out.infoType = static_cast<DWORD>(mode.infoType);
  out.id = mode.id;
  out.adapterId = FromNative(mode.adapterId);
  // infoType tells which member of the union is filled, so the others must not be read. A source
  // mode gives a size and a desktop position, such as 1920 x 1080 at (1920, 0) for a screen to the
  // right of one 1920 wide; a target mode gives its active signal size and no position.
  if (mode.infoType == ::DISPLAYCONFIG_MODE_INFO_TYPE_SOURCE) {
    out.width = mode.sourceMode.width;
    out.height = mode.sourceMode.height;
    out.positionX = mode.sourceMode.position.x;
    out.positionY = mode.sourceMode.position.y;
  } else if (mode.infoType == ::DISPLAYCONFIG_MODE_INFO_TYPE_TARGET) {
    out.width = mode.targetMode.targetVideoSignalInfo.activeSize.cx;
    out.height = mode.targetMode.targetVideoSignalInfo.activeSize.cy;
  }
  return out;
}

// Carries the caller's callback and value through the single LPARAM the system offers. It lives on
// the stack of EnumDisplayMonitors, which works because the enumeration ends before that call
// returns.
struct EnumContext {
  MONITORENUMPROC callback;
  LPARAM data;
};

// Runs once per monitor and returns the callback's own answer, so a callback that gives 0 ends the
// enumeration early.
BOOL CALLBACK EnumThunk(::HMONITOR monitor, ::HDC dc, ::LPRECT rect, ::LPARAM data) {
  auto* context = reinterpret_cast<EnumContext*>(data);
  RECT ours = rect != nullptr ? FromNative(*rect) : RECT{};
  return context->callback(reinterpret_cast<HMONITOR>(monitor), reinterpret_cast<HDC>(dc),
                           rect != nullptr ? &ours : nullptr, context->data);
}

}  // namespace

// The counts hold for the moment of the call only: if displays change before QueryDisplayConfig
// runs, that can report ERROR_INSUFFICIENT_BUFFER and the caller has to ask for the sizes again.
LONG GetDisplayConfigBufferSizes(UINT flags, UINT* numPathArrayElements,
                                 UINT* numModeInfoArrayElements) {
  return ::GetDisplayConfigBufferSizes(flags, numPathArrayElements, numModeInfoArrayElements);
}

LONG QueryDisplayConfig(UINT flags, UINT* numPathArrayElements, DISPLAYCONFIG_PATH_INFO* pathArray,
                        UINT* numModeInfoArrayElements, DISPLAYCONFIG_MODE_INFO* modeInfoArray,
                        DWORD* currentTopologyId) {
  // Both counts are read below as the arrays' capacity, so they must be there; a null array is
  // accepted only with a count of 0.
  if (numPathArrayElements == nullptr || numModeInfoArrayElements == nullptr ||
      (*numPathArrayElements != 0 && pathArray == nullptr) ||
      (*numModeInfoArrayElements != 0 && modeInfoArray == nullptr)) {
    return ERROR_INVALID_PARAMETER;
  }
  std::vector<::DISPLAYCONFIG_PATH_INFO> paths(*numPathArrayElements);
  std::vector<::DISPLAYCONFIG_MODE_INFO> modes(*numModeInfoArrayElements);
  ::DISPLAYCONFIG_TOPOLOGY_ID topology{};
  // Works on copies of the counts, so that on failure the caller's counts and arrays stay as they
  // were. With room for 4 paths and 2 found, pathCount comes back as 2, entries 0 and 1 are
  // written, and the caller's count becomes 2.
  UINT pathCount = *numPathArrayElements;
  UINT modeCount = *numModeInfoArrayElements;
  // The topology pointer is passed only when asked for, because the system refuses it without the
  // database query flag and requires it with that flag.
  const LONG result = ::QueryDisplayConfig(
      flags, &pathCount, paths.empty() ? nullptr : paths.data(), &modeCount,
      modes.empty() ? nullptr : modes.data(), currentTopologyId != nullptr ? &topology : nullptr);
  if (result != ERROR_SUCCESS) return result;
  for (UINT i = 0; i < pathCount; ++i) pathArray[i] = FromNative(paths[i]);
  for (UINT i = 0; i < modeCount; ++i) modeInfoArray[i] = FromNative(modes[i]);
  *numPathArrayElements = pathCount;
  *numModeInfoArrayElements = modeCount;
  if (currentTopologyId != nullptr) *currentTopologyId = static_cast<DWORD>(topology);
  return result;
}

BOOL EnumDisplayMonitors(HDC dc, const RECT* clip, MONITORENUMPROC callback, LPARAM data) {
  if (callback == nullptr) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  EnumContext context{callback, data};
  ::RECT nativeClip{};
  if (clip != nullptr) nativeClip = ToNative(*clip);
  return ::EnumDisplayMonitors(reinterpret_cast<::HDC>(dc), clip != nullptr ? &nativeClip : nullptr,
                               EnumThunk, reinterpret_cast<::LPARAM>(&context));
}

BOOL GetNumberOfPhysicalMonitorsFromHMONITOR(HMONITOR monitor, DWORD* numberOfPhysicalMonitors) {
  if (numberOfPhysicalMonitors == nullptr) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  ::DWORD count = 0;
  if (!::GetNumberOfPhysicalMonitorsFromHMONITOR(reinterpret_cast<::HMONITOR>(monitor), &count)) {
    return 0;
  }
  *numberOfPhysicalMonitors = count;
  return 1;
}

HDEVNOTIFY RegisterDeviceNotification(HANDLE recipient, const void* notificationFilter,
                                      DWORD flags) {
  if (notificationFilter == nullptr) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const auto* header = static_cast<const DEV_BROADCAST_HDR*>(notificationFilter);
  if (header->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE) {
    // Other filters have the same layout on both sides.
    return reinterpret_cast<HDEVNOTIFY>(::RegisterDeviceNotificationW(
        native::ToNative(recipient), const_cast<void*>(notificationFilter), flags));
  }
  if (header->dbch_size < sizeof(DEV_BROADCAST_DEVICEINTERFACE)) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const auto* ours = static_cast<const DEV_BROADCAST_DEVICEINTERFACE*>(notificationFilter);
  ::DEV_BROADCAST_DEVICEINTERFACE_W filter{};
  // The size is that of the system's wide-character structure, not the one the caller gave. The
  // filter starts zeroed and takes only the class GUID, so a name in the caller's filter is not
  // passed on.
  filter.dbcc_size = sizeof filter;
  filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  filter.dbcc_classguid = native::ToNative(ours->dbcc_classguid);
  return reinterpret_cast<HDEVNOTIFY>(
      ::RegisterDeviceNotificationW(native::ToNative(recipient), &filter, flags));
}

BOOL UnregisterDeviceNotification(HDEVNOTIFY handle) {
  return ::UnregisterDeviceNotification(reinterpret_cast<::HDEVNOTIFY>(handle));
}

BOOL EnumDisplaySettingsEx(const char* deviceName, DWORD modeNum, DEVMODE* devMode, DWORD flags) {
  // The caller must set dmSize even though the record is an output, as it shows that there is room
  // for the fields written below.
  if (devMode == nullptr || devMode->dmSize < sizeof(DEVMODE)) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const native::WideArg device(deviceName);
  if (!device.ok) return 0;
  ::DEVMODEW mode{};
  mode.dmSize = sizeof mode;
  if (!::EnumDisplaySettingsExW(device.get(), modeNum, &mode, flags)) return 0;
  constexpr DWORD kFields = DM_BITSPERPEL | DM_PELSWIDTH | DM_PELSHEIGHT | DM_DISPLAYFREQUENCY;
  // Only these four settings are copied, so bits for others, such as DM_POSITION, are cleared;
  // otherwise the caller would take fields as filled that were not.
  devMode->dmFields = mode.dmFields & kFields;
  devMode->dmBitsPerPel = mode.dmBitsPerPel;
  devMode->dmPelsWidth = mode.dmPelsWidth;
  devMode->dmPelsHeight = mode.dmPelsHeight;
  devMode->dmDisplayFrequency = mode.dmDisplayFrequency;
  return 1;
}

LONG ChangeDisplaySettingsEx(const char* deviceName, DEVMODE* devMode, HWND hwnd, DWORD flags,
                             void* lParam) {
  // A null devMode is let through: it asks the system to return to the settings stored in the
  // registry.
  if (devMode != nullptr && devMode->dmSize < sizeof(DEVMODE)) return DISP_CHANGE_BADPARAM;
  const native::WideArg device(deviceName);
  if (!device.ok) return DISP_CHANGE_BADPARAM;
  ::DEVMODEW mode{};
  mode.dmSize = sizeof mode;
  if (devMode != nullptr) {
    // The same mask the other way: a bit for a setting not copied here would make the system apply
    // the zero left in `mode`.
    mode.dmFields =
        devMode->dmFields & (DM_BITSPERPEL | DM_PELSWIDTH | DM_PELSHEIGHT | DM_DISPLAYFREQUENCY);
    mode.dmBitsPerPel = devMode->dmBitsPerPel;
    mode.dmPelsWidth = devMode->dmPelsWidth;
    mode.dmPelsHeight = devMode->dmPelsHeight;
    mode.dmDisplayFrequency = devMode->dmDisplayFrequency;
  }
  return ::ChangeDisplaySettingsExW(device.get(), devMode != nullptr ? &mode : nullptr,
                                    reinterpret_cast<::HWND>(hwnd), flags, lParam);
}

}  // namespace win
