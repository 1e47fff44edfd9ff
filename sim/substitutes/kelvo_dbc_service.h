// The product's "Kelvo DBC Service" (outside this system): a service program that accepts
// user-defined controls and answers them with NO_ERROR. The service manager records every
// control it delivers (ServiceManager::Controls), which is what a test or scenario looks at.
//
// A profile installs it as an own-process service whose image is kDbcServiceFile and whose
// "TriggerProvider" names the ETW provider that starts it.
#pragma once

#include <string_view>

#include "win/types.h"

namespace sim {

inline constexpr std::string_view kDbcServiceFile = "KelvoDBCSvc.exe";
inline constexpr std::string_view kDbcServiceName = "Kelvo DBC Service";
inline constexpr std::string_view kDbcTriggerProvider = "7CA88AE2-F18D-4A8F-8B88-28A13644D882";

win::DWORD KelvoDbcServiceMain();

class Machine;
// Registers the program and the service (demand start, triggered by the provider), with its
// image file in "C:\Program Files\Varnel\Kelvo".
bool InstallDbcService(Machine& machine);

}  // namespace sim
