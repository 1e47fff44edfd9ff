// The operating-system version the service runs on, and the test for the Windows editions the
// service supports.
#pragma once

#include "win/process.h"
#include "win/types.h"

// Process-wide holder of the version record and the native system information, read once.
class COSVersion {
 public:
  COSVersion();
  virtual ~COSVersion() = default;
  COSVersion(const COSVersion&) = delete;
  COSVersion& operator=(const COSVersion&) = delete;

  static COSVersion& Instance();

  const win::OSVERSIONINFOEX& VersionInfo() const { return version_; }
  // True when the version record could not be read (the record is then all zero).
  bool VersionFailed() const { return versionFailed_; }
  const win::SYSTEM_INFO& SystemInfo() const { return systemInfo_; }

 private:
  win::OSVERSIONINFOEX version_;
  bool versionFailed_ = false;
  win::SYSTEM_INFO systemInfo_;
};

// Windows 8 or later on a workstation, or any Windows with a major version above 6.
bool IsSupportedWindows();
// The same test on a given record.
bool IsSupportedWindows(const win::OSVERSIONINFOEX& version);
