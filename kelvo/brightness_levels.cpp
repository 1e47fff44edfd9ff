/*
 * Two separate readers of the panel's brightness levels: one takes a level count out of the
 * firmware's record, the other goes from a root\wmi connection through the first class instance to
 * its Level array. Only the WMI reader stores its result, in the process-wide table; the firmware
 * count is just returned, so keeping it is left to the caller.
 */
#include "kelvo/brightness_levels.h"

#include <algorithm>

#include "devices/wmi_devices.h"
#include "powerscheme/environments_of_file_path.h"
#include "win/com.h"
#include "win/process.h"

namespace {

namespace fw = win::firmware;

constexpr win::DWORD kMaxFirmwareLevels = 100;

constexpr const char* kWmiResource = "\\\\.\\root\\wmi";

}  // namespace

BrightnessLevels& ProcessBrightnessLevels() {
  return win::ProcessSingleton<BrightnessLevels>();
}

bool ReadLcdBrightnessRecord(const CKelvoExtDllOlpwr& firmware,
                             win::BYTE (&record)[win::kLcdBrightnessRecordBytes]) {
  // Callers pass an uninitialised array; clearing it makes bytes the library leaves unwritten read
  // as zero.
  std::fill(std::begin(record), std::end(record), 0);
  return firmware.GetLcdBrightnessStatus(record) == 0;
}

win::DWORD FirmwareBrightnessLevelCount(const CKelvoExtDllOlpwr& firmware) {
  win::BYTE record[win::kLcdBrightnessRecordBytes];
  if (!ReadLcdBrightnessRecord(firmware, record) || win::RecordDword(record, fw::kLcdValid) == 0) {
    return 0;
  }
  // A larger count is cut, not refused: 300 gives 100, while 16 stays 16.
  return std::min<win::DWORD>(win::RecordWord(record, fw::kLcdLevelCount), kMaxFirmwareLevels);
}

win::DWORD ReadFirmwareBrightnessLevelCount() {
  const CKelvoExtDllOlpwr firmware(GetInstallPath());
  return FirmwareBrightnessLevelCount(firmware);
}

win::ComPtr<win::IWbemServices> ConnectRootWmi() {
  return ConnectWmiNamespace(kWmiResource, win::RPC_C_AUTHN_DEFAULT,
                             win::RPC_C_AUTHN_LEVEL_DEFAULT);
}

win::ComPtr<win::IWbemClassObject> FirstWmiInstance(win::IWbemServices* services,
                                                    const char* className) {
  win::ComPtr<win::IEnumWbemClassObject> instances;
  if (win::FAILED(services->CreateInstanceEnum(
          className, win::WBEM_FLAG_FORWARD_ONLY | win::WBEM_FLAG_RETURN_IMMEDIATELY, nullptr,
          instances.Put()))) {
    return {};
  }
  win::ComPtr<win::IWbemClassObject> first;
  win::ULONG returned = 0;
  // Running out of instances is a success code in WMI, so only the returned count reveals an empty
  // enumeration.
  if (win::FAILED(instances->Next(win::WBEM_INFINITE, 1, first.Put(), &returned)) ||
      returned == 0) {
    return {};
  }
  return first;
}

win::DWORD FillWmiLevelTable() {
  auto& table = ProcessBrightnessLevels().wmiLevels;
  // Emptied before the first step that can fail, so a failure never leaves earlier levels behind.
  table.clear();
  const auto services = ConnectRootWmi();
  if (!services) return 0;
  const auto brightness = FirstWmiInstance(services.Get(), kWmiBrightnessClass);
  if (!brightness) return 0;
  win::VARIANT levels;
  if (win::FAILED(brightness->Get("Level", 0, &levels, nullptr, nullptr)) ||
      (levels.vt & win::VT_ARRAY) == 0) {
    return 0;
  }
  for (const auto element : levels.arrayVal) {
    // Keeps the low byte, so an element sign-extended to 0xFFFFFFC8 is stored as 200.
    table.push_back(static_cast<win::DWORD>(element) & 0xFF);
  }
  return 1;
}
