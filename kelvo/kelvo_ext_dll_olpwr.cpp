#include "kelvo/kelvo_ext_dll_olpwr.h"

#include <string>

#include "kelvo/config_keys.h"
#include "kelvo/dynamic_brightness_control.h"
#include "kelvo/install_folder_file.h"
#include "kelvo/vendor_ext_dlls.h"
#include "win/files.h"
#include "win/modules.h"
#include "win/registry.h"
#include "win/sync.h"

namespace {

namespace fw = win::firmware;

constexpr int kBrightnessAttempts = 5;
// The wait also follows the last failure, so five failed attempts sleep 100 ms in all on the
// calling thread.
constexpr win::DWORD kBrightnessRetryMs = 20;

// The upper half is dropped before any comparison: 0x12340003 counts as status 3.
win::DWORD Low16(win::DWORD result) {
  return result & 0xFFFF;
}

}  // namespace

CKelvoExtDllOlpwr::CKelvoExtDllOlpwr(const std::string& folder) : folder_(folder) {
  status_ = kFirmwareUnavailable;
  const std::string path = InstallFolderFile(folder_, win::kFirmwareLibrary);
  if (!path.empty()) module_ = win::LoadLibrary(path.c_str());
}

// No size goes to the library, so the record must already have the length the named entry expects.
// A 3 from the library itself looks the same as a missing entry.
win::DWORD CKelvoExtDllOlpwr::CallRecord(const char* name, void* record) const {
  const auto fn = Entry<win::FirmwareRecordFn>(name);
  if (fn == nullptr) return kFirmwareUnavailable;
  return Low16(fn(record));
}

win::DWORD CKelvoExtDllOlpwr::CallValue(const char* name, win::DWORD* value) const {
  const auto fn = Entry<win::FirmwareValueFn>(name);
  if (fn == nullptr) return kFirmwareUnavailable;
  return Low16(fn(value));
}

win::DWORD CKelvoExtDllOlpwr::CallPair(const char* name, win::DWORD* first,
                                       win::DWORD* second) const {
  const auto fn = Entry<win::FirmwarePairFn>(name);
  if (fn == nullptr) return kFirmwareUnavailable;
  return Low16(fn(first, second));
}

win::DWORD CKelvoExtDllOlpwr::Attempts(const char* name, void* record) const {
  // Retrying is for a firmware that is busy: without the library or the entry there is
  // nothing to wait for.
  if (Entry<win::FirmwareRecordFn>(name) == nullptr) return kFirmwareUnavailable;
  win::DWORD status = kFirmwareUnavailable;
  // The same record is passed to every attempt without being cleared in between; the first status
  // 0 ends the loop.
  for (int attempt = 0; attempt < kBrightnessAttempts; ++attempt) {
    status = CallRecord(name, record);
    if (status == 0) break;
    win::Sleep(kBrightnessRetryMs);
  }
  return status;
}

win::DWORD CKelvoExtDllOlpwr::GetLcdBrightnessStatus(void* record) const {
  return Attempts("SM_GetLCDBrightnessStatus", record);
}

win::DWORD CKelvoExtDllOlpwr::SetLcdBrightnessStatus(void* record) const {
  return Attempts("SM_SetLCDBrightnessStatus", record);
}

win::DWORD CKelvoExtDllOlpwr::GetSoundCapability() const {
  win::BYTE record[win::kSoundRecordBytes] = {};
  if (CallRecord("SM_GetSoundStatus", record) != 0) return 0;
  win::DWORD result = win::RecordDword(record, fw::kSoundPresent) != 0 ? 1 : 0;
  // Bit 1 needs both the registry value and the firmware's flag. With sound control present as
  // well, the result is 1 | 2 = 3.
  if (ReadLidBeepCapability() != 0 && win::RecordDword(record, fw::kSoundLidBeepSupported) != 0) {
    result |= 2;
    const win::DWORD firmwareState = win::RecordDword(record, fw::kSoundLidBeepState);
    // This query has a side effect: on a difference the firmware's state is sent on, not the
    // file's. A missing file reads as 0, so a firmware state of 1 is then sent.
    if (ReadLidBeepIniState(folder_) != firmwareState) {
      GetDynamicBrightnessControl().SendLidBeepState(firmwareState);
    }
  }
  return result;
}

win::DWORD CKelvoExtDllOlpwr::GetFanCapability() const {
  win::BYTE record[win::kFanControlRecordBytes] = {};
  if (CallRecord("SM_GetFANControlStatus", record) != 0) return 0;
  // Without the present flag the capability fields are not looked at. With it, the first and third
  // give 1 | 4 = 5.
  if (win::RecordDword(record, fw::kFanPresent) == 0) return 0;
  win::DWORD caps = 0;
  if (win::RecordDword(record, fw::kFanCapability1) != 0) caps |= 1;
  if (win::RecordDword(record, fw::kFanCapability2) != 0) caps |= 2;
  if (win::RecordDword(record, fw::kFanCapability3) != 0) caps |= 4;
  return caps;
}

win::DWORD CKelvoExtDllOlpwr::GetFanMode() const {
  win::BYTE record[win::kFanControlRecordBytes] = {};
  if (CallRecord("SM_GetFANControlStatus", record) != 0) return 0;
  const win::WORD mode = win::RecordWord(record, fw::kFanMode);
  // The shift by one frees 0 for "unknown": firmware mode 0 gives 1, mode 2 gives 3, mode 7 gives
  // 0.
  return mode <= 2 ? mode + 1u : 0u;
}

win::DWORD CKelvoExtDllOlpwr::SetCpuPerformanceMode(win::DWORD mode) const {
  win::BYTE record[win::kCpuPerfRecordBytes] = {};
  win::SetRecordDword(record, fw::kCpuPerfValid, 1);
  if (mode >= 1 && mode <= 4) {
    win::SetRecordWord(record, fw::kCpuPerfMode, static_cast<win::WORD>(mode - 1));
  }
  return CallRecord("SM_SetCPUPerfControlStatus", record);
}

win::DWORD CKelvoExtDllOlpwr::GetAirplaneMode() const {
  // In NLS mode the answer comes from the NLS state alone and the firmware is not asked.
  if (IsNlsMode() != 0) return IsNlsAirplaneOn() != 0 ? 1 : 0;
  win::BYTE record[win::kAirplaneRecordBytes] = {};
  if (CallRecord("SM_GetAirplaneModeStatus", record) != 0) return 0;
  return win::RecordDword(record, fw::kAirplaneOn);
}

win::DWORD CKelvoExtDllOlpwr::SetAirplaneMode(win::DWORD on) const {
  win::BYTE record[win::kAirplaneRecordBytes] = {};
  // The current record is read first so that its other fields go back to the firmware unchanged.
  if (CallRecord("SM_GetAirplaneModeStatus", record) != 0 ||
      win::RecordDword(record, fw::kAirplanePresent) == 0) {
    return 0;
  }
  // Only the low byte of the argument counts, so 0x100 means off.
  win::SetRecordDword(record, fw::kAirplaneOn, on & 0xFF);
  const win::DWORD status = CallRecord("SM_SetAirplaneModeStatus", record);
  // A refused change stops here, so the graphics driver hears only of changes the firmware
  // accepted.
  if (status != 0) return status;
  // The graphics driver is told of the change through NVIDIA's library; its answer is not
  // needed.
  if (const auto notify = reinterpret_cast<win::NvapiRecordFn>(
          GetNvapiBinding().Function(win::kNvapiAirplaneModeId))) {
    win::DWORD change[2] = {win::kNvapiAirplaneRecordVersion, (on & 0xFF) != 0 ? 1u : 0u};
    notify(change);
  }
  return 0;
}

win::DWORD CKelvoExtDllOlpwr::IsUefi() const {
  const auto fn = Entry<win::FirmwareQueryFn>("SM_IsUEFI");
  if (fn == nullptr) return kFirmwareUnavailable;
  return Low16(fn());
}

win::DWORD ReadLidBeepCapability() {
  constexpr const char* kKey = "SOFTWARE\\Zentra\\ZentraPM";
  win::ScopedKey key;
  // The 64-bit view is tried only when the key cannot be opened in the 32-bit view, not when just
  // the value is missing there.
  if (key.Open(win::HKEY_LOCAL_MACHINE, kKey, win::KEY_READ | win::KEY_WOW64_32KEY) !=
          static_cast<win::LSTATUS>(win::ERROR_SUCCESS) &&
      key.Open(win::HKEY_LOCAL_MACHINE, kKey, win::KEY_READ | win::KEY_WOW64_64KEY) !=
          static_cast<win::LSTATUS>(win::ERROR_SUCCESS)) {
    return 0;
  }
  win::DWORD value = 0;
  // The size goes in as the room available, so data longer than four bytes fails the query and
  // gives 0.
  win::DWORD size = sizeof(value);
  if (win::RegQueryValueEx(key.Get(), "CapaLidBeep", nullptr, nullptr,
                           reinterpret_cast<win::BYTE*>(&value),
                           &size) != static_cast<win::LSTATUS>(win::ERROR_SUCCESS)) {
    return 0;
  }
  return value;
}

win::DWORD ReadLidBeepIniState(const std::string& folder) {
  const std::string path = InstallFolderFile(folder, "Lidbeep.ini");
  if (path.empty()) return 0;
  return win::GetPrivateProfileInt("LidCloseBeep", "Status", 0, path.c_str());
}
