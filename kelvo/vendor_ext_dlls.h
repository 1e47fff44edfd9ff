// The Kelvo control's bindings of the vendor pieces besides the firmware library: Intel's
// processor performance library, the panel's refresh-rate capability, the LCD driver, the
// thermal library "ATM.DLL" and NVIDIA's NVAPI. Each loads or opens its piece on demand and
// answers "not available" (mode 0, count 0, flag 0, result 0) while the piece is missing.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kelvo/kelvo_ext_dll_olpwr.h"
#include "powerscheme/kelvo_ext_dll.h"
#include "powersettings/display_accessor.h"
#include "win/types.h"
#include "win/vendor.h"

// "PRPCUI.DLL": the processor speed preferences of "SOFTWARE\INTEL\PRPC".
class CKelvoExtDllGSV : public CKelvoExtDll {
 public:
  // Loads the library from the system folder and keeps it when the key's "Flags" enables it.
  CKelvoExtDllGSV();

  // 0 none, 1 one flag bit per power line, 2 two bits per power line.
  win::DWORD mode() const { return mode_; }
  // The preference (1-4) of a power line (1 AC, 0 battery); 0 without the library or value.
  win::DWORD GetPreference(win::DWORD index) const;
  // Stores one or both preferences and has the library apply them; 1 on success.
  win::DWORD SetPreference(win::DWORD index, win::DWORD value) const;
  win::DWORD SetPreferences(win::DWORD acValue, win::DWORD batteryValue) const;

 private:
  // Writes the codes of the given lines (mask of 1 battery, 2 AC) into "SystemPrefs".
  win::DWORD Store(unsigned lines, win::DWORD acValue, win::DWORD batteryValue) const;
  win::DWORD mode_ = 0;
};

inline constexpr win::DWORD kPrpcModeNone = 0;
inline constexpr win::DWORD kPrpcModeFlagBit = 1;
inline constexpr win::DWORD kPrpcModeTwoBits = 2;

// The built-in panel's refresh-rate switching: which of 60, 50 and 40 Hz it offers.
class CKelvoExtDllOEMDsp : public CKelvoExtDll {
 public:
  explicit CKelvoExtDllOEMDsp(win::DWORD unused = 0);

  win::DWORD capabilities() const { return capabilities_; }
  const RefreshRates& refreshRates() const { return rates_; }
  // Flags 1, 2, 4 for the rates present, in record order; both 0 unless two rates exist.
  win::DWORD refreshModeCount() const { return refreshModeCount_; }
  win::DWORD refreshModeFlags() const { return refreshModeFlags_; }
  CDisplayAccessor& accessor() { return *accessor_; }

 private:
  win::DWORD capabilities_ = 0;
  RefreshRates rates_;
  win::DWORD refreshModeCount_ = 0;
  win::DWORD refreshModeFlags_ = 0;
  std::unique_ptr<CDisplayAccessor> accessor_;
};

// The display driver's brightness levels through "\\.\LCD".
class CKelvoLCDDrv {
 public:
  CKelvoLCDDrv();
  virtual ~CKelvoLCDDrv() = default;
  CKelvoLCDDrv(const CKelvoLCDDrv&) = delete;
  CKelvoLCDDrv& operator=(const CKelvoLCDDrv&) = delete;

  // Levels the driver supports (one byte each); 0 without the driver.
  win::DWORD supportedLevelCount() const { return supportedLevelCount_; }
  const std::vector<win::BYTE>& levels() const { return levels_; }

  // One request: the two queries fill `buffer` (`*size` bytes), the set request sends it.
  // `*size` becomes the bytes returned (0 on failure). Any other code: 0.
  static win::BOOL LcdQuery(win::DWORD code, void* buffer, win::DWORD* size);

 private:
  win::DWORD supportedLevelCount_ = 0;
  std::vector<win::BYTE> levels_;  // empty when no buffer is held
};

inline constexpr win::DWORD kLcdLevelBufferBytes = 1024;

// "ATM.DLL" in the product's install folder; one per process.
class CKelvoExtDllAtm : public CKelvoExtDll {
 public:
  CKelvoExtDllAtm();

  // Whether the thermal feature runs; "ATM_Start" runs at most once per process.
  win::DWORD IsCapable();
  // The library's answer, 0 without the export; 1 before IsCapable ran, 0 when not capable.
  win::DWORD Enable();
  win::DWORD Disable();
  // The thermal scheme item's value: 100 switches the feature on, anything else off.
  void OnThermalValue(win::DWORD value);

  win::DWORD initialised() const { return initialised_; }

 private:
  win::DWORD Call(const char* name) const;
  win::DWORD initialised_ = 0;
  std::unique_ptr<CKelvoExtDllOlpwr> firmware_;
};
CKelvoExtDllAtm& GetAtmBinding();

// NVIDIA's NVAPI from "nvapi.dll" in the system folder; one per process.
class CKelvoExtDllNvapi : public CKelvoExtDll {
 public:
  CKelvoExtDllNvapi();
  ~CKelvoExtDllNvapi() override;

  // 1 when the library was found and initialised.
  win::DWORD available() const { return available_; }
  // The function behind an interface id; null while not available.
  void* Function(win::DWORD interfaceId) const;

 private:
  void* Resolve(win::DWORD interfaceId) const;
  win::DWORD available_ = 0;
};
CKelvoExtDllNvapi& GetNvapiBinding();
