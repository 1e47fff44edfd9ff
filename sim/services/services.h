// The service control manager of the simulated machine.
//
// The services database is the registry, where Windows keeps it:
// HKLM\SYSTEM\CurrentControlSet\Services\<name> with Type, Start, ErrorControl (REG_DWORD),
// ImagePath (REG_EXPAND_SZ), DisplayName and ObjectName (REG_SZ). A subkey there is a service
// when it has a Type value, so the services of a profile's registry exist when it loads and a
// registry edit is seen at the next call.
//
// Run-time state (status, the service's status reports, controls delivered) lives here.
// An own-process service runs in a process started for it (session 0, the account of its
// ObjectName); its dispatcher thread takes controls and events from a queue, one at a time.
// A kernel driver "runs" when its image file exists; its stop can be held stop-pending by the
// control side.
//
// A service whose process ended without reporting SERVICE_STOPPED is seen as stopped with
// ERROR_PROCESS_ABORTED at the next call that looks at it.
//
// Faults: every win/ call asks sim::Fault(function, target) first, with the win/ function name
// and the service name as target (empty for OpenSCManager).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/kernel/machine.h"
#include "win/services.h"
#include "win/types.h"

namespace sim {

class Ini;

inline constexpr std::string_view kServicesKey =
    "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services";

// One SetServiceStatus call of a service (for a driver: one change of its state).
struct ServiceStatusReport {
  win::SERVICE_STATUS status;
  Ticks time = 0;
};

// One control or event handed to a service's handler, with what the handler returned.
struct ServiceControlRecord {
  win::DWORD control = 0;
  win::DWORD eventType = 0;
  win::DWORD dataSize = 0;
  win::DWORD result = 0;
  Ticks time = 0;
};

struct ServiceInfo {
  std::string name;  // as the registry key spells it
  std::string displayName;
  win::DWORD type = 0;
  win::DWORD startType = 0;
  win::DWORD errorControl = 0;
  std::string imagePath;
  std::string account;  // ObjectName
  win::SERVICE_STATUS status;
  win::DWORD processId = 0;
  bool markedForDelete = false;
};

class ServiceManager {
 public:
  explicit ServiceManager(Machine& machine);
  ~ServiceManager();
  ServiceManager(const ServiceManager&) = delete;
  ServiceManager& operator=(const ServiceManager&) = delete;

  // ---- Control side -------------------------------------------------------------------------
  // Controls and events are queued for the service and handled by its own threads: call
  // Machine::Settle() (or Advance) to let it run. Results are Windows error codes.

  std::vector<ServiceInfo> List() const;
  // The current state of every service that has a run-time record, by folded name; cheap
  // (no registry read): a caller that watches for state changes reads List() only when this or
  // the services key changed.
  std::vector<std::pair<std::string, win::DWORD>> RunStates() const;
  std::optional<ServiceInfo> Find(const std::string& name) const;
  // The statuses the service reported, in order (the most recent ones: a long run keeps a
  // bounded number of them).
  std::vector<ServiceStatusReport> Reports(const std::string& name) const;
  // The reports from sequence number `cursor` on, moving the cursor past them; ReportsEnd is
  // the number the next report will get (0 for a service that never ran).
  std::vector<ServiceStatusReport> ReportsSince(const std::string& name,
                                                std::uint64_t& cursor) const;
  std::uint64_t ReportsEnd(const std::string& name) const;
  // The controls and events its handler received, in order (the most recent ones).
  std::vector<ServiceControlRecord> Controls(const std::string& name) const;

  // Starts a service as StartService would (without waiting for its process to connect).
  win::DWORD Start(const std::string& name, const std::vector<std::string>& args = {});
  win::DWORD Stop(const std::string& name) { return SendControl(name, win::SERVICE_CONTROL_STOP); }
  win::DWORD Pause(const std::string& name) {
    return SendControl(name, win::SERVICE_CONTROL_PAUSE);
  }
  win::DWORD Continue(const std::string& name) {
    return SendControl(name, win::SERVICE_CONTROL_CONTINUE);
  }
  win::DWORD Interrogate(const std::string& name) {
    return SendControl(name, win::SERVICE_CONTROL_INTERROGATE);
  }
  // Sends any control as the manager would. Controls a program may send (stop, pause, continue,
  // interrogate, param change, net bind, 128-255) follow ControlService's rules; the system's
  // own (shutdown, pre-shutdown, power, device, session events) reach a running service that
  // accepts them (device events need no acceptance). `data` becomes the event data.
  win::DWORD SendControl(const std::string& name, win::DWORD control, win::DWORD eventType = 0,
                         const std::vector<win::BYTE>& data = {});
  // A control a program sends (stop, pause, continue, interrogate, 128-255), delivered as
  // ControlService delivers it: the machine runs until the handler has returned, for at most the
  // manager's limit (30 s of virtual time). A handler that has not returned by then gives
  // ERROR_SERVICE_REQUEST_TIMEOUT, as ControlService answers; the handler goes on (or stays hung).
  win::DWORD SendControlAndWait(const std::string& name, win::DWORD control);
  // The manager's limit for a handler to return (and for a started process to connect).
  static Ticks HandlerTimeLimit();
  // System shutdown notices: pre-shutdown to every service that accepts it, shutdown likewise.
  // Return how many services were told.
  int PreShutdown();
  int Shutdown();

  // The machine lost its power (or is restarting): every service process has ended; each
  // service is stopped as after a boot (never started since), and every handle is gone.
  void PowerLost();
  // The boot: services marked for deletion are removed, then the boot-start and system-start
  // drivers start, then the automatic services, each kind in the database's order (the
  // registry's, by name), the machine let run until it waits after each start.
  void Boot();

  // A driver whose stop is held stays SERVICE_STOP_PENDING after a stop control until
  // FinishDriverStop (the "driver cannot stop" case).
  win::DWORD HoldDriverStop(const std::string& name, bool hold);
  win::DWORD FinishDriverStop(const std::string& name);

  // Services and their states, one line each, for transcripts.
  std::string Dump() const;

  // Services are in the registry; there is nothing of this area in machine.ini.
  bool LoadIni(const Ini&, std::string&) { return true; }
  void SaveIni(Ini&) const {}

  // ---- For the other areas -------------------------------------------------------------------
  // Whether `recipient` is the status handle of a service whose dispatcher takes events.
  bool IsServiceRecipient(win::HANDLE recipient) const;
  // Queues an event for the handler behind a status handle; false when nobody takes it.
  bool PostToRecipient(win::HANDLE recipient, win::DWORD control, win::DWORD eventType,
                       const std::vector<win::BYTE>& data);
  // Queues an event for every running service that accepts `acceptFlag`; returns how many.
  int Broadcast(win::DWORD control, win::DWORD eventType, win::DWORD acceptFlag,
                const std::vector<win::BYTE>& data = {});

  // ---- Handle layer of the win/ functions (sim/win_services.cpp) ------------------------------
  // Each acts for the calling simulated process, checks the faults of its win/ function, and
  // returns a Windows error code.
  struct CreateRequest {
    std::string name;
    const char* displayName = nullptr;
    win::DWORD access = 0;
    win::DWORD type = 0;
    win::DWORD startType = 0;
    win::DWORD errorControl = 0;
    const char* imagePath = nullptr;
    const char* group = nullptr;
    const char* dependencies = nullptr;
    const char* account = nullptr;
  };
  struct ConfigChange {
    win::DWORD type = win::SERVICE_NO_CHANGE;
    win::DWORD startType = win::SERVICE_NO_CHANGE;
    win::DWORD errorControl = win::SERVICE_NO_CHANGE;
    const char* imagePath = nullptr;
    const char* group = nullptr;
    const char* dependencies = nullptr;
    const char* account = nullptr;
    const char* displayName = nullptr;
  };
  win::DWORD OpenManager(const char* machineName, const char* databaseName, win::DWORD access,
                         win::SC_HANDLE& out);
  win::DWORD CreateService(win::SC_HANDLE manager, const CreateRequest& request,
                           win::SC_HANDLE& out);
  win::DWORD OpenService(win::SC_HANDLE manager, const char* name, win::DWORD access,
                         win::SC_HANDLE& out);
  win::DWORD CloseHandle(win::SC_HANDLE handle);
  win::DWORD QueryStatus(const char* api, win::SC_HANDLE service, win::SERVICE_STATUS_PROCESS& out);
  win::DWORD StartService(win::SC_HANDLE service, const std::vector<std::string>& args);
  // `out` is filled on success and on the refusals that come with a status.
  win::DWORD ControlService(win::SC_HANDLE service, win::DWORD control, win::SERVICE_STATUS& out,
                            bool& statusFilled);
  win::DWORD ChangeConfig(win::SC_HANDLE service, const ConfigChange& change);
  win::DWORD DeleteService(win::SC_HANDLE service);
  struct DispatchEntry {
    std::string name;
    win::LPSERVICE_MAIN_FUNCTION main = nullptr;
  };
  win::DWORD RunDispatcher(const std::vector<DispatchEntry>& table);
  win::DWORD RegisterHandler(const char* name, win::LPHANDLER_FUNCTION_EX handler, void* context,
                             win::SERVICE_STATUS_HANDLE& out);
  win::DWORD SetStatus(win::SERVICE_STATUS_HANDLE handle, const win::SERVICE_STATUS& status);

  struct Impl;

 private:
  // SetStatus under the manager's lock; `processEnd` is set when the caller, having reported
  // the last stop of its process, is to wait for the process to end.
  win::DWORD SetStatusLocked(win::SERVICE_STATUS_HANDLE handle, const win::SERVICE_STATUS& status,
                             std::shared_ptr<KObject>& processEnd);

  Machine& machine_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim
