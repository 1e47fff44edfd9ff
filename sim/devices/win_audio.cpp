// The audio functions of the win/ layer, on the machine's audio area.
#include "sim/com/com.h"
#include "sim/devices/audio.h"
#include "sim/kernel/machine.h"
#include "win/audio.h"

namespace win {

HRESULT CreateDeviceEnumerator(DWORD clsContext, IMMDeviceEnumerator** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  sim::Machine& machine = sim::Machine::Current();
  const HRESULT hr = machine.com().RequireInitialized("CreateDeviceEnumerator");
  if (FAILED(hr)) return hr;
  return machine.Area<sim::Audio>().CreateEnumerator(clsContext, out);
}

}  // namespace win
