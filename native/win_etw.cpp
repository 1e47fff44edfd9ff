// Event Tracing for Windows over the Win32 API (advapi32).
#include "win/etw.h"

#include "native/boundary.h"
// boundary.h brings <windows.h>; the event-provider functions have their own header.
#include <evntprov.h>

namespace win {

using native::ToNative;

// Registers an event provider, writes events that consist of a descriptor alone, and ends the
// registration. The handle that EventRegister stores goes to EventWrite and at last to
// EventUnregister. Each call returns its Win32 status directly.
ULONG EventRegister(const GUID* providerId, void* enableCallback, void* callbackContext,
                    REGHANDLE* regHandle) {
  // A callback is refused rather than silently dropped, because the system call below passes none.
  if (providerId == nullptr || regHandle == nullptr || enableCallback != nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  const ::GUID provider = ToNative(*providerId);
  ::REGHANDLE handle = 0;
  const ::ULONG status = ::EventRegister(&provider, nullptr, callbackContext, &handle);
  // On failure the caller's handle keeps its earlier value, so the status must be tested before
  // the handle is used.
  if (status == ERROR_SUCCESS) *regHandle = handle;
  return status;
}

ULONG EventWrite(REGHANDLE regHandle, const EVENT_DESCRIPTOR* descriptor, ULONG userDataCount,
                 void* userData) {
  if (descriptor == nullptr || userDataCount != 0 || userData != nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  ::EVENT_DESCRIPTOR real{};
  real.Id = descriptor->Id;
  real.Version = descriptor->Version;
  real.Channel = descriptor->Channel;
  real.Level = descriptor->Level;
  real.Opcode = descriptor->Opcode;
  real.Task = descriptor->Task;
  real.Keyword = descriptor->Keyword;
  return ::EventWrite(regHandle, &real, 0, nullptr);
}

ULONG EventUnregister(REGHANDLE regHandle) {
  return ::EventUnregister(regHandle);
}

}  // namespace win
