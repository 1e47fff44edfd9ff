// Substitute of the maker's firmware interface library "DOVUZ32E.DLL": every entry answers
// from the machine's firmware values and fills the words of the caller's record that the
// library's callers read; setters change those values. Every call is recorded.
#include <string>

#include "sim/kernel/machine.h"
#include "sim/modules/modules.h"
#include "sim/substitutes/firmware.h"
#include "win/firmware.h"

namespace sim {

namespace {

namespace fw = win::firmware;
using win::DWORD;

// Status codes of the entries: zero is success. IsUefi is the exception, since it returns its
// answer in place of a status.
constexpr DWORD kOk = 0;
constexpr DWORD kFailed = 1;

// The exports are plain functions with no object to work on, so the machine is found through
// Machine::Current at each call. Arguments are kept as text.
void Record(const char* function, std::vector<std::string> arguments = {}) {
  Machine::Current().modules().RecordCall(std::string(kFirmwareLibraryFile), function,
                                          std::move(arguments));
}

// The same object the control side uses, so a value set by a scenario is seen by the next library
// call, and a setter's change is seen by the scenario.
Firmware& State() {
  return Machine::Current().Area<Firmware>();
}

// A name missing from the value table reads as 0 without any error, so the names used below must
// match that table. Each read takes the lock separately; two reads in a row are not one snapshot.
DWORD Value(const char* name) {
  return State().Get(name).value_or(0);
}

// Reduces any nonzero value to 1: a value set to 5 is reported as 1.
DWORD Flag(const char* name) {
  return Value(name) != 0 ? 1 : 0;
}

DWORD QV_WINAPI GetLcdBrightnessStatus(void* record) {
  Record("SM_GetLCDBrightnessStatus");
  // The null test comes first, so a call without a record does not use up one of the planned
  // failures. On either failure the record is not written.
  if (record == nullptr || State().TakeFailure()) return kFailed;
  win::SetRecordDword(record, fw::kLcdValid, Flag("brightness"));
  // Level count and level are 16-bit words in the record, so only the low 16 bits of the stored
  // values go out.
  win::SetRecordWord(record, fw::kLcdLevelCount, static_cast<win::WORD>(Value("levels")));
  win::SetRecordWord(record, fw::kLcdCurrentLevel, static_cast<win::WORD>(Value("level")));
  return kOk;
}

DWORD QV_WINAPI SetLcdBrightnessStatus(void* record) {
  // Handled before the level is read from the record, so this call is logged without an argument.
  if (record == nullptr) {
    Record("SM_SetLCDBrightnessStatus");
    return kFailed;
  }
  const win::WORD level = win::RecordWord(record, fw::kLcdCurrentLevel);
  Record("SM_SetLCDBrightnessStatus", {std::to_string(level)});
  // Taken before the level is checked, so a call that would be refused anyway also consumes a
  // planned failure.
  if (State().TakeFailure()) return kFailed;
  // Levels count from zero: with "levels" at 8, levels 0 to 7 pass and 8 is refused. The stored
  // level changes only after both checks.
  if (Value("brightness") == 0 || level >= Value("levels")) return kFailed;
  State().Set("level", level);
  return kOk;
}

DWORD QV_WINAPI GetSoundStatus(void* record) {
  Record("SM_GetSoundStatus");
  if (record == nullptr) return kFailed;
  win::SetRecordDword(record, fw::kSoundPresent, Flag("sound"));
  win::SetRecordDword(record, fw::kSoundLidBeepSupported, Flag("lidBeep"));
  win::SetRecordDword(record, fw::kSoundLidBeepState, Flag("lidBeepState"));
  return kOk;
}

DWORD QV_WINAPI GetFanControlStatus(void* record) {
  Record("SM_GetFANControlStatus");
  if (record == nullptr) return kFailed;
  // Read once, so that the three flags come from the same value. Each bit becomes its own 0 or 1
  // word: 7 gives 1, 1, 1 and 5 gives 1, 0, 1.
  const DWORD caps = Value("fanCaps");
  win::SetRecordDword(record, fw::kFanPresent, Flag("fan"));
  win::SetRecordDword(record, fw::kFanCapability1, caps & 1);
  win::SetRecordDword(record, fw::kFanCapability2, (caps >> 1) & 1);
  win::SetRecordDword(record, fw::kFanCapability3, (caps >> 2) & 1);
  win::SetRecordWord(record, fw::kFanMode, static_cast<win::WORD>(Value("fanMode")));
  return kOk;
}

DWORD QV_WINAPI SetFanControlStatus(void* record) {
  if (record == nullptr) return kFailed;
  const win::WORD mode = win::RecordWord(record, fw::kFanMode);
  Record("SM_SetFANControlStatus", {std::to_string(mode)});
  // The mode is unsigned, so one upper bound is enough: 0 to 2 pass. The call has been recorded by
  // now, so refused modes show up in the log too.
  if (Value("fan") == 0 || mode > 2) return kFailed;
  State().Set("fanMode", mode);
  return kOk;
}

DWORD QV_WINAPI SetCpuPerfControlStatus(void* record) {
  if (record == nullptr) return kFailed;
  const win::WORD mode = win::RecordWord(record, fw::kCpuPerfMode);
  Record("SM_SetCPUPerfControlStatus", {std::to_string(mode)});
  // The caller must have put exactly 1 in the valid word; any other number fails, even a nonzero
  // one. Modes 0 to 3 pass.
  if (win::RecordDword(record, fw::kCpuPerfValid) != 1 || mode > 3) return kFailed;
  State().Set("cpuMode", mode);
  return kOk;
}

DWORD QV_WINAPI GetCpuPerfControlStatus(void* record) {
  Record("SM_GetCPUPerfControlStatus");
  if (record == nullptr) return kFailed;
  // Both words are constant, as no firmware value switches this control off. Since valid is 1, a
  // record filled here can be given a new mode and passed straight to SetCpuPerfControlStatus.
  win::SetRecordDword(record, fw::kCpuPerfPresent, 1);
  win::SetRecordDword(record, fw::kCpuPerfValid, 1);
  win::SetRecordWord(record, fw::kCpuPerfMode, static_cast<win::WORD>(Value("cpuMode")));
  return kOk;
}

DWORD QV_WINAPI GetAirplaneModeStatus(void* record) {
  Record("SM_GetAirplaneModeStatus");
  if (record == nullptr) return kFailed;
  // A missing control is still a successful call: the caller learns of it from the presence word,
  // not from the returned status.
  win::SetRecordDword(record, fw::kAirplanePresent, Flag("airplane"));
  win::SetRecordDword(record, fw::kAirplaneOn, Flag("airplaneOn"));
  return kOk;
}

DWORD QV_WINAPI SetAirplaneModeStatus(void* record) {
  if (record == nullptr) return kFailed;
  const DWORD on = win::RecordDword(record, fw::kAirplaneOn);
  // The log keeps the number as the caller gave it, while the state stores only 0 or 1: an
  // argument of 5 is recorded as "5" and saved as 1.
  Record("SM_SetAirplaneModeStatus", {std::to_string(on)});
  if (Value("airplane") == 0) return kFailed;
  State().Set("airplaneOn", on != 0 ? 1 : 0);
  return kOk;
}

// A return of 0 means "not UEFI" here, not success, and the call has no way to report a failure.
DWORD QV_WINAPI IsUefi() {
  Record("SM_IsUEFI");
  return Flag("uefi");
}

// An option record: the presence word (and, for one option, its setting) at their offsets.
DWORD Option(const char* function, void* record, std::size_t offset, const char* name) {
  Record(function);
  // The wrappers below rely on this result: kOk tells them that the record is not null and that
  // they may write a second word to it. An absent option gives kOk as well, with 0 in its word.
  if (record == nullptr) return kFailed;
  win::SetRecordDword(record, offset, Flag(name));
  return kOk;
}

DWORD QV_WINAPI GetDockingOption(void* record) {
  return Option("SM_GetDockingOption", record, fw::kDockingPresent, "docking");
}
DWORD QV_WINAPI GetCdRomStatus(void* record) {
  return Option("SM_GetCDRomStatus", record, fw::kCdRomPresent, "cdrom");
}
DWORD QV_WINAPI GetCpuPowerSavingOption(void* record) {
  return Option("SM_GetCPUPowerSavingOption", record, fw::kCpuSavingPresent, "cpuSaving");
}
DWORD QV_WINAPI GetPciBusPowerSavingOption(void* record) {
  const DWORD status =
      Option("SM_GetPCIBusPowerSavingOption", record, fw::kPciSavingPresent, "pciSaving");
  // Written with Value and not Flag, because this is a setting whose number matters and not a yes
  // or no.
  if (status == kOk) win::SetRecordDword(record, fw::kPciSavingSetting, Value("pciSetting"));
  return status;
}
DWORD QV_WINAPI GetUsbPortPowerSetting(void* record) {
  return Option("SM_GetUSBPortPowerSetting", record, fw::kUsbPortPresent, "usbPort");
}
DWORD QV_WINAPI GetKeyboardLightControl(void* record) {
  const DWORD status =
      Option("SM_GetKeyboardLightControl", record, fw::kKeyboardLight1, "keyboardLight");
  // The record has two words for the light, and both follow the same firmware value, so they
  // normally agree.
  if (status == kOk) win::SetRecordDword(record, fw::kKeyboardLight2, Flag("keyboardLight"));
  return status;
}

DWORD OneValue(const char* function, DWORD* out, const char* name) {
  Record(function);
  if (out == nullptr) return kFailed;
  *out = Value(name);
  return kOk;
}

DWORD TwoValues(const char* function, DWORD* first, DWORD* second, const char* firstName,
                const char* secondName) {
  Record(function);
  // Both pointers are needed: if either is null, neither value is written.
  if (first == nullptr || second == nullptr) return kFailed;
  *first = Value(firstName);
  *second = Value(secondName);
  return kOk;
}

DWORD QV_WINAPI GetIntelCpuArchitecture(DWORD* out) {
  return OneValue("SM_GetIntelCpuArchitecture", out, "cpuArch");
}
DWORD QV_WINAPI GetLfmAndHfmRatio(DWORD* lfm, DWORD* hfm) {
  // The order of the names must match the order of the pointers, as both are plain DWORDs and the
  // compiler would accept a swap. With the starting values lfm gets 8 and hfm 24.
  return TwoValues("SM_GetLFMAndHFMRatioOfCpuFrequency", lfm, hfm, "lfmRatio", "hfmRatio");
}
DWORD QV_WINAPI GetMaxTurboRatio(DWORD* out) {
  return OneValue("SM_GetMaxTurboRatioOfCpuFrequency", out, "turboRatio");
}
DWORD QV_WINAPI GetRp0AndRp1(DWORD* rp0, DWORD* rp1) {
  return TwoValues("SM_GetRP0AndRP1OfGpuFrequency", rp0, rp1, "rp0", "rp1");
}
DWORD QV_WINAPI GetCurrentCpuRatio(DWORD* out) {
  return OneValue("SM_GetCurrentRatioOfCpuFrequency", out, "cpuRatio");
}
DWORD QV_WINAPI GetCurrentGpuRatio(DWORD* out) {
  return OneValue("SM_GetCurrentRatioOfGpuFrequency", out, "gpuRatio");
}

// The single table of exports; the name list, the full build and the reduced builds all derive
// from it. AsProc brings functions with different parameters to one type, so the compiler cannot
// check that a name is paired with the right function.
std::vector<Export> AllExports() {
  return {
      {"SM_GetLCDBrightnessStatus", 1, AsProc(&GetLcdBrightnessStatus)},
      {"SM_SetLCDBrightnessStatus", 2, AsProc(&SetLcdBrightnessStatus)},
      {"SM_GetSoundStatus", 3, AsProc(&GetSoundStatus)},
      {"SM_GetFANControlStatus", 4, AsProc(&GetFanControlStatus)},
      {"SM_SetFANControlStatus", 5, AsProc(&SetFanControlStatus)},
      {"SM_SetCPUPerfControlStatus", 6, AsProc(&SetCpuPerfControlStatus)},
      {"SM_GetAirplaneModeStatus", 7, AsProc(&GetAirplaneModeStatus)},
      {"SM_SetAirplaneModeStatus", 8, AsProc(&SetAirplaneModeStatus)},
      {"SM_IsUEFI", 9, AsProc(&IsUefi)},
      {"SM_GetDockingOption", 10, AsProc(&GetDockingOption)},
      {"SM_GetCDRomStatus", 11, AsProc(&GetCdRomStatus)},
      {"SM_GetCPUPowerSavingOption", 12, AsProc(&GetCpuPowerSavingOption)},
      {"SM_GetPCIBusPowerSavingOption", 13, AsProc(&GetPciBusPowerSavingOption)},
      {"SM_GetUSBPortPowerSetting", 14, AsProc(&GetUsbPortPowerSetting)},
      {"SM_GetKeyboardLightControl", 15, AsProc(&GetKeyboardLightControl)},
      {"SM_GetIntelCpuArchitecture", 16, AsProc(&GetIntelCpuArchitecture)},
      {"SM_GetLFMAndHFMRatioOfCpuFrequency", 17, AsProc(&GetLfmAndHfmRatio)},
      {"SM_GetMaxTurboRatioOfCpuFrequency", 18, AsProc(&GetMaxTurboRatio)},
      {"SM_GetRP0AndRP1OfGpuFrequency", 19, AsProc(&GetRp0AndRp1)},
      {"SM_GetCurrentRatioOfCpuFrequency", 20, AsProc(&GetCurrentCpuRatio)},
      {"SM_GetCurrentRatioOfGpuFrequency", 21, AsProc(&GetCurrentGpuRatio)},
      {"SM_GetCPUPerfControlStatus", 22, AsProc(&GetCpuPerfControlStatus)},
  };
}

}  // namespace

const std::vector<std::string>& FirmwareExports() {
  // Built at the first call and kept, so the returned reference stays valid. Taking the names from
  // the export table keeps the two from drifting apart.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const Export& entry : AllExports()) out.push_back(entry.name);
    return out;
  }();
  return names;
}

// Only joins the text and does not check that the export exists. Registration uses this same
// function, so its result for a real export is a name that Firmware::Install accepts.
std::string FirmwareLibraryWithout(std::string_view exportName) {
  return std::string(kFirmwareLibrary) + "-without-" + std::string(exportName);
}

// Registers 23 substitutes from the 22 exports: the full one and one lacking each export, so a
// scenario can test how a program copes with a library that has no such entry.
void RegisterFirmwareSubstitutes(Modules& modules) {
  Substitute full;
  full.name = std::string(kFirmwareLibrary);
  full.exports = AllExports();
  modules.Register(full);
  for (const Export& missing : AllExports()) {
    Substitute variant;
    variant.name = FirmwareLibraryWithout(missing.name);
    for (const Export& entry : AllExports()) {
      // Entries are copied whole, so the others keep their numbers: the build without SM_IsUEFI
      // has 1 to 8 and 10 to 22.
      if (entry.name != missing.name) variant.exports.push_back(entry);
    }
    modules.Register(variant);
  }
}

}  // namespace sim
