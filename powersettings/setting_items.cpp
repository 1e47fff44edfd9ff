/*
 * Turns the raw data Windows keeps for a power setting into texts and numbers for display, and
 * moves single values between an item and a scheme. A regular index item looks its text and value
 * up anew on each call, while a value item holds its number between calls. The minute item wraps a
 * seconds item and converts only at its surface, so reads and writes still move seconds. The
 * factories at the end pick the wrapper or supply the shared invalid items.
 */
#include "powersettings/setting_items.h"

#include <cstdio>
#include <cstring>

#include "win/process.h"
#include "win/registry.h"
#include "win/resource.h"

std::string LoadResourceText(win::UINT id) {
  std::string text;
  if (!win::LoadModuleString(win::GetModuleHandle(nullptr), id, 0, text)) return {};
  return text;
}

// ---- CRegularIndexItem --------------------------------------------------------------------------

std::string CRegularIndexItem::GetText() {
  const CKelvoExtDllPmpiForVista power;
  CByteArray buffer;
  // An empty text makes IsValid false, and that is what ends the entry list when a
  // CRegularIndexPowerSetting is constructed.
  if (power.ReadPossibleFriendlyName(subgroup_, setting_, GetIndex(), buffer) != 0) return {};
  return BytesToString(buffer);
}

win::DWORD CRegularIndexItem::GetValue() {
  const CKelvoExtDllPmpiForVista power;
  CByteArray buffer;
  win::DWORD type = 0;
  if (power.ReadPossibleValue(subgroup_, setting_, type, GetIndex(), buffer) != 0 ||
      type != win::REG_DWORD) {
    // A genuine value of 0 looks the same to the caller.
    return 0;
  }
  win::DWORD value = 0;
  std::memcpy(&value, buffer.data(), sizeof value);
  return value;
}

// ---- CRegularValueItem --------------------------------------------------------------------------

win::DWORD CRegularValueItem::GetMaxValue() {
  const CKelvoExtDllPmpiForVista power;
  win::DWORD value = 0;
  return power.ReadValueMax(subgroup_, setting_, value) == 0 ? value : 0;
}

win::DWORD CRegularValueItem::GetMinValue() {
  const CKelvoExtDllPmpiForVista power;
  win::DWORD value = 0;
  return power.ReadValueMin(subgroup_, setting_, value) == 0 ? value : 0;
}

win::DWORD CRegularValueItem::GetIncrement() {
  const CKelvoExtDllPmpiForVista power;
  win::DWORD value = 0;
  return power.ReadValueIncrement(subgroup_, setting_, value) == 0 ? value : 0;
}

std::string CRegularValueItem::GetUnitText(win::DWORD /*value*/) {
  const CKelvoExtDllPmpiForVista power;
  CByteArray buffer;
  if (power.ReadValueUnitsSpecifier(subgroup_, setting_, buffer) != 0) return {};
  return BytesToString(buffer);
}

std::string CRegularValueItem::FormatValue(win::DWORD value) {
  char number[16];
  // The cast shows values above 2147483647 as negative, and 16 bytes hold the longest result,
  // -2147483648, with its terminator. The number keeps the text from being empty, so IsValid holds
  // even without a unit text.
  std::snprintf(number, sizeof number, "%d", static_cast<int>(value));
  return std::string(number) + " " + GetUnitText(value);
}

bool CRegularValueItem::Read(bool ac, const CGuid& scheme) {
  const CKelvoExtDllPmpiForVista power;
  win::DWORD value = value_;
  const win::DWORD status = ac ? power.ReadACValueIndex(scheme, subgroup_, setting_, value)
                               : power.ReadDCValueIndex(scheme, subgroup_, setting_, value);
  if (status != 0) return false;
  // Stored only after success, so a failed read leaves the earlier value in place.
  value_ = value;
  return true;
}

bool CRegularValueItem::Write(bool ac, const CGuid& scheme) {
  const CKelvoExtDllPmpiForVista power;
  const win::DWORD status = ac ? power.WriteACValueIndex(scheme, subgroup_, setting_, value_)
                               : power.WriteDCValueIndex(scheme, subgroup_, setting_, value_);
  return status == 0 || status == win::ERROR_ACCESS_DISABLED_BY_POLICY;
}

// ---- CMinuteItem --------------------------------------------------------------------------------

std::string CMinuteItem::GetUnitText(win::DWORD value) {
  if (value == 0) return LoadResourceText(kIdsMinutesZero);
  return LoadResourceText(value == 1 ? kIdsMinuteOne : kIdsMinutesMany);
}

std::string CMinuteItem::FormatValue(win::DWORD value) {
  // Zero has a text of its own and shows no number.
  if (value == 0) return GetUnitText(0);
  char number[16];
  std::snprintf(number, sizeof number, "%d", static_cast<int>(value));
  return std::string(number) + " " + GetUnitText(value);
}

std::string CMinuteItem::GetText() {
  // Minutes are rounded down, so 45 seconds would come out as 0 and read like a setting of zero;
  // 90 seconds shows as 1 minute.
  const win::DWORD seconds = seconds_->GetValue();
  // Less than a minute is shown in seconds.
  if (seconds != 0 && seconds < 60) return seconds_->GetText();
  return FormatValue(GetValue());
}

// ---- Factories ----------------------------------------------------------------------------------

std::unique_ptr<CValueItem> CreateValueItem(const CGuid& subgroup, const CGuid& setting,
                                            win::DWORD inMinutes) {
  auto seconds = std::make_unique<CRegularValueItem>(subgroup, setting);
  if (inMinutes == 1) return std::make_unique<CMinuteItem>(std::move(seconds));
  return seconds;
}

CIndexItem* GetInvalidIndexItem() {
  return &win::ProcessSingleton<CInvalidIndexItem>();
}

// One object serves all callers, who must not delete it; its SetValue does nothing, so none can
// change what another sees.
CValueItem* GetInvalidValueItem() {
  return &win::ProcessSingleton<CInvalidValueItem>();
}
