// The handle layer of the programs' service calls: the manager's and the services' handles with
// the rights they grant, and OpenSCManager, CreateService, OpenService, CloseServiceHandle,
// QueryServiceStatus(Ex), StartService, ControlService, ChangeServiceConfig and DeleteService.
#include "sim/services/services_impl.h"

#include <algorithm>
#include <cstring>

#include "sim/kernel/case_fold.h"
#include "sim/kernel/faults.h"
#include "sim/registry/registry.h"

namespace sim {

using namespace services_internal;

namespace {

// The interactive flag is taken off before the base type is compared, then refused for drivers. So
// 0x110 (own process, interactive) passes, while 0x101 (kernel driver, interactive) fails. The
// base must equal one type exactly: a mix such as 0x30 is refused.
bool ValidType(DWORD type) {
  const DWORD base = type & ~win::SERVICE_INTERACTIVE_PROCESS;
  if (base == win::SERVICE_KERNEL_DRIVER || base == win::SERVICE_FILE_SYSTEM_DRIVER) {
    return (type & win::SERVICE_INTERACTIVE_PROCESS) == 0;
  }
  return base == win::SERVICE_WIN32_OWN_PROCESS || base == win::SERVICE_WIN32_SHARE_PROCESS;
}

// Expects a type that ValidType has already accepted. Start types run from 0 (boot) to 4
// (disabled). 0 and 1 pass for drivers alone, 2 to 4 for either kind, and SERVICE_NO_CHANGE
// (0xFFFFFFFF) fails the first test, so callers must replace it beforehand.
bool ValidStartType(DWORD type, DWORD startType) {
  if (startType > win::SERVICE_DISABLED) return false;
  // Boot and system start are for drivers only.
  if (startType <= win::SERVICE_SYSTEM_START) return IsDriverType(type);
  return true;
}

// The right a handle needs to send a control.
DWORD RightFor(DWORD control) {
  switch (control) {
    case win::SERVICE_CONTROL_STOP:
      return win::SERVICE_STOP;
    case win::SERVICE_CONTROL_PAUSE:
    case win::SERVICE_CONTROL_CONTINUE:
    case win::SERVICE_CONTROL_PARAMCHANGE:
    case win::SERVICE_CONTROL_NETBINDADD:
    case win::SERVICE_CONTROL_NETBINDREMOVE:
    case win::SERVICE_CONTROL_NETBINDENABLE:
    case win::SERVICE_CONTROL_NETBINDDISABLE:
      return win::SERVICE_PAUSE_CONTINUE;
    case win::SERVICE_CONTROL_INTERROGATE:
      return win::SERVICE_INTERROGATE;
    // ControlService tests the code with IsProgramControl before it asks for the right, so a code
    // refused there never gets this far.
    default:
      return win::SERVICE_USER_DEFINED_CONTROL;
  }
}

// Turns generic rights into the service rights they stand for and keeps the specific bits already
// asked for. GENERIC_READ (0x80000000) becomes 0x2008D.
DWORD MapServiceAccess(DWORD access) {
  if (access & (win::GENERIC_ALL | win::MAXIMUM_ALLOWED)) access |= win::SERVICE_ALL_ACCESS;
  if (access & win::GENERIC_READ) {
    access |= win::READ_CONTROL | win::SERVICE_QUERY_CONFIG | win::SERVICE_QUERY_STATUS |
              win::SERVICE_INTERROGATE | win::SERVICE_ENUMERATE_DEPENDENTS;
  }
  if (access & win::GENERIC_WRITE) access |= win::READ_CONTROL | win::SERVICE_CHANGE_CONFIG;
  if (access & win::GENERIC_EXECUTE) {
    access |= win::READ_CONTROL | win::SERVICE_START | win::SERVICE_STOP |
              win::SERVICE_PAUSE_CONTINUE | win::SERVICE_USER_DEFINED_CONTROL;
  }
  // The top byte holds the generic bits and MAXIMUM_ALLOWED. It is cleared because a handle stores
  // specific rights, which later calls test bit by bit. GrantAccess therefore needs the original
  // mask as well.
  return access & 0x00FFFFFFu;
}

// A process that is neither an administrator nor SYSTEM may look at services but not start,
// stop, change, create or delete them, as Windows' default descriptors allow.
constexpr DWORD kUserServiceRights = win::READ_CONTROL | win::SERVICE_QUERY_CONFIG |
                                     win::SERVICE_QUERY_STATUS | win::SERVICE_ENUMERATE_DEPENDENTS |
                                     win::SERVICE_INTERROGATE | win::SERVICE_USER_DEFINED_CONTROL;
// SC_MANAGER_CONNECT has to stay in this set: MapManagerAccess adds it to each request, so without
// it an ordinary user's plain open would be refused.
constexpr DWORD kUserManagerRights = win::READ_CONTROL | win::SC_MANAGER_CONNECT |
                                     win::SC_MANAGER_ENUMERATE_SERVICE |
                                     win::SC_MANAGER_QUERY_LOCK_STATUS;

// Membership is judged by comparing SID strings, either as the token's user or among its groups.
bool IsPrivileged(const Token& token) {
  if (token.user == win::SID_LOCAL_SYSTEM) return true;
  return std::find(token.groups.begin(), token.groups.end(),
                   std::string(win::SID_BUILTIN_ADMINISTRATORS)) != token.groups.end();
}

// The rights a handle gets: all it asks for, or ERROR_ACCESS_DENIED when the caller may not
// have them; MAXIMUM_ALLOWED gives what the caller may have.
DWORD GrantAccess(DWORD asked, DWORD mapped, DWORD userRights, DWORD& granted) {
  if (IsPrivileged(CurrentProcess().token)) {
    granted = mapped;
    return win::NO_ERROR;
  }
  // Tested on the mask as asked, since mapping has already removed this bit. The request is cut
  // down to the user's rights here and does not fail, even if other rights were named beside it.
  if (asked & win::MAXIMUM_ALLOWED) {
    granted = mapped & userRights;
    return win::NO_ERROR;
  }
  // One right outside the user's set refuses the whole request. Asking for SERVICE_QUERY_STATUS |
  // SERVICE_START (0x14) fails because of 0x10, and granted stays as the caller set it.
  if ((mapped & ~userRights) != 0) return win::ERROR_ACCESS_DENIED;
  granted = mapped;
  return win::NO_ERROR;
}

DWORD MapManagerAccess(DWORD access) {
  if (access & (win::GENERIC_ALL | win::MAXIMUM_ALLOWED)) access |= win::SC_MANAGER_ALL_ACCESS;
  if (access & win::GENERIC_READ) {
    access |=
        win::READ_CONTROL | win::SC_MANAGER_ENUMERATE_SERVICE | win::SC_MANAGER_QUERY_LOCK_STATUS;
  }
  if (access & win::GENERIC_WRITE) {
    access |=
        win::READ_CONTROL | win::SC_MANAGER_CREATE_SERVICE | win::SC_MANAGER_MODIFY_BOOT_CONFIG;
  }
  if (access & win::GENERIC_EXECUTE) {
    access |= win::READ_CONTROL | win::SC_MANAGER_CONNECT | win::SC_MANAGER_LOCK;
  }
  // Each manager handle gets the connect right, even when the caller asks for 0: the result is
  // then 0x0001. As for services, the generic bits are dropped.
  return (access | win::SC_MANAGER_CONNECT) & 0x00FFFFFFu;
}

// The calling simulated process (aborts with a message outside one).
std::shared_ptr<Process> CallerProcess() {
  // Called for its check alone. It has to come first, because the next line dereferences the
  // current thread without a test.
  CurrentProcess();
  return Machine::CurrentThread()->process;
}

}  // namespace

// ---- Handles ----------------------------------------------------------------------------------

win::SC_HANDLE ServiceManager::Impl::AddHandleLocked(ScHandle h) {
  // Values go up by 4 and a closed one is not handed out again, so a stale handle fails its lookup
  // and cannot reach an entry added later. The caller holds mu.
  std::uintptr_t value = nextHandle;
  nextHandle += 4;
  handles.emplace(value, std::move(h));
  return reinterpret_cast<win::SC_HANDLE>(value);
}

// A handle belongs to the process that opened it: in another process the same value gives nullptr,
// just as an unknown one does. The pointer refers to the entry inside the table, so it must not be
// used once that entry is erased.
ScHandle* ServiceManager::Impl::LookupLocked(win::SC_HANDLE handle) {
  auto it = handles.find(reinterpret_cast<std::uintptr_t>(handle));
  if (it == handles.end()) return nullptr;
  if (it->second.owner.lock().get() != &CurrentProcess()) return nullptr;
  return &it->second;
}

// The shared gate of the calls that take a service handle. The order decides which error wins: bad
// handle, missing right, injected fault, then missing configuration. h and config may be relied on
// only after NO_ERROR. A right of 0 skips the access test, and a right of several bits needs them
// all.
DWORD ServiceManager::Impl::ServiceOfLocked(win::SC_HANDLE handle, DWORD right, const char* api,
                                            ScHandle*& h, std::optional<Config>& config) {
  h = LookupLocked(handle);
  if (h == nullptr || h->manager) return win::ERROR_INVALID_HANDLE;
  if (right != 0 && (h->granted & right) != right) return win::ERROR_ACCESS_DENIED;
  auto rt = runtimes.find(h->key);
  // The runtime keeps the service's name as spelled; without a runtime the folded key has to
  // serve.
  const std::string name = rt != runtimes.end() ? rt->second.name : h->key;
  if (auto fault = Fault(api, name)) return *fault;
  // Read from the registry on each call, so edits made there by other means are seen at once.
  config = ReadConfig(name);
  // The key went away under the handle (an edit of the registry).
  if (!config) return win::ERROR_SERVICE_DOES_NOT_EXIST;
  return win::NO_ERROR;
}

// The table holds weak references, so a status handle does not keep its run alive. An unknown
// handle and one whose run is gone both give nullptr, which SetStatusLocked reports as
// ERROR_INVALID_HANDLE.
std::shared_ptr<Instance> ServiceManager::Impl::InstanceOfStatusHandleLocked(win::HANDLE handle) {
  auto it = statusHandles.find(reinterpret_cast<std::uintptr_t>(handle));
  if (it == statusHandles.end()) return nullptr;
  return it->second.lock();
}

// ---- Calls ------------------------------------------------------------------------------------

DWORD ServiceManager::OpenManager(const char* machineName, const char* databaseName, DWORD access,
                                  win::SC_HANDLE& out) {
  if (auto fault = Fault("OpenSCManager")) return *fault;
  if (machineName != nullptr && *machineName != '\0') {
    std::string m = machineName;
    // Drops the leading double backslash of a UNC-style name, so both spellings of a computer name
    // compare alike. Only names for this machine are accepted.
    if (m.rfind("\\\\", 0) == 0) m = m.substr(2);
    if (!IEquals(m, machine_.os.computerName) && !IEquals(m, "localhost") && m != ".") {
      return win::ERROR_INVALID_NAME;
    }
  }
  if (databaseName != nullptr && !IEquals(databaseName, "ServicesActive")) {
    return win::ERROR_INVALID_NAME;
  }
  DWORD granted = 0;
  // NO_ERROR is 0, so the branch is taken for a refusal alone. The same pattern is used with
  // ServiceOfLocked below.
  if (DWORD denied = GrantAccess(access, MapManagerAccess(access), kUserManagerRights, granted)) {
    return denied;
  }
  std::lock_guard lock(impl_->mu);
  // A manager handle has an empty key, by which CloseHandle knows that there is no service to look
  // at.
  out = impl_->AddHandleLocked(ScHandle{true, {}, granted, CallerProcess()});
  return win::NO_ERROR;
}

DWORD ServiceManager::CreateService(win::SC_HANDLE manager, const CreateRequest& r,
                                    win::SC_HANDLE& out) {
  std::lock_guard lock(impl_->mu);
  ScHandle* m = impl_->LookupLocked(manager);
  if (m == nullptr || !m->manager) return win::ERROR_INVALID_HANDLE;
  if ((m->granted & win::SC_MANAGER_CREATE_SERVICE) == 0) return win::ERROR_ACCESS_DENIED;
  if (!ValidName(r.name)) return win::ERROR_INVALID_NAME;
  if (auto fault = Fault("CreateService", r.name)) return *fault;
  // All parameters are checked before the first registry write, so a refused call leaves nothing
  // behind.
  if (!ValidType(r.type) || !ValidStartType(r.type, r.startType) ||
      r.errorControl > win::SERVICE_ERROR_CRITICAL || r.imagePath == nullptr ||
      *r.imagePath == '\0') {
    return win::ERROR_INVALID_PARAMETER;
  }
  // A service marked for deletion keeps its registry key until it is really removed, so its name
  // is still taken; the caller gets a different error for that case.
  if (auto existing = impl_->ReadConfig(r.name)) {
    return impl_->RuntimeLocked(*existing).markedForDelete ? win::ERROR_SERVICE_MARKED_FOR_DELETE
                                                           : win::ERROR_SERVICE_EXISTS;
  }
  Registry& reg = machine_.registry();
  const std::string path = Impl::KeyPath(r.name);
  // The chain stops at the first write that fails, and ok then skips the optional values below.
  bool ok = reg.SetDword(path, "Type", r.type) && reg.SetDword(path, "Start", r.startType) &&
            reg.SetDword(path, "ErrorControl", r.errorControl) &&
            reg.SetValue(path, "ImagePath", RegValue::Sz(r.imagePath, 2));
  if (ok && r.displayName != nullptr) ok = reg.SetString(path, "DisplayName", r.displayName);
  if (ok && r.group != nullptr && *r.group != '\0') ok = reg.SetString(path, "Group", r.group);
  if (ok && r.dependencies != nullptr && *r.dependencies != '\0') {
    std::vector<std::string> items;
    // The list is a run of NUL-terminated strings closed by an empty one. For A, NUL, B, NUL, NUL
    // the first step moves 1 + 1 characters to B, the second moves to the last NUL, and the loop
    // ends with two items.
    for (const char* d = r.dependencies; *d != '\0'; d += std::strlen(d) + 1) items.push_back(d);
    ok = reg.SetValue(path, "DependOnService", RegValue::MultiSz(items));
  }
  // A Win32 service always gets an ObjectName, LocalSystem if none was given. A driver gets one
  // only when the caller names it.
  if (ok && IsWin32Type(r.type)) {
    const std::string account =
        r.account != nullptr && *r.account != '\0' ? r.account : "LocalSystem";
    ok = reg.SetString(path, "ObjectName", account);
  } else if (ok && r.account != nullptr && *r.account != '\0') {
    ok = reg.SetString(path, "ObjectName", r.account);
  }
  if (!ok) {
    // Takes back the values already written, so that a half-made key is not later read as a
    // service.
    reg.DeleteKeyTree(path);
    return win::ERROR_CANTWRITE;
  }
  const std::string key = FoldName(r.name);
  // Drops a runtime still kept under this name, for instance after its key vanished from the
  // registry, so that the new service does not inherit old status or a delete mark.
  impl_->runtimes.erase(key);
  Config config = *impl_->ReadConfig(r.name);
  config.name = r.name;
  impl_->RuntimeLocked(config);
  // GrantAccess is not needed here: the create right tested above is outside kUserManagerRights,
  // so the manager handle was opened by a privileged process.
  out = impl_->AddHandleLocked(ScHandle{false, key, MapServiceAccess(r.access), CallerProcess()});
  return win::NO_ERROR;
}

DWORD ServiceManager::OpenService(win::SC_HANDLE manager, const char* name, DWORD access,
                                  win::SC_HANDLE& out) {
  std::lock_guard lock(impl_->mu);
  ScHandle* m = impl_->LookupLocked(manager);
  if (m == nullptr || !m->manager) return win::ERROR_INVALID_HANDLE;
  if (name == nullptr || !ValidName(name)) return win::ERROR_INVALID_NAME;
  if (auto fault = Fault("OpenService", name)) return *fault;
  auto config = impl_->ReadConfig(name);
  if (!config) return win::ERROR_SERVICE_DOES_NOT_EXIST;
  DWORD granted = 0;
  if (DWORD denied = GrantAccess(access, MapServiceAccess(access), kUserServiceRights, granted)) {
    return denied;
  }
  // The caller may spell the name in another case than the registry key. The runtime takes the
  // key's name, while the handle stores the folded form, so handles opened under different
  // spellings share one runtime.
  config->name = impl_->KeyName(name);
  impl_->RuntimeLocked(*config);
  out = impl_->AddHandleLocked(ScHandle{false, FoldName(name), granted, CallerProcess()});
  return win::NO_ERROR;
}

DWORD ServiceManager::CloseHandle(win::SC_HANDLE handle) {
  std::lock_guard lock(impl_->mu);
  ScHandle* h = impl_->LookupLocked(handle);
  if (h == nullptr) return win::ERROR_INVALID_HANDLE;
  // Copied because h points into the entry that is erased below. An injected fault returns before
  // that and leaves the handle open.
  const std::string key = h->key;
  if (auto fault = Fault("CloseServiceHandle", key)) return *fault;
  impl_->handles.erase(reinterpret_cast<std::uintptr_t>(handle));
  // Comes after the erase, so that the check for a pending deletion no longer finds this handle in
  // the table.
  if (!key.empty()) impl_->MaybeDeleteLocked(key);
  return win::NO_ERROR;
}

// The caller passes its own API name, under which ServiceOfLocked looks for an injected fault.
DWORD ServiceManager::QueryStatus(const char* api, win::SC_HANDLE service,
                                  win::SERVICE_STATUS_PROCESS& out) {
  std::lock_guard lock(impl_->mu);
  ScHandle* h = nullptr;
  std::optional<Config> config;
  if (DWORD e = impl_->ServiceOfLocked(service, win::SERVICE_QUERY_STATUS, api, h, config)) {
    return e;
  }
  Runtime& rt = impl_->RuntimeLocked(*config);
  const win::SERVICE_STATUS& s = rt.status;
  out.dwServiceType = s.dwServiceType;
  out.dwCurrentState = s.dwCurrentState;
  out.dwControlsAccepted = s.dwControlsAccepted;
  out.dwWin32ExitCode = s.dwWin32ExitCode;
  out.dwServiceSpecificExitCode = s.dwServiceSpecificExitCode;
  out.dwCheckPoint = s.dwCheckPoint;
  out.dwWaitHint = s.dwWaitHint;
  out.dwProcessId = rt.pid;
  out.dwServiceFlags = 0;
  return win::NO_ERROR;
}

DWORD ServiceManager::StartService(win::SC_HANDLE service, const std::vector<std::string>& args) {
  Impl::Started started;
  {
    std::lock_guard lock(impl_->mu);
    ScHandle* h = nullptr;
    std::optional<Config> config;
    if (DWORD e = impl_->ServiceOfLocked(service, win::SERVICE_START, "StartService", h, config)) {
      return e;
    }
    started = impl_->StartLocked(*config, impl_->RuntimeLocked(*config), args);
    // Set under the same lock as the start. RunDispatcher reads starter under mu to decide whether
    // ServiceMain is deferred; were it set later, the process could connect first and run
    // ServiceMain at once.
    if (started.instance) started.instance->starter = Machine::CurrentThread();
  }
  // A start that succeeds without an instance has no process to wait for. The wait below happens
  // with mu released, since RunDispatcher needs it to connect.
  if (started.error != win::NO_ERROR || !started.instance) return started.error;
  // The caller resumes once the process has connected and its ServiceMain thread exists; the
  // service's start-up runs on alongside it, as on Windows.
  return impl_->AwaitConnect(started.instance);
}

// Works in two steps: under the lock it checks and queues the request, then it waits unlocked so
// that the service's dispatcher can take mu and fetch it. statusFilled tells the caller whether
// out was written, which can also be so on an error.
DWORD ServiceManager::ControlService(win::SC_HANDLE service, DWORD control,
                                     win::SERVICE_STATUS& out, bool& statusFilled) {
  statusFilled = false;
  std::shared_ptr<Request> req;
  std::shared_ptr<Instance> inst;
  std::string key;
  {
    std::lock_guard lock(impl_->mu);
    ScHandle* h = impl_->LookupLocked(service);
    if (h == nullptr || h->manager) return win::ERROR_INVALID_HANDLE;
    // An invalid code is reported before a missing right, so the handle is looked up here first
    // and again in ServiceOfLocked.
    if (!IsProgramControl(control)) return win::ERROR_INVALID_PARAMETER;
    std::optional<Config> config;
    if (DWORD e = impl_->ServiceOfLocked(service, RightFor(control), "ControlService", h, config)) {
      return e;
    }
    key = h->key;
    Runtime& rt = impl_->RuntimeLocked(*config);
    DWORD error = impl_->CheckControlLocked(*config, rt, control, true);
    if (error == win::NO_ERROR && IsDriverType(config->type)) {
      error = impl_->DriverControlLocked(rt, control);
    }
    // A driver has no dispatcher to queue for, so its control is finished by now. A refused
    // control ends here too, with the current status filled in.
    if (error != win::NO_ERROR || IsDriverType(config->type)) {
      out = rt.status;
      statusFilled = true;
      return error;
    }
    // This shared reference keeps the run alive through the unlocked wait. The reference rt is not
    // used after the lock is released.
    inst = rt.instance;
    req = impl_->QueueLocked(*inst, control, 0, {}, true);
  }
  // The caller resumes when the handler returns; what it set going runs on alongside.
  DWORD r = WaitAny(machine_, {req->done, inst->processObject}, kServiceTimeout);
  std::lock_guard lock(impl_->mu);
  DWORD error = win::NO_ERROR;
  // Looked at before the wait's result: a request may have completed even though the wait ended by
  // timeout or by the end of the process.
  if (req->completed) {
    error = req->result;
    // Service states start at 1 (SERVICE_STOPPED), so 0 means that no status was recorded with the
    // request, and the runtime's own is used below.
    if (req->statusAfter.dwCurrentState != 0) {
      out = req->statusAfter;
      statusFilled = true;
      return error;
    }
  } else if (r == win::WAIT_TIMEOUT) {
    error = win::ERROR_SERVICE_REQUEST_TIMEOUT;
  } else {
    error = win::ERROR_SERVICE_NOT_ACTIVE;  // the process ended before the handler ran
  }
  // Looked up again by key, since the service may have been removed during the wait. In that case
  // statusFilled stays false.
  if (Runtime* rt = impl_->FindRuntimeLocked(key)) {
    impl_->RefreshLocked(*rt);
    out = rt->status;
    statusFilled = true;
  }
  return error;
}

DWORD ServiceManager::ChangeConfig(win::SC_HANDLE service, const ConfigChange& c) {
  std::lock_guard lock(impl_->mu);
  ScHandle* h = nullptr;
  std::optional<Config> config;
  if (DWORD e = impl_->ServiceOfLocked(service, win::SERVICE_CHANGE_CONFIG, "ChangeServiceConfig",
                                       h, config)) {
    return e;
  }
  Runtime& rt = impl_->RuntimeLocked(*config);
  if (rt.markedForDelete) return win::ERROR_SERVICE_MARKED_FOR_DELETE;
  // Type and start type are checked as the pair that would result, with stored values standing in
  // for unchanged ones. Changing just the start type of a Win32 service to 0 (boot) therefore
  // fails.
  const DWORD type = c.type != win::SERVICE_NO_CHANGE ? c.type : config->type;
  const DWORD start = c.startType != win::SERVICE_NO_CHANGE ? c.startType : config->startType;
  if (!ValidType(type) || !ValidStartType(type, start)) return win::ERROR_INVALID_PARAMETER;
  // SERVICE_NO_CHANGE is itself above SERVICE_ERROR_CRITICAL, so it has to be excluded before the
  // range test.
  if (c.errorControl != win::SERVICE_NO_CHANGE && c.errorControl > win::SERVICE_ERROR_CRITICAL) {
    return win::ERROR_INVALID_PARAMETER;
  }
  if (c.imagePath != nullptr && *c.imagePath == '\0') return win::ERROR_INVALID_PARAMETER;
  Registry& reg = machine_.registry();
  const std::string path = Impl::KeyPath(rt.name);
  if (c.type != win::SERVICE_NO_CHANGE) reg.SetDword(path, "Type", c.type);
  if (c.startType != win::SERVICE_NO_CHANGE) reg.SetDword(path, "Start", c.startType);
  if (c.errorControl != win::SERVICE_NO_CHANGE) reg.SetDword(path, "ErrorControl", c.errorControl);
  if (c.imagePath != nullptr) reg.SetValue(path, "ImagePath", RegValue::Sz(c.imagePath, 2));
  // A null pointer leaves the value as it is, while an empty string removes it. The dependencies
  // below follow the same rule.
  if (c.group != nullptr) {
    if (*c.group == '\0') {
      reg.DeleteValue(path, "Group");
    } else {
      reg.SetString(path, "Group", c.group);
    }
  }
  if (c.dependencies != nullptr) {
    std::vector<std::string> items;
    for (const char* d = c.dependencies; *d != '\0'; d += std::strlen(d) + 1) items.push_back(d);
    if (items.empty()) {
      reg.DeleteValue(path, "DependOnService");
    } else {
      reg.SetValue(path, "DependOnService", RegValue::MultiSz(items));
    }
  }
  if (c.account != nullptr) reg.SetString(path, "ObjectName", c.account);
  if (c.displayName != nullptr) reg.SetString(path, "DisplayName", c.displayName);
  return win::NO_ERROR;
}

DWORD ServiceManager::DeleteService(win::SC_HANDLE service) {
  std::lock_guard lock(impl_->mu);
  ScHandle* h = nullptr;
  std::optional<Config> config;
  if (DWORD e = impl_->ServiceOfLocked(service, win::DELETE_ACCESS, "DeleteService", h, config)) {
    return e;
  }
  Runtime& rt = impl_->RuntimeLocked(*config);
  // The mark is set once; a second delete is told that the first is still pending.
  if (rt.markedForDelete) return win::ERROR_SERVICE_MARKED_FOR_DELETE;
  rt.markedForDelete = true;
  machine_.registry().SetDword(Impl::KeyPath(rt.name), "DeleteFlag", 1);
  // The caller's own handle is still in the table here. CloseHandle makes the same call again, so
  // a deletion that cannot finish now gets another chance when a handle closes.
  impl_->MaybeDeleteLocked(h->key);
  return win::NO_ERROR;
}

}  // namespace sim
