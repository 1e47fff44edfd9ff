#include "engine/quivel_config.h"

#include <algorithm>

#include "engine/quivel_logger.h"
#include "engine/suspend_lid_record.h"
#include "kelvo/config_keys.h"
#include "kelvo/zentra_pm_drv.h"
#include "powersettings/advanced_settings.h"
#include "probes/zentra_pm_svc.h"
#include "service/os_version.h"
#include "win/power.h"

namespace {

// One request to the power-management driver (the device is opened for it). The output keeps
// its value when the driver answers nothing.
bool QueryQuivelDriver(win::DWORD controlCode, win::DWORD input, win::DWORD& output) {
  return DriverQuery(controlCode, input, &output) != win::FALSE;
}

// The active scheme's lid-close action for mains and battery; an entry that cannot be read
// counts as 0.
struct LidActions {
  win::DWORD ac = 0;
  win::DWORD dc = 0;
};

LidActions ReadActiveLidActions(CAdvancedSettings& settings) {
  settings.SetSchemeToActive();
  CLidCloseActionPowerSetting& lid = settings.GetPowerButtonAndLid().lidClose;
  LidActions actions;
  actions.ac = lid.GetACItem()->GetValue();
  actions.dc = lid.GetDCItem()->GetValue();
  return actions;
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
  CAdvancedSettings settings;
  const LidActions actions = ReadActiveLidActions(settings);
  // A power status that cannot be read counts as battery operation.
  win::SYSTEM_POWER_STATUS status;
  const bool onBattery = win::GetSystemPowerStatus(&status) == win::FALSE ||
                         status.ACLineStatus == win::AC_LINE_OFFLINE;
  return (onBattery ? actions.dc : actions.ac) == 0;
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

void LogLidActionNotWritten(bool ac) {
  if (ac) {
    QUIVEL_LOG(0, "Cannot change AC settings of Lid close action");
  } else {
    QUIVEL_LOG(0, "Cannot change DC settings of Lid close action");
  }
}

bool IsLidActionDoNothing() {
  return ActiveLidActionHolds(0);
}

bool ActiveLidActionHolds(win::DWORD value) {
  CAdvancedSettings settings;
  const LidActions actions = ReadActiveLidActions(settings);
  return actions.ac == value && actions.dc == value;
}

void ReplaceLidAction(win::DWORD installed, win::DWORD removed) {
  const CKelvoExtDllPmpiForVista power;
  for (win::DWORD index = 0;; ++index) {
    CByteArray buffer;
    if (power.EnumerateSchemes(index, buffer) != 0 || buffer.size() < sizeof(win::GUID)) break;
    CGuid scheme;
    std::copy_n(buffer.begin(), sizeof(win::GUID), reinterpret_cast<win::BYTE*>(&scheme.value()));
    CAdvancedSettings settings;
    settings.SetScheme(scheme);
    CLidCloseActionPowerSetting& lid = settings.GetPowerButtonAndLid().lidClose;
    for (const bool ac : {true, false}) {
      CIndexItem* item = ac ? lid.GetACItem() : lid.GetDCItem();
      if (!item->IsValid() || item->GetValue() != installed) continue;
      if (!(ac ? lid.WriteACByValue(removed) : lid.WriteDCByValue(removed))) {
        LogLidActionNotWritten(ac);
      }
    }
  }
  CAdvancedSettings active;
  active.SetSchemeToActive();
  active.Activate();
  // What a sleep wrote is no longer the product's to restore.
  ForgetSuspendLidAction(g_NoneGuid);
}

bool SetActiveLidAction(win::DWORD value) {
  CAdvancedSettings settings;
  const LidActions actions = ReadActiveLidActions(settings);
  if (actions.ac == value && actions.dc == value) return false;
  CLidCloseActionPowerSetting& lid = settings.GetPowerButtonAndLid().lidClose;
  if (!lid.WriteACByValue(value) || !lid.WriteDCByValue(value)) return false;
  // Windows applies a changed value of the active scheme when the scheme is set again.
  return settings.Activate();
}

void CQuivelConfigTypeRW::SetEnabled(bool enabled) {
  const win::DWORD value = enabled ? 0 : 2;
  CAdvancedSettings settings;
  settings.SetScheme(CGuid(win::ALL_POWERSCHEMES_GUID));
  CLidCloseActionPowerSetting& lid = settings.GetPowerButtonAndLid().lidClose;
  if (!lid.WriteACByValue(value)) LogLidActionNotWritten(true);
  if (!lid.WriteDCByValue(value)) LogLidActionNotWritten(false);
  settings.SetSchemeToActive();
  settings.Activate();
  // Every scheme now holds the feature's value: nothing a sleep wrote is left to restore.
  ForgetSuspendLidAction(g_NoneGuid);
}
