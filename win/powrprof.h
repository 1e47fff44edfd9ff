// The power-scheme library "POWRPROF.DLL" as the system reaches it: loaded at run time, its
// functions resolved by name. This header gives the types of those functions, the access and
// information codes they take, the GUIDs of the schemes, subgroups and settings the system
// names, and the fixed-layout policy records of the older power API.
//
// Behaviour of the library, as documented for Windows:
// - Schemes, subgroups and settings are named by GUID. A read of a setting that a scheme has
//   not changed answers with the setting's default for that scheme.
// - A write to the active scheme takes effect only when PowerSetActiveScheme applies it.
//   ALL_POWERSCHEMES_GUID as the scheme of a write writes every scheme.
// - Text (names, descriptions, unit texts) passes as UTF-16LE bytes with a terminating zero
//   character. With a null buffer the size needed is reported; a short buffer gives
//   ERROR_MORE_DATA and the size needed.
// - PowerEnumerate hands out one GUID (16 bytes) per call: ERROR_MORE_DATA with the size for a
//   short or null buffer, ERROR_NO_MORE_ITEMS past the end.
// - A setting locked by group policy refuses writes with ERROR_ACCESS_DISABLED_BY_POLICY.
// - What the library allocates (PowerGetActiveScheme, PowerDuplicateScheme without a
//   destination GUID) is released with LocalFree.
#pragma once

#include <cstddef>

#include "win/registry.h"
#include "win/types.h"

// Functions of Windows libraries use the standard calling convention of the platform's
// system interface, which is the "stdcall" one on 32-bit x86 Windows.
#if defined(_WIN32) && defined(__i386__)
#define QV_WINAPI __attribute__((stdcall))
#else
#define QV_WINAPI
#endif

namespace win {

inline constexpr const char* kPowrProfLibrary = "POWRPROF.DLL";

inline constexpr DWORD ERROR_ACCESS_DISABLED_BY_POLICY = 1260;

// POWER_DATA_ACCESSOR values.
using POWER_DATA_ACCESSOR = DWORD;
inline constexpr POWER_DATA_ACCESSOR ACCESS_AC_POWER_SETTING_INDEX = 0;
inline constexpr POWER_DATA_ACCESSOR ACCESS_DC_POWER_SETTING_INDEX = 1;
inline constexpr POWER_DATA_ACCESSOR ACCESS_SCHEME = 16;
inline constexpr POWER_DATA_ACCESSOR ACCESS_SUBGROUP = 17;
inline constexpr POWER_DATA_ACCESSOR ACCESS_INDIVIDUAL_SETTING = 18;
inline constexpr POWER_DATA_ACCESSOR ACCESS_ACTIVE_SCHEME = 19;
inline constexpr POWER_DATA_ACCESSOR ACCESS_CREATE_SCHEME = 20;

// Attribute bit of a setting or subgroup that the user interface does not show.
inline constexpr DWORD POWER_ATTRIBUTE_HIDE = 1;

// CallNtPowerInformation levels and status.
using NTSTATUS = LONG;
inline constexpr NTSTATUS STATUS_SUCCESS = 0;
inline constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = static_cast<NTSTATUS>(0xC0000023u);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000Du);
inline constexpr NTSTATUS STATUS_NOT_IMPLEMENTED = static_cast<NTSTATUS>(0xC0000002u);
inline constexpr DWORD SystemPowerCapabilities = 4;
inline constexpr DWORD SystemBatteryState = 5;

// ---- Schemes, subgroups and settings ------------------------------------------------------------

inline constexpr GUID GUID_MAX_POWER_SAVINGS = {
    0xA1841308, 0x3541, 0x4FAB, {0xBC, 0x81, 0xF7, 0x15, 0x56, 0xF2, 0x0B, 0x4A}};
inline constexpr GUID GUID_MIN_POWER_SAVINGS = {
    0x8C5E7FDA, 0xE8BF, 0x4A96, {0x9A, 0x85, 0xA6, 0xE2, 0x3A, 0x8C, 0x63, 0x5C}};
inline constexpr GUID GUID_TYPICAL_POWER_SAVINGS = {
    0x381B4222, 0xF694, 0x41F0, {0x96, 0x85, 0xFF, 0x5B, 0xB2, 0x60, 0xDF, 0x2E}};
// As the scheme of a write: every scheme.
inline constexpr GUID ALL_POWERSCHEMES_GUID = {
    0x68A1E95E, 0x13EA, 0x41E1, {0x80, 0x11, 0x0C, 0x49, 0x6C, 0xA4, 0x90, 0xB0}};

inline constexpr GUID NO_SUBGROUP_GUID = {
    0xFEA3413E, 0x7E05, 0x4911, {0x9A, 0x71, 0x70, 0x03, 0x31, 0xF1, 0xC2, 0x94}};
inline constexpr GUID GUID_LOCK_CONSOLE_ON_WAKE = {
    0x0E796BDB, 0x100D, 0x47D6, {0xA2, 0xD5, 0xF7, 0xD2, 0xDA, 0xA5, 0x1F, 0x51}};

inline constexpr GUID GUID_DISK_SUBGROUP = {
    0x0012EE47, 0x9041, 0x4B5D, {0x9B, 0x77, 0x53, 0x5F, 0xBA, 0x8B, 0x14, 0x42}};
inline constexpr GUID GUID_DISK_POWERDOWN_TIMEOUT = {
    0x6738E2C4, 0xE8A5, 0x4A42, {0xB1, 0x6A, 0xE0, 0x40, 0xE7, 0x69, 0x75, 0x6E}};

inline constexpr GUID GUID_SLEEP_SUBGROUP = {
    0x238C9FA8, 0x0AAD, 0x41ED, {0x83, 0xF4, 0x97, 0xBE, 0x24, 0x2C, 0x8F, 0x20}};
inline constexpr GUID GUID_STANDBY_TIMEOUT = {
    0x29F6C1DB, 0x86DA, 0x48C5, {0x9F, 0xDB, 0xF2, 0xB6, 0x7B, 0x1F, 0x44, 0xDA}};
inline constexpr GUID GUID_HIBERNATE_TIMEOUT = {
    0x9D7815A6, 0x7EE4, 0x497E, {0x88, 0x88, 0x51, 0x5A, 0x05, 0xF0, 0x23, 0x64}};
inline constexpr GUID GUID_ALLOW_HYBRID_SLEEP = {
    0x94AC6D29, 0x73CE, 0x41A6, {0x80, 0x9F, 0x63, 0x63, 0xBA, 0x21, 0xB4, 0x7E}};
inline constexpr GUID GUID_ALLOW_SLEEP_WITH_REMOTE_OPENS = {
    0xB7A27025, 0xE569, 0x46C2, {0xA5, 0x04, 0x2B, 0x96, 0xCA, 0xD2, 0x25, 0xA1}};
inline constexpr GUID GUID_ALLOW_RTC_WAKE = {
    0xBD3B718A, 0x0680, 0x4D9D, {0x8A, 0xB2, 0xE1, 0xD2, 0xB4, 0xAC, 0x80, 0x6D}};

inline constexpr GUID GUID_SYSTEM_BUTTON_SUBGROUP = {
    0x4F971E89, 0xEEBD, 0x4455, {0xA8, 0xDE, 0x9E, 0x59, 0x04, 0x0E, 0x73, 0x47}};
inline constexpr GUID GUID_POWERBUTTON_ACTION = {
    0x7648EFA3, 0xDD9C, 0x4E3E, {0xB5, 0x66, 0x50, 0xF9, 0x29, 0x38, 0x62, 0x80}};
inline constexpr GUID GUID_SLEEPBUTTON_ACTION = {
    0x96996BC0, 0xAD50, 0x47EC, {0x92, 0x3B, 0x6F, 0x41, 0x87, 0x4D, 0xD9, 0xEB}};
inline constexpr GUID GUID_USERINTERFACEBUTTON_ACTION = {
    0xA7066653, 0x8D6C, 0x40A8, {0x91, 0x0E, 0xA1, 0xF5, 0x4B, 0x84, 0xC7, 0xE5}};
// GUID_LIDCLOSE_ACTION is declared in win/power.h.

inline constexpr GUID GUID_PROCESSOR_SETTINGS_SUBGROUP = {
    0x54533251, 0x82BE, 0x4824, {0x96, 0xC1, 0x47, 0xB6, 0x0B, 0x74, 0x0D, 0x00}};
inline constexpr GUID GUID_PROCESSOR_THROTTLE_MINIMUM = {
    0x893DEE8E, 0x2BEF, 0x41E0, {0x89, 0xC6, 0xB5, 0x5D, 0x09, 0x29, 0x96, 0x4C}};
inline constexpr GUID GUID_PROCESSOR_THROTTLE_MAXIMUM = {
    0xBC5038F7, 0x23E0, 0x4960, {0x96, 0xDA, 0x33, 0xAB, 0xAF, 0x59, 0x35, 0xEC}};
inline constexpr GUID GUID_SYSTEM_COOLING_POLICY = {
    0x94D3A615, 0xA899, 0x4AC5, {0xAE, 0x2B, 0xE4, 0xD8, 0xF6, 0x34, 0x36, 0x7F}};

inline constexpr GUID GUID_VIDEO_SUBGROUP = {
    0x7516B95F, 0xF776, 0x4464, {0x8C, 0x53, 0x06, 0x16, 0x7F, 0x40, 0xCC, 0x99}};
inline constexpr GUID GUID_VIDEO_POWERDOWN_TIMEOUT = {
    0x3C0BC021, 0xC8A8, 0x4E07, {0xA9, 0x73, 0x6B, 0x14, 0xCB, 0xCB, 0x2B, 0x7E}};
inline constexpr GUID GUID_VIDEO_ADAPTIVE_POWERDOWN = {
    0x90959D22, 0xD6A1, 0x49B9, {0xAF, 0x93, 0xBC, 0xE8, 0x85, 0xAD, 0x33, 0x5B}};
inline constexpr GUID GUID_DEVICE_POWER_POLICY_VIDEO_BRIGHTNESS = {
    0xADED5E82, 0xB909, 0x4619, {0x99, 0x49, 0xF5, 0xD7, 0x1D, 0xAC, 0x0B, 0xCB}};
inline constexpr GUID GUID_DEVICE_POWER_POLICY_VIDEO_DIM_BRIGHTNESS = {
    0xF1FBFDE2, 0xA960, 0x4165, {0x9F, 0x88, 0x50, 0x66, 0x79, 0x11, 0xCE, 0x96}};
inline constexpr GUID GUID_VIDEO_DIM_TIMEOUT = {
    0x17AAA29B, 0x8B43, 0x4B94, {0xAA, 0xFE, 0x35, 0xF6, 0x4D, 0xAA, 0xF1, 0xEE}};
inline constexpr GUID GUID_VIDEO_ADAPTIVE_DISPLAY_BRIGHTNESS = {
    0xFBD9AA66, 0x9553, 0x4097, {0xBA, 0x44, 0xED, 0x6E, 0x9D, 0x65, 0xEA, 0xB8}};

inline constexpr GUID GUID_BATTERY_SUBGROUP = {
    0xE73A048D, 0xBF27, 0x4F12, {0x97, 0x31, 0x8B, 0x20, 0x76, 0xE8, 0x89, 0x1F}};
inline constexpr GUID GUID_BATTERY_DISCHARGE_ACTION_0 = {
    0x637EA02F, 0xBBCB, 0x4015, {0x8E, 0x2C, 0xA1, 0xC7, 0xB9, 0xC0, 0xB5, 0x46}};
inline constexpr GUID GUID_BATTERY_DISCHARGE_LEVEL_0 = {
    0x9A66D8D7, 0x4FF7, 0x4EF9, {0xB5, 0xA2, 0x5A, 0x32, 0x6C, 0xA2, 0xA4, 0x69}};
inline constexpr GUID GUID_BATTERY_DISCHARGE_FLAGS_0 = {
    0x5DBB7C9F, 0x38E9, 0x40D2, {0x97, 0x49, 0x4F, 0x8A, 0x0E, 0x9F, 0x64, 0x0F}};
inline constexpr GUID GUID_BATTERY_DISCHARGE_ACTION_1 = {
    0xD8742DCB, 0x3E6A, 0x4B3C, {0xB3, 0xFE, 0x37, 0x46, 0x23, 0xCD, 0xCF, 0x06}};
inline constexpr GUID GUID_BATTERY_DISCHARGE_LEVEL_1 = {
    0x8183BA9A, 0xE910, 0x48DA, {0x87, 0x69, 0x14, 0xAE, 0x6D, 0xC1, 0x17, 0x0A}};
inline constexpr GUID GUID_BATTERY_DISCHARGE_FLAGS_1 = {
    0xBCDED951, 0x187B, 0x4D05, {0xBC, 0xCC, 0xF7, 0xE5, 0x19, 0x60, 0xC2, 0x58}};
inline constexpr GUID GUID_BATTERY_RESERVE_LEVEL = {
    0xF3C5027D, 0xCD16, 0x4930, {0xAA, 0x6B, 0x90, 0xDB, 0x84, 0x4A, 0x8F, 0x00}};

// Intel graphics driver's subgroup and its power-plan setting.
inline constexpr GUID GUID_INTEL_GRAPHICS_SUBGROUP = {
    0x44F3BECA, 0xA7C0, 0x460E, {0x9D, 0xF2, 0xBB, 0x8B, 0x99, 0xE0, 0xCB, 0xA6}};
inline constexpr GUID GUID_INTEL_GRAPHICS_POWER_PLAN = {
    0x3619C3F2, 0xAFB2, 0x4AFC, {0xB0, 0xE9, 0xE7, 0xFE, 0xF3, 0x72, 0xDE, 0x36}};

// ---- Functions of the library (resolved by name) ------------------------------------------------

using PowerGetActiveSchemeFn = DWORD(QV_WINAPI*)(HKEY root, GUID** activeScheme);
using PowerSetActiveSchemeFn = DWORD(QV_WINAPI*)(HKEY root, const GUID* scheme);
using PowerReadValueIndexFn = DWORD(QV_WINAPI*)(HKEY root, const GUID* scheme, const GUID* subgroup,
                                                const GUID* setting, DWORD* valueIndex);
using PowerWriteValueIndexFn = DWORD(QV_WINAPI*)(HKEY root, const GUID* scheme,
                                                 const GUID* subgroup, const GUID* setting,
                                                 DWORD valueIndex);
// PowerReadFriendlyName and PowerReadDescription.
using PowerReadTextFn = DWORD(QV_WINAPI*)(HKEY root, const GUID* scheme, const GUID* subgroup,
                                          const GUID* setting, BYTE* buffer, DWORD* bufferSize);
// PowerWriteFriendlyName and PowerWriteDescription.
using PowerWriteTextFn = DWORD(QV_WINAPI*)(HKEY root, const GUID* scheme, const GUID* subgroup,
                                           const GUID* setting, const BYTE* buffer,
                                           DWORD bufferSize);
using PowerReadPossibleFriendlyNameFn = DWORD(QV_WINAPI*)(HKEY root, const GUID* subgroup,
                                                          const GUID* setting, ULONG index,
                                                          BYTE* buffer, DWORD* bufferSize);
// PowerReadValueMin, PowerReadValueMax and PowerReadValueIncrement.
using PowerReadValueBoundFn = DWORD(QV_WINAPI*)(HKEY root, const GUID* subgroup,
                                                const GUID* setting, DWORD* value);
using PowerReadValueUnitsSpecifierFn = DWORD(QV_WINAPI*)(HKEY root, const GUID* subgroup,
                                                         const GUID* setting, BYTE* buffer,
                                                         DWORD* bufferSize);
using PowerReadPossibleValueFn = DWORD(QV_WINAPI*)(HKEY root, const GUID* subgroup,
                                                   const GUID* setting, DWORD* type, ULONG index,
                                                   BYTE* buffer, DWORD* bufferSize);
using PowerReadSettingAttributesFn = DWORD(QV_WINAPI*)(const GUID* subgroup, const GUID* setting);
using PowerDeleteSchemeFn = DWORD(QV_WINAPI*)(HKEY root, const GUID* scheme);
using PowerDuplicateSchemeFn = DWORD(QV_WINAPI*)(HKEY root, const GUID* sourceScheme,
                                                 GUID** destinationScheme);
using PowerEnumerateFn = DWORD(QV_WINAPI*)(HKEY root, const GUID* scheme, const GUID* subgroup,
                                           POWER_DATA_ACCESSOR accessFlags, ULONG index,
                                           BYTE* buffer, DWORD* bufferSize);
using PowerSettingAccessCheckFn = DWORD(QV_WINAPI*)(POWER_DATA_ACCESSOR accessFlags,
                                                    const GUID* setting);
using CallNtPowerInformationFn = NTSTATUS(QV_WINAPI*)(DWORD informationLevel, void* input,
                                                      ULONG inputLength, void* output,
                                                      ULONG outputLength);

// CallNtPowerInformation(SystemBatteryState): capacities in mWh, rate in mW (negative while
// discharging), estimated time in seconds.
struct SYSTEM_BATTERY_STATE {
  BYTE AcOnLine;
  BYTE BatteryPresent;
  BYTE Charging;
  BYTE Discharging;
  BYTE Spare1[3];
  BYTE Tag;
  DWORD MaxCapacity;
  DWORD RemainingCapacity;
  LONG Rate;
  DWORD EstimatedTime;
  DWORD DefaultAlert1;
  DWORD DefaultAlert2;
};
static_assert(sizeof(SYSTEM_BATTERY_STATE) == 32);

// ---- Policy records of the older power API ------------------------------------------------------

enum POWER_ACTION : int {
  PowerActionNone = 0,
  PowerActionReserved = 1,
  PowerActionSleep = 2,
  PowerActionHibernate = 3,
  PowerActionShutdown = 4,
  PowerActionShutdownReset = 5,
  PowerActionShutdownOff = 6,
  PowerActionWarmEject = 7,
};

enum SYSTEM_POWER_STATE : int {
  PowerSystemUnspecified = 0,
  PowerSystemWorking = 1,
  PowerSystemSleeping1 = 2,
  PowerSystemSleeping2 = 3,
  PowerSystemSleeping3 = 4,
  PowerSystemHibernate = 5,
  PowerSystemShutdown = 6,
  PowerSystemMaximum = 7,
};

struct POWER_ACTION_POLICY {
  POWER_ACTION Action;
  ULONG Flags;
  ULONG EventCode;
};

inline constexpr std::size_t NUM_DISCHARGE_POLICIES = 4;
// GlobalFlags bit: ask for the password when the machine resumes.
inline constexpr ULONG EnablePasswordLogon = 0x04;

struct SYSTEM_POWER_LEVEL {
  BYTE Enable;
  BYTE Spare[3];
  ULONG BatteryLevel;
  POWER_ACTION_POLICY PowerPolicy;
  SYSTEM_POWER_STATE MinSystemState;
};

struct GLOBAL_USER_POWER_POLICY {
  ULONG Revision;
  POWER_ACTION_POLICY PowerButtonAc;
  POWER_ACTION_POLICY PowerButtonDc;
  POWER_ACTION_POLICY SleepButtonAc;
  POWER_ACTION_POLICY SleepButtonDc;
  POWER_ACTION_POLICY LidCloseAc;
  POWER_ACTION_POLICY LidCloseDc;
  SYSTEM_POWER_LEVEL DischargePolicy[NUM_DISCHARGE_POLICIES];
  ULONG GlobalFlags;
};

struct GLOBAL_MACHINE_POWER_POLICY {
  ULONG Revision;
  SYSTEM_POWER_STATE LidOpenWakeAc;
  SYSTEM_POWER_STATE LidOpenWakeDc;
  ULONG BroadcastCapacityResolution;
};

struct GLOBAL_POWER_POLICY {
  GLOBAL_USER_POWER_POLICY user;
  GLOBAL_MACHINE_POWER_POLICY mach;
};

struct USER_POWER_POLICY {
  ULONG Revision;
  POWER_ACTION_POLICY IdleAc;
  POWER_ACTION_POLICY IdleDc;
  ULONG IdleTimeoutAc;
  ULONG IdleTimeoutDc;
  BYTE IdleSensitivityAc;
  BYTE IdleSensitivityDc;
  BYTE ThrottlePolicyAc;
  BYTE ThrottlePolicyDc;
  SYSTEM_POWER_STATE MaxSleepAc;
  SYSTEM_POWER_STATE MaxSleepDc;
  ULONG Reserved[2];
  ULONG VideoTimeoutAc;
  ULONG VideoTimeoutDc;
  ULONG SpindownTimeoutAc;
  ULONG SpindownTimeoutDc;
  BYTE OptimizeForPowerAc;
  BYTE OptimizeForPowerDc;
  BYTE FanThrottleToleranceAc;
  BYTE FanThrottleToleranceDc;
  BYTE ForcedThrottleAc;
  BYTE ForcedThrottleDc;
};

struct MACHINE_POWER_POLICY {
  ULONG Revision;
  SYSTEM_POWER_STATE MinSleepAc;
  SYSTEM_POWER_STATE MinSleepDc;
  SYSTEM_POWER_STATE ReducedLatencySleepAc;
  SYSTEM_POWER_STATE ReducedLatencySleepDc;
  ULONG DozeTimeoutAc;
  ULONG DozeTimeoutDc;
  ULONG DozeS4TimeoutAc;
  ULONG DozeS4TimeoutDc;
  BYTE MinThrottleAc;
  BYTE MinThrottleDc;
  BYTE pad1[2];
  POWER_ACTION_POLICY OverThrottledAc;
  POWER_ACTION_POLICY OverThrottledDc;
};

struct POWER_POLICY {
  USER_POWER_POLICY user;
  MACHINE_POWER_POLICY mach;
};

struct PROCESSOR_POWER_POLICY_INFO {
  ULONG TimeCheck;
  ULONG DemoteLimit;
  ULONG PromoteLimit;
  BYTE DemotePercent;
  BYTE PromotePercent;
  BYTE Spare[2];
  // AllowDemotion (bit 0), AllowPromotion (bit 1), the rest reserved.
  ULONG AllowBits;
};

struct PROCESSOR_POWER_POLICY {
  ULONG Revision;
  BYTE DynamicThrottle;
  BYTE Spare[3];
  // DisableCStates (bit 0), the rest reserved.
  ULONG DisableBits;
  ULONG PolicyCount;
  PROCESSOR_POWER_POLICY_INFO Policy[3];
};

struct MACHINE_PROCESSOR_POWER_POLICY {
  ULONG Revision;
  PROCESSOR_POWER_POLICY ProcessorPolicyAc;
  PROCESSOR_POWER_POLICY ProcessorPolicyDc;
};

// The records are exchanged with other programs byte for byte: their sizes and member offsets
// are those of the published layouts.
static_assert(sizeof(POWER_ACTION_POLICY) == 12);
static_assert(sizeof(SYSTEM_POWER_LEVEL) == 24);
static_assert(offsetof(SYSTEM_POWER_LEVEL, BatteryLevel) == 4);
static_assert(offsetof(SYSTEM_POWER_LEVEL, PowerPolicy) == 8);
static_assert(offsetof(SYSTEM_POWER_LEVEL, MinSystemState) == 20);
static_assert(sizeof(GLOBAL_USER_POWER_POLICY) == 176);
static_assert(offsetof(GLOBAL_USER_POWER_POLICY, PowerButtonAc) == 4);
static_assert(offsetof(GLOBAL_USER_POWER_POLICY, SleepButtonAc) == 28);
static_assert(offsetof(GLOBAL_USER_POWER_POLICY, LidCloseAc) == 52);
static_assert(offsetof(GLOBAL_USER_POWER_POLICY, LidCloseDc) == 64);
static_assert(offsetof(GLOBAL_USER_POWER_POLICY, DischargePolicy) == 76);
static_assert(offsetof(GLOBAL_USER_POWER_POLICY, GlobalFlags) == 172);
static_assert(sizeof(GLOBAL_MACHINE_POWER_POLICY) == 16);
static_assert(sizeof(GLOBAL_POWER_POLICY) == 192);
static_assert(offsetof(GLOBAL_POWER_POLICY, mach) == 176);
static_assert(sizeof(USER_POWER_POLICY) == 80);
static_assert(offsetof(USER_POWER_POLICY, IdleTimeoutAc) == 28);
static_assert(offsetof(USER_POWER_POLICY, ThrottlePolicyAc) == 38);
static_assert(offsetof(USER_POWER_POLICY, MaxSleepAc) == 40);
static_assert(offsetof(USER_POWER_POLICY, VideoTimeoutAc) == 56);
static_assert(offsetof(USER_POWER_POLICY, SpindownTimeoutAc) == 64);
static_assert(offsetof(USER_POWER_POLICY, ForcedThrottleDc) == 77);
static_assert(sizeof(MACHINE_POWER_POLICY) == 64);
static_assert(offsetof(MACHINE_POWER_POLICY, DozeS4TimeoutAc) == 28);
static_assert(offsetof(MACHINE_POWER_POLICY, MinThrottleAc) == 36);
static_assert(offsetof(MACHINE_POWER_POLICY, OverThrottledAc) == 40);
static_assert(sizeof(POWER_POLICY) == 144);
static_assert(offsetof(POWER_POLICY, mach) == 80);
static_assert(sizeof(PROCESSOR_POWER_POLICY_INFO) == 20);
static_assert(sizeof(PROCESSOR_POWER_POLICY) == 76);
static_assert(offsetof(PROCESSOR_POWER_POLICY, DynamicThrottle) == 4);
static_assert(offsetof(PROCESSOR_POWER_POLICY, PolicyCount) == 12);
static_assert(offsetof(PROCESSOR_POWER_POLICY, Policy) == 16);
static_assert(sizeof(MACHINE_PROCESSOR_POWER_POLICY) == 156);
static_assert(offsetof(MACHINE_PROCESSOR_POWER_POLICY, ProcessorPolicyAc) == 4);
static_assert(offsetof(MACHINE_PROCESSOR_POWER_POLICY, ProcessorPolicyDc) == 80);

}  // namespace win
