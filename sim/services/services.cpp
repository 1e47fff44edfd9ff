// The service control manager: construction, the control side (the list, starts and controls
// sent from outside, a boot, a shutdown, a power loss, a driver's held stop, the dump) and what
// the other areas ask of it.
#include "sim/services/services_impl.h"

#include "base/format.h"
#include "sim/kernel/case_fold.h"
#include "sim/registry/registry.h"

namespace sim {

using namespace services_internal;

namespace {

// Texts for Dump; a state outside the known ones gives "unknown".
const char* StateName(DWORD state) {
  switch (state) {
    case win::SERVICE_STOPPED:
      return "stopped";
    case win::SERVICE_START_PENDING:
      return "start pending";
    case win::SERVICE_STOP_PENDING:
      return "stop pending";
    case win::SERVICE_RUNNING:
      return "running";
    case win::SERVICE_CONTINUE_PENDING:
      return "continue pending";
    case win::SERVICE_PAUSE_PENDING:
      return "pause pending";
    case win::SERVICE_PAUSED:
      return "paused";
    default:
      return "unknown";
  }
}

std::string TypeName(DWORD type) {
  // The interactive flag only modifies a type, so it is masked off first: 0x110 becomes 0x10, "own
  // process". An unmatched type is printed with its full value, flag included.
  switch (type & ~win::SERVICE_INTERACTIVE_PROCESS) {
    case win::SERVICE_KERNEL_DRIVER:
      return "kernel driver";
    case win::SERVICE_FILE_SYSTEM_DRIVER:
      return "file system driver";
    case win::SERVICE_WIN32_OWN_PROCESS:
      return "own process";
    case win::SERVICE_WIN32_SHARE_PROCESS:
      return "shared process";
    default:
      return "type " + std::to_string(type);
  }
}

const char* StartName(DWORD start) {
  // Indexed by the start type, so the order must follow the SERVICE_*_START values from 0 to 4: 3
  // gives "demand start", while 5 is past SERVICE_DISABLED and gives "start ?".
  static const char* const kNames[] = {"boot start", "system start", "auto start", "demand start",
                                       "disabled"};
  return start <= win::SERVICE_DISABLED ? kNames[start] : "start ?";
}

// Joins what the registry says of a service with its run-time state. Everything is copied, so the
// result stays valid after the manager's lock is released.
ServiceInfo InfoOf(const Config& c, const Runtime& rt) {
  ServiceInfo info;
  info.name = c.name;
  info.displayName = c.displayName;
  info.type = c.type;
  info.startType = c.startType;
  info.errorControl = c.errorControl;
  info.imagePath = c.imagePath;
  info.account = c.account;
  info.status = rt.status;
  info.processId = rt.pid;
  info.markedForDelete = rt.markedForDelete;
  return info;
}

}  // namespace

// ---- Construction -----------------------------------------------------------------------------

ServiceManager::ServiceManager(Machine& machine)
    : machine_(machine), impl_(std::make_unique<Impl>(machine)) {}

// Defined here, where Impl is a complete type; the unique_ptr in the header could not destroy it
// there.
ServiceManager::~ServiceManager() = default;

// ---- Control side -----------------------------------------------------------------------------

std::vector<ServiceInfo> ServiceManager::List() const {
  std::lock_guard lock(impl_->mu);
  std::vector<ServiceInfo> out;
  for (const auto& sub : machine_.registry().SubKeys(std::string(kServicesKey))) {
    auto config = impl_->ReadConfig(sub);
    // A subkey that yields no configuration is not a service and is left out.
    if (!config) continue;
    out.push_back(InfoOf(*config, impl_->RuntimeLocked(*config)));
  }
  return out;
}

// Walks only the run-time records, so a service without one is missing here although List shows
// it. Each record is refreshed before its state is read, which changes it even in this const
// method.
std::vector<std::pair<std::string, DWORD>> ServiceManager::RunStates() const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::pair<std::string, DWORD>> states;
  for (auto& [key, rt] : impl_->runtimes) {
    impl_->RefreshLocked(rt);
    states.emplace_back(key, rt.status.dwCurrentState);
  }
  return states;
}

std::optional<ServiceInfo> ServiceManager::Find(const std::string& name) const {
  std::lock_guard lock(impl_->mu);
  auto config = impl_->ConfigForControlSide(name);
  if (!config) return std::nullopt;
  // The caller may have spelled the name in another case than the registry key, so the key's own
  // spelling is reported.
  config->name = impl_->KeyName(name);
  return InfoOf(*config, impl_->RuntimeLocked(*config));
}

// Cursor 0 asks for everything still kept; the moved cursor is thrown away.
std::vector<ServiceStatusReport> ServiceManager::Reports(const std::string& name) const {
  std::uint64_t from = 0;
  return ReportsSince(name, from);
}

std::vector<ServiceStatusReport> ServiceManager::ReportsSince(const std::string& name,
                                                              std::uint64_t& cursor) const {
  std::lock_guard lock(impl_->mu);
  // Run-time records are keyed by folded name, so the lookup ignores case. Without a record the
  // result is empty and the cursor stays where it was.
  Runtime* rt = impl_->FindRuntimeLocked(FoldName(name));
  if (rt == nullptr) return {};
  return rt->reports.Since(cursor);
}

// Taken before an action and then passed to ReportsSince as the cursor, this number yields only
// the reports that the action caused or that came after it.
std::uint64_t ServiceManager::ReportsEnd(const std::string& name) const {
  std::lock_guard lock(impl_->mu);
  Runtime* rt = impl_->FindRuntimeLocked(FoldName(name));
  return rt != nullptr ? rt->reports.End() : 0;
}

std::vector<ServiceControlRecord> ServiceManager::Controls(const std::string& name) const {
  std::lock_guard lock(impl_->mu);
  Runtime* rt = impl_->FindRuntimeLocked(FoldName(name));
  return rt != nullptr ? rt->controls.All() : std::vector<ServiceControlRecord>{};
}

// Only the error code of StartLocked's result is returned. The lock is taken here, so callers must
// not hold it.
DWORD ServiceManager::Start(const std::string& name, const std::vector<std::string>& args) {
  std::lock_guard lock(impl_->mu);
  auto config = impl_->ConfigForControlSide(name);
  if (!config) return win::ERROR_SERVICE_DOES_NOT_EXIST;
  return impl_->StartLocked(*config, impl_->RuntimeLocked(*config), args).error;
}

// Checks the control against the service's state, then either lets the driver path answer or
// queues it for the handler. For a service with a process NO_ERROR means queued, not handled;
// SendControlAndWait is the one that waits.
DWORD ServiceManager::SendControl(const std::string& name, DWORD control, DWORD eventType,
                                  const std::vector<win::BYTE>& data) {
  std::lock_guard lock(impl_->mu);
  auto config = impl_->ConfigForControlSide(name);
  if (!config) return win::ERROR_SERVICE_DOES_NOT_EXIST;
  Runtime& rt = impl_->RuntimeLocked(*config);
  const bool program = IsProgramControl(control);
  if (control == win::SERVICE_CONTROL_DEVICEEVENT) {
    // Device events need no acceptance, only a running handler.
    if (rt.status.dwCurrentState == win::SERVICE_STOPPED) return win::ERROR_SERVICE_NOT_ACTIVE;
    // Drivers have no handler queue to deliver a device event to.
    if (IsDriverType(config->type)) return win::ERROR_INVALID_SERVICE_CONTROL;
  } else if (DWORD error = impl_->CheckControlLocked(*config, rt, control, program);
             error != win::NO_ERROR) {
    return error;
  }
  // A driver is answered on the spot, so this must come before the tests on the instance, which
  // concern the handler of a service process.
  if (IsDriverType(config->type)) return impl_->DriverControlLocked(rt, control);
  Instance* inst = rt.instance.get();
  // The control needs someone to take it: a connected dispatcher that has not finished, an
  // instance that has not stopped and a registered handler. Otherwise it would sit in a queue
  // nobody reads.
  if (inst == nullptr || !inst->connected || inst->dispatcherDone || inst->stopped ||
      inst->handler == nullptr) {
    return win::ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  }
  // The final false asks for no completion to wait on, in contrast to SendControlAndWait.
  impl_->QueueLocked(*inst, control, eventType, data, false);
  return win::NO_ERROR;
}

// Works in three steps: queue the control under the lock, run the machine with the lock released
// until there is an answer, then lock again to read the outcome.
DWORD ServiceManager::SendControlAndWait(const std::string& name, DWORD control) {
  // Shared ownership keeps the request and the instance alive while the lock is released;
  // PowerLost, for one, drops the manager's own reference to the instance.
  std::shared_ptr<Request> req;
  std::shared_ptr<Instance> inst;
  {
    std::lock_guard lock(impl_->mu);
    auto config = impl_->ConfigForControlSide(name);
    if (!config) return win::ERROR_SERVICE_DOES_NOT_EXIST;
    // System controls such as shutdown or device events are refused here; they go through
    // SendControl or Broadcast.
    if (!IsProgramControl(control)) return win::ERROR_INVALID_PARAMETER;
    Runtime& rt = impl_->RuntimeLocked(*config);
    if (DWORD error = impl_->CheckControlLocked(*config, rt, control, true);
        error != win::NO_ERROR) {
      return error;
    }
    if (IsDriverType(config->type)) return impl_->DriverControlLocked(rt, control);
    inst = rt.instance;
    if (inst == nullptr || !inst->connected || inst->dispatcherDone || inst->stopped ||
        inst->handler == nullptr) {
      return win::ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    }
    req = impl_->QueueLocked(*inst, control, 0, {}, true);
  }
  auto answered = [&] {
    {
      // The manager's lock is released before the machine's is taken, so the predicate does not
      // hold both at once.
      std::lock_guard lock(impl_->mu);
      if (req->completed) return true;
    }
    auto kernel = machine_.Lock();
    // A process that has ended can no longer return from its handler, so waiting for the full
    // limit would be pointless.
    return inst->processObject->ended;
  };
  // The manager's lock must be free here: the predicate takes it, and so does a service that
  // reports its status while the machine runs.
  machine_.RunUntil(answered, kServiceTimeout);
  std::lock_guard lock(impl_->mu);
  // Checked before the process, so a handler that returned and whose process then ended still
  // gives its own result.
  if (req->completed) return req->result;
  auto kernel = machine_.Lock();
  // Without an answer, an ended process is told apart from a handler that is merely still running.
  return inst->processObject->ended ? win::ERROR_SERVICE_NOT_ACTIVE
                                    : win::ERROR_SERVICE_REQUEST_TIMEOUT;
}

Ticks ServiceManager::HandlerTimeLimit() {
  return kServiceTimeout;
}

// Only queues the notices; the machine has to run afterwards for the handlers to see them. The
// same holds for Shutdown.
int ServiceManager::PreShutdown() {
  return Broadcast(win::SERVICE_CONTROL_PRESHUTDOWN, 0, win::SERVICE_ACCEPT_PRESHUTDOWN);
}

int ServiceManager::Shutdown() {
  return Broadcast(win::SERVICE_CONTROL_SHUTDOWN, 0, win::SERVICE_ACCEPT_SHUTDOWN);
}

void ServiceManager::PowerLost() {
  std::lock_guard lock(impl_->mu);
  for (auto& [key, rt] : impl_->runtimes) {
    if (rt.instance) {
      // Others may still hold this instance, so it is marked finished and its queued requests are
      // failed before the manager lets go of it. A waiting SendControlAndWait then gets its
      // answer.
      rt.instance->dispatcherDone = true;
      impl_->FailQueueLocked(*rt.instance, win::ERROR_SERVICE_NOT_ACTIVE);
    }
    rt.instance.reset();
    rt.pid = 0;
    // The type is read again from the registry; if the service's key no longer gives a
    // configuration, the last known type is kept.
    const auto config = impl_->ReadConfig(rt.name);
    rt.status = Impl::NeverStarted(config ? config->type : rt.status.dwServiceType);
  }
  // The records stay in the map, but handles opened before the power loss must not resolve to them
  // any longer.
  impl_->statusHandles.clear();
  impl_->handles.clear();
}

// The start order is worked out under the lock and the services are started after it is released,
// because Start takes the lock itself and the services call the manager while the machine settles.
void ServiceManager::Boot() {
  std::vector<std::string> order;
  {
    std::lock_guard lock(impl_->mu);
    Registry& reg = machine_.registry();
    std::vector<Config> configs;
    for (const auto& sub : reg.SubKeys(std::string(kServicesKey))) {
      auto config = impl_->ReadConfig(sub);
      if (!config) continue;
      // A missing DeleteFlag counts as 0. For a marked service the run-time record is erased
      // together with the key, so a later service of the same name does not inherit its state.
      if (reg.GetDword(Impl::KeyPath(sub), "DeleteFlag").value_or(0) != 0) {
        reg.DeleteKeyTree(Impl::KeyPath(sub));
        impl_->runtimes.erase(Lower(sub));
        continue;
      }
      configs.push_back(*config);
    }
    // One pass per start type over the same list keeps the registry order within each type: A
    // automatic, B boot and C automatic start as B, A, C. Demand-start and disabled services match
    // no pass.
    for (const DWORD startType :
         {win::SERVICE_BOOT_START, win::SERVICE_SYSTEM_START, win::SERVICE_AUTO_START}) {
      for (const Config& config : configs) {
        if (config.startType == startType) order.push_back(config.name);
      }
    }
  }
  // A start that fails (a missing image) leaves the service stopped, as Windows does after
  // logging it; the boot goes on with the next one.
  for (const std::string& name : order) {
    Start(name);
    // Lets the service just started run until the machine is idle, so the next one finds it as far
    // along as it gets.
    machine_.Settle();
  }
}

// Only sets the flag. Releasing the hold does not complete a stop that is already pending;
// FinishDriverStop does that.
DWORD ServiceManager::HoldDriverStop(const std::string& name, bool hold) {
  std::lock_guard lock(impl_->mu);
  auto config = impl_->ConfigForControlSide(name);
  if (!config) return win::ERROR_SERVICE_DOES_NOT_EXIST;
  if (!IsDriverType(config->type)) return win::ERROR_INVALID_SERVICE_CONTROL;
  impl_->RuntimeLocked(*config).holdDriverStop = hold;
  return win::NO_ERROR;
}

DWORD ServiceManager::FinishDriverStop(const std::string& name) {
  std::lock_guard lock(impl_->mu);
  auto config = impl_->ConfigForControlSide(name);
  if (!config) return win::ERROR_SERVICE_DOES_NOT_EXIST;
  if (!IsDriverType(config->type)) return win::ERROR_INVALID_SERVICE_CONTROL;
  Runtime& rt = impl_->RuntimeLocked(*config);
  // Only a pending stop can be finished; a running or already stopped driver gives
  // ERROR_SERVICE_NOT_ACTIVE.
  if (rt.status.dwCurrentState != win::SERVICE_STOP_PENDING) return win::ERROR_SERVICE_NOT_ACTIVE;
  rt.status.dwCurrentState = win::SERVICE_STOPPED;
  rt.status.dwCheckPoint = 0;
  rt.status.dwWaitHint = 0;
  // Recorded after the status fields are set, so the report shows the stopped state with the
  // checkpoint and wait hint cleared.
  impl_->RecordReportLocked(rt);
  // Comes after the state change, since a service marked for deletion can go only once it has
  // stopped. The record is not used past this call.
  impl_->MaybeDeleteLocked(FoldName(config->name));
  return win::NO_ERROR;
}

// List takes and releases the lock, so the text is built from copies. A stopped service that
// failed with its own code reads like "Foo: own process, demand start, stopped (exit code 1066,
// service code 7)".
std::string ServiceManager::Dump() const {
  std::string out;
  for (const auto& s : List()) {
    out += s.name + ": " + TypeName(s.type) + ", " + StartName(s.startType) + ", " +
           StateName(s.status.dwCurrentState);
    // Accepted controls matter only while a service is not stopped, and the exit code only once it
    // is; a stopped service with exit code 0 gets neither.
    if (s.status.dwCurrentState != win::SERVICE_STOPPED) {
      out += " (accepts " + base::Hex(s.status.dwControlsAccepted) + ")";
    } else if (s.status.dwWin32ExitCode != 0) {
      out += " (exit code " + std::to_string(s.status.dwWin32ExitCode);
      if (s.status.dwWin32ExitCode == win::ERROR_SERVICE_SPECIFIC_ERROR) {
        out += ", service code " + std::to_string(s.status.dwServiceSpecificExitCode);
      }
      out += ")";
    }
    if (s.markedForDelete) out += ", marked for delete";
    out += "\n";
  }
  return out;
}

// ---- For the other areas ----------------------------------------------------------------------

bool ServiceManager::IsServiceRecipient(win::HANDLE recipient) const {
  std::lock_guard lock(impl_->mu);
  auto inst = impl_->InstanceOfStatusHandleLocked(recipient);
  // A weaker test than PostToRecipient makes: true does not promise that a post will be accepted,
  // as the instance may have stopped or have no handler.
  return inst != nullptr && !inst->dispatcherDone;
}

bool ServiceManager::PostToRecipient(win::HANDLE recipient, DWORD control, DWORD eventType,
                                     const std::vector<win::BYTE>& data) {
  std::lock_guard lock(impl_->mu);
  auto inst = impl_->InstanceOfStatusHandleLocked(recipient);
  if (inst == nullptr) return false;
  // Refreshed first, so the tests below judge the service's present state and not what was last
  // recorded.
  if (Runtime* rt = impl_->FindRuntimeLocked(inst->key)) impl_->RefreshLocked(*rt);
  if (!inst->connected || inst->dispatcherDone || inst->stopped || inst->handler == nullptr) {
    return false;
  }
  impl_->QueueLocked(*inst, control, eventType, data, false);
  return true;
}

// Queues the control for each service that passes all the tests and counts those, not the handlers
// that have run.
int ServiceManager::Broadcast(DWORD control, DWORD eventType, DWORD acceptFlag,
                              const std::vector<win::BYTE>& data) {
  std::lock_guard lock(impl_->mu);
  impl_->RefreshAllLocked();
  int told = 0;
  for (auto& [key, rt] : impl_->runtimes) {
    Instance* inst = rt.instance.get();
    if (inst == nullptr || !inst->connected || inst->dispatcherDone || inst->stopped ||
        inst->handler == nullptr) {
      continue;
    }
    if (rt.status.dwCurrentState == win::SERVICE_STOPPED) continue;
    // One shared bit is enough to match, so an acceptFlag of 0 reaches no service.
    if ((rt.status.dwControlsAccepted & acceptFlag) == 0) continue;
    impl_->QueueLocked(*inst, control, eventType, data, false);
    ++told;
  }
  return told;
}

}  // namespace sim
