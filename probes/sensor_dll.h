// The maker's shock-protection library "Sensor.dll", bound at run time from the system folder.
#pragma once

#include "win/modules.h"
#include "win/types.h"

inline constexpr const char* kSensorDllName = "Sensor.dll";

class CSensorDll {
 public:
  CSensorDll();  // binds the library
  virtual ~CSensorDll();
  CSensorDll(const CSensorDll&) = delete;
  CSensorDll& operator=(const CSensorDll&) = delete;

  // 1 when the library and all eight of its entry points were found.
  win::DWORD bound = 0;
};

// The process's binding, made at first use.
CSensorDll& GetSensorDll();

// True when shock protection is active now. Uses the process's binding as it stands.
bool IsShocksafeEnabled();
