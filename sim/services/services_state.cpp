// A service's configuration and run-time state, and their transitions: a run started (a
// driver's, or a process that connects its dispatcher), controls checked, queued and delivered,
// a process's end noticed, a deletion done once nothing holds the service.
#include "sim/services/services_impl.h"

#include <cstring>

#include "sim/files/filesystem.h"
#include "sim/kernel/case_fold.h"
#include "sim/registry/registry.h"

namespace sim {

namespace services_internal {

bool IsDriverType(DWORD type) {
  return (type & (win::SERVICE_KERNEL_DRIVER | win::SERVICE_FILE_SYSTEM_DRIVER)) != 0;
}

bool IsWin32Type(DWORD type) {
  return (type & (win::SERVICE_WIN32_OWN_PROCESS | win::SERVICE_WIN32_SHARE_PROCESS)) != 0;
}

bool ValidName(const std::string& name) {
  return !name.empty() && name.size() <= 256 && name.find_first_of("\\/") == std::string::npos;
}

bool IsProgramControl(DWORD control) {
  return (control >= win::SERVICE_CONTROL_STOP && control <= win::SERVICE_CONTROL_INTERROGATE) ||
         (control >= win::SERVICE_CONTROL_PARAMCHANGE &&
          control <= win::SERVICE_CONTROL_NETBINDDISABLE) ||
         (control >= win::SERVICE_CONTROL_USER_FIRST && control <= win::SERVICE_CONTROL_USER_LAST);
}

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

bool KernelObjectEnded(Machine& machine, const std::shared_ptr<KObject>& object) {
  if (!object) return true;
  auto lock = machine.Lock();
  return object->IsSignaled(nullptr);
}

}  // namespace services_internal

using namespace services_internal;

namespace {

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

}  // namespace

// ---- State ------------------------------------------------------------------------------------

std::optional<Config> ServiceManager::Impl::ReadConfig(const std::string& name) const {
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

std::string ServiceManager::Impl::KeyName(const std::string& name) const {
  for (const auto& sub : machine.registry().SubKeys(std::string(kServicesKey))) {
    if (IEquals(sub, name)) return sub;
  }
  return name;
}

win::SERVICE_STATUS ServiceManager::Impl::NeverStarted(DWORD type) {
  win::SERVICE_STATUS s;
  s.dwServiceType = type;
  s.dwCurrentState = win::SERVICE_STOPPED;
  s.dwWin32ExitCode = win::ERROR_SERVICE_NEVER_STARTED;
  return s;
}

Runtime& ServiceManager::Impl::RuntimeLocked(const Config& config) {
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

Runtime* ServiceManager::Impl::FindRuntimeLocked(const std::string& key) {
  auto it = runtimes.find(key);
  return it == runtimes.end() ? nullptr : &it->second;
}

bool ServiceManager::Impl::ProcessGone(const std::weak_ptr<Process>& weak) const {
  auto p = weak.lock();
  if (!p) return true;
  auto lock = machine.Lock();
  return p->exited;
}

void ServiceManager::Impl::FailQueueLocked(Instance& inst, DWORD error) {
  while (!inst.queue.empty()) {
    auto req = std::move(inst.queue.front());
    inst.queue.pop_front();
    req->completed = true;
    req->result = error;
    if (req->done) SetSignaled(machine, *req->done);
  }
}

void ServiceManager::Impl::RefreshLocked(Runtime& rt) {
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

void ServiceManager::Impl::RefreshAllLocked() {
  for (auto& [key, rt] : runtimes) RefreshLocked(rt);
}

bool ServiceManager::Impl::HasOpenHandlesLocked(const std::string& key) {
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

void ServiceManager::Impl::MaybeDeleteLocked(const std::string& key) {
  Runtime* rt = FindRuntimeLocked(key);
  if (rt == nullptr || !rt->markedForDelete) return;
  RefreshLocked(*rt);
  if (rt->status.dwCurrentState != win::SERVICE_STOPPED) return;
  if (HasOpenHandlesLocked(key)) return;
  if (rt->instance) rt->instance->dispatcherDone = true;
  machine.registry().DeleteKeyTree(KeyPath(rt->name));
  runtimes.erase(key);
}

void ServiceManager::Impl::RecordReportLocked(Runtime& rt) {
  rt.reports.Push(ServiceStatusReport{rt.status, machine.Now()});
}

// ---- Starting ---------------------------------------------------------------------------------

std::string ServiceManager::Impl::DriverFilePath(const Config& config) const {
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

ServiceManager::Impl::Started ServiceManager::Impl::StartLocked(
    const Config& config, Runtime& rt, const std::vector<std::string>& args) {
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

DWORD ServiceManager::Impl::AwaitConnect(const std::shared_ptr<Instance>& inst) {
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

// ---- Controls ---------------------------------------------------------------------------------

DWORD ServiceManager::Impl::DriverControlLocked(Runtime& rt, DWORD control) {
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

DWORD ServiceManager::Impl::CheckControlLocked(const Config& config, Runtime& rt, DWORD control,
                                               bool program) {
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

std::shared_ptr<Request> ServiceManager::Impl::QueueLocked(Instance& inst, DWORD control,
                                                           DWORD eventType,
                                                           const std::vector<win::BYTE>& data,
                                                           bool waited) {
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

void ServiceManager::Impl::Deliver(const std::shared_ptr<Instance>& inst,
                                   const std::shared_ptr<Request>& req) {
  win::LPHANDLER_FUNCTION_EX handler = nullptr;
  void* context = nullptr;
  {
    std::lock_guard lock(mu);
    handler = inst->handler;
    context = inst->context;
  }
  DWORD result = win::ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  if (handler != nullptr) {
    result =
        handler(req->control, req->eventType, req->size != 0 ? req->data.get() : nullptr, context);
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

std::optional<Config> ServiceManager::Impl::ConfigForControlSide(const std::string& name) const {
  if (!ValidName(name)) return std::nullopt;
  return ReadConfig(name);
}

}  // namespace sim
