/*
 * Gathers the machine facts Brisken depends on, decides whether it is enabled, and maintains the
 * carried lid actions under kBriskenKey. IsBriskenEnabled is a query that can also clear the
 * stored flag, and ApplyGlobalPolicy asks it before touching any lid action. Each carried action
 * is written through one helper, which keeps a combined do-nothing flag in step. The logger and
 * the action object are shared process-wide through their accessors, and the action object owns
 * the events and the timer.
 */
#include "probes/brisken_config.h"

#include <cstdio>

#include "kelvo/config_keys.h"
#include "powersettings/advanced_settings.h"
#include "probes/issc_config.h"
#include "probes/sensor_dll.h"
#include "probes/zentra_pm_svc.h"
#include "win/files.h"
#include "win/process.h"
#include "win/registry.h"

namespace {

// The view picks the 32-bit or 64-bit side of the registry. A key that exists but cannot be opened
// for reading counts as absent.
bool KeyOpens(const char* path, win::DWORD view) {
  win::HKEY key = nullptr;
  if (win::RegOpenKeyEx(win::HKEY_LOCAL_MACHINE, path, 0, win::KEY_READ | view, &key) !=
      win::ERROR_SUCCESS) {
    return false;
  }
  win::RegCloseKey(key);
  return true;
}

// Writes one carried action and recomputes "IsOrigLidCloseDoNothing" from the index just
// written and the other carried action as stored.
void WritePostCarryAction(const char* name, win::DWORD index, const char* otherName) {
  WriteConfigDword(kBriskenKey, name, index);
  // The flag needs both lines at index 0: writing 0 while the other holds 0 gives 1, while the
  // other holding 2 gives 0. An other action that was never stored counts as 0.
  const win::DWORD flag = index == 0 && ReadConfigDword(kBriskenKey, otherName, 0) == 0 ? 1 : 0;
  if (WriteConfigDword(kBriskenKey, "IsOrigLidCloseDoNothing", flag) == 0) {
    CBriskenLogger::Instance().Write("Writing registry for IsOrigLidCloseDoNothing", flag, true);
  }
}

}  // namespace

// In NLS mode the first four facts are reported as 1 without probing; only the drive check still
// reads the machine.
void CBriskenConfig::Collect() {
  const bool nls = IsNlsMode() != 0;

  connectionManagerInstalled = nls || KeyOpens(kLinkhavenInstallKey, win::KEY_WOW64_32KEY) ||
                                       KeyOpens(kLinkhavenInstallKey, win::KEY_WOW64_64KEY)
                                   ? 1
                                   : 0;

  shockProtectionInstalled = nls ? 1 : GetSensorDll().bound;

  driverPresent = 0;
  if (nls) {
    driverPresent = 1;
  } else {
    // Being able to open the device is the whole test; the scoped handle closes it again at the
    // end of the block.
    win::ScopedHandle device(win::CreateFile(kZentraPmDevice, win::GENERIC_READ,
                                             win::FILE_SHARE_READ, nullptr, win::OPEN_EXISTING, 0,
                                             nullptr));
    driverPresent = device.IsValid() ? 1 : 0;
  }

  if (nls) {
    zentraPmBriskenCapable = 1;
  } else {
    CKelvoZentraPMSvc zentra;
    const ZentraPMFlags capability = zentra.ReadCapability();
    // Both capability bits are required, so bit4 alone gives 0.
    zentraPmBriskenCapable = capability.bit4 != 0 && capability.bit5 != 0 ? 1 : 0;
  }

  ReadSsd();
}

void CBriskenConfig::ReadSsd() {
  // Cleared first, so a missing key or value reads as not an SSD.
  firstDriveIsSsd = 0;
  win::HKEY key = nullptr;
  if (win::RegOpenKeyEx(win::HKEY_LOCAL_MACHINE, kQuivelSetupKey, 0,
                        win::KEY_READ | win::KEY_WOW64_64KEY, &key) != win::ERROR_SUCCESS) {
    return;
  }
  win::DWORD value = 0;
  win::DWORD size = sizeof value;
  if (win::RegQueryValueEx(key, "PhisicalDrive0IsSSD", nullptr, nullptr,
                           reinterpret_cast<win::BYTE*>(&value), &size) == win::ERROR_SUCCESS) {
    firstDriveIsSsd = value;
  }
  win::RegCloseKey(key);
}

// An enabled flag stands if the first drive is an SSD, Shocksafe is enabled or DisabledShocksafe
// is nonzero. Otherwise the flag is stored as 0, and later calls see it off. With EnableBrisken 1
// and the other three all 0, the call writes 0 and returns 0.
win::DWORD CBriskenConfig::IsBriskenEnabled() {
  const win::DWORD enabled = ReadConfigDword(kBriskenKey, "EnableBrisken", 0);
  // Read again on each call, so the answer does not depend on Collect having run.
  ReadSsd();
  if (enabled == 0 || firstDriveIsSsd != 0) return enabled;
  GetSensorDll();
  if (IsShocksafeEnabled()) return enabled;
  if (ReadConfigDword(kBriskenKey, "DisabledShocksafe", 0) != 0) return enabled;
  WriteConfigDword(kBriskenKey, "EnableBrisken", 0);
  return 0;
}

// Carries over only action 0 and, when iFFS is enabled, the iFFS action. For other actions the
// carried value stays as it was.
void CBriskenConfig::ApplyGlobalPolicy(const win::GLOBAL_POWER_POLICY& policy) {
  if (IsBriskenEnabled() == 0) return;
  const auto ac = static_cast<win::DWORD>(policy.user.LidCloseAc.Action);
  const auto dc = static_cast<win::DWORD>(policy.user.LidCloseDc.Action);
  if (ac == 0) WritePostCarryActionAC(0);
  if (dc == 0) WritePostCarryActionDC(0);
  if (GetIFFSConfig().enabled == 0) return;
  CAdvancedSettings settings;
  settings.BindToBriskenScheme();
  CLidCloseActionPowerSetting& lid = settings.GetPowerButtonAndLid().lidClose;
  win::DWORD iffsIndex = 0;
  // Without an iFFS item in the list, index 0 is carried instead.
  if (!lid.FindIndexByValue(kLidActionIffs, iffsIndex)) iffsIndex = 0;
  if (ac == kLidActionIffs) {
    // The lid setting gets index 0 while the carried value keeps the iFFS choice. The carried
    // value must be written second: a redirected lid write would store its 0 in that same place.
    lid.WriteAC(0);
    WritePostCarryActionAC(iffsIndex);
  }
  if (dc == kLidActionIffs) {
    lid.WriteDC(0);
    WritePostCarryActionDC(iffsIndex);
  }
}

std::string ReadChangedPowerScheme() {
  return ReadConfigString(kBriskenKey, "ChangedPowerScheme", std::string());
}

// The value names must match those CLidCloseActionPowerSetting::GetItem reads.
void WritePostCarryActionAC(win::DWORD index) {
  WritePostCarryAction("PostCarryactionAC", index, "PostCarryActionDC");
}

void WritePostCarryActionDC(win::DWORD index) {
  WritePostCarryAction("PostCarryActionDC", index, "PostCarryactionAC");
}

// ---- Debug console ----------------------------------------------------------------------------

CBriskenLogger::CBriskenLogger() : debug_(ReadConfigDword(kBriskenDebugKey, "Debug", 0)) {}

// The debug setting is read in the constructor, so an existing instance does not notice a later
// change.
CBriskenLogger& CBriskenLogger::Instance() {
  return win::ProcessSingleton<CBriskenLogger>();
}

void CBriskenLogger::Write(const char* message, win::DWORD value, bool toConsole) {
  // Only the exact value 1 turns logging on; other nonzero values keep it silent.
  if (debug_ != 1) return;
  win::ScopedHandle mutex(win::CreateMutex(nullptr, win::FALSE, nullptr));
  const bool locked =
      mutex.IsValid() && win::WaitForSingleObject(mutex.Get(), win::INFINITE) != win::WAIT_FAILED;
  // The console is opened on the first message that wants it. The opened mark is set only once the
  // output handle is usable, so a failed attempt is repeated with the next message.
  if (!consoleOpened_ && toConsole) {
    win::AllocConsole();
    output_ = win::GetStdHandle(win::STD_OUTPUT_HANDLE);
    if (output_ != nullptr && output_ != win::INVALID_HANDLE_VALUE) {
      consoleOpened_ = true;
      win::SetConsoleScreenBufferSize(output_, win::COORD{150, 100});
    }
  }
  if (toConsole && consoleOpened_) {
    win::SYSTEMTIME now;
    win::GetLocalTime(&now);
    char line[256] = {};
    const int length =
        std::snprintf(line, sizeof line, "%02d-%02d-%04d  %02d:%02d:%02d   %s  %d\n", now.wMonth,
                      now.wDay, now.wYear, now.wHour, now.wMinute, now.wSecond,
                      message != nullptr ? message : "", static_cast<int>(value));
    if (length > 0) {
      // snprintf returns the length the full text would have had. A 300-character line is
      // therefore cut to 255, what the buffer holds before its terminator.
      const auto count = static_cast<win::DWORD>(
          static_cast<std::size_t>(length) < sizeof line ? length : sizeof line - 1);
      win::DWORD written = 0;
      win::WriteConsole(output_, line, count, &written, nullptr);
      win::FlushConsoleInputBuffer(win::GetStdHandle(win::STD_INPUT_HANDLE));
    }
  }
  if (locked) win::ReleaseMutex(mutex.Get());
}

// ---- Dummy desktop and the action ---------------------------------------------------------------

CDummyDesktop::CDummyDesktop()
    : desktop_(
          win::CreateDesktop(kDummyDesktopName, nullptr, nullptr, 0, win::GENERIC_ALL, nullptr)) {
  // The buffer is zeroed and its size passed one short, so the name is terminated in any case.
  char name[129] = {};
  win::DWORD needed = 0;
  if (win::GetUserObjectInformation(win::GetThreadDesktop(win::GetCurrentThreadId()), win::UOI_NAME,
                                    name, sizeof name - 1, &needed) != win::FALSE) {
    previousName_ = name;
  }
}

CDummyDesktop::~CDummyDesktop() {
  if (desktop_ != nullptr) win::CloseDesktop(desktop_);
}

namespace {

// Manual reset and initially unsignalled: once set, the event stays set until it is reset. A name
// already in use opens the existing event, while null makes an unnamed one.
win::HANDLE ManualEvent(const char* name) {
  return win::CreateEvent(nullptr, win::TRUE, win::FALSE, name);
}

}  // namespace

// The stop and wake events are unnamed and stay private to this object; the four named ones can be
// opened by other processes. The timer resets itself after releasing a waiter.
CBriskenAction::CBriskenAction()
    : stopEvent_(ManualEvent(nullptr)),
      wakeEvent_(ManualEvent(nullptr)),
      terminateEvent_(ManualEvent("BriskenTerminate")),
      configChangeEvent_(ManualEvent("BriskenConfigChange")),
      disabledEvent_(ManualEvent("BriskenDisabledEvent")),
      acProfileChangeEvent_(ManualEvent("AcProfileChangeNotifyEvent")),
      timer_(win::CreateWaitableTimer(nullptr, win::FALSE, nullptr)) {}

CBriskenAction::~CBriskenAction() {
  // Stop is signalled while the handle is still open, before the members are destroyed.
  if (stopEvent_.IsValid()) win::SetEvent(stopEvent_.Get());
  timer_.Reset();
  // The desktop and the events go with the members.
}

CBriskenAction& GetBriskenAction() {
  return win::ProcessSingleton<CBriskenAction>();
}
