// The Quivel action: the engine's state holder. It owns the worker thread, the stop event, the
// timers that bound the Quivel state and the workstation-lock event, and receives the power,
// device and Zentra PM events the service forwards to it.
#pragma once

#include "engine/quivel_config.h"
#include "service/zentra_pm_svc.h"
#include "win/sync.h"
#include "win/types.h"

inline constexpr const char* kLockWorkstationEventName = "Global\\lockworkstationevent";
// Built-in users may wait on the lock event and nothing more.
inline constexpr const char* kLockWorkstationEventSddl = "D:(A;;0x00100000;;;BU)";

class CQuivelAction {
 public:
  CQuivelAction() = default;
  virtual ~CQuivelAction() = default;
  CQuivelAction(const CQuivelAction&) = delete;
  CQuivelAction& operator=(const CQuivelAction&) = delete;

  virtual CQuivelConfigTypeRW& GetConfig() = 0;
  virtual void OnQuivelRefused() = 0;
  virtual void OnPowerEvent(win::DWORD eventType, void* eventData) = 0;
  virtual void OnDeviceEvent(win::DWORD eventType, void* eventData) = 0;
  virtual void OnZentraPMNotification(const ZentraPMFlags& changes) = 0;
};

class CQuivelActionTypeRW : public CQuivelAction {
 public:
  CQuivelActionTypeRW();
  ~CQuivelActionTypeRW() override;

  CQuivelConfigTypeRW& GetConfig() override { return config_; }
  void OnQuivelRefused() override {}
  void OnPowerEvent(win::DWORD eventType, void* eventData) override;
  void OnDeviceEvent(win::DWORD eventType, void* eventData) override;
  void OnZentraPMNotification(const ZentraPMFlags& changes) override;

  // Starts the engine on a supported machine: tells the driver whether the feature is on and
  // starts the worker thread. Does nothing on a second call.
  void Run();

  // Used by the service's stop sequence: signal the stop event, wait for the thread, forget it.
  win::HANDLE workerThread() const { return workerThread_.Get(); }
  win::HANDLE stopEvent() const { return stopEvent_.Get(); }
  void ForgetWorkerThread() { workerThread_.Reset(); }

  bool active() const { return active_ != 0; }
  win::HANDLE lockEvent() const { return lockEvent_.Get(); }

 private:
  static win::DWORD WorkerThread(void* parameter);
  win::DWORD WorkerLoop();

  win::ScopedHandle workerThread_;
  win::DWORD active_ = 0;
  win::ScopedHandle stopEvent_;
  win::ScopedHandle registryChangeEvent_;
  win::ScopedHandle lowPowerTimer_;
  win::ScopedHandle suspendTimer_;
  win::ScopedHandle resumeTimer_;
  win::ScopedHandle lockTimer_;
  win::DWORD wakeCounter_ = 1;
  win::ScopedHandle lockEvent_;
  CQuivelConfigTypeRW config_;
};
