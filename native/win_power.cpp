// Power over the Win32 API: system power status, power-setting notifications, power requests.
#include "win/power.h"

#include "native/boundary.h"

#undef RegisterPowerSettingNotification

namespace win {

using native::ToNative;

// Reports mains and battery state, registers for power-setting notifications and manages power
// requests. A request is created once with a reason, then switched on and off for each type
// through PowerSetRequest and PowerClearRequest; its handle is not closed here. A registration
// lasts until its handle goes to UnregisterPowerSettingNotification.
BOOL GetSystemPowerStatus(SYSTEM_POWER_STATUS* status) {
  if (status == nullptr) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  ::SYSTEM_POWER_STATUS real{};
  if (!::GetSystemPowerStatus(&real)) return 0;
  // Values pass through unchanged, including the system's marks for unknown: 255 for the
  // percentage and 0xFFFFFFFF for the two times.
  status->ACLineStatus = real.ACLineStatus;
  status->BatteryFlag = real.BatteryFlag;
  status->BatteryLifePercent = real.BatteryLifePercent;
  status->SystemStatusFlag =
      real.Reserved1;  // battery saver, named SystemStatusFlag by newer headers
  status->BatteryLifeTime = real.BatteryLifeTime;
  status->BatteryFullLifeTime = real.BatteryFullLifeTime;
  return 1;
}

// The flags tell the system whether recipient is a window or a service status handle, so the two
// must match.
HPOWERNOTIFY RegisterPowerSettingNotification(HANDLE recipient, const GUID* powerSettingGuid,
                                              DWORD flags) {
  if (powerSettingGuid == nullptr) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const ::GUID setting = ToNative(*powerSettingGuid);
  return reinterpret_cast<HPOWERNOTIFY>(
      ::RegisterPowerSettingNotification(ToNative(recipient), &setting, flags));
}

BOOL UnregisterPowerSettingNotification(HPOWERNOTIFY handle) {
  return ::UnregisterPowerSettingNotification(reinterpret_cast<::HPOWERNOTIFY>(handle));
}

// Accepts only the simple-string form of a reason. Failure is INVALID_HANDLE_VALUE, not null.
HANDLE PowerCreateRequest(const REASON_CONTEXT* context) {
  if (context == nullptr || context->Version != POWER_REQUEST_CONTEXT_VERSION ||
      context->Flags != POWER_REQUEST_CONTEXT_SIMPLE_STRING ||
      context->SimpleReasonString == nullptr) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return native::FromNative(INVALID_HANDLE_VALUE);
  }
  // Windows copies the reason when the request is created, so a local copy is enough.
  auto reason = native::ToWide(context->SimpleReasonString);
  if (!reason) return native::FromNative(INVALID_HANDLE_VALUE);
  ::REASON_CONTEXT real{};
  real.Version = POWER_REQUEST_CONTEXT_VERSION;
  real.Flags = POWER_REQUEST_CONTEXT_SIMPLE_STRING;
  real.Reason.SimpleReasonString = reason->data();
  return native::FromNative(::PowerCreateRequest(&real));
}

namespace {

// Translates by name, so the two enumerations need not share numbers. A value outside the four
// cases gives false and leaves out untouched.
bool ToNativeType(POWER_REQUEST_TYPE type, ::POWER_REQUEST_TYPE& out) {
  switch (type) {
    case PowerRequestDisplayRequired:
      out = ::PowerRequestDisplayRequired;
      return true;
    case PowerRequestSystemRequired:
      out = ::PowerRequestSystemRequired;
      return true;
    case PowerRequestAwayModeRequired:
      out = ::PowerRequestAwayModeRequired;
      return true;
    case PowerRequestExecutionRequired:
      out = ::PowerRequestExecutionRequired;
      return true;
  }
  return false;
}

}  // namespace

BOOL PowerSetRequest(HANDLE request, POWER_REQUEST_TYPE type) {
  ::POWER_REQUEST_TYPE real{};
  if (!ToNativeType(type, real)) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return ::PowerSetRequest(ToNative(request), real);
}

// The system counts requests for each type, so two successful sets need two clears before the
// effect ends.
BOOL PowerClearRequest(HANDLE request, POWER_REQUEST_TYPE type) {
  ::POWER_REQUEST_TYPE real{};
  if (!ToNativeType(type, real)) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return ::PowerClearRequest(ToNative(request), real);
}

}  // namespace win
