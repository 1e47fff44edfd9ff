// The base item and the items that only store their values or act through one binding.
#include "kelvo/kelvo_ps_ext_items.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "kelvo/config_keys.h"
#include "kelvo/intel_turbo_boost.h"
#include "kelvo/kelvo_ext_dll_olpwr.h"
#include "kelvo/vendor_ext_dlls.h"
#include "kelvo/zentra_pm_drv.h"
#include "powerscheme/kelvo_ext_dll.h"
#include "win/firmware.h"
#include "win/power.h"
#include "win/registry.h"

namespace {

constexpr win::LSTATUS kOk = static_cast<win::LSTATUS>(win::ERROR_SUCCESS);
// The buffer a stored value is read with: 16 UTF-16 characters with the terminator.
constexpr win::DWORD kValueBufferBytes = 32;

// The number at the start of a text, as the C library reads it (optional sign, then digits;
// 0 when there are none); numbers past the 32-bit range stop at its ends.
win::LONG ParseNumber(std::u16string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == u' ' || text[i] == u'\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == u'-' || text[i] == u'+')) negative = text[i++] == u'-';
  const long long limit = negative ? 2147483648LL : 2147483647LL;
  long long value = 0;
  for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
    value = std::min(value * 10 + (text[i] - u'0'), limit);
  }
  return static_cast<win::LONG>(negative ? -value : value);
}

}  // namespace

win::LONG CurrentPowerIndex() {
  win::SYSTEM_POWER_STATUS status{};
  if (win::GetSystemPowerStatus(&status) == win::FALSE) return kAcIndex;
  return status.ACLineStatus != 0 ? kAcIndex : kDcIndex;
}

// ---- CKelvoPSExtItem ------------------------------------------------------------------------

CKelvoPSExtItem::CKelvoPSExtItem(const char* acName, const char* dcName, win::LONG acDefault,
                                 win::LONG dcDefault)
    : acName_(acName),
      dcName_(dcName),
      dcDefault_(dcDefault),
      acDefault_(acDefault),
      reportsCapability_(true) {}

win::LONG CKelvoPSExtItem::SetCapability(win::LONG value) {
  capability_ = value;
  return value;
}

win::LONG CKelvoPSExtItem::GetCapability() {
  return reportsCapability_ ? capability_ : 0;
}

win::LONG CKelvoPSExtItem::WriteStoredValues(win::HKEY key, win::LONG acValue,
                                             win::LONG dcValue) const {
  if (key == nullptr || acName_ == nullptr || dcName_ == nullptr) return 0;
  char text[16];
  std::snprintf(text, sizeof text, "%d", static_cast<int>(acValue));
  const bool ac = win::RegWriteString(key, acName_, text) == kOk;
  std::snprintf(text, sizeof text, "%d", static_cast<int>(dcValue));
  const bool dc = win::RegWriteString(key, dcName_, text) == kOk;
  return ac && dc ? 1 : 0;
}

win::LONG CKelvoPSExtItem::WriteValues(win::HKEY key, win::LONG, win::LONG acValue,
                                       win::LONG dcValue) {
  if (GetCapability() == 0) return 0;
  return WriteStoredValues(key, acValue, dcValue);
}

bool CKelvoPSExtItem::WindowsSchemeValues(win::LONG, win::LONG&, win::LONG&) {
  return false;
}

win::LONG CKelvoPSExtItem::ReadInStepWithWindows(win::HKEY key, win::LONG schemeId,
                                                 win::LONG index) {
  const win::LONG storedAc = ReadStoredValue(key, kAcIndex);
  const win::LONG storedDc = ReadStoredValue(key, kDcIndex);
  win::LONG windowsAc = 0;
  win::LONG windowsDc = 0;
  if (!WindowsSchemeValues(schemeId, windowsAc, windowsDc)) {
    return index == kAcIndex ? storedAc : storedDc;
  }
  if (windowsAc != storedAc || windowsDc != storedDc) {
    CKelvoExtDllPmpiForVista pmpi;
    if (const win::HKEY writable =
            pmpi.OpenSchemeKey(static_cast<win::DWORD>(schemeId), win::KEY_WRITE)) {
      WriteStoredValues(writable, windowsAc, windowsDc);
      win::RegCloseKey(writable);
    }
  }
  return index == kAcIndex ? windowsAc : windowsDc;
}

win::LONG CKelvoPSExtItem::ReadKeyInStepWithWindows(win::HKEY key, win::LONG index) {
  win::LONG schemeId = -1;
  if (key != nullptr) {
    if (const auto id = win::RegReadDword(key, "SchemeID")) schemeId = static_cast<win::LONG>(*id);
  }
  return ReadInStepWithWindows(key, schemeId, index);
}

win::LONG CKelvoPSExtItem::ReadSchemeInStepWithWindows(win::LONG index, win::LONG schemeId) {
  CKelvoExtDllPmpiForVista pmpi;
  const win::HKEY key = pmpi.OpenSchemeKey(static_cast<win::DWORD>(schemeId), win::KEY_READ);
  if (key == nullptr) return 0;
  const win::LONG value = ReadInStepWithWindows(key, schemeId, index);
  win::RegCloseKey(key);
  return value;
}

win::LONG CKelvoPSExtItem::ApplyValues(win::LONG, win::LONG) {
  return 0;
}

win::LONG CKelvoPSExtItem::GetCurrentValue(win::LONG) {
  return 0;
}

win::LONG CKelvoPSExtItem::SetCurrentValue(win::LONG, win::LONG) {
  return 0;
}

win::LONG CKelvoPSExtItem::ReadStoredValue(win::HKEY key, win::LONG index) const {
  const char* name = NameOf(index);
  const win::LONG fallback = DefaultOf(index);
  if (key == nullptr || name == nullptr) return fallback;
  std::vector<char16_t> text(kValueBufferBytes / 2 + 1, u'\0');
  win::DWORD size = kValueBufferBytes;
  if (win::RegQueryValueEx(key, name, nullptr, nullptr, reinterpret_cast<win::BYTE*>(text.data()),
                           &size) != kOk) {
    return fallback;
  }
  std::size_t length = 0;
  while (length < size / 2 && text[length] != u'\0') ++length;
  if (length == 0) return fallback;
  return ParseNumber(std::u16string_view(text.data(), length));
}

win::LONG CKelvoPSExtItem::ReadValue(win::HKEY key, win::LONG index) {
  return ReadStoredValue(key, index);
}

win::LONG CKelvoPSExtItem::ReadSchemeValue(win::LONG index, win::LONG schemeId) {
  if (acName_ == nullptr || dcName_ == nullptr) return 0;
  CKelvoExtDllPmpiForVista pmpi;
  const win::HKEY key = pmpi.OpenSchemeKey(static_cast<win::DWORD>(schemeId), win::KEY_READ);
  if (key == nullptr) return 0;
  const win::LONG value = ReadValue(key, index);
  win::RegCloseKey(key);
  return value;
}

bool CKelvoPSExtItem::ReadCurrentSchemeValue(win::LONG schemeId, win::LONG& value) {
  CKelvoExtDllPmpiForVista pmpi;
  const win::HKEY key = pmpi.OpenSchemeKey(static_cast<win::DWORD>(schemeId), win::KEY_READ);
  if (key == nullptr) return false;
  value = ReadValue(key, CurrentPowerIndex());
  win::RegCloseKey(key);
  return true;
}

win::LONG CKelvoPSExtItem::ApplyScheme(win::LONG schemeId, win::LONG check) {
  changed_ = 0;
  if (check != 0) {
    const win::LONG index = CurrentPowerIndex();
    if (ReadSchemeValue(index, schemeId) != GetCurrentValue(index)) {
      changed_ = 1;
      return 0;
    }
  } else {
    lastValue_ = savedValue_;
  }
  return ApplySchemeValue(schemeId);
}

win::LONG CKelvoPSExtItem::ApplySchemeValue(win::LONG) {
  return 0;
}

// ---- Stored-only items ----------------------------------------------------------------------

CKelvoPseIdleTime::CKelvoPseIdleTime(IdleTimer timer)
    : CKelvoPSExtItem(
          timer == IdleTimer::Brightness ? "BRTNESS_IDLE_TIMER_AC" : "RRATE_IDLE_TIMER_AC",
          timer == IdleTimer::Brightness ? "BRTNESS_IDLE_TIMER_DC" : "RRATE_IDLE_TIMER_DC", 0, 0) {}

// ---- Items whose capability NLS mode grants -------------------------------------------------

win::LONG CKelvoPseNlsCapable::SetCapability(win::LONG value) {
  capability_ = value;
  if (IsNlsMode() != 0) capability_ = 1;
  return capability_;
}

// ---- Fan speed ------------------------------------------------------------------------------

CKelvoPseFANSpeed::CKelvoPseFANSpeed(CKelvoExtDllOlpwr* firmware)
    : CKelvoPSExtItem("FAN_SPEED_AC", "FAN_SPEED_DC", 2, 2) {
  firmware_ = firmware;
}

win::LONG CKelvoPseFANSpeed::SendMode(win::LONG value) {
  if (firmware_ == nullptr) return static_cast<win::LONG>(kFirmwareUnavailable);
  // Values 1-3 are the firmware's modes 0-2; anything else names no mode and is not sent.
  if (value < 1 || value > 3) return static_cast<win::LONG>(win::ERROR_INVALID_PARAMETER);
  win::BYTE record[win::kFanControlRecordBytes] = {};
  win::SetRecordWord(record, win::firmware::kFanMode, static_cast<win::WORD>(value - 1));
  return static_cast<win::LONG>(firmware_->CallRecord("SM_SetFANControlStatus", record));
}

win::LONG CKelvoPseFANSpeed::ApplyValues(win::LONG acValue, win::LONG dcValue) {
  return SendMode(CurrentPowerIndex() == kAcIndex ? acValue : dcValue);
}

win::LONG CKelvoPseFANSpeed::GetCurrentValue(win::LONG) {
  return firmware_ != nullptr ? static_cast<win::LONG>(firmware_->GetFanMode()) : 0;
}

win::LONG CKelvoPseFANSpeed::SetCurrentValue(win::LONG, win::LONG value) {
  return SendMode(value);
}

win::LONG CKelvoPseFANSpeed::ApplySchemeValue(win::LONG schemeId) {
  win::LONG value = 0;
  if (!ReadCurrentSchemeValue(schemeId, value)) return 0;
  return SendMode(value);
}

// ---- C4 -------------------------------------------------------------------------------------

namespace {

constexpr win::DWORD kC4On = 4;
constexpr win::DWORD kC4Off = 3;

}  // namespace

CKelvoPseC4::CKelvoPseC4(CKelvoZentraPMDrv* driver) : CKelvoPseNlsCapable("C4_AC", "C4_DC", 0, 0) {
  driver_ = driver;
}

win::LONG CKelvoPseC4::Send(win::LONG value) {
  const win::DWORD wanted = value == 1 ? kC4On : kC4Off;
  win::DWORD state = kC4Off;
  DriverQuery(kZpmQueryC4State, 0, &state);
  if (state == wanted) return 1;
  win::DWORD answer = 0;
  return DriverQuery(kZpmSetC4State, wanted, &answer) != win::FALSE ? 1 : 0;
}

win::LONG CKelvoPseC4::ApplyValues(win::LONG acValue, win::LONG dcValue) {
  if (GetCapability() == 0) return 0;
  return Send(CurrentPowerIndex() == kAcIndex ? acValue : dcValue);
}

win::LONG CKelvoPseC4::GetCurrentValue(win::LONG) {
  if (GetCapability() == 0) return 0;
  win::DWORD state = kC4Off;
  DriverQuery(kZpmQueryC4State, 0, &state);
  return state == kC4On ? 1 : 0;
}

win::LONG CKelvoPseC4::SetCurrentValue(win::LONG, win::LONG value) {
  if (GetCapability() == 0) return 0;
  return Send(value);
}

win::LONG CKelvoPseC4::ApplySchemeValue(win::LONG schemeId) {
  if (GetCapability() == 0) return 0;
  win::LONG value = 0;
  if (!ReadCurrentSchemeValue(schemeId, value)) return 0;
  return Send(value);
}

// ---- Automatic optical-drive disabling ------------------------------------------------------

namespace {

constexpr const char* kAutoOddValue = "AutomaticOddDisable";

}  // namespace

win::LONG CKelvoPseAutoOddDisabling::ApplyValues(win::LONG acValue, win::LONG dcValue) {
  if (GetCapability() == 0) return 0;
  return static_cast<win::LONG>(WriteDataDword(
      kAutoOddValue, static_cast<win::DWORD>(CurrentPowerIndex() == kAcIndex ? acValue : dcValue)));
}

win::LONG CKelvoPseAutoOddDisabling::GetCurrentValue(win::LONG) {
  if (GetCapability() == 0) return 0;
  return static_cast<win::LONG>(ReadDataDword(kAutoOddValue, 1));
}

win::LONG CKelvoPseAutoOddDisabling::SetCurrentValue(win::LONG, win::LONG value) {
  if (GetCapability() == 0) return 0;
  return static_cast<win::LONG>(WriteDataDword(kAutoOddValue, static_cast<win::DWORD>(value)));
}

win::LONG CKelvoPseAutoOddDisabling::ApplySchemeValue(win::LONG schemeId) {
  if (GetCapability() == 0) return 0;
  win::LONG value = 0;
  if (!ReadCurrentSchemeValue(schemeId, value)) return 0;
  return static_cast<win::LONG>(WriteDataDword(kAutoOddValue, static_cast<win::DWORD>(value)));
}

// ---- GPU switch -----------------------------------------------------------------------------

win::LONG CKelvoPseGpuSwitch::ApplyValues(win::LONG, win::LONG) {
  return GetCapability() != 0 ? 1 : 0;
}

win::LONG CKelvoPseGpuSwitch::GetCurrentValue(win::LONG) {
  return GetCapability() != 0 ? 1 : 0;
}

win::LONG CKelvoPseGpuSwitch::SetCurrentValue(win::LONG, win::LONG) {
  return GetCapability() != 0 ? 1 : 0;
}

win::LONG CKelvoPseGpuSwitch::ApplySchemeValue(win::LONG) {
  return GetCapability() != 0 ? 1 : 0;
}

// ---- CPU turbo ------------------------------------------------------------------------------

CKelvoPseCpuTurbo::CKelvoPseCpuTurbo(CKelvoCtrl& ctrl)
    : CKelvoPseNlsCapable("CPU_TURBO_AC", "CPU_TURBO_DC", 1, 0), turbo_(CreateTurboBoost(ctrl)) {}

CKelvoPseCpuTurbo::~CKelvoPseCpuTurbo() = default;

win::LONG CKelvoPseCpuTurbo::Switch(win::LONG value) {
  if (GetCapability() == 0 || !turbo_) return 0;
  if (value == 1) {
    turbo_->EnableTurbo();
  } else {
    turbo_->DisableTurbo();
  }
  return 1;
}

win::LONG CKelvoPseCpuTurbo::ApplyValues(win::LONG acValue, win::LONG dcValue) {
  return Switch(CurrentPowerIndex() == kAcIndex ? acValue : dcValue);
}

win::LONG CKelvoPseCpuTurbo::GetCurrentValue(win::LONG) {
  if (GetCapability() == 0 || !turbo_) return 0;
  return turbo_->IsCpuTurboActive() ? 1 : 0;
}

win::LONG CKelvoPseCpuTurbo::SetCurrentValue(win::LONG, win::LONG value) {
  return Switch(value);
}

win::LONG CKelvoPseCpuTurbo::ApplySchemeValue(win::LONG schemeId) {
  if (GetCapability() == 0) return 0;
  win::LONG value = 0;
  if (!ReadCurrentSchemeValue(schemeId, value)) return 0;
  return Switch(value);
}
