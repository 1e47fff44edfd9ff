// The maker's event-logging library "EventLogger.dll" (substitute "EventLogger"): each
// MyEventWrite is recorded as a call ("EventLogger.dll", "MyEventWrite", {channel, event level,
// text}).
#pragma once

#include <string_view>

namespace sim {

class Modules;

inline constexpr std::string_view kEventLoggerLibrary = "EventLogger";
inline constexpr std::string_view kEventLoggerLibraryFile = "EventLogger.dll";
void RegisterEventLoggerSubstitute(Modules& modules);

}  // namespace sim
