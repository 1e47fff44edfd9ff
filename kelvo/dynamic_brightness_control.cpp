/*
 * Talks to a Windows service that is started by writing an ETW event and takes its orders as
 * user-defined control codes. Both service calls open handles of their own and release them on
 * return, so just the page-out event and the found flag outlast a call. Sending a lid beep state
 * goes through the start-and-wait step first and can therefore block for several seconds.
 */
#include "kelvo/dynamic_brightness_control.h"

#include "probes/issc_config.h"
#include "win/etw.h"
#include "win/process.h"
#include "win/services.h"
#include "win/sync.h"

namespace {

constexpr win::DWORD kPollMs = 1000;
constexpr win::DWORD kNoProgressLimitMs = 3000;

// Closes the manager and service handles it holds.
struct ServiceHandles {
  // Null handles are skipped on destruction, so an early return releases exactly what was opened
  // by then, the service before its manager.
  win::SC_HANDLE manager = nullptr;
  win::SC_HANDLE service = nullptr;
  ~ServiceHandles() {
    if (service != nullptr) win::CloseServiceHandle(service);
    if (manager != nullptr) win::CloseServiceHandle(manager);
  }
};

bool Query(win::SC_HANDLE service, win::SERVICE_STATUS_PROCESS& status) {
  win::DWORD needed = 0;
  return win::QueryServiceStatusEx(service, win::SC_STATUS_PROCESS_INFO,
                                   reinterpret_cast<win::BYTE*>(&status), sizeof(status),
                                   &needed) != win::FALSE;
}

bool FireTrigger() {
  win::REGHANDLE handle = 0;
  if (win::EventRegister(&kDbcTriggerProvider, nullptr, nullptr, &handle) != win::ERROR_SUCCESS) {
    return false;
  }
  // The event carries no data and an all-zero descriptor; it is the provider it comes from that
  // starts the service.
  const win::EVENT_DESCRIPTOR descriptor{};
  const bool written = win::EventWrite(handle, &descriptor, 0, nullptr) == win::ERROR_SUCCESS;
  win::EventUnregister(handle);
  return written;
}

}  // namespace

CDynamicBrightnessControl::CDynamicBrightnessControl() {
  // Manual-reset and initially unsignalled. If the name already exists, this opens that event in
  // its present state.
  pageOutEvent_ = win::CreateEvent(nullptr, win::TRUE, win::FALSE, kPageOutDbcEventName);
}

CDynamicBrightnessControl::~CDynamicBrightnessControl() {
  if (pageOutEvent_ != nullptr) win::CloseHandle(pageOutEvent_);
}

win::DWORD CDynamicBrightnessControl::EnsureServiceRunning() {
  if (!IsWindows7OrLaterWorkstation()) return 1;
  ServiceHandles handles;
  handles.manager = win::OpenSCManager(nullptr, nullptr, win::SC_MANAGER_CONNECT);
  if (handles.manager == nullptr) return 0;
  handles.service = win::OpenService(handles.manager, kDbcServiceName, win::SERVICE_QUERY_STATUS);
  if (handles.service == nullptr) return 0;
  serviceFound_ = 1;

  win::SERVICE_STATUS_PROCESS status{};
  if (!Query(handles.service, status)) return 0;
  // Any other state, starting or paused included, counts as running and skips the trigger.
  if (status.dwCurrentState != win::SERVICE_STOPPED) return 1;

  if (!FireTrigger()) return 0;
  // Wait while the service makes progress; how the wait ends does not matter to the caller.
  win::DWORD lastCheckPoint = 0;
  win::DWORD sinceProgressMs = 0;
  while (Query(handles.service, status) && status.dwCurrentState != win::SERVICE_RUNNING) {
    // Only a checkpoint above the highest seen so far restarts the clock. Without one the sum goes
    // 1000, 2000, 3000, 4000, and the loop ends after the fourth sleep, as 3000 is not yet above
    // the limit.
    if (status.dwCheckPoint > lastCheckPoint) {
      lastCheckPoint = status.dwCheckPoint;
      sinceProgressMs = 0;
    } else if (sinceProgressMs > kNoProgressLimitMs) {
      break;
    }
    win::Sleep(kPollMs);
    sinceProgressMs += kPollMs;
  }
  return 1;
}

win::DWORD CDynamicBrightnessControl::SendLidBeepState(win::DWORD state) {
  // The result can be ignored: if the service is missing, the open below fails and gives 0.
  EnsureServiceRunning();
  ServiceHandles handles;
  handles.manager = win::OpenSCManager(nullptr, nullptr,
                                       win::SC_MANAGER_CONNECT | win::SC_MANAGER_ENUMERATE_SERVICE |
                                           win::SC_MANAGER_QUERY_LOCK_STATUS);
  if (handles.manager == nullptr) return 0;
  handles.service =
      win::OpenService(handles.manager, kDbcServiceName, win::SERVICE_USER_DEFINED_CONTROL);
  if (handles.service == nullptr) return 0;
  win::SERVICE_STATUS ignored{};
  win::ControlService(handles.service, state != 0 ? kDbcControlLidBeepOn : kDbcControlLidBeepOff,
                      &ignored);
  return 1;
}

CDynamicBrightnessControl& GetDynamicBrightnessControl() {
  return win::ProcessSingleton<CDynamicBrightnessControl>();
}
