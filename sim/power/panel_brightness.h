// The brightness of the built-in panel as the machine shows it. On Windows 7 and later Windows
// drives it from the display-brightness setting of the active power scheme, for the current
// power source (mains when the source is unknown); on older systems a panel whose display driver
// offers WMI's monitor brightness classes holds its own percentage, and otherwise the firmware
// holds it as a level of its own.
//
// machine.ini:
//   [panel]
//   wmi = 1                  ; the panel offers root\wmi "WmiMonitorBrightness" and
//                            ; "WmiMonitorBrightnessMethods" (0, or no section: it does not)
//   levels = 0,10,20,...,100 ; its brightness levels in percent, ascending (at most 101; may be
//                            ; empty)
//   brightness = 40          ; its brightness in percent (the setting holds it on Windows 7 and
//                            ; later)
//   instance = DISPLAY\LGD05E5\4&1a2b3c4d&0&UID265988_0   ; the WMI instance name
//
// WmiSetBrightness(Timeout, Brightness) takes the highest level at or below Brightness (the
// lowest level below them all); Brightness above 100 or a panel without levels fails the call.
// On Windows 7 and later it writes the active scheme's setting for the current power source.
// Every enumeration of the two classes and every method call is recorded as a library call of
// "root\wmi".
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "win/types.h"

namespace sim {

class Machine;
class Ini;

struct PanelBrightness {
  enum class Source {
    Scheme,    // a percentage of the active scheme
    Wmi,       // the panel's own percentage, set through WMI
    Firmware,  // a firmware level
  };
  Source source = Source::Scheme;
  win::DWORD value = 0;
};

// Nothing when no source can say (no scheme value, no WMI panel, no firmware library or
// control).
std::optional<PanelBrightness> CurrentPanelBrightness(Machine& machine);
// The panel's brightness and where it comes from, with the scheme's values for both power
// sources, the WMI panel's state and the firmware's level.
std::string DumpBrightness(Machine& machine);

inline constexpr const char* kWmiBrightnessClass = "WmiMonitorBrightness";
inline constexpr const char* kWmiBrightnessMethodsClass = "WmiMonitorBrightnessMethods";
inline constexpr const char* kWmiSetBrightness = "WmiSetBrightness";

// The panel's WMI brightness (control side).
class PanelWmiBrightness {
 public:
  explicit PanelWmiBrightness(Machine& machine);
  PanelWmiBrightness(const PanelWmiBrightness&) = delete;
  PanelWmiBrightness& operator=(const PanelWmiBrightness&) = delete;

  static constexpr std::size_t kLevelsMax = 101;
  static constexpr const char* kDefaultInstance = "DISPLAY\\LGD05E5\\4&1a2b3c4d&0&UID265988_0";

  // Offers the classes with these levels (ascending percentages, at most kLevelsMax of them, each
  // at most 100) and this brightness; false, changing nothing, for levels that are not so.
  bool Enable(std::vector<std::uint8_t> levels, win::DWORD percent,
              std::string instance = kDefaultInstance);
  void Disable();
  bool Enabled() const;
  std::vector<std::uint8_t> Levels() const;
  std::string InstanceName() const;
  // The brightness the classes report: the scheme's value on Windows 7 and later (when it has
  // one), else the panel's own.
  win::DWORD Current() const;
  // The panel's own percentage, set as WmiSetBrightness sets it (the level at or below it).
  bool SetOwn(win::DWORD percent);
  win::DWORD Own() const;

  // Profile: the [panel] section of machine.ini.
  bool LoadIni(const Ini& ini, std::string& error);
  void SaveIni(Ini& ini) const;

 private:
  void Register();
  // The level a percentage comes to: the highest at or below it, else the lowest.
  static std::uint8_t Snap(const std::vector<std::uint8_t>& levels, win::DWORD percent);

  Machine& machine_;
  mutable std::mutex mu_;
  bool enabled_ = false;
  std::vector<std::uint8_t> levels_;
  win::DWORD own_ = 0;
  std::string instance_ = kDefaultInstance;
};

}  // namespace sim
