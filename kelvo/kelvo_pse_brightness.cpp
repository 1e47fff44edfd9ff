// The display brightness items: a level through the brightness back end, kept in step with the
// display brightness of the Windows scheme the Kelvo scheme stands for.
#include "kelvo/kelvo_brightness.h"
#include "kelvo/kelvo_ps_ext_items.h"
#include "powerscheme/kelvo_ext_dll.h"
#include "powerscheme/kelvo_scheme_registry.h"
#include "powersettings/translated_settings.h"
#include "win/file_mapping.h"
#include "win/registry.h"

namespace {

// The Windows scheme of a Kelvo scheme id; g_NoSchemeGuid when it has none.
CGuid WindowsSchemeOf(win::LONG schemeId) {
  if (schemeId < 0) return g_NoSchemeGuid;
  return CPowerSchemeTable::Instance().GuidFromId(static_cast<win::DWORD>(schemeId));
}

}  // namespace

CKelvoPseLCDBright::CKelvoPseLCDBright(CKelvoExtDllOlpwr* firmware)
    : CKelvoPSExtItem("DISP_BRTNESS_AC", "DISP_BRTNESS_DC", 7, 1) {
  firmware_ = firmware;
  savedValue_ = -1;
  lastValue_ = -1;
}

CKelvoPseLCDBright::~CKelvoPseLCDBright() = default;

bool CKelvoPseLCDBright::IdleTaskRunning() {
  const win::HANDLE section =
      win::OpenFileMapping(win::FILE_MAP_READ, win::FALSE, kIdleTaskSection);
  if (section == nullptr) return false;
  win::CloseHandle(section);
  return true;
}

CKelvoBrightness& CKelvoPseLCDBright::BackEnd() {
  // Made at first use: choosing it may ask WMI, which the service has no need of at start.
  if (!backEnd_) backEnd_ = CreateBrightnessBackEnd();
  return *backEnd_;
}

win::LONG CKelvoPseLCDBright::SetCapability(win::LONG value) {
  capability_ = value;
  if (initialised_ == 0) initialised_ = 1;
  return value;
}

bool CKelvoPseLCDBright::WindowsSchemeValues(win::LONG schemeId, win::LONG& acValue,
                                             win::LONG& dcValue) {
  const CGuid scheme = WindowsSchemeOf(schemeId);
  if (scheme == g_NoSchemeGuid) return false;
  CBrightnessPowerSetting brightness;
  brightness.SetScheme(scheme);
  CIndexItem* acItem = brightness.GetACItem();
  CIndexItem* dcItem = brightness.GetDCItem();
  if (acItem == GetInvalidIndexItem() || dcItem == GetInvalidIndexItem()) return false;
  acValue = static_cast<win::LONG>(acItem->GetIndex());
  dcValue = static_cast<win::LONG>(dcItem->GetIndex());
  return true;
}

win::LONG CKelvoPseLCDBright::ReadValue(win::HKEY key, win::LONG index) {
  return ReadKeyInStepWithWindows(key, index);
}

win::LONG CKelvoPseLCDBright::ReadSchemeValue(win::LONG index, win::LONG schemeId) {
  return ReadSchemeInStepWithWindows(index, schemeId);
}

win::LONG CKelvoPseLCDBright::WriteValues(win::HKEY key, win::LONG schemeId, win::LONG acValue,
                                          win::LONG dcValue) {
  const win::LONG written = CKelvoPSExtItem::WriteValues(key, schemeId, acValue, dcValue);
  if (written == 0) return 0;
  const CGuid scheme = WindowsSchemeOf(schemeId);
  if (scheme == g_NoSchemeGuid) return written;
  CBrightnessPowerSetting brightness;
  brightness.SetScheme(scheme);
  brightness.WriteDC(static_cast<win::DWORD>(dcValue));
  brightness.WriteAC(static_cast<win::DWORD>(acValue));
  // A change to the active scheme takes effect when the scheme is made active again.
  CKelvoExtDllPmpiForVista pmpi;
  CGuid active;
  if (pmpi.GetActiveScheme(active) == 0 && active == scheme) pmpi.SetActiveScheme(scheme);
  return written;
}

win::LONG CKelvoPseLCDBright::ApplyValues(win::LONG acValue, win::LONG dcValue) {
  if (IdleTaskRunning()) return 0;
  const win::LONG level = CurrentPowerIndex() == kAcIndex ? acValue : dcValue;
  return static_cast<win::LONG>(BackEnd().SetLevel(static_cast<win::DWORD>(level)));
}

win::LONG CKelvoPseLCDBright::GetCurrentValue(win::LONG) {
  win::DWORD level = 0;
  if (BackEnd().GetLevel(&level) == 0) return 0;
  return static_cast<win::LONG>(level);
}

win::LONG CKelvoPseLCDBright::SetCurrentValue(win::LONG, win::LONG value) {
  if (IdleTaskRunning()) return 0;
  return static_cast<win::LONG>(BackEnd().SetLevel(static_cast<win::DWORD>(value)));
}

win::LONG CKelvoPseLCDBright::ApplySchemeValue(win::LONG schemeId) {
  if (IdleTaskRunning()) return 0;
  CKelvoExtDllPmpiForVista pmpi;
  const win::HKEY key = pmpi.OpenSchemeKey(static_cast<win::DWORD>(schemeId), win::KEY_READ);
  if (key == nullptr) return 0;
  const win::LONG level = ReadInStepWithWindows(key, schemeId, CurrentPowerIndex());
  win::RegCloseKey(key);
  return static_cast<win::LONG>(BackEnd().SetLevel(static_cast<win::DWORD>(level)));
}

win::LONG CKelvoPseLCDBright::ApplyScheme(win::LONG schemeId, win::LONG check) {
  if (IdleTaskRunning()) return 0;
  return CKelvoPSExtItem::ApplyScheme(schemeId, check);
}

// ---- CKelvoPseLCDBrightOS -------------------------------------------------------------------

CKelvoPseLCDBrightOS::CKelvoPseLCDBrightOS(CKelvoLCDDrv* lcdDriver) : CKelvoPseLCDBright(nullptr) {
  lcdDriver_ = lcdDriver;
}

win::LONG CKelvoPseLCDBrightOS::ApplyScheme(win::LONG schemeId, win::LONG check) {
  if (IdleTaskRunning()) return 0;
  changed_ = 0;
  // The operating system keeps the panel at the scheme's level itself: a check has nothing to
  // compare.
  if (check != 0) return 1;
  lastValue_ = savedValue_;
  return ApplySchemeValue(schemeId);
}
