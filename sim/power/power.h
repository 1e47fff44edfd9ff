// The machine's power state: power source, battery, lid, the lid-close action of the applied
// power scheme, suspend and resume, and the power-setting notifications of services.
//
// machine.ini:
//   [power]
//   ac = 1                  ; 1 on mains, 0 on battery, 255 unknown
//   battery = 80            ; percent 0-100, 255 unknown, or "none" (no battery)
//   lid = open              ; open | closed
//
// The lid-close action (0 do nothing, 1 sleep, 2 hibernate, 3 shut down) is the applied power
// scheme's value for the current power source (PowerSchemes hands it over when a scheme is
// applied); a machine without a scheme store sleeps when its lid closes. Closing the lid runs
// that action.
//
// Changes made here reach the services at once as queued events (Machine::Settle lets them
// run).
//
// Power requests (PowerCreateRequest and friends) are kernel objects of their process: each
// keeps its reason text and how often each request type is set on it; it holds nothing once its
// last handle is closed or its process ends. Faults: "PowerCreateRequest" (target: the reason
// text), "PowerSetRequest" and "PowerClearRequest" (target: the reason text).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "win/power.h"
#include "win/types.h"

namespace sim {

class Machine;
class Ini;
struct Process;
class PowerRequestObject;

// One power request object alive on the machine.
struct PowerRequestInfo {
  win::DWORD processId = 0;
  std::string reason;
  // How often each type (PowerRequestDisplayRequired .. PowerRequestExecutionRequired) is set.
  std::array<int, 4> counts{};
  bool Holds(win::POWER_REQUEST_TYPE type) const;
  friend bool operator==(const PowerRequestInfo&, const PowerRequestInfo&) = default;
};

class Power {
 public:
  explicit Power(Machine& machine);
  ~Power();
  Power(const Power&) = delete;
  Power& operator=(const Power&) = delete;

  // ---- State ----------------------------------------------------------------------------------
  win::BYTE AcLineStatus() const;
  bool HasBattery() const;
  win::BYTE BatteryPercent() const;  // 255 unknown or no battery
  bool LidOpen() const;
  bool Suspended() const;
  // Suspended to disk (the lid-close or a power action chose hibernation).
  bool Hibernated() const;
  // Shut down by a power action; nothing wakes it.
  bool Off() const;
  // The lid-close action for mains (ac) or battery, and the one of the current source (unknown
  // counts as mains).
  win::DWORD LidCloseAction(bool ac) const;
  win::DWORD ActiveLidCloseAction() const;
  win::SYSTEM_POWER_STATUS SystemPowerStatus() const;

  // ---- Control side ---------------------------------------------------------------------------
  // Each returns false (changing nothing) for a value out of range; setting the current value
  // again notifies nobody.
  bool SetAcLine(win::BYTE status);           // 0, 1 or 255
  bool SetBatteryPercent(win::BYTE percent);  // 0-100 or 255
  void SetBatteryPresent(bool present);
  // Opening or closing the lid: the lid-switch notification, then the internal panel's monitor
  // interface arrives or goes (Displays); a closing lid then runs the lid-close action.
  // Opening the lid of a suspended machine resumes it first (a wake by the user).
  void SetLid(bool open);
  // The applied scheme's lid-close actions (each 0-3): services registered for the lid-close
  // action hear of a change of the effective one. Init sets them without telling anybody.
  bool SetLidCloseActions(win::DWORD ac, win::DWORD dc);
  void InitLidCloseActions(win::DWORD ac, win::DWORD dc);
  // The whole machine goes to sleep (or to disk): every running service that accepts power
  // events gets PBT_APMSUSPEND; false when already suspended or off.
  bool Suspend();
  bool Hibernate();
  // Services get the pre-shutdown and shutdown controls, then the machine is off.
  bool ShutDown();
  // A wake by the user (lid opened, a key) sends PBT_APMRESUMEAUTOMATIC then
  // PBT_APMRESUMESUSPEND; an unattended wake (a timer) only PBT_APMRESUMEAUTOMATIC. False when
  // not suspended.
  enum class Wake { User, Unattended };
  bool Resume(Wake wake = Wake::User);
  // The resume notices of a wake alone, to a machine that is awake: what a service hears when
  // it started while the machine slept and so never heard the suspend.
  void SendResumeNotices(Wake wake = Wake::User);
  // The power is gone: the machine is off, asleep no more, and nothing registered survives (the
  // processes that registered end with it). Boot switches it on again.
  void PowerLost();
  void Boot();
  // Sends the current value of a setting to its registrants again (for the areas that own a
  // setting's value elsewhere, such as the power schemes).
  void NotifySetting(const win::GUID& setting);

  // Registrations, for transcripts and tests.
  struct Registration {
    std::uintptr_t id = 0;
    win::HANDLE recipient = nullptr;
    win::GUID setting;
  };
  std::vector<Registration> Registrations() const;
  std::string Dump() const;

  // Power requests alive now, in creation order; the reasons of those that hold `type`.
  std::vector<PowerRequestInfo> PowerRequests() const;
  std::vector<std::string> HeldRequestReasons(win::POWER_REQUEST_TYPE type) const;
  // Called after every successful set or clear, outside the area's lock, with the request's
  // state after the change (for transcripts).
  void OnPowerRequestChanged(std::function<void(const PowerRequestInfo&)> listener);
  // "power request: 'reason' system display ..." per request that holds something.
  std::string DumpRequests() const;

  // Profile: the [power] section of machine.ini.
  bool LoadIni(const Ini& ini, std::string& error);
  void SaveIni(Ini& ini) const;

  // ---- Handle layer of the win/ functions -------------------------------------------------------
  win::DWORD RegisterSettingNotification(win::HANDLE recipient, const win::GUID* setting,
                                         win::DWORD flags, win::HPOWERNOTIFY& out);
  win::DWORD UnregisterSettingNotification(win::HPOWERNOTIFY handle);
  win::DWORD CreatePowerRequest(const win::REASON_CONTEXT* context, win::HANDLE& out);
  win::DWORD ChangePowerRequest(win::HANDLE request, win::POWER_REQUEST_TYPE type, bool set);

 private:
  struct Entry {
    std::uintptr_t id = 0;
    win::HANDLE recipient = nullptr;
    win::GUID setting;
    std::weak_ptr<Process> owner;
  };
  // The data of a setting notification; empty when the setting has no value to tell.
  std::vector<win::BYTE> SettingDataLocked(const win::GUID& setting) const;
  void NotifyLocked(const win::GUID& setting);
  void PostLocked(const Entry& entry, const std::vector<win::BYTE>& data);
  void BroadcastResumeLocked(Wake wake);
  // Off (the power is gone) or on (booted): awake either way, and nothing left registered by a
  // process that ended.
  void SwitchOnOrOff(bool off);
  void DropEndedLocked();

  Machine& machine_;
  mutable std::mutex mu_;
  win::BYTE acLine_ = win::AC_LINE_ONLINE;
  bool batteryPresent_ = true;
  win::BYTE battery_ = 100;
  bool lidOpen_ = true;
  win::DWORD lidCloseActionAc_ = 1;
  win::DWORD lidCloseActionDc_ = 1;
  bool suspended_ = false;
  bool hibernated_ = false;
  bool off_ = false;
  std::vector<Entry> entries_;
  std::uintptr_t nextId_ = 0x50E0004;
  std::vector<std::weak_ptr<PowerRequestObject>> requests_;
  std::function<void(const PowerRequestInfo&)> requestListener_;
};

}  // namespace sim
