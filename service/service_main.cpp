#include "service/service_main.h"

#include <cstdio>

#include "engine/kelvo_event_observer.h"
#include "engine/quivel_logger.h"
#include "engine/security_software.h"
#include "engine/service_objects.h"
#include "probes/zentra_pm_svc.h"
#include "service/installer.h"
#include "service/os_version.h"
#include "service/quivel_srv_app.h"
#include "win/com.h"
#include "win/process.h"

namespace {

// The flag is cleared before the event is set, so a thread woken by the event already sees the
// service as not running.
void SignalStop(CServiceState& state) {
  state.running = 0;
  win::SetEvent(state.stopEvent.Get());
}

void LogSquattedName(const char* name) {
  QUIVEL_LOG(0,
             "%s belongs to another account and is not used (a name taken before the service "
             "first started cannot be taken back)",
             name);
}

}  // namespace

// Manual reset lets one signal release both ServiceMain and the registry watch thread; an
// auto-reset event would wake just one of them.
CServiceState::CServiceState()
    : stopEvent(win::CreateEvent(nullptr, win::TRUE, win::FALSE, nullptr)) {}

CServiceState& CServiceState::Instance() {
  return win::ProcessSingleton<CServiceState>();
}

// Returns false after a failed report, and by then the stop has been signalled: a service that
// cannot report its state shuts down. The last error is still that of SetServiceStatus.
bool ReportServiceStatus(win::DWORD state, win::DWORD exitCode, win::DWORD checkPoint,
                         win::DWORD waitHint) {
  CServiceState& service = CServiceState::Instance();
  win::SERVICE_STATUS status;
  status.dwServiceType = win::SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  // No controls are accepted while starting, so the manager sends no stop or pause before the
  // running state is reported.
  status.dwControlsAccepted = state == win::SERVICE_START_PENDING ? 0 : kQuivelAcceptedControls;
  status.dwWin32ExitCode = exitCode;
  status.dwServiceSpecificExitCode = 0;
  status.dwCheckPoint = checkPoint;
  status.dwWaitHint = waitHint;
  if (win::SetServiceStatus(service.statusHandle, &status) != win::FALSE) return true;

  const win::DWORD error = win::GetLastError();
  // The text takes 36 characters with its eight hexadecimal digits and line break, well within the
  // 64 bytes.
  char message[64];
  std::snprintf(message, sizeof(message), "SetServiceStatus failed: 0x%08x\n", error);
  win::WriteStdout(message);
  SignalStop(service);
  // Writing the message and setting the event may change the last error, and ServiceMain passes it
  // on as the service's exit code.
  win::SetLastError(error);
  return false;
}

win::DWORD ServiceControlHandler(win::DWORD control, win::DWORD eventType, void* eventData,
                                 void* /*context*/) {
  CServiceState& service = CServiceState::Instance();
  switch (control) {
    case win::SERVICE_CONTROL_STOP:
      ReportServiceStatus(win::SERVICE_STOP_PENDING, win::NO_ERROR, 1, 5000);
      // A stopped service can restore nothing later: the state ends now, as when the lid opens
      // (the machine is not sent to sleep). A sleep already decided and waiting out its pause
      // goes ahead at once: nobody would launch it once the service has gone.
      if (AppExists() && GetApp().action) {
        GetApp().action->LeaveQuivel();
        GetApp().action->LaunchPendingSleep();
      }
      SignalStop(service);
      break;
    case win::SERVICE_CONTROL_SHUTDOWN:
      ReportServiceStatus(win::SERVICE_STOP_PENDING, win::NO_ERROR, 1, 5000);
      // The machine is going off: no sleep is launched into its shutdown.
      if (AppExists() && GetApp().action) GetApp().action->DropPendingSleep();
      SignalStop(service);
      break;
    case win::SERVICE_CONTROL_PAUSE:
      if (service.running != 0 && service.paused == 0) {
        ReportServiceStatus(win::SERVICE_PAUSE_PENDING, win::NO_ERROR, 1, 1000);
        service.paused = 1;
        ReportServiceStatus(win::SERVICE_PAUSED, win::NO_ERROR, 0, 0);
      }
      break;
    case win::SERVICE_CONTROL_CONTINUE:
      if (service.running != 0 && service.paused != 0) {
        ReportServiceStatus(win::SERVICE_CONTINUE_PENDING, win::NO_ERROR, 1, 1000);
        service.paused = 0;
        ReportServiceStatus(win::SERVICE_RUNNING, win::NO_ERROR, 0, 0);
      }
      break;
    case win::SERVICE_CONTROL_DEVICEEVENT:
      if (AppExists() && GetApp().action) GetApp().action->OnDeviceEvent(eventType, eventData);
      break;
    case win::SERVICE_CONTROL_POWEREVENT:
      if (AppExists() && GetApp().action) GetApp().action->OnPowerEvent(eventType, eventData);
      break;
    case win::SERVICE_CONTROL_PRESHUTDOWN:
      ReportServiceStatus(win::SERVICE_STOP_PENDING, win::NO_ERROR, 1, 5000);
      if (AppExists() && GetApp().action) GetApp().action->DropPendingSleep();
      // The driver finds the security products' folders in the registry after the restart; the
      // inventory runs here, within the stop-pending wait hint, before the stop is signalled.
      RunSecurityInventory();
      SignalStop(service);
      break;
    case win::SERVICE_CONTROL_INTERROGATE:
      // The manager only asks for the last status, which it already has.
      break;
    default:
      // A control the service does not handle is refused as Windows expects, so that its
      // sender learns that nothing was done.
      return win::ERROR_CALL_NOT_IMPLEMENTED;
  }
  return win::NO_ERROR;
}

// The handles are kept in CServiceState so that FinishService can unregister them. A failed
// registration leaves its handle null and is not treated as an error.
void RegisterNotifications() {
  CServiceState& service = CServiceState::Instance();
  service.lidSwitchNotify = win::RegisterPowerSettingNotification(
      service.statusHandle, &win::GUID_LIDSWITCH_STATE_CHANGE, win::DEVICE_NOTIFY_SERVICE_HANDLE);
  service.lidActionNotify = win::RegisterPowerSettingNotification(
      service.statusHandle, &win::GUID_LIDCLOSE_ACTION, win::DEVICE_NOTIFY_SERVICE_HANDLE);
  service.batteryNotify = win::RegisterPowerSettingNotification(
      service.statusHandle, &win::GUID_BATTERY_PERCENTAGE_REMAINING,
      win::DEVICE_NOTIFY_SERVICE_HANDLE);

  win::DEV_BROADCAST_DEVICEINTERFACE filter;
  filter.dbcc_size = sizeof(filter);
  filter.dbcc_devicetype = win::DBT_DEVTYP_DEVICEINTERFACE;
  // Narrows the device notifications to the arrival and removal of monitors.
  filter.dbcc_classguid = win::GUID_DEVINTERFACE_MONITOR;
  service.monitorNotify = win::RegisterDeviceNotification(service.statusHandle, &filter,
                                                          win::DEVICE_NOTIFY_SERVICE_HANDLE);
}

win::DWORD RegistryWatchThread(void* /*parameter*/) {
  win::ScopedComInit com(win::COINIT_MULTITHREADED);
  CServiceState& service = CServiceState::Instance();
  CKelvoZentraPMSvcEvent& watcher = CKelvoZentraPMSvcEvent::Instance();
  // The order matters: when both are signalled, the wait reports the lowest index, so a stop wins
  // over a pending registry change.
  const win::HANDLE handles[2] = {service.stopEvent.Get(), watcher.changeEvent()};
  for (;;) {
    const win::DWORD result = win::WaitForMultipleObjects(2, handles, win::FALSE, win::INFINITE);
    // Index 1 is the change event. The stop event and a failed wait both end the thread.
    if (result != win::WAIT_OBJECT_0 + 1) break;
    const ZentraPMFlags changes = watcher.ReadChanges();
    CQuivelSrvApp& app = GetApp();
    if (app.action) app.action->OnZentraPMNotification(changes);
  }
  return 0;
}

bool InitService() {
  SetSquattedNameReporter(&LogSquattedName);
  // The lock event is made with the application object, the two state events here: the service
  // holds every global name it signals from its start on, before another account can take one.
  CQuivelSrvApp& app = GetApp();
  if (app.created == 0) return false;
  if (!IsSupportedWindows()) {
    UninstallDriver();
    return false;
  }
  static_cast<void>(win::ProcessSingleton<CKelvoEventObserver>());
  if (app.kelvoInitialized == 0) {
    app.kelvo->Initialize();
    app.kelvoInitialized = 1;
  }
  app.action->Run();
  RegisterNotifications();
  win::ScopedHandle watch(
      win::CreateThread(nullptr, 0, &RegistryWatchThread, nullptr, win::CREATE_SUSPENDED, nullptr));
  if (watch.IsValid()) {
    win::SetThreadPriority(watch.Get(), win::THREAD_PRIORITY_NORMAL);
    win::ResumeThread(watch.Get());
  }
  CServiceState::Instance().running = 1;
  return true;
}

// Also used after a failed start, so each part is tested before it is released: the application
// object, the worker thread, the notifications and the status handle may all be absent.
void FinishService(win::DWORD exitCode) {
  CServiceState& service = CServiceState::Instance();
  // Stopped is reported last: once it is, the dispatcher returns and the process may end under
  // this thread, so nothing may be left to do after it.
  if (AppExists()) {
    CQuivelSrvApp& app = GetApp();
    if (app.action && app.action->workerThread() != nullptr) {
      // This event belongs to the action and is separate from the service's stop event. The worker
      // must have ended before the notifications are taken down, and the wait has no time limit.
      win::SetEvent(app.action->stopEvent());
      win::WaitForSingleObject(app.action->workerThread(), win::INFINITE);
      app.action->ForgetWorkerThread();
    }
  }
  if (service.lidSwitchNotify != nullptr) {
    win::UnregisterPowerSettingNotification(service.lidSwitchNotify);
    service.lidSwitchNotify = nullptr;
  }
  if (service.lidActionNotify != nullptr) {
    win::UnregisterPowerSettingNotification(service.lidActionNotify);
    service.lidActionNotify = nullptr;
  }
  if (service.batteryNotify != nullptr) {
    win::UnregisterPowerSettingNotification(service.batteryNotify);
    service.batteryNotify = nullptr;
  }
  if (service.monitorNotify != nullptr) {
    win::UnregisterDeviceNotification(service.monitorNotify);
    service.monitorNotify = nullptr;
  }
  // Without a status handle the registration of the handler failed, and there is nothing to report
  // through.
  if (service.statusHandle != nullptr) {
    ReportServiceStatus(win::SERVICE_STOPPED, exitCode, 0, 0);
  }
}

void ServiceMain(win::DWORD /*argc*/, char** /*argv*/) {
  CServiceState& service = CServiceState::Instance();
  service.statusHandle =
      win::RegisterServiceCtrlHandlerEx(kQuivelServiceName, &ServiceControlHandler, nullptr);
  if (service.statusHandle == nullptr) {
    FinishService(win::GetLastError());
    return;
  }
  if (!ReportServiceStatus(win::SERVICE_START_PENDING, win::NO_ERROR, 1, 5000) ||
      !ReportServiceStatus(win::SERVICE_RUNNING, win::NO_ERROR, 0, 0)) {
    FinishService(win::GetLastError());
    return;
  }
  {
    // This thread's start-up work reaches WMI (the Kelvo control's bay check) and the audio
    // endpoints; in the model the rest of the service uses.
    win::ScopedComInit com(win::COINIT_MULTITHREADED);
    if (InitService()) win::WaitForSingleObject(service.stopEvent.Get(), win::INFINITE);
  }
  FinishService(win::NO_ERROR);
}
