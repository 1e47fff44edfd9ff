// The capability queries: Windows setup's state, and the power-management driver's answers.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/format.h"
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
#include "win/wmi.h"

namespace setupaide {

namespace {

// Answers an installer's questions about the machine, gathering the facts afresh on each call and
// keeping no state here between calls. Three driver queries go through AskDriver and differ in the
// control code sent and the bits tested. Two BIOS queries share ReadBiosVersion, whose returned
// step picks the message logged, and they need COM initialised on the calling thread first. The
// remaining exports read the registry, the power library, the firmware table or the fixed drives
// directly. ConfirmImageState is the one that can block, since it waits until setup's state is
// complete or a call fails.
constexpr const char* kDriverPath = "\\\\.\\ZentraPmDrv";
constexpr win::DWORD kQuivelSupportCode = 0x22269C;
constexpr win::DWORD kSmartChargeCode = 0x22281C;
constexpr win::DWORD kWakeOnGrabCode = 0x222528;
// Counted in bytes, not characters: 260 bytes hold 130 UTF-16 units. The text looked for has 20
// units, so it takes 42 bytes with its terminator.
constexpr win::DWORD kImageStateCapacity = 260;

// Keeps a device that cannot be opened apart from one that opens but gives no usable answer,
// because two of the callers log these cases with different numbers and levels.
enum class DriverAnswer { NoDevice, NoReply, Reply };

// One request to the power-management driver: input 0, a 32-bit reply; the device is opened
// and closed around it.
DriverAnswer AskDriver(win::DWORD code, win::DWORD& reply) {
  // The scoped handle closes the device on each return path below, so no handle outlives the
  // request.
  win::ScopedHandle device(win::CreateFile(kDriverPath, win::GENERIC_READ, win::FILE_SHARE_READ,
                                           nullptr, win::OPEN_EXISTING, 0, nullptr));
  if (!device.IsValid()) return DriverAnswer::NoDevice;
  const win::DWORD input = 0;
  win::DWORD output = 0;
  win::DWORD returned = 0;
  // Success alone is not enough: a reply of any size other than four bytes counts as NoReply, so a
  // partly filled value is not handed on as capability bits.
  if (!win::DeviceIoControl(device.Get(), code, &input, sizeof input, &output, sizeof output,
                            &returned, nullptr) ||
      returned != sizeof output) {
    return DriverAnswer::NoReply;
  }
  // The caller's variable is written here and nowhere else, so it keeps its earlier value (0 in
  // the callers) unless the answer is Reply.
  reply = output;
  return DriverAnswer::Reply;
}

// Where reading the BIOS version failed: the number of the message each export writes.
enum class BiosStep { Security, Locator, Fetch, Empty, ComError, Read };

// The machine's BIOS version (Win32_BIOS's "SMBIOSBIOSVersion") through WMI, on a thread whose
// COM the caller has initialised. `comError` receives the failing result of a COM call.
BiosStep ReadBiosVersion(std::string& version, win::HRESULT& comError) {
  // COM security is set once per process. If a query has already set it, a second one gets
  // RPC_E_TOO_LATE; that is accepted and the work goes on under the settings in force. Without
  // this exception, GetBiosBuildID followed by IsEnergyColorBlack in one process would fail on the
  // second call.
  const win::HRESULT security =
      win::CoInitializeSecurity(nullptr, -1, nullptr, nullptr, win::RPC_C_AUTHN_LEVEL_DEFAULT,
                                win::RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, win::EOAC_NONE, nullptr);
  if (win::FAILED(security) && security != win::RPC_E_TOO_LATE) return BiosStep::Security;
  win::ComPtr<win::IWbemLocator> locator;
  if (win::FAILED(win::CoCreateInstance(
          win::CLSID_WbemLocator, nullptr, win::CLSCTX_INPROC_SERVER | win::CLSCTX_LOCAL_SERVER,
          win::IID_IWbemLocator, reinterpret_cast<void**>(locator.Put())))) {
    return BiosStep::Locator;
  }
  win::ComPtr<win::IWbemServices> services;
  // From here on, comError belongs to the ComError step. The Security, Locator and Fetch steps
  // return without storing their own result in it, so callers print it for ComError alone.
  comError =
      locator->ConnectServer("\\\\.\\root\\cimv2", "", "", "", 0, "", nullptr, services.Put());
  if (win::FAILED(comError)) return BiosStep::ComError;
  win::ComPtr<win::IEnumWbemClassObject> instances;
  // Forward-only enumeration is enough because a single instance is taken and the enumerator is
  // not rewound.
  comError = services->CreateInstanceEnum("Win32_BIOS", win::WBEM_FLAG_FORWARD_ONLY, nullptr,
                                          instances.Put());
  if (win::FAILED(comError)) return BiosStep::ComError;
  win::ComPtr<win::IWbemClassObject> bios;
  win::ULONG returned = 0;
  if (win::FAILED(instances->Next(win::WBEM_INFINITE, 1, bios.Put(), &returned))) {
    return BiosStep::Fetch;
  }
  // Next reports the end of the list with a success code, so an empty list passes the FAILED test
  // above and has to be caught by the count.
  if (returned == 0 || !bios) return BiosStep::Empty;
  win::VARIANT value;
  comError = bios->Get("SMBIOSBIOSVersion", 0, &value, nullptr, nullptr);
  if (win::FAILED(comError)) return BiosStep::ComError;
  // The property can come back as a type other than text, such as null. The type must be tested
  // before bstrVal is read, since the members of a VARIANT share storage.
  if (value.vt != win::VT_BSTR) {
    comError = win::WBEM_E_FAILED;  // a version that is not text
    return BiosStep::ComError;
  }
  version = value.bstrVal;
  return BiosStep::Read;
}

// The check over the fixed drives of _HasOnlySsdInInternalDrive@0: false when it fails as a
// whole, else true with `result` 1 when every fixed drive's disk takes TRIM (0 when one does not
// or there is no fixed drive).
bool CheckPhysicalDrives(win::BOOL& result) {
  // The first call asks for the size, which includes the final zero. For drives C: and D: the list
  // takes 4 + 4 + 1 = 9 characters; the second call then returns 8, without that final zero. A
  // length that reaches the buffer's size means the list grew between the two calls, and the check
  // fails.
  const win::DWORD needed = win::GetLogicalDriveStrings(0, nullptr);
  std::vector<char> roots(needed + 1, '\0');
  const win::DWORD length = needed == 0 ? 0
                                        : win::GetLogicalDriveStrings(
                                              static_cast<win::DWORD>(roots.size()), roots.data());
  // 0 characters after a size of 1 is a machine without drives.
  if (needed == 0 || (length == 0 && needed > 1) || length >= roots.size()) {
    // Taken before the logger's first use, which reads the registry.
    const auto error = static_cast<int>(win::GetLastError());
    SETAIDE_LOG(kLevelFailure,
                "[SETAIDE]-CheckPhysicalDrivesByAtaCommand failed to get logical drivers. (%d)",
                error);
    return false;
  }
  result = win::FALSE;
  // A drive whose TRIM query fails keeps the answer of the drive before it (none at first).
  win::BYTE trimEnabled = 0;
  // Steps through zero-terminated roots laid end to end. With "C:\" and "D:\", `at` goes from 0 to
  // 4 to 8 and stops at length 8. It moves on before the drive type is tested, so `continue`
  // cannot repeat a root.
  for (std::size_t at = 0; at < length && roots[at] != '\0';) {
    const std::string root(roots.data() + at);
    at += root.size() + 1;
    if (win::GetDriveType(root.c_str()) != win::DRIVE_FIXED) continue;
    // Turns the root "C:\" into the device name "\\.\C:". The trailing backslash has to go,
    // because with it the path would name the root directory instead of the volume.
    std::string volumePath = std::string("\\\\.\\").append(root);
    while (!volumePath.empty() && volumePath.back() == '\\') volumePath.pop_back();
    std::string diskPath;
    {
      // The inner block closes the volume before its disk is opened; diskPath is what survives it.
      win::ScopedHandle volume(win::CreateFile(volumePath.c_str(), win::GENERIC_READ,
                                               win::FILE_SHARE_READ | win::FILE_SHARE_WRITE,
                                               nullptr, win::OPEN_EXISTING, 0, nullptr));
      if (!volume.IsValid()) {
        SETAIDE_LOG(kLevelFailure, "[SETAIDE]-CheckPhysicalDrivesByAtaCommand return false[0]");
        return false;
      }
      win::VOLUME_DISK_EXTENTS extents;
      win::DWORD returned = 0;
      if (win::DeviceIoControl(volume.Get(), win::IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0,
                               &extents, sizeof extents, &returned, nullptr)) {
        // Disk number 0 gives "\\.\PhysicalDrive0". If the extents query fails, diskPath stays
        // empty and the check ends at the invalid disk handle below.
        diskPath = std::string("\\\\.\\PhysicalDrive")
                       .append(std::to_string(extents.Extents[0].DiskNumber));
      }
    }
    // Without the volume's disk there is no disk to open.
    win::ScopedHandle disk(
        diskPath.empty() ? win::INVALID_HANDLE_VALUE
                         : win::CreateFile(diskPath.c_str(), win::GENERIC_READ | win::GENERIC_WRITE,
                                           win::FILE_SHARE_READ | win::FILE_SHARE_WRITE, nullptr,
                                           win::OPEN_EXISTING, 0, nullptr));
    if (!disk.IsValid()) {
      SETAIDE_LOG(kLevelFailure, "[SETAIDE]-CheckPhysicalDrivesByAtaCommand return false[1]");
      return false;
    }
    win::STORAGE_PROPERTY_QUERY query;
    query.PropertyId = win::StorageDeviceTrimProperty;
    query.QueryType = win::PropertyStandardQuery;
    win::DEVICE_TRIM_DESCRIPTOR trim;
    win::DWORD returned = 0;
    if (win::DeviceIoControl(disk.Get(), win::IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query,
                             &trim, sizeof trim, &returned, nullptr)) {
      trimEnabled = trim.TrimEnabled;
    }
    // One disk without TRIM settles the answer, so the remaining drives are not opened. The result
    // must be set back to FALSE here because an earlier drive may have made it TRUE.
    if (trimEnabled == 0) {  // no TRIM: a rotating disk
      result = win::FALSE;
      break;
    }
    result = win::TRUE;
  }
  SETAIDE_LOG(kLevelResult, "[SETAIDE]-CheckPhysicalDrivesByAtaCommand success. Internal HDD %s.",
              result ? "does not exist" : "exist");
  return true;
}

// A failing HRESULT is negative as a signed number; the cast passes its 32-bit pattern on for the
// hex digits.
std::string ComErrorText(win::HRESULT result) {
  return "COM error " + base::Hex(static_cast<win::DWORD>(result), 8);
}

}  // namespace

}  // namespace setupaide

extern "C" {

// Copies the start of the BIOS version into the caller's buffer and returns 1, or returns 0 and
// leaves the buffer untouched when the version cannot be read. A null buffer or a size of 0 skips
// the copy but still returns 1.
win::DWORD SETUPAIDE_STDCALL GetBiosBuildID(char* buffer, win::DWORD size) {
  using namespace setupaide;
  std::string version;
  win::HRESULT comError = 0;
  switch (ReadBiosVersion(version, comError)) {
    case BiosStep::Security:
      SETAIDE_LOG(kLevelFailure, "[SETAIDE]-GetBiosBuildID return false (1)");
      return 0;
    case BiosStep::Locator:
      SETAIDE_LOG(kLevelFailure, "[SETAIDE]-GetBiosBuildID return false (2)");
      return 0;
    case BiosStep::Fetch:
      SETAIDE_LOG(kLevelFailure, "[SETAIDE]-GetBiosBuildID return false (3)");
      return 0;
    case BiosStep::Empty:
      SETAIDE_LOG(kLevelFailure, "[SETAIDE]-GetBiosBuildID return false (4)");
      return 0;
    case BiosStep::ComError:
      SETAIDE_LOG(kLevelFailure, "[SETAIDE]-GetBiosBuildID return false (5): %s",
                  ComErrorText(comError).c_str());
      return 0;
    case BiosStep::Read:
      break;
  }
  if (buffer != nullptr && size > 0) {
    // Clearing the whole buffer is what supplies any terminator. With size 16, "N1ABC12W (1.05)"
    // leaves "N1ABC12W" and eight zeros; with size 8 the text fills the buffer and no zero
    // follows, so a caller that wants a C string needs a larger size.
    std::memset(buffer, 0, size);
    // The first eight characters, as far as they fit; no terminator of its own.
    const std::u16string wide = win::Utf8ToUtf16(version).substr(0, 8);
    // The cut to eight is made in UTF-16 units and the text is converted back, so its byte count
    // can exceed eight when it is not plain ASCII. The copy is therefore bounded by `size` as
    // well.
    const std::string narrow = win::Utf16ToUtf8(wide);
    std::memcpy(buffer, narrow.data(), std::min<std::size_t>(narrow.size(), size));
  }
  SETAIDE_LOG(kLevelResult, "[SETAIDE]-GetBiosBuildID return true");
  return 1;
}

// Compares the first two characters of the BIOS version with the two family codes of the build.
// The numbers in the log messages identify the branch taken; failures to read the version answer
// FALSE like an unmatched family.
win::BOOL SETUPAIDE_STDCALL IsEnergyColorBlack() {
  using namespace setupaide;
  std::string version;
  win::HRESULT comError = 0;
  switch (ReadBiosVersion(version, comError)) {
    case BiosStep::Security:
      SETAIDE_LOG(kLevelFailure, "[SETAIDE]-IsEnergyColorBlack return 0 (1)");
      return win::FALSE;
    case BiosStep::Locator:
      SETAIDE_LOG(kLevelFailure, "[SETAIDE]-IsEnergyColorBlack return 0 (2)");
      return win::FALSE;
    case BiosStep::Fetch:
      SETAIDE_LOG(kLevelResult, "[SETAIDE]-IsEnergyColorBlack return 0 (3)");
      return win::FALSE;
    case BiosStep::Empty:
      SETAIDE_LOG(kLevelResult, "[SETAIDE]-IsEnergyColorBlack return 0 (4)");
      return win::FALSE;
    case BiosStep::ComError:
      SETAIDE_LOG(kLevelFailure, "[SETAIDE]-IsEnergyColorBlack return 0 (8): %s",
                  ComErrorText(comError).c_str());
      return win::FALSE;
    case BiosStep::Read:
      break;
  }
  // A version shorter than two characters gives a shorter string here, which the size tests below
  // turn away. With the default codes, "N1ABC" matches the first family and "n1ABC" matches
  // neither.
  const std::string family = version.substr(0, 2);
  if (family.size() == 2 && family == SETUPAIDE_BLACK_FAMILY_1) {
    SETAIDE_LOG(kLevelResult, "[SETAIDE]-IsEnergyColorBlack return 1 (5)");
    return win::TRUE;
  }
  if (family.size() == 2 && family == SETUPAIDE_BLACK_FAMILY_2) {
    SETAIDE_LOG(kLevelResult, "[SETAIDE]-IsEnergyColorBlack return 1 (6)");
    return win::TRUE;
  }
  SETAIDE_LOG(kLevelResult, "[SETAIDE]-IsEnergyColorBlack return 0 (7)");
  return win::FALSE;
}

// Returns 1 once setup's ImageState value reads IMAGE_STATE_COMPLETE, and 0 when a call fails. Any
// other state makes it wait for a registry change with no time limit, so the calling thread may be
// held for as long as setup runs.
win::DWORD ConfirmImageState() {
  using namespace setupaide;
  win::ScopedKey key;
  // The 64-bit view is asked for because a 32-bit process would otherwise be redirected to its own
  // copy of the Software branch. Notify access, needed for the watch below, is part of KEY_READ.
  const win::LSTATUS opened = key.Open(win::HKEY_LOCAL_MACHINE,
                                       "Software\\Microsoft\\Windows\\CurrentVersion\\Setup\\State",
                                       win::KEY_READ | win::KEY_WOW64_64KEY);
  if (opened != 0) {
    SETAIDE_LOG(kLevelResult, "[SETAIDE]-ConfirmImageState ERROR (1) %d", static_cast<int>(opened));
    return 0;
  }
  // A manual-reset event that starts unsignalled: it stays set after a wait, which is why the loop
  // resets it on each pass.
  win::ScopedHandle changed(win::CreateEvent(nullptr, win::TRUE, win::FALSE, nullptr));
  if (!changed.IsValid()) {
    SETAIDE_LOG(kLevelResult, "[SETAIDE]-ConfirmImageState ERROR (2)");
    return 0;
  }
  while (true) {
    win::ResetEvent(changed.Get());
    // The watch is armed before the value is read. A change that falls between the read and the
    // wait then sets the event and the wait returns at once; with the order reversed, that change
    // would be missed. One registration reports one change, so each pass arms it again.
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
    // Builds little-endian UTF-16 units from byte pairs, so 0x49 0x00 becomes 'I'. The bound i + 1
    // < size ignores an odd last byte and reads nothing when size is 0, and a value without a
    // terminator ends at its size.
    for (win::DWORD i = 0; i + 1 < size; i += 2) {
      const auto unit = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
      if (unit == u'\0') break;
      text.push_back(unit);
    }
    if (text == u"IMAGE_STATE_COMPLETE") {
      SETAIDE_LOG(kLevelResult, "[SETAIDE]-ConfirmImageState IMAGE_STATE_COMPLETE");
      return 1;
    }
    // A wake-up says that some value in the key or its subkeys was written, not that ImageState
    // changed, so the loop reads and compares again.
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
  // Starts as a failure, so a missing library or function ends in the same branch as a failed
  // call.
  win::NTSTATUS status = -1;
  win::HMODULE powrprof =
      win::LoadLibraryEx("POWRPROF.DLL", nullptr, win::LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (powrprof != nullptr) {
    auto call = reinterpret_cast<win::CallNtPowerInformationFn>(
        win::GetProcAddress(powrprof, "CallNtPowerInformation"));
    if (call != nullptr) {
      status = call(win::SystemPowerCapabilities, nullptr, 0, caps, sizeof caps);
    }
    // Released only after the call has filled caps; the function pointer must not be used past
    // this point.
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

// Fetches the firmware table in two calls, size first and then data, and takes the brand from it.
// A second size that differs from the first gives 0, the same answer as a machine without a table
// or a brand.
win::DWORD GetSystemBrandID() {
  const win::UINT size = win::GetSystemFirmwareTable(win::FIRMWARE_PROVIDER_RSMB, 0, nullptr, 0);
  if (size == 0) return 0;
  std::vector<win::BYTE> table(size, 0);
  if (win::GetSystemFirmwareTable(win::FIRMWARE_PROVIDER_RSMB, 0, table.data(), size) != size) {
    return 0;
  }
  return setupaide::BrandFromRawSmbios(table.data(), table.size());
}

// Passes on the drive check's result. A check that fails as a whole, or throws, answers TRUE, and
// the log tells this apart from a machine whose fixed drives all take TRIM.
win::BOOL SETUPAIDE_STDCALL HasOnlySsdInInternalDrive() {
  using namespace setupaide;
  win::BOOL result = win::FALSE;
  try {
    if (!CheckPhysicalDrives(result)) return win::TRUE;
  } catch (...) {
    SETAIDE_LOG(kLevelFailure, "[SETAIDE]-CheckPhysicalDrivesByAtaCommand return false[2]. ");
    return win::TRUE;
  }
  return result;
}

// Needs two things from the driver's reply: bit 8 set, and bits 28 to 30 equal to 1. The log
// numbers 1 to 4 name the test that failed.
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
  // Bit 31 is masked off and does not matter: 0x10000100 and 0x90000100 both give 1 and pass,
  // while 0x20000100 gives 2 and is turned down.
  if (((v >> 28) & 0x7) != 1) {
    SETAIDE_LOG(kLevelResult, "[SETAIDE]-IsQuivelSupportSystem return false (4)");
    return win::FALSE;
  }
  return win::TRUE;
}

// Support is told by the sign bit of the reply: 0x00000000 answers TRUE and 0x80000000 answers
// FALSE. A missing device, a missing reply and a set sign bit share one log message.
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
  // Bit 7 is the answer: 0x80 gives 1 and 0x7F gives 0.
  const win::BOOL result = (v >> 7) & 1;
  SETAIDE_LOG(kLevelResult, "[SETAIDE]-IsWakeOnGrabCapable return %d", result);
  return result;
}

}  // extern "C"
