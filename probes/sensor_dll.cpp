#include "probes/sensor_dll.h"

#include <array>
#include <mutex>

#include "probes/brisken_config.h"
#include "win/powrprof.h"
#include "win/process.h"

namespace {

// The library's calling convention is not fixed by its maker's notes; its exports are taken as
// standard calls, the convention of the maker's other libraries (the firmware interface
// library, the event logger, the product library's entries).
using GetShockStatusFn = win::BOOL(QV_WINAPI*)(win::DWORD* status);

constexpr std::array<const char*, 8> kRequiredExports = {
    "ShockproofGetShockStatus", "ShockproofControl",        "ShockproofGetAccelerometerData",
    "ShockproofSetAutoDisable", "ShockproofGetAutoDisable", "ShockproofInformPMevent",
    "ShockproofTaskComplete",   "ShockproofGetVersion"};

// The process-wide binding state: the module and the entry points found.
struct SensorBinding {
  std::mutex mu;
  win::HMODULE module = nullptr;
  std::array<win::FARPROC, kRequiredExports.size()> procs{};
};

SensorBinding& Binding() {
  return win::ProcessSingleton<SensorBinding>();
}

}  // namespace

CSensorDll::CSensorDll() {
  SensorBinding& binding = Binding();
  std::lock_guard lock(binding.mu);
  // A copy some other component already loaded is not ours to bind or unload.
  if (win::GetModuleHandle(kSensorDllName) != nullptr) return;
  // The system folder only: a library of this name elsewhere on the search path is not the
  // maker's.
  binding.module = win::LoadLibraryEx(kSensorDllName, nullptr, win::LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (binding.module == nullptr) return;
  bool all = true;
  for (std::size_t i = 0; i < kRequiredExports.size(); ++i) {
    binding.procs[i] = win::GetProcAddress(binding.module, kRequiredExports[i]);
    all = all && binding.procs[i] != nullptr;
  }
  if (all) {
    bound = 1;
  } else {
    CBriskenLogger::Instance().Write("Load Sensor Dll Failed", 0, true);
  }
}

CSensorDll::~CSensorDll() {
  if (bound == 0) return;
  SensorBinding& binding = Binding();
  std::lock_guard lock(binding.mu);
  if (binding.module != nullptr) win::FreeLibrary(binding.module);
  binding.module = nullptr;
  binding.procs.fill(nullptr);
}

CSensorDll& GetSensorDll() {
  return win::ProcessSingleton<CSensorDll>();
}

bool IsShocksafeEnabled() {
  GetShockStatusFn getStatus = nullptr;
  {
    SensorBinding& binding = Binding();
    std::lock_guard lock(binding.mu);
    if (binding.module == nullptr || binding.procs[0] == nullptr) return false;
    getStatus = reinterpret_cast<GetShockStatusFn>(binding.procs[0]);
  }
  win::DWORD status = 0;
  if (getStatus(&status) == win::FALSE) return false;
  return status != 8 && status != 9 && status != 10;
}
