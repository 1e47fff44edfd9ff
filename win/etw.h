// Event Tracing for Windows, the writing side: a provider registers, writes events and
// unregisters. Writing an event of a provider that a service names as its start trigger starts
// that service.
#pragma once

#include "win/types.h"

namespace win {

using REGHANDLE = ULONGLONG;

struct EVENT_DESCRIPTOR {
  WORD Id = 0;
  BYTE Version = 0;
  BYTE Channel = 0;
  BYTE Level = 0;
  BYTE Opcode = 0;
  WORD Task = 0;
  ULONGLONG Keyword = 0;
};

// ERROR_INVALID_PARAMETER for a null provider or handle pointer. The enable callback is not
// supported: pass null.
ULONG EventRegister(const GUID* providerId, void* enableCallback, void* callbackContext,
                    REGHANDLE* regHandle);
// Events carry no data here: `userDataCount` must be 0. ERROR_INVALID_HANDLE for a handle that
// is not registered.
ULONG EventWrite(REGHANDLE regHandle, const EVENT_DESCRIPTOR* descriptor, ULONG userDataCount,
                 void* userData);
ULONG EventUnregister(REGHANDLE regHandle);

}  // namespace win
