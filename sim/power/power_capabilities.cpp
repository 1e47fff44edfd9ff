/*
 * Loads and saves the connected-standby switch as a profile section, where an absent section
 * leaves the switch as it is and an off switch is not written at all.
 */
#include "sim/power/power_capabilities.h"

#include "sim/kernel/machine.h"
#include "sim/profiles/ini.h"

namespace sim {

bool PowerCapabilities::LoadIni(const Ini& ini, std::string& error) {
  const IniSection* section = ini.Find("capabilities");
  if (section == nullptr) return true;
  for (const IniEntry& entry : section->entries) {
    if (IEquals(entry.key, "connected_standby")) {
      bool on = false;
      if (!IniBool(ini, entry, on, error)) return false;
      SetConnectedStandby(on);
    } else {
      // Entries before this one stay applied although the load fails.
      error = IniError(ini, entry.line,
                       "unknown key '" + entry.key + "' in [capabilities] (connected_standby)");
      return false;
    }
  }
  return true;
}

void PowerCapabilities::SaveIni(Ini& ini) const {
  if (!ConnectedStandby()) return;
  ini.Add("capabilities").Set("connected_standby", "1");
}

}  // namespace sim
