/*
 * Simulates a service program together with its installation. InstallDbcService registers the
 * program, writes its image file and fills in the service's registry key. When the program runs,
 * KelvoDbcServiceMain passes ServiceMain to the dispatcher; ServiceMain reports running and then
 * waits on an event until Handler receives a stop control. The event and the status handle sit in
 * a per-process singleton because both functions need them.
 */
#include "sim/substitutes/kelvo_dbc_service.h"

#include "sim/files/filesystem.h"
#include "sim/kernel/machine.h"
#include "sim/registry/registry.h"
#include "sim/services/services.h"
#include "win/process.h"
#include "win/registry.h"
#include "win/services.h"
#include "win/sync.h"

namespace sim {

namespace {

// One service per process: the dispatcher's thread and the handler share these.
struct DbcState {
  win::SERVICE_STATUS_HANDLE status = nullptr;
  win::HANDLE stopEvent = nullptr;
};

DbcState& State() {
  return win::ProcessSingleton<DbcState>();
}

void Report(win::DWORD state) {
  win::SERVICE_STATUS status;
  status.dwServiceType = win::SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  // Stop is announced as accepted only while running; the pending and stopped states accept no
  // controls.
  status.dwControlsAccepted = state == win::SERVICE_RUNNING ? win::SERVICE_ACCEPT_STOP : 0;
  win::SetServiceStatus(State().status, &status);
}

win::DWORD Handler(win::DWORD control, win::DWORD, void*, void*) {
  if (control == win::SERVICE_CONTROL_STOP) {
    // Reported before the event is set, since ServiceMain may report SERVICE_STOPPED as soon as it
    // wakes and the pending state must not follow that.
    Report(win::SERVICE_STOP_PENDING);
    win::SetEvent(State().stopEvent);
    return win::NO_ERROR;
  }
  if (control == win::SERVICE_CONTROL_INTERROGATE) return win::NO_ERROR;
  if (control >= win::SERVICE_CONTROL_USER_FIRST && control <= win::SERVICE_CONTROL_USER_LAST) {
    return win::NO_ERROR;
  }
  return win::ERROR_CALL_NOT_IMPLEMENTED;
}

void ServiceMain(win::DWORD, char** argv) {
  // Created before the handler is registered, because a stop control can arrive from then on and
  // Handler signals this event. It is manual-reset and starts unsignalled.
  State().stopEvent = win::CreateEvent(nullptr, win::TRUE, win::FALSE, nullptr);
  State().status = win::RegisterServiceCtrlHandlerEx(argv[0], Handler, nullptr);
  if (State().status == nullptr) return;
  Report(win::SERVICE_RUNNING);
  win::WaitForSingleObject(State().stopEvent, win::INFINITE);
  Report(win::SERVICE_STOPPED);
}

}  // namespace

win::DWORD KelvoDbcServiceMain() {
  const win::SERVICE_TABLE_ENTRY table[] = {{"", ServiceMain}, {nullptr, nullptr}};
  if (!win::StartServiceCtrlDispatcher(table)) return win::GetLastError();
  return 0;
}

bool InstallDbcService(Machine& machine) {
  const std::string image =
      std::string("C:\\Program Files\\Varnel\\Kelvo\\").append(kDbcServiceFile);
  machine.RegisterProgram(std::string(kDbcServiceFile), [] { return KelvoDbcServiceMain(); });
  if (!machine.files().WriteFile(image, "service program\n")) return false;
  const std::string key = std::string(kServicesKey).append("\\").append(kDbcServiceName);
  auto& registry = machine.registry();
  // The chain stops at the first write that fails; values already written, the image file and the
  // program registration remain.
  return registry.SetDword(key, "Type", win::SERVICE_WIN32_OWN_PROCESS) &&
         registry.SetDword(key, "Start", win::SERVICE_DEMAND_START) &&
         registry.SetDword(key, "ErrorControl", win::SERVICE_ERROR_NORMAL) &&
         registry.SetString(key, "ImagePath", image, win::REG_EXPAND_SZ) &&
         registry.SetString(key, "ObjectName", "LocalSystem") &&
         registry.SetString(key, "TriggerProvider",
                            std::string("{").append(kDbcTriggerProvider).append("}"));
}

}  // namespace sim
