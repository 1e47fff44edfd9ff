// The Kelvo control object: the service's one way to the machine's power hardware. It reads
// the product-wide values at construction and records the machine's capabilities once in
// Initialize.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "win/process.h"
#include "win/types.h"

inline constexpr const char* kWareportAmsgKey = "SOFTWARE\\Varnel\\Wareport\\Client\\AMSG";

// A product scheme record (cached per scheme id).
struct KelvoSchemeRecord {
  win::DWORD schemeId = 0;
};

class CKelvoExtDllGSV;
class CKelvoExtDllOEMDsp;
class CKelvoExtDllOlpwr;
class CKelvoExtDllPmpiForVista;
class CKelvoLCDDrv;
class CKelvoZentraPMDrv;
class CKelvoPSExtItem;
class CIntelTurboBoost;

// The section other processes of the product open by name while the service runs.
inline constexpr const char* kVRPowerSectionName =
    "Global\\VRPower_FileMapping{285C77B7-DE3B-44D6-A64E-6E26656D1079}";
inline constexpr win::DWORD kVRPowerSectionBytes = 24;

class CKelvoCtrl {
 public:
  CKelvoCtrl();
  virtual ~CKelvoCtrl();
  CKelvoCtrl(const CKelvoCtrl&) = delete;
  CKelvoCtrl& operator=(const CKelvoCtrl&) = delete;

  // Records what the machine can do. Called once per process on a supported Windows.
  void Initialize();

  // The product id of the active scheme; -1 when it cannot be read.
  win::LONG GetActiveSchemeId() const;
  // 0 when the id has no record in the table.
  win::DWORD RefreshSchemeRecord(win::DWORD schemeId) const;
  const KelvoSchemeRecord* FindSchemeRecord(win::DWORD schemeId) const;

  win::DWORD maxNumOfScheme() const { return maxNumOfScheme_; }
  win::DWORD maxLenOfSchemeName() const { return maxLenOfSchemeName_; }
  win::DWORD maxLenOfSchemeHint() const { return maxLenOfSchemeHint_; }
  const win::OSVERSIONINFOEX& versionInfo() const { return version_; }
  const std::string& installFolder() const { return installFolder_; }
  win::DWORD newerThanWindows2000() const { return newerThanWindows2000_; }
  win::DWORD initialised() const { return initialised_; }
  win::DWORD xmlPathPresent() const { return xmlPathPresent_; }
  const std::string& xmlPath() const { return xmlPath_; }
  win::DWORD webAccessBlocked() const { return webAccessBlocked_; }
  win::DWORD delayStartup() const { return delayStartup_; }
  const std::string& defaultIniPath1() const { return defaultIniPath1_; }
  const std::string& defaultIniPath2() const { return defaultIniPath2_; }

  // What Initialize found (0 before it).
  win::DWORD lcdBrightnessLevels() const { return lcdBrightnessLevels_; }
  win::DWORD cpuSpeedCapability() const { return cpuSpeedCapability_; }
  win::DWORD fanCapability() const { return fanCapability_; }
  win::DWORD thermalModeCount() const { return thermalModeCount_; }
  win::DWORD driverCapabilityBit1() const { return driverCapabilityBit1_; }
  win::DWORD panelThermalLink() const { return panelThermalLink_; }
  win::DWORD c4Capability() const { return c4Capability_; }
  win::DWORD airplaneCapability() const { return airplaneCapability_; }
  win::DWORD gpuSwitchCapability() const { return gpuSwitchCapability_; }
  win::DWORD soundCapability() const { return soundCapability_; }
  win::DWORD dockingOption() const { return dockingOption_; }
  win::DWORD cdRomControl() const { return cdRomControl_; }
  win::DWORD cpuPowerSaving() const { return cpuPowerSaving_; }
  win::DWORD pciBusPowerSaving() const { return pciBusPowerSaving_; }
  win::DWORD pciBusPowerSavingValue() const { return pciBusPowerSavingValue_; }
  win::DWORD usbPortPowerSetting() const { return usbPortPowerSetting_; }
  win::DWORD featureBit4() const { return featureBit4_; }
  win::DWORD featureBit9() const { return featureBit9_; }
  win::DWORD featureBit10() const { return featureBit10_; }
  win::DWORD featureBit11() const { return featureBit11_; }
  win::DWORD featureBit12() const { return featureBit12_; }
  win::DWORD featureBit16() const { return featureBit16_; }
  win::DWORD featureBit17() const { return featureBit17_; }
  win::DWORD keyboardLightControl() const { return keyboardLightControl_; }
  win::DWORD driverOptionBit() const { return driverOptionBit_; }
  win::DWORD airplaneCapability2() const { return airplaneCapability2_; }
  const win::BYTE* powerCapabilities() const { return powerCapabilities_; }
  win::DWORD refreshModeCount() const { return refreshModeCount_; }
  win::DWORD refreshModeFlags() const { return refreshModeFlags_; }
  const win::BYTE* panelRefreshBytes() const { return panelRefreshBytes_; }
  win::DWORD autoOddCapability() const { return autoOddCapability_; }
  win::DWORD turboCapability() const { return turboCapability_; }
  // The bindings Initialize made; null before it (the processor performance library only
  // exists on Windows 2000 and older).
  CKelvoExtDllOlpwr* firmware() const { return firmware_.get(); }
  CKelvoExtDllPmpiForVista* powerApi() const { return pmpi_.get(); }
  CKelvoExtDllGSV* processorPerformance() const { return gsv_.get(); }
  CKelvoExtDllOEMDsp* oemDisplay() const { return oemDisplay_.get(); }
  CKelvoZentraPMDrv* driver() const { return driver_.get(); }
  CKelvoLCDDrv* lcdDriver() const { return lcdDriver_.get(); }
  // The turbo object of the CPU turbo item; null before Initialize.
  CIntelTurboBoost* turboBoost() const;

  // The thirteen scheme extension items in their order; null before Initialize.
  static constexpr std::size_t kItemCount = 13;
  CKelvoPSExtItem* item(std::size_t index) const {
    return index < kItemCount ? items_[index].get() : nullptr;
  }
  // The value-name stem of each item ("DISP_BRTNESS", ...), in the same order.
  static const char* ItemName(std::size_t index);

  // The shared section's view while it exists.
  const void* sharedSectionView() const { return sectionView_; }

 private:
  win::DWORD maxNumOfScheme_ = 0;
  win::DWORD maxLenOfSchemeName_ = 0;
  win::DWORD maxLenOfSchemeHint_ = 0;
  win::OSVERSIONINFOEX version_;
  std::string installFolder_;
  std::vector<KelvoSchemeRecord> schemeRecords_;  // nothing in this system fills it
  win::DWORD newerThanWindows2000_ = 0;
  win::DWORD initialised_ = 0;
  win::DWORD xmlPathPresent_ = 0;
  std::string xmlPath_;
  win::DWORD webAccessBlocked_ = 0;
  win::DWORD delayStartup_ = 0;
  std::string defaultIniPath1_;
  std::string defaultIniPath2_;
  // Steps of Initialize.
  win::DWORD ReadCpuSpeedCapability();
  void ReadFeatureFlagsA();
  void ReadFeatureFlagsB();
  void CreateSharedSection();
  win::DWORD AirplaneTest() const;

  std::unique_ptr<CKelvoExtDllOlpwr> firmware_;
  std::unique_ptr<CKelvoExtDllPmpiForVista> pmpi_;
  std::unique_ptr<CKelvoExtDllGSV> gsv_;
  std::unique_ptr<CKelvoExtDllOEMDsp> oemDisplay_;
  std::unique_ptr<CKelvoZentraPMDrv> driver_;
  std::unique_ptr<CKelvoLCDDrv> lcdDriver_;
  std::unique_ptr<CKelvoPSExtItem> items_[kItemCount];
  win::DWORD lcdBrightnessLevels_ = 0;
  win::DWORD cpuSpeedCapability_ = 0;
  win::DWORD fanCapability_ = 0;
  win::DWORD thermalModeCount_ = 0;
  win::DWORD driverCapabilityBit1_ = 0;
  win::DWORD panelThermalLink_ = 0;
  win::DWORD c4Capability_ = 0;
  win::DWORD airplaneCapability_ = 0;
  win::DWORD gpuSwitchCapability_ = 0;
  win::DWORD soundCapability_ = 0;
  win::DWORD dockingOption_ = 0;
  win::DWORD cdRomControl_ = 0;
  win::DWORD cpuPowerSaving_ = 0;
  win::DWORD pciBusPowerSaving_ = 0;
  win::DWORD pciBusPowerSavingValue_ = 0;
  win::DWORD usbPortPowerSetting_ = 0;
  win::DWORD featureBit16_ = 0;
  win::DWORD featureBit12_ = 0;
  win::DWORD featureBit11_ = 0;
  win::DWORD featureBit10_ = 0;
  win::DWORD featureBit9_ = 0;
  win::DWORD keyboardLightControl_ = 0;
  win::DWORD featureBit17_ = 0;
  win::DWORD featureBit4_ = 0;
  win::DWORD driverOptionBit_ = 0;
  win::DWORD airplaneCapability2_ = 0;
  win::BYTE powerCapabilities_[76] = {};
  win::HANDLE section_ = nullptr;
  void* sectionView_ = nullptr;
  win::DWORD refreshModeCount_ = 0;
  win::DWORD refreshModeFlags_ = 0;
  win::BYTE panelRefreshBytes_[3] = {};
  win::DWORD autoOddCapability_ = 0;
  win::DWORD turboCapability_ = 0;
};

// "WebAccess" of the product policy key; 1 when it cannot be read.
win::DWORD ReadWebAccessPolicy();
// "DelayStartup" of the product data key; 0 when missing.
win::DWORD ReadDelayStartup();
