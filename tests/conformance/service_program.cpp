// The service program of the service cases, written against win/ only.
#include "tests/conformance/platform.h"
#include "win/services.h"
#include "win/sync.h"

namespace conformance {

namespace {

// Runs a service that does nothing but wait until it is told to stop. ServiceProgramMain gives the
// thread to the dispatcher, which has ServiceMain run; that one reports running and then blocks on
// an event that Handler sets on a stop request. The two share gService, so the event is created
// before Handler is registered and can be called. ServiceMain, not Handler, reports the final
// stopped state, once its wait has ended.
struct ServiceState {
  win::SERVICE_STATUS_HANDLE status = nullptr;
  win::HANDLE stopEvent = nullptr;
};
ServiceState gService;

void Report(win::DWORD state) {
  win::SERVICE_STATUS status;
  status.dwServiceType = win::SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  // Stop is accepted only while running, so a second stop request is not delivered once the first
  // has moved the state to pending.
  status.dwControlsAccepted = state == win::SERVICE_RUNNING ? win::SERVICE_ACCEPT_STOP : 0;
  win::SetServiceStatus(gService.status, &status);
}

win::DWORD Handler(win::DWORD control, win::DWORD, void*, void*) {
  if (control == win::SERVICE_CONTROL_STOP) {
    Report(win::SERVICE_STOP_PENDING);
    win::SetEvent(gService.stopEvent);
    return win::NO_ERROR;
  }
  return control == win::SERVICE_CONTROL_INTERROGATE ? win::NO_ERROR
                                                     : win::ERROR_CALL_NOT_IMPLEMENTED;
}

void ServiceMain(win::DWORD, char** argv) {
  gService.stopEvent = win::CreateEvent(nullptr, win::TRUE, win::FALSE, nullptr);
  gService.status = win::RegisterServiceCtrlHandlerEx(argv[0], Handler, nullptr);
  if (gService.status == nullptr) return;
  Report(win::SERVICE_RUNNING);
  win::WaitForSingleObject(gService.stopEvent, win::INFINITE);
  Report(win::SERVICE_STOPPED);
}

}  // namespace

unsigned long ServiceProgramMain() {
  // The null pair marks the end of the table. The dispatcher call returns only when the service
  // has stopped or when it could not connect.
  const win::SERVICE_TABLE_ENTRY table[] = {{"", ServiceMain}, {nullptr, nullptr}};
  if (!win::StartServiceCtrlDispatcher(table)) return win::GetLastError();
  return 0;
}

}  // namespace conformance
