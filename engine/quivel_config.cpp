#include "engine/quivel_config.h"

#include "kelvo/zentra_pm_drv.h"
#include "kelvo/config_keys.h"
#include "service/os_version.h"
#include "engine/quivel_logger.h"
#include "probes/zentra_pm_svc.h"

namespace {

// One request to the power-management driver (the device is opened for it). The output keeps
// its value when the driver answers nothing.
bool QueryQuivelDriver(win::DWORD controlCode, win::DWORD input, win::DWORD& output) {
  return DriverQuery(controlCode, input, &output) != win::FALSE;
}

// Writing the lid-close action of every power scheme goes through the power-setting model,
// which this build does not have yet: the write fails.
bool WriteLidCloseActionOfAllSchemes(bool /*ac*/, win::DWORD /*value*/) {
  return false;
}

}  // namespace

bool QuivelWordSupported(win::DWORD word) {
  return (word & kQuivelWordAvailable) != 0 &&
         (word & kQuivelWordControlMask) == kQuivelWordControl;
}

std::optional<win::DWORD> QuivelWordRequest(win::DWORD wordRead, win::DWORD bit, bool on) {
  if (((wordRead & bit) != 0) == on) return std::nullopt;
  win::DWORD request = kQuivelWordControl;
  request |= wordRead & (kQuivelWordEnabled | kQuivelWordActive) & ~bit;
  if (on) request |= bit;
  return request;
}

CQuivelConfigTypeRW::CQuivelConfigTypeRW() {
  if (!IsSupportedWindows()) return;
  if (CKelvoZentraPMSvc().ReadCapability().bit23 == 0) return;
  // The driver interface object probes the driver when it is made.
  const CKelvoZentraPMDrv driver;
  win::DWORD word = 0;
  if (!QueryQuivelDriver(kIoctlReadQuivelWord, 0, word)) word = 0;
  supported_ = QuivelWordSupported(word) ? 1 : 0;
}

bool CQuivelConfigTypeRW::CanOperate() {
  if (ReadConfigDword(kQuivelSettingsKey, "IsEnabled", 1) == 0) return false;
  if (ReadConfigDword("System\\CurrentControlSet\\services\\Quivel", "ExistDam", 0) != 0) {
    return false;
  }
  // The active scheme's lid-close action cannot be read without the power-setting model, so
  // it cannot be confirmed to be "do nothing".
  return false;
}

bool CQuivelConfigTypeRW::SetDriverBit(win::DWORD bit, bool on) {
  win::DWORD word = 0;
  if (!QueryQuivelDriver(kIoctlReadQuivelWord, 0, word) || (word & kQuivelWordError) != 0) {
    return false;
  }
  const auto request = QuivelWordRequest(word, bit, on);
  if (!request) return true;
  win::DWORD result = 0;
  return QueryQuivelDriver(kIoctlWriteQuivelWord, *request, result) &&
         (result & kQuivelWordError) == 0;
}

bool CQuivelConfigTypeRW::SetDriverEnabled(bool enabled) {
  return SetDriverBit(kQuivelWordEnabled, enabled);
}

bool CQuivelConfigTypeRW::SetDriverActive(bool active) {
  return SetDriverBit(kQuivelWordActive, active);
}

bool IsLidActionDoNothing() {
  // The active scheme's lid-close action cannot be read without the power-setting model, so
  // it cannot be confirmed to be "do nothing".
  return false;
}

bool SetActiveLidAction(win::DWORD /*value*/) {
  // Written through the power-setting model, which this build does not have yet.
  return false;
}

void CQuivelConfigTypeRW::SetEnabled(bool enabled) {
  const win::DWORD value = enabled ? 0 : 2;
  if (!WriteLidCloseActionOfAllSchemes(true, value)) {
    QUIVEL_LOG(0, "Cannot change AC settings of Lid close action");
  }
  if (!WriteLidCloseActionOfAllSchemes(false, value)) {
    QUIVEL_LOG(0, "Cannot change DC settings of Lid close action");
  }
}
