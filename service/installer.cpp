#include "service/installer.h"

#include <string>

#include <algorithm>

#include "engine/quivel_logger.h"
#include "engine/security_software.h"
#include "kelvo/config_keys.h"
#include "service/os_version.h"
#include "service/quivel_srv_app.h"
#include "win/files.h"
#include "win/process.h"
#include "win/registry.h"
#include "win/security.h"
#include "win/services.h"
#include "win/sync.h"

namespace {

// The full path of the running program; false with the last error when it cannot be had.
bool ModulePath(std::string& path) {
  char buffer[win::MAX_PATH] = {};
  const win::DWORD length = win::GetModuleFileName(nullptr, buffer, win::MAX_PATH);
  // GetModuleFileName returns the buffer size when it had to cut the path, so a length of MAX_PATH
  // is a failure although it is not zero. The last error is set by hand in that case; a zero
  // length keeps the error of the call itself.
  if (length == 0 || length >= win::MAX_PATH) {
    if (length != 0) win::SetLastError(win::ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  path.assign(buffer, length);
  return true;
}

// Replaces the program's file name by the driver's: C:\Varnel\QuivelSrv.exe gives
// C:\Varnel\Quivel.sys. An empty result means the program's own path could not be had, and
// InstallDriver treats it like a missing file.
std::string DriverPath() {
  std::string path;
  if (!ModulePath(path)) return {};
  const std::size_t slash = path.find_last_of('\\');
  const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash);
  return folder + "\\" + kQuivelDriverFile;
}

win::SC_HANDLE OpenManager() {
  return win::OpenSCManager(nullptr, nullptr, win::SC_MANAGER_ALL_ACCESS);
}

// Opens the manager and the service "Varnel Quivel" with full access; each failure is logged
// with the same text, as the service's removal, start and stop report it.
bool OpenQuivelService(win::ScopedServiceHandle& manager, win::ScopedServiceHandle& service) {
  // Both handles belong to the caller and close with its scope, also when only the manager could
  // be opened.
  manager.Reset(OpenManager());
  if (!manager.IsValid()) {
    QUIVEL_LOG(0, "OpenSCManager failed: 0x%08x\n", win::GetLastError());
    return false;
  }
  service.Reset(win::OpenService(manager.Get(), kQuivelServiceName, win::SERVICE_ALL_ACCESS));
  if (!service.IsValid()) {
    QUIVEL_LOG(0, "OpenSCManager failed: 0x%08x\n", win::GetLastError());
    return false;
  }
  return true;
}

// Any value other than zero counts as enabled. Install and Uninstall both ask this before they
// touch the configuration.
bool IsFeatureEnabled() {
  return ReadConfigDword(kQuivelSettingsKey, "IsEnabled", 1) != 0;
}

}  // namespace

// Fails when the service is already registered, because CreateService refuses a name that exists;
// unlike InstallDriver, it does not fall back to the existing entry.
bool InstallService() {
  QUIVEL_LOG(1, "InstallMyService start");
  if (!IsSupportedWindows()) {
    QUIVEL_LOG(0, "OS is not Windows 8 or later");
    win::WriteStdout("This program can install on Windows 8 or later\n");
    return false;
  }
  std::string path;
  if (!ModulePath(path)) {
    QUIVEL_LOG(0, "GetModuleFileName failed: 0x%08x", win::GetLastError());
    return false;
  }
  win::ScopedServiceHandle manager(OpenManager());
  if (!manager.IsValid()) {
    QUIVEL_LOG(0, "OpenSCManager failed: 0x%08x", win::GetLastError());
    return false;
  }
  // The service manager reads this value as a command line, so a path with a space, as under
  // Program Files, must be quoted or it could be split at the space.
  const std::string image = "\"" + path + "\"";
  win::ScopedServiceHandle service(win::CreateService(
      manager.Get(), kQuivelServiceName, kQuivelServiceDisplayName, win::SERVICE_ALL_ACCESS,
      win::SERVICE_WIN32_OWN_PROCESS, win::SERVICE_AUTO_START, win::SERVICE_ERROR_NORMAL,
      image.c_str(), nullptr, nullptr, nullptr, kQuivelServiceAccount, nullptr));
  if (!service.IsValid()) {
    QUIVEL_LOG(0, "CreateService failed: 0x%08x", win::GetLastError());
    return false;
  }
  // A failed start is logged but does not fail the installation: the service is registered for
  // automatic start and gets its next chance at boot.
  if (win::StartService(service.Get(), 0, nullptr) != win::FALSE) {
    QUIVEL_LOG(0, "StartService Success");
  } else {
    QUIVEL_LOG(0, "StartService failed 0x%08x", win::GetLastError());
  }
  service.Reset();
  manager.Reset();
  QUIVEL_LOG(0, "Quivel service was installed");
  return true;
}

namespace {

// The driver's list of security-software folders is written by the service at pre-shutdown,
// under the service's own account (LOCAL SERVICE), which may not write in the services
// database: the key is made here, while the installer is an administrator, with read and write
// access for that account (on this key only).
void PrepareQuivelList() {
  win::ScopedKey key;
  if (key.Create(win::HKEY_LOCAL_MACHINE, kQuivelListKey,
                 win::KEY_READ | win::KEY_WRITE | win::WRITE_DAC) !=
      static_cast<win::LSTATUS>(win::ERROR_SUCCESS)) {
    return;
  }
  win::SecurityDescriptor security;
  if (win::RegGetKeySecurity(key.Get(), win::DACL_SECURITY_INFORMATION, &security) !=
      static_cast<win::LSTATUS>(win::ERROR_SUCCESS)) {
    return;
  }
  const win::Ace grant{win::ACCESS_ALLOWED_ACE_TYPE,
                       win::OBJECT_INHERIT_ACE | win::CONTAINER_INHERIT_ACE,
                       win::KEY_READ | win::KEY_WRITE, "S-1-5-19"};
  // A key without a DACL is open to every account already.
  if (!security.daclPresent ||
      std::find(security.dacl.begin(), security.dacl.end(), grant) != security.dacl.end()) {
    return;
  }
  // The explicit entry goes first, before the ones the key inherits.
  win::SecurityDescriptor granted;
  granted.owner = security.owner;
  granted.daclPresent = true;
  granted.daclControl = security.daclControl;  // protected and auto-inherited as it was
  granted.dacl.reserve(security.dacl.size() + 1);
  granted.dacl.push_back(grant);
  for (const win::Ace& ace : security.dacl) granted.dacl.push_back(ace);
  win::RegSetKeySecurity(key.Get(), win::DACL_SECURITY_INFORMATION, &granted);
}

}  // namespace

// Can be repeated: an existing driver service is opened and reused, and a new one is created when
// the open fails. The file is checked first, so no entry is made for a driver that is not there.
bool InstallDriver() {
  const std::string driverPath = DriverPath();
  if (driverPath.empty() ||
      win::GetFileAttributes(driverPath.c_str()) == win::INVALID_FILE_ATTRIBUTES) {
    QUIVEL_LOG(1, "Quivel.sys is not found.");
    return false;
  }
  win::ScopedServiceHandle manager(OpenManager());
  if (!manager.IsValid()) {
    QUIVEL_LOG(0, "OpenSCManager failed 0x%08x", win::GetLastError());
    return false;
  }
  win::ScopedServiceHandle driver(
      win::OpenService(manager.Get(), kQuivelDriverName, win::SERVICE_ALL_ACCESS));
  if (!driver.IsValid()) {
    driver.Reset(win::CreateService(manager.Get(), kQuivelDriverName, "", win::SERVICE_ALL_ACCESS,
                                    win::SERVICE_KERNEL_DRIVER, win::SERVICE_SYSTEM_START,
                                    win::SERVICE_ERROR_NORMAL, driverPath.c_str(), nullptr, nullptr,
                                    nullptr, nullptr, nullptr));
    if (!driver.IsValid()) {
      // The error is saved before the manager closes, since closing a handle may overwrite the
      // last error.
      const win::DWORD error = win::GetLastError();
      manager.Reset();
      QUIVEL_LOG(0, "CreateService failed 0x%08x", error);
      return false;
    }
  }
  // Done for a new and for an existing driver service alike, and before the start, so the key is
  // prepared even when the start then fails.
  PrepareQuivelList();
  const bool started = win::StartService(driver.Get(), 0, nullptr) != win::FALSE;
  // Saved before the two handles close, for the test and the log line below.
  const win::DWORD error = started ? win::ERROR_SUCCESS : win::GetLastError();
  driver.Reset();
  manager.Reset();
  // A driver that is already running is the wanted result, so a second installation succeeds here.
  if (started || error == win::ERROR_SERVICE_ALREADY_RUNNING) {
    QUIVEL_LOG(0, "Quivel driver was installed");
    return true;
  }
  QUIVEL_LOG(0, "StartService failed 0x%08x", error);
  return false;
}

bool UninstallService() {
  QUIVEL_LOG(1, "UninstallMyService start");
  win::ScopedServiceHandle manager, service;
  if (!OpenQuivelService(manager, service)) return false;
  win::SERVICE_STATUS status;
  if (win::QueryServiceStatus(service.Get(), &status) == win::FALSE) {
    QUIVEL_LOG(0, "QueryServiceStatus failed: 0x%08x\n", win::GetLastError());
    return false;
  }
  // A stop request to a service that is not running fails, so it is sent only when the state is
  // something other than stopped.
  if (status.dwCurrentState != win::SERVICE_STOPPED) {
    if (win::ControlService(service.Get(), win::SERVICE_CONTROL_STOP, &status) == win::FALSE) {
      QUIVEL_LOG(0, "ControlService failed: 0x%08x\n", win::GetLastError());
      return false;
    }
    // Gives the service half a second to act on the stop request; the state is not queried again.
    win::Sleep(500);
  }
  // DeleteService marks the entry for deletion. It disappears once the service has stopped and the
  // open handles to it are closed, which is why both are released right after.
  if (win::DeleteService(service.Get()) == win::FALSE) {
    QUIVEL_LOG(0, "DeleteService failed: 0x%08x\n", win::GetLastError());
    return false;
  }
  service.Reset();
  manager.Reset();
  QUIVEL_LOG(0, "Quivel service was uninstalled");
  return true;
}

// Also called by InitService when the Windows version is not supported.
bool UninstallDriver() {
  win::ScopedServiceHandle manager(OpenManager());
  if (!manager.IsValid()) {
    QUIVEL_LOG(0, "OpenSCManager failed 0x%08x", win::GetLastError());
    return false;
  }
  win::ScopedServiceHandle driver(
      win::OpenService(manager.Get(), kQuivelDriverName, win::SERVICE_ALL_ACCESS));
  // A driver service that cannot be opened counts as already removed, so Uninstall can go on when
  // the driver was never installed.
  if (!driver.IsValid()) return true;

  win::SERVICE_STATUS status;
  if (win::ControlService(driver.Get(), win::SERVICE_CONTROL_STOP, &status) != win::FALSE) {
    // The driver gets at most 30 seconds to leave the stop-pending state.
    constexpr int kMaxPolls = 30;
    // The state is queried at polls 0 to 30 with a one-second sleep after each of the first 30.
    // The loop ends early when the state leaves stop-pending or the query fails.
    for (int polls = 0;; ++polls) {
      if (win::QueryServiceStatus(driver.Get(), &status) == win::FALSE) break;
      if (polls >= kMaxPolls) {
        QUIVEL_LOG(0, "Cannot stop my driver");
        break;
      }
      if (status.dwCurrentState != win::SERVICE_STOP_PENDING) break;
      win::Sleep(1000);
    }
  }
  // Reached whether or not the first request worked. Neither result is looked at, so deletion is
  // requested even for a driver that did not stop.
  win::ControlService(driver.Get(), win::SERVICE_CONTROL_STOP, &status);
  win::DeleteService(driver.Get());
  driver.Reset();
  QUIVEL_LOG(0, "Quivel driver was uninstalled");
  return true;
}

bool Install() {
  // The driver is not attempted when the service step fails, and the configuration is changed only
  // after both succeeded.
  if (!InstallService() || !InstallDriver()) return false;
  CQuivelSrvApp& app = GetApp();
  // The configuration pointer is null when its allocation failed, and the installation still
  // counts as done.
  if (app.config && app.config->IsSupported() && IsFeatureEnabled()) {
    app.config->SetEnabled(true);
  }
  return true;
}

bool Uninstall() {
  if (!UninstallService() || !UninstallDriver()) return false;
  // Hibernate again wherever a scheme still holds the do nothing the product wrote, whatever
  // "IsEnabled" says now: a feature switched off behind the service's back (with no watch
  // armed) left the schemes at do nothing, and without the product nothing would ever act on
  // a closed lid. What the user chose since stays.
  ReplaceLidAction(0, 2);
  return true;
}

bool StartQuivelService() {
  win::ScopedServiceHandle manager, service;
  if (!OpenQuivelService(manager, service)) return false;
  if (win::StartService(service.Get(), 0, nullptr) != win::FALSE) return true;
  // A service that is already running counts as started. The call does not wait for the running
  // state.
  return win::GetLastError() == win::ERROR_SERVICE_ALREADY_RUNNING;
}

bool StopQuivelService() {
  win::ScopedServiceHandle manager, service;
  if (!OpenQuivelService(manager, service)) return false;
  win::SERVICE_STATUS status;
  if (win::QueryServiceStatus(service.Get(), &status) == win::FALSE) {
    QUIVEL_LOG(0, "QueryServiceStatus failed: 0x%08x\n", win::GetLastError());
    return false;
  }
  // Nothing to do for a stopped service; a stop request to it would fail.
  if (status.dwCurrentState == win::SERVICE_STOPPED) return true;
  if (win::ControlService(service.Get(), win::SERVICE_CONTROL_STOP, &status) == win::FALSE) {
    QUIVEL_LOG(0, "ControlService failed: 0x%08x\n", win::GetLastError());
    return false;
  }
  // A short grace period only: true means the stop request was accepted, not that the stopped
  // state was seen.
  win::Sleep(500);
  return true;
}
