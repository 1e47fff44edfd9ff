/*
 * Works out three of the four conditions behind Available() and leaves serviceCapable alone. Init
 * fills the process-wide CIPMInfo from the driver, and CheckBayDrive tests the informationWord
 * stored there, so Init has to run first: until then the word is 0 and the bay branch is skipped.
 * ReadImageState needs only the registry.
 */
#include "devices/auto_odd_disabling_config.h"

#include <string>
#include <vector>

#include "devices/swapnook_drive.h"
#include "kelvo/config_keys.h"
#include "kelvo/zentra_pm_drv.h"
#include "win/process.h"
#include "win/registry.h"

namespace {

constexpr const char* kSetupStateKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Setup\\State";
constexpr win::DWORD kImageStateBytes = 520;

// The bay-record request into the process's reply; whether it succeeded.
bool QueryBayRecord(CIPMInfo& info) {
  CKelvoZentraPMDrv driver;
  info.queryInput = kZpmBayRecordInput;
  return DriverQuery32(&info.queryInput, info.queryReply.data()) != win::FALSE;
}

}  // namespace

CIPMInfo& CIPMInfo::Instance() {
  return win::ProcessSingleton<CIPMInfo>();
}

win::DWORD CAutoOddDisablingConfig::Init() {
  CIPMInfo& info = CIPMInfo::Instance();
  {
    CKelvoZentraPMDrv driver;
    DriverQuery(kZpmQueryInformation, 0, &info.informationWord);
  }
  // The && keeps a failed request from being judged by bytes left in queryReply. With byte 1 =
  // 0x05 the mask leaves 0x04 and the result is 1; with 0x01 it is 0.
  driverCapable = QueryBayRecord(info) && (info.queryReply[1] & kBayReplyAutoDisable) != 0 ? 1 : 0;
  const win::DWORD nls = IsNlsMode();
  if (nls != 0) driverCapable = 1;
  return nls;
}

void CAutoOddDisablingConfig::ReadImageState() {
  win::ScopedKey key;
  if (key.Open(win::HKEY_LOCAL_MACHINE, kSetupStateKey, win::KEY_READ) !=
      static_cast<win::LSTATUS>(win::ERROR_SUCCESS)) {
    return;
  }
  // Read whatever its type; the text ends at its first zero character within the buffer.
  std::vector<char16_t> text(kImageStateBytes / 2 + 1, u'\0');
  win::DWORD size = kImageStateBytes;
  if (win::RegQueryValueEx(key.Get(), "ImageState", nullptr, nullptr,
                           reinterpret_cast<win::BYTE*>(text.data()),
                           &size) != static_cast<win::LSTATUS>(win::ERROR_SUCCESS)) {
    return;
  }
  // size now counts bytes: the 20 characters of the expected text plus a terminator are 42, so
  // size / 2 is 21 and the scan stops at 20.
  std::size_t length = 0;
  while (length < size / 2 && text[length] != u'\0') ++length;
  if (win::Utf16ToUtf8(std::u16string_view(text.data(), length)) == "IMAGE_STATE_COMPLETE") {
    imageComplete = 1;
  }
}

win::DWORD CAutoOddDisablingConfig::CheckBayDrive() {
  CIPMInfo& info = CIPMInfo::Instance();
  if ((info.informationWord & kIpmSwappableBay) != 0) {
    // The drive decides only after a good reply with bit 0x1 set; a failed request counts the bay
    // as ready.
    if (QueryBayRecord(info) && (info.queryReply[1] & kBayReplyConsultDrive) != 0) {
      CSwapnookDrive drive;
      bayReady = drive.IsDrivePresent();
    } else {
      bayReady = 1;
    }
  }
  const win::DWORD nls = IsNlsMode();
  if (nls != 0) bayReady = 1;
  return nls;
}
