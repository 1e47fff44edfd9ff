// The service half of QuivelSrv: the service main routine, the control handler, the status
// reports and the start and stop order.
#pragma once

#include <atomic>

#include "win/display.h"
#include "win/power.h"
#include "win/services.h"
#include "win/sync.h"
#include "win/types.h"

// Accepted controls once the service has started: stop, pause and continue, shutdown, power
// events and pre-shutdown.
inline constexpr win::DWORD kQuivelAcceptedControls =
    win::SERVICE_ACCEPT_STOP | win::SERVICE_ACCEPT_PAUSE_CONTINUE | win::SERVICE_ACCEPT_SHUTDOWN |
    win::SERVICE_ACCEPT_POWEREVENT | win::SERVICE_ACCEPT_PRESHUTDOWN;

// The process-wide state of the service, created at process start.
struct CServiceState {
  CServiceState();
  static CServiceState& Instance();

  std::atomic<win::SERVICE_STATUS_HANDLE> statusHandle{nullptr};
  std::atomic<win::DWORD> running{0};
  std::atomic<win::DWORD> paused{0};
  // Manual reset and never reset: once signalled, the service is on its way out.
  win::ScopedHandle stopEvent;
  win::HPOWERNOTIFY lidSwitchNotify = nullptr;
  win::HPOWERNOTIFY lidActionNotify = nullptr;
  win::HPOWERNOTIFY batteryNotify = nullptr;
  win::HDEVNOTIFY monitorNotify = nullptr;
};

void ServiceMain(win::DWORD argc, char** argv);
win::DWORD ServiceControlHandler(win::DWORD control, win::DWORD eventType, void* eventData,
                                 void* context);
bool ReportServiceStatus(win::DWORD state, win::DWORD exitCode, win::DWORD checkPoint,
                         win::DWORD waitHint);
bool InitService();
void FinishService(win::DWORD exitCode);
void RegisterNotifications();
win::DWORD RegistryWatchThread(void* parameter);
