// The service process's side of the manager: StartServiceCtrlDispatcher connects the process and
// runs its control loop, RegisterServiceCtrlHandlerEx gives a service its status handle, and
// SetServiceStatus reports its state.
#include "sim/services/services_impl.h"

#include "sim/kernel/case_fold.h"
#include "sim/kernel/faults.h"
#include "sim/registry/registry.h"

namespace sim {

using namespace services_internal;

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
