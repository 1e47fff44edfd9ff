// The service log "KLVQUIV.log" in the output folder: two levels, one line per message with a
// time stamp, CR LF line ends, restarted empty once it grows past 1 MiB.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "win/types.h"

inline constexpr const char* kQuivelLogFileName = "KLVQUIV.log";
inline constexpr win::DWORD kQuivelLogSizeLimit = 1048576;

// Appends one line to a log file, creating it when missing; a file longer than `sizeLimit`
// bytes is emptied first. The file is opened and closed around the line; a file that cannot be
// opened loses the line. A file of the name that is no plain file of the service side's (another
// account's, a link, a second name of another file) is removed and the log begun anew; where it
// cannot be removed the line is lost.
void AppendLogLine(const std::string& path, const std::string& line, win::DWORD sizeLimit);

class CQuivelLogger {
 public:
  CQuivelLogger();
  virtual ~CQuivelLogger() = default;
  CQuivelLogger(const CQuivelLogger&) = delete;
  CQuivelLogger& operator=(const CQuivelLogger&) = delete;

  static CQuivelLogger& Instance();

  // Level 0 is written whenever the log is on; level 1 only with "LogLevel" 1 or more.
  void Write(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

  const std::string& path() const { return path_; }

 private:
  win::DWORD LogEnabled();
  win::DWORD LogLevel();
  std::string TimeStamp(win::DWORD logLevel) const;
  void AppendLine(const std::string& line);

  std::mutex mu_;  // one line at a time, from any thread
  std::string path_;
  std::optional<win::DWORD> logEnabled_;
  std::optional<win::DWORD> logLevel_;
};

// Shorthand for the process's log.
#define QUIVEL_LOG(level, ...) CQuivelLogger::Instance().Write((level), __VA_ARGS__)
