// Power state and power events: the system power status, power broadcasts to services, and
// power-setting notifications.
#pragma once

#include "win/error.h"
#include "win/services.h"
#include "win/types.h"

namespace win {

// GetSystemPowerStatus.
inline constexpr BYTE AC_LINE_OFFLINE = 0;
inline constexpr BYTE AC_LINE_ONLINE = 1;
inline constexpr BYTE AC_LINE_UNKNOWN = 255;
inline constexpr BYTE BATTERY_FLAG_HIGH = 1;      // more than 66 percent
inline constexpr BYTE BATTERY_FLAG_LOW = 2;       // less than 33 percent
inline constexpr BYTE BATTERY_FLAG_CRITICAL = 4;  // less than 5 percent
inline constexpr BYTE BATTERY_FLAG_CHARGING = 8;
inline constexpr BYTE BATTERY_FLAG_NO_BATTERY = 128;
inline constexpr BYTE BATTERY_FLAG_UNKNOWN = 255;
inline constexpr BYTE BATTERY_PERCENTAGE_UNKNOWN = 255;
inline constexpr DWORD BATTERY_LIFE_UNKNOWN = 0xFFFFFFFFu;

struct SYSTEM_POWER_STATUS {
  BYTE ACLineStatus = 0;          // AC_LINE_*
  BYTE BatteryFlag = 0;           // BATTERY_FLAG_* bits, or 255 unknown
  BYTE BatteryLifePercent = 0;    // 0-100, or 255 unknown
  BYTE SystemStatusFlag = 0;      // 1 while battery saver is on
  DWORD BatteryLifeTime = 0;      // seconds left, or BATTERY_LIFE_UNKNOWN
  DWORD BatteryFullLifeTime = 0;  // seconds on a full charge, or BATTERY_LIFE_UNKNOWN
};
BOOL GetSystemPowerStatus(SYSTEM_POWER_STATUS* status);

// Event types of SERVICE_CONTROL_POWEREVENT.
inline constexpr DWORD PBT_APMSUSPEND = 0x0004;
inline constexpr DWORD PBT_APMRESUMESUSPEND = 0x0007;
inline constexpr DWORD PBT_APMPOWERSTATUSCHANGE = 0x000A;
inline constexpr DWORD PBT_APMRESUMEAUTOMATIC = 0x0012;
inline constexpr DWORD PBT_POWERSETTINGCHANGE = 0x8013;

// Event data of PBT_POWERSETTINGCHANGE: the setting, the length of the data, then the data.
// The record handed to a handler is exactly offsetof(Data) + DataLength bytes long.
struct POWERBROADCAST_SETTING {
  GUID PowerSetting;
  DWORD DataLength = 0;
  BYTE Data[1] = {};
};
inline constexpr DWORD kPowerBroadcastSettingHeaderSize = 20;  // GUID + DataLength

// Power settings a service can ask to be told about (each value a DWORD).
// Lid switch: 0 closed, 1 open.
inline constexpr GUID GUID_LIDSWITCH_STATE_CHANGE = {
    0xBA3E0F4D, 0xB817, 0x4094, {0xA2, 0xD1, 0xD5, 0x63, 0x79, 0xE6, 0xA0, 0xF3}};
// The active scheme's lid-close action for the current power source: 0 do nothing, 1 sleep,
// 2 hibernate, 3 shut down.
inline constexpr GUID GUID_LIDCLOSE_ACTION = {
    0x5CA83367, 0x6E45, 0x459F, {0xA2, 0x7B, 0x47, 0x6B, 0x1D, 0x01, 0xC9, 0x36}};
// Battery charge in percent.
inline constexpr GUID GUID_BATTERY_PERCENTAGE_REMAINING = {
    0xA7AD8041, 0xB45A, 0x4CAE, {0x87, 0xA3, 0xEE, 0xCB, 0xB4, 0x68, 0xA9, 0xE1}};
// Power source: 0 AC, 1 battery, 2 short-term source (UPS).
inline constexpr GUID GUID_ACDC_POWER_SOURCE = {
    0x5D3E9A59, 0xE9D5, 0x4B00, {0xA6, 0xBD, 0xFF, 0x34, 0xFF, 0x51, 0x65, 0x48}};

struct PowerNotifyTag;
using HPOWERNOTIFY = PowerNotifyTag*;

// With DEVICE_NOTIFY_SERVICE_HANDLE the recipient is a service status handle: changes of the
// setting reach its handler as SERVICE_CONTROL_POWEREVENT / PBT_POWERSETTINGCHANGE, the first one
// (the current value) right after the registration.
HPOWERNOTIFY RegisterPowerSettingNotification(HANDLE recipient, const GUID* powerSettingGuid,
                                              DWORD flags);
inline HPOWERNOTIFY RegisterPowerSettingNotification(SERVICE_STATUS_HANDLE recipient,
                                                     const GUID* powerSettingGuid, DWORD flags) {
  return RegisterPowerSettingNotification(reinterpret_cast<HANDLE>(recipient), powerSettingGuid,
                                          flags);
}
BOOL UnregisterPowerSettingNotification(HPOWERNOTIFY handle);

// Power requests: a process keeps the system (or the display) from idling into sleep while it
// holds one. The request carries the reason shown to the user by power diagnostics.
inline constexpr ULONG POWER_REQUEST_CONTEXT_VERSION = 0;
inline constexpr DWORD POWER_REQUEST_CONTEXT_SIMPLE_STRING = 0x00000001;
inline constexpr DWORD POWER_REQUEST_CONTEXT_DETAILED_STRING = 0x00000002;

// The reason of a power request. Only the simple-string form is known to this layer; the text
// is copied when the request is created.
struct REASON_CONTEXT {
  ULONG Version = POWER_REQUEST_CONTEXT_VERSION;
  DWORD Flags = POWER_REQUEST_CONTEXT_SIMPLE_STRING;
  const char* SimpleReasonString = nullptr;
};

enum POWER_REQUEST_TYPE : int {
  PowerRequestDisplayRequired = 0,
  PowerRequestSystemRequired = 1,
  PowerRequestAwayModeRequired = 2,
  PowerRequestExecutionRequired = 3,
};

// A new request object, held by nobody until PowerSetRequest; INVALID_HANDLE_VALUE on failure
// (ERROR_INVALID_PARAMETER for a null context, another version, a flag other than the simple
// string or a null text). Closed with CloseHandle, which ends every type it still holds.
HANDLE PowerCreateRequest(const REASON_CONTEXT* context);
// Each set of a type is counted and needs its own clear. Clearing a type that is not set fails
// with ERROR_INVALID_PARAMETER, as does an unknown type; a handle that is not a power request
// fails with ERROR_INVALID_HANDLE.
BOOL PowerSetRequest(HANDLE request, POWER_REQUEST_TYPE type);
BOOL PowerClearRequest(HANDLE request, POWER_REQUEST_TYPE type);

}  // namespace win
