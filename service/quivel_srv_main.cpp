/*
 * Turns the command line into one action and its exit code. QuivelSrvMain first creates the
 * process-wide objects and initialises COM, then RunProgram parses the switches and runs the first
 * one that matches. Without a switch it hands the thread to the service dispatcher, which calls
 * ServiceMain. The two display queries return their result as the exit code, where the other
 * actions return 0 or 1.
 */
#include "service/quivel_srv_main.h"

#include <string>
#include <vector>

#include "probes/zentra_pm_svc.h"
#include "service/installer.h"
#include "service/service_main.h"
#include "win/com.h"
#include "win/display.h"
#include "win/process.h"
#include "win/services.h"

namespace {

win::DWORD ExitCodeOf(bool success) {
  return success ? 0 : 1;
}

win::BOOL CountMonitor(win::HMONITOR monitor, win::HDC /*dc*/, win::RECT* /*rect*/,
                       win::LPARAM data) {
  win::DWORD physical = 0;
  if (win::GetNumberOfPhysicalMonitorsFromHMONITOR(monitor, &physical) == win::FALSE) {
    // A monitor that cannot be queried adds nothing, and returning TRUE below lets the enumeration
    // go on to the next one.
    physical = 0;
  }
  *reinterpret_cast<win::DWORD*>(data) += physical;
  return win::TRUE;
}

win::DWORD RunProgram() {
  if (win::GetModuleHandle(nullptr) == nullptr) {
    win::WriteStdout("Fatal Error: GetModuleHandle failed\n");
    return 1;
  }

  const QuivelSrvSwitches switches = ParseSwitches(win::GetCommandLine());
  // The order decides when several switches are given: with /inst and /stop together only the
  // installation runs.
  if (switches.install) return ExitCodeOf(Install());
  if (switches.driverInstallOnly) return ExitCodeOf(InstallDriver());
  if (switches.uninstall) return ExitCodeOf(Uninstall());
  if (switches.driverUninstallOnly) return ExitCodeOf(UninstallDriver());
  if (switches.start) return ExitCodeOf(StartQuivelService());
  if (switches.stop) return ExitCodeOf(StopQuivelService());
  if (switches.getDisplayConfig) return GetDisplayTopology();
  if (switches.getMonitorNumber) return CountPhysicalMonitors();

  // The dispatcher finds the end of the table by the entry of null pointers.
  const win::SERVICE_TABLE_ENTRY table[] = {{kQuivelServiceName, &ServiceMain}, {nullptr, nullptr}};
  // Blocks until the service has stopped. It fails when the program was not started by the service
  // manager, for example from a console without a switch.
  if (win::StartServiceCtrlDispatcher(table) == win::FALSE) {
    win::WriteStdout("StartServiceCtrlDispatcher failed\n");
    return 1;
  }
  return 0;
}

}  // namespace

QuivelSrvSwitches ParseSwitches(std::string_view commandLine) {
  std::string lower(commandLine);
  for (char& c : lower) {
    // Only the letters A to Z are folded, which is enough for the switch words and independent of
    // the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const auto has = [&lower](std::string_view word) {
    return lower.find(word) != std::string::npos;
  };
  QuivelSrvSwitches switches;
  // The slash is part of each word, so /uninst and /driverinstonly do not also match /inst.
  switches.install = has("/inst");
  switches.driverInstallOnly = has("/driverinstonly");
  switches.uninstall = has("/uninst");
  switches.driverUninstallOnly = has("/driveruninstonly");
  switches.start = has("/start");
  switches.stop = has("/stop");
  switches.getDisplayConfig = has("/getdisplayconfig");
  switches.getMonitorNumber = has("/getmonitornumber");
  return switches;
}

win::DWORD GetDisplayTopology() {
  win::UINT pathCount = 0;
  win::UINT modeCount = 0;
  // The sizes are asked for all paths, a superset of the current ones, so the buffers have room
  // for the narrower query below.
  win::GetDisplayConfigBufferSizes(win::QDC_ALL_PATHS, &pathCount, &modeCount);
  std::vector<win::DISPLAYCONFIG_PATH_INFO> paths(pathCount);
  std::vector<win::DISPLAYCONFIG_MODE_INFO> modes(modeCount);
  win::DWORD topology = 0;
  // The topology is delivered only for QDC_DATABASE_CURRENT, which is why this query uses another
  // flag than the size request.
  const win::LONG result = win::QueryDisplayConfig(
      win::QDC_DATABASE_CURRENT, &pathCount, paths.data(), &modeCount, modes.data(), &topology);
  return result == static_cast<win::LONG>(win::ERROR_SUCCESS) ? topology : 0;
}

win::DWORD CountPhysicalMonitors() {
  win::DWORD count = 0;
  // The address of count travels through the callback's data argument; the enumeration finishes
  // before this function returns, so the local stays valid.
  win::EnumDisplayMonitors(nullptr, nullptr, &CountMonitor, reinterpret_cast<win::LPARAM>(&count));
  return count;
}

win::DWORD QuivelSrvMain() {
  // Created with the process, before anything else runs: the service stop event and the watch
  // on the Zentra PM notification key.
  CServiceState::Instance();
  CKelvoZentraPMSvcEvent::Instance();

  // Declared before the call so that COM stays initialised on this thread until RunProgram has
  // returned.
  win::ScopedComInit com(win::COINIT_APARTMENTTHREADED);
  return RunProgram();
}
