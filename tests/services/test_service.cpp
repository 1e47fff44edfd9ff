#include "tests/services/test_service.h"

#include <cstring>
#include <map>

#include "sim/registry/registry.h"
#include "sim/services/services.h"
#include "win/display.h"
#include "win/power.h"
#include "win/process.h"
#include "win/sync.h"

namespace testsvc {

namespace {

std::mutex gMu;
// Keyed by lower-cased name. Each State sits behind its own pointer, so the address given to the
// control handler stays the same while other services are added.
std::map<std::string, std::unique_ptr<State>> gServices;
std::map<win::DWORD, win::DWORD> gDispatcherThreads;  // process id -> dispatcher thread id

void Report(State& s, win::DWORD state, win::DWORD accepts, win::DWORD checkPoint = 0,
            win::DWORD waitHint = 0, win::DWORD exitCode = 0) {
  win::SERVICE_STATUS st;
  st.dwServiceType = win::SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = state;
  st.dwControlsAccepted = accepts;
  st.dwCheckPoint = checkPoint;
  st.dwWaitHint = waitHint;
  st.dwWin32ExitCode = exitCode;
  win::SetServiceStatus(s.status, &st);
}

// How long the event data of a control is, by its own length fields.
std::size_t DataLength(win::DWORD control, win::DWORD eventType, const void* data) {
  if (data == nullptr) return 0;
  const auto* bytes = static_cast<const win::BYTE*>(data);
  win::DWORD n = 0;
  if (control == win::SERVICE_CONTROL_POWEREVENT && eventType == win::PBT_POWERSETTINGCHANGE) {
    // The length follows the 16-byte setting GUID and counts only the data, so the header size is
    // added: a 4-byte value gives the header plus 4.
    std::memcpy(&n, bytes + 16, sizeof n);
    return win::kPowerBroadcastSettingHeaderSize + n;
  }
  if (control == win::SERVICE_CONTROL_DEVICEEVENT) {
    // Here the first field already counts the whole record, so nothing is added.
    std::memcpy(&n, bytes, sizeof n);
    return n;
  }
  return 0;
}

win::DWORD Handler(win::DWORD control, win::DWORD eventType, void* data, void* context) {
  State& s = *static_cast<State*>(context);
  {
    std::lock_guard lock(s.mu);
    s.inHandler++;
    s.maxInHandler = std::max(s.maxInHandler, s.inHandler);
    Handled h;
    h.control = control;
    h.eventType = eventType;
    const auto* bytes = static_cast<const win::BYTE*>(data);
    h.data.assign(bytes, bytes + DataLength(control, eventType, data));
    h.threadId = win::GetCurrentThreadId();
    s.handled.push_back(std::move(h));
  }
  win::DWORD result = win::NO_ERROR;
  const win::DWORD accepts = s.behaviour.accepts;
  switch (control) {
    case win::SERVICE_CONTROL_STOP:
    case win::SERVICE_CONTROL_SHUTDOWN:
    case win::SERVICE_CONTROL_PRESHUTDOWN:
      Report(s, win::SERVICE_STOP_PENDING, accepts, 1, 5000);
      win::SetEvent(s.stopEvent);
      break;
    case win::SERVICE_CONTROL_PAUSE:
      Report(s, win::SERVICE_PAUSED, accepts);
      break;
    case win::SERVICE_CONTROL_CONTINUE:
      Report(s, win::SERVICE_RUNNING, accepts);
      break;
    case kSleepControl:
      win::Sleep(100);
      break;
    case kHangControl:
      win::Sleep(win::INFINITE);
      break;
    case kRegisterControl: {
      const win::GUID* settings[] = {&win::GUID_LIDSWITCH_STATE_CHANGE, &win::GUID_LIDCLOSE_ACTION,
                                     &win::GUID_BATTERY_PERCENTAGE_REMAINING};
      std::vector<win::DWORD> errors;
      for (int i = 0; i < 3; ++i) {
        s.notify[i] = win::RegisterPowerSettingNotification(s.status, settings[i],
                                                            win::DEVICE_NOTIFY_SERVICE_HANDLE);
        errors.push_back(s.notify[i] != nullptr ? 0 : win::GetLastError());
      }
      win::DEV_BROADCAST_DEVICEINTERFACE filter;
      filter.dbcc_size = sizeof filter;
      filter.dbcc_devicetype = win::DBT_DEVTYP_DEVICEINTERFACE;
      filter.dbcc_classguid = win::GUID_DEVINTERFACE_MONITOR;
      s.notify[3] =
          win::RegisterDeviceNotification(s.status, &filter, win::DEVICE_NOTIFY_SERVICE_HANDLE);
      errors.push_back(s.notify[3] != nullptr ? 0 : win::GetLastError());
      std::lock_guard lock(s.mu);
      s.notifyErrors = errors;
      break;
    }
    case kUnregisterControl:
      for (int i = 0; i < 3; ++i) {
        if (s.notify[i] != nullptr) {
          win::UnregisterPowerSettingNotification(static_cast<win::HPOWERNOTIFY>(s.notify[i]));
        }
      }
      if (s.notify[3] != nullptr) {
        win::UnregisterDeviceNotification(static_cast<win::HDEVNOTIFY>(s.notify[3]));
      }
      break;
    case kRefusedControl:
      result = win::ERROR_CALL_NOT_IMPLEMENTED;
      break;
    default:
      break;
  }
  std::lock_guard lock(s.mu);
  s.inHandler--;
  return result;
}

void ServiceMain(win::DWORD argc, char** argv) {
  State& s = Service(argv[0]);
  {
    std::lock_guard lock(s.mu);
    s.args.assign(argv, argv + argc);
    s.mainThreadId = win::GetCurrentThreadId();
    // Taken while s.mu is held, so no code may lock a State's mu while holding gMu. Service keeps
    // to this by releasing gMu before it returns.
    std::lock_guard g(gMu);
    s.dispatcherThreadId = gDispatcherThreads[win::GetCurrentProcessId()];
  }
  // Created before the handler is registered, because a stop control may arrive from then on and
  // sets this event.
  s.stopEvent = win::CreateEvent(nullptr, win::TRUE, win::FALSE, nullptr);
  s.status = win::RegisterServiceCtrlHandlerEx(argv[0], Handler, &s);
  if (s.status == nullptr) {
    s.registerError = win::GetLastError();
    return;
  }
  Report(s, win::SERVICE_START_PENDING, 0, 1, 3000);
  if (s.behaviour.stayStartPending) {
    win::WaitForSingleObject(s.stopEvent, win::INFINITE);
  } else {
    Report(s, win::SERVICE_RUNNING, s.behaviour.accepts);
    win::WaitForSingleObject(s.stopEvent, win::INFINITE);
  }
  if (s.behaviour.stopDelayMs != 0) win::Sleep(s.behaviour.stopDelayMs);
  Report(s, win::SERVICE_STOPPED, s.behaviour.accepts, 0, 0, s.behaviour.exitCode);
  {
    std::lock_guard lock(s.mu);
    s.ranAfterStopped = true;
  }
  win::CloseHandle(s.stopEvent);
}

}  // namespace

State& Service(const std::string& name) {
  std::lock_guard lock(gMu);
  auto& slot = gServices[sim::Lower(name)];
  if (!slot) slot = std::make_unique<State>();
  return *slot;
}

void Reset() {
  // References that Service returned earlier are dead after this, so no service may still be
  // running.
  std::lock_guard lock(gMu);
  gServices.clear();
  gDispatcherThreads.clear();
}

win::DWORD ProgramMain() {
  {
    std::lock_guard lock(gMu);
    // Has to be stored before the dispatcher starts, since ServiceMain looks it up by process id.
    gDispatcherThreads[win::GetCurrentProcessId()] = win::GetCurrentThreadId();
  }
  const win::SERVICE_TABLE_ENTRY table[] = {{"TestSvc", ServiceMain}, {nullptr, nullptr}};
  if (!win::StartServiceCtrlDispatcher(table)) return 1;
  return 0;
}

void Install(sim::Machine& machine) {
  machine.RegisterProgram(kProgram, ProgramMain);
}

void AddToRegistry(sim::Machine& machine, const std::string& name, const std::string& account) {
  const std::string key = std::string(sim::kServicesKey) + "\\" + name;
  auto& reg = machine.registry();
  reg.SetDword(key, "Type", win::SERVICE_WIN32_OWN_PROCESS);
  reg.SetDword(key, "Start", win::SERVICE_DEMAND_START);
  reg.SetDword(key, "ErrorControl", win::SERVICE_ERROR_NORMAL);
  reg.SetString(key, "ImagePath", kImagePath, 2);
  reg.SetString(key, "DisplayName", name + " display");
  reg.SetString(key, "ObjectName", account);
}

}  // namespace testsvc
