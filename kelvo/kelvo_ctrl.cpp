#include "kelvo/kelvo_ctrl.h"

#include "devices/auto_odd_disabling_config.h"
#include "kelvo/config_keys.h"
#include "kelvo/intel_turbo_boost.h"
#include "kelvo/vendor_ext_dlls.h"
#include "kelvo/zentra_pm_drv.h"
#include "powerscheme/environments_of_file_path.h"
#include "powerscheme/kelvo_ext_dll.h"
#include "probes/zentra_pm_svc.h"
#include "service/os_version.h"
#include "win/registry.h"

namespace {

constexpr win::LSTATUS kOk = static_cast<win::LSTATUS>(win::ERROR_SUCCESS);

bool ReadDword(win::HKEY key, const char* valueName, win::DWORD& value) {
  win::DWORD size = sizeof(value);
  return win::RegQueryValueEx(key, valueName, nullptr, nullptr,
                              reinterpret_cast<win::BYTE*>(&value), &size) == kOk;
}

// Text read into a buffer of `bufferBytes`, cut at the first zero within it; empty when the
// value is missing or does not fit.
std::string ReadText(win::HKEY key, const char* valueName, std::size_t bufferBytes) {
  std::vector<char16_t> text(bufferBytes / 2, u'\0');
  win::DWORD size = static_cast<win::DWORD>(bufferBytes);
  if (win::RegQueryValueEx(key, valueName, nullptr, nullptr,
                           reinterpret_cast<win::BYTE*>(text.data()), &size) != kOk) {
    return {};
  }
  std::size_t length = 0;
  while (length < text.size() && text[length] != u'\0') ++length;
  return win::Utf16ToUtf8(std::u16string_view(text.data(), length));
}

}  // namespace

CKelvoCtrl::CKelvoCtrl() {
  if (win::GetVersionEx(&version_) == win::FALSE) version_ = win::OSVERSIONINFOEX{};
  newerThanWindows2000_ = version_.dwPlatformId == win::VER_PLATFORM_WIN32_NT &&
                                  (version_.dwMajorVersion > 5 || version_.dwMinorVersion > 0)
                              ? 1
                              : 0;

  {
    win::ScopedKey key;
    if (key.Open(win::HKEY_LOCAL_MACHINE, kQuivelPathKey, win::KEY_READ | win::KEY_WOW64_64KEY) ==
        kOk) {
      installFolder_ = ReadText(key.Get(), nullptr, 2 * win::MAX_PATH);
    }
  }

  {
    win::ScopedKey key;
    if (key.Open(win::HKEY_LOCAL_MACHINE, kKelvoDataKey, win::KEY_READ) == kOk) {
      ReadDword(key.Get(), "MaxNumOfScheme", maxNumOfScheme_);
      ReadDword(key.Get(), "MaxLenOfSchemeName", maxLenOfSchemeName_);
      ReadDword(key.Get(), "MaxLenOfSchemeHint", maxLenOfSchemeHint_);
    }
  }
  if (maxNumOfScheme_ == 0) maxNumOfScheme_ = 50;
  if (maxLenOfSchemeName_ == 0) maxLenOfSchemeName_ = 32;
  if (maxLenOfSchemeHint_ == 0) maxLenOfSchemeHint_ = 255;

  {
    win::ScopedKey key;
    if (key.Open(win::HKEY_LOCAL_MACHINE, kWareportAmsgKey, win::KEY_READ | win::KEY_WOW64_32KEY) ==
            kOk ||
        key.Open(win::HKEY_LOCAL_MACHINE, kWareportAmsgKey, win::KEY_READ | win::KEY_WOW64_64KEY) ==
            kOk) {
      xmlPath_ = ReadText(key.Get(), "XMLPath", 260);
    }
  }
  xmlPathPresent_ = xmlPath_.empty() ? 0 : 1;
}

CKelvoCtrl::~CKelvoCtrl() = default;

void CKelvoCtrl::Initialize() {
  initialised_ = 1;
  if (newerThanWindows2000_ == 0) gsv_ = std::make_unique<CKelvoExtDllGSV>();

  // The panel's refresh-rate binding (CKelvoExtDllOEMDsp) is not made here yet: asking for the
  // display settings from the service at start does not return under Wine, where the service is
  // tested, so the refresh-mode fields stay 0 until that is resolved.

  driver_ = std::make_unique<CKelvoZentraPMDrv>();
  thermalModeCount_ = driver_->ThermalModeCount();
  lcdDriver_ = std::make_unique<CKelvoLCDDrv>();

  {
    CAutoOddDisablingConfig odd;
    odd.Init();
    odd.serviceCapable = IsNlsMode() != 0 || CKelvoZentraPMSvc().ReadCapability().bit7 != 0 ? 1 : 0;
    odd.ReadImageState();
    odd.CheckBayDrive();
    autoOddCapability_ = odd.Available() ? 1 : 0;
  }

  win::DWORD thermalState = 0;
  turboCapability_ = DriverQuery(kZpmQueryThermal, 0, &thermalState) != win::FALSE &&
                             (thermalState & kThermalTurboAvailable) != 0
                         ? 1
                         : 0;
  turbo_ = CreateTurboBoost(*this);

  webAccessBlocked_ = ReadWebAccessPolicy() == 0 ? 1 : 0;
  delayStartup_ = ReadDelayStartup();
  defaultIniPath1_ = installFolder_ + "\\KLVPDFV1.INI";
  defaultIniPath2_ = installFolder_ + "\\KLVPDFV2.INI";
}

win::LONG CKelvoCtrl::GetActiveSchemeId() const {
  CKelvoExtDllPmpiForVista pmpi;
  win::DWORD id = 0;
  if (pmpi.GetActivePwrScheme(&id) == 0) return -1;
  return static_cast<win::LONG>(id);
}

win::DWORD CKelvoCtrl::RefreshSchemeRecord(win::DWORD schemeId) const {
  return FindSchemeRecord(schemeId) != nullptr ? 1 : 0;
}

const KelvoSchemeRecord* CKelvoCtrl::FindSchemeRecord(win::DWORD schemeId) const {
  for (const auto& record : schemeRecords_) {
    if (record.schemeId == schemeId) return &record;
  }
  return nullptr;
}

win::DWORD ReadWebAccessPolicy() {
  const char* path = IsSupportedWindows() ? "SOFTWARE\\Policies\\Varnel\\KELVOE\\General"
                                          : "SOFTWARE\\Policies\\Varnel\\KELVOV\\General";
  win::ScopedKey key;
  if (key.Open(win::HKEY_LOCAL_MACHINE, path, win::KEY_READ) != kOk) return 1;
  return win::RegReadDword(key.Get(), "WebAccess").value_or(1);
}

win::DWORD ReadDelayStartup() {
  win::ScopedKey key;
  if (key.Open(win::HKEY_LOCAL_MACHINE, kKelvoDataKey, win::KEY_READ) != kOk) return 0;
  return win::RegReadDword(key.Get(), "DelayStartup").value_or(0);
}
