// Substitute of the maker's event-logging library "EventLogger.dll": MyEventWrite(1, event
// level, UTF-16 text) records the event; the transcript shows it and a scenario can expect it.
#include <string>

#include "sim/kernel/machine.h"
#include "sim/modules/modules.h"
#include "sim/substitutes/event_logger.h"
#include "win/types.h"

namespace sim {

namespace {

win::DWORD MyEventWrite(win::DWORD channel, win::DWORD level, const char16_t* text) {
  std::u16string wide;
  if (text != nullptr) wide = text;
  Machine::Current().modules().RecordCall(
      std::string(kEventLoggerLibraryFile), "MyEventWrite",
      {std::to_string(channel), std::to_string(level), win::Utf16ToUtf8(wide)});
  return 0;
}

}  // namespace

void RegisterEventLoggerSubstitute(Modules& modules) {
  Substitute library;
  library.name = std::string(kEventLoggerLibrary);
  library.exports = {{"MyEventWrite", 1, AsProc(&MyEventWrite)}};
  modules.Register(library);
}

}  // namespace sim
