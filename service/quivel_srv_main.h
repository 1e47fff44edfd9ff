// The program entry of QuivelSrv: one administrative action chosen by a command-line switch,
// or, without a switch, the service "Varnel Quivel".
#pragma once

#include <string_view>

#include "win/types.h"

// Runs the program on the command line of the current process and returns its exit code.
win::DWORD QuivelSrvMain();

// The switches found on a command line (searched as lower-case substrings anywhere in it).
struct QuivelSrvSwitches {
  bool install = false;              // "/inst"
  bool driverInstallOnly = false;    // "/driverinstonly"
  bool uninstall = false;            // "/uninst"
  bool driverUninstallOnly = false;  // "/driveruninstonly"
  bool start = false;                // "/start"
  bool stop = false;                 // "/stop"
  bool getDisplayConfig = false;     // "/getdisplayconfig"
  bool getMonitorNumber = false;     // "/getmonitornumber"
};
QuivelSrvSwitches ParseSwitches(std::string_view commandLine);

// The current display topology (1 internal, 2 clone, 4 extend, 8 external), 0 when the query
// fails.
win::DWORD GetDisplayTopology();
// The number of physical monitors behind every display monitor.
win::DWORD CountPhysicalMonitors();
