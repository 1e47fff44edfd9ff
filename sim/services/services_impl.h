// Inside of the service control manager, shared by its rooms:
//   services.cpp             construction, the control side and what the other areas ask
//   services_state.cpp       a service's configuration and run-time state and their transitions:
//                            starting, controls queued and delivered, a stop, a deletion
//   services_handles.cpp     the handle layer of the programs' calls (OpenSCManager, CreateService,
//                            StartService, ControlService, ...) and the rights a handle gets
//   services_dispatcher.cpp  the service process's side: its dispatcher's control loop, its
//                            handler's registration and its status reports
// Every piece of state is guarded by Impl::mu; a function whose name ends in "Locked" runs with it
// held. The kernel's lock is taken after it, never before.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/kernel/history.h"
#include "sim/kernel/machine.h"
#include "sim/services/services.h"

namespace sim {

namespace services_internal {

using win::DWORD;

// How long the manager waits for a service process to connect, or for a handler to return.
constexpr Ticks kServiceTimeout = Seconds(30);

constexpr std::uintptr_t kFirstScHandle = 0x5C0004;
constexpr std::uintptr_t kFirstStatusHandle = 0x55A0004;

// ---- Rules and waits shared by the rooms (services_state.cpp) ----

bool IsDriverType(DWORD type);
bool IsWin32Type(DWORD type);
bool ValidName(const std::string& name);
// Controls a program may send with ControlService.
bool IsProgramControl(DWORD control);

// Blocks the calling simulated thread until one of `objects` is signalled or `timeout` passes.
DWORD WaitAny(Machine& machine, std::vector<std::shared_ptr<KObject>> objects,
              std::optional<Ticks> timeout);
void SetSignaled(Machine& machine, EventObject& event);
bool KernelObjectEnded(Machine& machine, const std::shared_ptr<KObject>& object);

// ---- The state ----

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

}  // namespace services_internal

struct ServiceManager::Impl {
  using Request = services_internal::Request;
  using Instance = services_internal::Instance;
  using Runtime = services_internal::Runtime;
  using ScHandle = services_internal::ScHandle;
  using Config = services_internal::Config;

  explicit Impl(Machine& m) : machine(m) {}

  Machine& machine;
  mutable std::mutex mu;
  std::map<std::string, Runtime> runtimes;  // by lower-case name
  std::map<std::uintptr_t, ScHandle> handles;
  std::uintptr_t nextHandle = services_internal::kFirstScHandle;
  std::map<std::uintptr_t, std::weak_ptr<Instance>> statusHandles;
  std::uintptr_t nextStatusHandle = services_internal::kFirstStatusHandle;

  static std::string KeyPath(const std::string& name) {
    return std::string(kServicesKey) + "\\" + name;
  }

  // ---- State (services_state.cpp) ----

  // The service's configuration from the registry; none when no such service exists.
  std::optional<Config> ReadConfig(const std::string& name) const;

  // The spelling of the service's registry key (for listings).
  std::string KeyName(const std::string& name) const;

  static win::SERVICE_STATUS NeverStarted(DWORD type);

  // The run-time record of an existing service, created at first use. Notices a service process
  // that has ended.
  Runtime& RuntimeLocked(const Config& config);

  Runtime* FindRuntimeLocked(const std::string& key);

  bool ProcessGone(const std::weak_ptr<Process>& weak) const;

  // Completes every queued request that will never be handled.
  void FailQueueLocked(Instance& inst, DWORD error);

  void RefreshLocked(Runtime& rt);

  void RefreshAllLocked();

  bool HasOpenHandlesLocked(const std::string& key);

  // A service marked for delete goes once it is stopped and no handle refers to it.
  void MaybeDeleteLocked(const std::string& key);

  void RecordReportLocked(Runtime& rt);

  // ---- Handles (services_handles.cpp) ----

  win::SC_HANDLE AddHandleLocked(ScHandle h);

  ScHandle* LookupLocked(win::SC_HANDLE handle);

  // The service handle's service: its configuration, or an error.
  DWORD ServiceOfLocked(win::SC_HANDLE handle, DWORD right, const char* api, ScHandle*& h,
                        std::optional<Config>& config);

  std::shared_ptr<Instance> InstanceOfStatusHandleLocked(win::HANDLE handle);

  // ---- Starting (services_state.cpp) ----

  std::string DriverFilePath(const Config& config) const;

  struct Started {
    DWORD error = win::NO_ERROR;
    std::shared_ptr<Instance> instance;  // set when a process was started
  };

  Started StartLocked(const Config& config, Runtime& rt, const std::vector<std::string>& args);

  // Waits (in a simulated thread) until a started process has connected its dispatcher.
  DWORD AwaitConnect(const std::shared_ptr<Instance>& inst);

  // ---- Controls (services_state.cpp) ----

  // Stop and interrogate of a driver, done by the manager itself.
  DWORD DriverControlLocked(Runtime& rt, DWORD control);

  // Checks whether a control can go to the service now. `program`: the ControlService rules.
  DWORD CheckControlLocked(const Config& config, Runtime& rt, DWORD control, bool program);

  std::shared_ptr<Request> QueueLocked(Instance& inst, DWORD control, DWORD eventType,
                                       const std::vector<win::BYTE>& data, bool waited);

  // Delivers one request on the dispatcher thread.
  void Deliver(const std::shared_ptr<Instance>& inst, const std::shared_ptr<Request>& req);

  std::optional<Config> ConfigForControlSide(const std::string& name) const;
};

}  // namespace sim
