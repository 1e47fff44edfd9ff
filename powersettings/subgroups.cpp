/*
 * Groups power settings by Windows subgroup and converts them to and from the older power-policy
 * records. The constructors register their member settings with Add, so that SetScheme and
 * IsAvailable can run over them; SetScheme has to come before a conversion. Converted timeouts
 * pass through temporary settings in seconds, because the matching members work in whole minutes,
 * while actions, levels and processor modes use the members themselves. Conversions go through all
 * their steps before answering, so false can mean that part of a record or scheme has already been
 * changed.
 */
#include "powersettings/subgroups.h"

#include "probes/brisken_config.h"
#include "win/power.h"

namespace {

// A value setting made for one conversion: seconds or percent as the old records hold them,
// bound to the subgroup's scheme.
std::unique_ptr<CRegularValuePowerSetting> Temporary(const CSubGroup& group,
                                                     const win::GUID& setting) {
  // The 0 keeps the value in the unit Windows stores. Through a minute-based member, 90 seconds
  // would read as 1 and go back as 60.
  auto temporary = std::make_unique<CRegularValuePowerSetting>(group.subgroup(), CGuid(setting), 0);
  temporary->SetScheme(group.scheme());
  return temporary;
}

// Reads one power line of a value setting: the value, and whether the read worked.
bool ReadValue(CValuePowerSetting& setting, bool ac, win::DWORD& out) {
  // After a failed read the item is the shared invalid one, so out becomes 0 and the result false.
  // The value is copied out at once because the next read of the same setting reuses the item.
  CValueItem* item = ac ? setting.GetACItem() : setting.GetDCItem();
  out = item->GetValue();
  return item->IsValid();
}

bool ReadEntry(CIndexPowerSetting& setting, bool ac, win::DWORD& out) {
  CIndexItem* item = ac ? setting.GetACItem() : setting.GetDCItem();
  // This is the value the entry stands for, not its index in the list.
  out = item->GetValue();
  return item->IsValid();
}

// An action value the old records can carry: 0-7 or the iFFS lid value; anything else is none.
win::DWORD NormalAction(win::DWORD value) {
  return value <= 7 || value == kLidActionIffs ? value : 0;
}

}  // namespace

// ---- CSubGroup ----------------------------------------------------------------------------------

void CSubGroup::SetScheme(const CGuid& scheme) {
  // Kept as well as passed on, since Temporary later binds its settings to group.scheme().
  scheme_ = scheme;
  for (CPowerSetting* setting : settings_) setting->SetScheme(scheme);
}

bool CSubGroup::IsAvailable() {
  bool any = false;
  for (CPowerSetting* setting : settings_) {
    if (setting->IsAvailable()) {
      any = true;
      // One available setting is enough, and further checks would only ask Windows again.
      break;
    }
  }
  if (!any) return false;
  const CKelvoExtDllPmpiForVista power;
  // The none GUID in the setting's place asks about the subgroup itself, so a hidden subgroup is
  // unavailable even when its settings are shown.
  return power.ReadSettingAttributes(subgroup_, g_NoneGuid) != win::POWER_ATTRIBUTE_HIDE;
}

// ---- CAdditional --------------------------------------------------------------------------------

CAdditional::CAdditional()
    : CSubGroup(CGuid(win::NO_SUBGROUP_GUID)),
      consoleLock(CGuid(win::NO_SUBGROUP_GUID), CGuid(win::GUID_LOCK_CONSOLE_ON_WAKE)) {
  Add(consoleLock);
}

// ---- CHardDisk ----------------------------------------------------------------------------------

CHardDisk::CHardDisk()
    : CSubGroup(CGuid(win::GUID_DISK_SUBGROUP)),
      diskTimeout(CGuid(win::GUID_DISK_SUBGROUP), CGuid(win::GUID_DISK_POWERDOWN_TIMEOUT), 1) {
  Add(diskTimeout);
}

// Both fields are set whatever happens: if only the DC read fails, the AC seconds are stored, the
// DC field is 0 and the result is false.
bool CHardDisk::ReadSchemePolicy(win::POWER_POLICY& policy) {
  auto timeout = Temporary(*this, win::GUID_DISK_POWERDOWN_TIMEOUT);
  win::DWORD ac = 0;
  win::DWORD dc = 0;
  const bool okAc = ReadValue(*timeout, true, ac);
  const bool okDc = ReadValue(*timeout, false, dc);
  policy.user.SpindownTimeoutAc = ac;
  policy.user.SpindownTimeoutDc = dc;
  return okAc && okDc;
}

bool CHardDisk::WriteSchemePolicy(const win::POWER_POLICY& policy) {
  auto timeout = Temporary(*this, win::GUID_DISK_POWERDOWN_TIMEOUT);
  // The results are held apart so that a failed AC write does not keep the DC write from being
  // tried.
  const bool okAc = timeout->WriteAC(policy.user.SpindownTimeoutAc);
  const bool okDc = timeout->WriteDC(policy.user.SpindownTimeoutDc);
  return okAc && okDc;
}

// ---- CSleep -------------------------------------------------------------------------------------

CSleep::CSleep()
    : CSubGroup(CGuid(win::GUID_SLEEP_SUBGROUP)),
      standbyTimeout(CGuid(win::GUID_SLEEP_SUBGROUP), CGuid(win::GUID_STANDBY_TIMEOUT), 1),
      hibernateTimeout(CGuid(win::GUID_SLEEP_SUBGROUP), CGuid(win::GUID_HIBERNATE_TIMEOUT), 1),
      hybridSleep(CGuid(win::GUID_SLEEP_SUBGROUP), CGuid(win::GUID_ALLOW_HYBRID_SLEEP)),
      sleepWithRemoteOpens(CGuid(win::GUID_SLEEP_SUBGROUP),
                           CGuid(win::GUID_ALLOW_SLEEP_WITH_REMOTE_OPENS)),
      wakeTimers(CGuid(win::GUID_SLEEP_SUBGROUP), CGuid(win::GUID_ALLOW_RTC_WAKE)) {
  Add(standbyTimeout);
  Add(hibernateTimeout);
  Add(hybridSleep);
  Add(sleepWithRemoteOpens);
  Add(wakeTimers);
}

// Folds a scheme's two independent timeouts into the record's form: one idle timeout with an
// action, and a further timeout for going from sleep to hibernation. WritePolicy is the reverse.
bool CSleep::ReadPolicy(bool ac, win::POWER_POLICY& policy) {
  auto standby = Temporary(*this, win::GUID_STANDBY_TIMEOUT);
  auto hibernate = Temporary(*this, win::GUID_HIBERNATE_TIMEOUT);
  win::DWORD s = 0;
  win::DWORD h = 0;
  const bool okS = ReadValue(*standby, ac, s);
  const bool okH = ReadValue(*hibernate, ac, h);
  // Standby 1800 and hibernate 10800 give idle 1800, action sleep and doze 10800. Standby 0 and
  // hibernate 3600 give idle 3600, action hibernate and doze 0. With both at 0, the timeouts are 0
  // and the action is none.
  const win::DWORD idle = s != 0 ? s : h;
  const win::DWORD doze = s != 0 ? h : 0;
  const win::POWER_ACTION action = s != 0   ? win::PowerActionSleep
                                   : h != 0 ? win::PowerActionHibernate
                                            : win::PowerActionNone;
  if (ac) {
    policy.user.IdleTimeoutAc = idle;
    policy.mach.DozeS4TimeoutAc = doze;
    policy.user.IdleAc.Action = action;
  } else {
    policy.user.IdleTimeoutDc = idle;
    policy.mach.DozeS4TimeoutDc = doze;
    policy.user.IdleDc.Action = action;
  }
  // A failed read counted as 0 above, so the record can look like a timeout that is switched off;
  // only this result tells the two apart.
  return okS && okH;
}

bool CSleep::WritePolicy(bool ac, const win::POWER_POLICY& policy) {
  const win::POWER_ACTION action = ac ? policy.user.IdleAc.Action : policy.user.IdleDc.Action;
  const win::DWORD idle = ac ? policy.user.IdleTimeoutAc : policy.user.IdleTimeoutDc;
  const win::DWORD doze = ac ? policy.mach.DozeS4TimeoutAc : policy.mach.DozeS4TimeoutDc;
  // An action other than sleep or hibernate leaves both at 0, which switches both timeouts off.
  win::DWORD s = 0;
  win::DWORD h = 0;
  if (action == win::PowerActionSleep) {
    s = idle;
    h = doze;
  } else if (action == win::PowerActionHibernate) {
    // The idle time belongs to hibernation here, standby stays 0 and a doze value in the record is
    // ignored. Idle 3600 gives hibernate 3600, which ReadPolicy turns back into the same idle time
    // and action.
    h = idle;
  }
  auto standby = Temporary(*this, win::GUID_STANDBY_TIMEOUT);
  auto hibernate = Temporary(*this, win::GUID_HIBERNATE_TIMEOUT);
  const bool okS = ac ? standby->WriteAC(s) : standby->WriteDC(s);
  const bool okH = ac ? hibernate->WriteAC(h) : hibernate->WriteDC(h);
  return okS && okH;
}

bool CSleep::ReadSchemePolicyAC(win::POWER_POLICY& policy) {
  return ReadPolicy(true, policy);
}

bool CSleep::ReadSchemePolicyDC(win::POWER_POLICY& policy) {
  return ReadPolicy(false, policy);
}

bool CSleep::WriteSchemePolicyAC(const win::POWER_POLICY& policy) {
  return WritePolicy(true, policy);
}

bool CSleep::WriteSchemePolicyDC(const win::POWER_POLICY& policy) {
  return WritePolicy(false, policy);
}

// ---- CPowerButtonAndLid -------------------------------------------------------------------------

CPowerButtonAndLid::CPowerButtonAndLid()
    : CSubGroup(CGuid(win::GUID_SYSTEM_BUTTON_SUBGROUP)),
      powerButton(CGuid(win::GUID_SYSTEM_BUTTON_SUBGROUP), CGuid(win::GUID_POWERBUTTON_ACTION)),
      sleepButton(CGuid(win::GUID_SYSTEM_BUTTON_SUBGROUP), CGuid(win::GUID_SLEEPBUTTON_ACTION)),
      startMenuButton(CGuid(win::GUID_SYSTEM_BUTTON_SUBGROUP),
                      CGuid(win::GUID_USERINTERFACEBUTTON_ACTION)) {
  Add(powerButton);
  Add(sleepButton);
  Add(startMenuButton);
  Add(lidClose);
  // From here on, a record that asks for action 6 on the sleep button finds no entry:
  // WriteGlobalPolicy writes nothing for that line and answers false.
  sleepButton.RemoveItemByValue(6);
}

bool CPowerButtonAndLid::WriteGlobalPolicy(const win::GLOBAL_POWER_POLICY& policy) {
  const win::GLOBAL_USER_POWER_POLICY& user = policy.user;
  bool ok = powerButton.WriteDCByValue(static_cast<win::DWORD>(user.PowerButtonDc.Action));
  // The write stands to the left of && ok, so it runs even after an earlier failure; with the
  // operands swapped, the first failure would skip all later writes.
  ok = powerButton.WriteACByValue(static_cast<win::DWORD>(user.PowerButtonAc.Action)) && ok;
  ok = sleepButton.WriteDCByValue(static_cast<win::DWORD>(user.SleepButtonDc.Action)) && ok;
  ok = sleepButton.WriteACByValue(static_cast<win::DWORD>(user.SleepButtonAc.Action)) && ok;
  ok = lidClose.WriteDCByValue(static_cast<win::DWORD>(user.LidCloseDc.Action)) && ok;
  ok = lidClose.WriteACByValue(static_cast<win::DWORD>(user.LidCloseAc.Action)) && ok;
  return ok;
}

// Stores one entry's action for both AC and DC, so the caller has to choose which line's entry to
// pass for each button. The pointers must not be null; the invalid item can stand for a missing
// entry and yields action 0 and the result false.
bool FillButtonActions(CIndexItem* powerButton, CIndexItem* sleepButton, CIndexItem* lid,
                       win::GLOBAL_POWER_POLICY& policy) {
  auto fill = [](CIndexItem* item, win::POWER_ACTION_POLICY& ac, win::POWER_ACTION_POLICY& dc) {
    const auto action = static_cast<win::POWER_ACTION>(NormalAction(item->GetValue()));
    ac.Action = action;
    dc.Action = action;
    return item->IsValid();
  };
  win::GLOBAL_USER_POWER_POLICY& user = policy.user;
  const bool okPower = fill(powerButton, user.PowerButtonAc, user.PowerButtonDc);
  const bool okSleep = fill(sleepButton, user.SleepButtonAc, user.SleepButtonDc);
  const bool okLid = fill(lid, user.LidCloseAc, user.LidCloseDc);
  return okPower && okSleep && okLid;
}

// ---- CProcessor ---------------------------------------------------------------------------------

win::BYTE ThrottlePolicyOfMode(win::DWORD mode) {
  // Modes and record bytes number the same four choices differently: 0 stays 0, 1 becomes 3, 2
  // becomes 1 and 3 becomes 2. An unknown mode falls back to 0.
  switch (mode) {
    case 1:
      return 3;
    case 2:
      return 1;
    case 3:
      return 2;
    default:
      return 0;
  }
}

// Exact reverse of ThrottlePolicyOfMode for 0 to 3, so the two switches must be changed together.
// A byte of 4 or more becomes mode 0 and does not survive a round trip.
win::DWORD ModeOfThrottlePolicy(win::BYTE policy) {
  switch (policy) {
    case 3:
      return 1;
    case 1:
      return 2;
    case 2:
      return 3;
    default:
      return 0;
  }
}

CProcessor::CProcessor()
    : CSubGroup(CGuid(win::GUID_PROCESSOR_SETTINGS_SUBGROUP)),
      coolingPolicy(CGuid(win::GUID_PROCESSOR_SETTINGS_SUBGROUP),
                    CGuid(win::GUID_SYSTEM_COOLING_POLICY)) {
  Add(cpuSpeed);
  Add(coolingPolicy);
}

bool CProcessor::ReadSchemePolicy(win::POWER_POLICY& policy) {
  win::DWORD ac = 0;
  win::DWORD dc = 0;
  const bool okAc = ReadEntry(cpuSpeed, true, ac);
  const bool okDc = ReadEntry(cpuSpeed, false, dc);
  policy.user.ThrottlePolicyAc = ThrottlePolicyOfMode(ac);
  policy.user.ThrottlePolicyDc = ThrottlePolicyOfMode(dc);
  return okAc && okDc;
}

bool CProcessor::WriteSchemePolicy(const win::POWER_POLICY& policy) {
  // The read side takes the mode from the entry's value, while here it goes straight to WriteAC,
  // so the pair relies on cpuSpeed using the same number for both.
  const bool okAc = cpuSpeed.WriteAC(ModeOfThrottlePolicy(policy.user.ThrottlePolicyAc));
  const bool okDc = cpuSpeed.WriteDC(ModeOfThrottlePolicy(policy.user.ThrottlePolicyDc));
  return okAc && okDc;
}

// Sets only the DynamicThrottle bytes and leaves the rest of the record as the caller had it. They
// come from the same cpuSpeed entries as the bytes of ReadSchemePolicy.
bool CProcessor::ReadProcessorPolicy(win::MACHINE_PROCESSOR_POWER_POLICY& policy) {
  win::DWORD ac = 0;
  win::DWORD dc = 0;
  const bool okAc = ReadEntry(cpuSpeed, true, ac);
  const bool okDc = ReadEntry(cpuSpeed, false, dc);
  policy.ProcessorPolicyAc.DynamicThrottle = ThrottlePolicyOfMode(ac);
  policy.ProcessorPolicyDc.DynamicThrottle = ThrottlePolicyOfMode(dc);
  return okAc && okDc;
}

// Writes the same setting as WriteSchemePolicy; when both records go to one scheme and disagree,
// the later call wins.
bool CProcessor::WriteProcessorPolicy(const win::MACHINE_PROCESSOR_POWER_POLICY& policy) {
  const bool okDc =
      cpuSpeed.WriteDC(ModeOfThrottlePolicy(policy.ProcessorPolicyDc.DynamicThrottle));
  const bool okAc =
      cpuSpeed.WriteAC(ModeOfThrottlePolicy(policy.ProcessorPolicyAc.DynamicThrottle));
  return okAc && okDc;
}

// ---- CDisplay -----------------------------------------------------------------------------------

CDisplay::CDisplay()
    : CSubGroup(CGuid(win::GUID_VIDEO_SUBGROUP)),
      displayTimeout(CGuid(win::GUID_VIDEO_SUBGROUP), CGuid(win::GUID_VIDEO_POWERDOWN_TIMEOUT), 1),
      adaptivePowerdown(CGuid(win::GUID_VIDEO_SUBGROUP), CGuid(win::GUID_VIDEO_ADAPTIVE_POWERDOWN)),
      brightness(CGuid(win::GUID_DEVICE_POWER_POLICY_VIDEO_BRIGHTNESS)),
      dimBrightness(CGuid(win::GUID_DEVICE_POWER_POLICY_VIDEO_DIM_BRIGHTNESS)),
      dimTimeout(CGuid(win::GUID_VIDEO_SUBGROUP), CGuid(win::GUID_VIDEO_DIM_TIMEOUT), 0),
      adaptiveBrightness(CGuid(win::GUID_VIDEO_SUBGROUP),
                         CGuid(win::GUID_VIDEO_ADAPTIVE_DISPLAY_BRIGHTNESS)),
      brightnessPercent(CGuid(win::GUID_VIDEO_SUBGROUP),
                        CGuid(win::GUID_DEVICE_POWER_POLICY_VIDEO_BRIGHTNESS), 0),
      dimBrightnessPercent(CGuid(win::GUID_VIDEO_SUBGROUP),
                           CGuid(win::GUID_DEVICE_POWER_POLICY_VIDEO_DIM_BRIGHTNESS), 0) {
  // brightness and brightnessPercent are given the same setting GUID, as are the two dim
  // brightness members, so one Windows value can be reached in two forms, the percent members
  // giving it as a plain number. dimTimeout is made with 0 and works in seconds, unlike
  // displayTimeout, which works in minutes.
  Add(displayTimeout);
  Add(adaptivePowerdown);
  Add(brightness);
  Add(dimBrightness);
  Add(dimTimeout);
  Add(adaptiveBrightness);
  Add(brightnessPercent);
  Add(dimBrightnessPercent);
}

bool CDisplay::ReadSchemePolicy(win::POWER_POLICY& policy) {
  auto timeout = Temporary(*this, win::GUID_VIDEO_POWERDOWN_TIMEOUT);
  win::DWORD ac = 0;
  win::DWORD dc = 0;
  const bool okAc = ReadValue(*timeout, true, ac);
  const bool okDc = ReadValue(*timeout, false, dc);
  policy.user.VideoTimeoutAc = ac;
  policy.user.VideoTimeoutDc = dc;
  return okAc && okDc;
}

bool CDisplay::WriteSchemePolicy(const win::POWER_POLICY& policy) {
  auto timeout = Temporary(*this, win::GUID_VIDEO_POWERDOWN_TIMEOUT);
  // The record's seconds go in as they are: 600 stays 600, where displayTimeout would take it as
  // minutes and store 36000.
  const bool okAc = timeout->WriteAC(policy.user.VideoTimeoutAc);
  const bool okDc = timeout->WriteDC(policy.user.VideoTimeoutDc);
  return okAc && okDc;
}

// ---- CBattery -----------------------------------------------------------------------------------

CBattery::CBattery()
    : CSubGroup(CGuid(win::GUID_BATTERY_SUBGROUP)),
      criticalAction(CGuid(win::GUID_BATTERY_SUBGROUP),
                     CGuid(win::GUID_BATTERY_DISCHARGE_ACTION_0)),
      criticalLevel(CGuid(win::GUID_BATTERY_SUBGROUP), CGuid(win::GUID_BATTERY_DISCHARGE_LEVEL_0),
                    0),
      criticalNotification(CGuid(win::GUID_BATTERY_SUBGROUP),
                           CGuid(win::GUID_BATTERY_DISCHARGE_FLAGS_0)),
      lowAction(CGuid(win::GUID_BATTERY_SUBGROUP), CGuid(win::GUID_BATTERY_DISCHARGE_ACTION_1)),
      lowLevel(CGuid(win::GUID_BATTERY_SUBGROUP), CGuid(win::GUID_BATTERY_DISCHARGE_LEVEL_1), 0),
      lowNotification(CGuid(win::GUID_BATTERY_SUBGROUP),
                      CGuid(win::GUID_BATTERY_DISCHARGE_FLAGS_1)),
      reserveLevel(CGuid(win::GUID_BATTERY_SUBGROUP), CGuid(win::GUID_BATTERY_RESERVE_LEVEL), 0) {
  // The GUIDs ending in 0 and 1 match DischargePolicy[0] and [1] in the conversions below;
  // reserveLevel has no place in them.
  Add(criticalAction);
  Add(criticalLevel);
  Add(criticalNotification);
  Add(lowAction);
  Add(lowLevel);
  Add(lowNotification);
  Add(reserveLevel);
}

// The discharge levels in the record have no AC and DC halves; the DC line supplies them, the one
// in force while a battery drains.
bool CBattery::ReadGlobalPolicy(win::GLOBAL_POWER_POLICY& policy) {
  win::SYSTEM_POWER_LEVEL& critical = policy.user.DischargePolicy[0];
  win::SYSTEM_POWER_LEVEL& low = policy.user.DischargePolicy[1];
  win::DWORD level = 0;
  win::DWORD action = 0;
  win::DWORD flags = 0;

  critical.Enable = 1;
  const bool okCriticalLevel = ReadValue(criticalLevel, false, level);
  critical.BatteryLevel = level;
  const bool okCriticalAction = ReadEntry(criticalAction, false, action);
  critical.PowerPolicy.Action = static_cast<win::POWER_ACTION>(NormalAction(action));
  // This read's outcome is left out of the result; when it fails, EventCode becomes 0.
  ReadEntry(criticalNotification, false, flags);
  critical.PowerPolicy.EventCode = flags;

  low.Enable = 1;
  // level, action and flags are used again here. The read helpers assign them even on failure, so
  // no critical value can slip into the low record.
  const bool okLowLevel = ReadValue(lowLevel, false, level);
  low.BatteryLevel = level;
  const bool okLowAction = ReadEntry(lowAction, false, action);
  low.PowerPolicy.Action = static_cast<win::POWER_ACTION>(NormalAction(action));
  const bool okLowNotification = ReadEntry(lowNotification, false, flags);
  low.PowerPolicy.EventCode = flags;

  return okCriticalLevel && okCriticalAction && okLowLevel && okLowNotification && okLowAction;
}

bool CBattery::WriteGlobalPolicy(const win::GLOBAL_POWER_POLICY& policy) {
  const win::SYSTEM_POWER_LEVEL& critical = policy.user.DischargePolicy[0];
  const win::SYSTEM_POWER_LEVEL& low = policy.user.DischargePolicy[1];
  // Levels are written as plain numbers, while flags and actions must match the value of an
  // existing entry: one without a match is not written and makes the result false, but the
  // remaining writes still run. Enable is not looked at.
  bool ok = criticalLevel.WriteDC(critical.BatteryLevel);
  ok = criticalNotification.WriteDCByValue(critical.PowerPolicy.EventCode) && ok;
  ok = criticalAction.WriteDCByValue(static_cast<win::DWORD>(critical.PowerPolicy.Action)) && ok;
  ok = lowLevel.WriteDC(low.BatteryLevel) && ok;
  ok = lowNotification.WriteDCByValue(low.PowerPolicy.EventCode) && ok;
  ok = lowAction.WriteDCByValue(static_cast<win::DWORD>(low.PowerPolicy.Action)) && ok;
  return ok;
}

// ---- CGfxPowerSettings --------------------------------------------------------------------------

CGfxPowerSettings::CGfxPowerSettings()
    : CSubGroup(CGuid(win::GUID_INTEL_GRAPHICS_SUBGROUP)),
      powerPlan(CGuid(win::GUID_INTEL_GRAPHICS_SUBGROUP),
                CGuid(win::GUID_INTEL_GRAPHICS_POWER_PLAN)) {
  // As the only setting here, powerPlan alone decides whether IsAvailable goes on to check the
  // subgroup's own attributes.
  Add(powerPlan);
}
