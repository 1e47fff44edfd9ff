// The binding of the maker's firmware interface library "DOVUZ32E.DLL", loaded by full path
// from a folder (the product's install folder). Every entry point is resolved by name at the
// moment of its call; while the library or the entry is missing a call answers 3.
#pragma once

#include <string>

#include "powerscheme/kelvo_ext_dll.h"
#include "win/firmware.h"
#include "win/types.h"

// The status of a call that could not be made: no library, or no such entry.
inline constexpr win::DWORD kFirmwareUnavailable = 3;

class CKelvoExtDllOlpwr : public CKelvoExtDll {
 public:
  // Loads folder + "\DOVUZ32E.DLL". Without a folder (the install folder is not set), or from one
  // that another account could have filled (see InstallFolderFile), nothing is loaded. A failed
  // load leaves the binding without a module.
  explicit CKelvoExtDllOlpwr(const std::string& folder);
  ~CKelvoExtDllOlpwr() override = default;

  const std::string& folder() const { return folder_; }

  // One call of an entry taking a record: its 16-bit status, or 3 when it cannot be made.
  win::DWORD CallRecord(const char* name, void* record) const;
  // Entries that fill one or two 32-bit values.
  win::DWORD CallValue(const char* name, win::DWORD* value) const;
  win::DWORD CallPair(const char* name, win::DWORD* first, win::DWORD* second) const;

  // Up to five attempts, 20 ms apart after each failure; the last status.
  win::DWORD GetLcdBrightnessStatus(void* record) const;
  win::DWORD SetLcdBrightnessStatus(void* record) const;
  // Bit 0: sound control; bit 1: lid-close beep supported by firmware and machine. A stored
  // beep state that differs from the firmware's is handed to the DBC service.
  win::DWORD GetSoundCapability() const;
  // Bits 0-2: the three fan capabilities; 0 without fan control.
  win::DWORD GetFanCapability() const;
  // The firmware's fan mode plus 1 (1-3); 0 on failure or an unknown mode.
  win::DWORD GetFanMode() const;
  // Mode 1-4 (sent as 0-3); the status.
  win::DWORD SetCpuPerformanceMode(win::DWORD mode) const;
  win::DWORD GetAirplaneMode() const;
  // The status of the change; 0 also when the firmware has no airplane-mode control.
  win::DWORD SetAirplaneMode(win::DWORD on) const;
  // The library's answer; 3 when it cannot be asked.
  win::DWORD IsUefi() const;

 private:
  template <class Fn>
  Fn Entry(const char* name) const {
    if (module_ == nullptr) return nullptr;
    return reinterpret_cast<Fn>(win::GetProcAddress(module_, name));
  }
  win::DWORD Attempts(const char* name, void* record) const;

  std::string folder_;
};

// "CapaLidBeep" of the maker's power-management key; 0 when missing.
win::DWORD ReadLidBeepCapability();
// "Status" in section "LidCloseBeep" of "Lidbeep.ini" in the folder; 0 when missing or not to be
// used (see InstallFolderFile).
win::DWORD ReadLidBeepIniState(const std::string& folder);
