/*
 * Serves refresh-rate queries and changes for the primary display through the Windows
 * display-settings functions. The rate operations start by reading the current mode: its size and
 * colour depth decide which listed modes count, and its copy is the base for a change. A failed
 * read ends the call with that error before any output is written or any setting touched.
 */
#include "powersettings/display_accessor.h"

#include "win/display.h"
#include "win/error.h"

namespace {

// The mode in use, or the error that kept it from being read.
win::DWORD ReadCurrentMode(win::DEVMODE& mode) {
  mode = win::DEVMODE{};
  if (win::EnumDisplaySettingsEx(nullptr, win::ENUM_CURRENT_SETTINGS, &mode, 0) == win::FALSE) {
    return win::GetLastError();
  }
  return win::ERROR_SUCCESS;
}

}  // namespace

CSingleModeAccessor::CSingleModeAccessor() {
  status_ = 3;  // no library behind it
}

win::DWORD CSingleModeAccessor::GetCapabilities(win::DWORD* capabilities) {
  if (capabilities == nullptr) return win::ERROR_INVALID_PARAMETER;
  *capabilities = kDisplayCapsRefreshRate;
  return win::ERROR_SUCCESS;
}

win::DWORD CSingleModeAccessor::GetRefreshRates(RefreshRates* rates) {
  if (rates == nullptr) return win::ERROR_INVALID_PARAMETER;
  win::DEVMODE current;
  if (const win::DWORD error = ReadCurrentMode(current); error != win::ERROR_SUCCESS) return error;
  *rates = RefreshRates{};
  win::DEVMODE mode;
  for (win::DWORD index = 0; win::EnumDisplaySettingsEx(nullptr, index, &mode, 0) != win::FALSE;
       ++index) {
    // With 1920x1080 at 32 bits in use, a listed 1280x720 mode at 60 Hz is passed over and leaves
    // hz60 at 0.
    if (mode.dmPelsWidth != current.dmPelsWidth || mode.dmPelsHeight != current.dmPelsHeight ||
        mode.dmBitsPerPel != current.dmBitsPerPel) {
      continue;
    }
    // Repeated modes just store the same byte again, and a rate without a field, such as 75, is
    // dropped.
    switch (mode.dmDisplayFrequency) {
      case 60:
        rates->hz60 = 60;
        break;
      case 50:
        rates->hz50 = 50;
        break;
      case 40:
        rates->hz40 = 40;
        break;
      default:
        break;
    }
  }
  return win::ERROR_SUCCESS;
}

win::DWORD CSingleModeAccessor::GetRefreshRate(win::DWORD* hertz) {
  if (hertz == nullptr) return win::ERROR_INVALID_PARAMETER;
  win::DEVMODE current;
  if (const win::DWORD error = ReadCurrentMode(current); error != win::ERROR_SUCCESS) return error;
  *hertz = current.dmDisplayFrequency;
  return win::ERROR_SUCCESS;
}

win::DWORD CSingleModeAccessor::SetRefreshRate(win::DWORD hertz) {
  win::DEVMODE mode;
  if (const win::DWORD error = ReadCurrentMode(mode); error != win::ERROR_SUCCESS) return error;
  mode.dmDisplayFrequency = hertz;
  // Only the frequency is flagged, so Windows takes just that field of the copied mode as the
  // request.
  mode.dmFields = win::DM_DISPLAYFREQUENCY;
  // The test call changes nothing; a refused rate leaves here, before the second call that applies
  // and stores it.
  if (win::ChangeDisplaySettingsEx(nullptr, &mode, nullptr, win::CDS_TEST, nullptr) !=
      win::DISP_CHANGE_SUCCESSFUL) {
    return win::ERROR_NOT_SUPPORTED;
  }
  win::ChangeDisplaySettingsEx(nullptr, &mode, nullptr, win::CDS_UPDATEREGISTRY, nullptr);
  return win::ERROR_SUCCESS;
}

std::unique_ptr<CDisplayAccessor> CDisplayAccessorFactory::CreateAccessor() const {
  return std::make_unique<CSingleModeAccessor>();
}
