// A small own-process service program for the tests: "TestSvc.exe". Each service it runs keeps
// a record of what its handler received; a test sets how a service behaves before starting it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/kernel/machine.h"
#include "win/services.h"

namespace testsvc {

inline constexpr const char* kProgram = "TestSvc.exe";
inline constexpr const char* kImagePath = "\"C:\\Program Files\\Test\\TestSvc.exe\"";

// User controls the test service understands.
inline constexpr win::DWORD kSleepControl = 130;       // handler sleeps 100 ms
inline constexpr win::DWORD kHangControl = 140;        // handler never returns
inline constexpr win::DWORD kRegisterControl = 150;    // registers the power and monitor notices
inline constexpr win::DWORD kUnregisterControl = 151;  // unregisters them
inline constexpr win::DWORD kRefusedControl = 201;     // handler returns ERROR_CALL_NOT_IMPLEMENTED

struct Handled {
  win::DWORD control = 0;
  win::DWORD eventType = 0;
  std::vector<win::BYTE> data;  // as long as the record says it is
  win::DWORD threadId = 0;
};

struct Behaviour {
  win::DWORD accepts = win::SERVICE_ACCEPT_STOP | win::SERVICE_ACCEPT_PAUSE_CONTINUE |
                       win::SERVICE_ACCEPT_SHUTDOWN | win::SERVICE_ACCEPT_POWEREVENT |
                       win::SERVICE_ACCEPT_PRESHUTDOWN;
  bool stayStartPending = false;  // never reports running
  win::DWORD exitCode = 0;        // reported with SERVICE_STOPPED
  win::DWORD stopDelayMs = 0;     // ServiceMain's time between the stop control and stopped
};

struct State {
  std::mutex mu;
  Behaviour behaviour;
  std::vector<Handled> handled;
  std::vector<std::string> args;
  int inHandler = 0;
  int maxInHandler = 0;
  win::DWORD dispatcherThreadId = 0;
  win::DWORD mainThreadId = 0;
  win::DWORD registerError = 0;          // of RegisterServiceCtrlHandlerEx, 0 when it worked
  std::vector<win::DWORD> notifyErrors;  // of the registrations made on kRegisterControl
  bool ranAfterStopped = false;          // ServiceMain went on after reporting stopped
  win::SERVICE_STATUS_HANDLE status = nullptr;
  win::HANDLE stopEvent = nullptr;
  void* notify[4] = {};

  std::vector<Handled> Snapshot() {
    std::lock_guard lock(mu);
    return handled;
  }
};

// The state of a service by name (created on first use); Reset forgets them all.
State& Service(const std::string& name);
void Reset();

// Registers TestSvc.exe with the machine.
void Install(sim::Machine& machine);
// Puts an own-process service of TestSvc.exe into the registry (as a profile would).
void AddToRegistry(sim::Machine& machine, const std::string& name,
                   const std::string& account = "NT AUTHORITY\\LocalService");

// The program's entry, for running it outside the manager.
win::DWORD ProgramMain();

}  // namespace testsvc
