// Setting subgroups: the settings of one Windows subgroup that this system works with, bound to
// one scheme at once, and the conversions between them and the fixed-layout policy records of
// the older power API.
#pragma once

#include <vector>

#include "powersettings/translated_settings.h"
#include "win/powrprof.h"

class CSubGroup {
 public:
  explicit CSubGroup(const CGuid& subgroup) : subgroup_(subgroup), scheme_(g_NoneGuid) {}
  virtual ~CSubGroup() = default;
  CSubGroup(const CSubGroup&) = delete;
  CSubGroup& operator=(const CSubGroup&) = delete;

  // Binds every setting to the scheme.
  virtual void SetScheme(const CGuid& scheme);
  // At least one setting is available and the subgroup is not hidden.
  virtual bool IsAvailable();

  const CGuid& scheme() const { return scheme_; }
  const CGuid& subgroup() const { return subgroup_; }

 protected:
  void Add(CPowerSetting& setting) { settings_.push_back(&setting); }

 private:
  CGuid subgroup_;
  CGuid scheme_;
  std::vector<CPowerSetting*> settings_;  // the subclass's own members, not owned
};

class CAdditional : public CSubGroup {
 public:
  CAdditional();
  // Shown on every machine.
  bool IsAvailable() override { return true; }
  CRegularIndexPowerSetting consoleLock;
};

class CHardDisk : public CSubGroup {
 public:
  CHardDisk();
  bool ReadSchemePolicy(win::POWER_POLICY& policy);
  bool WriteSchemePolicy(const win::POWER_POLICY& policy);
  CRegularValuePowerSetting diskTimeout;
};

class CSleep : public CSubGroup {
 public:
  CSleep();
  bool ReadSchemePolicyAC(win::POWER_POLICY& policy);
  bool ReadSchemePolicyDC(win::POWER_POLICY& policy);
  bool WriteSchemePolicyAC(const win::POWER_POLICY& policy);
  bool WriteSchemePolicyDC(const win::POWER_POLICY& policy);
  CRegularValuePowerSetting standbyTimeout;
  CRegularValuePowerSetting hibernateTimeout;
  CRegularIndexPowerSetting hybridSleep;
  CRegularIndexPowerSetting sleepWithRemoteOpens;
  CRegularIndexPowerSetting wakeTimers;

 private:
  bool ReadPolicy(bool ac, win::POWER_POLICY& policy);
  bool WritePolicy(bool ac, const win::POWER_POLICY& policy);
};

class CPowerButtonAndLid : public CSubGroup {
 public:
  CPowerButtonAndLid();
  // The six button and lid actions of the record: DC then AC for each.
  bool WriteGlobalPolicy(const win::GLOBAL_POWER_POLICY& policy);
  CRegularIndexPowerSetting powerButton;
  CRegularIndexPowerSetting sleepButton;
  CRegularIndexPowerSetting startMenuButton;
  CLidCloseActionPowerSetting lidClose;
};

// The three entries' values (0-7 or the iFFS lid value, else 0) into both power lines of the
// record's button and lid actions; true when all three entries are valid.
bool FillButtonActions(CIndexItem* powerButton, CIndexItem* sleepButton, CIndexItem* lid,
                       win::GLOBAL_POWER_POLICY& policy);

class CProcessor : public CSubGroup {
 public:
  CProcessor();
  bool ReadSchemePolicy(win::POWER_POLICY& policy);
  bool WriteSchemePolicy(const win::POWER_POLICY& policy);
  bool ReadProcessorPolicy(win::MACHINE_PROCESSOR_POWER_POLICY& policy);
  bool WriteProcessorPolicy(const win::MACHINE_PROCESSOR_POWER_POLICY& policy);
  CCpuSpeedPowerSetting cpuSpeed;
  CRegularIndexPowerSetting coolingPolicy;
};

// CPU speed mode <-> throttle policy code of the old records (0 none, 1 constant, 2 degrade,
// 3 adaptive).
win::BYTE ThrottlePolicyOfMode(win::DWORD mode);
win::DWORD ModeOfThrottlePolicy(win::BYTE policy);

class CDisplay : public CSubGroup {
 public:
  CDisplay();
  bool ReadSchemePolicy(win::POWER_POLICY& policy);
  bool WriteSchemePolicy(const win::POWER_POLICY& policy);
  CRegularValuePowerSetting displayTimeout;
  CRegularIndexPowerSetting adaptivePowerdown;
  CBrightnessPowerSetting brightness;
  CBrightnessPowerSetting dimBrightness;
  CRegularValuePowerSetting dimTimeout;
  CRegularIndexPowerSetting adaptiveBrightness;
  CRegularValuePowerSetting brightnessPercent;
  CRegularValuePowerSetting dimBrightnessPercent;
};

class CBattery : public CSubGroup {
 public:
  CBattery();
  bool ReadGlobalPolicy(win::GLOBAL_POWER_POLICY& policy);
  bool WriteGlobalPolicy(const win::GLOBAL_POWER_POLICY& policy);
  CRegularIndexPowerSetting criticalAction;
  CRegularValuePowerSetting criticalLevel;
  CRegularIndexPowerSetting criticalNotification;
  CRegularIndexPowerSetting lowAction;
  CRegularValuePowerSetting lowLevel;
  CRegularIndexPowerSetting lowNotification;
  CRegularValuePowerSetting reserveLevel;
};

class CGfxPowerSettings : public CSubGroup {
 public:
  CGfxPowerSettings();
  CRegularIndexPowerSetting powerPlan;
};
