#include "kelvo/vendor_ext_dlls.h"

#include <vector>

#include "kelvo/config_keys.h"
#include "kelvo/install_folder_file.h"
#include "kelvo/kelvo_ext_dll_olpwr.h"
#include "powerscheme/environments_of_file_path.h"
#include "win/device_io.h"
#include "win/files.h"
#include "win/modules.h"
#include "win/process.h"
#include "win/registry.h"

namespace {

constexpr win::LSTATUS kOk = static_cast<win::LSTATUS>(win::ERROR_SUCCESS);

// A library of the system folder by its full path: a bare name would be looked for in the
// program's folder and the current directory first, where anyone may have put a file of that
// name.
std::string SystemLibraryPath(const char* fileName) {
  char folder[win::MAX_PATH] = {};
  if (win::SHGetFolderPath(nullptr, win::CSIDL_SYSTEM, nullptr, win::SHGFP_TYPE_CURRENT, folder) !=
      win::S_OK) {
    return {};
  }
  return std::string(folder).append("\\").append(fileName);
}

// The product's install folder: the default value of its path key in the 64-bit view.
std::string InstallFolder() {
  win::ScopedKey key;
  if (key.Open(win::HKEY_LOCAL_MACHINE, kQuivelPathKey, win::KEY_READ | win::KEY_WOW64_64KEY) !=
      kOk) {
    return {};
  }
  std::vector<char16_t> text(win::MAX_PATH, u'\0');
  // The registry call takes the size in bytes, so 260 UTF-16 units are passed as 520. A longer
  // value makes the query fail, and the folder comes back empty.
  win::DWORD size = static_cast<win::DWORD>(text.size() * sizeof(char16_t));
  if (win::RegQueryValueEx(key.Get(), nullptr, nullptr, nullptr,
                           reinterpret_cast<win::BYTE*>(text.data()), &size) != kOk) {
    return {};
  }
  // Registry strings need not be stored with a terminator, so the scan stops at the buffer's end
  // as well as at the first zero.
  std::size_t length = 0;
  while (length < text.size() && text[length] != u'\0') ++length;
  return win::Utf16ToUtf8(std::u16string_view(text.data(), length));
}

// ---- Processor performance preferences

// The stored code of a preference value, and back.
win::DWORD EncodePreference(win::DWORD mode, win::DWORD value) {
  // With one bit per line only value 1 is told apart, so 2, 3 and 4 are all stored as 0 and read
  // back as 2.
  if (mode == kPrpcModeFlagBit) return value == 1 ? 1 : 0;
  switch (value) {
    case 2:
      return 3;
    case 3:
      return 1;
    case 4:
      return 2;
    default:
      return 0;  // 1, and any value the library does not know
  }
}

// Undoes EncodePreference: with two bits, codes 0, 1, 2 and 3 stand for 1, 3, 4 and 2. Higher bits
// of the code are masked away, so the caller may pass a shifted word that still holds other
// settings.
win::DWORD DecodePreference(win::DWORD mode, win::DWORD code) {
  if (mode == kPrpcModeFlagBit) return (code & 1) != 0 ? 1 : 2;
  static constexpr win::DWORD kValues[4] = {1, 3, 4, 2};
  return kValues[code & 3];
}

std::optional<win::DWORD> ReadSystemPrefs(win::HKEY key) {
  win::DWORD value = 0;
  win::DWORD size = sizeof(value);
  if (win::RegQueryValueEx(key, "SystemPrefs", nullptr, nullptr,
                           reinterpret_cast<win::BYTE*>(&value), &size) != kOk ||
      size != sizeof(value)) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

// ---- CKelvoExtDllGSV ---------------------------------------------------------------------------

CKelvoExtDllGSV::CKelvoExtDllGSV() {
  status_ = 3;
  const std::string path = SystemLibraryPath(win::kPrpcLibrary);
  if (path.empty()) return;
  module_ = win::LoadLibrary(path.c_str());
  if (module_ == nullptr) return;
  win::DWORD flags = 0;
  {
    win::ScopedKey key;
    if (key.Open(win::HKEY_LOCAL_MACHINE, win::kPrpcKey, win::KEY_READ) == kOk) {
      win::DWORD size = sizeof(flags);
      if (win::RegQueryValueEx(key.Get(), "Flags", nullptr, nullptr,
                               reinterpret_cast<win::BYTE*>(&flags), &size) != kOk) {
        // A failed query may have left something in flags, so it is cleared and fails the test
        // below.
        flags = 0;
      }
    }
  }
  // At least one of the top four bits must be set: 0x0FFFFFFF is turned away and 0x10000000 is
  // accepted. The library is released on refusal, so a nonzero mode_ implies that module_ is
  // loaded, which Store relies on.
  if (flags <= 0x0FFFFFFF) {
    win::FreeLibrary(module_);
    module_ = nullptr;
    return;
  }
  status_ = 0;
  mode_ = kPrpcModeFlagBit;
  const auto query = reinterpret_cast<win::PrpcQuerySmiVersionFn>(
      win::GetProcAddress(module_, "PRPC_QuerySMIVersion"));
  win::DWORD version = 0;
  if (query != nullptr && query(&version) == 0 && version > 0x900) mode_ = kPrpcModeTwoBits;
}

win::DWORD CKelvoExtDllGSV::GetPreference(win::DWORD index) const {
  if (mode_ == kPrpcModeNone || index > 1) return 0;
  win::ScopedKey key;
  if (key.Open(win::HKEY_LOCAL_MACHINE, win::kPrpcKey, win::KEY_READ) != kOk) return 0;
  const auto prefs = ReadSystemPrefs(key.Get());
  if (!prefs) return 0;
  // The battery code starts at bit 0 and the AC code at bit 4. In two-bit mode a stored 0x21 gives
  // code 1, preference 3, for battery and code 2, preference 4, for AC.
  return DecodePreference(mode_, *prefs >> (4 * index));
}

win::DWORD CKelvoExtDllGSV::SetPreference(win::DWORD index, win::DWORD value) const {
  if (index > 1) return 0;
  return Store(index == 1 ? 2u : 1u, value, value);
}

win::DWORD CKelvoExtDllGSV::SetPreferences(win::DWORD acValue, win::DWORD batteryValue) const {
  return Store(3u, acValue, batteryValue);
}

win::DWORD CKelvoExtDllGSV::Store(unsigned lines, win::DWORD acValue,
                                  win::DWORD batteryValue) const {
  if (mode_ == kPrpcModeNone) return 0;
  win::ScopedKey key;
  if (key.Open(win::HKEY_LOCAL_MACHINE, win::kPrpcKey,
               win::KEY_READ | win::KEY_CREATE_SUB_KEY | win::KEY_SET_VALUE) != kOk) {
    return 0;
  }
  // When nothing is stored yet, a line not named in the mask ends up with code 0, which reads back
  // as 1 in two-bit mode and as 2 in one-bit mode.
  win::DWORD prefs = ReadSystemPrefs(key.Get()).value_or(0);
  // Only the chosen line's bits are replaced. In two-bit mode, setting AC to 2 on a stored 0x21
  // clears bits 4 and 5 and puts in code 3, giving 0x31.
  const win::DWORD lineMask = mode_ == kPrpcModeFlagBit ? 0x1 : 0x3;
  if ((lines & 1) != 0) {
    prefs = (prefs & ~lineMask) | EncodePreference(mode_, batteryValue);
  }
  if ((lines & 2) != 0) {
    prefs = (prefs & ~(lineMask << 4)) | (EncodePreference(mode_, acValue) << 4);
  }
  // A preference that was not stored is not reported as set.
  if (win::RegSetValueEx(key.Get(), "SystemPrefs", 0, win::REG_DWORD,
                         reinterpret_cast<const win::BYTE*>(&prefs), sizeof(prefs)) != kOk) {
    return 0;
  }
  key.Reset();
  const auto update = reinterpret_cast<win::PrpcUpdateSettingsFn>(
      win::GetProcAddress(module_, "PRPC_UpdateSettings"));
  // Without the export, storing alone counts as success. If the library reports an error the
  // result is 0, yet the new value stays in the registry.
  if (update != nullptr && update() != 0) return 0;
  return 1;
}

// ---- CKelvoExtDllOEMDsp ------------------------------------------------------------------------

CKelvoExtDllOEMDsp::CKelvoExtDllOEMDsp(win::DWORD /*unused*/)
    : accessor_(CDisplayAccessorFactory().CreateAccessor()) {
  status_ = 3;
  accessor_->GetCapabilities(&capabilities_);
  accessor_->GetRefreshRates(&rates_);
  if ((capabilities_ & kDisplayCapsRefreshRate) != 0) {
    // The position in this array gives the flag bit: 60 and 40 Hz present yield flags 1 and 4,
    // together 5, with a count of 2.
    const win::BYTE bytes[3] = {rates_.hz60, rates_.hz50, rates_.hz40};
    for (int i = 0; i < 3; ++i) {
      if (bytes[i] == 0) continue;
      refreshModeFlags_ |= 1u << i;
      ++refreshModeCount_;
    }
    if (refreshModeCount_ < 2) {
      refreshModeCount_ = 0;
      refreshModeFlags_ = 0;
    }
  }
}

// ---- CKelvoLCDDrv ------------------------------------------------------------------------------

CKelvoLCDDrv::CKelvoLCDDrv() {
  win::OSVERSIONINFOEX version;
  if (win::GetVersionEx(&version) == win::FALSE) return;
  // Version 5.0 is refused while 5.1 and 6.0 pass, since a minor version of 0 only matters up to
  // major version 5.
  if (version.dwPlatformId != win::VER_PLATFORM_WIN32_NT ||
      (version.dwMajorVersion <= 5 && version.dwMinorVersion == 0)) {
    return;
  }
  std::vector<win::BYTE> buffer(kLcdLevelBufferBytes, 0);
  win::DWORD size = kLcdLevelBufferBytes;
  if (LcdQuery(win::IOCTL_VIDEO_QUERY_SUPPORTED_BRIGHTNESS, buffer.data(), &size) == win::FALSE) {
    return;
  }
  supportedLevelCount_ = size;
  levels_ = std::move(buffer);
  levels_.resize(size);
}

win::BOOL CKelvoLCDDrv::LcdQuery(win::DWORD code, void* buffer, win::DWORD* size) {
  const bool output = code == win::IOCTL_VIDEO_QUERY_SUPPORTED_BRIGHTNESS ||
                      code == win::IOCTL_VIDEO_QUERY_DISPLAY_BRIGHTNESS;
  const bool input = code == win::IOCTL_VIDEO_SET_DISPLAY_BRIGHTNESS;
  if ((!output && !input) || size == nullptr) return win::FALSE;
  // The capacity is saved before *size is cleared, so a failure from here on leaves 0 there. An
  // unknown code has returned earlier and leaves *size untouched.
  const win::DWORD bufferBytes = *size;
  *size = 0;
  win::HANDLE device = win::CreateFile(win::kLcdDevice, win::GENERIC_READ,
                                       win::FILE_SHARE_READ | win::FILE_SHARE_WRITE, nullptr,
                                       win::OPEN_EXISTING, 0, nullptr);
  if (device == win::INVALID_HANDLE_VALUE) return win::FALSE;
  win::DWORD returned = 0;
  const win::BOOL ok =
      output
          ? win::DeviceIoControl(device, code, nullptr, 0, buffer, bufferBytes, &returned, nullptr)
          : win::DeviceIoControl(device, code, buffer, bufferBytes, nullptr, 0, &returned, nullptr);
  if (ok != win::FALSE) *size = returned;
  win::CloseHandle(device);
  return ok;
}

// ---- CKelvoExtDllAtm ---------------------------------------------------------------------------

CKelvoExtDllAtm::CKelvoExtDllAtm()
    : firmware_(std::make_unique<CKelvoExtDllOlpwr>(InstallFolder())) {
  status_ = 3;
}

win::DWORD CKelvoExtDllAtm::Call(const char* name) const {
  if (module_ == nullptr) return 0;
  const auto fn = reinterpret_cast<win::AtmCallFn>(win::GetProcAddress(module_, name));
  return fn != nullptr ? fn() : 0;
}

win::DWORD CKelvoExtDllAtm::IsCapable() {
  if (initialised_ != 0) return ReadDataDword("AdvancedATMIsCapable", 0) != 0 ? 1 : 0;
  if (module_ == nullptr) {
    const std::string path = InstallFolderFile(InstallFolder(), win::kAtmLibrary);
    if (!path.empty()) module_ = win::LoadLibrary(path.c_str());
  }
  win::DWORD result = 3;
  if (firmware_->IsUefi() == 0 && module_ != nullptr) {
    const auto start = reinterpret_cast<win::AtmCallFn>(win::GetProcAddress(module_, "ATM_Start"));
    result = start != nullptr ? start() : 3;
  }
  initialised_ = 1;
  const win::DWORD capable = result == 0 ? 1 : 0;
  WriteDataDword("AdvancedATMIsCapable", capable);
  return capable;
}

win::DWORD CKelvoExtDllAtm::Enable() {
  if (initialised_ == 0) return 1;
  if (ReadDataDword("AdvancedATMIsCapable", 0) == 0) return 0;
  // Written before the call, so it records the request whatever the library then answers.
  WriteDataDword("AdvancedATMIsEnabled", 1);
  return Call("ATM_EnableFeature");
}

win::DWORD CKelvoExtDllAtm::Disable() {
  if (initialised_ == 0) return 1;
  if (ReadDataDword("AdvancedATMIsCapable", 0) == 0) return 0;
  WriteDataDword("AdvancedATMIsEnabled", 0);
  return Call("ATM_DisableFeature");
}

// Only a value of 100 may trigger the first probe. Another value before that does nothing, as the
// feature was not started and there is nothing to switch off.
void CKelvoExtDllAtm::OnThermalValue(win::DWORD value) {
  if (value == 100) {
    if (initialised_ == 0) IsCapable();
    if (ReadDataDword("AdvancedATMIsCapable", 0) != 0) Enable();
  } else if (initialised_ != 0 && ReadDataDword("AdvancedATMIsCapable", 0) != 0) {
    Disable();
  }
}

CKelvoExtDllAtm& GetAtmBinding() {
  return win::ProcessSingleton<CKelvoExtDllAtm>();
}

// ---- CKelvoExtDllNvapi -------------------------------------------------------------------------

CKelvoExtDllNvapi::CKelvoExtDllNvapi() {
  status_ = 3;
  // The interface library loads "nvapi.dll" from the system folder it checked, never by a bare
  // name from the search order.
  const std::string path = SystemLibraryPath(win::kNvapiLibrary);
  if (path.empty() || win::GetFileAttributes(path.c_str()) == win::INVALID_FILE_ATTRIBUTES) return;
  module_ = win::LoadLibrary(path.c_str());
  if (module_ == nullptr) return;
  // Resolve is called directly because Function answers null until available_ is set, which
  // happens only after initialisation succeeds.
  const auto initialize = reinterpret_cast<win::NvapiCallFn>(Resolve(win::kNvapiInitializeId));
  if (initialize != nullptr && initialize() == win::kNvapiOk) {
    available_ = 1;
    status_ = 0;
  } else {
    win::FreeLibrary(module_);
    module_ = nullptr;
  }
}

// The unload call pairs with a successful initialise, so it is skipped when that did not happen.
CKelvoExtDllNvapi::~CKelvoExtDllNvapi() {
  if (available_ == 0) return;
  if (const auto unload = reinterpret_cast<win::NvapiCallFn>(Function(win::kNvapiUnloadId))) {
    unload();
  }
}

void* CKelvoExtDllNvapi::Function(win::DWORD interfaceId) const {
  return available_ != 0 ? Resolve(interfaceId) : nullptr;
}

void* CKelvoExtDllNvapi::Resolve(win::DWORD interfaceId) const {
  if (module_ == nullptr) return nullptr;
  const auto query = reinterpret_cast<win::NvapiQueryInterfaceFn>(
      win::GetProcAddress(module_, win::kNvapiQueryInterface));
  return query != nullptr ? query(interfaceId) : nullptr;
}

CKelvoExtDllNvapi& GetNvapiBinding() {
  return win::ProcessSingleton<CKelvoExtDllNvapi>();
}
