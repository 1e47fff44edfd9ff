/*
 * Decides whether the bay holds an optical drive and a disc by combining three sources: WMI's
 * drive list, the storage controllers' dependents and the driver stacks SetupAPI reports. Refresh
 * runs that detection and stores two words through CSwapnookDriveSharedInfo, which keeps them in
 * the shared block or in the object itself. The constructor chooses between the two and fills a
 * block it has just made. The query methods only read the words, so their answers are as old as
 * the last Refresh.
 */
#include "devices/swapnook_drive.h"

#include <cstring>

#include "devices/wmi_devices.h"
#include "engine/service_objects.h"
#include "win/file_mapping.h"
#include "win/setupapi.h"
#include "win/sync.h"

// ---- COpticalDrive ------------------------------------------------------------------------------

namespace {

// Null, text and other types not listed count as zero, so a drive whose MediaLoaded has no value
// reads as holding no disc.
bool IsNonZero(const win::VARIANT& value) {
  switch (value.vt) {
    case win::VT_BOOL:
      return value.boolVal != 0;
    case win::VT_I4:
    case win::VT_I8:
      return value.llVal != 0;
    case win::VT_UI4:
    case win::VT_UI8:
      return value.ullVal != 0;
    default:
      return false;
  }
}

// Reads a text property; false when the read fails or the property holds no text.
bool GetText(win::IWbemClassObject* object, const char* name, std::string& out) {
  win::VARIANT value;
  const bool ok =
      win::SUCCEEDED(object->Get(name, 0, &value, nullptr, nullptr)) && value.vt == win::VT_BSTR;
  if (ok) out = value.bstrVal;
  win::VariantClear(&value);
  return ok;
}

}  // namespace

void COpticalDrive::ReadFromWmi(win::IWbemClassObject* object) {
  // Each early return below leaves `valid` false, and a freshly built drive then also keeps
  // onStorageController false, which makes Refresh pass over it.
  valid = win::FALSE;
  if (object == nullptr) return;
  win::VARIANT media;
  if (win::FAILED(object->Get("MediaLoaded", 0, &media, nullptr, nullptr))) return;
  mediaLoaded = IsNonZero(media) ? win::TRUE : win::FALSE;
  win::VariantClear(&media);

  // A drive letter or a device id without a value (null) is a failed read: such a drive is
  // never taken for a bay drive.
  if (!GetText(object, "Drive", drive)) return;
  std::string pnpId;
  if (!GetText(object, "PNPDeviceID", pnpId)) return;
  // The controller associations are stored without backslashes too, so the id must take the same
  // form before Contains can match it.
  deviceId = WithoutBackslashes(pnpId);

  bool found = false;
  if (deviceId.compare(0, 4, "SCSI") == 0) {
    CSCSIDevices scsi;
    scsi.Enumerate();
    found = scsi.Contains(deviceId);
    onStorageController = found ? win::TRUE : win::FALSE;
  }
  // Also reached by an id that starts with "SCSI" but has no SCSI association; the IDE answer then
  // replaces the first one.
  if (!found) {
    CIDEDevices ide;
    ide.Enumerate();
    onStorageController = ide.Contains(deviceId) ? win::TRUE : win::FALSE;
  }
  valid = win::TRUE;
}

// ---- CSwapnookDriveSharedInfo -------------------------------------------------------------------

CSwapnookDriveSharedInfo::~CSwapnookDriveSharedInfo() {
  // Each member may still be null, because the constructor of CSwapnookDrive can stop before the
  // block is opened or mapped.
  if (view != nullptr) win::UnmapViewOfFile(view);
  if (mapping != nullptr) win::CloseHandle(mapping);
  if (lock != nullptr) win::CloseHandle(lock);
}

win::DWORD CSwapnookDriveSharedInfo::Read(int index) const {
  if (ownWords) return words[index];
  if (view == nullptr) return 0;
  const bool locked = AcquireMutexBounded(lock, kSwapnookLockWaitMs);
  win::DWORD value = 0;
  // Words lie 4 bytes apart, so index 1 covers bytes 4 to 7 of the 8-byte block. The index is not
  // checked and must be 0 or 1.
  std::memcpy(&value, static_cast<const char*>(view) + index * sizeof(win::DWORD), sizeof value);
  // Only a lock that was really acquired is released; after a timed-out wait the mutex is not
  // ours.
  if (locked) win::ReleaseMutex(lock);
  return value;
}

void CSwapnookDriveSharedInfo::Write(int index, win::DWORD value) {
  if (ownWords) {
    words[index] = value;
    return;
  }
  if (view == nullptr) return;
  const bool locked = AcquireMutexBounded(lock, kSwapnookLockWaitMs);
  std::memcpy(static_cast<char*>(view) + index * sizeof(win::DWORD), &value, sizeof value);
  if (locked) win::ReleaseMutex(lock);
}

// ---- CSwapnookDrive -----------------------------------------------------------------------------

CSwapnookDrive::CSwapnookDrive() {
  shared.lock = CreateServiceMutex(kSwapnookMutexName, kServiceMutexSddl).handle;
  const NamedObject block =
      CreateServiceSection(kSwapnookMappingName, kSwapnookBlockSize, kServiceSectionSddl);
  if (block.origin == NamedObjectOrigin::kSquatted) {
    // Must be set before Refresh: with no view mapped, Write would otherwise drop both words.
    shared.ownWords = true;
    Refresh();
    return;
  }
  shared.mapping = block.handle;
  if (shared.mapping == nullptr) return;
  if (block.origin == NamedObjectOrigin::kMade) {
    // This object made the block: a second object opens it and fills it.
    CSwapnookDrive filler;
    // The filler finds the block already there, since our handle keeps it alive, so it maps a view
    // instead of making another filler. Its words stay in the block after it is destroyed.
    filler.Refresh();
  }
  shared.view = win::MapViewOfFile(shared.mapping, win::FILE_MAP_ALL_ACCESS, 0, 0, 0);
}

win::DWORD CSwapnookDrive::IsDrivePresent() const {
  return shared.Read(0);
}

win::DWORD CSwapnookDrive::IsMediaLoaded() const {
  return shared.Read(1);
}

void CSwapnookDrive::Refresh() {
  EnumerateOpticalDrives();
  // Both words start from 0, so a failed WMI connection or an empty drive list reads as no bay
  // drive and no disc.
  shared.Write(0, 0);
  shared.Write(1, 0);
  for (const COpticalDrive& drive : drives) {
    // A bay drive hangs on an IDE or SCSI controller and is not among the plain devices, those
    // whose stack has neither ACPI nor USBSTOR.
    if (!drive.onStorageController || HasPlainDriverStack(drive.deviceId)) continue;
    shared.Write(0, 1);
    // The first bay drive without a disc ends the search; after one with a disc the loop goes on,
    // and later drives can only write 1 again.
    if (!drive.mediaLoaded) break;
    shared.Write(1, 1);
  }
}

void CSwapnookDrive::EnumerateOpticalDrives() {
  drives.clear();
  win::ComPtr<win::IWbemServices> services = ConnectWmi();
  if (!services) return;
  win::ComPtr<win::IEnumWbemClassObject> enumerator;
  if (win::FAILED(services->CreateInstanceEnum("Win32_CDROMDrive", win::WBEM_FLAG_FORWARD_ONLY,
                                               nullptr, enumerator.Put()))) {
    return;
  }
  for (;;) {
    win::ComPtr<win::IWbemClassObject> object;
    win::ULONG returned = 0;
    const win::HRESULT hr = enumerator->Next(win::WBEM_INFINITE, 1, object.Put(), &returned);
    // Tested before the result code, so a call that fails without delivering an object ends the
    // loop instead of repeating forever.
    if (returned == 0) break;
    if (win::FAILED(hr)) continue;
    COpticalDrive drive;
    drive.ReadFromWmi(object.Get());
    drives.push_back(std::move(drive));
  }
}

namespace {

// Reads one property of a device whose key list holds it; false when absent or unreadable.
bool ReadProperty(win::HDEVINFO set, const win::SP_DEVINFO_DATA& device, const win::DEVPROPKEY& key,
                  std::vector<win::BYTE>& out) {
  win::DEVPROPTYPE type = 0;
  win::DWORD size = 0;
  // The call without a buffer is expected to fail with ERROR_INSUFFICIENT_BUFFER and report the
  // size; any other outcome means there is nothing to read.
  if (win::SetupDiGetDeviceProperty(set, &device, &key, &type, nullptr, 0, &size, 0) ||
      win::GetLastError() != win::ERROR_INSUFFICIENT_BUFFER || size == 0) {
    return false;
  }
  out.assign(size, 0);
  return win::SetupDiGetDeviceProperty(set, &device, &key, &type, out.data(), size, &size, 0) !=
         win::FALSE;
}

// UTF-16LE bytes to text, every zero character but the last turned into a blank (a string list
// becomes one line), the last one and anything after it dropped.
std::string JoinStringList(const std::vector<win::BYTE>& bytes) {
  // An odd last byte is ignored. Trailing zeros go before the rest become blanks, otherwise an id
  // would end in a blank and not be found in a device id.
  std::u16string chars(bytes.size() / 2, u'\0');
  std::memcpy(chars.data(), bytes.data(), chars.size() * 2);
  while (!chars.empty() && chars.back() == u'\0') chars.pop_back();
  for (char16_t& c : chars) {
    if (c == u'\0') c = u' ';
  }
  return win::Utf16ToUtf8(chars);
}

}  // namespace

bool CSwapnookDrive::HasPlainDriverStack(std::string_view deviceId) {
  win::HDEVINFO set = win::SetupDiGetClassDevs(&win::GUID_DEVINTERFACE_CDROM, nullptr, nullptr,
                                               win::DIGCF_DEVICEINTERFACE | win::DIGCF_PRESENT);
  // Without a device list no drive counts as plain, so the controller test alone decides in
  // Refresh.
  if (set == win::INVALID_HANDLE_VALUE) return false;
  std::vector<std::string> plainIds;
  win::SP_DEVINFO_DATA device;
  for (win::DWORD index = 0; win::SetupDiEnumDeviceInfo(set, index, &device); ++index) {
    win::DWORD count = 0;
    // Asks only for the number of keys, which sizes the array for the second call.
    win::SetupDiGetDevicePropertyKeys(set, &device, nullptr, 0, &count, 0);
    if (count == 0) continue;
    std::vector<win::DEVPROPKEY> keys(count);
    if (!win::SetupDiGetDevicePropertyKeys(set, &device, keys.data(), count, &count, 0)) continue;
    std::vector<win::BYTE> stackBytes;
    std::vector<win::BYTE> idBytes;
    bool haveStack = false;
    bool haveId = false;
    for (const win::DEVPROPKEY& key : keys) {
      if (key == win::DEVPKEY_Device_Stack) haveStack = ReadProperty(set, device, key, stackBytes);
      if (key == win::DEVPKEY_Device_InstanceId) haveId = ReadProperty(set, device, key, idBytes);
    }
    // A device whose properties cannot be read is left out of the plain devices.
    if (!haveStack || !haveId) continue;
    const std::string stack = JoinStringList(stackBytes);
    if (stack.find("\\Driver\\ACPI") != std::string::npos ||
        stack.find("\\Driver\\USBSTOR") != std::string::npos) {
      continue;
    }
    std::string id = WithoutBackslashes(JoinStringList(idBytes));
    // An empty id is dropped because find would report it inside every device id.
    if (!id.empty()) plainIds.push_back(std::move(id));
  }
  win::SetupDiDestroyDeviceInfoList(set);
  for (const std::string& id : plainIds) {
    if (deviceId.find(id) != std::string_view::npos) return true;
  }
  return false;
}
