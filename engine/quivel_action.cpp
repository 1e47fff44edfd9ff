#include "engine/quivel_action.h"

#include "service/config_keys.h"
#include "service/quivel_logger.h"
#include "win/com.h"
#include "win/security.h"

CQuivelActionTypeRW::CQuivelActionTypeRW()
    : stopEvent_(win::CreateEvent(nullptr, win::FALSE, win::FALSE, nullptr)),
      registryChangeEvent_(win::CreateEvent(nullptr, win::FALSE, win::FALSE, nullptr)),
      lowPowerTimer_(win::CreateWaitableTimer(nullptr, win::FALSE, nullptr)),
      suspendTimer_(win::CreateWaitableTimer(nullptr, win::FALSE, nullptr)),
      resumeTimer_(win::CreateWaitableTimer(nullptr, win::FALSE, nullptr)),
      lockTimer_(win::CreateWaitableTimer(nullptr, win::FALSE, nullptr)) {
  win::SecurityDescriptor lockSecurity;
  if (win::ConvertStringSecurityDescriptorToSecurityDescriptor(kLockWorkstationEventSddl,
                                                               lockSecurity)) {
    const win::SECURITY_ATTRIBUTES sa{&lockSecurity, win::FALSE};
    lockEvent_.Reset(win::CreateEvent(&sa, win::TRUE, win::FALSE, kLockWorkstationEventName));
  }
  if (lockEvent_.IsValid()) {
    QUIVEL_LOG(1, "Lockevent created");
  } else {
    lockEvent_.Reset();
    QUIVEL_LOG(1, "Lockevent CreateEvent failed");
  }
}

CQuivelActionTypeRW::~CQuivelActionTypeRW() = default;

void CQuivelActionTypeRW::Run() {
  if (!config_.IsSupported() || workerThread_.IsValid()) return;
  config_.SetDriverEnabled(ReadConfigDword(kQuivelSettingsKey, "IsEnabled", 1) != 0);
  win::HANDLE thread = win::CreateThread(nullptr, 0, &CQuivelActionTypeRW::WorkerThread, this,
                                         win::CREATE_SUSPENDED, nullptr);
  if (thread == nullptr) return;
  win::SetThreadPriority(thread, win::THREAD_PRIORITY_NORMAL);
  workerThread_.Reset(thread);
  win::ResumeThread(thread);
}

win::DWORD CQuivelActionTypeRW::WorkerThread(void* parameter) {
  return static_cast<CQuivelActionTypeRW*>(parameter)->WorkerLoop();
}

win::DWORD CQuivelActionTypeRW::WorkerLoop() {
  win::ScopedComInit com(win::COINIT_MULTITHREADED);
  // Only the stop event ends the thread; the timers join this wait with the engine.
  win::WaitForSingleObject(stopEvent_.Get(), win::INFINITE);
  return 0;
}

void CQuivelActionTypeRW::OnPowerEvent(win::DWORD /*eventType*/, void* /*eventData*/) {}

void CQuivelActionTypeRW::OnDeviceEvent(win::DWORD /*eventType*/, void* /*eventData*/) {}

void CQuivelActionTypeRW::OnZentraPMNotification(const ZentraPMFlags& /*changes*/) {}
