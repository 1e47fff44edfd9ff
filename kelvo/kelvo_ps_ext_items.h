// Scheme extension items: the product settings a Kelvo power scheme carries besides Windows'
// own (brightness levels, CPU speed, thermal mode, fan speed, idle dimming, idle refresh rate,
// C4, automatic optical-drive disabling, airplane mode, GPU switching, CPU turbo). Each item
// knows its two value names in the scheme's product key, its defaults, whether the machine can
// do it (its capability) and how a value reaches the hardware.
//
// Values are stored as REG_SZ decimal text; a missing or empty value reads as the default of
// its power line. Index 1 is the AC line, 0 the battery line.
#pragma once

#include <memory>

#include "win/types.h"

class CKelvoExtDllPmpiForVista;
class CKelvoExtDllGSV;
class CKelvoExtDllOlpwr;
class CKelvoZentraPMDrv;
class CKelvoLCDDrv;
class CKelvoBrightness;
class CKelvoCtrl;
class CIntelTurboBoost;

// The section the product's idle-dimming task holds while it runs; the brightness items leave
// the panel alone then.
inline constexpr const char* kIdleTaskSection = "KELVO_IDLE_TASK_PARAMS";
// The product's background window and the messages the items post to it.
inline constexpr const char* kKelvoBkGndWindow = "KelvoBkGndWindow";
inline constexpr win::UINT kThermalSchemeChangedMessage = 33276;  // 0x81FC
inline constexpr win::UINT kAirplaneModeChangedMessage = 33287;   // 0x8207

inline constexpr win::LONG kAcIndex = 1;
inline constexpr win::LONG kDcIndex = 0;

// The index of the current power source (1 on AC, 0 on battery).
win::LONG CurrentPowerIndex();

// The base of every item, and on its own the item of a setting the machine lacks: its
// capability reads 0 and its operations do nothing.
class CKelvoPSExtItem {
 public:
  CKelvoPSExtItem() = default;
  virtual ~CKelvoPSExtItem() = default;
  CKelvoPSExtItem(const CKelvoPSExtItem&) = delete;
  CKelvoPSExtItem& operator=(const CKelvoPSExtItem&) = delete;

  // Stores the capability; the value to keep.
  virtual win::LONG SetCapability(win::LONG value);
  virtual win::LONG GetCapability();
  // Both values as decimal text, when the key is given, the capability is not 0 and the item
  // has its names; 1 when both were written.
  virtual win::LONG WriteValues(win::HKEY key, win::LONG schemeId, win::LONG acValue,
                                win::LONG dcValue);
  virtual win::LONG ApplyValues(win::LONG acValue, win::LONG dcValue);
  virtual win::LONG GetCurrentValue(win::LONG index);
  virtual win::LONG SetCurrentValue(win::LONG index, win::LONG value);
  // The stored value of the index in an open scheme key; the default when missing or empty.
  virtual win::LONG ReadValue(win::HKEY key, win::LONG index);
  // The stored value of the index in the scheme; 0 when the item has no names or the scheme's
  // key cannot be opened.
  virtual win::LONG ReadSchemeValue(win::LONG index, win::LONG schemeId);
  // With check: 0 and the changed flag when the hardware differs from the scheme; otherwise
  // applies the scheme's value for the current power source.
  virtual win::LONG ApplyScheme(win::LONG schemeId, win::LONG check);
  virtual win::LONG ApplySchemeValue(win::LONG schemeId);

  const char* acValueName() const { return acName_; }
  const char* dcValueName() const { return dcName_; }
  win::LONG acDefault() const { return acDefault_; }
  win::LONG dcDefault() const { return dcDefault_; }
  win::LONG changed() const { return changed_; }
  win::LONG capability() const { return capability_; }
  // The class name, for the simulator's dump.
  virtual const char* ClassName() const { return "CKelvoPSExtItem"; }
  // The stored value of the index in an open key, as it stands (the default when missing or
  // empty), without the reconciling some items do.
  win::LONG ReadStoredValue(win::HKEY key, win::LONG index) const;

 protected:
  CKelvoPSExtItem(const char* acName, const char* dcName, win::LONG acDefault, win::LONG dcDefault);

  // Writes both values into an open key (the base write); 1 when both were written.
  win::LONG WriteStoredValues(win::HKEY key, win::LONG acValue, win::LONG dcValue) const;
  // The scheme's value for the current power source; false when its key cannot be opened.
  bool ReadCurrentSchemeValue(win::LONG schemeId, win::LONG& value);
  // Items that keep their stored values in step with the Windows scheme the Kelvo scheme maps to
  // give that scheme's AC and DC values here; false when there is none to follow (the base).
  virtual bool WindowsSchemeValues(win::LONG schemeId, win::LONG& acValue, win::LONG& dcValue);
  // The stored values of an open scheme key, taken over from the mapped Windows scheme (and
  // written back into the Kelvo scheme) when they differ; the value of the index.
  win::LONG ReadInStepWithWindows(win::HKEY key, win::LONG schemeId, win::LONG index);
  // ReadInStepWithWindows with the scheme id the key records ("SchemeID", -1 without it).
  win::LONG ReadKeyInStepWithWindows(win::HKEY key, win::LONG index);
  // ReadInStepWithWindows on the scheme's key opened for reading; 0 when it cannot be opened.
  win::LONG ReadSchemeInStepWithWindows(win::LONG index, win::LONG schemeId);
  const char* NameOf(win::LONG index) const { return index == kAcIndex ? acName_ : dcName_; }
  win::LONG DefaultOf(win::LONG index) const { return index == kAcIndex ? acDefault_ : dcDefault_; }

  CKelvoExtDllPmpiForVista* pmpi_ = nullptr;
  CKelvoExtDllGSV* gsv_ = nullptr;
  CKelvoExtDllOlpwr* firmware_ = nullptr;
  CKelvoZentraPMDrv* driver_ = nullptr;
  CKelvoLCDDrv* lcdDriver_ = nullptr;
  win::LONG capability_ = 0;
  const char* acName_ = nullptr;
  const char* dcName_ = nullptr;
  win::LONG changed_ = 0;
  win::LONG savedValue_ = 0;
  win::LONG lastValue_ = 0;
  win::LONG dcDefault_ = 0;
  win::LONG acDefault_ = 0;

 private:
  bool reportsCapability_ = false;
};

// The panel's brightness level through a back end chosen by the brightness factory.
class CKelvoPseLCDBright : public CKelvoPSExtItem {
 public:
  explicit CKelvoPseLCDBright(CKelvoExtDllOlpwr* firmware);
  ~CKelvoPseLCDBright() override;

  win::LONG SetCapability(win::LONG value) override;
  win::LONG WriteValues(win::HKEY key, win::LONG schemeId, win::LONG acValue,
                        win::LONG dcValue) override;
  win::LONG ApplyValues(win::LONG acValue, win::LONG dcValue) override;
  win::LONG GetCurrentValue(win::LONG index) override;
  win::LONG SetCurrentValue(win::LONG index, win::LONG value) override;
  win::LONG ReadValue(win::HKEY key, win::LONG index) override;
  win::LONG ReadSchemeValue(win::LONG index, win::LONG schemeId) override;
  win::LONG ApplyScheme(win::LONG schemeId, win::LONG check) override;
  win::LONG ApplySchemeValue(win::LONG schemeId) override;
  const char* ClassName() const override { return "CKelvoPseLCDBright"; }

  win::LONG initialised() const { return initialised_; }

 protected:
  // The idle-dimming task is running: nothing may change the brightness.
  static bool IdleTaskRunning();
  // The mapped Windows scheme's display brightness.
  bool WindowsSchemeValues(win::LONG schemeId, win::LONG& acValue, win::LONG& dcValue) override;
  CKelvoBrightness& BackEnd();

  win::LONG initialised_ = 0;
  std::unique_ptr<CKelvoBrightness> backEnd_;
};

// The same setting on a panel whose display driver offers the firmware's levels and one more.
class CKelvoPseLCDBrightOS : public CKelvoPseLCDBright {
 public:
  explicit CKelvoPseLCDBrightOS(CKelvoLCDDrv* lcdDriver);

  win::LONG ApplyScheme(win::LONG schemeId, win::LONG check) override;
  const char* ClassName() const override { return "CKelvoPseLCDBrightOS"; }
};

class CKelvoPseCPUSpeed : public CKelvoPSExtItem {
 protected:
  CKelvoPseCPUSpeed() : CKelvoPSExtItem("CPU_SPEED_AC", "CPU_SPEED_DC", 1, 2) {}
};

// The processor throttle policy of the scheme (1 none, 2 adaptive, 3 constant, 4 degrade) and,
// with capability bit 0x2, the firmware's CPU performance mode.
class CKelvoPseCPUSpeedforWinXP : public CKelvoPseCPUSpeed {
 public:
  CKelvoPseCPUSpeedforWinXP(CKelvoExtDllOlpwr* firmware, CKelvoExtDllPmpiForVista* pmpi);

  win::LONG SetCapability(win::LONG value) override;
  // 4 with bit 0x100 or 0x2, else 0.
  win::LONG GetCapability() override;
  win::LONG WriteValues(win::HKEY key, win::LONG schemeId, win::LONG acValue,
                        win::LONG dcValue) override;
  win::LONG ApplyValues(win::LONG acValue, win::LONG dcValue) override;
  win::LONG GetCurrentValue(win::LONG index) override;
  win::LONG SetCurrentValue(win::LONG index, win::LONG value) override;
  win::LONG ReadValue(win::HKEY key, win::LONG index) override;
  win::LONG ReadSchemeValue(win::LONG index, win::LONG schemeId) override;
  const char* ClassName() const override { return "CKelvoPseCPUSpeedforWinXP"; }

  win::LONG initialised() const { return initialised_; }

 protected:
  // The mapped Windows scheme's processor throttle policy, as item values.
  bool WindowsSchemeValues(win::LONG schemeId, win::LONG& acValue, win::LONG& dcValue) override;

 private:
  // The firmware's CPU performance mode as 1-4; 0 when it cannot be read.
  win::LONG FirmwareMode() const;
  win::LONG initialised_ = 0;
};

// The speed preference of Intel's processor performance library.
class CKelvoPseCPUSpeedforGSV : public CKelvoPseCPUSpeed {
 public:
  explicit CKelvoPseCPUSpeedforGSV(CKelvoExtDllGSV* gsv);

  // Twice the library's mode.
  win::LONG GetCapability() override;
  win::LONG ApplyValues(win::LONG acValue, win::LONG dcValue) override;
  win::LONG GetCurrentValue(win::LONG index) override;
  win::LONG SetCurrentValue(win::LONG index, win::LONG value) override;
  win::LONG ApplySchemeValue(win::LONG schemeId) override;
  const char* ClassName() const override { return "CKelvoPseCPUSpeedforGSV"; }
};

// A thermal mode as the driver reports it: the low and the high nibble of a mode byte.
struct ThermalMode {
  win::BYTE low = 0;
  win::BYTE high = 0;
  win::BYTE Byte() const { return static_cast<win::BYTE>((high << 4) | low); }
  friend bool operator==(const ThermalMode&, const ThermalMode&) = default;
};
// The mode of a scheme value on a machine with `modeCount` modes, given the CPU speed value of
// the same power line (0 counts as 1).
ThermalMode ThermalModeOfValue(win::LONG value, win::DWORD modeCount, win::LONG cpuSpeed);

// The thermal mode through the power-management driver.
class CKelvoPseOptiScheme : public CKelvoPSExtItem {
 public:
  CKelvoPseOptiScheme(CKelvoZentraPMDrv* driver, CKelvoPSExtItem* cpuSpeed);

  // The driver's thermal-mode count.
  win::LONG GetCapability() override;
  win::LONG ApplyValues(win::LONG acValue, win::LONG dcValue) override;
  win::LONG GetCurrentValue(win::LONG index) override;
  win::LONG SetCurrentValue(win::LONG index, win::LONG value) override;
  win::LONG ApplyScheme(win::LONG schemeId, win::LONG check) override;
  win::LONG ApplySchemeValue(win::LONG schemeId) override;
  const char* ClassName() const override { return "CKelvoPseOptiScheme"; }

  win::LONG lastThermalValue() const { return lastThermalValue_; }

 private:
  win::DWORD ModeCount() const;
  // Sends the configured-modes word and tells the thermal library the current line's value.
  win::LONG SendModes(ThermalMode ac, ThermalMode dc, win::LONG currentValue);
  win::LONG CpuSpeedOf(win::LONG index);

  CKelvoPSExtItem* cpuSpeed_ = nullptr;
  win::LONG lastThermalValue_ = 0;
  bool haveLastThermalValue_ = false;
};

// The firmware's fan mode: value 1, 2, 3 is mode 0, 1, 2.
class CKelvoPseFANSpeed : public CKelvoPSExtItem {
 public:
  explicit CKelvoPseFANSpeed(CKelvoExtDllOlpwr* firmware);

  win::LONG ApplyValues(win::LONG acValue, win::LONG dcValue) override;
  win::LONG GetCurrentValue(win::LONG index) override;
  win::LONG SetCurrentValue(win::LONG index, win::LONG value) override;
  win::LONG ApplySchemeValue(win::LONG schemeId) override;
  const char* ClassName() const override { return "CKelvoPseFANSpeed"; }

 private:
  win::LONG SendMode(win::LONG value);
};

// Settings only stored in the scheme: brightness when idle, the idle timers, the refresh rate
// when idle.
class CKelvoPseLCDBrightIdle : public CKelvoPSExtItem {
 public:
  CKelvoPseLCDBrightIdle()
      : CKelvoPSExtItem("BRTNESS_WHEN_IDLE_AC", "BRTNESS_WHEN_IDLE_DC", 7, 1) {}
  const char* ClassName() const override { return "CKelvoPseLCDBrightIdle"; }
};

enum class IdleTimer { Brightness, RefreshRate };

class CKelvoPseIdleTime : public CKelvoPSExtItem {
 public:
  explicit CKelvoPseIdleTime(IdleTimer timer);
  const char* ClassName() const override { return "CKelvoPseIdleTime"; }
};

class CKelvoPseRefreshRateIdle : public CKelvoPSExtItem {
 public:
  CKelvoPseRefreshRateIdle() : CKelvoPSExtItem("RRATE_WHEN_IDLE_AC", "RRATE_WHEN_IDLE_DC", 0, 2) {}
  const char* ClassName() const override { return "CKelvoPseRefreshRateIdle"; }
};

// The items whose capability is 1 in NLS mode whatever the hardware says.
class CKelvoPseNlsCapable : public CKelvoPSExtItem {
 public:
  win::LONG SetCapability(win::LONG value) override;

 protected:
  using CKelvoPSExtItem::CKelvoPSExtItem;
};

// The processor's C4 state through the driver: on for value 1, off otherwise.
class CKelvoPseC4 : public CKelvoPseNlsCapable {
 public:
  explicit CKelvoPseC4(CKelvoZentraPMDrv* driver);

  win::LONG ApplyValues(win::LONG acValue, win::LONG dcValue) override;
  win::LONG GetCurrentValue(win::LONG index) override;
  win::LONG SetCurrentValue(win::LONG index, win::LONG value) override;
  win::LONG ApplySchemeValue(win::LONG schemeId) override;
  const char* ClassName() const override { return "CKelvoPseC4"; }

 private:
  // Sends the state for the value only when the driver's differs.
  win::LONG Send(win::LONG value);
};

// The product's "AutomaticOddDisable" data value.
class CKelvoPseAutoOddDisabling : public CKelvoPseNlsCapable {
 public:
  CKelvoPseAutoOddDisabling() : CKelvoPseNlsCapable("AUTO_ODD_AC", "AUTO_ODD_DC", 0, 0) {}

  win::LONG ApplyValues(win::LONG acValue, win::LONG dcValue) override;
  win::LONG GetCurrentValue(win::LONG index) override;
  win::LONG SetCurrentValue(win::LONG index, win::LONG value) override;
  win::LONG ApplySchemeValue(win::LONG schemeId) override;
  const char* ClassName() const override { return "CKelvoPseAutoOddDisabling"; }
};

// The firmware's airplane mode; a change is announced to the product's background window and
// its jump list refreshed.
class CKelvoPseAirplaneMode : public CKelvoPseNlsCapable {
 public:
  explicit CKelvoPseAirplaneMode(CKelvoExtDllOlpwr* firmware);

  win::LONG ApplyValues(win::LONG acValue, win::LONG dcValue) override;
  win::LONG GetCurrentValue(win::LONG index) override;
  win::LONG SetCurrentValue(win::LONG index, win::LONG value) override;
  win::LONG ApplySchemeValue(win::LONG schemeId) override;
  const char* ClassName() const override { return "CKelvoPseAirplaneMode"; }
};

// The command line that refreshes the product's jump list from its install folder.
std::string RefreshJumpListCommandLine(const std::string& installFolder);

// GPU switching: nothing to set; the operations report whether the capability is non-zero.
class CKelvoPseGpuSwitch : public CKelvoPseNlsCapable {
 public:
  CKelvoPseGpuSwitch() : CKelvoPseNlsCapable("GPU_SWITCH_AC", "GPU_SWITCH_DC", 0, 0) {}

  win::LONG ApplyValues(win::LONG acValue, win::LONG dcValue) override;
  win::LONG GetCurrentValue(win::LONG index) override;
  win::LONG SetCurrentValue(win::LONG index, win::LONG value) override;
  win::LONG ApplySchemeValue(win::LONG schemeId) override;
  const char* ClassName() const override { return "CKelvoPseGpuSwitch"; }
};

// CPU turbo through the turbo-boost object the item owns: on for value 1, off otherwise.
class CKelvoPseCpuTurbo : public CKelvoPseNlsCapable {
 public:
  explicit CKelvoPseCpuTurbo(CKelvoCtrl& ctrl);
  ~CKelvoPseCpuTurbo() override;

  win::LONG ApplyValues(win::LONG acValue, win::LONG dcValue) override;
  win::LONG GetCurrentValue(win::LONG index) override;
  win::LONG SetCurrentValue(win::LONG index, win::LONG value) override;
  win::LONG ApplySchemeValue(win::LONG schemeId) override;
  const char* ClassName() const override { return "CKelvoPseCpuTurbo"; }

  CIntelTurboBoost* turboBoost() const { return turbo_.get(); }

 private:
  win::LONG Switch(win::LONG value);
  std::unique_ptr<CIntelTurboBoost> turbo_;
};
