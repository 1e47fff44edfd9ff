// The maker's power interface kernel driver, installed as the service "OLPWRIF": created (or
// reconfigured) and started, or stopped and removed.
#include <cctype>
#include <string>

#include "setupaide/logger.h"
#include "setupaide/setupaide.h"
#include "win/process.h"
#include "win/services.h"
#include "win/sync.h"

namespace setupaide {

namespace {

constexpr const char* kServiceName = "OLPWRIF";
// Ten polls one second apart bound the wait for a stopping driver to about ten seconds.
constexpr int kStopPollsMax = 10;
constexpr win::DWORD kStopPollIntervalMs = 1000;

// Compares the whole text: "amd64" matches "AMD64", "AMD6" fails at index 4 because a has run out,
// and "AMD64x" fails at the end because i is 5 while the size is 6. The casts to unsigned char are
// needed because tolower is undefined for negative values.
bool EqualsNoCase(const std::string& a, const char* b) {
  std::size_t i = 0;
  for (; b[i] != '\0'; ++i) {
    if (i >= a.size() || std::tolower(static_cast<unsigned char>(a[i])) !=
                             std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return i == a.size();
}

// Returns 1 when the driver runs at the end and 0 otherwise; the number in each failure message
// tells which step gave up. An existing service is pointed at driverPath, so an upgrade needs no
// removal first.
int CreateStartService(const char* driverPath) {
  win::ScopedServiceHandle manager(
      win::OpenSCManager(nullptr, nullptr, win::SC_MANAGER_ALL_ACCESS));
  if (!manager.IsValid()) {
    SETAIDE_LOG(kLevelFailure, "[SETAIDE]-CreateStartService return false (1)");
    return 0;
  }
  win::ScopedServiceHandle service(
      win::OpenService(manager.Get(), kServiceName, win::SERVICE_ALL_ACCESS));
  if (service.IsValid()) {
    win::ChangeServiceConfig(service.Get(), win::SERVICE_KERNEL_DRIVER, win::SERVICE_SYSTEM_START,
                             win::SERVICE_ERROR_NORMAL, driverPath, nullptr, nullptr, nullptr,
                             nullptr, nullptr, "");
  } else {
    service.Reset(win::CreateService(manager.Get(), kServiceName, "", win::SERVICE_ALL_ACCESS,
                                     win::SERVICE_KERNEL_DRIVER, win::SERVICE_SYSTEM_START,
                                     win::SERVICE_ERROR_NORMAL, driverPath, nullptr, nullptr,
                                     nullptr, nullptr, nullptr));
    if (!service.IsValid()) {
      SETAIDE_LOG(kLevelFailure, "[SETAIDE]-CreateStartService return false (2)");
      return 0;
    }
  }
  // A driver that is already running counts as success. GetLastError must be read right after
  // StartService, before a logging call can replace the value.
  if (win::StartService(service.Get(), 0, nullptr) ||
      win::GetLastError() == win::ERROR_SERVICE_ALREADY_RUNNING) {
    SETAIDE_LOG(kLevelResult, "[SETAIDE]-CreateStartService success.");
    return 1;
  }
  SETAIDE_LOG(kLevelFailure, "[SETAIDE]-CreateStartService return false (3)");
  return 0;
}

}  // namespace

}  // namespace setupaide

extern "C" {

int StartOlpwrSys() {
  using namespace setupaide;
  char buffer[64] = {};
  // Windows sets this variable for 32-bit processes on 64-bit Windows. When it is absent, no
  // driver is installed and the result stays 0. A length of 64 or more is the size needed, not
  // text in the buffer.
  const win::DWORD length =
      win::GetEnvironmentVariable("PROCESSOR_ARCHITEW6432", buffer, sizeof buffer);
  int result = 0;
  if (length > 0 && length < sizeof buffer) {
    const std::string architecture(buffer, length);
    if (EqualsNoCase(architecture, "AMD64")) {
      result = CreateStartService("System32\\drivers\\Olpwr64v.sys");
    } else if (EqualsNoCase(architecture, "X86")) {
      result = CreateStartService("System32\\drivers\\Olpwr32v.sys");
    } else {
      SETAIDE_LOG(kLevelResult,
                  "[SETAIDE]-StartOlpwrSys Not x86 or x64 machine. will not install Olpwrif");
      // Separates an unsupported processor from 0, which stands for a failed or skipped
      // installation.
      return -2;
    }
  }
  SETAIDE_LOG(kLevelResult, "[SETAIDE]-StartOlpwrSys return %d", result);
  return result;
}

win::DWORD RemoveOlpwrSys() {
  using namespace setupaide;
  win::DWORD result = 0;
  win::ScopedServiceHandle manager(
      win::OpenSCManager(nullptr, nullptr, win::SC_MANAGER_CREATE_SERVICE));
  if (!manager.IsValid()) {
    SETAIDE_LOG(kLevelFailure, "[SETAIDE]-StopRemoveService return false (4)");
  } else {
    win::ScopedServiceHandle service(
        win::OpenService(manager.Get(), kServiceName, win::SERVICE_ALL_ACCESS));
    // A service that is not installed skips this block and still ends in result 1.
    if (service.IsValid()) {
      win::SERVICE_STATUS status{};
      if (win::ControlService(service.Get(), win::SERVICE_CONTROL_STOP, &status)) {
        // Stopping is asynchronous. The loop ends as soon as the state is no longer pending or
        // cannot be read; after the tenth poll the removal goes on regardless.
        for (int poll = 0; poll < kStopPollsMax; ++poll) {
          if (!win::QueryServiceStatus(service.Get(), &status) ||
              status.dwCurrentState != win::SERVICE_STOP_PENDING) {
            break;
          }
          win::Sleep(kStopPollIntervalMs);
        }
      }
      win::ControlService(service.Get(), win::SERVICE_CONTROL_STOP, &status);
      win::DeleteService(service.Get());
    }
    manager.Reset();
    SETAIDE_LOG(kLevelResult, "[SETAIDE]-StopRemoveService success.");
    result = 1;
  }
  SETAIDE_LOG(kLevelResult, "[SETAIDE]-RemoveOlpwrSys return %d", static_cast<int>(result));
  return result;
}

}  // extern "C"
