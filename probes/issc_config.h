// Intel Smart Connect (iSCT) and Intel Fast Flash Standby (iFFS): whether the firmware supports
// them, whether iSCT's periodic wake ("Always Updated") is on, and the probe's own log.
#pragma once

#include <mutex>
#include <string>

#include "win/sync.h"
#include "win/types.h"

inline constexpr const char* kIsctAlwaysUpdatedKey =
    "Software\\Intel\\Intel Smart Connect Technology\\Always Updated";
inline constexpr const char* kIsctLogFileName = "ISSC.log";
inline constexpr const char* kIsctLogMutexName = "034ECFC6-9D1C-43df-A95B-2F78D8DE260A_ISSC";
inline constexpr win::DWORD kIsctLogSizeLimit = 1048576;
// How long a line waits for the log's mutex. Only the service side may hold it, for the append
// of one line; a holder that keeps it longer is not waited for and the line is written without
// it. The probe writes on the control-handler thread during the sleep decision.
inline constexpr win::DWORD kIsctLogLockWaitMs = 1000;
// Control codes of the power-management driver's iSCT and iFFS words.
inline constexpr win::DWORD kDriverIsctWord = 0x222670;
inline constexpr win::DWORD kDriverIffsWord = 0x222678;

// One 32-bit request to the power-management driver: control code and input in, output out;
// false when the driver is absent or refuses the request.
using DriverWordQuery = bool (*)(win::DWORD controlCode, win::DWORD input, win::DWORD& output);
// The request the probes use; null (the default) asks the power-management driver itself.
// A failed request is taken as a word of 0.
void SetDriverWordQuery(DriverWordQuery query);
// The driver's word for `controlCode` with input 0; 0 when the request fails.
win::DWORD ReadDriverWord(win::DWORD controlCode);

// Windows 7 or later on a workstation (or any Windows with a major version above 6).
bool IsWindows7OrLaterWorkstation();

class CISSCConfig {
 public:
  CISSCConfig() = default;
  virtual ~CISSCConfig() = default;

  // True when the machine supports iSCT; stores the firmware's enabled bit.
  bool ProbeSupport();
  // True when "PeriodicWakeEnabled" is a nonzero REG_DWORD; writes a line to the log then.
  bool IsPeriodicWakeEnabled();

  win::DWORD support = 0;
  win::DWORD firmwareEnabled = 0;
};

class CIFFSConfig {
 public:
  CIFFSConfig();  // fills the fields once
  virtual ~CIFFSConfig() = default;
  CIFFSConfig(const CIFFSConfig&) = delete;
  CIFFSConfig& operator=(const CIFFSConfig&) = delete;

  win::DWORD supported = 0;   // bit 4
  win::DWORD secondFlag = 0;  // bit 5
  win::DWORD enabled = 0;     // bit 0
  win::DWORD valueA = 0;      // bits 8-23
  win::DWORD valueB = 0;      // bits 24-30
};

// The process's iFFS record.
CIFFSConfig& GetIFFSConfig();

// "ISSC.log" in the account's product data folder; every call writes one line.
class CISSCLogger {
 public:
  CISSCLogger();
  virtual ~CISSCLogger() = default;
  CISSCLogger(const CISSCLogger&) = delete;
  CISSCLogger& operator=(const CISSCLogger&) = delete;

  static CISSCLogger& Instance();

  void Write(const char* format, ...) __attribute__((format(printf, 2, 3)));
  const std::string& path() const { return path_; }

 private:
  void AppendLine(const std::string& line);

  std::string path_;
  std::mutex mu_;  // the process's own writers, one line at a time, with or without the mutex
  win::ScopedHandle mutex_;
};
