#include "kelvo/kelvo_brightness.h"

#include <algorithm>

#include "powerscheme/environments_of_file_path.h"
#include "powersettings/advanced_settings.h"
#include "powersettings/changers.h"
#include "probes/issc_config.h"
#include "win/power.h"

namespace {

namespace fw = win::firmware;

constexpr win::DWORD kMaxFirmwareLevels = 100;

bool OnMains() {
  win::SYSTEM_POWER_STATUS status{};
  if (win::GetSystemPowerStatus(&status) == win::FALSE) return false;
  return status.ACLineStatus != win::AC_LINE_OFFLINE;
}

// A zero-filled firmware brightness record read with the library's retries; false on failure.
bool ReadRecord(const CKelvoExtDllOlpwr& firmware,
                win::BYTE (&record)[win::kLcdBrightnessRecordBytes]) {
  std::fill(std::begin(record), std::end(record), 0);
  return firmware.GetLcdBrightnessStatus(record) == 0;
}

}  // namespace

// ---- CKelvoOSBrightness ---------------------------------------------------------------------

win::DWORD CKelvoOSBrightness::GetLevelCount() {
  CAdvancedSettings settings;
  return static_cast<win::DWORD>(settings.GetDisplay().brightness.GetItems().GetCount());
}

win::DWORD CKelvoOSBrightness::GetLevel(win::DWORD* level) {
  CAdvancedSettings settings;
  settings.SetSchemeToActive();
  CBrightnessPowerSetting& brightness = settings.GetDisplay().brightness;
  CIndexItem* item = OnMains() ? brightness.GetACItem() : brightness.GetDCItem();
  if (level != nullptr) *level = item->GetValue();
  return 1;
}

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
  if (cache != 0) return cache + 1;
  win::BYTE record[win::kLcdBrightnessRecordBytes];
  if (ReadRecord(firmware_, record) && win::RecordDword(record, fw::kLcdValid) != 0) {
    cache = std::min<win::DWORD>(win::RecordWord(record, fw::kLcdLevelCount), kMaxFirmwareLevels);
  }
  return cache + 1;
}

win::DWORD CKelvoSmapiBrightness::GetLevel(win::DWORD* level) {
  if (level == nullptr) return 0;
  win::BYTE record[win::kLcdBrightnessRecordBytes];
  if (!ReadRecord(firmware_, record) || win::RecordDword(record, fw::kLcdValid) == 0) return 0;
  *level = win::RecordWord(record, fw::kLcdCurrentLevel);
  return 1;
}

win::DWORD CKelvoSmapiBrightness::SetLevel(win::DWORD level) {
  win::BYTE record[win::kLcdBrightnessRecordBytes];
  if (!ReadRecord(firmware_, record)) return 0;
  win::SetRecordWord(record, fw::kLcdCurrentLevel, static_cast<win::WORD>(level & 0xFFFF));
  return firmware_.SetLcdBrightnessStatus(record) == 0 ? 1 : 0;
}

// ---- Factory ----------------------------------------------------------------------------------

std::unique_ptr<CKelvoBrightness> CreateBrightnessBackEnd() {
  if (IsWindows7OrLaterWorkstation()) return std::make_unique<CKelvoOSBrightness>();
  return std::make_unique<CKelvoSmapiBrightness>();
}

win::DWORD ReadFirmwareBrightnessLevelCount() {
  const CKelvoExtDllOlpwr firmware(GetInstallPath());
  win::BYTE record[win::kLcdBrightnessRecordBytes];
  if (!ReadRecord(firmware, record) || win::RecordDword(record, fw::kLcdValid) == 0) return 0;
  return std::min<win::DWORD>(win::RecordWord(record, fw::kLcdLevelCount), kMaxFirmwareLevels);
}
