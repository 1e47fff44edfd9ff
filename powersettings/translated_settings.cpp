#include "powersettings/translated_settings.h"

#include "kelvo/config_keys.h"
#include "win/power.h"

namespace {

const CGuid kButtonSubgroup(win::GUID_SYSTEM_BUTTON_SUBGROUP);
const CGuid kLidCloseAction(win::GUID_LIDCLOSE_ACTION);
const CGuid kProcessorSubgroup(win::GUID_PROCESSOR_SETTINGS_SUBGROUP);
const CGuid kVideoSubgroup(win::GUID_VIDEO_SUBGROUP);

}  // namespace

// ---- CLidCloseActionPowerSetting ----------------------------------------------------------------

CLidCloseActionPowerSetting::CLidCloseActionPowerSetting()
    : scheme_(g_NoneGuid),
      brisken_(std::make_unique<CBriskenConfig>()),
      inner_(kButtonSubgroup, kLidCloseAction) {}

void CLidCloseActionPowerSetting::SetScheme(const CGuid& scheme) {
  scheme_ = scheme;
  inner_.SetScheme(scheme);
}

bool CLidCloseActionPowerSetting::IsRedirected() {
  if (briskenScheme_ != 0) return false;
  if (brisken_->IsBriskenEnabled() == 0) return false;
  // An active scheme that cannot be read is none: not even a setting bound to the all-zero GUID
  // (what a view of the active scheme holds after the same failure) counts as redirected.
  CGuid active;
  const CKelvoExtDllPmpiForVista power;
  if (power.GetActiveScheme(active) != 0) return false;
  return active == scheme_;
}

CIndexItem* CLidCloseActionPowerSetting::GetItem(bool ac) {
  if (!IsRedirected()) return ac ? inner_.GetACItem() : inner_.GetDCItem();
  // The two value names differ in the case of one letter; both are used as written.
  const win::DWORD index =
      ReadConfigDword(kBriskenKey, ac ? "PostCarryactionAC" : "PostCarryActionDC", 0);
  // The carried number is a position in the inner setting's item list, not an action value. A
  // missing entry reads as 0 and so selects the first item.
  CIndexItem* item = inner_.GetItems().GetAt(index);
  return item != nullptr ? item : GetInvalidIndexItem();
}

bool CLidCloseActionPowerSetting::WriteThrough(bool ac, bool byValue, win::DWORD request) {
  CIndexItem* current = ac ? inner_.GetACItem() : inner_.GetDCItem();
  // A match skips both the Windows write and the change mark below. An invalid current item never
  // counts as a match, so the write then goes ahead.
  if (current->IsValid() && (byValue ? current->GetValue() : current->GetIndex()) == request) {
    return true;
  }
  if (briskenScheme_ != 0) GetBriskenAction().lidActionChanged = 1;
  if (byValue) return ac ? inner_.WriteACByValue(request) : inner_.WriteDCByValue(request);
  return ac ? inner_.WriteAC(request) : inner_.WriteDC(request);
}

// On the redirected path the carry functions return nothing, so true means only that the index was
// handed to them.
bool CLidCloseActionPowerSetting::WriteIndex(bool ac, win::DWORD index) {
  if (!IsRedirected()) return WriteThrough(ac, false, index);
  if (ac) {
    WritePostCarryActionAC(index);
  } else {
    WritePostCarryActionDC(index);
  }
  return true;
}

bool CLidCloseActionPowerSetting::WriteValue(bool ac, win::DWORD value) {
  if (!IsRedirected()) return WriteThrough(ac, true, value);
  win::DWORD index = 0;
  // The carried values hold indexes, so the value is converted first. One without an item returns
  // false and writes nothing.
  if (!inner_.FindIndexByValue(value, index)) return false;
  if (ac) {
    WritePostCarryActionAC(index);
  } else {
    WritePostCarryActionDC(index);
  }
  return true;
}

void CLidCloseActionPowerSetting::SetCachedAC(win::DWORD index) {
  cachedAc_ = index;
  inner_.SetCachedAC(index);
}

void CLidCloseActionPowerSetting::SetCachedDC(win::DWORD index) {
  cachedDc_ = index;
  inner_.SetCachedDC(index);
}

// Goes through this class's own writes, not inner_.Apply(), so redirection is checked for each
// power line. If nothing was cached, both lines get index 0.
bool CLidCloseActionPowerSetting::Apply() {
  WriteAC(cachedAc_);
  return WriteDC(cachedDc_);
}

void CLidCloseActionPowerSetting::CopyCachedTo(CIndexPowerSetting& other) {
  other.SetCachedAC(cachedAc_);
  other.SetCachedDC(cachedDc_);
}

// ---- CCpuSpeedPowerSetting ----------------------------------------------------------------------

CCpuSpeedPowerSetting::CCpuSpeedPowerSetting()
    : minimum_(std::make_unique<CRegularValuePowerSetting>(
          kProcessorSubgroup, CGuid(win::GUID_PROCESSOR_THROTTLE_MINIMUM), 0)),
      maximum_(std::make_unique<CRegularValuePowerSetting>(
          kProcessorSubgroup, CGuid(win::GUID_PROCESSOR_THROTTLE_MAXIMUM), 0)),
      scheme_(g_NoneGuid),
      changer_(CreateCpuSpeedChanger()) {
  // The mode number is the text offset, the index and the value at once: mode 2 takes text
  // kIdsCpuSpeedMaximum + 2. The four texts must therefore stay consecutive and in mode order.
  for (win::DWORD mode = 0; mode < 4; ++mode) {
    items_.Add(std::make_unique<CResourceIndexItem>(kIdsCpuSpeedMaximum + mode, mode, mode));
  }
}

void CCpuSpeedPowerSetting::SetScheme(const CGuid& scheme) {
  scheme_ = scheme;
  minimum_->SetScheme(scheme);
  maximum_->SetScheme(scheme);
}

// A mode is a pair of throttle values, so both settings have to be present.
bool CCpuSpeedPowerSetting::IsAvailable() {
  return minimum_->IsAvailable() && maximum_->IsAvailable();
}

bool CCpuSpeedPowerSetting::CanWriteAC() {
  return minimum_->CanWriteAC() && maximum_->CanWriteAC();
}

bool CCpuSpeedPowerSetting::CanWriteDC() {
  return minimum_->CanWriteDC() && maximum_->CanWriteDC();
}

CIndexItem* CCpuSpeedPowerSetting::GetItem(bool ac) {
  // A pair that cannot be read is no mode: the invalid value's 0 would read as one.
  CValueItem* minItem = ac ? minimum_->GetACItem() : minimum_->GetDCItem();
  if (!minItem->IsValid()) return GetInvalidIndexItem();
  const win::DWORD min = minItem->GetValue();
  CValueItem* maxItem = ac ? maximum_->GetACItem() : maximum_->GetDCItem();
  if (!maxItem->IsValid()) return GetInvalidIndexItem();
  const win::DWORD max = maxItem->GetValue();
  CIndexItem* item = items_.GetAt(changer_->ToIndex(min, max));
  return item != nullptr ? item : GetInvalidIndexItem();
}

// An index the changer cannot translate is refused before either throttle is touched.
bool CCpuSpeedPowerSetting::Write(bool ac, win::DWORD index) {
  win::DWORD min = 0;
  win::DWORD max = 0;
  if (!changer_->ToValues(index, min, max)) return false;
  // The minimum first; when it fails the maximum is left as it was.
  if (!(ac ? minimum_->WriteAC(min) : minimum_->WriteDC(min))) return false;
  return ac ? maximum_->WriteAC(max) : maximum_->WriteDC(max);
}

// Values equal positions in this list, so value 2 gives index 2. Value 4 returns false and leaves
// index untouched.
bool CCpuSpeedPowerSetting::FindIndexByValue(win::DWORD value, win::DWORD& index) {
  for (std::size_t i = 0; i < items_.GetCount(); ++i) {
    if (items_.GetAt(i)->GetValue() == value) {
      index = static_cast<win::DWORD>(i);
      return true;
    }
  }
  return false;
}

// ---- CBrightnessPowerSetting --------------------------------------------------------------------

CBrightnessPowerSetting::CBrightnessPowerSetting()
    : CBrightnessPowerSetting(CGuid(win::GUID_DEVICE_POWER_POLICY_VIDEO_BRIGHTNESS)) {}

CBrightnessPowerSetting::CBrightnessPowerSetting(const CGuid& brightnessSetting)
    : scheme_(g_NoneGuid) {
  changer_ = CreateBrightnessChanger();
  inner_ = std::make_unique<CRegularValuePowerSetting>(kVideoSubgroup, brightnessSetting, 0);
  // The changer fills the list and also converts the percentages, so item positions and converted
  // indexes come from one source.
  changer_->FillItems(items_);
}

void CBrightnessPowerSetting::SetScheme(const CGuid& scheme) {
  scheme_ = scheme;
  inner_->SetScheme(scheme);
}

CIndexItem* CBrightnessPowerSetting::GetItem(bool ac) {
  // A percentage that cannot be read is no step: the invalid value's 0 would read as the lowest.
  CValueItem* value = ac ? inner_->GetACItem() : inner_->GetDCItem();
  if (!value->IsValid()) return GetInvalidIndexItem();
  const win::DWORD percent = value->GetValue();
  CIndexItem* item = items_.GetAt(changer_->PercentToIndex(percent));
  return item != nullptr ? item : GetInvalidIndexItem();
}

bool CBrightnessPowerSetting::WriteDC(win::DWORD index) {
  return inner_->WriteDC(changer_->IndexToPercent(index));
}

// The index is not checked here; the changer decides which percentage an out-of-range one gets.
bool CBrightnessPowerSetting::WriteAC(win::DWORD index) {
  return inner_->WriteAC(changer_->IndexToPercent(index));
}

// The value is taken as a percentage, not as an item's own value. The result is true whatever the
// index, so the caller still has to check that an item exists there.
bool CBrightnessPowerSetting::FindIndexByValue(win::DWORD value, win::DWORD& index) {
  index = changer_->PercentToIndex(value);
  return true;
}
