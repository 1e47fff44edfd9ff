// The capability queries: Windows setup's state, and the power-management driver's answers.
#include <cstring>
#include <string>
#include <vector>

#include "setupaide/logger.h"
#include "setupaide/setupaide.h"
#include "setupaide/smbios.h"
#include "win/device_io.h"
#include "win/files.h"
#include "win/firmware_table.h"
#include "win/modules.h"
#include "win/power_capabilities.h"
#include "win/powrprof.h"
#include "win/registry.h"
#include "win/sync.h"

namespace setupaide {

namespace {

constexpr const char* kDriverPath = "\\\\.\\ZentraPmDrv";
constexpr win::DWORD kQuivelSupportCode = 0x22269C;
constexpr win::DWORD kSmartChargeCode = 0x22281C;
constexpr win::DWORD kWakeOnGrabCode = 0x222528;
constexpr win::DWORD kImageStateCapacity = 260;

enum class DriverAnswer { NoDevice, NoReply, Reply };

// One request to the power-management driver: input 0, a 32-bit reply; the device is opened
// and closed around it.
DriverAnswer AskDriver(win::DWORD code, win::DWORD& reply) {
  win::ScopedHandle device(win::CreateFile(kDriverPath, win::GENERIC_READ, win::FILE_SHARE_READ,
                                           nullptr, win::OPEN_EXISTING, 0, nullptr));
  if (!device.IsValid()) return DriverAnswer::NoDevice;
  const win::DWORD input = 0;
  win::DWORD output = 0;
  win::DWORD returned = 0;
  if (!win::DeviceIoControl(device.Get(), code, &input, sizeof input, &output, sizeof output,
                            &returned, nullptr) ||
      returned != sizeof output) {
    return DriverAnswer::NoReply;
  }
  reply = output;
  return DriverAnswer::Reply;
}

}  // namespace

}  // namespace setupaide

extern "C" {

win::DWORD ConfirmImageState() {
  using namespace setupaide;
  win::ScopedKey key;
  const win::LSTATUS opened = key.Open(win::HKEY_LOCAL_MACHINE,
                                       "Software\\Microsoft\\Windows\\CurrentVersion\\Setup\\State",
                                       win::KEY_READ | win::KEY_WOW64_64KEY);
  if (opened != 0) {
    SETAIDE_LOG(kLevelResult, "[SETAIDE]-ConfirmImageState ERROR (1) %d", static_cast<int>(opened));
    return 0;
  }
  win::ScopedHandle changed(win::CreateEvent(nullptr, win::TRUE, win::FALSE, nullptr));
  if (!changed.IsValid()) {
    SETAIDE_LOG(kLevelResult, "[SETAIDE]-ConfirmImageState ERROR (2)");
    return 0;
  }
  while (true) {
    win::ResetEvent(changed.Get());
    const win::LSTATUS armed = win::RegNotifyChangeKeyValue(
        key.Get(), win::TRUE, win::REG_NOTIFY_CHANGE_LAST_SET, changed.Get(), win::TRUE);
    if (armed != 0) {
      SETAIDE_LOG(kLevelResult, "[SETAIDE]-ConfirmImageState ERROR (3) %d",
                  static_cast<int>(armed));
      return 0;
    }
    // Every read has the whole capacity: a shorter value never shrinks the next read.
    win::BYTE data[kImageStateCapacity] = {};
    win::DWORD size = sizeof data;
    win::DWORD type = 0;
    if (win::RegQueryValueEx(key.Get(), "ImageState", nullptr, &type, data, &size) != 0) {
      SETAIDE_LOG(kLevelResult, "[SETAIDE]-ConfirmImageState ERROR (5)");
      return 0;
    }
    std::u16string text;
    for (win::DWORD i = 0; i + 1 < size; i += 2) {
      const auto unit = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
      if (unit == u'\0') break;
      text.push_back(unit);
    }
    if (text == u"IMAGE_STATE_COMPLETE") {
      SETAIDE_LOG(kLevelResult, "[SETAIDE]-ConfirmImageState IMAGE_STATE_COMPLETE");
      return 1;
    }
    if (win::WaitForSingleObject(changed.Get(), win::INFINITE) != win::WAIT_OBJECT_0) {
      SETAIDE_LOG(kLevelResult, "[SETAIDE]-ConfirmImageState ERROR (4)");
      return 0;
    }
  }
}

win::BOOL SETUPAIDE_STDCALL IsConnectedStandbySystem() {
  using namespace setupaide;
  // The power library is Windows' own: loaded from the system folder only.
  win::BYTE caps[win::kSystemPowerCapabilitiesSize] = {};
  win::NTSTATUS status = -1;
  win::HMODULE powrprof =
      win::LoadLibraryEx("POWRPROF.DLL", nullptr, win::LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (powrprof != nullptr) {
    auto call = reinterpret_cast<win::CallNtPowerInformationFn>(
        win::GetProcAddress(powrprof, "CallNtPowerInformation"));
    if (call != nullptr) {
      status = call(win::SystemPowerCapabilities, nullptr, 0, caps, sizeof caps);
    }
    win::FreeLibrary(powrprof);
  }
  if (status != win::STATUS_SUCCESS) {
    SETAIDE_LOG(kLevelResult, "[SETAIDE]-IsConnectedStandbySystem return false (1)");
    return win::FALSE;
  }
  const bool aoac = caps[win::kPowerCapsAoAc] != 0;
  SETAIDE_LOG(kLevelResult, "[SETAIDE]-IsConnectedStandbySystem return %s",
              aoac ? "TRUE" : "FALSE");
  return aoac ? win::TRUE : win::FALSE;
}

win::DWORD GetSystemBrandID() {
  const win::UINT size = win::GetSystemFirmwareTable(win::FIRMWARE_PROVIDER_RSMB, 0, nullptr, 0);
  if (size == 0) return 0;
  std::vector<win::BYTE> table(size, 0);
  if (win::GetSystemFirmwareTable(win::FIRMWARE_PROVIDER_RSMB, 0, table.data(), size) != size) {
    return 0;
  }
  return setupaide::BrandFromRawSmbios(table.data(), table.size());
}

win::BOOL SETUPAIDE_STDCALL IsQuivelSupportSystem() {
  using namespace setupaide;
  win::DWORD v = 0;
  switch (AskDriver(kQuivelSupportCode, v)) {
    case DriverAnswer::NoDevice:
      SETAIDE_LOG(kLevelFailure, "[SETAIDE]-IsQuivelSupportSystem return false (1)");
      return win::FALSE;
    case DriverAnswer::NoReply:
      SETAIDE_LOG(kLevelResult, "[SETAIDE]-IsQuivelSupportSystem return false (2)");
      return win::FALSE;
    case DriverAnswer::Reply:
      break;
  }
  if ((v & 0x100) == 0) {
    SETAIDE_LOG(kLevelResult, "[SETAIDE]-IsQuivelSupportSystem return false (3)");
    return win::FALSE;
  }
  if (((v >> 28) & 0x7) != 1) {
    SETAIDE_LOG(kLevelResult, "[SETAIDE]-IsQuivelSupportSystem return false (4)");
    return win::FALSE;
  }
  return win::TRUE;
}

win::BOOL SETUPAIDE_STDCALL IsSmartChargeSupportSystem() {
  using namespace setupaide;
  win::DWORD v = 0;
  if (AskDriver(kSmartChargeCode, v) != DriverAnswer::Reply || static_cast<win::LONG>(v) < 0) {
    SETAIDE_LOG(kLevelFailure, "[SETAIDE]-IsSmartChargeSupportSystem return false");
    return win::FALSE;
  }
  return win::TRUE;
}

win::BOOL SETUPAIDE_STDCALL IsWakeOnGrabCapable() {
  using namespace setupaide;
  win::DWORD v = 0;
  switch (AskDriver(kWakeOnGrabCode, v)) {
    case DriverAnswer::NoDevice:
      SETAIDE_LOG(kLevelFailure, "[SETAIDE]-IsWakeOnGrabCapable return false (1)");
      return win::FALSE;
    case DriverAnswer::NoReply:
      SETAIDE_LOG(kLevelResult, "[SETAIDE]-IsWakeOnGrabCapable return false (2)");
      return win::FALSE;
    case DriverAnswer::Reply:
      break;
  }
  const win::BOOL result = (v >> 7) & 1;
  SETAIDE_LOG(kLevelResult, "[SETAIDE]-IsWakeOnGrabCapable return %d", result);
  return result;
}

}  // extern "C"
