#include "kelvo/kelvo_brightness.h"

#include "kelvo/brightness_levels.h"
#include "powerscheme/environments_of_file_path.h"
#include "powersettings/advanced_settings.h"
#include "powersettings/changers.h"
#include "probes/issc_config.h"
#include "win/com.h"
#include "win/power.h"
#include "win/wmi.h"

namespace {

namespace fw = win::firmware;

// Any state but offline counts as mains, the unknown one included; a failed query counts as
// battery.
bool OnMains() {
  win::SYSTEM_POWER_STATUS status{};
  if (win::GetSystemPowerStatus(&status) == win::FALSE) return false;
  return status.ACLineStatus != win::AC_LINE_OFFLINE;
}

constexpr const char* kBrightnessMethodsClass = "WmiMonitorBrightnessMethods";
constexpr const char* kSetBrightness = "WmiSetBrightness";
// WmiSetBrightness's time-out: none.
constexpr win::DWORD kSetBrightnessTimeout = 0xFFFFFFFF;

// An unsigned integer property (uint8 or uint32, however the variant carries it).
bool GetUnsigned(win::IWbemClassObject* object, const char* name, win::DWORD& out) {
  win::VARIANT value;
  if (win::FAILED(object->Get(name, 0, &value, nullptr, nullptr))) return false;
  bool ok = true;
  switch (value.vt) {
    case win::VT_UI1:
    case win::VT_UI4:
      out = static_cast<win::DWORD>(value.ullVal);
      break;
    // WMI hands uint32 properties over as VT_I4, so a count such as Levels arrives here; the cast
    // keeps its bit pattern.
    case win::VT_I4:
      out = static_cast<win::DWORD>(value.llVal);
      break;
    default:
      ok = false;
  }
  win::VariantClear(&value);
  return ok;
}

// The display's brightness in percent.
bool ReadCurrentPercent(win::DWORD& percent) {
  const auto services = ConnectRootWmi();
  if (!services) return false;
  const auto brightness = FirstWmiInstance(services.Get(), kWmiBrightnessClass);
  if (!brightness || !GetUnsigned(brightness.Get(), "CurrentBrightness", percent)) return false;
  percent &= 0xFF;
  return true;
}

}  // namespace

// ---- CKelvoOSBrightness ---------------------------------------------------------------------

win::DWORD CKelvoOSBrightness::GetLevelCount() {
  CAdvancedSettings settings;
  return static_cast<win::DWORD>(settings.GetDisplay().brightness.GetItems().GetCount());
}

// The active scheme must be selected before the item is fetched. A null pointer is accepted and
// still answers 1, unlike in the other two back ends.
win::DWORD CKelvoOSBrightness::GetLevel(win::DWORD* level) {
  CAdvancedSettings settings;
  settings.SetSchemeToActive();
  CBrightnessPowerSetting& brightness = settings.GetDisplay().brightness;
  CIndexItem* item = OnMains() ? brightness.GetACItem() : brightness.GetDCItem();
  if (level != nullptr) *level = item->GetValue();
  return 1;
}

// Just the side in use is written; the value for the other power source stays as it is. Activate
// has to follow the write, as it makes the new value take effect.
win::DWORD CKelvoOSBrightness::SetLevel(win::DWORD level) {
  CAdvancedSettings settings;
  settings.SetSchemeToActive();
  CBrightnessPowerSetting& brightness = settings.GetDisplay().brightness;
  if (OnMains()) {
    brightness.WriteAC(level);
  } else {
    brightness.WriteDC(level);
  }
  settings.Activate();
  return 1;
}

// ---- CKelvoSmapiBrightness ------------------------------------------------------------------

CKelvoSmapiBrightness::CKelvoSmapiBrightness() : firmware_(GetInstallPath()) {}

win::DWORD CKelvoSmapiBrightness::GetLevelCount() {
  win::DWORD& cache = ProcessBrightnessLevels().firmwareBackEndCount;
  if (cache == 0) cache = FirmwareBrightnessLevelCount(firmware_);
  return cache + 1;
}

win::DWORD CKelvoSmapiBrightness::GetLevel(win::DWORD* level) {
  if (level == nullptr) return 0;
  win::BYTE record[win::kLcdBrightnessRecordBytes];
  if (!ReadLcdBrightnessRecord(firmware_, record) || win::RecordDword(record, fw::kLcdValid) == 0)
    return 0;
  *level = win::RecordWord(record, fw::kLcdCurrentLevel);
  return 1;
}

win::DWORD CKelvoSmapiBrightness::SetLevel(win::DWORD level) {
  win::BYTE record[win::kLcdBrightnessRecordBytes];
  if (!ReadLcdBrightnessRecord(firmware_, record)) return 0;
  win::SetRecordWord(record, fw::kLcdCurrentLevel, static_cast<win::WORD>(level & 0xFFFF));
  return firmware_.SetLcdBrightnessStatus(record) == 0 ? 1 : 0;
}

// ---- CKelvoWmiBrightness ----------------------------------------------------------------------

win::DWORD CKelvoWmiBrightness::GetLevelCount() {
  const auto services = ConnectRootWmi();
  if (!services || !FirstWmiInstance(services.Get(), kBrightnessMethodsClass)) return 0;
  const auto brightness = FirstWmiInstance(services.Get(), kWmiBrightnessClass);
  win::DWORD count = 0;
  if (!brightness || !GetUnsigned(brightness.Get(), "Levels", count)) return 0;
  return count;
}

win::DWORD CKelvoWmiBrightness::GetLevel(win::DWORD* level) {
  win::DWORD percent = 0;
  if (level == nullptr || !ReadCurrentPercent(percent)) return 0;
  *level = CreateBrightnessChanger()->PercentToIndex(percent);
  return 1;
}

win::DWORD CKelvoWmiBrightness::SetLevel(win::DWORD level) {
  win::DWORD current = 0;
  if (GetLevel(&current) != 0 && current == level) return 1;
  const auto services = ConnectRootWmi();
  if (!services) return 0;
  const auto target = FirstWmiInstance(services.Get(), kBrightnessMethodsClass);
  if (!target) return 0;
  win::VARIANT path;
  if (win::FAILED(target->Get("__RELPATH", 0, &path, nullptr, nullptr)) ||
      path.vt != win::VT_BSTR) {
    return 0;
  }
  win::ComPtr<win::IWbemClassObject> definition;
  win::ComPtr<win::IWbemClassObject> signature;
  win::ComPtr<win::IWbemClassObject> in;
  if (win::FAILED(
          services->GetObject(kBrightnessMethodsClass, 0, nullptr, definition.Put(), nullptr)) ||
      win::FAILED(definition->GetMethod(kSetBrightness, 0, signature.Put(), nullptr)) ||
      !signature || win::FAILED(signature->SpawnInstance(0, in.Put()))) {
    return 0;
  }
  win::VARIANT percent;
  percent.vt = win::VT_UI1;
  percent.ullVal = CreateBrightnessChanger()->IndexToPercent(level) & 0xFF;
  win::VARIANT timeout;
  timeout.vt = win::VT_UI4;
  timeout.ullVal = kSetBrightnessTimeout;
  if (win::FAILED(in->Put("Brightness", 0, &percent, 0)) ||
      win::FAILED(in->Put("Timeout", 0, &timeout, 0))) {
    return 0;
  }
  return win::SUCCEEDED(services->ExecMethod(path.bstrVal.c_str(), kSetBrightness, 0, nullptr,
                                             in.Get(), nullptr, nullptr))
             ? 1
             : 0;
}

// ---- Factory ----------------------------------------------------------------------------------

std::unique_ptr<CKelvoBrightness> CreateBrightnessBackEnd() {
  if (IsWindows7OrLaterWorkstation()) return std::make_unique<CKelvoOSBrightness>();
  // This count already includes the extra one: 15 in the record becomes 16 and matches a display
  // whose Levels is 16, which selects WMI. When neither can be read the counts are 1 and 0, which
  // differ, so the firmware back end is chosen.
  const win::DWORD firmwareCount = CKelvoSmapiBrightness().GetLevelCount();
  if (firmwareCount == CKelvoWmiBrightness().GetLevelCount()) {
    return std::make_unique<CKelvoWmiBrightness>();
  }
  return std::make_unique<CKelvoSmapiBrightness>();
}
