// Scenario commands of the firmware library and the panel's brightness.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "sim/power/panel_brightness.h"
#include "sim/substitutes/firmware.h"
#include "tools/simulator.h"

namespace tools {

namespace {

bool ParseValue(const std::string& text, DWORD& out) {
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (text.empty() || end == nullptr || *end != '\0' || v > 0xFFFFFFFFull) return false;
  out = static_cast<DWORD>(v);
  return true;
}

}  // namespace

bool Simulator::CmdFirmware(Args a) {
  auto& firmware = machine_->Area<sim::Firmware>();
  if ((a.size() == 1 || a.size() == 2) && a[0] == "install") {
    const std::string variant = a.size() == 2 ? a[1] : std::string(sim::kFirmwareLibrary);
    if (!firmware.Install(variant))
      return Bad(std::string("firmware install: no library build '") + variant + "'");
    return true;
  }
  if (a.size() == 1 && a[0] == "uninstall") {
    firmware.Uninstall();
    return true;
  }
  if (a.size() == 3 && a[0] == "set") {
    DWORD value = 0;
    if (!ParseValue(a[2], value))
      return Bad(std::string("firmware set: bad number '") + a[2] + "'");
    if (!firmware.Set(a[1], value))
      return Bad(std::string("firmware set: no firmware value '") + a[1] + "'");
    return true;
  }
  return Bad("usage: firmware install [BUILD] | firmware uninstall | firmware set NAME VALUE");
}

bool Simulator::CmdPanel(Args a) {
  auto& panel = machine_->Area<sim::PanelWmiBrightness>();
  if (a.size() == 2 && a[0] == "wmi" && a[1] == "off") {
    panel.Disable();
    return true;
  }
  if (a.size() == 3 && a[0] == "wmi") {
    std::vector<std::uint8_t> levels;
    if (a[1] != "none") {
      std::size_t start = 0;
      while (start <= a[1].size()) {
        std::size_t comma = a[1].find(',', start);
        if (comma == std::string::npos) comma = a[1].size();
        DWORD level = 0;
        if (!ParseValue(a[1].substr(start, comma - start), level) || level > 100)
          return Bad(std::string("panel wmi: bad levels '") + a[1] + "'");
        levels.push_back(static_cast<std::uint8_t>(level));
        start = comma + 1;
      }
    }
    DWORD percent = 0;
    if (!ParseValue(a[2], percent) || percent > 100)
      return Bad(std::string("panel wmi: bad brightness '") + a[2] + "'");
    if (!panel.Enable(std::move(levels), percent))
      return Bad(std::string("panel wmi: the levels must ascend, at most ") +
                 std::to_string(sim::PanelWmiBrightness::kLevelsMax) + " of them");
    return true;
  }
  if (a.size() == 2 && a[0] == "brightness") {
    DWORD percent = 0;
    if (!ParseValue(a[1], percent) || !panel.Enabled() || !panel.SetOwn(percent))
      return Bad(std::string("panel brightness: no WMI panel with levels, or a bad percentage '") +
                 a[1] + "'");
    return true;
  }
  return Bad("usage: panel wmi LEVELS BRIGHTNESS | panel wmi off | panel brightness PERCENT");
}

bool Simulator::DumpKelvo(Args a) {
  if (a.size() == 1 && a[0] == "firmware") {
    Note(machine_->Area<sim::Firmware>().Dump());
    return true;
  }
  if (a.size() == 1 && a[0] == "brightness") {
    Note(sim::DumpBrightness(*machine_));
    return true;
  }
  return false;
}

bool Simulator::ExpectKelvo(Args a) {
  if (a.empty() || a[0] != "brightness") return false;
  DWORD want = 0;
  if (a.size() != 2 || !ParseValue(a[1], want)) {
    Bad("usage: expect brightness N");
    return true;
  }
  const auto now = sim::CurrentPanelBrightness(*machine_);
  if (!now) {
    Fail("the panel's brightness is unknown");
  } else if (now->value != want) {
    Fail(std::string("the panel's brightness is ") + std::to_string(now->value) + ", not " + a[1]);
  }
  return true;
}

}  // namespace tools
