#include "engine/quivel_logger.h"

#include <cstdarg>
#include <cstdio>

#include "base/format.h"
#include "kelvo/config_keys.h"
#include "powerscheme/environments_of_file_path.h"
#include "win/files.h"
#include "win/process.h"
#include "win/sync.h"

CQuivelLogger::CQuivelLogger()
    : path_(CEnvironmentsOfFilePath::Instance().outputFolder() + "\\" + kQuivelLogFileName) {}

CQuivelLogger& CQuivelLogger::Instance() {
  // Callers pass the last error as an argument, evaluated after this call: making the log (and
  // its folder, at first use) must leave it as it was.
  const win::DWORD error = win::GetLastError();
  CQuivelLogger& logger = win::ProcessSingleton<CQuivelLogger>();
  win::SetLastError(error);
  return logger;
}

// The two settings are read outside the log's lock (the reader takes process-wide locks of its
// own); the first value stored is kept for the life of the process.
win::DWORD CQuivelLogger::LogEnabled() {
  {
    std::lock_guard lock(mu_);
    if (logEnabled_) return *logEnabled_;
  }
  const win::DWORD value = ReadConfigDword(kQuivelSettingsKey, "LogEnabled", 1);
  // Another thread may have stored a value while the lock was free, hence the second test before
  // storing.
  std::lock_guard lock(mu_);
  if (!logEnabled_) logEnabled_ = value;
  return *logEnabled_;
}

win::DWORD CQuivelLogger::LogLevel() {
  {
    std::lock_guard lock(mu_);
    if (logLevel_) return *logLevel_;
  }
  const win::DWORD value = ReadConfigDword(kQuivelSettingsKey, "LogLevel", 0);
  std::lock_guard lock(mu_);
  if (!logLevel_) logLevel_ = value;
  return *logLevel_;
}

void CQuivelLogger::Write(int level, const char* format, ...) {
  if (LogEnabled() == 0) return;
  const win::DWORD logLevel = LogLevel();
  if (level < 0 || logLevel < static_cast<win::DWORD>(level)) return;
  // A folder that could not be made the service's own is not written into. Asked before the
  // log's lock: the paths object is a process singleton, made under the singletons' lock,
  // whose constructors log in their turn.
  if (!CEnvironmentsOfFilePath::Instance().outputFolderSafe()) return;
  std::lock_guard lock(mu_);

  va_list args;
  va_start(args, format);
  const std::string message = base::FormatV(format, args);
  va_end(args);

  // The file is text: every line feed, also one inside a message, ends in CR LF.
  std::string line;
  for (const char c : TimeStamp(logLevel) + ": " + message + "\n") {
    if (c == '\n') line += '\r';
    line += c;
  }
  AppendLine(line);
}

std::string CQuivelLogger::TimeStamp(win::DWORD logLevel) const {
  win::SYSTEMTIME now;
  win::GetLocalTime(&now);
  char stamp[128] = {};
  if (logLevel >= 1) {
    std::snprintf(stamp, sizeof(stamp), "%04d/%02d/%02d %02d:%02d:%02d.%03d", now.wYear, now.wMonth,
                  now.wDay, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds);
  } else {
    std::snprintf(stamp, sizeof(stamp), "%04d/%02d/%02d %02d:%02d:%02d", now.wYear, now.wMonth,
                  now.wDay, now.wHour, now.wMinute, now.wSecond);
  }
  return stamp;
}

void AppendLogLine(const std::string& path, const std::string& line, win::DWORD sizeLimit) {
  constexpr win::DWORD kAccess = win::GENERIC_READ | win::GENERIC_WRITE;
  constexpr win::DWORD kShare = win::FILE_SHARE_READ | win::FILE_SHARE_WRITE;
  // The name itself is opened, never what a link placed under it leads to.
  constexpr win::DWORD kFlags = win::FILE_ATTRIBUTE_NORMAL | win::FILE_FLAG_OPEN_REPARSE_POINT;
  auto open = [&](win::DWORD disposition) {
    return win::ScopedHandle(
        win::CreateFile(path.c_str(), kAccess, kShare, nullptr, disposition, kFlags, nullptr));
  };
  win::ScopedHandle file = open(win::OPEN_ALWAYS);
  if (!file.IsValid()) return;
  if (!IsServiceOwnedPlainFile(file.Get())) {
    // A log another account made, a link, or another file's second name: the name goes (what a
    // link leads to stays as it is) and the log begins anew, the service's own.
    file.Reset();
    if (win::DeleteFile(path.c_str()) == win::FALSE) return;
    file = open(win::CREATE_NEW);
    if (!file.IsValid() || !IsServiceOwnedPlainFile(file.Get())) return;
  }
  win::LARGE_INTEGER size;
  if (win::GetFileSizeEx(file.Get(), &size) != win::FALSE &&
      size.QuadPart > static_cast<win::LONGLONG>(sizeLimit)) {
    file.Reset();
    file = open(win::CREATE_ALWAYS);
    if (!file.IsValid()) return;
  }
  win::LARGE_INTEGER zero;
  if (win::SetFilePointerEx(file.Get(), zero, nullptr, win::FILE_END) == win::FALSE) return;
  win::DWORD written = 0;
  win::WriteFile(file.Get(), line.data(), static_cast<win::DWORD>(line.size()), &written, nullptr);
}

void CQuivelLogger::AppendLine(const std::string& line) {
  AppendLogLine(path_, line, kQuivelLogSizeLimit);
}
