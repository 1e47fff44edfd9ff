// The Quivel action: the engine's state holder. It owns the worker thread, the stop event, the
// timers that bound the Quivel state, the power request and the workstation-lock event, mutes
// the audio endpoints while the state lasts, watches "IsEnabled", and receives the power,
// device and Zentra PM events the service forwards to it.
//
// The control-handler thread (power and device events) and the worker thread (timers and the
// "IsEnabled" watch) both change the state; every change runs under the action's one lock.
#pragma once

#include <mutex>

#include "engine/audio_volume.h"
#include "engine/quivel_config.h"
#include "engine/service_objects.h"
#include "probes/zentra_pm_svc.h"
#include "win/registry.h"
#include "win/sync.h"
#include "win/types.h"

inline constexpr const char* kLockWorkstationEventName = "Global\\lockworkstationevent";
// Built-in users may wait on the lock event and nothing more. The service's own account (local
// service) keeps every right, so that a restarted service can open the lock event again while a
// user's process still holds it; the system and the administrators keep them too.
inline constexpr const char* kLockWorkstationEventSddl = kServiceEventSddl;
// The reason of the system-required power request held while the state lasts (the text is
// what power diagnostics have always shown for it, spelling included).
inline constexpr const char* kQuivelPowerRequestReason = "Quivel is acteve";
// Pause between leaving the state and starting the sleep tool: a user who comes back meanwhile
// (the lid opens, a monitor arrives, the machine resumes) is not put to sleep.
inline constexpr win::DWORD kSleepLaunchDelayMs = 300;
// The suspend and resume timers re-arm each other; a setting of 0 would make them do so at the
// same instant for ever, so neither runs shorter than this.
inline constexpr win::DWORD kMinAlternatingTimerSeconds = 1;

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
  // The change records of the Zentra PM service need no reaction here.
  void OnZentraPMNotification(const ZentraPMFlags& changes) override;

  // Starts the engine on a supported machine: unmutes what an earlier run left muted, tells the
  // driver whether the feature is on and that no state is active, puts back the lid-close
  // action a sleep that never ended in a resume left, arms the "IsEnabled" watch and starts the
  // worker thread. Does nothing on a second call.
  void Run();
  // Runs the sleep decision; a refusal sends the machine to sleep (also while active),
  // otherwise an idle action enters the Quivel state.
  void EnterQuivel();
  // Ends an active Quivel state and undoes what entering it changed. True when a state was
  // active and has now ended.
  bool LeaveQuivel();
  // Pulses the workstation-lock event.
  void SignalLock();

  // The service is stopping while a sleep waits out its pause: a stop launches it at once (no
  // event could cancel it any more, and the reason for it holds), a shutdown drops it (the
  // machine is going off).
  void LaunchPendingSleep();
  void DropPendingSleep();

  // Used by the service's stop sequence: signal the stop event, wait for the thread, forget it.
  win::HANDLE workerThread() const { return workerThread_.Get(); }
  win::HANDLE stopEvent() const { return stopEvent_.Get(); }
  void ForgetWorkerThread() { workerThread_.Reset(); }

  bool active() const;
  win::DWORD wakeCounter() const;
  win::HANDLE lockEvent() const { return lockEvent_.Get(); }

 private:
  static win::DWORD WorkerThread(void* parameter);
  win::DWORD WorkerLoop();

  // Opens the settings key, caches "IsEnabled" and asks to be told of its next change.
  void ArmEnableWatch();
  // Reacts to a change of the settings key: logs and applies a new "IsEnabled".
  void CheckEnableChange();
  void OnSuspendTimer();
  void OnResumeTimer();
  // The user's resume: the state ends, a pending sleep is void, the lid-close action is 0 again.
  void OnResume();
  void OnLidActionChanged();
  void OnBatteryChanged(win::BYTE percent);
  void OnLidSwitchChanged(win::BYTE value);
  // The battery percentage of the power status; 255 (as -1) when it cannot be read.
  static int ReadBatteryPercent();
  static void ArmTimer(win::HANDLE timer, win::DWORD seconds);
  // The low-power timer's way out: leave the state and, after the pause, send the machine to
  // sleep, unless the user came back meanwhile.
  void OnLowPowerTimer();
  // The pause before the sleep tool runs on the worker thread's sleep timer, so that the
  // control-handler thread goes on taking the events that cancel it.
  void ScheduleSleep();
  void CancelPendingSleep();
  void OnSleepTimer();
  // Ends the system-required request; a request that cannot be cleared is closed (which ends
  // it) and a new one made for the next state.
  void EndPowerRequest();
  void CreatePowerRequest();

  win::ScopedHandle workerThread_;
  win::DWORD active_ = 0;
  win::ScopedHandle stopEvent_;
  win::ScopedHandle registryChangeEvent_;
  win::ScopedHandle lowPowerTimer_;
  win::ScopedHandle suspendTimer_;
  win::ScopedHandle resumeTimer_;
  win::ScopedHandle lockTimer_;
  win::ScopedHandle sleepTimer_;
  win::ScopedHandle powerRequest_;
  win::DWORD wakeCounter_ = 1;
  win::ScopedHandle lockEvent_;
  CSpeaker speakers_;
  CMicrophone microphones_;
  win::DWORD cachedIsEnabled_ = 0;
  win::ScopedKey settingsKey_;
  win::DWORD skipNextEnableChange_ = 0;
  win::BYTE batteryAtEntry_ = 0;
  CQuivelConfigTypeRW config_;
  win::DWORD ignoreNextLidActionChange_ = 0;
  // Set while a sleep waits out its pause on the sleep timer.
  win::DWORD sleepPending_ = 0;

  // Serialises the state changes of the control-handler and worker threads.
  mutable std::recursive_mutex mu_;
};
