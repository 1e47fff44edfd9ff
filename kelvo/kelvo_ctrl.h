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
class CKelvoLCDDrv;
class CKelvoZentraPMDrv;
class CIntelTurboBoost;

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
  win::DWORD thermalModeCount() const { return thermalModeCount_; }
  win::DWORD refreshModeCount() const { return refreshModeCount_; }
  win::DWORD refreshModeFlags() const { return refreshModeFlags_; }
  const win::BYTE* panelRefreshBytes() const { return panelRefreshBytes_; }
  win::DWORD autoOddCapability() const { return autoOddCapability_; }
  win::DWORD turboCapability() const { return turboCapability_; }
  // The bindings Initialize made; null before it (the processor performance library only
  // exists on Windows 2000 and older).
  CKelvoExtDllGSV* processorPerformance() const { return gsv_.get(); }
  CKelvoExtDllOEMDsp* oemDisplay() const { return oemDisplay_.get(); }
  CKelvoZentraPMDrv* driver() const { return driver_.get(); }
  CKelvoLCDDrv* lcdDriver() const { return lcdDriver_.get(); }
  // The turbo object of the CPU turbo switch.
  CIntelTurboBoost* turboBoost() const { return turbo_.get(); }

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
  std::unique_ptr<CKelvoExtDllGSV> gsv_;
  std::unique_ptr<CKelvoExtDllOEMDsp> oemDisplay_;
  std::unique_ptr<CKelvoZentraPMDrv> driver_;
  std::unique_ptr<CKelvoLCDDrv> lcdDriver_;
  std::unique_ptr<CIntelTurboBoost> turbo_;
  win::DWORD thermalModeCount_ = 0;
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
