// The Quivel state events for the user's desktop.
#include "engine/kelvo_event_observer.h"

#include "win/error.h"
#include "win/security.h"

namespace {

constexpr int kResetTries = 3;

}  // namespace

NamedObject CreateManualResetEvent(const char* name, const char* sddl) {
  return CreateServiceEvent(name, true, sddl);
}

bool ResetEventRetrying(win::HANDLE event) {
  for (int i = 0; i < kResetTries; ++i) {
    if (win::ResetEvent(event) != win::FALSE) return true;
  }
  return false;
}

bool ResetOrRecreateEvent(win::ScopedHandle& event, const char* name, const char* sddl) {
  if (!event.IsValid()) return true;
  if (ResetEventRetrying(event.Get())) return true;
  // Closing our handle ends the event unless another process still holds it; made again, it
  // starts unsignalled. An event someone holds stays as it is: try the reset once more.
  event.Reset();
  const NamedObject fresh = CreateManualResetEvent(name, sddl);
  const bool existed = fresh.origin == NamedObjectOrigin::kOpened;
  event.Reset(fresh.handle);
  if (!event.IsValid()) {
    static_cast<void>(event.Take());
    return false;
  }
  return !existed || ResetEventRetrying(event.Get());
}

CKelvoEventObserver::CKelvoEventObserver()
    : activate_(
          CreateManualResetEvent(kKelvoActivateQuivelEventName, kKelvoQuivelEventSddl).handle),
      deactivate_(
          CreateManualResetEvent(kKelvoDeactivateQuivelEventName, kKelvoQuivelEventSddl).handle) {}

CKelvoEventObserver::~CKelvoEventObserver() = default;

bool CKelvoEventObserver::ActivateSignalled() const {
  if (!activate_.IsValid()) return false;
  switch (win::WaitForSingleObject(activate_.Get(), 0)) {
    case win::WAIT_OBJECT_0:
      return true;
    case win::WAIT_TIMEOUT:
      return false;
    default:
      return activateSet_;
  }
}

void CKelvoEventObserver::SignalActivate() {
  std::lock_guard lock(mu_);
  if (ActivateSignalled()) return;
  // Never both signalled: the activate event is set only once the other one is reset.
  if (!ResetOrRecreateEvent(deactivate_, kKelvoDeactivateQuivelEventName, kKelvoQuivelEventSddl)) {
    return;
  }
  if (activate_.IsValid() && win::SetEvent(activate_.Get()) != win::FALSE) activateSet_ = true;
}

void CKelvoEventObserver::SignalDeactivate() {
  std::lock_guard lock(mu_);
  if (!ActivateSignalled()) return;
  if (!ResetOrRecreateEvent(activate_, kKelvoActivateQuivelEventName, kKelvoQuivelEventSddl)) {
    return;
  }
  activateSet_ = false;
  if (deactivate_.IsValid()) win::SetEvent(deactivate_.Get());
}
