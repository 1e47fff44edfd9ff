#include "engine/quivel_action.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "engine/kelvo_event_observer.h"
#include "engine/muted_endpoints.h"
#include "engine/quivel_logger.h"
#include "engine/quivel_sleep.h"
#include "engine/suspend_lid_record.h"
#include "kelvo/config_keys.h"
#include "powersettings/advanced_settings.h"
#include "win/com.h"
#include "win/display.h"
#include "win/power.h"
#include "win/process.h"
#include "win/security.h"
#include "win/setupapi.h"

namespace {

constexpr win::LSTATUS kOk = static_cast<win::LSTATUS>(win::ERROR_SUCCESS);
// Waitable timers count in units of 100 nanoseconds.
constexpr win::LONGLONG kTicksPerSecond = 10'000'000;

// Windows tells a registrant the current value of a power setting right after the
// registration; these flags (set once, never cleared) let the handlers skip that first
// delivery. Process-wide, like the registrations themselves.
struct FirstNotificationFlags {
  win::DWORD lidSwitchSeen = 0;
  win::DWORD lidActionSeen = 0;
};

FirstNotificationFlags& NotificationFlags() {
  return win::ProcessSingleton<FirstNotificationFlags>();
}

win::DWORD AlternatingTimerSeconds(const char* name, win::DWORD defaultSeconds) {
  // A smaller configured value is raised to the minimum: the suspend and resume timers keep arming
  // each other, and very short times would keep the worker thread busy.
  return std::max(ReadConfigDword(kQuivelSettingsKey, name, defaultSeconds),
                  kMinAlternatingTimerSeconds);
}

bool FeatureEnabled() {
  return ReadConfigDword(kQuivelSettingsKey, "IsEnabled", 1) != 0;
}

// The monitors whose interface is present now. A failure to get the set counts as none.
int CountPresentMonitors() {
  const win::HDEVINFO set =
      win::SetupDiGetClassDevs(&win::GUID_DEVINTERFACE_MONITOR, nullptr, nullptr,
                               win::DIGCF_DEVICEINTERFACE | win::DIGCF_PRESENT);
  int count = 0;
  if (set == win::INVALID_HANDLE_VALUE || set == nullptr) {
    QUIVEL_LOG(1, "Get device info error 1: %d", static_cast<int>(win::GetLastError()));
  } else {
    win::SP_DEVINFO_DATA device;
    // The count doubles as the index to ask for: with two monitors, indexes 0 and 1 succeed, index
    // 2 fails and the count stays 2.
    while (win::SetupDiEnumDeviceInfo(set, static_cast<win::DWORD>(count), &device) != win::FALSE) {
      ++count;
    }
    // Read straight after the loop, before another call can overwrite it. Running out of items is
    // the normal end and is not logged as an error.
    const win::DWORD error = win::GetLastError();
    if (error != win::ERROR_NO_MORE_ITEMS) {
      QUIVEL_LOG(1, "Get device info error 2: %d", static_cast<int>(error));
    }
    win::SetupDiDestroyDeviceInfoList(set);
  }
  QUIVEL_LOG(1, "Monitor count: %d", count);
  return count;
}

// Writes "IsEnabled" = 0 in the 64-bit view; a key that cannot be opened is left alone.
void WriteFeatureDisabled() {
  win::ScopedKey key;
  if (key.Open(win::HKEY_LOCAL_MACHINE, kQuivelSettingsKey,
               win::KEY_SET_VALUE | win::KEY_WOW64_64KEY) != kOk) {
    return;
  }
  const win::DWORD value = 0;
  win::RegSetValueEx(key.Get(), "IsEnabled", 0, win::REG_DWORD,
                     reinterpret_cast<const win::BYTE*>(&value), sizeof(value));
}

// A 32-bit value read from an open key; nothing unless it is a REG_DWORD of 4 bytes.
bool ReadDwordValue(win::HKEY key, const char* name, win::DWORD& value) {
  win::DWORD type = 0;
  win::DWORD data = 0;
  win::DWORD size = sizeof(data);
  if (win::RegQueryValueEx(key, name, nullptr, &type, reinterpret_cast<win::BYTE*>(&data), &size) !=
          kOk ||
      type != win::REG_DWORD || size != sizeof(data)) {
    return false;
  }
  // Written only once every check has passed. ArmEnableWatch hands in cachedIsEnabled_ itself, so
  // a failed read must leave the old value standing.
  value = data;
  return true;
}

}  // namespace

CQuivelActionTypeRW::CQuivelActionTypeRW()
    : stopEvent_(win::CreateEvent(nullptr, win::FALSE, win::FALSE, nullptr)),
      registryChangeEvent_(win::CreateEvent(nullptr, win::FALSE, win::FALSE, nullptr)),
      lowPowerTimer_(win::CreateWaitableTimer(nullptr, win::FALSE, nullptr)),
      suspendTimer_(win::CreateWaitableTimer(nullptr, win::FALSE, nullptr)),
      resumeTimer_(win::CreateWaitableTimer(nullptr, win::FALSE, nullptr)),
      lockTimer_(win::CreateWaitableTimer(nullptr, win::FALSE, nullptr)),
      sleepTimer_(win::CreateWaitableTimer(nullptr, win::FALSE, nullptr)) {
  CreatePowerRequest();

  lockEvent_.Reset(
      CreateManualResetEvent(kLockWorkstationEventName, kLockWorkstationEventSddl).handle);
  if (lockEvent_.IsValid()) {
    QUIVEL_LOG(1, "Lockevent created");
  } else {
    static_cast<void>(lockEvent_.Take());
    QUIVEL_LOG(1, "Lockevent CreateEvent failed");
  }
}

CQuivelActionTypeRW::~CQuivelActionTypeRW() {
  lowPowerTimer_.Reset();
  suspendTimer_.Reset();
  resumeTimer_.Reset();
  lockTimer_.Reset();
  sleepTimer_.Reset();
  lockEvent_.Reset();
  powerRequest_.Reset();
  workerThread_.Reset();
  settingsKey_.Reset();
}

bool CQuivelActionTypeRW::active() const {
  std::lock_guard lock(mu_);
  return active_ != 0;
}

win::DWORD CQuivelActionTypeRW::wakeCounter() const {
  std::lock_guard lock(mu_);
  return wakeCounter_;
}

// Gives the percentage as Windows reports it, or -1 when the power status cannot be read.
int CQuivelActionTypeRW::ReadBatteryPercent() {
  win::SYSTEM_POWER_STATUS status;
  if (win::GetSystemPowerStatus(&status) == win::FALSE) return -1;
  return status.BatteryLifePercent;
}

void CQuivelActionTypeRW::CreatePowerRequest() {
  const win::REASON_CONTEXT reason{win::POWER_REQUEST_CONTEXT_VERSION,
                                   win::POWER_REQUEST_CONTEXT_SIMPLE_STRING,
                                   kQuivelPowerRequestReason};
  powerRequest_.Reset(win::PowerCreateRequest(&reason));
  if (!powerRequest_.IsValid()) static_cast<void>(powerRequest_.Take());
}

void CQuivelActionTypeRW::EndPowerRequest() {
  if (!powerRequest_.IsValid()) return;
  // The clear is tried twice. If both tries fail, the request is closed and a new one is made, so
  // that the next entry again has a request to set.
  if (win::PowerClearRequest(powerRequest_.Get(), win::PowerRequestSystemRequired) != win::FALSE ||
      win::PowerClearRequest(powerRequest_.Get(), win::PowerRequestSystemRequired) != win::FALSE) {
    return;
  }
  // Closing the request ends whatever it still holds.
  powerRequest_.Reset();
  CreatePowerRequest();
}

void CQuivelActionTypeRW::ArmTimer(win::HANDLE timer, win::DWORD seconds) {
  // A negative due time counts from now: 5 seconds become -50,000,000. The period of 0 in the call
  // makes the timer fire once for each arming.
  const win::LONGLONG dueTime = -(static_cast<win::LONGLONG>(seconds) * kTicksPerSecond);
  win::SetWaitableTimer(timer, &dueTime, 0, nullptr, nullptr, win::FALSE);
}

// ---- Start and worker thread ---------------------------------------------------------------

void CQuivelActionTypeRW::Run() {
  {
    std::lock_guard lock(mu_);
    if (workerThread_.IsValid()) return;
    {
      // Before any event can reach the engine: what a run that ended during the state left
      // muted is unmuted now.
      win::ScopedComInit com(win::COINIT_MULTITHREADED);
      RestoreRecordedEndpoints();
    }
    if (!config_.IsSupported()) return;
    const bool enabled = FeatureEnabled();
    config_.SetDriverEnabled(enabled);
    // No state is active in a process that has just started: what a run that ended during one
    // left behind (the driver's active bit, which the product's other programs read as "the
    // lid is closed and we are awake", and the activation event a user's process may still
    // hold open) says so again.
    config_.SetDriverActive(false);
    win::ProcessSingleton<CKelvoEventObserver>().SignalDeactivate();
    // A sleep whose resume never came left its lid-close action behind.
    if (enabled) RestoreSuspendLidAction(0);
    ArmEnableWatch();
  }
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
  // In order of precedence: the lowest signalled index is served first.
  const win::HANDLE handles[] = {
      stopEvent_.Get(), lowPowerTimer_.Get(),       suspendTimer_.Get(), resumeTimer_.Get(),
      lockTimer_.Get(), registryChangeEvent_.Get(), sleepTimer_.Get()};
  constexpr auto kCount = static_cast<win::DWORD>(sizeof(handles) / sizeof(handles[0]));
  for (;;) {
    switch (win::WaitForMultipleObjects(kCount, handles, win::FALSE, win::INFINITE)) {
      case win::WAIT_OBJECT_0 + 1:
        OnLowPowerTimer();
        break;
      case win::WAIT_OBJECT_0 + 2:
        OnSuspendTimer();
        break;
      case win::WAIT_OBJECT_0 + 3:
        OnResumeTimer();
        break;
      case win::WAIT_OBJECT_0 + 4:
        SignalLock();
        break;
      case win::WAIT_OBJECT_0 + 5: {
        std::lock_guard lock(mu_);
        CheckEnableChange();
        ArmEnableWatch();
        break;
      }
      case win::WAIT_OBJECT_0 + 6:
        OnSleepTimer();
        break;
      default:  // the stop event, or a wait that failed
        return 0;
    }
  }
}

void CQuivelActionTypeRW::OnLowPowerTimer() {
  std::lock_guard lock(mu_);
  // A timer whose signal outlived the state (the lid opened as it fired) sends nobody to sleep.
  if (LeaveQuivel()) ScheduleSleep();
}

void CQuivelActionTypeRW::ScheduleSleep() {
  std::lock_guard lock(mu_);
  sleepPending_ = 1;
  const win::LONGLONG dueTime =
      -(static_cast<win::LONGLONG>(kSleepLaunchDelayMs) * (kTicksPerSecond / 1000));
  win::SetWaitableTimer(sleepTimer_.Get(), &dueTime, 0, nullptr, nullptr, win::FALSE);
}

void CQuivelActionTypeRW::CancelPendingSleep() {
  std::lock_guard lock(mu_);
  // A timer that fired already keeps its signal; the flag tells the worker it is void.
  sleepPending_ = 0;
  win::CancelWaitableTimer(sleepTimer_.Get());
}

void CQuivelActionTypeRW::OnSleepTimer() {
  {
    std::lock_guard lock(mu_);
    if (sleepPending_ == 0) return;
    sleepPending_ = 0;
  }
  LaunchSleep();
}

void CQuivelActionTypeRW::LaunchPendingSleep() {
  {
    std::lock_guard lock(mu_);
    if (sleepPending_ == 0) return;
    sleepPending_ = 0;
    win::CancelWaitableTimer(sleepTimer_.Get());
  }
  LaunchSleep();
}

void CQuivelActionTypeRW::DropPendingSleep() {
  CancelPendingSleep();
}

// Takes turns with OnResumeTimer while the state lasts. With the default times, and a minimum of
// no more than 5, this timer fires 30 seconds after entry, the other one 5 seconds later, and then
// the 30 seconds start again.
void CQuivelActionTypeRW::OnSuspendTimer() {
  std::lock_guard lock(mu_);
  // Cancelling a timer does not withdraw a signal it has already given. A late one is dropped
  // here, or it would start the cycle again after the state had ended.
  if (active_ == 0) return;
  win::CancelWaitableTimer(suspendTimer_.Get());
  ArmTimer(resumeTimer_.Get(), AlternatingTimerSeconds("ResumeTimer", 5));
}

void CQuivelActionTypeRW::OnResumeTimer() {
  std::lock_guard lock(mu_);
  if (active_ == 0) return;
  win::CancelWaitableTimer(resumeTimer_.Get());
  ArmTimer(suspendTimer_.Get(), AlternatingTimerSeconds("SuspendTimer", 30));
}

// ---- The state -------------------------------------------------------------------------------

void CQuivelActionTypeRW::EnterQuivel() {
  // The decision and the sleep launch stay outside the lock: the probes may wait on other
  // processes' objects, and the worker thread must not wait behind them.
  if (!MayEnterQuivel()) {
    OnQuivelRefused();
    // At once, and only once: a sleep still waiting out its pause is this one.
    CancelPendingSleep();
    LaunchSleep();
    return;
  }
  std::lock_guard lock(mu_);
  CancelPendingSleep();
  if (active_ != 0) return;
  active_ = 1;
  const int percent = ReadBatteryPercent();
  batteryAtEntry_ = static_cast<win::BYTE>(percent);
  QUIVEL_LOG(0, "Start Quivel(Battery:%d)", percent);
  win::ProcessSingleton<CKelvoEventObserver>().SignalActivate();
  config_.SetDriverActive(true);
  win::PowerSetRequest(powerRequest_.Get(), win::PowerRequestSystemRequired);

  microphones_.Clear();
  microphones_.CollectEndpoints();
  microphones_.MuteAll();
  speakers_.Clear();
  speakers_.CollectEndpoints();
  speakers_.MuteAll();
  // Windows keeps a mute across restarts: the record lets the next start undo these mutes
  // should this run end before the state does.
  std::vector<std::string> muted = microphones_.MutedByUsIds();
  for (std::string& id : speakers_.MutedByUsIds()) muted.push_back(std::move(id));
  SaveMutedEndpoints(muted);

  const win::DWORD lockSeconds = ReadConfigDword(kQuivelSettingsKey, "LockTimer", 600);
  if (lockSeconds == 0) {
    SignalLock();
  } else if (lockSeconds != 0xFFFF) {
    ArmTimer(lockTimer_.Get(), lockSeconds);
  }
  ArmTimer(suspendTimer_.Get(), AlternatingTimerSeconds("SuspendTimer", 30));
  const win::DWORD lowPowerMinutes = ReadConfigDword(kQuivelSettingsKey, "LowPowerTimer", 60);
  const win::LONGLONG lowPowerDue =
      -(static_cast<win::LONGLONG>(lowPowerMinutes) * 60 * kTicksPerSecond);
  win::SetWaitableTimer(lowPowerTimer_.Get(), &lowPowerDue, 0, nullptr, nullptr, win::FALSE);
}

// Ends the state and returns true, or returns false without touching anything when it is not
// active. Handlers can therefore call it without asking first, and when several events end the
// state together only the first does the work.
bool CQuivelActionTypeRW::LeaveQuivel() {
  std::lock_guard lock(mu_);
  if (active_ == 0) return false;
  active_ = 0;
  const int percent = ReadBatteryPercent();
  QUIVEL_LOG(0, "Stop Quivel(S0 wake:%d Battery:%d)", static_cast<int>(wakeCounter_), percent);
  ++wakeCounter_;
  win::ProcessSingleton<CKelvoEventObserver>().SignalDeactivate();
  config_.SetDriverActive(false);
  win::CancelWaitableTimer(suspendTimer_.Get());
  win::CancelWaitableTimer(resumeTimer_.Get());
  win::CancelWaitableTimer(lowPowerTimer_.Get());
  win::CancelWaitableTimer(lockTimer_.Get());
  speakers_.RestoreAll();
  microphones_.RestoreAll();
  // Follows the unmuting, so that a run ending between the two steps still leaves the next start a
  // record to work from.
  SaveMutedEndpoints({});
  EndPowerRequest();
  return true;
}

// Runs on the worker when the lock timer fires, or within EnterQuivel, with the lock already held,
// when the configured time is 0.
void CQuivelActionTypeRW::SignalLock() {
  std::lock_guard lock(mu_);
  win::CancelWaitableTimer(lockTimer_.Get());
  if (!lockEvent_.IsValid()) return;
  // Set and reset at once: whoever waits now is released, nobody later.
  win::SetEvent(lockEvent_.Get());
  ResetOrRecreateEvent(lockEvent_, kLockWorkstationEventName, kLockWorkstationEventSddl);
  QUIVEL_LOG(1, "Set lockevent");
}

// ---- The "IsEnabled" watch -----------------------------------------------------------------

void CQuivelActionTypeRW::ArmEnableWatch() {
  std::lock_guard lock(mu_);
  settingsKey_.Reset();
  if (settingsKey_.Open(win::HKEY_LOCAL_MACHINE, kQuivelSettingsKey,
                        win::KEY_READ | win::KEY_WOW64_64KEY) != kOk) {
    return;
  }
  if (!ReadDwordValue(settingsKey_.Get(), "IsEnabled", cachedIsEnabled_)) return;
  win::RegNotifyChangeKeyValue(settingsKey_.Get(), win::FALSE, win::REG_NOTIFY_CHANGE_LAST_SET,
                               registryChangeEvent_.Get(), win::TRUE);
}

void CQuivelActionTypeRW::CheckEnableChange() {
  std::lock_guard lock(mu_);
  win::ResetEvent(registryChangeEvent_.Get());
  // OnLidActionChanged sets this flag before it writes the value itself; that change has been
  // dealt with and must not be handled again as one from outside.
  if (skipNextEnableChange_ != 0) {
    skipNextEnableChange_ = 0;
    return;
  }
  win::DWORD value = 0;
  // The notification comes for any value written in the key, so only an IsEnabled that differs
  // from the cached one goes further.
  if (!settingsKey_.IsValid() || !ReadDwordValue(settingsKey_.Get(), "IsEnabled", value) ||
      value == cachedIsEnabled_) {
    return;
  }
  QUIVEL_LOG(0, "Revella %s.", value != 0 ? "enabled" : "disabled");
  const bool enabled = FeatureEnabled();
  config_.SetDriverEnabled(enabled);
  config_.SetEnabled(enabled);
}

// ---- Events of the control handler -----------------------------------------------------------

void CQuivelActionTypeRW::OnPowerEvent(win::DWORD eventType, void* eventData) {
  if (!config_.IsSupported()) return;
  switch (eventType) {
    case win::PBT_APMSUSPEND:
      // The machine goes to sleep anyway: a sleep waiting out its pause has nothing left to do.
      CancelPendingSleep();
      if (FeatureEnabled()) {
        {
          std::lock_guard lock(mu_);
          ignoreNextLidActionChange_ = 1;
        }
        // Recorded before it is written: should the machine never resume, the next start puts
        // back what this changed.
        RecordSuspendLidAction(2);
        SetActiveLidAction(2);
      }
      break;
    case win::PBT_APMRESUMESUSPEND:
      OnResume();
      break;
    case win::PBT_POWERSETTINGCHANGE: {
      // The record is the setting, the length of its data, then that many bytes; nothing past
      // the length is read, and a setting without data is ignored.
      if (eventData == nullptr) return;
      const auto* record = static_cast<const win::BYTE*>(eventData);
      win::GUID setting;
      win::DWORD dataLength = 0;
      std::memcpy(&setting, record, sizeof(setting));
      std::memcpy(&dataLength, record + sizeof(setting), sizeof(dataLength));
      if (setting == win::GUID_LIDCLOSE_ACTION) {
        OnLidActionChanged();
      } else if (dataLength < 1) {
        return;
      } else if (setting == win::GUID_BATTERY_PERCENTAGE_REMAINING) {
        OnBatteryChanged(record[win::kPowerBroadcastSettingHeaderSize]);
      } else if (setting == win::GUID_LIDSWITCH_STATE_CHANGE) {
        OnLidSwitchChanged(record[win::kPowerBroadcastSettingHeaderSize]);
      }
      break;
    }
    default:
      break;
  }
}

void CQuivelActionTypeRW::OnResume() {
  CancelPendingSleep();
  {
    std::lock_guard lock(mu_);
    LeaveQuivel();
    // A resume ends what a suspend began: a flag the suspend's own change did not consume (or
    // one set by no suspend at all, for a service that started while the machine slept) would
    // make the user's next change of the lid-close action go unseen.
    ignoreNextLidActionChange_ = 0;
  }
  if (!FeatureEnabled()) return;
  if (!ActiveLidActionHolds(0)) {
    {
      std::lock_guard lock(mu_);
      ignoreNextLidActionChange_ = 1;
    }
    SetActiveLidAction(0);
  }
  CAdvancedSettings active;
  active.SetSchemeToActive();
  ForgetSuspendLidAction(active.scheme());
}

void CQuivelActionTypeRW::OnLidActionChanged() {
  std::lock_guard lock(mu_);
  FirstNotificationFlags& flags = NotificationFlags();
  if (flags.lidActionSeen == 0) {
    flags.lidActionSeen = 1;
    return;
  }
  if (ignoreNextLidActionChange_ != 0) {
    ignoreNextLidActionChange_ = 0;
    return;
  }
  // Any lid action other than doing nothing switches the feature off, unless it is off already.
  if (FeatureEnabled() && !IsLidActionDoNothing()) {
    QUIVEL_LOG(0, "Revella disabled due to Lid close action change.");
    skipNextEnableChange_ = 1;
    WriteFeatureDisabled();
  }
  if (active_ != 0 && !config_.CanOperate()) LeaveQuivel();
}

void CQuivelActionTypeRW::OnBatteryChanged(win::BYTE percent) {
  std::lock_guard lock(mu_);
  if (active_ == 0) return;
  // A level the system did not know at entry is no reference: the first known one becomes it.
  if (batteryAtEntry_ == win::BATTERY_PERCENTAGE_UNKNOWN) {
    batteryAtEntry_ = percent;
    return;
  }
  if (percent == win::BATTERY_PERCENTAGE_UNKNOWN) return;
  // The fall in points, compared with the setting as the unsigned number it is (a setting of
  // 0x80000000 or more is never reached, rather than reached by any fall at all).
  if (percent > batteryAtEntry_) return;
  const win::DWORD drop = static_cast<win::DWORD>(batteryAtEntry_ - percent);
  if (drop < ReadConfigDword(kQuivelSettingsKey, "DischargeMax", 5)) return;
  QUIVEL_LOG(0, "Battery remaining percentage reduced more than 5%%.");
  LeaveQuivel();
  // The pause runs on the worker thread: this thread must go on to take the lid's opening.
  ScheduleSleep();
}

void CQuivelActionTypeRW::OnLidSwitchChanged(win::BYTE value) {
  std::lock_guard lock(mu_);
  FirstNotificationFlags& flags = NotificationFlags();
  if (flags.lidSwitchSeen == 0) {
    flags.lidSwitchSeen = 1;
    return;
  }
  if (value == 1) {
    CancelPendingSleep();
    QUIVEL_LOG(1, "Receive lid open notification");
    LeaveQuivel();
  } else if (value == 0) {
    QUIVEL_LOG(1, "Receive lid close notification");
  }
}

void CQuivelActionTypeRW::OnDeviceEvent(win::DWORD eventType, void* eventData) {
  if (!config_.IsSupported() || !FeatureEnabled() || eventData == nullptr) return;
  // The header says how long the record is; the class GUID is read only when it lies within.
  const auto* record = static_cast<const win::BYTE*>(eventData);
  win::DEV_BROADCAST_HDR header;
  std::memcpy(&header.dbch_size, record, sizeof(header.dbch_size));
  if (header.dbch_size < sizeof(header)) return;
  std::memcpy(&header, record, sizeof(header));
  constexpr std::size_t kGuidOffset = offsetof(win::DEV_BROADCAST_DEVICEINTERFACE, dbcc_classguid);
  if (header.dbch_devicetype != win::DBT_DEVTYP_DEVICEINTERFACE ||
      header.dbch_size < kGuidOffset + sizeof(win::GUID)) {
    return;
  }
  win::GUID interfaceClass;
  std::memcpy(&interfaceClass, record + kGuidOffset, sizeof(interfaceClass));
  if (!(interfaceClass == win::GUID_DEVINTERFACE_MONITOR)) return;

  if (eventType == win::DBT_DEVICEARRIVAL) {
    QUIVEL_LOG(1, "Monitor connected.");
    CancelPendingSleep();
    LeaveQuivel();
  } else if (eventType == win::DBT_DEVICEREMOVECOMPLETE) {
    QUIVEL_LOG(1, "Monitor removed.");
    if (CountPresentMonitors() == 0) EnterQuivel();
  }
}

void CQuivelActionTypeRW::OnZentraPMNotification(const ZentraPMFlags& /*changes*/) {}
