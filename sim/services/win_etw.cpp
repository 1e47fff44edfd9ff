// win/etw.h on the simulated machine.
#include "sim/kernel/faults.h"
#include "sim/kernel/machine.h"
#include "sim/services/etw.h"
#include "win/error.h"
#include "win/etw.h"

namespace win {

ULONG EventRegister(const GUID* providerId, void* enableCallback, void*, REGHANDLE* regHandle) {
  if (providerId == nullptr || regHandle == nullptr || enableCallback != nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  if (auto e = sim::Fault("EventRegister", [&] { return GuidToString(*providerId); })) return *e;
  return sim::Machine::Current().Area<sim::Etw>().Register(*providerId, *regHandle);
}

ULONG EventWrite(REGHANDLE regHandle, const EVENT_DESCRIPTOR* descriptor, ULONG userDataCount,
                 void* userData) {
  // Only events without a payload pass: both the count and the data pointer must be zero, so Write
  // needs nothing but the descriptor. A refused call returns before the fault check.
  if (descriptor == nullptr || userDataCount != 0 || userData != nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  if (auto e = sim::Fault("EventWrite")) return *e;
  return sim::Machine::Current().Area<sim::Etw>().Write(regHandle, *descriptor);
}

ULONG EventUnregister(REGHANDLE regHandle) {
  if (auto e = sim::Fault("EventUnregister")) return *e;
  return sim::Machine::Current().Area<sim::Etw>().Unregister(regHandle);
}

}  // namespace win
