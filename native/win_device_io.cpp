// Device I/O over the Win32 API: one synchronous control request per call.
#include "win/device_io.h"

#include "native/boundary.h"

namespace win {

BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, const void* inBuffer, DWORD inBufferSize,
                     void* outBuffer, DWORD outBufferSize, DWORD* bytesReturned, void* overlapped) {
  if (bytesReturned != nullptr) *bytesReturned = 0;
  if ((inBuffer == nullptr && inBufferSize != 0) || (outBuffer == nullptr && outBufferSize != 0)) {
    ::SetLastError(ERROR_NOACCESS);
    return 0;
  }
  if (bytesReturned == nullptr && overlapped == nullptr) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Requests are synchronous in this layer: the caller's overlapped record is not handed on.
  ::DWORD returned = 0;
  const ::BOOL ok =
      ::DeviceIoControl(native::ToNative(device), ioControlCode, const_cast<void*>(inBuffer),
                        inBufferSize, outBuffer, outBufferSize, &returned, nullptr);
  if (bytesReturned != nullptr && (ok || ::GetLastError() == ERROR_MORE_DATA)) {
    *bytesReturned = returned;
  }
  return ok;
}

}  // namespace win
