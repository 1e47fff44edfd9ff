#include "probes/issc_config.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "base/format.h"
#include "engine/quivel_logger.h"
#include "engine/service_objects.h"
#include "kelvo/config_keys.h"
#include "kelvo/zentra_pm_drv.h"
#include "powerscheme/environments_of_file_path.h"
#include "probes/zentra_pm_svc.h"
#include "service/os_version.h"
#include "win/files.h"
#include "win/process.h"
#include "win/registry.h"

namespace {

// Atomic, so that the query can be replaced while another thread is reading a driver word.
std::atomic<DriverWordQuery> gDriverWordQuery{nullptr};

}  // namespace

void SetDriverWordQuery(DriverWordQuery query) {
  gDriverWordQuery.store(query);
}

win::DWORD ReadDriverWord(win::DWORD controlCode) {
  // Loaded once, so that the null test and the call see the same pointer.
  const DriverWordQuery query = gDriverWordQuery.load();
  win::DWORD word = 0;
  if (query != nullptr) return query(controlCode, 0, word) ? word : 0;
  // The power-management driver itself; an absent driver answers nothing, read as 0.
  return DriverQuery(controlCode, 0, &word) != 0 ? word : 0;
}

bool IsWindows7OrLaterWorkstation() {
  const win::OSVERSIONINFOEX& version = COSVersion::Instance().VersionInfo();
  if (version.dwPlatformId != win::VER_PLATFORM_WIN32_NT) return false;
  // The workstation test applies to 6.x only: a server reporting 10.0 passes, one reporting 6.1
  // does not.
  if (version.dwMajorVersion > 6) return true;
  return version.dwMajorVersion == 6 && version.dwMinorVersion >= 1 &&
         version.wProductType == win::VER_NT_WORKSTATION;
}

bool CISSCConfig::ProbeSupport() {
  if (IsNlsMode() != 0) return true;
  if (!IsWindows7OrLaterWorkstation()) return false;
  CKelvoZentraPMSvc zentra;
  const ZentraPMFlags capability = zentra.ReadCapability();
  if (capability.bit18 == 0 || capability.bit19 == 0) return false;
  const win::DWORD word = ReadDriverWord(kDriverIsctWord);
  firmwareEnabled = word & 1u;
  // With the firmware bit clear, iSCT still counts as supported if iFFS is; the iFFS record is
  // consulted only in that case.
  return firmwareEnabled != 0 || GetIFFSConfig().supported != 0;
}

bool CISSCConfig::IsPeriodicWakeEnabled() {
  win::HKEY key = nullptr;
  if (win::RegOpenKeyEx(win::HKEY_LOCAL_MACHINE, kIsctAlwaysUpdatedKey, 0,
                        win::KEY_READ | win::KEY_WOW64_64KEY, &key) != win::ERROR_SUCCESS) {
    return false;
  }
  win::DWORD type = 0;
  win::DWORD value = 0;
  win::DWORD size = sizeof value;
  const win::LSTATUS status = win::RegQueryValueEx(key, "PeriodicWakeEnabled", nullptr, &type,
                                                   reinterpret_cast<win::BYTE*>(&value), &size);
  win::RegCloseKey(key);
  if (status != win::ERROR_SUCCESS || type != win::REG_DWORD || size != sizeof value ||
      value == 0) {
    return false;
  }
  CISSCLogger::Instance().Write("Always Updated of iSCT is enabled.");
  return true;
}

CIFFSConfig::CIFFSConfig() {
  if (IsNlsMode() != 0) {
    supported = secondFlag = enabled = 1;
    return;
  }
  if (!IsWindows7OrLaterWorkstation()) return;
  const win::DWORD word = ReadDriverWord(kDriverIffsWord);
  // Without bit 4 the rest of the word is ignored and the fields stay 0. With 0x05001E31, bits 0,
  // 4 and 5 are set, valueA is 0x001E (30) and valueB is 5.
  if ((word & (1u << 4)) == 0) return;
  supported = 1;
  secondFlag = (word >> 5) & 1u;
  enabled = word & 1u;
  valueA = (word >> 8) & 0xFFFFu;
  valueB = (word >> 24) & 0x7Fu;
}

CIFFSConfig& GetIFFSConfig() {
  return win::ProcessSingleton<CIFFSConfig>();
}

CISSCLogger::CISSCLogger()
    : path_(CEnvironmentsOfFilePath::Instance().localDataFolder() + "\\" + kIsctLogFileName),
      mutex_(CreateServiceMutex(kIsctLogMutexName, kServiceMutexSddl).handle) {}

CISSCLogger& CISSCLogger::Instance() {
  return win::ProcessSingleton<CISSCLogger>();
}

void CISSCLogger::Write(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string message = base::FormatV(format, args);
  va_end(args);

  // Without its mutex (none, someone else's name, or held past the bound) the logger still
  // writes: losing the line would be worse than an interleaved one.
  std::lock_guard own(mu_);
  const bool locked = AcquireMutexBounded(mutex_.Get(), kIsctLogLockWaitMs);
  win::SYSTEMTIME now;
  win::GetLocalTime(&now);
  char stamp[64] = {};
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d", now.wYear, now.wMonth,
                now.wDay, now.wHour, now.wMinute, now.wSecond);
  std::string line;
  for (const char c : std::string(stamp) + ": " + message + "\n") {
    if (c == '\n') line += '\r';  // text mode
    line += c;
  }
  AppendLine(line);
  if (locked) win::ReleaseMutex(mutex_.Get());
}

void CISSCLogger::AppendLine(const std::string& line) {
  AppendLogLine(path_, line, kIsctLogSizeLimit);
}
