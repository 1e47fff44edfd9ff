// The library's log writer: every message goes to the maker's event-logging library
// "EventLogger.dll" (its MyEventWrite), loaded from SetupAide's own folder.
#pragma once

#include <string>

#include "setupaide/setupaide.h"
#include "win/modules.h"
#include "win/types.h"

namespace setupaide {

// Message levels of the exports.
inline constexpr int kLevelFailure = 0;
inline constexpr int kLevelResult = 3;

inline constexpr const char* kEventLoggerLibrary = "EventLogger.dll";
// MyEventWrite(1, event level 1..4, UTF-16 text).
using MyEventWriteFn = win::DWORD(SETUPAIDE_STDCALL*)(win::DWORD, win::DWORD, const char16_t*);

class CLogger {
 public:
  // Reads "LogLevel" of HKLM "SOFTWARE\VARNEL\KELVOV\Settings": 0 silences the log, 1 and 2 set
  // the highest level written, any other number 3. Without the value: enabled, level 2.
  CLogger();
  virtual ~CLogger();
  CLogger(const CLogger&) = delete;
  CLogger& operator=(const CLogger&) = delete;

  static CLogger& Instance();

  // Writes a message when its level is at most the highest level, as event level level+1.
  void Write(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

  bool Enabled() const { return enabled_ != 0; }
  int MaxLevel() const { return maxLevel_; }

 private:
  win::BOOL enabled_ = 1;
  win::LONG maxLevel_ = 2;
  win::HMODULE eventLogger_ = nullptr;
  MyEventWriteFn write_ = nullptr;
};

}  // namespace setupaide

#define SETAIDE_LOG(level, ...) ::setupaide::CLogger::Instance().Write((level), __VA_ARGS__)
