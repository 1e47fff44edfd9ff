// The processor items: the CPU speed (the scheme's throttle policy, or Intel's processor
// performance library) and the thermal mode through the power-management driver.
#include "kelvo/intel_turbo_boost.h"
#include "kelvo/kelvo_ext_dll_olpwr.h"
#include "kelvo/kelvo_ps_ext_items.h"
#include "kelvo/vendor_ext_dlls.h"
#include "kelvo/zentra_pm_drv.h"
#include "powerscheme/kelvo_ext_dll.h"
#include "powerscheme/kelvo_scheme_registry.h"
#include "powersettings/subgroups.h"
#include "win/firmware.h"
#include "win/registry.h"
#include "win/window.h"

namespace {

// The two bits gate different work: the policy bit makes GetCurrentValue read the active scheme
// instead of the firmware, and the firmware bit lets ApplyValues and SetCurrentValue send a mode.
// Either one is enough for GetCapability to report 4.
constexpr win::DWORD kCpuSpeedPolicyBit = 0x100;
constexpr win::DWORD kCpuSpeedFirmwareBit = 0x2;

// CPU speed value (1 none, 2 adaptive, 3 constant, 4 degrade) <-> the throttle policy byte of
// the processor power policy (0 none, 1 constant, 2 degrade, 3 adaptive).
win::BYTE ThrottleOfValue(win::LONG value) {
  // Value 1 has no case of its own: it, 0 and anything outside 2-4 come out as throttle 0 (none).
  switch (value) {
    case 2:
      return 3;
    case 3:
      return 1;
    case 4:
      return 2;
    default:
      return 0;
  }
}

// The inverse of ThrottleOfValue for values 1-4, so the two tables must change together: value 2
// is stored as throttle 3 and reads back as 2. An unknown byte reads as 1, and a value of 0
// written through the policy also comes back as 1.
win::LONG ValueOfThrottle(win::BYTE throttle) {
  switch (throttle) {
    case 1:
      return 3;
    case 2:
      return 4;
    case 3:
      return 2;
    default:
      return 1;
  }
}

CGuid WindowsSchemeOf(win::LONG schemeId) {
  // The id can be -1, when a scheme key records none; the cast below would turn that into a very
  // large unsigned id.
  if (schemeId < 0) return g_NoSchemeGuid;
  return CPowerSchemeTable::Instance().GuidFromId(static_cast<win::DWORD>(schemeId));
}

// Posting does not wait for the window to handle the message, and without the window the notice is
// simply dropped.
void PostToBackgroundWindow(win::UINT message) {
  if (const win::HWND window = win::FindWindow(kKelvoBkGndWindow, kKelvoBkGndWindow)) {
    win::PostMessage(window, message, 0, 0);
  }
}

}  // namespace

// ---- CKelvoPseCPUSpeedforWinXP --------------------------------------------------------------

CKelvoPseCPUSpeedforWinXP::CKelvoPseCPUSpeedforWinXP(CKelvoExtDllOlpwr* firmware,
                                                     CKelvoExtDllPmpiForVista* pmpi) {
  firmware_ = firmware;
  pmpi_ = pmpi;
}

win::LONG CKelvoPseCPUSpeedforWinXP::SetCapability(win::LONG value) {
  // The raw bits are kept because the other methods test them one by one; callers of GetCapability
  // see just 4 or 0.
  capability_ = value;
  if (initialised_ == 0) initialised_ = 1;
  return value;
}

win::LONG CKelvoPseCPUSpeedforWinXP::GetCapability() {
  const auto bits = static_cast<win::DWORD>(capability_);
  return (bits & (kCpuSpeedPolicyBit | kCpuSpeedFirmwareBit)) != 0 ? 4 : 0;
}

win::LONG CKelvoPseCPUSpeedforWinXP::WriteValues(win::HKEY key, win::LONG schemeId,
                                                 win::LONG acValue, win::LONG dcValue) {
  const win::LONG written = CKelvoPSExtItem::WriteValues(key, schemeId, acValue, dcValue);
  // Nothing goes to the processor policy unless the scheme's own two values were written first.
  // The return value reports on those two alone, whatever happens to the policy.
  if (written == 0 || pmpi_ == nullptr) return written;
  win::MACHINE_PROCESSOR_POWER_POLICY policy{};
  // The whole policy is read, two bytes are changed and it is written back, so its other fields
  // survive. If it cannot be read it is not written, since the zeroed struct would overwrite them.
  if (pmpi_->ReadProcessorPwrScheme(static_cast<win::DWORD>(schemeId), &policy) != 0) {
    policy.ProcessorPolicyAc.DynamicThrottle = ThrottleOfValue(acValue);
    policy.ProcessorPolicyDc.DynamicThrottle = ThrottleOfValue(dcValue);
    pmpi_->WriteProcessorPwrScheme(static_cast<win::DWORD>(schemeId), &policy);
  }
  return written;
}

bool CKelvoPseCPUSpeedforWinXP::WindowsSchemeValues(win::LONG schemeId, win::LONG& acValue,
                                                    win::LONG& dcValue) {
  const CGuid scheme = WindowsSchemeOf(schemeId);
  if (scheme == g_NoSchemeGuid) return false;
  CProcessor processor;
  processor.SetScheme(scheme);
  win::MACHINE_PROCESSOR_POWER_POLICY policy{};
  // The two outputs are assigned after the last check, so a false return leaves the caller's
  // values untouched.
  if (!processor.ReadProcessorPolicy(policy)) return false;
  acValue = ValueOfThrottle(policy.ProcessorPolicyAc.DynamicThrottle);
  dcValue = ValueOfThrottle(policy.ProcessorPolicyDc.DynamicThrottle);
  return true;
}

win::LONG CKelvoPseCPUSpeedforWinXP::ReadValue(win::HKEY key, win::LONG index) {
  return ReadKeyInStepWithWindows(key, index);
}

win::LONG CKelvoPseCPUSpeedforWinXP::ReadSchemeValue(win::LONG index, win::LONG schemeId) {
  return ReadSchemeInStepWithWindows(index, schemeId);
}

win::LONG CKelvoPseCPUSpeedforWinXP::FirmwareMode() const {
  if (firmware_ == nullptr) return 0;
  win::BYTE record[win::kCpuPerfRecordBytes] = {};
  // Here 0 means the call succeeded. The record must then also have both its present and valid
  // fields non-zero before the mode is used.
  if (firmware_->CallRecord("SM_GetCPUPerfControlStatus", record) != 0) return 0;
  if (win::RecordDword(record, win::firmware::kCpuPerfPresent) == 0 ||
      win::RecordDword(record, win::firmware::kCpuPerfValid) == 0) {
    return 0;
  }
  const win::WORD mode = win::RecordWord(record, win::firmware::kCpuPerfMode);
  // Firmware modes count from 0 and item values from 1, so mode 2 becomes value 3. A mode above 3
  // gives 0, the same answer as a failed read.
  return mode <= 3 ? mode + 1 : 0;
}

win::LONG CKelvoPseCPUSpeedforWinXP::GetCurrentValue(win::LONG index) {
  // The firmware has one mode for both power lines, so the index matters just on the policy path,
  // where the value comes from the scheme active now.
  if ((static_cast<win::DWORD>(capability_) & kCpuSpeedPolicyBit) == 0) return FirmwareMode();
  if (pmpi_ == nullptr) return 0;
  win::DWORD active = 0;
  if (pmpi_->GetActivePwrScheme(&active) == 0) return 0;
  return ReadSchemeValue(index, static_cast<win::LONG>(active));
}

win::LONG CKelvoPseCPUSpeedforWinXP::ApplyValues(win::LONG acValue, win::LONG dcValue) {
  // With the policy bit alone there is nothing to send: the throttle policy reaches Windows
  // through WriteValues.
  if ((static_cast<win::DWORD>(capability_) & kCpuSpeedFirmwareBit) == 0 || firmware_ == nullptr) {
    return 0;
  }
  const win::LONG value = CurrentPowerIndex() == kAcIndex ? acValue : dcValue;
  return static_cast<win::LONG>(firmware_->SetCpuPerformanceMode(static_cast<win::DWORD>(value)));
}

win::LONG CKelvoPseCPUSpeedforWinXP::SetCurrentValue(win::LONG, win::LONG value) {
  // Returns 1 when there is no firmware mode to set, where ApplyValues returns 0 for the same
  // condition.
  if ((static_cast<win::DWORD>(capability_) & kCpuSpeedFirmwareBit) == 0 || firmware_ == nullptr) {
    return 1;
  }
  return static_cast<win::LONG>(firmware_->SetCpuPerformanceMode(static_cast<win::DWORD>(value)));
}

// ---- CKelvoPseCPUSpeedforGSV ----------------------------------------------------------------

CKelvoPseCPUSpeedforGSV::CKelvoPseCPUSpeedforGSV(CKelvoExtDllGSV* gsv) {
  gsv_ = gsv;
}

win::LONG CKelvoPseCPUSpeedforGSV::GetCapability() {
  // Asked of the library at each call; the number stored by SetCapability plays no part here.
  return gsv_ != nullptr ? static_cast<win::LONG>(2 * gsv_->mode()) : 0;
}

win::LONG CKelvoPseCPUSpeedforGSV::ApplyValues(win::LONG acValue, win::LONG dcValue) {
  if (gsv_ == nullptr) return 0;
  // The library takes the AC and DC preferences together, so the current power source is not
  // consulted.
  return static_cast<win::LONG>(
      gsv_->SetPreferences(static_cast<win::DWORD>(acValue), static_cast<win::DWORD>(dcValue)));
}

win::LONG CKelvoPseCPUSpeedforGSV::GetCurrentValue(win::LONG index) {
  if (gsv_ == nullptr) return 0;
  return static_cast<win::LONG>(gsv_->GetPreference(static_cast<win::DWORD>(index)));
}

win::LONG CKelvoPseCPUSpeedforGSV::SetCurrentValue(win::LONG index, win::LONG value) {
  if (gsv_ == nullptr) return 0;
  return static_cast<win::LONG>(
      gsv_->SetPreference(static_cast<win::DWORD>(index), static_cast<win::DWORD>(value)));
}

win::LONG CKelvoPseCPUSpeedforGSV::ApplySchemeValue(win::LONG schemeId) {
  if (gsv_ == nullptr) return 0;
  CKelvoExtDllPmpiForVista pmpi;
  const win::HKEY key = pmpi.OpenSchemeKey(static_cast<win::DWORD>(schemeId), win::KEY_READ);
  if (key == nullptr) return 0;
  // Both values must be stored: a default is not a preference of this scheme.
  const bool present = win::RegReadString(key, acName_).value_or("").size() > 0 &&
                       win::RegReadString(key, dcName_).value_or("").size() > 0;
  // These reads fill in the default for an empty value (1 on AC, 2 on battery), so the numbers
  // alone cannot show whether something was stored; the flag above does.
  const win::LONG ac = ReadStoredValue(key, kAcIndex);
  const win::LONG dc = ReadStoredValue(key, kDcIndex);
  win::RegCloseKey(key);
  // Tested after the key is closed, so that this early return does not leak the handle.
  if (!present) return 0;
  return static_cast<win::LONG>(
      gsv_->SetPreferences(static_cast<win::DWORD>(ac), static_cast<win::DWORD>(dc)));
}

// ---- Thermal modes --------------------------------------------------------------------------

namespace {

// Written as low nibble, then high nibble; as mode bytes the four are 0x11, 0x00, 0x10 and 0x01.
constexpr ThermalMode kModeA{1, 1};
constexpr ThermalMode kModeB{0, 0};
constexpr ThermalMode kModeC{0, 1};
constexpr ThermalMode kModeD{1, 0};

// The thermal library switches on at this value; for the modes it counts as 2.
constexpr win::LONG kAdvancedThermalValue = 100;

// The state bits the configured-modes word carries over (turbo off, mode bit).
constexpr win::DWORD kConfiguredTurboOff = 1u << 16;
constexpr win::DWORD kConfiguredModeBit = 1u << 18;

// Undoes ThermalMode::Byte: 0x10 splits into low 0 and high 1, which is kModeC.
ThermalMode ModeOfByte(win::BYTE b) {
  return ThermalMode{static_cast<win::BYTE>(b & 0x0F), static_cast<win::BYTE>(b >> 4)};
}

}  // namespace

// With four or more modes, value 2 depends on the CPU speed: speed 3 or 4 gives kModeB, any other
// kModeD. With fewer, the CPU speed is ignored and every value but 2 (or 100, taken as 2) gives
// kModeA. Different values can share a mode, as 2 and 4 do at CPU speed 1, so a mode does not
// always identify the value that set it.
ThermalMode ThermalModeOfValue(win::LONG value, win::DWORD modeCount, win::LONG cpuSpeed) {
  if (value == kAdvancedThermalValue) value = 2;
  if (value == 0) value = 1;
  if (cpuSpeed == 0) cpuSpeed = 1;
  if (modeCount >= 4) {
    switch (value) {
      case 2:
        return cpuSpeed == 3 || cpuSpeed == 4 ? kModeB : kModeD;
      case 3:
        return kModeC;
      case 4:
        return kModeD;
      default:
        return kModeA;
    }
  }
  return value == 2 ? kModeB : kModeA;
}

CKelvoPseOptiScheme::CKelvoPseOptiScheme(CKelvoZentraPMDrv* driver, CKelvoPSExtItem* cpuSpeed)
    : CKelvoPSExtItem("OPTI_FANCONTROL_AC", "OPTI_FANCONTROL_DC", 2, 2), cpuSpeed_(cpuSpeed) {
  // Neither the driver nor the CPU speed item is owned here; both must outlive this item. Either
  // may be null.
  driver_ = driver;
}

win::DWORD CKelvoPseOptiScheme::ModeCount() const {
  // A missing driver counts as no modes, and the methods that talk to the driver stop at a count
  // of 0.
  return driver_ != nullptr ? driver_->ThermalModeCount() : 0;
}

win::LONG CKelvoPseOptiScheme::GetCapability() {
  return static_cast<win::LONG>(ModeCount());
}

win::LONG CKelvoPseOptiScheme::CpuSpeedOf(win::LONG index) {
  // This is the CPU speed item's current value, not the one stored in the scheme being applied, so
  // the resulting mode can depend on whether the CPU speed was changed beforehand.
  return cpuSpeed_ != nullptr ? cpuSpeed_->GetCurrentValue(index) : 1;
}

win::LONG CKelvoPseOptiScheme::SendModes(ThermalMode ac, ThermalMode dc, win::LONG currentValue) {
  // The AC mode goes in the lowest byte and the battery mode in the next: kModeA on AC with kModeD
  // on battery gives 0x0111.
  win::DWORD word = ac.Byte() | (static_cast<win::DWORD>(dc.Byte()) << 8);
  win::DWORD state = 0;
  // The word replaces the turbo-off and mode bits too, so their present state is copied in; turbo
  // off makes the example 0x10111. If the query fails, both bits are sent as 0.
  if (DriverQuery(kZpmQueryThermal, 0, &state) != win::FALSE) {
    if ((state & kThermalTurboOff) != 0) word |= kConfiguredTurboOff;
    if ((state & kThermalModeBit) != 0) word |= kConfiguredModeBit;
  }
  win::DWORD answer = 0;
  const win::BOOL sent = DriverQuery(kZpmSetThermalModes, word, &answer);
  // The library gets the scheme value itself, not the mode, so it can tell 100 from 2. It is told
  // even when the driver refused the word; the return value speaks for the driver alone.
  GetAtmBinding().OnThermalValue(static_cast<win::DWORD>(currentValue));
  return sent != win::FALSE ? 1 : 0;
}

win::LONG CKelvoPseOptiScheme::ApplyValues(win::LONG acValue, win::LONG dcValue) {
  if (ModeCount() == 0) return 0;
  // Both lines are converted whichever is in use, because one word configures them together, each
  // with the CPU speed of its own line.
  const ThermalMode ac = ThermalModeOfValue(acValue, ModeCount(), CpuSpeedOf(kAcIndex));
  const ThermalMode dc = ThermalModeOfValue(dcValue, ModeCount(), CpuSpeedOf(kDcIndex));
  return SendModes(ac, dc, CurrentPowerIndex() == kAcIndex ? acValue : dcValue);
}

win::LONG CKelvoPseOptiScheme::ApplySchemeValue(win::LONG schemeId) {
  if (ModeCount() == 0) return 0;
  CKelvoExtDllPmpiForVista pmpi;
  const win::HKEY key = pmpi.OpenSchemeKey(static_cast<win::DWORD>(schemeId), win::KEY_READ);
  if (key == nullptr) return 0;
  // A missing or empty value is applied as its default here, unlike in the performance library's
  // item, which then applies nothing.
  const win::LONG acValue = ReadValue(key, kAcIndex);
  const win::LONG dcValue = ReadValue(key, kDcIndex);
  win::RegCloseKey(key);
  return ApplyValues(acValue, dcValue);
}

win::LONG CKelvoPseOptiScheme::GetCurrentValue(win::LONG index) {
  const win::DWORD count = ModeCount();
  if (count == 0) return 0;
  win::DWORD word = 0;
  if (DriverQuery(kZpmQueryCapability, kZpmConfiguredModesWord, &word) == win::FALSE) return 0;
  const ThermalMode mode =
      ModeOfByte(static_cast<win::BYTE>(index == kAcIndex ? word & 0xFF : (word >> 8) & 0xFF));
  const win::LONG cpuSpeed = CpuSpeedOf(index);
  const win::LONG values = count >= 4 ? 4 : 2;
  // Finds the value by converting each candidate and comparing modes; the lowest match wins. With
  // four modes, byte 0x01 reads as 2 at CPU speed 1 but as 4 at CPU speed 3, where value 2 means
  // kModeB. A mode that no candidate yields reads as 0.
  for (win::LONG value = 1; value <= values; ++value) {
    if (ThermalModeOfValue(value, count, cpuSpeed) == mode) return value;
  }
  return 0;
}

win::LONG CKelvoPseOptiScheme::SetCurrentValue(win::LONG index, win::LONG value) {
  const win::DWORD count = ModeCount();
  if (count == 0) return 0;
  win::DWORD word = 0;
  if (DriverQuery(kZpmQueryCapability, kZpmConfiguredModesWord, &word) == win::FALSE) return 0;
  const ThermalMode mode = ThermalModeOfValue(value, count, CpuSpeedOf(index));
  const unsigned shift = index == kAcIndex ? 0 : 8;
  // Clears and refills one line's byte and keeps the other line's mode and the higher bits. With
  // four modes, setting value 3 on battery turns 0x0111 into 0x1011. The thermal library is not
  // told, as it is in SendModes.
  word = (word & ~(0xFFu << shift)) | (static_cast<win::DWORD>(mode.Byte()) << shift);
  win::DWORD answer = 0;
  return DriverQuery(kZpmSetThermalModes, word, &answer) != win::FALSE ? 1 : 0;
}

win::LONG CKelvoPseOptiScheme::ApplyScheme(win::LONG schemeId, win::LONG check) {
  changed_ = 0;
  const win::LONG index = CurrentPowerIndex();
  const win::LONG value = ReadSchemeValue(index, schemeId);
  // The first call just records the value, so starting up announces nothing. Later changes are
  // posted during checks as well, and before the new mode is sent to the driver.
  if (!haveLastThermalValue_ || value != lastThermalValue_) {
    const bool hadLast = haveLastThermalValue_;
    lastThermalValue_ = value;
    haveLastThermalValue_ = true;
    // The product's background window shows the thermal mode; it hears of a change.
    if (hadLast) PostToBackgroundWindow(kThermalSchemeChangedMessage);
  }
  if (check != 0) {
    // GetCurrentValue returns at most 4, so 100 would look different on every check; it is exempt
    // and gets applied again instead.
    if (value != kAdvancedThermalValue && value != GetCurrentValue(index)) {
      changed_ = 1;
      return 0;
    }
  } else {
    lastValue_ = savedValue_;
  }
  return ApplySchemeValue(schemeId);
}

// ---- Airplane mode --------------------------------------------------------------------------

CKelvoPseAirplaneMode::CKelvoPseAirplaneMode(CKelvoExtDllOlpwr* firmware)
    : CKelvoPseNlsCapable("AIRPLANE_MODE_AC", "AIRPLANE_MODE_DC", 0, 0) {
  firmware_ = firmware;
}

win::LONG CKelvoPseAirplaneMode::ApplyValues(win::LONG acValue, win::LONG dcValue) {
  // This and SetCurrentValue just switch the firmware; the window message and the jump list
  // refresh belong to ApplySchemeValue.
  if (GetCapability() == 0 || firmware_ == nullptr) return 0;
  const win::LONG value = CurrentPowerIndex() == kAcIndex ? acValue : dcValue;
  return static_cast<win::LONG>(firmware_->SetAirplaneMode(value != 0 ? 1 : 0));
}

win::LONG CKelvoPseAirplaneMode::GetCurrentValue(win::LONG) {
  if (GetCapability() == 0 || firmware_ == nullptr) return 0;
  // The firmware's answer is passed on unchanged, not reduced to 0 or 1.
  return static_cast<win::LONG>(firmware_->GetAirplaneMode());
}

win::LONG CKelvoPseAirplaneMode::SetCurrentValue(win::LONG, win::LONG value) {
  if (GetCapability() == 0 || firmware_ == nullptr) return 0;
  // One mode serves both power lines, so the index is ignored, and any non-zero value means on: 2
  // is sent as 1.
  return static_cast<win::LONG>(firmware_->SetAirplaneMode(value != 0 ? 1 : 0));
}
