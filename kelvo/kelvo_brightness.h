// Brightness back ends of the built-in panel: the active power scheme's display-brightness
// setting (Windows 7 and later), WMI's monitor brightness classes, or the firmware library's
// brightness calls. Each answers in levels (steps); the factory picks one per brightness item.
#pragma once

#include <memory>

#include "kelvo/kelvo_ext_dll_olpwr.h"
#include "win/types.h"

class CKelvoBrightness {
 public:
  CKelvoBrightness() = default;
  virtual ~CKelvoBrightness() = default;
  CKelvoBrightness(const CKelvoBrightness&) = delete;
  CKelvoBrightness& operator=(const CKelvoBrightness&) = delete;

  // 0: no levels.
  virtual win::DWORD GetLevelCount() = 0;
  virtual win::DWORD GetLevel(win::DWORD* level) = 0;
  virtual win::DWORD SetLevel(win::DWORD level) = 0;
};

// The display-brightness setting of the active scheme, on the side of the current power
// source; a write is applied by activating the scheme again.
class CKelvoOSBrightness : public CKelvoBrightness {
 public:
  win::DWORD GetLevelCount() override;
  win::DWORD GetLevel(win::DWORD* level) override;
  win::DWORD SetLevel(win::DWORD level) override;
};

// The firmware library in the product's install folder.
class CKelvoSmapiBrightness : public CKelvoBrightness {
 public:
  CKelvoSmapiBrightness();
  // The firmware's level count (read once per process, at most 100) plus 1; 1 when it cannot
  // be read.
  win::DWORD GetLevelCount() override;
  win::DWORD GetLevel(win::DWORD* level) override;
  win::DWORD SetLevel(win::DWORD level) override;

 private:
  CKelvoExtDllOlpwr firmware_;
};

// WMI's monitor brightness classes in root\wmi ("WmiMonitorBrightness" and
// "WmiMonitorBrightnessMethods"): the display's own levels, read and set as percentages that a
// brightness changer translates. Any COM failure makes an operation answer 0.
class CKelvoWmiBrightness : public CKelvoBrightness {
 public:
  // The display's "Levels" when it offers the brightness methods, else 0.
  win::DWORD GetLevelCount() override;
  win::DWORD GetLevel(win::DWORD* level) override;
  // No call when the display is at that level already.
  win::DWORD SetLevel(win::DWORD level) override;
};

// Windows 7 and later workstations: the scheme's setting; older systems: WMI when the display
// offers as many levels as the firmware back end has, else the firmware.
std::unique_ptr<CKelvoBrightness> CreateBrightnessBackEnd();
