// Display accessors: which refresh rates the built-in display offers at its current resolution,
// and changing the rate. The factory makes the one accessor this system has, which works through
// the display-settings functions on the primary display.
#pragma once

#include <memory>

#include "powerscheme/kelvo_ext_dll.h"
#include "win/types.h"

// The refresh rates offered at the current resolution and colour depth: each byte is its rate
// when the display has it, else 0.
struct RefreshRates {
  win::BYTE hz60 = 0;
  win::BYTE hz50 = 0;
  win::BYTE hz40 = 0;
};

// Capability bit: the accessor can select the refresh rate.
inline constexpr win::DWORD kDisplayCapsRefreshRate = 4;

// Every operation answers a Windows error code, 0 for success.
class CDisplayAccessor : public CKelvoExtDll {
 public:
  virtual win::DWORD GetCapabilities(win::DWORD* capabilities) = 0;
  virtual win::DWORD GetRefreshRates(RefreshRates* rates) = 0;
  virtual win::DWORD GetRefreshRate(win::DWORD* hertz) = 0;
  virtual win::DWORD SetRefreshRate(win::DWORD hertz) = 0;
  // Further display operations other technologies may offer.
  virtual win::DWORD Reserved1(win::DWORD value) = 0;
  virtual win::DWORD Reserved2(win::DWORD value) = 0;
  virtual win::DWORD Reserved3(win::DWORD value) = 0;
  virtual win::DWORD Reserved4(win::DWORD value) = 0;
  virtual win::DWORD Reserved5(win::DWORD value) = 0;
};

// The primary display through EnumDisplaySettingsEx and ChangeDisplaySettingsEx; no library.
class CSingleModeAccessor : public CDisplayAccessor {
 public:
  CSingleModeAccessor();

  // Refresh-rate selection (kDisplayCapsRefreshRate).
  win::DWORD GetCapabilities(win::DWORD* capabilities) override;
  // The current mode's error when it cannot be read; the record is left as it was then.
  win::DWORD GetRefreshRates(RefreshRates* rates) override;
  win::DWORD GetRefreshRate(win::DWORD* hertz) override;
  // ERROR_NOT_SUPPORTED, with nothing changed, for a rate the display does not take at its
  // current resolution; otherwise the rate is applied and stored.
  win::DWORD SetRefreshRate(win::DWORD hertz) override;
  win::DWORD Reserved1(win::DWORD) override { return 0; }
  win::DWORD Reserved2(win::DWORD) override { return 0; }
  win::DWORD Reserved3(win::DWORD) override { return 0; }
  win::DWORD Reserved4(win::DWORD) override { return 0; }
  win::DWORD Reserved5(win::DWORD) override { return 0; }
};

class CDisplayAccessorFactory {
 public:
  std::unique_ptr<CDisplayAccessor> CreateAccessor() const;
};
