/*
 * Works out how bright the laptop panel is and offers that value, with a method to change it, as
 * WMI classes under root\wmi. On Windows 7 or later the active power scheme holds the brightness;
 * before that it comes from the panel's own WMI value or, failing that, from the firmware. LoadIni
 * feeds Enable, which stores the settings and then registers two providers whose callbacks look
 * the panel up again when WMI calls them. The settings are shared between those callbacks and the
 * control side, so mu_ guards them. Levels must be in ascending order before they are stored,
 * because Snap depends on it.
 */
#include "sim/power/panel_brightness.h"

#include <algorithm>
#include <charconv>

#include "sim/com/wmi.h"
#include "sim/kernel/machine.h"
#include "sim/modules/modules.h"
#include "sim/power/power.h"
#include "sim/power/power_schemes.h"
#include "sim/profiles/ini.h"
#include "sim/substitutes/firmware.h"
#include "win/powrprof.h"
#include "win/wmi.h"

namespace sim {

namespace {

// Version 6.0 fails and 6.1 passes, the latter as a workstation; a major version above 6 is
// accepted without looking at the product type.
bool Windows7OrLater(const Machine& machine) {
  if (machine.os.platform != win::VER_PLATFORM_WIN32_NT) return false;
  if (machine.os.major > 6) return true;
  return machine.os.major == 6 && machine.os.minor >= 1 &&
         machine.os.productType == win::VER_NT_WORKSTATION;
}

constexpr const char* kWmiNamespace = "root\\wmi";

// Only an explicit offline status counts as battery, so an unknown status selects the mains
// setting.
bool OnMains(Machine& machine) {
  return machine.power().AcLineStatus() != win::AC_LINE_OFFLINE;
}

// Reads the active scheme's brightness for mains or battery. Having no active scheme and failing
// to read the setting both give nullopt, so callers cannot tell the two apart.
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

// A missing "brightness" entry counts as 0, which means no level. The result can still be empty
// when the library has no "level" entry.
std::optional<win::DWORD> FirmwareLevel(Machine& machine) {
  Firmware& firmware = machine.Area<Firmware>();
  if (!firmware.Installed() || firmware.Get("brightness").value_or(0) == 0) return std::nullopt;
  return firmware.Get("level");
}

std::string Text(const std::optional<win::DWORD>& value, const char* unit) {
  return value ? std::to_string(*value) + unit : std::string("none");
}

}  // namespace

// The sources are tried in a fixed order and the first that applies wins. The value's unit depends
// on the source: a percentage for Scheme and Wmi, a raw level for Firmware.
std::optional<PanelBrightness> CurrentPanelBrightness(Machine& machine) {
  using Source = PanelBrightness::Source;
  if (Windows7OrLater(machine)) {
    if (auto percent = SchemeValue(machine, OnMains(machine))) {
      return PanelBrightness{Source::Scheme, *percent};
    }
    // There is no fallback to the WMI or firmware value here, unlike PanelWmiBrightness::Current,
    // which returns the panel's own value when the scheme gives none.
    return std::nullopt;
  }
  auto& wmi = machine.Area<PanelWmiBrightness>();
  if (wmi.Enabled()) return PanelBrightness{Source::Wmi, wmi.Own()};
  if (auto level = FirmwareLevel(machine)) return PanelBrightness{Source::Firmware, *level};
  return std::nullopt;
}

// Shows every source next to the one in effect, so a disagreement between them is visible. The
// values are read one after another under separate locks, so a change made meanwhile can show in
// one line and not in another.
std::string DumpBrightness(Machine& machine) {
  std::string text = "panel: ";
  const auto now = CurrentPanelBrightness(machine);
  if (!now) {
    text += "unknown\n";
  } else if (now->source == PanelBrightness::Source::Scheme) {
    text += std::to_string(now->value) + " % (the active scheme's setting)\n";
  } else if (now->source == PanelBrightness::Source::Wmi) {
    text += std::to_string(now->value) + " % (the panel's, through WMI)\n";
  } else {
    text += std::string("level ") + std::to_string(now->value) + " (the firmware's)\n";
  }
  text += std::string("scheme: ac ") + Text(SchemeValue(machine, true), " %") + ", dc " +
          Text(SchemeValue(machine, false), " %") + "\n";
  auto& wmi = machine.Area<PanelWmiBrightness>();
  text += "wmi: ";
  if (!wmi.Enabled()) {
    text += "no brightness classes\n";
  } else {
    std::string levels;
    for (const auto level : wmi.Levels()) {
      if (!levels.empty()) levels += ",";
      levels += std::to_string(level);
    }
    text +=
        std::to_string(wmi.Current()) + " %, levels " + (levels.empty() ? "none" : levels) + "\n";
  }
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

// ---- The panel's WMI brightness --------------------------------------------------------------

PanelWmiBrightness::PanelWmiBrightness(Machine& machine) : machine_(machine) {}

// Checks everything before touching the state, so a refused call leaves the earlier settings in
// place. Levels must rise strictly, so 0,50,50 is refused; an empty list is allowed and keeps
// percent as given.
bool PanelWmiBrightness::Enable(std::vector<std::uint8_t> levels, win::DWORD percent,
                                std::string instance) {
  if (levels.size() > kLevelsMax || percent > 100 || instance.empty()) return false;
  for (std::size_t i = 0; i < levels.size(); ++i) {
    if (levels[i] > 100 || (i != 0 && levels[i] <= levels[i - 1])) return false;
  }
  {
    std::lock_guard lock(mu_);
    enabled_ = true;
    // Must come before the move on the next line, which empties levels.
    own_ = levels.empty() ? percent : Snap(levels, percent);
    levels_ = std::move(levels);
    instance_ = std::move(instance);
  }
  // Called after the lock is released, because Register takes mu_ itself when registration fails.
  // It reports that failure by clearing enabled_, which is why the result is read back through
  // Enabled.
  Register();
  return Enabled();
}

// Clears only the flag; levels, brightness and instance name stay stored. The lock is dropped
// before calling into Wmi, whose provider callbacks lock mu_ through the accessors.
void PanelWmiBrightness::Disable() {
  {
    std::lock_guard lock(mu_);
    enabled_ = false;
  }
  auto& wmi = machine_.Area<Wmi>();
  wmi.UnregisterProvider(kWmiNamespace, kWmiBrightnessClass);
  wmi.UnregisterProvider(kWmiNamespace, kWmiBrightnessMethodsClass);
}

bool PanelWmiBrightness::Enabled() const {
  std::lock_guard lock(mu_);
  return enabled_;
}

// Returns a copy, so callers can walk the list without holding the lock.
std::vector<std::uint8_t> PanelWmiBrightness::Levels() const {
  std::lock_guard lock(mu_);
  return levels_;
}

std::string PanelWmiBrightness::InstanceName() const {
  std::lock_guard lock(mu_);
  return instance_;
}

win::DWORD PanelWmiBrightness::Own() const {
  std::lock_guard lock(mu_);
  return own_;
}

// The percentage WMI reports: the scheme's where it applies and can be read, otherwise the panel's
// own.
win::DWORD PanelWmiBrightness::Current() const {
  if (Windows7OrLater(machine_)) {
    if (auto percent = SchemeValue(machine_, OnMains(machine_))) return *percent;
  }
  return Own();
}

// Refuses when there are no levels, since Snap needs at least one. The stored value may be lower
// than the one asked for.
bool PanelWmiBrightness::SetOwn(win::DWORD percent) {
  std::lock_guard lock(mu_);
  if (percent > 100 || levels_.empty()) return false;
  own_ = Snap(levels_, percent);
  return true;
}

// Picks the highest level not above percent, or the lowest level when all are above it. With
// levels 20,40,60, a request for 50 gives 40 and one for 10 gives 20. Needs a non-empty ascending
// list.
std::uint8_t PanelWmiBrightness::Snap(const std::vector<std::uint8_t>& levels, win::DWORD percent) {
  std::uint8_t chosen = levels.front();
  for (const auto level : levels) {
    if (level <= percent) chosen = level;
  }
  return chosen;
}

void PanelWmiBrightness::Register() {
  Machine* machine = &machine_;
  auto& wmi = machine_.Area<Wmi>();
  // Builds the part both classes share and records the query. It captures the machine pointer by
  // value and fetches the panel on each call, so it outlives this function and shows the current
  // instance name.
  auto base = [machine](const char* className) {
    machine->modules().RecordCall(kWmiNamespace, className, {});
    auto& panel = machine->Area<PanelWmiBrightness>();
    WmiInstance instance;
    instance.id = 1;
    instance.properties.emplace_back("Active", WmiValue::Boolean(true));
    instance.properties.emplace_back("InstanceName", WmiValue::String(panel.InstanceName()));
    return instance;
  };

  WmiProviderClass brightness;
  brightness.name = kWmiBrightnessClass;
  brightness.declared = {{"Active", win::CIM_BOOLEAN},
                         {"CurrentBrightness", win::CIM_UINT8},
                         {"InstanceName", win::CIM_STRING},
                         {"Level", win::CIM_UINT8 | win::CIM_FLAG_ARRAY},
                         {"Levels", win::CIM_UINT32}};
  brightness.keys = {"InstanceName"};
  brightness.instances = [machine, base] {
    WmiInstance instance = base(kWmiBrightnessClass);
    auto& panel = machine->Area<PanelWmiBrightness>();
    const auto levels = panel.Levels();
    // The scheme's value is not checked against 100 here, so it is capped before narrowing: 300
    // becomes 255, where a bare cast would give 44.
    instance.properties.emplace_back(
        "CurrentBrightness",
        WmiValue::Uint8(static_cast<std::uint8_t>(std::min<win::DWORD>(panel.Current(), 255))));
    instance.properties.emplace_back(
        "Level",
        WmiValue::Array(win::CIM_UINT8, std::vector<std::uint32_t>(levels.begin(), levels.end())));
    // "Level" is the array and "Levels" its length: 0,50,100 is reported with Levels = 3.
    instance.properties.emplace_back("Levels",
                                     WmiValue::Uint32(static_cast<std::uint32_t>(levels.size())));
    return std::vector<WmiInstance>{instance};
  };

  WmiProviderClass methods;
  methods.name = kWmiBrightnessMethodsClass;
  methods.declared = {{"Active", win::CIM_BOOLEAN}, {"InstanceName", win::CIM_STRING}};
  methods.keys = {"InstanceName"};
  methods.instances = [base] { return std::vector<WmiInstance>{base(kWmiBrightnessMethodsClass)}; };
  WmiMethod set;
  set.name = kWmiSetBrightness;
  set.in = {{"Timeout", win::CIM_UINT32}, {"Brightness", win::CIM_UINT8}};
  set.run = [machine](const WmiInstance* instance, const WmiProperties& in, WmiProperties&) {
    const WmiValue* timeout = nullptr;
    const WmiValue* percent = nullptr;
    for (const auto& [name, value] : in) {
      if (IEquals(name, "Timeout")) timeout = &value;
      if (IEquals(name, "Brightness")) percent = &value;
    }
    // Recorded before any check, so refused calls show up too, with "null" for an argument that
    // was not passed.
    machine->modules().RecordCall(
        kWmiNamespace,
        std::string(kWmiBrightnessMethodsClass).append(".").append(kWmiSetBrightness),
        {timeout != nullptr ? timeout->Text() : "null",
         percent != nullptr ? percent->Text() : "null"});
    if (instance == nullptr) return win::WBEM_E_INVALID_OBJECT_PATH;
    // Timeout must be present, but apart from being recorded it has no effect: the new level
    // applies at once.
    if (timeout == nullptr || percent == nullptr || timeout->IsNull() || percent->IsNull()) {
      return win::WBEM_E_INVALID_METHOD_PARAMETERS;
    }
    auto& panel = machine->Area<PanelWmiBrightness>();
    const auto value = static_cast<win::DWORD>(percent->value.ullVal);
    const auto levels = panel.Levels();
    if (value > 100) return win::WBEM_E_INVALID_PARAMETER;
    // Has to precede Snap, which reads the first level.
    if (levels.empty()) return win::WBEM_E_NOT_SUPPORTED;
    const win::DWORD level = Snap(levels, value);
    // Writes to the setting for the present power source, the same one Current reads back, and
    // leaves the panel's own value alone. If there is no active scheme or the write fails, the own
    // value is set instead.
    if (Windows7OrLater(*machine)) {
      auto& store = machine->Area<PowerSchemes>();
      win::GUID active{};
      if (store.GetActive(active) == win::ERROR_SUCCESS &&
          store.WriteIndex(OnMains(*machine), &active, &win::GUID_VIDEO_SUBGROUP,
                           &win::GUID_DEVICE_POWER_POLICY_VIDEO_BRIGHTNESS,
                           level) == win::ERROR_SUCCESS) {
        return win::WBEM_S_NO_ERROR;
      }
    }
    panel.SetOwn(level);
    return win::WBEM_S_NO_ERROR;
  };
  methods.methods.push_back(std::move(set));

  const bool ok = wmi.RegisterProvider(kWmiNamespace, std::move(brightness)) &&
                  wmi.RegisterProvider(kWmiNamespace, std::move(methods));
  // Register returns nothing, so clearing the flag is how Enable learns that a class was refused.
  if (!ok) {
    std::lock_guard lock(mu_);
    enabled_ = false;
  }
}

// Parses into locals first, so a bad entry returns an error with the panel's state unchanged. A
// missing section turns the classes off, as does a section without wmi switched on.
bool PanelWmiBrightness::LoadIni(const Ini& ini, std::string& error) {
  const IniSection* section = ini.Find("panel");
  if (section == nullptr) {
    Disable();
    return true;
  }
  bool on = false;
  std::vector<std::uint8_t> levels;
  unsigned long long percent = 100;
  std::string instance = kDefaultInstance;
  for (const IniEntry& entry : section->entries) {
    if (IEquals(entry.key, "wmi")) {
      if (!IniBool(ini, entry, on, error)) return false;
    } else if (IEquals(entry.key, "levels")) {
      levels.clear();
      const std::string& text = entry.value;
      std::size_t start = 0;
      // An empty value skips the loop and means no levels. The <= lets a trailing comma produce
      // one last empty item, so "10,20," is rejected; after a normal last item start is size + 1
      // and the loop ends.
      while (!text.empty() && start <= text.size()) {
        std::size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        std::string item = text.substr(start, comma - start);
        while (!item.empty() && item.front() == ' ') item.erase(item.begin());
        while (!item.empty() && item.back() == ' ') item.pop_back();
        unsigned n = 0;
        auto [ptr, ec] = std::from_chars(item.data(), item.data() + item.size(), n);
        // Comparing ptr with the end rejects trailing text such as "50%". The range is checked
        // while n is still unsigned, before the cast to eight bits.
        if (item.empty() || ec != std::errc() || ptr != item.data() + item.size() || n > 100 ||
            (!levels.empty() && n <= levels.back()) || levels.size() == kLevelsMax) {
          error = IniError(ini, entry.line,
                           "bad value '" + text +
                               "' for levels (expected ascending percentages from 0 to 100, "
                               "separated by commas, at most 101)");
          return false;
        }
        levels.push_back(static_cast<std::uint8_t>(n));
        start = comma + 1;
      }
    } else if (IEquals(entry.key, "brightness")) {
      if (!IniUnsigned(ini, entry, 100, percent, error)) return false;
    } else if (IEquals(entry.key, "instance")) {
      if (entry.value.empty()) {
        error = IniError(ini, entry.line, "the instance name must not be empty");
        return false;
      }
      instance = entry.value;
    } else {
      error = IniError(ini, entry.line, "unknown key '" + entry.key + "' in [panel]");
      return false;
    }
  }
  // Tested after the loop, so the other entries are checked even when wmi is off.
  if (!on) {
    Disable();
    return true;
  }
  // The loop has already held the levels and the brightness to Enable's limits, so the message
  // speaks of the registration.
  if (!Enable(std::move(levels), static_cast<win::DWORD>(percent), instance)) {
    error = IniError(ini, section->line,
                     "the panel's WMI brightness classes cannot be offered: root\\wmi already "
                     "has classes of their names");
    return false;
  }
  return true;
}

// Writes no section when disabled, which LoadIni reads back as disabled. It saves the panel's own
// value rather than Current, so a brightness held by the power scheme is not stored here.
void PanelWmiBrightness::SaveIni(Ini& ini) const {
  std::lock_guard lock(mu_);
  if (!enabled_) return;
  IniSection& section = ini.Add("panel");
  section.Set("wmi", "1");
  std::string levels;
  for (const auto level : levels_) {
    if (!levels.empty()) levels += ",";
    levels += std::to_string(level);
  }
  section.Set("levels", levels);
  section.Set("brightness", std::to_string(own_));
  section.Set("instance", instance_);
}

}  // namespace sim
