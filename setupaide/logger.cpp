#include "setupaide/logger.h"

#include <cstdarg>
#include <string>

#include "base/format.h"
#include "win/process.h"
#include "win/registry.h"

namespace setupaide {

namespace {

// SetupAide's own folder, with its trailing backslash; empty when the module is not found.
std::string OwnFolder() {
  win::HMODULE self = win::GetModuleHandle(kLibraryName);
  if (self == nullptr) return {};
  char path[520] = {};
  const win::DWORD length = win::GetModuleFileName(self, path, sizeof path);
  // A length equal to the buffer size means the path was cut off, so it is not used.
  if (length == 0 || length >= sizeof path) return {};
  std::string folder(path, length);
  const auto slash = folder.find_last_of('\\');
  return slash == std::string::npos ? std::string() : folder.substr(0, slash + 1);
}

}  // namespace

CLogger::CLogger() {
  win::ScopedKey key;
  if (key.Open(win::HKEY_LOCAL_MACHINE, "SOFTWARE\\VARNEL\\KELVOV\\Settings", win::KEY_READ) == 0) {
    win::DWORD type = 0;
    win::DWORD value = 0;
    win::DWORD size = sizeof value;
    if (win::RegQueryValueEx(key.Get(), "LogLevel", nullptr, &type,
                             reinterpret_cast<win::BYTE*>(&value), &size) == 0 &&
        type == win::REG_DWORD && size == sizeof value) {
      if (value == 0) {
        enabled_ = 0;
      } else {
        // The comparison is unsigned: 2 stays 2, while 7 or 0xFFFFFFFF becomes 3.
        maxLevel_ = value <= 2 ? static_cast<win::LONG>(value) : 3;
      }
    }
  }
  // The event-logging library ships beside SetupAide: it is loaded from there by full path,
  // never by bare name from the search order.
  const std::string folder = OwnFolder();
  if (!folder.empty()) {
    eventLogger_ = win::LoadLibraryEx((folder + kEventLoggerLibrary).c_str(), nullptr,
                                      win::LOAD_WITH_ALTERED_SEARCH_PATH);
  }
  if (eventLogger_ != nullptr) {
    write_ = reinterpret_cast<MyEventWriteFn>(win::GetProcAddress(eventLogger_, "MyEventWrite"));
  }
}

CLogger::~CLogger() {
  if (eventLogger_ != nullptr) win::FreeLibrary(eventLogger_);
}

CLogger& CLogger::Instance() {
  return win::ProcessSingleton<CLogger>();
}

void CLogger::Write(int level, const char* format, ...) {
  if (enabled_ == 0 || level > maxLevel_ || write_ == nullptr) return;
  va_list args;
  va_start(args, format);
  const std::string text = base::FormatV(format, args);
  va_end(args);
  const std::u16string wide = win::Utf8ToUtf16(text);
  write_(1, static_cast<win::DWORD>(level + 1), wide.c_str());
}

}  // namespace setupaide
