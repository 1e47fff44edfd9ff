// Substitute of Windows' power-scheme library "POWRPROF.DLL": its GUID-based scheme functions
// over the machine's scheme store (PowerSchemes) and CallNtPowerInformation over the power
// state. Calls that change the store are recorded for transcripts.
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim/com/com.h"
#include "sim/kernel/machine.h"
#include "sim/modules/modules.h"
#include "sim/power/power.h"
#include "sim/power/power_capabilities.h"
#include "sim/power/power_schemes.h"
#include "win/error.h"
#include "win/power_capabilities.h"
#include "win/powrprof.h"

namespace sim {

namespace {

using win::BYTE;
using win::DWORD;
using win::GUID;
using win::HKEY;

constexpr const char* kLibraryFile = "POWRPROF.DLL";

// Looked up on the current machine at each call, so the exported functions keep no state of their
// own.
PowerSchemes& Store() {
  return Machine::Current().Area<PowerSchemes>();
}

// Null is handled here because SchemeKeyName is given the dereferenced GUID.
std::string Arg(const GUID* guid) {
  return guid != nullptr ? SchemeKeyName(*guid) : std::string("null");
}

// The functions that change the store call this before the store acts, so a change the store
// refuses is still in the transcript. The functions that only read do not record.
void Record(const char* function, std::vector<std::string> arguments) {
  Machine::Current().modules().RecordCall(kLibraryFile, function, std::move(arguments));
}

// Hands out text as UTF-16LE with its terminator: the size needed for a null buffer, or
// ERROR_MORE_DATA with the size needed for a short one.
DWORD PutText(DWORD status, const std::string& text, BYTE* buffer, DWORD* size) {
  // The lookup's status comes in as an argument, so a failed lookup is passed on before size or
  // buffer is touched.
  if (status != win::ERROR_SUCCESS) return status;
  if (size == nullptr) return win::ERROR_INVALID_PARAMETER;
  const std::u16string wide = win::Utf8ToUtf16(text);
  // Counted in bytes with the terminator: a text of 8 UTF-16 units needs (8 + 1) * 2 = 18.
  const DWORD needed = static_cast<DWORD>((wide.size() + 1) * sizeof(char16_t));
  if (buffer == nullptr) {
    *size = needed;
    return win::ERROR_SUCCESS;
  }
  // *size is the buffer's capacity on entry and the needed or written byte count on return. A
  // short buffer receives nothing, not even a part of the text.
  if (*size < needed) {
    *size = needed;
    return win::ERROR_MORE_DATA;
  }
  // c_str() supplies the terminating zero that needed includes.
  std::memcpy(buffer, wide.c_str(), needed);
  *size = needed;
  return win::ERROR_SUCCESS;
}

// Text given as UTF-16LE bytes; it ends at the first zero character or the end of the bytes.
std::string TakeText(const BYTE* buffer, DWORD size) {
  std::u16string wide;
  // Testing i + 1 keeps both bytes of a pair in range, so an odd last byte is dropped: size 5
  // reads the pairs at 0 and 2. A null buffer yields empty text.
  for (DWORD i = 0; buffer != nullptr && i + 1 < size; i += 2) {
    // The low byte comes first: 0x41 0x00 becomes U+0041.
    const char16_t c = static_cast<char16_t>(buffer[i] | (buffer[i + 1] << 8));
    if (c == u'\0') break;
    wide.push_back(c);
  }
  return win::Utf16ToUtf8(wide);
}

DWORD QV_WINAPI PowerGetActiveScheme(HKEY /*root*/, GUID** active) {
  if (active == nullptr) return win::ERROR_INVALID_PARAMETER;
  GUID scheme;
  const DWORD status = Store().GetActive(scheme);
  // *active is written only on full success, so the caller has nothing to release after an error.
  if (status != win::ERROR_SUCCESS) return status;
  // Released by the caller with LocalFree.
  auto* copy = static_cast<GUID*>(std::malloc(sizeof(GUID)));
  if (copy == nullptr) return win::ERROR_NOT_ENOUGH_MEMORY;
  std::memcpy(copy, &scheme, sizeof(GUID));
  *active = copy;
  return win::ERROR_SUCCESS;
}

DWORD QV_WINAPI PowerSetActiveScheme(HKEY /*root*/, const GUID* scheme) {
  Record("PowerSetActiveScheme", {Arg(scheme)});
  return Store().SetActive(scheme);
}

DWORD QV_WINAPI PowerReadACValueIndex(HKEY /*root*/, const GUID* scheme, const GUID* subgroup,
                                      const GUID* setting, DWORD* value) {
  // Checked here because the store takes the result by reference, which a null pointer cannot
  // provide.
  if (value == nullptr) return win::ERROR_INVALID_PARAMETER;
  // The first argument chooses the power source: true is AC, false is DC, in WriteIndex as well.
  return Store().ReadIndex(true, scheme, subgroup, setting, *value);
}

DWORD QV_WINAPI PowerReadDCValueIndex(HKEY /*root*/, const GUID* scheme, const GUID* subgroup,
                                      const GUID* setting, DWORD* value) {
  if (value == nullptr) return win::ERROR_INVALID_PARAMETER;
  return Store().ReadIndex(false, scheme, subgroup, setting, *value);
}

DWORD QV_WINAPI PowerWriteACValueIndex(HKEY /*root*/, const GUID* scheme, const GUID* subgroup,
                                       const GUID* setting, DWORD value) {
  Record("PowerWriteACValueIndex",
         {Arg(scheme), Arg(subgroup), Arg(setting), std::to_string(value)});
  return Store().WriteIndex(true, scheme, subgroup, setting, value);
}

DWORD QV_WINAPI PowerWriteDCValueIndex(HKEY /*root*/, const GUID* scheme, const GUID* subgroup,
                                       const GUID* setting, DWORD value) {
  Record("PowerWriteDCValueIndex",
         {Arg(scheme), Arg(subgroup), Arg(setting), std::to_string(value)});
  return Store().WriteIndex(false, scheme, subgroup, setting, value);
}

DWORD QV_WINAPI PowerReadFriendlyName(HKEY /*root*/, const GUID* scheme, const GUID* subgroup,
                                      const GUID* setting, BYTE* buffer, DWORD* size) {
  std::string text;
  // The first argument fills text while PutText is being called. This works in whichever order the
  // arguments are evaluated, because PutText takes text by reference; a by-value parameter could
  // be copied while still empty. The leading false selects the friendly name, true the
  // description.
  return PutText(Store().ReadText(false, scheme, subgroup, setting, text), text, buffer, size);
}

DWORD QV_WINAPI PowerReadDescription(HKEY /*root*/, const GUID* scheme, const GUID* subgroup,
                                     const GUID* setting, BYTE* buffer, DWORD* size) {
  std::string text;
  return PutText(Store().ReadText(true, scheme, subgroup, setting, text), text, buffer, size);
}

DWORD QV_WINAPI PowerWriteFriendlyName(HKEY /*root*/, const GUID* scheme, const GUID* subgroup,
                                       const GUID* setting, const BYTE* buffer, DWORD size) {
  // Decoded once, so the transcript and the store get the same text.
  const std::string text = TakeText(buffer, size);
  Record("PowerWriteFriendlyName", {Arg(scheme), Arg(subgroup), Arg(setting), text});
  return Store().WriteText(false, scheme, subgroup, setting, text);
}

DWORD QV_WINAPI PowerWriteDescription(HKEY /*root*/, const GUID* scheme, const GUID* subgroup,
                                      const GUID* setting, const BYTE* buffer, DWORD size) {
  const std::string text = TakeText(buffer, size);
  Record("PowerWriteDescription", {Arg(scheme), Arg(subgroup), Arg(setting), text});
  return Store().WriteText(true, scheme, subgroup, setting, text);
}

// There is no scheme parameter here or in the other readers of bounds, units and possible values:
// these are looked up by subgroup and setting alone.
DWORD QV_WINAPI PowerReadPossibleFriendlyName(HKEY /*root*/, const GUID* subgroup,
                                              const GUID* setting, win::ULONG index, BYTE* buffer,
                                              DWORD* size) {
  std::string text;
  return PutText(Store().ReadPossibleName(subgroup, setting, index, text), text, buffer, size);
}

// Common body of the three range readers below, which differ only in the name passed as which.
DWORD ReadBound(const GUID* subgroup, const GUID* setting, const char* which, DWORD* value) {
  if (value == nullptr) return win::ERROR_INVALID_PARAMETER;
  return Store().ReadBound(subgroup, setting, which, *value);
}

DWORD QV_WINAPI PowerReadValueMin(HKEY /*root*/, const GUID* subgroup, const GUID* setting,
                                  DWORD* value) {
  return ReadBound(subgroup, setting, "ValueMin", value);
}

DWORD QV_WINAPI PowerReadValueMax(HKEY /*root*/, const GUID* subgroup, const GUID* setting,
                                  DWORD* value) {
  return ReadBound(subgroup, setting, "ValueMax", value);
}

DWORD QV_WINAPI PowerReadValueIncrement(HKEY /*root*/, const GUID* subgroup, const GUID* setting,
                                        DWORD* value) {
  return ReadBound(subgroup, setting, "ValueIncrement", value);
}

DWORD QV_WINAPI PowerReadValueUnitsSpecifier(HKEY /*root*/, const GUID* subgroup,
                                             const GUID* setting, BYTE* buffer, DWORD* size) {
  std::string text;
  return PutText(Store().ReadUnits(subgroup, setting, text), text, buffer, size);
}

// Follows the size protocol of PutText, but hands out the stored bytes as they are, with their
// registry type and without adding a terminator.
DWORD QV_WINAPI PowerReadPossibleValue(HKEY /*root*/, const GUID* subgroup, const GUID* setting,
                                       DWORD* type, win::ULONG index, BYTE* buffer, DWORD* size) {
  if (size == nullptr) return win::ERROR_INVALID_PARAMETER;
  RegValue value;
  const DWORD status = Store().ReadPossibleValue(subgroup, setting, index, value);
  if (status != win::ERROR_SUCCESS) return status;
  // The type is optional and is delivered even when the call only asks for the size or the buffer
  // proves too short.
  if (type != nullptr) *type = value.type;
  const auto needed = static_cast<DWORD>(value.data.size());
  if (buffer == nullptr) {
    *size = needed;
    return win::ERROR_SUCCESS;
  }
  if (*size < needed) {
    *size = needed;
    return win::ERROR_MORE_DATA;
  }
  // An empty value may have a null data(), and memcpy must not be given a null pointer even for
  // zero bytes.
  if (needed != 0) std::memcpy(buffer, value.data.data(), needed);
  *size = needed;
  return win::ERROR_SUCCESS;
}

// The result is the attribute word itself, not a status with a separate output parameter.
DWORD QV_WINAPI PowerReadSettingAttributes(const GUID* subgroup, const GUID* setting) {
  return Store().Attributes(subgroup, setting);
}

DWORD QV_WINAPI PowerDeleteScheme(HKEY /*root*/, const GUID* scheme) {
  Record("PowerDeleteScheme", {Arg(scheme)});
  return Store().Delete(scheme);
}

DWORD QV_WINAPI PowerDuplicateScheme(HKEY /*root*/, const GUID* source, GUID** destination) {
  if (destination == nullptr) return win::ERROR_INVALID_PARAMETER;
  // A caller-given destination names the copy; otherwise the library makes a GUID and hands it
  // out in a buffer the caller releases with LocalFree.
  GUID target;
  // Remembered now because it decides later whether a buffer has to be made for the caller.
  const bool allocate = *destination == nullptr;
  if (allocate) {
    target = Machine::Current().com().NextGuid();
  } else {
    target = **destination;
  }
  // Recorded once the target is known, so the transcript shows a generated GUID as well as a given
  // one.
  Record("PowerDuplicateScheme", {Arg(source), SchemeKeyName(target)});
  const DWORD status = Store().Duplicate(source, target);
  // A destination supplied by the caller already holds the target GUID, so success needs no
  // write-back in that case.
  if (status != win::ERROR_SUCCESS || !allocate) return status;
  auto* copy = static_cast<GUID*>(std::malloc(sizeof(GUID)));
  if (copy == nullptr) return win::ERROR_NOT_ENOUGH_MEMORY;
  std::memcpy(copy, &target, sizeof(GUID));
  *destination = copy;
  return win::ERROR_SUCCESS;
}

DWORD QV_WINAPI PowerEnumerate(HKEY /*root*/, const GUID* scheme, const GUID* subgroup,
                               win::POWER_DATA_ACCESSOR access, win::ULONG index, BYTE* buffer,
                               DWORD* size) {
  if (size == nullptr) return win::ERROR_INVALID_PARAMETER;
  GUID item;
  // The store is asked before the buffer is looked at, so a caller probing with a null buffer
  // still learns when an index has no item.
  const DWORD status = Store().Enumerate(scheme, subgroup, access, index, item);
  if (status != win::ERROR_SUCCESS) return status;
  // Unlike PutText and PowerReadPossibleValue, a null buffer gives ERROR_MORE_DATA and not
  // success. The size reported is that of one GUID, 16 bytes, as each call returns a single item.
  if (buffer == nullptr || *size < sizeof(GUID)) {
    *size = sizeof(GUID);
    return win::ERROR_MORE_DATA;
  }
  std::memcpy(buffer, &item, sizeof(GUID));
  *size = sizeof(GUID);
  return win::ERROR_SUCCESS;
}

DWORD QV_WINAPI PowerSettingAccessCheck(win::POWER_DATA_ACCESSOR access, const GUID* setting) {
  return Store().AccessCheck(access, setting);
}

// Serves two information levels, the power capabilities and the battery state; the input buffer is
// ignored and other levels are refused. A larger output buffer is accepted, but only the
// structure's own bytes are written.
win::NTSTATUS QV_WINAPI CallNtPowerInformation(DWORD level, void* /*input*/,
                                               win::ULONG /*inputLength*/, void* output,
                                               win::ULONG outputLength) {
  if (level == win::SystemPowerCapabilities) {
    if (output == nullptr || outputLength < win::kSystemPowerCapabilitiesSize) {
      return win::STATUS_BUFFER_TOO_SMALL;
    }
    auto* caps = static_cast<win::BYTE*>(output);
    // Clearing first makes each capability not set below read as absent. The lid and S3 to S5 are
    // fixed; only the AoAc byte depends on the machine.
    std::memset(caps, 0, win::kSystemPowerCapabilitiesSize);
    caps[win::kPowerCapsLidPresent] = 1;
    caps[win::kPowerCapsSystemS3] = 1;
    caps[win::kPowerCapsSystemS4] = 1;
    caps[win::kPowerCapsSystemS5] = 1;
    caps[win::kPowerCapsAoAc] =
        Machine::Current().Area<PowerCapabilities>().ConnectedStandby() ? 1 : 0;
    return win::STATUS_SUCCESS;
  }
  if (level != win::SystemBatteryState) return win::STATUS_INVALID_PARAMETER;
  if (output == nullptr || outputLength < sizeof(win::SYSTEM_BATTERY_STATE)) {
    return win::STATUS_BUFFER_TOO_SMALL;
  }
  Power& power = Machine::Current().power();
  const win::SYSTEM_POWER_STATUS status = power.SystemPowerStatus();
  win::SYSTEM_BATTERY_STATE state{};
  // A battery of 50 000 mWh.
  constexpr DWORD kCapacityMwh = 50000;
  state.AcOnLine = status.ACLineStatus == win::AC_LINE_ONLINE ? 1 : 0;
  state.BatteryPresent = power.HasBattery() ? 1 : 0;
  // Windows reports an unknown percentage as 255, so a value above 100 counts as unknown.
  // Charging, Discharging and RemainingCapacity are then 0, while MaxCapacity still shows a
  // battery that is present.
  const bool known = state.BatteryPresent != 0 && status.BatteryLifePercent <= 100;
  // && binds tighter than ?:, so both the flag and known must hold for a 1.
  state.Charging = (status.BatteryFlag & win::BATTERY_FLAG_CHARGING) != 0 && known ? 1 : 0;
  // Derived from the mains state alone: a known battery counts as discharging whenever the machine
  // is off AC.
  state.Discharging = state.AcOnLine == 0 && known ? 1 : 0;
  state.MaxCapacity = state.BatteryPresent != 0 ? kCapacityMwh : 0;
  // One percent is 50000 / 100 = 500 mWh, an exact division, so 73 percent gives 36500.
  state.RemainingCapacity = known ? kCapacityMwh / 100 * status.BatteryLifePercent : 0;
  state.Rate = 0;
  state.EstimatedTime = win::BATTERY_LIFE_UNKNOWN;
  // The alert levels are 5 and 10 percent of the capacity, 2500 and 5000 mWh, and are filled in
  // even without a battery.
  state.DefaultAlert1 = kCapacityMwh / 100 * 5;
  state.DefaultAlert2 = kCapacityMwh / 100 * 10;
  // Built in a local and copied, so the caller's untyped buffer needs no particular alignment.
  std::memcpy(output, &state, sizeof state);
  return win::STATUS_SUCCESS;
}

// The exported functions have internal linkage, so this table is how they get out of the file: a
// new function needs a row here, under the exact name programs look up.
std::vector<Export> AllExports() {
  return {
      {"CallNtPowerInformation", 0, AsProc(&CallNtPowerInformation)},
      {"PowerDeleteScheme", 0, AsProc(&PowerDeleteScheme)},
      {"PowerDuplicateScheme", 0, AsProc(&PowerDuplicateScheme)},
      {"PowerEnumerate", 0, AsProc(&PowerEnumerate)},
      {"PowerGetActiveScheme", 0, AsProc(&PowerGetActiveScheme)},
      {"PowerReadACValueIndex", 0, AsProc(&PowerReadACValueIndex)},
      {"PowerReadDCValueIndex", 0, AsProc(&PowerReadDCValueIndex)},
      {"PowerReadDescription", 0, AsProc(&PowerReadDescription)},
      {"PowerReadFriendlyName", 0, AsProc(&PowerReadFriendlyName)},
      {"PowerReadPossibleFriendlyName", 0, AsProc(&PowerReadPossibleFriendlyName)},
      {"PowerReadPossibleValue", 0, AsProc(&PowerReadPossibleValue)},
      {"PowerReadSettingAttributes", 0, AsProc(&PowerReadSettingAttributes)},
      {"PowerReadValueIncrement", 0, AsProc(&PowerReadValueIncrement)},
      {"PowerReadValueMax", 0, AsProc(&PowerReadValueMax)},
      {"PowerReadValueMin", 0, AsProc(&PowerReadValueMin)},
      {"PowerReadValueUnitsSpecifier", 0, AsProc(&PowerReadValueUnitsSpecifier)},
      {"PowerSetActiveScheme", 0, AsProc(&PowerSetActiveScheme)},
      {"PowerSettingAccessCheck", 0, AsProc(&PowerSettingAccessCheck)},
      {"PowerWriteACValueIndex", 0, AsProc(&PowerWriteACValueIndex)},
      {"PowerWriteDCValueIndex", 0, AsProc(&PowerWriteDCValueIndex)},
      {"PowerWriteDescription", 0, AsProc(&PowerWriteDescription)},
      {"PowerWriteFriendlyName", 0, AsProc(&PowerWriteFriendlyName)},
  };
}

}  // namespace

// Needs no machine at registration, because the functions look up the current one when they are
// called.
void RegisterPowrProfSubstitute(Modules& modules) {
  modules.Register(Substitute{kPowrProfSubstitute, AllExports(), nullptr});
}

}  // namespace sim
