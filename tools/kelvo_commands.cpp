// Scenario commands of the firmware library and the panel's brightness.
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include "base/format.h"
#include "kelvo/kelvo_ctrl.h"
#include "kelvo/kelvo_ps_ext_items.h"
#include "powerscheme/kelvo_ext_dll.h"
#include "service/quivel_srv_app.h"
#include "sim/power/panel_brightness.h"
#include "sim/substitutes/firmware.h"
#include "tools/simulator.h"
#include "win/registry.h"

namespace tools {

namespace {

// Base 0 accepts decimal, 0x hexadecimal and, with a leading zero, octal, so "010" is 8. The whole
// text must be used up and fit in 32 bits. Empty text needs its own test, because strtoull returns
// 0 for it with the end pointer at the terminator. The output stays untouched on failure.
bool ParseValue(const std::string& text, DWORD& out) {
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (text.empty() || end == nullptr || *end != '\0' || v > 0xFFFFFFFFull) return false;
  out = static_cast<DWORD>(v);
  return true;
}

// The lookup of the service uses this name, and a message in CmdKelvo spells it out again, so the
// two have to change together.
constexpr const char* kQuivelService = "Varnel Quivel";

// Text longer than the width is kept whole, so a long name shifts its row instead of being cut.
std::string Padded(std::string text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

// Runs `body` on this thread as a thread of the running service's process, where the
// service's application object lives. False when the service has no running process.
bool InServiceProcess(sim::Machine& machine, const std::function<void()>& body) {
  const auto service = machine.services().Find(kQuivelService);
  // A service may be listed without a live process, so the process id, the state and the process
  // itself are each checked before anything is bound.
  if (!service || service->processId == 0 ||
      service->status.dwCurrentState == win::SERVICE_STOPPED) {
    return false;
  }
  const std::shared_ptr<sim::Process> process = machine.FindProcess(service->processId);
  if (!process || process->exited) return false;
  // Binding and unbinding have to enclose the body, and unbinding is an ordinary statement, so the
  // body must return normally. The true result says just that the body ran; callers pass their own
  // results out through captured variables.
  sim::SimThread* thread = machine.BindHostThread(process, true);
  body();
  machine.UnbindHostThread(thread);
  return true;
}

// The service's Kelvo control once it is initialised; null before.
CKelvoCtrl* ServiceKelvoCtrl() {
  // The existence check has to come before GetApp. The pointer returned at the end still belongs
  // to the application object, so the callers use it within the body given to InServiceProcess and
  // do not keep it.
  if (!AppExists()) return nullptr;
  CQuivelSrvApp& app = GetApp();
  return app.kelvoInitialized != 0 && app.kelvo ? app.kelvo.get() : nullptr;
}

// " NAME=VALUE" for each flag, in order.
template <std::size_t N>
void AppendFlags(std::string& out, const std::pair<const char*, DWORD> (&flags)[N]) {
  // Each entry brings its own leading space, so the list can follow directly after a heading that
  // ends in a colon.
  for (const auto& [name, value] : flags) {
    out.append(" ").append(name).append("=").append(std::to_string(value));
  }
}

std::string KelvoDump(CKelvoCtrl& kelvo) {
  std::string out = "capabilities:";
  const std::pair<const char*, DWORD> capabilities[] = {
      {"LcdBrightnessLevels", kelvo.lcdBrightnessLevels()},
      {"ThermalModeCount", kelvo.thermalModeCount()},
      {"FanCapability", kelvo.fanCapability()},
      {"RefreshModeCount", kelvo.refreshModeCount()},
      {"C4Capability", kelvo.c4Capability()},
      {"AutoOddCapability", kelvo.autoOddCapability()},
      {"AirplaneCapability", kelvo.airplaneCapability()},
      {"GpuSwitchCapability", kelvo.gpuSwitchCapability()},
      {"TurboCapability", kelvo.turboCapability()},
      {"PanelThermalLink", kelvo.panelThermalLink()},
      {"DriverCapabilityBit1", kelvo.driverCapabilityBit1()},
  };
  AppendFlags(out, capabilities);
  // Values printed in hexadecimal are appended separately, because AppendFlags writes decimal
  // numbers.
  out.append(" CpuSpeedCapability=")
      .append(base::Hex(kelvo.cpuSpeedCapability(), 0, base::HexCase::Lower));
  out.append(" RefreshModeFlags=")
      .append(base::Hex(kelvo.refreshModeFlags(), 0, base::HexCase::Lower));
  out += "\nfirmware options:";
  const std::pair<const char*, DWORD> options[] = {
      {"SoundCapability", kelvo.soundCapability()},
      {"DockingOption", kelvo.dockingOption()},
      {"CdRomControl", kelvo.cdRomControl()},
      {"CpuPowerSaving", kelvo.cpuPowerSaving()},
      {"PciBusPowerSaving", kelvo.pciBusPowerSaving()},
      {"UsbPortPowerSetting", kelvo.usbPortPowerSetting()},
      {"KeyboardLightControl", kelvo.keyboardLightControl()},
      {"AirplaneCapability2", kelvo.airplaneCapability2()},
  };
  AppendFlags(out, options);
  out.append(" PciBusPowerSavingValue=")
      .append(base::Hex(kelvo.pciBusPowerSavingValue(), 0, base::HexCase::Lower));
  out += "\ndriver:";
  const std::pair<const char*, DWORD> features[] = {
      {"FeatureBit4", kelvo.featureBit4()},   {"FeatureBit9", kelvo.featureBit9()},
      {"FeatureBit10", kelvo.featureBit10()}, {"FeatureBit11", kelvo.featureBit11()},
      {"FeatureBit12", kelvo.featureBit12()}, {"FeatureBit16", kelvo.featureBit16()},
      {"FeatureBit17", kelvo.featureBit17()}, {"DriverOptionBit", kelvo.driverOptionBit()},
  };
  AppendFlags(out, features);

  const win::LONG schemeId = kelvo.GetActiveSchemeId();
  CKelvoExtDllPmpiForVista pmpi;
  // A negative id means that no Kelvo scheme is active, and then no key is opened. From here on a
  // null key stands for that case as well as for a key that could not be opened.
  const win::HKEY key =
      schemeId >= 0 ? pmpi.OpenSchemeKey(static_cast<DWORD>(schemeId), win::KEY_READ) : nullptr;
  out += key != nullptr ? std::string("\nitems (active Kelvo scheme ")
                              .append(std::to_string(schemeId))
                              .append("):")
                        : std::string("\nitems (the active scheme is no Kelvo scheme):");
  // Each item gets a row even without a scheme, because its class and capability do not depend on
  // the stored values.
  for (std::size_t i = 0; i < CKelvoCtrl::kItemCount; ++i) {
    CKelvoPSExtItem* item = kelvo.item(i);
    std::string line = std::string("\n  ") + Padded(CKelvoCtrl::ItemName(i), 19) +
                       Padded(item->ClassName(), 27) + "capability " +
                       Padded(std::to_string(item->GetCapability()), 4);
    // Stored values need an open key and an item that has a value name; other rows end after the
    // capability.
    if (key != nullptr && item->acValueName() != nullptr) {
      line.append("AC ")
          .append(Padded(std::to_string(item->ReadStoredValue(key, kAcIndex)), 4))
          .append("DC ")
          .append(std::to_string(item->ReadStoredValue(key, kDcIndex)));
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line;
  }
  // The key stays open until here because the loop reads the AC and DC values through it.
  if (key != nullptr) win::RegCloseKey(key);
  return out;
}

}  // namespace

bool Simulator::CmdKelvo(Args a) {
  if (a.empty() || a[0] != "apply" || a.size() > 2) {
    return Bad("usage: kelvo apply [ID]");
  }
  unsigned long long requested = 0;
  // The limit is the largest signed 32-bit number, so the cast below cannot turn a given id
  // negative, which would read as no scheme.
  if (a.size() == 2 && !ParseNumber(a[1], requested, 0x7FFFFFFF)) {
    return Bad(std::string("kelvo apply: bad scheme id '") + a[1] + "'");
  }
  // The body cannot return a result of its own, so it leaves either a problem or a report here.
  // Both are handled after the thread is unbound.
  std::string problem;
  std::string report;
  const bool running = InServiceProcess(*machine_, [&] {
    CKelvoCtrl* kelvo = ServiceKelvoCtrl();
    if (kelvo == nullptr) {
      problem = "kelvo apply: the service's Kelvo control is not initialised";
      return;
    }
    const win::LONG id =
        a.size() == 2 ? static_cast<win::LONG>(requested) : kelvo->GetActiveSchemeId();
    CKelvoExtDllPmpiForVista pmpi;
    const win::HKEY key =
        id >= 0 ? pmpi.OpenSchemeKey(static_cast<DWORD>(id), win::KEY_READ) : nullptr;
    // The key was opened just to find out whether the scheme exists. It is closed again before the
    // items are applied, since ApplyScheme gets the id and not the key.
    if (key == nullptr) {
      problem = a.size() == 2 ? std::string("kelvo apply: no Kelvo scheme ").append(a[1])
                              : std::string("kelvo apply: the active scheme is no Kelvo scheme");
      return;
    }
    win::RegCloseKey(key);
    report = std::string("scheme ").append(std::to_string(id)).append(" on ") +
             (CurrentPowerIndex() == kAcIndex ? "AC" : "battery") + ":";
    // The items are applied in index order, and a failing one does not stop the rest; each result
    // code is put in the report next to the item's name.
    for (std::size_t i = 0; i < CKelvoCtrl::kItemCount; ++i) {
      const win::LONG result = kelvo->item(i)->ApplyScheme(id, 0);
      report.append(" ").append(CKelvoCtrl::ItemName(i)).append("=").append(std::to_string(result));
    }
  });
  // This test comes first because the body never ran in this case, leaving the problem text empty
  // as well.
  if (!running) return Bad("kelvo apply: the service \"Varnel Quivel\" is not running");
  if (!problem.empty()) return Bad(problem);
  machine_->Settle();
  Note(report);
  return true;
}

bool Simulator::CmdFirmware(Args a) {
  auto& firmware = machine_->Area<sim::Firmware>();
  if ((a.size() == 1 || a.size() == 2) && a[0] == "install") {
    // Without a build name the standard library name is installed.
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
    // The number is parsed before the name is looked up, so when both are wrong the message is
    // about the number.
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
    // The word "none" leaves the list empty, and the empty list is still handed to Enable.
    if (a[1] != "none") {
      std::size_t start = 0;
      // The comparison includes the end of the text on purpose. After "10," the next piece starts
      // at 3, equal to the length, and its empty text is refused. For "10,50,100" the pieces start
      // at 0, 3 and 6, and the next start of 10 lies past the length of 9 and ends the loop.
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
    // The range of each level was checked above; their order and number are left to Enable, whose
    // refusal is explained here.
    if (!panel.Enable(std::move(levels), percent))
      return Bad(std::string("panel wmi: the levels must ascend, at most ") +
                 std::to_string(sim::PanelWmiBrightness::kLevelsMax) + " of them");
    return true;
  }
  if (a.size() == 2 && a[0] == "brightness") {
    DWORD percent = 0;
    // The tests run from left to right, so SetOwn is reached only with a parsed number and an
    // enabled panel.
    if (!ParseValue(a[1], percent) || !panel.Enabled() || !panel.SetOwn(percent))
      return Bad(std::string("panel brightness: no WMI panel with levels, or a bad percentage '") +
                 a[1] + "'");
    return true;
  }
  return Bad("usage: panel wmi LEVELS BRIGHTNESS | panel wmi off | panel brightness PERCENT");
}

bool Simulator::DumpKelvo(Args a) {
  if (a.size() == 1 && a[0] == "kelvo") {
    std::string text;
    // The text is filled in within the service's process, but the note is written after leaving
    // it. When the body did not run, the text is empty and a fixed message replaces it.
    const bool running = InServiceProcess(*machine_, [&] {
      CKelvoCtrl* kelvo = ServiceKelvoCtrl();
      text = kelvo != nullptr ? KelvoDump(*kelvo) : "(the Kelvo control is not initialised)";
    });
    Note(running ? text : "(the service is not running)");
    return true;
  }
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

// False means that the expectation is not about brightness. Once that word is recognised the
// result is true, even for bad usage or a mismatch, which are reported through Bad and Fail.
bool Simulator::ExpectKelvo(Args a) {
  if (a.empty() || a[0] != "brightness") return false;
  DWORD want = 0;
  if (a.size() != 2 || !ParseValue(a[1], want)) {
    Bad("usage: expect brightness N");
    return true;
  }
  const auto now = sim::CurrentPanelBrightness(*machine_);
  // An unknown brightness fails whatever number was expected. A known one is compared as a number,
  // so 0x32 matches 50.
  if (!now) {
    Fail("the panel's brightness is unknown");
  } else if (now->value != want) {
    Fail(std::string("the panel's brightness is ") + std::to_string(now->value) + ", not " + a[1]);
  }
  return true;
}

}  // namespace tools
