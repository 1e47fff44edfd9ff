#include "sim/power/panel_brightness.h"

#include "sim/kernel/machine.h"
#include "sim/power/power.h"
#include "sim/power/power_schemes.h"
#include "sim/substitutes/firmware.h"
#include "win/powrprof.h"

namespace sim {

namespace {

bool Windows7OrLater(const Machine& machine) {
  if (machine.os.platform != win::VER_PLATFORM_WIN32_NT) return false;
  if (machine.os.major > 6) return true;
  return machine.os.major == 6 && machine.os.minor >= 1 &&
         machine.os.productType == win::VER_NT_WORKSTATION;
}

std::optional<win::DWORD> SchemeValue(Machine& machine, bool ac) {
  auto& store = machine.Area<PowerSchemes>();
  win::GUID active{};
  if (store.GetActive(active) != win::ERROR_SUCCESS) return std::nullopt;
  win::DWORD value = 0;
  if (store.ReadIndex(ac, &active, &win::GUID_VIDEO_SUBGROUP,
                      &win::GUID_DEVICE_POWER_POLICY_VIDEO_BRIGHTNESS,
                      value) != win::ERROR_SUCCESS) {
    return std::nullopt;
  }
  return value;
}

std::optional<win::DWORD> FirmwareLevel(Machine& machine) {
  Firmware& firmware = machine.Area<Firmware>();
  if (!firmware.Installed() || firmware.Get("brightness").value_or(0) == 0) return std::nullopt;
  return firmware.Get("level");
}

std::string Text(const std::optional<win::DWORD>& value, const char* unit) {
  return value ? std::to_string(*value) + unit : std::string("none");
}

}  // namespace

std::optional<PanelBrightness> CurrentPanelBrightness(Machine& machine) {
  if (Windows7OrLater(machine)) {
    const bool ac = machine.power().AcLineStatus() != win::AC_LINE_OFFLINE;
    if (auto percent = SchemeValue(machine, ac)) return PanelBrightness{true, *percent};
    return std::nullopt;
  }
  if (auto level = FirmwareLevel(machine)) return PanelBrightness{false, *level};
  return std::nullopt;
}

std::string DumpBrightness(Machine& machine) {
  std::string text = "panel: ";
  const auto now = CurrentPanelBrightness(machine);
  if (!now) {
    text += "unknown\n";
  } else if (now->fromScheme) {
    text += std::to_string(now->value) + " % (the active scheme's setting)\n";
  } else {
    text += std::string("level ") + std::to_string(now->value) + " (the firmware's)\n";
  }
  text += std::string("scheme: ac ") + Text(SchemeValue(machine, true), " %") + ", dc " +
          Text(SchemeValue(machine, false), " %") + "\n";
  Firmware& firmware = machine.Area<Firmware>();
  text += "firmware: ";
  if (!firmware.Installed()) {
    text += "no library\n";
  } else {
    text += std::string("level ") + Text(FirmwareLevel(machine), "") + " of " +
            std::to_string(firmware.Get("levels").value_or(0)) + "\n";
  }
  return text;
}

}  // namespace sim
