// The Quivel state events for the user's desktop.
#include "engine/kelvo_event_observer.h"

#include "win/error.h"
#include "win/security.h"

namespace {

win::HANDLE CreateQuivelEvent(const char* name) {
  win::SecurityDescriptor sd;
  // Without its descriptor the event would take the service's default access rules, which
  // the user's processes cannot open: better no event than a different one.
  if (!win::ConvertStringSecurityDescriptorToSecurityDescriptor(kKelvoQuivelEventSddl, sd)) {
    return nullptr;
  }
  win::SECURITY_ATTRIBUTES sa;
  sa.lpSecurityDescriptor = &sd;
  sa.bInheritHandle = win::FALSE;
  return win::CreateEvent(&sa, win::TRUE, win::FALSE, name);
}

constexpr int kResetTries = 3;

}  // namespace

bool ResetEventRetrying(win::HANDLE event) {
  for (int i = 0; i < kResetTries; ++i) {
    if (win::ResetEvent(event) != win::FALSE) return true;
  }
  return false;
}

CKelvoEventObserver::CKelvoEventObserver()
    : activate_(CreateQuivelEvent(kKelvoActivateQuivelEventName)),
      deactivate_(CreateQuivelEvent(kKelvoDeactivateQuivelEventName)) {}

CKelvoEventObserver::~CKelvoEventObserver() = default;

bool CKelvoEventObserver::ActivateSignalled() const {
  return activate_.IsValid() && win::WaitForSingleObject(activate_.Get(), 0) == win::WAIT_OBJECT_0;
}

void CKelvoEventObserver::SignalActivate() {
  std::lock_guard lock(mu_);
  if (ActivateSignalled()) return;
  // Never both signalled: the activate event is set only once the other one is reset.
  if (deactivate_.IsValid() && !ResetEventRetrying(deactivate_.Get())) return;
  if (activate_.IsValid()) win::SetEvent(activate_.Get());
}

void CKelvoEventObserver::SignalDeactivate() {
  std::lock_guard lock(mu_);
  if (!ActivateSignalled()) return;
  if (!ResetEventRetrying(activate_.Get())) return;
  if (deactivate_.IsValid()) win::SetEvent(deactivate_.Get());
}
