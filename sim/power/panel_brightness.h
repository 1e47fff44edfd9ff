// The brightness of the built-in panel as the machine shows it. On Windows 7 and later Windows
// drives it from the display-brightness setting of the active power scheme, for the current
// power source (mains when the source is unknown); on older systems the firmware holds it as a
// level of its own.
#pragma once

#include <optional>
#include <string>

#include "win/types.h"

namespace sim {

class Machine;

struct PanelBrightness {
  bool fromScheme = false;  // true: a percentage of the active scheme; false: a firmware level
  win::DWORD value = 0;
};

// Nothing when neither source can say (no scheme value, no firmware library or control).
std::optional<PanelBrightness> CurrentPanelBrightness(Machine& machine);
// The panel's brightness and where it comes from, with the scheme's values for both power
// sources and the firmware's level.
std::string DumpBrightness(Machine& machine);

}  // namespace sim
