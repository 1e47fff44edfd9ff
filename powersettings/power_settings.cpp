/*
 * Reads and writes one Windows power setting on the AC and DC lines of the attached scheme, either
 * as an index into a list of entries or as a number. SetScheme decides where reads come from:
 * under the no-scheme GUID the cached pair answers, otherwise Windows is asked on each call.
 * Writes leave the cached pair alone; Apply is what carries it over to the scheme. Failed reads
 * give the shared invalid items instead of null, so callers test IsValid.
 */
#include "powersettings/power_settings.h"

bool CanWritePowerLine(win::POWER_DATA_ACCESSOR access, const CGuid& setting) {
  const CKelvoExtDllPmpiForVista power;
  if (power.module() == nullptr) return true;
  win::PowerSettingAccessCheckFn fn = nullptr;
  if (power.Resolve("PowerSettingAccessCheck", fn) != 0) return false;
  // The check answers a Windows error code, so 0 means that access is granted.
  return fn(access, GuidArg(setting)) == 0;
}

bool IsSettingShown(const CGuid& subgroup, const CGuid& setting) {
  const CKelvoExtDllPmpiForVista power;
  if (power.ReadSettingAttributes(subgroup, setting) == win::POWER_ATTRIBUTE_HIDE) return false;
  CByteArray name;
  return power.ReadFriendlyName(g_NoneGuid, subgroup, setting, name) == 0;
}

// ---- CRegularIndexPowerSetting ------------------------------------------------------------------

CRegularIndexPowerSetting::CRegularIndexPowerSetting(const CGuid& subgroup, const CGuid& setting)
    : subgroup_(subgroup), setting_(setting), scheme_(g_NoneGuid) {
  for (win::LONG index = 0;; ++index) {
    auto item = std::make_unique<CRegularIndexItem>(subgroup_, setting_, index);
    // The item that fails is dropped: with texts at 0, 1 and 2 and none at 3, three entries
    // remain.
    if (!item->IsValid()) break;
    items_.Add(std::move(item));
  }
}

bool CRegularIndexPowerSetting::IsAvailable() {
  if (items_.GetCount() == 0) return false;
  return IsSettingShown(subgroup_, setting_);
}

bool CRegularIndexPowerSetting::CanWriteAC() {
  return CanWritePowerLine(win::ACCESS_AC_POWER_SETTING_INDEX, setting_);
}

bool CRegularIndexPowerSetting::CanWriteDC() {
  return CanWritePowerLine(win::ACCESS_DC_POWER_SETTING_INDEX, setting_);
}

CIndexItem* CRegularIndexPowerSetting::GetItem(bool ac) {
  win::DWORD index = ac ? cachedAc_ : cachedDc_;
  if (!(scheme_ == g_NoSchemeGuid)) {
    const CKelvoExtDllPmpiForVista power;
    const win::DWORD status = ac ? power.ReadACValueIndex(scheme_, subgroup_, setting_, index)
                                 : power.ReadDCValueIndex(scheme_, subgroup_, setting_, index);
    if (status != 0) return GetInvalidIndexItem();
  }
  CIndexItem* item = items_.GetAt(index);
  // The stored index can lie past the listed entries; GetAt then gives null, which becomes the
  // invalid entry.
  return item != nullptr ? item : GetInvalidIndexItem();
}

bool CRegularIndexPowerSetting::Write(bool ac, win::DWORD index) {
  // An index outside the entries is refused before Windows is asked.
  if (index >= items_.GetCount()) return false;
  const CKelvoExtDllPmpiForVista power;
  const win::DWORD status = ac ? power.WriteACValueIndex(scheme_, subgroup_, setting_, index)
                               : power.WriteDCValueIndex(scheme_, subgroup_, setting_, index);
  return status == 0 || status == win::ERROR_ACCESS_DISABLED_BY_POLICY;
}

bool CRegularIndexPowerSetting::WriteDCByValue(win::DWORD value) {
  win::DWORD index = 0;
  // A value that no entry carries stops here, before any write.
  return FindIndexByValue(value, index) && WriteDC(index);
}

bool CRegularIndexPowerSetting::WriteACByValue(win::DWORD value) {
  win::DWORD index = 0;
  return FindIndexByValue(value, index) && WriteAC(index);
}

void CRegularIndexPowerSetting::RemoveItemByValue(win::DWORD value) {
  for (std::size_t i = 0; i < items_.GetCount(); ++i) {
    if (items_.GetAt(i)->GetValue() == value) {
      // The returned owner is discarded, which destroys the item, so pointers to it taken earlier
      // dangle. Only the first match goes.
      items_.RemoveAt(i);
      return;
    }
  }
}

// For a CRegularIndexItem, GetValue asks Windows again and gives 0 for data that is not a DWORD,
// so a search for 0 can match such an entry. Without a match, index keeps what it had.
bool CRegularIndexPowerSetting::FindIndexByValue(win::DWORD value, win::DWORD& index) {
  for (std::size_t i = 0; i < items_.GetCount(); ++i) {
    CIndexItem* item = items_.GetAt(i);
    if (item->GetValue() == value) {
      index = item->GetIndex();
      return true;
    }
  }
  return false;
}

// The cache survives SetScheme, so the order is: fill the cached pair, attach a scheme, then call
// this.
bool CRegularIndexPowerSetting::Apply() {
  WriteAC(cachedAc_);
  return WriteDC(cachedDc_);
}

void CRegularIndexPowerSetting::CopyCachedTo(CIndexPowerSetting& other) {
  other.SetCachedAC(cachedAc_);
  other.SetCachedDC(cachedDc_);
}

// ---- CRegularValuePowerSetting ------------------------------------------------------------------

CRegularValuePowerSetting::CRegularValuePowerSetting(const CGuid& subgroup, const CGuid& setting,
                                                     win::DWORD inMinutes)
    : scheme_(g_NoneGuid),
      subgroup_(subgroup),
      setting_(setting),
      inMinutes_(inMinutes),
      item_(CreateValueItem(subgroup, setting, inMinutes)) {}

bool CRegularValuePowerSetting::CanWriteAC() {
  return CanWritePowerLine(win::ACCESS_AC_POWER_SETTING_INDEX, setting_);
}

bool CRegularValuePowerSetting::CanWriteDC() {
  return CanWritePowerLine(win::ACCESS_DC_POWER_SETTING_INDEX, setting_);
}

// AC and DC share the one item_, so a successful read overwrites what the last one returned: after
// GetDCItem and then GetACItem, both pointers show the AC value. Take the value out before the
// next call.
CValueItem* CRegularValuePowerSetting::Get(bool ac) {
  if (scheme_ == g_NoSchemeGuid) {
    item_->SetValue(ac ? cachedAc_ : cachedDc_);
    return item_.get();
  }
  const bool read = ac ? item_->ReadACValue(scheme_) : item_->ReadDCValue(scheme_);
  return read ? item_.get() : GetInvalidValueItem();
}

bool CRegularValuePowerSetting::WriteDC(win::DWORD value) {
  // The value is in the item's unit: 5 on an item made in minutes reaches Windows as 300 seconds.
  // The item keeps the new value even when the write fails.
  item_->SetValue(value);
  return item_->WriteDCValue(scheme_);
}

bool CRegularValuePowerSetting::WriteAC(win::DWORD value) {
  item_->SetValue(value);
  return item_->WriteACValue(scheme_);
}

bool CRegularValuePowerSetting::Apply() {
  WriteAC(cachedAc_);
  return WriteDC(cachedDc_);
}

void CRegularValuePowerSetting::CopyCachedTo(CValuePowerSetting& other) {
  other.SetCachedAC(cachedAc_);
  other.SetCachedDC(cachedDc_);
}
