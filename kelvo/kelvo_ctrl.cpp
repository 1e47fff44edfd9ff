#include "kelvo/kelvo_ctrl.h"

#include <algorithm>

#include "devices/auto_odd_disabling_config.h"
#include "kelvo/brightness_levels.h"
#include "kelvo/config_keys.h"
#include "kelvo/intel_turbo_boost.h"
#include "kelvo/kelvo_ext_dll_olpwr.h"
#include "kelvo/kelvo_ps_ext_items.h"
#include "kelvo/vendor_ext_dlls.h"
#include "kelvo/zentra_pm_drv.h"
#include "powerscheme/environments_of_file_path.h"
#include "powerscheme/kelvo_ext_dll.h"
#include "probes/zentra_pm_svc.h"
#include "service/os_version.h"
#include "win/file_mapping.h"
#include "win/firmware.h"
#include "win/registry.h"
#include "win/security.h"

namespace {

constexpr win::LSTATUS kOk = static_cast<win::LSTATUS>(win::ERROR_SUCCESS);

// The items in field order.
enum : std::size_t {
  // The order has to match the names in ItemName: kThermalItem is 2 and names[2] is
  // "OPTI_FANCONTROL". A new item needs an entry at the same place in both.
  kBrightnessItem,
  kCpuSpeedItem,
  kThermalItem,
  kFanItem,
  kBrightnessIdleItem,
  kBrightnessTimerItem,
  kRefreshIdleItem,
  kRefreshTimerItem,
  kC4Item,
  kAutoOddItem,
  kAirplaneItem,
  kGpuSwitchItem,
  kTurboItem,
};

// The scheme id the processor-settings probe reads.
constexpr win::DWORD kCpuSpeedProbeId = 1;
// The idle timers offer up to 30 choices.
constexpr win::LONG kIdleTimerCapability = 30;

win::LONG Signed(win::DWORD value) {
  return static_cast<win::LONG>(value);
}
win::DWORD Kept(win::LONG value) {
  return static_cast<win::DWORD>(value);
}

// 1 when the firmware answers the option's record and the named word is set.
win::DWORD FirmwareOption(const CKelvoExtDllOlpwr& firmware, const char* entry,
                          std::size_t offset) {
  win::BYTE record[win::kOptionRecordBytes] = {};
  return firmware.CallRecord(entry, record) == 0 && win::RecordDword(record, offset) != 0 ? 1 : 0;
}

// A REG_DWORD of 4 bytes; anything else (users may write the product's data key) is missing
// and leaves `value` alone.
bool ReadDword(win::HKEY key, const char* valueName, win::DWORD& value) {
  win::DWORD type = 0;
  win::DWORD data = 0;
  win::DWORD size = sizeof(data);
  if (win::RegQueryValueEx(key, valueName, nullptr, &type, reinterpret_cast<win::BYTE*>(&data),
                           &size) != kOk ||
      type != win::REG_DWORD || size != sizeof(data)) {
    return false;
  }
  value = data;
  return true;
}

// Text read into a buffer of `bufferBytes`, cut at the first zero within it; empty when the
// value is missing or does not fit.
std::string ReadText(win::HKEY key, const char* valueName, std::size_t bufferBytes) {
  std::vector<char16_t> text(bufferBytes / 2, u'\0');
  // The size is in bytes but the text is UTF-16, so 260 bytes hold 130 characters. The scan below
  // also stops at the buffer's end, because a registry string need not be stored with a
  // terminator.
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
  // Version 5.0 gives 0, while 5.1 and 6.0 give 1. A failed version query leaves the platform at
  // zero, so the flag is 0 then too and Initialize creates gsv_.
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
    // The 32-bit view is tried first, and the 64-bit one just when that key does not open; a
    // 32-bit key without XMLPath does not lead on to the other view.
    if (key.Open(win::HKEY_LOCAL_MACHINE, kWareportAmsgKey, win::KEY_READ | win::KEY_WOW64_32KEY) ==
            kOk ||
        key.Open(win::HKEY_LOCAL_MACHINE, kWareportAmsgKey, win::KEY_READ | win::KEY_WOW64_64KEY) ==
            kOk) {
      xmlPath_ = ReadText(key.Get(), "XMLPath", 260);
    }
  }
  xmlPathPresent_ = xmlPath_.empty() ? 0 : 1;
}

// Items go before the firmware, driver and library objects, since several hold raw pointers to
// them. The shared section is released under the same Windows test that guards its creation, the
// view before the handle.
CKelvoCtrl::~CKelvoCtrl() {
  schemeRecords_.clear();
  for (auto& item : items_) item.reset();
  firmware_.reset();
  pmpi_.reset();
  gsv_.reset();
  oemDisplay_.reset();
  driver_.reset();
  lcdDriver_.reset();
  if (IsSupportedWindows()) {
    if (sectionView_ != nullptr) win::UnmapViewOfFile(sectionView_);
    if (section_ != nullptr) win::CloseHandle(section_);
  }
}

const char* CKelvoCtrl::ItemName(std::size_t index) {
  static const char* const names[kItemCount] = {
      "DISP_BRTNESS",       "CPU_SPEED",       "OPTI_FANCONTROL",  "FAN_SPEED", "BRTNESS_WHEN_IDLE",
      "BRTNESS_IDLE_TIMER", "RRATE_WHEN_IDLE", "RRATE_IDLE_TIMER", "C4",        "AUTO_ODD",
      "AIRPLANE_MODE",      "GPU_SWITCH",      "CPU_TURBO"};
  return index < kItemCount ? names[index] : "";
}

CIntelTurboBoost* CKelvoCtrl::turboBoost() const {
  const auto* turbo = dynamic_cast<const CKelvoPseCpuTurbo*>(items_[kTurboItem].get());
  return turbo != nullptr ? turbo->turboBoost() : nullptr;
}

win::DWORD CKelvoCtrl::AirplaneTest() const {
  // NLS mode answers 1 without asking the firmware. Otherwise the answer is 0 until Initialize has
  // created firmware_.
  if (IsNlsMode() != 0) return 1;
  win::BYTE record[win::kAirplaneRecordBytes] = {};
  return firmware_ && firmware_->CallRecord("SM_GetAirplaneModeStatus", record) == 0 &&
                 win::RecordDword(record, win::firmware::kAirplanePresent) != 0
             ? 1
             : 0;
}

// pmpi_ must exist, while gsv_ may be null. A matching GSV mode outranks a policy that was read,
// so kPrpcModeFlagBit gives 0x10 even then. Initialize maps 0x10 and 0x20 to the GSV item, 0x100
// to the Windows XP item and 0 to the plain one.
win::DWORD CKelvoCtrl::ReadCpuSpeedCapability() {
  win::MACHINE_PROCESSOR_POWER_POLICY policy{};
  const bool policyRead = pmpi_->ReadProcessorPwrScheme(kCpuSpeedProbeId, &policy) != 0;
  if (gsv_ && gsv_->mode() == kPrpcModeFlagBit) return 0x10;
  if (gsv_ && gsv_->mode() == kPrpcModeTwoBits) return 0x20;
  return policyRead ? 0x100 : 0;
}

void CKelvoCtrl::ReadFeatureFlagsA() {
  featureBit9_ = featureBit10_ = featureBit16_ = featureBit17_ = 0;
  win::DWORD word = 0;
  if (DriverQuery(kZpmQueryFeature, kZpmFeatureInput, &word) == win::FALSE) return;
  featureBit10_ = (word >> 10) & 1;
  // Bit 10 rules out bit 9: a word of 0x600 has both set, yet gives featureBit10_ 1 and
  // featureBit9_ 0.
  if (featureBit10_ == 0) featureBit9_ = (word >> 9) & 1;
  featureBit16_ = (word >> 16) & 1;
  featureBit17_ = (word >> 17) & 1;
}

// Has to run after ReadFeatureFlagsA, since both write featureBit17_. This method leaves that
// field alone unless bit 11 or 12 ends up set, so the earlier value remains in the other cases and
// when the driver query fails.
void CKelvoCtrl::ReadFeatureFlagsB() {
  featureBit11_ = featureBit12_ = featureBit4_ = 0;
  win::DWORD word = 0;
  if (DriverQuery(kZpmQueryFeature, kZpmFeatureInput, &word) == win::FALSE) return;
  featureBit11_ = (word >> 11) & 1;
  featureBit12_ = (word >> 12) & 1;
  featureBit4_ = (word >> 4) & 1;
  // NLS mode forces bit 12 on and bit 11 off whatever the driver said, which also makes the test
  // below pass. A failed query has returned before this, leaving both at 0.
  if (IsNlsMode() != 0) {
    featureBit11_ = 0;
    featureBit12_ = 1;
  }
  if (featureBit11_ != 0 || featureBit12_ != 0) featureBit17_ = (word >> 17) & 1;
}

void CKelvoCtrl::CreateSharedSection() {
  // Local system and administrators: full access; authenticated users: read and write.
  win::SecurityDescriptor descriptor;
  if (!win::ConvertStringSecurityDescriptorToSecurityDescriptor(
          "D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;AU)", descriptor)) {
    return;
  }
  win::SECURITY_ATTRIBUTES attributes;
  attributes.lpSecurityDescriptor = &descriptor;
  attributes.bInheritHandle = win::TRUE;
  // INVALID_HANDLE_VALUE asks for a section backed by the paging file. If the name exists already,
  // Windows returns a handle to that section and does not apply this descriptor, so the access
  // rights are those set at its creation.
  section_ = win::CreateFileMapping(win::INVALID_HANDLE_VALUE, &attributes, win::PAGE_READWRITE, 0,
                                    kVRPowerSectionBytes, kVRPowerSectionName);
  if (section_ == nullptr) return;
  sectionView_ = win::MapViewOfFile(section_, win::FILE_MAP_ALL_ACCESS, 0, 0, kVRPowerSectionBytes);
}

void CKelvoCtrl::Initialize() {
  firmware_ = std::make_unique<CKelvoExtDllOlpwr>(installFolder_);
  pmpi_ = std::make_unique<CKelvoExtDllPmpiForVista>();
  initialised_ = 1;
  if (newerThanWindows2000_ == 0) gsv_ = std::make_unique<CKelvoExtDllGSV>();

  oemDisplay_ = std::make_unique<CKelvoExtDllOEMDsp>();
  refreshModeCount_ = oemDisplay_->refreshModeCount();
  refreshModeFlags_ = oemDisplay_->refreshModeFlags();
  panelRefreshBytes_[0] = oemDisplay_->refreshRates().hz60;
  panelRefreshBytes_[1] = oemDisplay_->refreshRates().hz50;
  panelRefreshBytes_[2] = oemDisplay_->refreshRates().hz40;

  driver_ = std::make_unique<CKelvoZentraPMDrv>();
  panelThermalLink_ = driver_->ThermalModeCount() != 0 && driver_->ExtendedFlag() != 0 &&
                              (oemDisplay_->capabilities() & 8) != 0
                          ? 1
                          : 0;
  lcdDriver_ = std::make_unique<CKelvoLCDDrv>();

  lcdBrightnessLevels_ = FirmwareBrightnessLevelCount(*firmware_);

  // Display brightness.
  if (lcdBrightnessLevels_ == 0) {
    items_[kBrightnessItem] = std::make_unique<CKelvoPSExtItem>();
  } else if (lcdBrightnessLevels_ + 1 == lcdDriver_->supportedLevelCount()) {
    items_[kBrightnessItem] = std::make_unique<CKelvoPseLCDBrightOS>(lcdDriver_.get());
  } else {
    items_[kBrightnessItem] = std::make_unique<CKelvoPseLCDBright>(firmware_.get());
  }
  lcdBrightnessLevels_ = Kept(items_[kBrightnessItem]->SetCapability(Signed(lcdBrightnessLevels_)));

  // CPU speed.
  cpuSpeedCapability_ = ReadCpuSpeedCapability();
  if ((cpuSpeedCapability_ & 0x100) != 0) {
    items_[kCpuSpeedItem] =
        std::make_unique<CKelvoPseCPUSpeedforWinXP>(firmware_.get(), pmpi_.get());
  } else if ((cpuSpeedCapability_ & 0x30) != 0) {
    items_[kCpuSpeedItem] = std::make_unique<CKelvoPseCPUSpeedforGSV>(gsv_.get());
  } else {
    items_[kCpuSpeedItem] = std::make_unique<CKelvoPSExtItem>();
  }
  cpuSpeedCapability_ = Kept(items_[kCpuSpeedItem]->SetCapability(Signed(cpuSpeedCapability_)));

  // Thermal modes.
  thermalModeCount_ = driver_->ThermalModeCount();
  if (thermalModeCount_ != 0) {
    items_[kThermalItem] =
        std::make_unique<CKelvoPseOptiScheme>(driver_.get(), items_[kCpuSpeedItem].get());
  } else {
    items_[kThermalItem] = std::make_unique<CKelvoPSExtItem>();
  }
  thermalModeCount_ = Kept(items_[kThermalItem]->SetCapability(Signed(thermalModeCount_)));

  // Fan.
  fanCapability_ = firmware_->GetFanCapability();
  if (fanCapability_ != 0) {
    items_[kFanItem] = std::make_unique<CKelvoPseFANSpeed>(firmware_.get());
  } else {
    items_[kFanItem] = std::make_unique<CKelvoPSExtItem>();
  }
  fanCapability_ = Kept(items_[kFanItem]->SetCapability(Signed(fanCapability_)));

  // Brightness when idle.
  if (lcdBrightnessLevels_ != 0) {
    items_[kBrightnessIdleItem] = std::make_unique<CKelvoPseLCDBrightIdle>();
    items_[kBrightnessTimerItem] = std::make_unique<CKelvoPseIdleTime>(IdleTimer::Brightness);
  } else {
    items_[kBrightnessIdleItem] = std::make_unique<CKelvoPSExtItem>();
    items_[kBrightnessTimerItem] = std::make_unique<CKelvoPSExtItem>();
  }
  items_[kBrightnessIdleItem]->SetCapability(Signed(lcdBrightnessLevels_));
  items_[kBrightnessTimerItem]->SetCapability(kIdleTimerCapability);

  // Refresh rate when idle.
  if (refreshModeCount_ != 0) {
    items_[kRefreshIdleItem] = std::make_unique<CKelvoPseRefreshRateIdle>();
    items_[kRefreshTimerItem] = std::make_unique<CKelvoPseIdleTime>(IdleTimer::RefreshRate);
  } else {
    items_[kRefreshIdleItem] = std::make_unique<CKelvoPSExtItem>();
    items_[kRefreshTimerItem] = std::make_unique<CKelvoPSExtItem>();
  }
  items_[kRefreshIdleItem]->SetCapability(Signed(refreshModeFlags_));
  items_[kRefreshTimerItem]->SetCapability(kIdleTimerCapability);

  // C4.
  DriverQuery(kZpmQueryC4Capability, 0, &c4Capability_);
  items_[kC4Item] = std::make_unique<CKelvoPseC4>(driver_.get());
  c4Capability_ = Kept(items_[kC4Item]->SetCapability(Signed(c4Capability_)));

  // Automatic optical-drive disabling.
  {
    CAutoOddDisablingConfig odd;
    odd.Init();
    odd.serviceCapable = IsNlsMode() != 0 || CKelvoZentraPMSvc().ReadCapability().bit7 != 0 ? 1 : 0;
    odd.ReadImageState();
    odd.CheckBayDrive();
    autoOddCapability_ = odd.Available() ? 1 : 0;
  }
  items_[kAutoOddItem] = std::make_unique<CKelvoPseAutoOddDisabling>();
  autoOddCapability_ = Kept(items_[kAutoOddItem]->SetCapability(Signed(autoOddCapability_)));

  // Airplane mode.
  airplaneCapability_ = AirplaneTest();
  items_[kAirplaneItem] = std::make_unique<CKelvoPseAirplaneMode>(firmware_.get());
  airplaneCapability_ = Kept(items_[kAirplaneItem]->SetCapability(Signed(airplaneCapability_)));

  // GPU switching.
  gpuSwitchCapability_ = 0;
  items_[kGpuSwitchItem] = std::make_unique<CKelvoPseGpuSwitch>();
  gpuSwitchCapability_ = Kept(items_[kGpuSwitchItem]->SetCapability(0));

  // Turbo.
  {
    win::DWORD thermalState = 0;
    turboCapability_ = DriverQuery(kZpmQueryThermal, 0, &thermalState) != win::FALSE &&
                               (thermalState & kThermalTurboAvailable) != 0
                           ? 1
                           : 0;
  }
  items_[kTurboItem] = std::make_unique<CKelvoPseCpuTurbo>(*this);
  items_[kTurboItem]->SetCapability(Signed(turboCapability_));

  webAccessBlocked_ = ReadWebAccessPolicy() == 0 ? 1 : 0;
  delayStartup_ = ReadDelayStartup();
  defaultIniPath1_ = std::string(installFolder_).append("\\KLVPDFV1.INI");
  defaultIniPath2_ = std::string(installFolder_).append("\\KLVPDFV2.INI");

  // Firmware options.
  soundCapability_ = firmware_->GetSoundCapability();
  dockingOption_ =
      FirmwareOption(*firmware_, "SM_GetDockingOption", win::firmware::kDockingPresent);
  cdRomControl_ = FirmwareOption(*firmware_, "SM_GetCDRomStatus", win::firmware::kCdRomPresent);
  cpuPowerSaving_ =
      FirmwareOption(*firmware_, "SM_GetCPUPowerSavingOption", win::firmware::kCpuSavingPresent);
  pciBusPowerSaving_ =
      FirmwareOption(*firmware_, "SM_GetPCIBusPowerSavingOption", win::firmware::kPciSavingPresent);
  {
    win::BYTE record[win::kOptionRecordBytes] = {};
    pciBusPowerSavingValue_ = firmware_->CallRecord("SM_GetPCIBusPowerSavingOption", record) == 0
                                  ? win::RecordDword(record, win::firmware::kPciSavingSetting)
                                  : 0;
  }
  driverCapabilityBit1_ = driver_->Bit1Flag();
  usbPortPowerSetting_ =
      FirmwareOption(*firmware_, "SM_GetUSBPortPowerSetting", win::firmware::kUsbPortPresent);

  ReadFeatureFlagsA();
  ReadFeatureFlagsB();

  {
    win::BYTE record[win::kOptionRecordBytes] = {};
    keyboardLightControl_ = firmware_->CallRecord("SM_GetKeyboardLightControl", record) == 0 &&
                                    win::RecordDword(record, win::firmware::kKeyboardLight1) != 0 &&
                                    win::RecordDword(record, win::firmware::kKeyboardLight2) != 0
                                ? 1
                                : 0;
  }

  driverOptionBit_ = 0;
  {
    win::DWORD option = 0;
    if (DriverQuery(kZpmQueryOption, 0, &option) != win::FALSE) driverOptionBit_ = option & 1;
  }

  if (pmpi_->module() != nullptr) {
    if (const auto query = reinterpret_cast<win::CallNtPowerInformationFn>(
            win::GetProcAddress(pmpi_->module(), "CallNtPowerInformation"))) {
      query(win::SystemPowerCapabilities, nullptr, 0, powerCapabilities_,
            sizeof powerCapabilities_);
    }
  }

  airplaneCapability2_ = AirplaneTest();

  if (IsSupportedWindows()) CreateSharedSection();
}

win::LONG CKelvoCtrl::GetActiveSchemeId() const {
  // A library object of its own lets this work before Initialize has created pmpi_. The result is
  // -1 when the library call answers 0.
  CKelvoExtDllPmpiForVista pmpi;
  win::DWORD id = 0;
  if (pmpi.GetActivePwrScheme(&id) == 0) return -1;
  return static_cast<win::LONG>(id);
}

// Searches the records held in memory and reads nothing new: 1 when the id is among them.
win::DWORD CKelvoCtrl::RefreshSchemeRecord(win::DWORD schemeId) const {
  return FindSchemeRecord(schemeId) != nullptr ? 1 : 0;
}

// The pointer leads into schemeRecords_, so it must not be kept across a change to that container.
// With duplicate ids the first record wins.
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

// A missing key or value gives 0, the opposite default of ReadWebAccessPolicy.
win::DWORD ReadDelayStartup() {
  win::ScopedKey key;
  if (key.Open(win::HKEY_LOCAL_MACHINE, kKelvoDataKey, win::KEY_READ) != kOk) return 0;
  return win::RegReadDword(key.Get(), "DelayStartup").value_or(0);
}
