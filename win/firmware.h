// The call contract of the maker's firmware interface library "DOVUZ32E.DLL": its exports
// take one pointer to a record the caller owns (or pointers to 32-bit values) and return a
// status whose low 16 bits are 0 on success. The records are little-endian; only the words
// named here mean anything to this system.
#pragma once

#include <cstddef>
#include <cstring>

#include "win/powrprof.h"
#include "win/types.h"

namespace win {

inline constexpr const char* kFirmwareLibrary = "DOVUZ32E.DLL";

using FirmwareRecordFn = DWORD(QV_WINAPI*)(void* record);
using FirmwareQueryFn = DWORD(QV_WINAPI*)();
using FirmwareValueFn = DWORD(QV_WINAPI*)(DWORD* value);
using FirmwarePairFn = DWORD(QV_WINAPI*)(DWORD* first, DWORD* second);

// Record sizes. Records without a size of their own are passed as 52 bytes.
inline constexpr std::size_t kLcdBrightnessRecordBytes = 16;
inline constexpr std::size_t kSoundRecordBytes = 66;
inline constexpr std::size_t kFanControlRecordBytes = 36;
inline constexpr std::size_t kCpuPerfRecordBytes = 16;
inline constexpr std::size_t kAirplaneRecordBytes = 8;
inline constexpr std::size_t kOptionRecordBytes = 52;

// Byte offsets of the words used.
namespace firmware {
// SM_GetLCDBrightnessStatus / SM_SetLCDBrightnessStatus
inline constexpr std::size_t kLcdValid = 8;          // 32-bit: brightness control available
inline constexpr std::size_t kLcdLevelCount = 12;    // 16-bit
inline constexpr std::size_t kLcdCurrentLevel = 14;  // 16-bit
// SM_GetSoundStatus
inline constexpr std::size_t kSoundPresent = 18;
inline constexpr std::size_t kSoundLidBeepSupported = 50;
inline constexpr std::size_t kSoundLidBeepState = 54;
// SM_GetFANControlStatus / SM_SetFANControlStatus
inline constexpr std::size_t kFanPresent = 0;
inline constexpr std::size_t kFanCapability1 = 4;
inline constexpr std::size_t kFanCapability2 = 8;
inline constexpr std::size_t kFanCapability3 = 12;
inline constexpr std::size_t kFanMode = 16;  // 16-bit: 0, 1, 2
// SM_SetCPUPerfControlStatus, and the same record back from SM_GetCPUPerfControlStatus
inline constexpr std::size_t kCpuPerfPresent = 0;  // 32-bit, in the answer: the mode is known
inline constexpr std::size_t kCpuPerfValid = 8;    // 32-bit, set to 1
inline constexpr std::size_t kCpuPerfMode = 14;    // 16-bit: 0 to 3
// SM_GetAirplaneModeStatus / SM_SetAirplaneModeStatus
inline constexpr std::size_t kAirplanePresent = 0;
inline constexpr std::size_t kAirplaneOn = 4;
// Option records
inline constexpr std::size_t kDockingPresent = 24;
inline constexpr std::size_t kCdRomPresent = 0;
inline constexpr std::size_t kCpuSavingPresent = 16;
inline constexpr std::size_t kPciSavingPresent = 0;
inline constexpr std::size_t kPciSavingSetting = 8;
inline constexpr std::size_t kUsbPortPresent = 0;
inline constexpr std::size_t kKeyboardLight1 = 1;  // packed record
inline constexpr std::size_t kKeyboardLight2 = 5;
}  // namespace firmware

// Little-endian words of a record, read and written without alignment.
inline DWORD RecordDword(const void* record, std::size_t offset) {
  DWORD v = 0;
  std::memcpy(&v, static_cast<const BYTE*>(record) + offset, sizeof v);
  return v;
}
inline WORD RecordWord(const void* record, std::size_t offset) {
  WORD v = 0;
  std::memcpy(&v, static_cast<const BYTE*>(record) + offset, sizeof v);
  return v;
}
inline void SetRecordDword(void* record, std::size_t offset, DWORD v) {
  std::memcpy(static_cast<BYTE*>(record) + offset, &v, sizeof v);
}
inline void SetRecordWord(void* record, std::size_t offset, WORD v) {
  std::memcpy(static_cast<BYTE*>(record) + offset, &v, sizeof v);
}

}  // namespace win
