// The two global events that tell processes on the user's desktop whether the machine is in the
// Quivel state. Both are manual reset, so a process that starts waiting late still sees the
// current state:
//   never entered: neither signalled; state active: activate only; state ended: deactivate only.
#pragma once

#include <mutex>

#include "engine/service_objects.h"
#include "win/sync.h"
#include "win/types.h"

inline constexpr const char* kKelvoActivateQuivelEventName = "Global\\KelvoActivateQuivelEvent";
inline constexpr const char* kKelvoDeactivateQuivelEventName = "Global\\KelvoDeactivateQuivelEvent";
// Built-in users may wait on the events and nothing more. The service's own account (local
// service) keeps every right, so that a restarted service can open the events again while a
// user's process still holds them.
inline constexpr const char* kKelvoQuivelEventSddl = kServiceEventSddl;

// A named manual-reset event, initially not signalled, with the given security descriptor (or
// the existing event of that name when the service side made it); null when the descriptor
// cannot be built, the event made, or the name is someone else's (see service_objects.h).
NamedObject CreateManualResetEvent(const char* name, const char* sddl);
// Resets an event, trying again when a reset fails: a manual-reset event left signalled by a
// failed reset would stay so for good. False when every try failed.
bool ResetEventRetrying(win::HANDLE event);
// Resets a named event; when resets keep failing, closes it and makes it again (a new event
// starts unsignalled). False when the event may still be signalled.
bool ResetOrRecreateEvent(win::ScopedHandle& event, const char* name, const char* sddl);

// One per process (win::ProcessSingleton), created at service start, so that the service holds
// both names from then on. An event that cannot be created or opened, or whose name someone
// else holds, stays null and its signal is skipped; the engine goes on without it.
class CKelvoEventObserver {
 public:
  CKelvoEventObserver();
  virtual ~CKelvoEventObserver();
  CKelvoEventObserver(const CKelvoEventObserver&) = delete;
  CKelvoEventObserver& operator=(const CKelvoEventObserver&) = delete;

  // Marks the state as active: unless the activate event is already signalled, resets the
  // deactivate event and sets the activate event.
  void SignalActivate();
  // Marks the state as over: when the activate event is signalled, resets it and sets the
  // deactivate event.
  void SignalDeactivate();
  // When the activate event cannot be tested, it is taken to be as this process last left it:
  // a failed test must not leave the state marked active after it ended.

  win::HANDLE activateEvent() const { return activate_.Get(); }
  win::HANDLE deactivateEvent() const { return deactivate_.Get(); }

 private:
  bool ActivateSignalled() const;

  std::mutex mu_;  // the test and the switch of the two events are one step
  win::ScopedHandle activate_;
  win::ScopedHandle deactivate_;
  bool activateSet_ = false;  // this process set the activate event and has not reset it since
};
