// The client of the product's "Kelvo DBC Service": it makes sure the service runs (starting it
// through its ETW trigger when it is stopped) and sends it the lid-close beep state. It owns
// the event "Global\KelvoPageOutDBCEvent" for the life of the process.
#pragma once

#include "win/types.h"

inline constexpr const char* kDbcServiceName = "Kelvo DBC Service";
inline constexpr const char* kPageOutDbcEventName = "Global\\KelvoPageOutDBCEvent";
// The provider whose event starts the service.
inline constexpr win::GUID kDbcTriggerProvider = {
    0x7CA88AE2, 0xF18D, 0x4A8F, {0x8B, 0x88, 0x28, 0xA1, 0x36, 0x44, 0xD8, 0x82}};
inline constexpr win::DWORD kDbcControlLidBeepOn = 0x88;
inline constexpr win::DWORD kDbcControlLidBeepOff = 0x9A;

class CDynamicBrightnessControl {
 public:
  CDynamicBrightnessControl();
  virtual ~CDynamicBrightnessControl();
  CDynamicBrightnessControl(const CDynamicBrightnessControl&) = delete;
  CDynamicBrightnessControl& operator=(const CDynamicBrightnessControl&) = delete;

  // 1 when the service runs (or the system is older than Windows 7), else 0. A stopped service
  // is started through its trigger and waited for while it makes progress.
  win::DWORD EnsureServiceRunning();
  // 1 when the control was sent (0x88 for a non-zero state, 0x9A for 0), 0 when the service
  // cannot be opened.
  win::DWORD SendLidBeepState(win::DWORD state);

  win::HANDLE pageOutEvent() const { return pageOutEvent_; }
  win::DWORD serviceFound() const { return serviceFound_; }

 private:
  win::HANDLE pageOutEvent_ = nullptr;
  win::DWORD serviceFound_ = 0;
};

CDynamicBrightnessControl& GetDynamicBrightnessControl();
