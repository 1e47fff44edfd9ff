// Power state, suspend and resume, power-setting notifications; GetSystemPowerStatus and the
// notification functions of the win/ layer.
#include "sim/power/power.h"

#include <cstring>

#include "sim/kernel/faults.h"
#include "sim/kernel/machine.h"
#include "sim/power/displays.h"
#include "sim/profiles/ini.h"
#include "sim/services/services.h"
#include "win/error.h"

namespace sim {

using win::BYTE;
using win::DWORD;

namespace {

// Keeps the simulated machine's power source, battery, lid, sleep and off state under one lock and
// tells services when it changes. News travels two ways: as a setting record posted to the
// recipients registered for that setting, and as a power event broadcast to services. Methods
// ending in Locked expect the caller to hold the power lock. Where the machine lock is needed
// inside it, the power lock is taken first; the reverse order could deadlock. Power requests are
// separate counted objects reached through process handles. The win functions at the end forward
// here and turn returned error codes into the last error.
constexpr DWORD kMaxLidCloseAction = 3;

// Builds the bytes of a POWERBROADCAST_SETTING: the GUID, the length of the data, then the value.
// With a 16-byte GUID and a 4-byte length the value starts at byte 20, and the whole record is 24
// bytes.
std::vector<BYTE> SettingRecord(const win::GUID& setting, DWORD value) {
  std::vector<BYTE> data(win::kPowerBroadcastSettingHeaderSize + sizeof(DWORD));
  const DWORD length = sizeof(DWORD);
  std::memcpy(data.data(), &setting, sizeof(win::GUID));
  std::memcpy(data.data() + sizeof(win::GUID), &length, sizeof length);
  std::memcpy(data.data() + win::kPowerBroadcastSettingHeaderSize, &value, sizeof value);
  return data;
}

}  // namespace

// A power request of one process. Its state is guarded by the power area's lock.
class PowerRequestObject : public KObject {
 public:
  // The kind is the general one, so it does not identify a power request; ChangePowerRequest
  // recognises the object by its dynamic type instead.
  PowerRequestObject() : KObject(Kind::Other) {}
  PowerRequestInfo info;
};

// A negative type turns into a huge index in the conversion and so fails the bounds test, which
// gives false rather than a read outside the counts.
bool PowerRequestInfo::Holds(win::POWER_REQUEST_TYPE type) const {
  const auto index = static_cast<std::size_t>(type);
  return index < counts.size() && counts[index] > 0;
}

Power::Power(Machine& machine) : machine_(machine) {}

Power::~Power() = default;

// ---- State ------------------------------------------------------------------------------------

BYTE Power::AcLineStatus() const {
  std::lock_guard lock(mu_);
  return acLine_;
}

bool Power::HasBattery() const {
  std::lock_guard lock(mu_);
  return batteryPresent_;
}

// The stored percentage survives while the battery is absent, so its absence has to be reported
// here as unknown instead of the old number.
BYTE Power::BatteryPercent() const {
  std::lock_guard lock(mu_);
  return batteryPresent_ ? battery_ : win::BATTERY_PERCENTAGE_UNKNOWN;
}

bool Power::LidOpen() const {
  std::lock_guard lock(mu_);
  return lidOpen_;
}

bool Power::Suspended() const {
  std::lock_guard lock(mu_);
  return suspended_;
}

bool Power::Hibernated() const {
  std::lock_guard lock(mu_);
  return suspended_ && hibernated_;
}

bool Power::Off() const {
  std::lock_guard lock(mu_);
  return off_;
}

DWORD Power::LidCloseAction(bool ac) const {
  std::lock_guard lock(mu_);
  return ac ? lidCloseActionAc_ : lidCloseActionDc_;
}

// Only an offline line selects the battery action; an unknown source counts as mains. SetLid,
// SetLidCloseActions and SettingDataLocked use the same rule and must stay in step with it.
DWORD Power::ActiveLidCloseAction() const {
  std::lock_guard lock(mu_);
  return acLine_ == win::AC_LINE_OFFLINE ? lidCloseActionDc_ : lidCloseActionAc_;
}

// Battery life times are reported as unknown in each case, since no discharge rate is modelled.
// The flag and percentage depend on whether a battery is present and its charge is known.
win::SYSTEM_POWER_STATUS Power::SystemPowerStatus() const {
  std::lock_guard lock(mu_);
  win::SYSTEM_POWER_STATUS s;
  s.ACLineStatus = acLine_;
  s.SystemStatusFlag = 0;
  s.BatteryLifeTime = win::BATTERY_LIFE_UNKNOWN;
  s.BatteryFullLifeTime = win::BATTERY_LIFE_UNKNOWN;
  if (!batteryPresent_) {
    s.BatteryFlag = win::BATTERY_FLAG_NO_BATTERY;
    s.BatteryLifePercent = win::BATTERY_PERCENTAGE_UNKNOWN;
    return s;
  }
  s.BatteryLifePercent = battery_;
  // This test must come before the thresholds: the unknown value is 255, which would otherwise
  // count as a high charge.
  if (battery_ == win::BATTERY_PERCENTAGE_UNKNOWN) {
    s.BatteryFlag = win::BATTERY_FLAG_UNKNOWN;
    return s;
  }
  BYTE flag = 0;
  // The flags combine, and 33 to 66 percent sets none of these three. For example, 4 percent is
  // both low and critical (2 + 4 = 6), and 20 percent on mains is low and charging (2 + 8 = 10).
  if (battery_ > 66) flag |= win::BATTERY_FLAG_HIGH;
  if (battery_ < 33) flag |= win::BATTERY_FLAG_LOW;
  if (battery_ < 5) flag |= win::BATTERY_FLAG_CRITICAL;
  // A full battery is not charging, and neither is one whose power source is unknown.
  if (acLine_ == win::AC_LINE_ONLINE && battery_ < 100) flag |= win::BATTERY_FLAG_CHARGING;
  s.BatteryFlag = flag;
  return s;
}

// ---- Notifications ----------------------------------------------------------------------------

std::vector<BYTE> Power::SettingDataLocked(const win::GUID& setting) const {
  if (setting == win::GUID_LIDSWITCH_STATE_CHANGE) {
    return SettingRecord(setting, lidOpen_ ? 1 : 0);
  }
  if (setting == win::GUID_LIDCLOSE_ACTION) {
    return SettingRecord(setting,
                         acLine_ == win::AC_LINE_OFFLINE ? lidCloseActionDc_ : lidCloseActionAc_);
  }
  if (setting == win::GUID_BATTERY_PERCENTAGE_REMAINING) {
    // An empty result means there is no value to tell. Both NotifyLocked and the first post after
    // a registration then send nothing.
    if (!batteryPresent_ || battery_ == win::BATTERY_PERCENTAGE_UNKNOWN) return {};
    return SettingRecord(setting, battery_);
  }
  if (setting == win::GUID_ACDC_POWER_SOURCE) {
    // The setting's numbering runs against ACLineStatus: 0 is mains and 1 is battery, while an
    // offline line status is 0. An unknown source is told as mains.
    return SettingRecord(setting, acLine_ == win::AC_LINE_OFFLINE ? 1 : 0);
  }
  // Other settings can still be registered for, but they have no value here, so neither
  // registering nor NotifySetting posts anything for them.
  return {};
}

void Power::PostLocked(const Entry& entry, const std::vector<BYTE>& data) {
  machine_.services().PostToRecipient(entry.recipient, win::SERVICE_CONTROL_POWEREVENT,
                                      win::PBT_POWERSETTINGCHANGE, data);
}

// Forgets the registrations whose process object is gone or whose process has exited, so nothing
// is posted on their behalf. It takes the machine lock for each look at the exited mark, so the
// caller must not already hold that lock.
void Power::DropEndedLocked() {
  std::erase_if(entries_, [&](const Entry& e) {
    // Declared before the machine lock so that it is released after it: if this is the last
    // reference, the process object is destroyed with that lock already free.
    auto p = e.owner.lock();
    if (!p) return true;
    auto lock = machine_.Lock();
    return p->exited;
  });
}

// Posts the present value, so the state must be changed before this is called. Ended registrations
// are dropped first, even when the setting turns out to have no value.
void Power::NotifyLocked(const win::GUID& setting) {
  DropEndedLocked();
  const auto data = SettingDataLocked(setting);
  if (data.empty()) return;
  for (const auto& e : entries_) {
    if (e.setting == setting) PostLocked(e, data);
  }
}

void Power::NotifySetting(const win::GUID& setting) {
  std::lock_guard lock(mu_);
  NotifyLocked(setting);
}

std::vector<Power::Registration> Power::Registrations() const {
  std::lock_guard lock(mu_);
  std::vector<Registration> out;
  for (const auto& e : entries_) {
    // A process's registrations end with it, whether or not it unregistered them.
    auto p = e.owner.lock();
    if (!p) continue;
    {
      auto kernel = machine_.Lock();
      if (p->exited) continue;
    }
    out.push_back(Registration{e.id, e.recipient, e.setting});
  }
  return out;
}

std::string Power::Dump() const {
  // Taken before the lock, because SystemPowerStatus locks the same mutex itself.
  const auto s = SystemPowerStatus();
  std::lock_guard lock(mu_);
  std::string out = "power: ";
  out += acLine_ == win::AC_LINE_ONLINE    ? "ac"
         : acLine_ == win::AC_LINE_OFFLINE ? "battery"
                                           : "source unknown";
  out += ", battery ";
  out += !batteryPresent_ ? std::string("none")
         : battery_ == win::BATTERY_PERCENTAGE_UNKNOWN
             ? std::string("unknown")
             : std::to_string(battery_) + "% (flags " + std::to_string(s.BatteryFlag) + ")";
  out += lidOpen_ ? ", lid open" : ", lid closed";
  out += ", lid-close action ac " + std::to_string(lidCloseActionAc_) + " dc " +
         std::to_string(lidCloseActionDc_);
  if (off_) {
    out += ", off";
  } else if (suspended_) {
    out += hibernated_ ? ", hibernated" : ", suspended";
  }
  out += "\n";
  return out;
}

// ---- Power requests ---------------------------------------------------------------------------

std::vector<PowerRequestInfo> Power::PowerRequests() const {
  std::lock_guard lock(mu_);
  std::vector<PowerRequestInfo> out;
  for (const auto& weak : requests_) {
    // The list does not own the requests. One whose last reference has gone fails to lock and is
    // left out; CreatePowerRequest later clears its entry away.
    if (auto request = weak.lock()) out.push_back(request->info);
  }
  return out;
}

// Gives one reason for each request that holds the type, however high its count, so equal reasons
// from different requests appear more than once.
std::vector<std::string> Power::HeldRequestReasons(win::POWER_REQUEST_TYPE type) const {
  std::vector<std::string> out;
  for (const auto& info : PowerRequests()) {
    if (info.Holds(type)) out.push_back(info.reason);
  }
  return out;
}

// There is one listener at a time: a new one replaces the old, and an empty function turns the
// calls off.
void Power::OnPowerRequestChanged(std::function<void(const PowerRequestInfo&)> listener) {
  std::lock_guard lock(mu_);
  requestListener_ = std::move(listener);
}

std::string Power::DumpRequests() const {
  // Indexed by request type in step with the counts, so a further type needs a name here as well.
  static constexpr const char* kTypeNames[] = {"display", "system", "awaymode", "execution"};
  std::string out;
  for (const auto& info : PowerRequests()) {
    std::string types;
    for (std::size_t i = 0; i < info.counts.size(); ++i) {
      if (info.counts[i] > 0) types += std::string(" ") + kTypeNames[i];
    }
    if (types.empty()) continue;
    out += "power request: '" + info.reason + "'" + types + "\n";
  }
  return out;
}

// The handle stays INVALID_HANDLE_VALUE on each failure, which PowerCreateRequest passes on to its
// caller. Only a reason given as a simple string is accepted.
DWORD Power::CreatePowerRequest(const win::REASON_CONTEXT* context, win::HANDLE& out) {
  out = win::INVALID_HANDLE_VALUE;
  if (context == nullptr || context->Version != win::POWER_REQUEST_CONTEXT_VERSION ||
      context->Flags != win::POWER_REQUEST_CONTEXT_SIMPLE_STRING ||
      context->SimpleReasonString == nullptr) {
    return win::ERROR_INVALID_PARAMETER;
  }
  if (auto fault = Fault("PowerCreateRequest", context->SimpleReasonString)) return *fault;
  Process& caller = CurrentProcess();
  auto request = std::make_shared<PowerRequestObject>();
  request->info.processId = caller.id;
  request->info.reason = context->SimpleReasonString;
  {
    std::lock_guard lock(mu_);
    // The list holds weak references, so requests that have ended leave dead entries; removing
    // them at each creation keeps the list from growing without end.
    std::erase_if(requests_, [](const auto& weak) { return weak.expired(); });
    requests_.push_back(request);
  }
  // The power lock has been released by now, so the two locks are not nested here. The local
  // reference keeps the request alive until the handle table has it.
  auto lock = machine_.Lock();
  out = machine_.AddHandleLocked(caller, request, win::GENERIC_ALL);
  return win::NO_ERROR;
}

// Raises or lowers the count of one request type. Sets add up: after two sets, one clear leaves
// the type held and a second releases it.
DWORD Power::ChangePowerRequest(win::HANDLE handle, win::POWER_REQUEST_TYPE type, bool set) {
  std::shared_ptr<PowerRequestObject> request;
  {
    Process& caller = CurrentProcess();
    auto lock = machine_.Lock();
    DWORD granted = 0;
    // The cast yields null for a handle to some other kind of object, which is then refused as
    // invalid. The reference obtained keeps the request alive after the machine lock is released,
    // even if the handle is closed meanwhile.
    request = std::dynamic_pointer_cast<PowerRequestObject>(
        machine_.LookupLocked(caller, handle, granted));
  }
  if (!request) return win::ERROR_INVALID_HANDLE;
  const auto index = static_cast<std::size_t>(type);
  if (static_cast<int>(type) < 0 || index >= request->info.counts.size()) {
    return win::ERROR_INVALID_PARAMETER;
  }
  PowerRequestInfo after;
  std::function<void(const PowerRequestInfo&)> listener;
  {
    std::lock_guard lock(mu_);
    if (auto fault = Fault(set ? "PowerSetRequest" : "PowerClearRequest", request->info.reason)) {
      return *fault;
    }
    int& count = request->info.counts[index];
    if (set) {
      ++count;
    } else {
      // A clear without a matching set fails, which keeps the count from going below zero.
      if (count == 0) return win::ERROR_INVALID_PARAMETER;
      --count;
    }
    after = request->info;
    listener = requestListener_;
  }
  // Called with a copy of the state and without the power lock, so the listener can itself call
  // methods that take that lock.
  if (listener) listener(after);
  return win::NO_ERROR;
}

// ---- Control side -----------------------------------------------------------------------------

bool Power::SetAcLine(BYTE status) {
  if (status != win::AC_LINE_OFFLINE && status != win::AC_LINE_ONLINE &&
      status != win::AC_LINE_UNKNOWN) {
    return false;
  }
  std::lock_guard lock(mu_);
  if (status == acLine_) return true;
  // The settings know only battery or not battery. Going from 1 to 255 therefore posts no setting,
  // while going from 1 to 0 does; the status broadcast below goes out for both.
  const bool wasDc = acLine_ == win::AC_LINE_OFFLINE;
  const bool isDc = status == win::AC_LINE_OFFLINE;
  acLine_ = status;
  if (wasDc != isDc) {
    NotifyLocked(win::GUID_ACDC_POWER_SOURCE);
    // The action in force depends on the source, so a switch changes it only when the two stored
    // actions differ. With mains 1 and battery 2, unplugging announces 2.
    if (lidCloseActionAc_ != lidCloseActionDc_) NotifyLocked(win::GUID_LIDCLOSE_ACTION);
  }
  machine_.services().Broadcast(win::SERVICE_CONTROL_POWEREVENT, win::PBT_APMPOWERSTATUSCHANGE,
                                win::SERVICE_ACCEPT_POWEREVENT);
  return true;
}

bool Power::SetBatteryPercent(BYTE percent) {
  if (percent > 100 && percent != win::BATTERY_PERCENTAGE_UNKNOWN) return false;
  std::lock_guard lock(mu_);
  if (percent == battery_) return true;
  battery_ = percent;
  // The charge of an absent battery is stored silently; SetBatteryPresent announces it once the
  // battery is there.
  if (!batteryPresent_) return true;
  // Posts nothing when the new charge is unknown, but the broadcast below still follows.
  NotifyLocked(win::GUID_BATTERY_PERCENTAGE_REMAINING);
  machine_.services().Broadcast(win::SERVICE_CONTROL_POWEREVENT, win::PBT_APMPOWERSTATUSCHANGE,
                                win::SERVICE_ACCEPT_POWEREVENT);
  return true;
}

void Power::SetBatteryPresent(bool present) {
  std::lock_guard lock(mu_);
  if (present == batteryPresent_) return;
  batteryPresent_ = present;
  // Removal has no percentage to post, so only the broadcast tells of it.
  if (present) NotifyLocked(win::GUID_BATTERY_PERCENTAGE_REMAINING);
  machine_.services().Broadcast(win::SERVICE_CONTROL_POWEREVENT, win::PBT_APMPOWERSTATUSCHANGE,
                                win::SERVICE_ACCEPT_POWEREVENT);
}

// Moves the lid, then the panel, then carries out the lid-close action. Waking comes before the
// comparison of lid positions, so a call with open also wakes a sleeping machine whose lid was
// already open.
void Power::SetLid(bool open) {
  // Opening the lid of a sleeping notebook wakes it first; then the lid and panel come back.
  if (open) Resume(Wake::User);
  DWORD action = 0;
  bool off = false;
  {
    std::lock_guard lock(mu_);
    off = off_;
    if (open == lidOpen_) return;
    lidOpen_ = open;
    NotifyLocked(win::GUID_LIDSWITCH_STATE_CHANGE);
    // Read under the same lock as the lid change, so the action belongs to the source in force
    // when the lid closed. On battery with mains 1 and battery 2 it is 2, and the machine
    // hibernates.
    action = acLine_ == win::AC_LINE_OFFLINE ? lidCloseActionDc_ : lidCloseActionAc_;
  }
  // From here on the lock is free: Suspend, Hibernate and ShutDown take it themselves. The panel
  // goes before the machine sleeps.
  machine_.displays().SetLidOpen(open);
  // A machine that is off still has its lid and panel moved, but performs no action.
  if (open || off) return;
  // What Windows does when the lid closes, as the applied scheme says.
  switch (action) {
    case 1:
      Suspend();
      break;
    case 2:
      Hibernate();
      break;
    case 3:
      ShutDown();
      break;
    default:
      break;
  }
}

// Sets both actions without any notification. The values are those SetLid acts on: 0 does nothing,
// 1 suspends, 2 hibernates and 3 shuts down. If either is above 3, both are left as they were.
void Power::InitLidCloseActions(DWORD ac, DWORD dc) {
  if (ac > kMaxLidCloseAction || dc > kMaxLidCloseAction) return;
  std::lock_guard lock(mu_);
  lidCloseActionAc_ = ac;
  lidCloseActionDc_ = dc;
}

// Notifies only when the action for the present source changes. On mains, going from 1 and 1 to 1
// and 2 is silent; SetAcLine announces the 2 when the machine is unplugged.
bool Power::SetLidCloseActions(DWORD ac, DWORD dc) {
  if (ac > kMaxLidCloseAction || dc > kMaxLidCloseAction) return false;
  std::lock_guard lock(mu_);
  const DWORD before = acLine_ == win::AC_LINE_OFFLINE ? lidCloseActionDc_ : lidCloseActionAc_;
  lidCloseActionAc_ = ac;
  lidCloseActionDc_ = dc;
  const DWORD after = acLine_ == win::AC_LINE_OFFLINE ? lidCloseActionDc_ : lidCloseActionAc_;
  if (before != after) NotifyLocked(win::GUID_LIDCLOSE_ACTION);
  return true;
}

// Fails when the machine already sleeps or is off, so a sleeping machine cannot be moved into
// hibernation without a resume. The broadcast is made under the lock, so no other change of this
// state comes between the two.
bool Power::Suspend() {
  std::lock_guard lock(mu_);
  if (suspended_ || off_) return false;
  suspended_ = true;
  hibernated_ = false;
  machine_.services().Broadcast(win::SERVICE_CONTROL_POWEREVENT, win::PBT_APMSUSPEND,
                                win::SERVICE_ACCEPT_POWEREVENT);
  return true;
}

// Services get the same suspend event as for Suspend; only the hibernated mark tells the two
// apart.
bool Power::Hibernate() {
  std::lock_guard lock(mu_);
  if (suspended_ || off_) return false;
  suspended_ = true;
  hibernated_ = true;
  machine_.services().Broadcast(win::SERVICE_CONTROL_POWEREVENT, win::PBT_APMSUSPEND,
                                win::SERVICE_ACCEPT_POWEREVENT);
  return true;
}

// The off mark is set first, under the lock, so a second call returns false and services are told
// only once. The lock is released before the services are run, since Settle may let them call back
// into the power functions.
bool Power::ShutDown() {
  {
    std::lock_guard lock(mu_);
    if (off_) return false;
    off_ = true;
  }
  // As Windows' service manager does, the services told of the pre-shutdown are let to finish
  // with it before the shutdown goes out: one that stopped there is not told again.
  if (machine_.services().PreShutdown() > 0) machine_.Settle();
  machine_.services().Shutdown();
  return true;
}

// Clears the sleep marks before the broadcast. A machine that is not suspended returns false and
// sends nothing.
bool Power::Resume(Wake wake) {
  std::lock_guard lock(mu_);
  if (!suspended_) return false;
  suspended_ = false;
  hibernated_ = false;
  BroadcastResumeLocked(wake);
  return true;
}

// Sends the resume events without looking at or changing the sleep state, unlike Resume.
void Power::SendResumeNotices(Wake wake) {
  std::lock_guard lock(mu_);
  BroadcastResumeLocked(wake);
}

// The automatic event goes out for each wake and comes first; a user's wake adds the second one
// after it.
void Power::BroadcastResumeLocked(Wake wake) {
  machine_.services().Broadcast(win::SERVICE_CONTROL_POWEREVENT, win::PBT_APMRESUMEAUTOMATIC,
                                win::SERVICE_ACCEPT_POWEREVENT);
  // Only a person at the machine makes Windows report the user's resume.
  if (wake == Wake::User) {
    machine_.services().Broadcast(win::SERVICE_CONTROL_POWEREVENT, win::PBT_APMRESUMESUSPEND,
                                  win::SERVICE_ACCEPT_POWEREVENT);
  }
}

// Goes straight to off: unlike ShutDown, no service is told.
void Power::PowerLost() {
  SwitchOnOrOff(true);
}

void Power::Boot() {
  SwitchOnOrOff(false);
}

// Off and sleep exclude each other here, so both directions clear the sleep marks. Mains, battery
// and lid are kept. Registrations go only if their process has ended by the time of this call.
void Power::SwitchOnOrOff(bool off) {
  std::lock_guard lock(mu_);
  off_ = off;
  suspended_ = false;
  hibernated_ = false;
  DropEndedLocked();
}

// ---- Profile ----------------------------------------------------------------------------------

bool Power::LoadIni(const Ini& ini, std::string& error) {
  const IniSection* section = ini.Find("power");
  if (section == nullptr) return true;
  BYTE ac = win::AC_LINE_ONLINE;
  bool batteryPresent = true;
  BYTE battery = 100;
  bool lidOpen = true;
  {
    // The working copies start from the present state, so a key missing from the section keeps its
    // value. They are written back only after the whole section is read, so an error changes
    // nothing.
    std::lock_guard lock(mu_);
    ac = acLine_;
    batteryPresent = batteryPresent_;
    battery = battery_;
    lidOpen = lidOpen_;
  }
  for (const IniEntry& e : section->entries) {
    unsigned long long n = 0;
    const std::string key = Lower(e.key);
    const std::string value = Lower(e.value);
    if (key == "ac") {
      if (value == "0" || value == "1" || value == "255") {
        // The conversion cannot fail, because only the three accepted texts get here.
        ac = static_cast<BYTE>(std::stoi(value));
      } else {
        error = IniError(ini, e.line, "bad value '" + e.value + "' for ac (expected 0, 1 or 255)");
        return false;
      }
    } else if (key == "battery") {
      if (value == "none") {
        batteryPresent = false;
        continue;
      }
      if (!IniUnsigned(ini, e, 255, n, error)) return false;
      // The range check above admits up to 255, so 101 to 254 are refused here; 255 itself stands
      // for an unknown charge.
      if (n > 100 && n != 255) {
        error = IniError(
            ini, e.line,
            "bad value '" + e.value + "' for battery (expected a percentage 0-100, 255 or none)");
        return false;
      }
      // A number also brings back a battery that was absent before loading.
      batteryPresent = true;
      battery = static_cast<BYTE>(n);
    } else if (key == "lid") {
      if (value == "open" || value == "closed") {
        lidOpen = value == "open";
      } else {
        error =
            IniError(ini, e.line, "bad value '" + e.value + "' for lid (expected open or closed)");
        return false;
      }
    } else if (key == "lidcloseactionac" || key == "lidcloseactiondc") {
      error = IniError(ini, e.line,
                       "'" + e.key +
                           "' is no longer a machine setting: the lid-close action is the power "
                           "scheme's (registry.reg)");
      return false;
    } else {
      error = IniError(ini, e.line, "unknown key '" + e.key + "' in [power]");
      return false;
    }
  }
  {
    std::lock_guard lock(mu_);
    acLine_ = ac;
    batteryPresent_ = batteryPresent;
    battery_ = battery;
    lidOpen_ = lidOpen;
  }
  // Passes the lid on so the panel's presence agrees with it, after the lock is released. Loading
  // a profile posts and broadcasts nothing.
  machine_.displays().InitLidOpen(lidOpen);
  return true;
}

// Writes only what LoadIni accepts: the lid-close actions would be refused there, and sleep and
// off are not saved. The charge of an absent battery is lost, as only none is written.
void Power::SaveIni(Ini& ini) const {
  std::lock_guard lock(mu_);
  IniSection& s = ini.Add("power");
  s.Set("ac", std::to_string(acLine_));
  s.Set("battery", batteryPresent_ ? std::to_string(battery_) : "none");
  s.Set("lid", lidOpen_ ? "open" : "closed");
}

// ---- Handle layer -----------------------------------------------------------------------------

DWORD Power::RegisterSettingNotification(win::HANDLE recipient, const win::GUID* setting,
                                         DWORD flags, win::HPOWERNOTIFY& out) {
  // Must precede the fault check, whose detail text reads the GUID through this pointer.
  if (setting == nullptr) return win::ERROR_INVALID_PARAMETER;
  if (auto fault =
          Fault("RegisterPowerSettingNotification", [&] { return win::GuidToString(*setting); })) {
    return *fault;
  }
  // Only services are recipients on this machine (it has no windows to send messages to).
  if (flags != win::DEVICE_NOTIFY_SERVICE_HANDLE) return win::ERROR_INVALID_PARAMETER;
  if (!machine_.services().IsServiceRecipient(recipient)) return win::ERROR_INVALID_HANDLE;
  CurrentProcess();
  std::lock_guard lock(mu_);
  Entry e;
  // The handle given out is this number and not a pointer, so unregistering compares it and never
  // follows it.
  e.id = nextId_;
  nextId_ += 4;
  e.recipient = recipient;
  e.setting = *setting;
  // Held weakly, so a registration does not keep its process alive, and its end can be noticed.
  e.owner = Machine::CurrentThread()->process;
  entries_.push_back(e);
  // The current value follows every registration at once.
  const auto data = SettingDataLocked(*setting);
  // Posted under the same lock that added the entry, so the starting value is posted ahead of any
  // later change.
  if (!data.empty()) PostLocked(e, data);
  out = reinterpret_cast<win::HPOWERNOTIFY>(e.id);
  return win::NO_ERROR;
}

DWORD Power::UnregisterSettingNotification(win::HPOWERNOTIFY handle) {
  if (auto fault = Fault("UnregisterPowerSettingNotification")) return *fault;
  Process& caller = CurrentProcess();
  std::lock_guard lock(mu_);
  const auto id = reinterpret_cast<std::uintptr_t>(handle);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    // The number alone is not enough: a handle registered by another process is refused as invalid
    // and stays registered.
    if (it->id == id && it->owner.lock().get() == &caller) {
      entries_.erase(it);
      return win::NO_ERROR;
    }
  }
  return win::ERROR_INVALID_HANDLE;
}

}  // namespace sim

// ---- win/ -------------------------------------------------------------------------------------

namespace win {

// On failure the caller's structure is left untouched.
BOOL GetSystemPowerStatus(SYSTEM_POWER_STATUS* status) {
  if (status == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (auto fault = sim::Fault("GetSystemPowerStatus")) {
    SetLastError(*fault);
    return FALSE;
  }
  *status = sim::Machine::Current().power().SystemPowerStatus();
  return TRUE;
}

// Returns null on failure. The last error is set only then, so a success leaves the earlier one
// standing.
HPOWERNOTIFY RegisterPowerSettingNotification(HANDLE recipient, const GUID* powerSettingGuid,
                                              DWORD flags) {
  HPOWERNOTIFY out = nullptr;
  DWORD error = sim::Machine::Current().power().RegisterSettingNotification(
      recipient, powerSettingGuid, flags, out);
  if (error != ERROR_SUCCESS) SetLastError(error);
  return error == ERROR_SUCCESS ? out : nullptr;
}

// Failure is INVALID_HANDLE_VALUE, not null, so callers must test for that value.
HANDLE PowerCreateRequest(const REASON_CONTEXT* context) {
  HANDLE out = INVALID_HANDLE_VALUE;
  const DWORD error = sim::Machine::Current().power().CreatePowerRequest(context, out);
  if (error != ERROR_SUCCESS) SetLastError(error);
  return out;
}

BOOL PowerSetRequest(HANDLE request, POWER_REQUEST_TYPE type) {
  const DWORD error = sim::Machine::Current().power().ChangePowerRequest(request, type, true);
  if (error != ERROR_SUCCESS) SetLastError(error);
  return error == ERROR_SUCCESS ? TRUE : FALSE;
}

BOOL PowerClearRequest(HANDLE request, POWER_REQUEST_TYPE type) {
  const DWORD error = sim::Machine::Current().power().ChangePowerRequest(request, type, false);
  if (error != ERROR_SUCCESS) SetLastError(error);
  return error == ERROR_SUCCESS ? TRUE : FALSE;
}

BOOL UnregisterPowerSettingNotification(HPOWERNOTIFY handle) {
  DWORD error = sim::Machine::Current().power().UnregisterSettingNotification(handle);
  if (error != ERROR_SUCCESS) SetLastError(error);
  return error == ERROR_SUCCESS ? TRUE : FALSE;
}

}  // namespace win
