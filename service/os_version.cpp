/*
 * Reads the Windows version once per process and decides from it whether the service may run.
 */
#include "service/os_version.h"

COSVersion::COSVersion() {
  if (win::GetVersionEx(&version_) == win::FALSE) {
    versionFailed_ = true;
    // The cleared record has platform 0, which is not VER_PLATFORM_WIN32_NT, so a failed read ends
    // up as unsupported.
    version_ = win::OSVERSIONINFOEX{};
  }
  // The native form reports the machine's own processor even to a 32-bit process.
  win::GetNativeSystemInfo(&systemInfo_);
}

COSVersion& COSVersion::Instance() {
  return win::ProcessSingleton<COSVersion>();
}

bool IsSupportedWindows(const win::OSVERSIONINFOEX& version) {
  if (version.dwPlatformId != win::VER_PLATFORM_WIN32_NT) return false;
  // Version 10.0 passes here, servers included. Version 6.2 must also be a workstation, and 6.1
  // fails.
  if (version.dwMajorVersion > 6) return true;
  return version.dwMajorVersion == 6 && version.dwMinorVersion >= 2 &&
         version.wProductType == win::VER_NT_WORKSTATION;
}

bool IsSupportedWindows() {
  return IsSupportedWindows(COSVersion::Instance().VersionInfo());
}
