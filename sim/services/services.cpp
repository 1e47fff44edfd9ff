// The service control manager: the database in the registry, service processes, the control
// queue of each running service, drivers.
#include "sim/services/services.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "base/format.h"
#include "sim/files/filesystem.h"
#include "sim/kernel/case_fold.h"
#include "sim/kernel/faults.h"
#include "sim/kernel/history.h"
#include "sim/registry/registry.h"

namespace sim {

using win::DWORD;

namespace {

// How long the manager waits for a service process to connect, or for a handler to return.
constexpr Ticks kServiceTimeout = Seconds(30);

constexpr std::uintptr_t kFirstScHandle = 0x5C0004;
constexpr std::uintptr_t kFirstStatusHandle = 0x55A0004;

bool IsDriverType(DWORD type) {
  return (type & (win::SERVICE_KERNEL_DRIVER | win::SERVICE_FILE_SYSTEM_DRIVER)) != 0;
}

bool IsWin32Type(DWORD type) {
  return (type & (win::SERVICE_WIN32_OWN_PROCESS | win::SERVICE_WIN32_SHARE_PROCESS)) != 0;
}

bool ValidType(DWORD type) {
  const DWORD base = type & ~win::SERVICE_INTERACTIVE_PROCESS;
  if (base == win::SERVICE_KERNEL_DRIVER || base == win::SERVICE_FILE_SYSTEM_DRIVER) {
    return (type & win::SERVICE_INTERACTIVE_PROCESS) == 0;
  }
  return base == win::SERVICE_WIN32_OWN_PROCESS || base == win::SERVICE_WIN32_SHARE_PROCESS;
}

bool ValidStartType(DWORD type, DWORD startType) {
  if (startType > win::SERVICE_DISABLED) return false;
  // Boot and system start are for drivers only.
  if (startType <= win::SERVICE_SYSTEM_START) return IsDriverType(type);
  return true;
}

bool ValidName(const std::string& name) {
  return !name.empty() && name.size() <= 256 && name.find_first_of("\\/") == std::string::npos;
}

// Controls a program may send with ControlService.
bool IsProgramControl(DWORD control) {
  return (control >= win::SERVICE_CONTROL_STOP && control <= win::SERVICE_CONTROL_INTERROGATE) ||
         (control >= win::SERVICE_CONTROL_PARAMCHANGE &&
          control <= win::SERVICE_CONTROL_NETBINDDISABLE) ||
         (control >= win::SERVICE_CONTROL_USER_FIRST && control <= win::SERVICE_CONTROL_USER_LAST);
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
    default:
      return win::SERVICE_USER_DEFINED_CONTROL;
  }
}

// The accept flag a control needs; 0 when none is needed.
DWORD AcceptFlagFor(DWORD control) {
  switch (control) {
    case win::SERVICE_CONTROL_STOP:
      return win::SERVICE_ACCEPT_STOP;
    case win::SERVICE_CONTROL_PAUSE:
    case win::SERVICE_CONTROL_CONTINUE:
      return win::SERVICE_ACCEPT_PAUSE_CONTINUE;
    case win::SERVICE_CONTROL_SHUTDOWN:
      return win::SERVICE_ACCEPT_SHUTDOWN;
    case win::SERVICE_CONTROL_PARAMCHANGE:
      return win::SERVICE_ACCEPT_PARAMCHANGE;
    case win::SERVICE_CONTROL_NETBINDADD:
    case win::SERVICE_CONTROL_NETBINDREMOVE:
    case win::SERVICE_CONTROL_NETBINDENABLE:
    case win::SERVICE_CONTROL_NETBINDDISABLE:
      return win::SERVICE_ACCEPT_NETBINDCHANGE;
    case win::SERVICE_CONTROL_HARDWAREPROFILECHANGE:
      return win::SERVICE_ACCEPT_HARDWAREPROFILECHANGE;
    case win::SERVICE_CONTROL_POWEREVENT:
      return win::SERVICE_ACCEPT_POWEREVENT;
    case win::SERVICE_CONTROL_SESSIONCHANGE:
      return win::SERVICE_ACCEPT_SESSIONCHANGE;
    case win::SERVICE_CONTROL_PRESHUTDOWN:
      return win::SERVICE_ACCEPT_PRESHUTDOWN;
    default:
      return 0;
  }
}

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
  return access & 0x00FFFFFFu;
}

// A process that is neither an administrator nor SYSTEM may look at services but not start,
// stop, change, create or delete them, as Windows' default descriptors allow.
constexpr DWORD kUserServiceRights = win::READ_CONTROL | win::SERVICE_QUERY_CONFIG |
                                     win::SERVICE_QUERY_STATUS | win::SERVICE_ENUMERATE_DEPENDENTS |
                                     win::SERVICE_INTERROGATE | win::SERVICE_USER_DEFINED_CONTROL;
constexpr DWORD kUserManagerRights = win::READ_CONTROL | win::SC_MANAGER_CONNECT |
                                     win::SC_MANAGER_ENUMERATE_SERVICE |
                                     win::SC_MANAGER_QUERY_LOCK_STATUS;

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
  if (asked & win::MAXIMUM_ALLOWED) {
    granted = mapped & userRights;
    return win::NO_ERROR;
  }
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
  return (access | win::SC_MANAGER_CONNECT) & 0x00FFFFFFu;
}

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
  static const char* const kNames[] = {"boot start", "system start", "auto start", "demand start",
                                       "disabled"};
  return start <= win::SERVICE_DISABLED ? kNames[start] : "start ?";
}

bool StartsWithI(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && IEquals(text.substr(0, prefix.size()), prefix);
}

// %NAME% expansion from the machine's environment; unknown names stay as written.
std::string ExpandFromMachine(const Machine& machine, const std::string& text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    auto open = text.find('%', i);
    if (open == std::string::npos) break;
    auto close = text.find('%', open + 1);
    if (close == std::string::npos) break;
    out += text.substr(i, open - i);
    std::string name = text.substr(open + 1, close - open - 1);
    bool found = false;
    for (const auto& [k, v] : machine.environment) {
      if (IEquals(k, name)) {
        out += v;
        found = true;
        break;
      }
    }
    if (!found) out += text.substr(open, close - open + 1);
    i = close + 1;
  }
  out += text.substr(i);
  return out;
}

// The program path of a service's command line: what is inside leading quotes, else the text
// up to the first ".exe" that ends a word, else the whole text.
std::string ProgramPathOf(const std::string& commandLine) {
  if (!commandLine.empty() && commandLine.front() == '"') {
    auto close = commandLine.find('"', 1);
    return commandLine.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  }
  std::string lower = Lower(commandLine);
  for (std::size_t pos = lower.find(".exe"); pos != std::string::npos;
       pos = lower.find(".exe", pos + 1)) {
    std::size_t end = pos + 4;
    if (end == lower.size() || lower[end] == ' ') return commandLine.substr(0, end);
  }
  return commandLine;
}

Account AccountOf(const std::string& objectName) {
  if (objectName.empty() || IEquals(objectName, "LocalSystem") ||
      IEquals(objectName, ".\\LocalSystem") || IEquals(objectName, "NT AUTHORITY\\SYSTEM")) {
    return Account::LocalSystem;
  }
  if (IEquals(objectName, "NT AUTHORITY\\LocalService") ||
      IEquals(objectName, "NT AUTHORITY\\Local Service")) {
    return Account::LocalService;
  }
  if (IEquals(objectName, "NT AUTHORITY\\NetworkService") ||
      IEquals(objectName, "NT AUTHORITY\\Network Service")) {
    return Account::NetworkService;
  }
  return Account::User;
}

// Blocks the calling simulated thread until one of `objects` is signalled or `timeout` passes.
DWORD WaitAny(Machine& machine, std::vector<std::shared_ptr<KObject>> objects,
              std::optional<Ticks> timeout) {
  std::optional<Ticks> deadline;
  if (timeout) deadline = machine.Now() + *timeout;
  auto lock = machine.Lock();
  WaitBlock wait;
  wait.objects = std::move(objects);
  wait.deadline = deadline;
  return machine.BlockLocked(lock, wait);
}

void SetSignaled(Machine& machine, EventObject& event) {
  auto lock = machine.Lock();
  event.signaled = true;
  machine.SignalLocked(event);
}

// The calling simulated process (aborts with a message outside one).
std::shared_ptr<Process> CallerProcess() {
  CurrentProcess();
  return Machine::CurrentThread()->process;
}

bool KernelObjectEnded(Machine& machine, const std::shared_ptr<KObject>& object) {
  if (!object) return true;
  auto lock = machine.Lock();
  return object->IsSignaled(nullptr);
}

}  // namespace

// ---- State ------------------------------------------------------------------------------------

namespace {

// One control or event waiting for (or handed to) the handler.
struct Request {
  DWORD control = 0;
  DWORD eventType = 0;
  std::unique_ptr<win::BYTE[]> data;  // exactly `size` bytes
  DWORD size = 0;
  std::shared_ptr<EventObject> done;  // null for events nobody waits for
  DWORD result = win::NO_ERROR;
  bool completed = false;
  win::SERVICE_STATUS statusAfter;  // the service's status when its handler returned
};

// One run of an own-process service: its process, dispatcher and handler.
struct Instance {
  std::string key;  // the service's key in Impl::runtimes
  std::weak_ptr<Process> process;
  std::shared_ptr<ProcessObject> processObject;
  DWORD pid = 0;
  std::string tableName;          // the service's name in the dispatcher table
  std::vector<std::string> args;  // StartService's arguments, for ServiceMain
  bool connected = false;
  bool dispatcherDone = false;
  bool stopped = false;         // reported SERVICE_STOPPED
  DWORD registrationError = 0;  // why its handler registration failed, if it did
  std::shared_ptr<EventObject> connectedEvent = std::make_shared<EventObject>(true, false);
  std::shared_ptr<EventObject> wake = std::make_shared<EventObject>(false, false);
  std::deque<std::shared_ptr<Request>> queue;
  win::LPHANDLER_FUNCTION_EX handler = nullptr;
  void* context = nullptr;
  win::SERVICE_STATUS_HANDLE statusHandle = nullptr;
  std::shared_ptr<ThreadObject> mainThread;
  SimThread* dispatcher = nullptr;  // the thread in StartServiceCtrlDispatcher
  SimThread* starter = nullptr;     // the thread whose StartService started it, if any
};

struct Runtime {
  std::string name;
  win::SERVICE_STATUS status;
  DWORD pid = 0;
  History<ServiceStatusReport> reports;
  History<ServiceControlRecord> controls;
  bool markedForDelete = false;
  bool holdDriverStop = false;
  std::shared_ptr<Instance> instance;
};

struct ScHandle {
  bool manager = false;
  std::string key;  // service key (folded name)
  DWORD granted = 0;
  std::weak_ptr<Process> owner;
};

struct Config {
  std::string name;
  DWORD type = 0;
  DWORD startType = win::SERVICE_DEMAND_START;
  DWORD errorControl = win::SERVICE_ERROR_NORMAL;
  std::string imagePath;
  std::string displayName;
  std::string account;
};

}  // namespace

struct ServiceManager::Impl {
  explicit Impl(Machine& m) : machine(m) {}

  Machine& machine;
  mutable std::mutex mu;
  std::map<std::string, Runtime> runtimes;  // by lower-case name
  std::map<std::uintptr_t, ScHandle> handles;
  std::uintptr_t nextHandle = kFirstScHandle;
  std::map<std::uintptr_t, std::weak_ptr<Instance>> statusHandles;
  std::uintptr_t nextStatusHandle = kFirstStatusHandle;

  static std::string KeyPath(const std::string& name) {
    return std::string(kServicesKey) + "\\" + name;
  }

  // The service's configuration from the registry; none when no such service exists.
  std::optional<Config> ReadConfig(const std::string& name) const {
    Registry& reg = machine.registry();
    const std::string path = KeyPath(name);
    auto type = reg.GetDword(path, "Type");
    if (!type) return std::nullopt;
    Config c;
    c.name = name;
    c.type = *type;
    if (auto v = reg.GetDword(path, "Start")) c.startType = *v;
    if (auto v = reg.GetDword(path, "ErrorControl")) c.errorControl = *v;
    if (auto v = reg.GetString(path, "ImagePath")) c.imagePath = *v;
    if (auto v = reg.GetString(path, "DisplayName")) c.displayName = *v;
    if (auto v = reg.GetString(path, "ObjectName")) c.account = *v;
    return c;
  }

  // The spelling of the service's registry key (for listings).
  std::string KeyName(const std::string& name) const {
    for (const auto& sub : machine.registry().SubKeys(std::string(kServicesKey))) {
      if (IEquals(sub, name)) return sub;
    }
    return name;
  }

  static win::SERVICE_STATUS NeverStarted(DWORD type) {
    win::SERVICE_STATUS s;
    s.dwServiceType = type;
    s.dwCurrentState = win::SERVICE_STOPPED;
    s.dwWin32ExitCode = win::ERROR_SERVICE_NEVER_STARTED;
    return s;
  }

  // The run-time record of an existing service, created at first use. Notices a service process
  // that has ended.
  Runtime& RuntimeLocked(const Config& config) {
    const std::string key = FoldName(config.name);
    auto it = runtimes.find(key);
    if (it == runtimes.end()) {
      Runtime rt;
      rt.name = config.name;
      rt.status = NeverStarted(config.type);
      rt.markedForDelete =
          machine.registry().GetDword(KeyPath(config.name), "DeleteFlag").value_or(0) != 0;
      it = runtimes.emplace(key, std::move(rt)).first;
    }
    RefreshLocked(it->second);
    return it->second;
  }

  Runtime* FindRuntimeLocked(const std::string& key) {
    auto it = runtimes.find(key);
    return it == runtimes.end() ? nullptr : &it->second;
  }

  bool ProcessGone(const std::weak_ptr<Process>& weak) const {
    auto p = weak.lock();
    if (!p) return true;
    auto lock = machine.Lock();
    return p->exited;
  }

  // Completes every queued request that will never be handled.
  void FailQueueLocked(Instance& inst, DWORD error) {
    while (!inst.queue.empty()) {
      auto req = std::move(inst.queue.front());
      inst.queue.pop_front();
      req->completed = true;
      req->result = error;
      if (req->done) SetSignaled(machine, *req->done);
    }
  }

  void RefreshLocked(Runtime& rt) {
    if (!rt.instance) return;
    Instance& inst = *rt.instance;
    if (!KernelObjectEnded(machine, inst.processObject)) return;
    if (rt.status.dwCurrentState != win::SERVICE_STOPPED) {
      // The process ended without reporting that it stopped.
      rt.status.dwCurrentState = win::SERVICE_STOPPED;
      rt.status.dwControlsAccepted = 0;
      rt.status.dwCheckPoint = 0;
      rt.status.dwWaitHint = 0;
      rt.status.dwWin32ExitCode = win::ERROR_PROCESS_ABORTED;
      rt.status.dwServiceSpecificExitCode = 0;
    }
    inst.dispatcherDone = true;
    FailQueueLocked(inst, win::ERROR_SERVICE_NOT_ACTIVE);
    rt.instance.reset();
    rt.pid = 0;
  }

  void RefreshAllLocked() {
    for (auto& [key, rt] : runtimes) RefreshLocked(rt);
  }

  bool HasOpenHandlesLocked(const std::string& key) {
    bool any = false;
    for (auto it = handles.begin(); it != handles.end();) {
      if (ProcessGone(it->second.owner)) {
        it = handles.erase(it);  // closed with its process
        continue;
      }
      if (!it->second.manager && it->second.key == key) any = true;
      ++it;
    }
    return any;
  }

  // A service marked for delete goes once it is stopped and no handle refers to it.
  void MaybeDeleteLocked(const std::string& key) {
    Runtime* rt = FindRuntimeLocked(key);
    if (rt == nullptr || !rt->markedForDelete) return;
    RefreshLocked(*rt);
    if (rt->status.dwCurrentState != win::SERVICE_STOPPED) return;
    if (HasOpenHandlesLocked(key)) return;
    if (rt->instance) rt->instance->dispatcherDone = true;
    machine.registry().DeleteKeyTree(KeyPath(rt->name));
    runtimes.erase(key);
  }

  void RecordReportLocked(Runtime& rt) {
    rt.reports.Push(ServiceStatusReport{rt.status, machine.Now()});
  }

  // ---- Handles ------------------------------------------------------------------------------

  win::SC_HANDLE AddHandleLocked(ScHandle h) {
    std::uintptr_t value = nextHandle;
    nextHandle += 4;
    handles.emplace(value, std::move(h));
    return reinterpret_cast<win::SC_HANDLE>(value);
  }

  ScHandle* LookupLocked(win::SC_HANDLE handle) {
    auto it = handles.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == handles.end()) return nullptr;
    if (it->second.owner.lock().get() != &CurrentProcess()) return nullptr;
    return &it->second;
  }

  // The service handle's service: its configuration, or an error.
  DWORD ServiceOfLocked(win::SC_HANDLE handle, DWORD right, const char* api, ScHandle*& h,
                        std::optional<Config>& config) {
    h = LookupLocked(handle);
    if (h == nullptr || h->manager) return win::ERROR_INVALID_HANDLE;
    if (right != 0 && (h->granted & right) != right) return win::ERROR_ACCESS_DENIED;
    auto rt = runtimes.find(h->key);
    const std::string name = rt != runtimes.end() ? rt->second.name : h->key;
    if (auto fault = Fault(api, name)) return *fault;
    config = ReadConfig(name);
    // The key went away under the handle (an edit of the registry).
    if (!config) return win::ERROR_SERVICE_DOES_NOT_EXIST;
    return win::NO_ERROR;
  }

  std::shared_ptr<Instance> InstanceOfStatusHandleLocked(win::HANDLE handle) {
    auto it = statusHandles.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == statusHandles.end()) return nullptr;
    return it->second.lock();
  }

  // ---- Starting ---------------------------------------------------------------------------

  std::string DriverFilePath(const Config& config) const {
    std::string systemRoot = "C:\\Windows";
    for (const auto& [k, v] : machine.environment) {
      if (IEquals(k, "SystemRoot")) systemRoot = v;
    }
    std::string path = ExpandFromMachine(machine, config.imagePath);
    if (path.size() >= 2 && path.front() == '"') path = ProgramPathOf(path);
    if (path.empty()) return systemRoot + "\\System32\\drivers\\" + config.name + ".sys";
    if (StartsWithI(path, "\\??\\")) path = path.substr(4);
    if (StartsWithI(path, "\\SystemRoot\\")) return systemRoot + path.substr(11);
    if (path.size() >= 3 && path[1] == ':' && (path[2] == '\\' || path[2] == '/')) return path;
    if (path.front() == '\\') return systemRoot.substr(0, 2) + path;  // rooted on the system drive
    return systemRoot + "\\" + path;  // "System32\drivers\x.sys" and other relative paths
  }

  struct Started {
    DWORD error = win::NO_ERROR;
    std::shared_ptr<Instance> instance;  // set when a process was started
  };

  Started StartLocked(const Config& config, Runtime& rt, const std::vector<std::string>& args) {
    if (rt.markedForDelete) return {win::ERROR_SERVICE_MARKED_FOR_DELETE, nullptr};
    if (config.startType == win::SERVICE_DISABLED) return {win::ERROR_SERVICE_DISABLED, nullptr};
    if (rt.status.dwCurrentState != win::SERVICE_STOPPED) {
      return {win::ERROR_SERVICE_ALREADY_RUNNING, nullptr};
    }
    if (IsDriverType(config.type)) {
      if (!machine.files().Exists(DriverFilePath(config))) {
        return {win::ERROR_FILE_NOT_FOUND, nullptr};
      }
      rt.status = win::SERVICE_STATUS{};
      rt.status.dwServiceType = config.type;
      rt.status.dwCurrentState = win::SERVICE_RUNNING;
      rt.status.dwControlsAccepted = win::SERVICE_ACCEPT_STOP;
      RecordReportLocked(rt);
      return {};
    }
    if (!IsWin32Type(config.type)) return {win::ERROR_INVALID_PARAMETER, nullptr};
    const std::string commandLine = ExpandFromMachine(machine, config.imagePath);
    const std::string programPath = ProgramPathOf(commandLine);
    const ProgramEntry* entry = machine.FindProgram(programPath);
    if (programPath.empty() || entry == nullptr) return {win::ERROR_FILE_NOT_FOUND, nullptr};

    ProcessSpec startInfo;
    startInfo.imagePath = programPath;
    startInfo.commandLine = commandLine;
    startInfo.sessionId = 0;
    startInfo.account = AccountOf(config.account);
    startInfo.startedByServiceManager = true;

    auto inst = std::make_shared<Instance>();
    inst->key = FoldName(config.name);
    inst->tableName = config.name;
    inst->args = args;
    rt.instance = inst;
    rt.status = win::SERVICE_STATUS{};
    rt.status.dwServiceType = config.type;
    rt.status.dwCurrentState = win::SERVICE_START_PENDING;
    rt.status.dwWaitHint = 2000;
    // The new process may run at once; it connects only after this lock is released.
    auto process = machine.StartProcess(startInfo, *entry);
    inst->process = process;
    inst->processObject = process->object;
    inst->pid = process->id;
    rt.pid = process->id;
    return {win::NO_ERROR, inst};
  }

  // Waits (in a simulated thread) until a started process has connected its dispatcher.
  DWORD AwaitConnect(const std::shared_ptr<Instance>& inst) {
    DWORD r = WaitAny(machine, {inst->connectedEvent, inst->processObject}, kServiceTimeout);
    if (r == win::WAIT_OBJECT_0) return win::NO_ERROR;
    std::shared_ptr<Process> toEnd;
    {
      std::lock_guard lock(mu);
      if (inst->connected) return win::NO_ERROR;
      Runtime* rt = FindRuntimeLocked(inst->key);
      if (r == win::WAIT_TIMEOUT) {
        if (rt != nullptr && rt->instance == inst) {
          rt->status.dwCurrentState = win::SERVICE_STOPPED;
          rt->status.dwWin32ExitCode = win::ERROR_SERVICE_REQUEST_TIMEOUT;
          rt->status.dwWaitHint = 0;
          rt->instance.reset();
          rt->pid = 0;
        }
        inst->dispatcherDone = true;
        toEnd = inst->process.lock();
      } else if (rt != nullptr) {
        RefreshLocked(*rt);
      }
    }
    if (toEnd) {
      // As Windows does, a service process that never connects is ended.
      machine.EndProcess(toEnd, win::ERROR_SERVICE_REQUEST_TIMEOUT);
      return win::ERROR_SERVICE_REQUEST_TIMEOUT;
    }
    return win::ERROR_PROCESS_ABORTED;
  }

  // ---- Controls -----------------------------------------------------------------------------

  // Stop and interrogate of a driver, done by the manager itself.
  DWORD DriverControlLocked(Runtime& rt, DWORD control) {
    if (control == win::SERVICE_CONTROL_INTERROGATE) return win::NO_ERROR;
    if (control != win::SERVICE_CONTROL_STOP) return win::ERROR_INVALID_SERVICE_CONTROL;
    rt.status.dwControlsAccepted = 0;
    rt.status.dwWin32ExitCode = win::NO_ERROR;
    if (rt.holdDriverStop) {
      rt.status.dwCurrentState = win::SERVICE_STOP_PENDING;
      rt.status.dwCheckPoint = 1;
      rt.status.dwWaitHint = 1000;
    } else {
      rt.status.dwCurrentState = win::SERVICE_STOPPED;
      rt.status.dwCheckPoint = 0;
      rt.status.dwWaitHint = 0;
    }
    RecordReportLocked(rt);
    return win::NO_ERROR;
  }

  // Checks whether a control can go to the service now. `program`: the ControlService rules.
  DWORD CheckControlLocked(const Config& config, Runtime& rt, DWORD control, bool program) {
    const DWORD state = rt.status.dwCurrentState;
    if (state == win::SERVICE_STOPPED) return win::ERROR_SERVICE_NOT_ACTIVE;
    if (IsDriverType(config.type)) {
      if (state == win::SERVICE_STOP_PENDING) return win::ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
      return win::NO_ERROR;
    }
    if (program && (state == win::SERVICE_START_PENDING || state == win::SERVICE_STOP_PENDING)) {
      return win::ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    }
    const DWORD flag = AcceptFlagFor(control);
    if (flag != 0 && (rt.status.dwControlsAccepted & flag) == 0) {
      return program ? win::ERROR_INVALID_SERVICE_CONTROL : win::ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    }
    const Instance* inst = rt.instance.get();
    if (inst == nullptr || !inst->connected || inst->dispatcherDone || inst->stopped ||
        inst->handler == nullptr) {
      return win::ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    }
    return win::NO_ERROR;
  }

  std::shared_ptr<Request> QueueLocked(Instance& inst, DWORD control, DWORD eventType,
                                       const std::vector<win::BYTE>& data, bool waited) {
    auto req = std::make_shared<Request>();
    req->control = control;
    req->eventType = eventType;
    req->size = static_cast<DWORD>(data.size());
    if (!data.empty()) {
      req->data = std::make_unique<win::BYTE[]>(data.size());
      std::memcpy(req->data.get(), data.data(), data.size());
    }
    if (waited) req->done = std::make_shared<EventObject>(true, false);
    inst.queue.push_back(req);
    SetSignaled(machine, *inst.wake);
    return req;
  }

  // Delivers one request on the dispatcher thread.
  void Deliver(const std::shared_ptr<Instance>& inst, const std::shared_ptr<Request>& req) {
    win::LPHANDLER_FUNCTION_EX handler = nullptr;
    void* context = nullptr;
    {
      std::lock_guard lock(mu);
      handler = inst->handler;
      context = inst->context;
    }
    DWORD result = win::ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    if (handler != nullptr) {
      result = handler(req->control, req->eventType, req->size != 0 ? req->data.get() : nullptr,
                       context);
    }
    std::lock_guard lock(mu);
    req->result = result;
    req->completed = true;
    if (Runtime* rt = FindRuntimeLocked(inst->key); rt != nullptr && rt->instance == inst) {
      req->statusAfter = rt->status;
      rt->controls.Push(
          ServiceControlRecord{req->control, req->eventType, req->size, result, machine.Now()});
    }
    if (req->done) SetSignaled(machine, *req->done);
  }

  std::optional<Config> ConfigForControlSide(const std::string& name) const {
    if (!ValidName(name)) return std::nullopt;
    return ReadConfig(name);
  }
};

// ---- Construction -----------------------------------------------------------------------------

ServiceManager::ServiceManager(Machine& machine)
    : machine_(machine), impl_(std::make_unique<Impl>(machine)) {}

ServiceManager::~ServiceManager() = default;

// ---- Control side -----------------------------------------------------------------------------

namespace {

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

std::vector<ServiceInfo> ServiceManager::List() const {
  std::lock_guard lock(impl_->mu);
  std::vector<ServiceInfo> out;
  for (const auto& sub : machine_.registry().SubKeys(std::string(kServicesKey))) {
    auto config = impl_->ReadConfig(sub);
    if (!config) continue;
    out.push_back(InfoOf(*config, impl_->RuntimeLocked(*config)));
  }
  return out;
}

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
  config->name = impl_->KeyName(name);
  return InfoOf(*config, impl_->RuntimeLocked(*config));
}

std::vector<ServiceStatusReport> ServiceManager::Reports(const std::string& name) const {
  std::uint64_t from = 0;
  return ReportsSince(name, from);
}

std::vector<ServiceStatusReport> ServiceManager::ReportsSince(const std::string& name,
                                                              std::uint64_t& cursor) const {
  std::lock_guard lock(impl_->mu);
  Runtime* rt = impl_->FindRuntimeLocked(FoldName(name));
  if (rt == nullptr) return {};
  return rt->reports.Since(cursor);
}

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

DWORD ServiceManager::Start(const std::string& name, const std::vector<std::string>& args) {
  std::lock_guard lock(impl_->mu);
  auto config = impl_->ConfigForControlSide(name);
  if (!config) return win::ERROR_SERVICE_DOES_NOT_EXIST;
  return impl_->StartLocked(*config, impl_->RuntimeLocked(*config), args).error;
}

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
    if (IsDriverType(config->type)) return win::ERROR_INVALID_SERVICE_CONTROL;
  } else if (DWORD error = impl_->CheckControlLocked(*config, rt, control, program);
             error != win::NO_ERROR) {
    return error;
  }
  if (IsDriverType(config->type)) return impl_->DriverControlLocked(rt, control);
  Instance* inst = rt.instance.get();
  if (inst == nullptr || !inst->connected || inst->dispatcherDone || inst->stopped ||
      inst->handler == nullptr) {
    return win::ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  }
  impl_->QueueLocked(*inst, control, eventType, data, false);
  return win::NO_ERROR;
}

DWORD ServiceManager::SendControlAndWait(const std::string& name, DWORD control) {
  std::shared_ptr<Request> req;
  std::shared_ptr<Instance> inst;
  {
    std::lock_guard lock(impl_->mu);
    auto config = impl_->ConfigForControlSide(name);
    if (!config) return win::ERROR_SERVICE_DOES_NOT_EXIST;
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
      std::lock_guard lock(impl_->mu);
      if (req->completed) return true;
    }
    auto kernel = machine_.Lock();
    return inst->processObject->ended;
  };
  machine_.RunUntil(answered, kServiceTimeout);
  std::lock_guard lock(impl_->mu);
  if (req->completed) return req->result;
  auto kernel = machine_.Lock();
  return inst->processObject->ended ? win::ERROR_SERVICE_NOT_ACTIVE
                                    : win::ERROR_SERVICE_REQUEST_TIMEOUT;
}

Ticks ServiceManager::HandlerTimeLimit() {
  return kServiceTimeout;
}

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
      rt.instance->dispatcherDone = true;
      impl_->FailQueueLocked(*rt.instance, win::ERROR_SERVICE_NOT_ACTIVE);
    }
    rt.instance.reset();
    rt.pid = 0;
    const auto config = impl_->ReadConfig(rt.name);
    rt.status = Impl::NeverStarted(config ? config->type : rt.status.dwServiceType);
  }
  impl_->statusHandles.clear();
  impl_->handles.clear();
}

void ServiceManager::Boot() {
  std::vector<std::string> order;
  {
    std::lock_guard lock(impl_->mu);
    Registry& reg = machine_.registry();
    std::vector<Config> configs;
    for (const auto& sub : reg.SubKeys(std::string(kServicesKey))) {
      auto config = impl_->ReadConfig(sub);
      if (!config) continue;
      if (reg.GetDword(Impl::KeyPath(sub), "DeleteFlag").value_or(0) != 0) {
        reg.DeleteKeyTree(Impl::KeyPath(sub));
        impl_->runtimes.erase(Lower(sub));
        continue;
      }
      configs.push_back(*config);
    }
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
    machine_.Settle();
  }
}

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
  if (rt.status.dwCurrentState != win::SERVICE_STOP_PENDING) return win::ERROR_SERVICE_NOT_ACTIVE;
  rt.status.dwCurrentState = win::SERVICE_STOPPED;
  rt.status.dwCheckPoint = 0;
  rt.status.dwWaitHint = 0;
  impl_->RecordReportLocked(rt);
  impl_->MaybeDeleteLocked(FoldName(config->name));
  return win::NO_ERROR;
}

std::string ServiceManager::Dump() const {
  std::string out;
  for (const auto& s : List()) {
    out += s.name + ": " + TypeName(s.type) + ", " + StartName(s.startType) + ", " +
           StateName(s.status.dwCurrentState);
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
  return inst != nullptr && !inst->dispatcherDone;
}

bool ServiceManager::PostToRecipient(win::HANDLE recipient, DWORD control, DWORD eventType,
                                     const std::vector<win::BYTE>& data) {
  std::lock_guard lock(impl_->mu);
  auto inst = impl_->InstanceOfStatusHandleLocked(recipient);
  if (inst == nullptr) return false;
  if (Runtime* rt = impl_->FindRuntimeLocked(inst->key)) impl_->RefreshLocked(*rt);
  if (!inst->connected || inst->dispatcherDone || inst->stopped || inst->handler == nullptr) {
    return false;
  }
  impl_->QueueLocked(*inst, control, eventType, data, false);
  return true;
}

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
    if ((rt.status.dwControlsAccepted & acceptFlag) == 0) continue;
    impl_->QueueLocked(*inst, control, eventType, data, false);
    ++told;
  }
  return told;
}

// ---- Handle layer -----------------------------------------------------------------------------

DWORD ServiceManager::OpenManager(const char* machineName, const char* databaseName, DWORD access,
                                  win::SC_HANDLE& out) {
  if (auto fault = Fault("OpenSCManager")) return *fault;
  if (machineName != nullptr && *machineName != '\0') {
    std::string m = machineName;
    if (m.rfind("\\\\", 0) == 0) m = m.substr(2);
    if (!IEquals(m, machine_.os.computerName) && !IEquals(m, "localhost") && m != ".") {
      return win::ERROR_INVALID_NAME;
    }
  }
  if (databaseName != nullptr && !IEquals(databaseName, "ServicesActive")) {
    return win::ERROR_INVALID_NAME;
  }
  DWORD granted = 0;
  if (DWORD denied = GrantAccess(access, MapManagerAccess(access), kUserManagerRights, granted)) {
    return denied;
  }
  std::lock_guard lock(impl_->mu);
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
  if (!ValidType(r.type) || !ValidStartType(r.type, r.startType) ||
      r.errorControl > win::SERVICE_ERROR_CRITICAL || r.imagePath == nullptr ||
      *r.imagePath == '\0') {
    return win::ERROR_INVALID_PARAMETER;
  }
  if (auto existing = impl_->ReadConfig(r.name)) {
    return impl_->RuntimeLocked(*existing).markedForDelete ? win::ERROR_SERVICE_MARKED_FOR_DELETE
                                                           : win::ERROR_SERVICE_EXISTS;
  }
  Registry& reg = machine_.registry();
  const std::string path = Impl::KeyPath(r.name);
  bool ok = reg.SetDword(path, "Type", r.type) && reg.SetDword(path, "Start", r.startType) &&
            reg.SetDword(path, "ErrorControl", r.errorControl) &&
            reg.SetValue(path, "ImagePath", RegValue::Sz(r.imagePath, 2));
  if (ok && r.displayName != nullptr) ok = reg.SetString(path, "DisplayName", r.displayName);
  if (ok && r.group != nullptr && *r.group != '\0') ok = reg.SetString(path, "Group", r.group);
  if (ok && r.dependencies != nullptr && *r.dependencies != '\0') {
    std::vector<std::string> items;
    for (const char* d = r.dependencies; *d != '\0'; d += std::strlen(d) + 1) items.push_back(d);
    ok = reg.SetValue(path, "DependOnService", RegValue::MultiSz(items));
  }
  if (ok && IsWin32Type(r.type)) {
    const std::string account =
        r.account != nullptr && *r.account != '\0' ? r.account : "LocalSystem";
    ok = reg.SetString(path, "ObjectName", account);
  } else if (ok && r.account != nullptr && *r.account != '\0') {
    ok = reg.SetString(path, "ObjectName", r.account);
  }
  if (!ok) {
    reg.DeleteKeyTree(path);
    return win::ERROR_CANTWRITE;
  }
  const std::string key = FoldName(r.name);
  impl_->runtimes.erase(key);
  Config config = *impl_->ReadConfig(r.name);
  config.name = r.name;
  impl_->RuntimeLocked(config);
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
  config->name = impl_->KeyName(name);
  impl_->RuntimeLocked(*config);
  out = impl_->AddHandleLocked(ScHandle{false, FoldName(name), granted, CallerProcess()});
  return win::NO_ERROR;
}

DWORD ServiceManager::CloseHandle(win::SC_HANDLE handle) {
  std::lock_guard lock(impl_->mu);
  ScHandle* h = impl_->LookupLocked(handle);
  if (h == nullptr) return win::ERROR_INVALID_HANDLE;
  const std::string key = h->key;
  if (auto fault = Fault("CloseServiceHandle", key)) return *fault;
  impl_->handles.erase(reinterpret_cast<std::uintptr_t>(handle));
  if (!key.empty()) impl_->MaybeDeleteLocked(key);
  return win::NO_ERROR;
}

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
    if (started.instance) started.instance->starter = Machine::CurrentThread();
  }
  if (started.error != win::NO_ERROR || !started.instance) return started.error;
  // The caller resumes once the process has connected and its ServiceMain thread exists; the
  // service's start-up runs on alongside it, as on Windows.
  return impl_->AwaitConnect(started.instance);
}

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
    if (error != win::NO_ERROR || IsDriverType(config->type)) {
      out = rt.status;
      statusFilled = true;
      return error;
    }
    inst = rt.instance;
    req = impl_->QueueLocked(*inst, control, 0, {}, true);
  }
  // The caller resumes when the handler returns; what it set going runs on alongside.
  DWORD r = WaitAny(machine_, {req->done, inst->processObject}, kServiceTimeout);
  std::lock_guard lock(impl_->mu);
  DWORD error = win::NO_ERROR;
  if (req->completed) {
    error = req->result;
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
  const DWORD type = c.type != win::SERVICE_NO_CHANGE ? c.type : config->type;
  const DWORD start = c.startType != win::SERVICE_NO_CHANGE ? c.startType : config->startType;
  if (!ValidType(type) || !ValidStartType(type, start)) return win::ERROR_INVALID_PARAMETER;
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
  if (rt.markedForDelete) return win::ERROR_SERVICE_MARKED_FOR_DELETE;
  rt.markedForDelete = true;
  machine_.registry().SetDword(Impl::KeyPath(rt.name), "DeleteFlag", 1);
  impl_->MaybeDeleteLocked(h->key);
  return win::NO_ERROR;
}

DWORD ServiceManager::RunDispatcher(const std::vector<DispatchEntry>& table) {
  SimThread* self = Machine::CurrentThread();
  Process& process = CurrentProcess();
  if (auto fault = Fault("StartServiceCtrlDispatcher", table.empty() ? "" : table[0].name)) {
    return *fault;
  }
  if (table.empty()) return win::ERROR_INVALID_PARAMETER;
  std::shared_ptr<Instance> inst;
  {
    std::lock_guard lock(impl_->mu);
    bool alreadyConnected = false;
    win::LPSERVICE_MAIN_FUNCTION main = nullptr;
    for (auto& [key, rt] : impl_->runtimes) {
      impl_->RefreshLocked(rt);
      Instance* candidate = rt.instance.get();
      if (candidate == nullptr || candidate->process.lock().get() != &process) continue;
      if (candidate->connected) {
        alreadyConnected = true;
        continue;
      }
      auto config = impl_->ReadConfig(rt.name);
      const bool ownProcess =
          config && (config->type & win::SERVICE_WIN32_OWN_PROCESS) != 0 && table.size() == 1;
      for (const auto& e : table) {
        // A process of its own runs its only service whatever the table calls it.
        if (IEquals(e.name, rt.name) || ownProcess) {
          main = e.main;
          candidate->tableName = e.name;
          break;
        }
      }
      if (main != nullptr) {
        inst = rt.instance;
        break;
      }
    }
    if (!inst) {
      return alreadyConnected ? win::ERROR_SERVICE_ALREADY_RUNNING
                              : win::ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
    }
    inst->connected = true;
    inst->dispatcher = self;
    Runtime* rt = impl_->FindRuntimeLocked(inst->key);
    auto args = std::make_shared<std::vector<std::string>>();
    args->push_back(rt != nullptr ? rt->name : inst->tableName);
    args->insert(args->end(), inst->args.begin(), inst->args.end());
    // ServiceMain runs alongside the program that started the service. Which of the two goes
    // first is a race on Windows; here the starter goes on until it next waits (or ends), and
    // only then does ServiceMain run, so that both are seen in one order, run after run.
    const bool deferred = inst->starter != nullptr;
    inst->mainThread = machine_.StartThread(
        self->process,
        [main, args]() -> DWORD {
          std::vector<char*> argv;
          for (auto& a : *args) argv.push_back(a.data());
          argv.push_back(nullptr);
          main(static_cast<DWORD>(args->size()), argv.data());
          return 0;
        },
        deferred);
    if (deferred) {
      auto kernel = machine_.Lock();
      auto once = std::make_shared<bool>(false);
      auto resume = [m = &machine_, thread = inst->mainThread, once] {
        if (*once) return;
        *once = true;
        m->ResumeThreadLocked(*thread);
      };
      SimThread* starter = inst->starter;
      if (starter->object->ended) {
        resume();
      } else {
        starter->blockHooks.push_back(resume);
        starter->exitHooks.push_back(resume);
      }
    }
    // The starter goes on only now, with ServiceMain's start waiting for it to yield.
    SetSignaled(machine_, *inst->connectedEvent);
  }
  // The control loop: one request at a time, on this thread.
  for (;;) {
    std::shared_ptr<Request> req;
    std::vector<std::shared_ptr<KObject>> waitOn;
    {
      std::lock_guard lock(impl_->mu);
      const bool mainEnded = KernelObjectEnded(machine_, inst->mainThread);
      if (mainEnded && !inst->stopped && inst->statusHandle == nullptr) {
        // ServiceMain returned without a handler, so it could never report: the manager
        // records the service as stopped with the error its registration failed with.
        inst->stopped = true;
        if (Runtime* rt = impl_->FindRuntimeLocked(inst->key);
            rt != nullptr && rt->instance == inst) {
          rt->status.dwCurrentState = win::SERVICE_STOPPED;
          rt->status.dwControlsAccepted = 0;
          rt->status.dwCheckPoint = 0;
          rt->status.dwWaitHint = 0;
          rt->status.dwWin32ExitCode =
              inst->registrationError != 0 ? inst->registrationError : win::ERROR_SERVICE_NO_THREAD;
          impl_->RecordReportLocked(*rt);
          impl_->MaybeDeleteLocked(inst->key);
        }
      }
      // The dispatcher returns once its service has reported that it stopped, whether or not
      // ServiceMain has returned: the process may then end under whatever still runs.
      if (inst->stopped) {
        inst->dispatcherDone = true;
        impl_->FailQueueLocked(*inst, win::ERROR_SERVICE_NOT_ACTIVE);
        return win::NO_ERROR;
      }
      if (!inst->queue.empty()) {
        req = std::move(inst->queue.front());
        inst->queue.pop_front();
      } else {
        waitOn.push_back(inst->wake);
        if (!mainEnded) waitOn.push_back(inst->mainThread);
      }
    }
    if (req) {
      impl_->Deliver(inst, req);
    } else {
      WaitAny(machine_, std::move(waitOn), std::nullopt);
    }
  }
}

DWORD ServiceManager::RegisterHandler(const char* name, win::LPHANDLER_FUNCTION_EX handler,
                                      void* context, win::SERVICE_STATUS_HANDLE& out) {
  if (name == nullptr || handler == nullptr) return win::ERROR_INVALID_PARAMETER;
  Process& process = CurrentProcess();
  std::lock_guard lock(impl_->mu);
  if (auto fault = Fault("RegisterServiceCtrlHandlerEx", name)) {
    for (auto& [key, rt] : impl_->runtimes) {
      const auto& inst = rt.instance;
      if (inst && inst->connected && inst->process.lock().get() == &process) {
        inst->registrationError = *fault;
      }
    }
    return *fault;
  }
  for (auto& [key, rt] : impl_->runtimes) {
    const auto& inst = rt.instance;
    if (!inst || !inst->connected || inst->process.lock().get() != &process) continue;
    const bool ownProcess = (rt.status.dwServiceType & win::SERVICE_WIN32_OWN_PROCESS) != 0;
    if (!ownProcess && !IEquals(name, rt.name) && !IEquals(name, inst->tableName)) continue;
    inst->handler = handler;
    inst->context = context;
    if (inst->statusHandle == nullptr) {
      std::uintptr_t value = impl_->nextStatusHandle;
      impl_->nextStatusHandle += 4;
      impl_->statusHandles[value] = inst;
      inst->statusHandle = reinterpret_cast<win::SERVICE_STATUS_HANDLE>(value);
    }
    out = inst->statusHandle;
    return win::NO_ERROR;
  }
  return win::ERROR_SERVICE_NOT_IN_EXE;
}

DWORD ServiceManager::SetStatus(win::SERVICE_STATUS_HANDLE handle,
                                const win::SERVICE_STATUS& status) {
  std::shared_ptr<KObject> processEnd;
  DWORD error = SetStatusLocked(handle, status, processEnd);
  if (error == win::NO_ERROR && processEnd) {
    // Its dispatcher now returns and the process ends under this thread. That race has one
    // outcome here: the thread that reported the stop goes no further than the report.
    WaitAny(machine_, {processEnd}, std::nullopt);
  }
  return error;
}

DWORD ServiceManager::SetStatusLocked(win::SERVICE_STATUS_HANDLE handle,
                                      const win::SERVICE_STATUS& status,
                                      std::shared_ptr<KObject>& processEnd) {
  std::lock_guard lock(impl_->mu);
  auto inst = impl_->InstanceOfStatusHandleLocked(reinterpret_cast<win::HANDLE>(handle));
  if (inst == nullptr) return win::ERROR_INVALID_HANDLE;
  if (status.dwCurrentState < win::SERVICE_STOPPED || status.dwCurrentState > win::SERVICE_PAUSED) {
    return win::ERROR_INVALID_DATA;
  }
  Runtime* rt = impl_->FindRuntimeLocked(inst->key);
  if (auto fault = Fault("SetServiceStatus", rt != nullptr ? rt->name : inst->tableName)) {
    return *fault;
  }
  if (status.dwCurrentState == win::SERVICE_STOPPED) {
    if (inst->connected && !inst->stopped && inst->dispatcher != nullptr &&
        Machine::CurrentThread() != inst->dispatcher) {
      processEnd = inst->processObject;
    }
    inst->stopped = true;
    // Queued events will not be handled any more; the control being handled goes on.
    impl_->FailQueueLocked(*inst, win::ERROR_SERVICE_NOT_ACTIVE);
    SetSignaled(machine_, *inst->wake);
  }
  if (rt != nullptr && rt->instance == inst) {  // else a run the manager left
    rt->status = status;
    rt->status.dwServiceType =
        rt->status.dwServiceType != 0 ? rt->status.dwServiceType : win::SERVICE_WIN32_OWN_PROCESS;
    impl_->RecordReportLocked(*rt);
    if (status.dwCurrentState == win::SERVICE_STOPPED) impl_->MaybeDeleteLocked(inst->key);
  }
  return win::NO_ERROR;
}

}  // namespace sim
