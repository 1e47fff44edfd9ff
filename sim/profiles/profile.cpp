/*
 * Loads a simulated machine from a profile folder and saves it back. Loading runs in a fixed
 * order: machine.ini is parsed and its basic sections applied, then come the registry, its
 * security file and the fs folder, then the ini sections of the areas, and last the steps that
 * need all of it in place. Each step changes the machine directly and the first failure ends the
 * load, so after an error the machine can be partly loaded. Saving goes the other way: everything
 * is gathered in memory as an Ini and a FolderImage before WriteFolderImage touches the disk. The
 * small parsers and formatters come in pairs and must agree on their text form.
 */
#include "sim/profiles/profile.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "sim/com/com.h"
#include "sim/com/security_center.h"
#include "sim/com/wmi.h"
#include "sim/devices/audio.h"
#include "sim/devices/device_tree.h"
#include "sim/devices/firmware_tables.h"
#include "sim/devices/storage.h"
#include "sim/files/filesystem.h"
#include "sim/kernel/machine.h"
#include "sim/modules/modules.h"
#include "sim/power/displays.h"
#include "sim/power/panel_brightness.h"
#include "sim/power/power.h"
#include "sim/power/power_capabilities.h"
#include "sim/power/power_schemes.h"
#include "sim/profiles/folder_image.h"
#include "sim/profiles/ini.h"
#include "sim/registry/registry.h"
#include "sim/services/services.h"
#include "sim/substitutes/firmware.h"
#include "sim/substitutes/intel_graphics.h"
#include "sim/substitutes/lcd_driver.h"
#include "sim/substitutes/rundll32.h"
#include "sim/substitutes/sensor.h"
#include "sim/substitutes/vendor_libraries.h"
#include "sim/substitutes/zentra_pm_driver.h"
#include "sim/ui/ui.h"

#ifndef QUIVEL_SOURCE_DIR
// Without a definition from the build, the built-in profiles are looked for under the current
// directory, as "./profiles".
#define QUIVEL_SOURCE_DIR "."
#endif

namespace sim {

namespace fs = std::filesystem;

namespace {

// A profile file that is absent is left out; one that is there must be readable.
bool ReadOptional(const fs::path& path, std::string& out, bool& present, std::string& error) {
  bool absent = false;
  present = ReadProfileFile(path.string(), out, absent, error);
  // Three outcomes reach the caller: read (true, present), absent (true, not present) and
  // unreadable (false with the reason). The text about an absent file is cleared, since a missing
  // file is no error here.
  if (present || absent) {
    error.clear();
    return true;
  }
  return false;
}

// One table serves both directions, so the words LoadOs accepts are the ones SaveOs writes.
struct ProductType {
  const char* name;
  win::BYTE value;
};
constexpr ProductType kProductTypes[] = {{"workstation", win::VER_NT_WORKSTATION},
                                         {"domaincontroller", win::VER_NT_DOMAIN_CONTROLLER},
                                         {"server", win::VER_NT_SERVER}};
struct Arch {
  const char* name;
  win::WORD value;
};
constexpr Arch kArchs[] = {{"x64", win::PROCESSOR_ARCHITECTURE_AMD64},
                           {"x86", win::PROCESSOR_ARCHITECTURE_INTEL},
                           {"arm64", win::PROCESSOR_ARCHITECTURE_ARM64}};

// Without an [os] section the machine keeps the values it has, and so does each key the section
// leaves out. An unknown key is refused rather than skipped, so a misspelt one cannot go
// unnoticed.
bool LoadOs(Machine& m, const Ini& ini, std::string& error) {
  const IniSection* os = ini.Find("os");
  if (os == nullptr) return true;
  for (const IniEntry& e : os->entries) {
    unsigned long long v = 0;
    std::string key = Lower(e.key);
    if (key == "major" || key == "minor" || key == "build" || key == "processors") {
      if (!IniUnsigned(ini, e, 0xFFFFFFFF, v, error)) return false;
      // IniUnsigned has already held v to 32 bits, so the cast loses nothing. The chain below
      // picks the field to assign; its last branch can only be "processors", because the outer
      // test lets in just four names.
      DWORD d = static_cast<DWORD>(v);
      (key == "major"   ? m.os.major
       : key == "minor" ? m.os.minor
       : key == "build" ? m.os.build
                        : m.os.processors) = d;
    } else if (key == "producttype") {
      bool found = false;
      for (const auto& p : kProductTypes) {
        if (IEquals(e.value, p.name)) {
          m.os.productType = p.value;
          found = true;
        }
      }
      if (!found) {
        error =
            IniError(ini, e.line,
                     "bad value '" + e.value +
                         "' for productType (expected workstation, server or domaincontroller)");
        return false;
      }
    } else if (key == "architecture") {
      bool found = false;
      for (const auto& a : kArchs) {
        if (IEquals(e.value, a.name)) {
          m.os.architecture = a.value;
          found = true;
        }
      }
      if (!found) {
        error =
            IniError(ini, e.line,
                     "bad value '" + e.value + "' for architecture (expected x64, x86 or arm64)");
        return false;
      }
    } else if (key == "computername") {
      m.os.computerName = e.value;
    } else {
      error = IniError(ini, e.line, "unknown key '" + e.key + "' in [os]");
      return false;
    }
  }
  return true;
}

// A product type or architecture that is not in the tables gets no line, as LoadOs would accept no
// word for it.
void SaveOs(const Machine& m, Ini& ini) {
  IniSection& os = ini.Add("os");
  os.Set("major", std::to_string(m.os.major));
  os.Set("minor", std::to_string(m.os.minor));
  os.Set("build", std::to_string(m.os.build));
  for (const auto& p : kProductTypes) {
    if (p.value == m.os.productType) os.Set("productType", p.name);
  }
  for (const auto& a : kArchs) {
    if (a.value == m.os.architecture) os.Set("architecture", a.name);
  }
  os.Set("processors", std::to_string(m.os.processors));
  os.Set("computerName", m.os.computerName);
}

// "2026-01-05 09:00:00" <-> seconds since 1970.
bool ParseDateTime(const std::string& text, std::int64_t& out) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  char tail = 0;
  // The extra %c detects trailing text: "2026-01-05 09:00:00" converts 6 fields, while the same
  // text followed by "x" converts 7 and is refused.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &tail) != 6)
    return false;
  // The tests below zero are needed because %2d also takes a sign: in "09:-1:00" the minutes would
  // be read as -1.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 ||
      s > 59 || y < 1970)
    return false;
  // A day the month does not have (February 30) would silently become another date.
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Century years are leap years only when divisible by 400: 2000 is one, 2100 is not. So February
  // 29 passes for 2028 and is refused for 2026.
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (d > kDays[mo - 1] + (mo == 2 && leap ? 1 : 0)) return false;
  out = UnixSeconds(y, static_cast<unsigned>(mo), static_cast<unsigned>(d),
                    static_cast<unsigned>(h), static_cast<unsigned>(mi), static_cast<unsigned>(s));
  return true;
}

std::string FormatDateTime(const Machine& m) {
  // The clock section records the start of the clock, which is virtual time 0.
  const win::SYSTEMTIME t = CivilTime(m.Epoch());
  char buf[64];
  // Zero padding gives the fixed shape that ParseDateTime reads back. The braces widen each WORD
  // to the unsigned that %u expects.
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", unsigned{t.wYear},
                unsigned{t.wMonth}, unsigned{t.wDay}, unsigned{t.wHour}, unsigned{t.wMinute},
                unsigned{t.wSecond});
  return buf;
}

// "+01:00", "-05:30" <-> minutes east of UTC; Windows' zones lie within -12:00 and +14:00.
bool ParseUtcOffset(const std::string& text, int& minutes) {
  // The shape is fixed at six characters, so "+1:00" and "+0100" are refused, and the digit
  // positions below can be indexed without further length checks.
  if (text.size() != 6 || (text[0] != '+' && text[0] != '-') || text[3] != ':') return false;
  for (int i : {1, 2, 4, 5}) {
    if (text[static_cast<std::size_t>(i)] < '0' || text[static_cast<std::size_t>(i)] > '9')
      return false;
  }
  const int h = (text[1] - '0') * 10 + (text[2] - '0');
  const int mi = (text[4] - '0') * 10 + (text[5] - '0');
  if (mi > 59) return false;
  // The sign applies to hours and minutes together: "-05:30" gives -(5 * 60 + 30) = -330.
  minutes = (text[0] == '-' ? -1 : 1) * (h * 60 + mi);
  // The range is tested on the total, so "+14:00" (840) passes and "+14:30" (870) does not.
  // minutes is already written by then, so it means something only when the result is true.
  return minutes >= -12 * 60 && minutes <= 14 * 60;
}

std::string FormatUtcOffset(int minutes) {
  char buf[16];
  // Dropping the sign before dividing keeps both parts positive: -330 gives 330, then 5 and 30,
  // printed as "-05:30". For -30 the hours are 0, so the sign has to come from minutes itself.
  const int magnitude = minutes < 0 ? -minutes : minutes;
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", minutes < 0 ? '-' : '+', magnitude / 60,
                magnitude % 60);
  return buf;
}

// Values are applied as they are read, so those before a bad line have already reached the machine
// when this returns false.
bool LoadClockAndEnvironment(Machine& m, const Ini& ini, std::string& error) {
  if (const IniSection* clock = ini.Find("clock")) {
    for (const IniEntry& e : clock->entries) {
      std::int64_t when = 0;
      if (IEquals(e.key, "utcOffset")) {
        int minutes = 0;
        if (!ParseUtcOffset(e.value, minutes)) {
          error = IniError(ini, e.line,
                           "bad value '" + e.value + "' for utcOffset (expected +hh:mm or -hh:mm)");
          return false;
        }
        m.SetUtcOffsetMinutes(minutes);
        continue;
      }
      if (!IEquals(e.key, "start")) {
        error = IniError(ini, e.line, "unknown key '" + e.key + "' in [clock]");
        return false;
      }
      if (!ParseDateTime(e.value, when)) {
        error = IniError(ini, e.line,
                         "bad value '" + e.value + "' for start (expected YYYY-MM-DD hh:mm:ss)");
        return false;
      }
      m.SetEpoch(when);
    }
  }
  // Any name is a valid variable, so this section cannot fail. Variables the machine already has
  // stay unless the section names them.
  if (const IniSection* env = ini.Find("environment")) {
    for (const IniEntry& e : env->entries) m.environment[e.key] = e.value;
  }
  return true;
}

// Every section of machine.ini belongs to an area; anything else is a mistake worth naming.
bool CheckSections(const Ini& ini, std::string& error) {
  // A new kind of section must be listed here or among the prefixes; otherwise LoadBasics refuses
  // the whole machine.ini, even one that SaveMachineIni wrote.
  static const char* const kExact[] = {
      "os",     "clock",  "environment",   "power",    "display",       "zentrapm",
      "sensor", "smbios", "capabilities",  "firmware", "panel",         "prpc",
      "atm",    "nvapi",  "intelgraphics", "lcd",      "securitycenter"};
  static const char* const kPrefixes[] = {"monitor.",   "cdrom.",       "audio.",
                                          "wmi.",       "disk.",        "volume.",
                                          "antivirus.", "antispyware.", "firewall."};
  for (const auto& section : ini.sections) {
    bool known = false;
    for (const char* name : kExact) known = known || IEquals(section.name, name);
    for (const char* prefix : kPrefixes) {
      std::string_view p(prefix);
      // Something must follow the prefix: "monitor.1" is known, a bare "monitor." is not.
      known = known || (section.name.size() > p.size() &&
                        IEquals(std::string_view(section.name).substr(0, p.size()), p));
    }
    if (!known) {
      error = IniError(ini, section.line, "unknown section [" + section.name + "]");
      return false;
    }
  }
  return true;
}

}  // namespace

namespace {

// The machine itself (sections, [os], [clock], [environment]): read before the registry and the
// files, so that their times follow the profile's clock.
bool LoadBasics(Machine& machine, const Ini& ini, std::string& error) {
  // The section names are checked first, so a misspelt section fails before anything on the
  // machine has changed.
  return CheckSections(ini, error) && LoadOs(machine, ini, error) &&
         LoadClockAndEnvironment(machine, ini, error);
}

// Every area is handed the whole ini, and the chain stops at the first one that fails, leaving its
// message in error. An area added here needs its counterpart in SaveMachineIni, or its settings
// are lost on saving.
bool LoadAreas(Machine& machine, const Ini& ini, std::string& error) {
  return machine.files().LoadIni(ini, error) && machine.power().LoadIni(ini, error) &&
         machine.displays().LoadIni(ini, error) && machine.services().LoadIni(ini, error) &&
         machine.modules().LoadIni(ini, error) && machine.ui().LoadIni(ini, error) &&
         machine.com().LoadIni(ini, error) && machine.Area<ZentraPmDriver>().LoadIni(ini, error) &&
         machine.Area<DeviceTree>().LoadIni(ini, error) &&
         machine.Area<Audio>().LoadIni(ini, error) && machine.Area<Sensor>().LoadIni(ini, error) &&
         machine.Area<Wmi>().LoadIni(ini, error) &&
         machine.Area<FirmwareTables>().LoadIni(ini, error) &&
         machine.Area<PowerCapabilities>().LoadIni(ini, error) &&
         machine.Area<Firmware>().LoadIni(ini, error) &&
         machine.Area<PanelWmiBrightness>().LoadIni(ini, error) &&
         machine.Area<SecurityCenter>().LoadIni(ini, error) &&
         machine.Area<Storage>().LoadIni(ini, error) &&
         machine.Area<VendorLibraries>().LoadIni(ini, error) &&
         machine.Area<IntelGraphics>().LoadIni(ini, error) &&
         machine.Area<LcdDriver>().LoadIni(ini, error);
}

}  // namespace

// Runs both halves back to back, for an ini without a folder around it. LoadProfile calls them
// separately because the registry and the files have to be loaded in between.
bool LoadMachineIni(Machine& machine, const Ini& ini, std::string& error) {
  return LoadBasics(machine, ini, error) && LoadAreas(machine, ini, error);
}

Ini SaveMachineIni(Machine& machine) {
  Ini ini;
  SaveOs(machine, ini);
  // The reference points into the section vector, which the next Add may move, so all clock keys
  // are set before another section is added.
  IniSection& clock = ini.Add("clock");
  clock.Set("start", FormatDateTime(machine));
  // An offset of zero gets no line; on loading, a missing utcOffset leaves the machine's offset as
  // it is.
  if (machine.UtcOffsetMinutes() != 0)
    clock.Set("utcOffset", FormatUtcOffset(machine.UtcOffsetMinutes()));
  if (!machine.environment.empty()) {
    IniSection& env = ini.Add("environment");
    for (const auto& [k, v] : machine.environment) env.Set(k, v);
  }
  machine.power().SaveIni(ini);
  machine.displays().SaveIni(ini);
  machine.services().SaveIni(ini);
  machine.files().SaveIni(ini);
  machine.modules().SaveIni(ini);
  machine.ui().SaveIni(ini);
  machine.com().SaveIni(ini);
  machine.Area<ZentraPmDriver>().SaveIni(ini);
  machine.Area<DeviceTree>().SaveIni(ini);
  machine.Area<Audio>().SaveIni(ini);
  machine.Area<Sensor>().SaveIni(ini);
  machine.Area<Wmi>().SaveIni(ini);
  machine.Area<FirmwareTables>().SaveIni(ini);
  machine.Area<PowerCapabilities>().SaveIni(ini);
  machine.Area<Firmware>().SaveIni(ini);
  machine.Area<PanelWmiBrightness>().SaveIni(ini);
  machine.Area<SecurityCenter>().SaveIni(ini);
  machine.Area<Storage>().SaveIni(ini);
  machine.Area<VendorLibraries>().SaveIni(ini);
  machine.Area<IntelGraphics>().SaveIni(ini);
  machine.Area<LcdDriver>().SaveIni(ini);
  return ini;
}

// Every file in the folder is optional, but the folder itself is not. A file that is there and
// cannot be read or parsed fails the load.
bool LoadProfile(Machine& machine, const std::string& dir, std::string& error) {
  fs::path root(dir);
  if (dir.empty()) {
    error = "no profile folder given";
    return false;
  }
  if (!fs::is_directory(root)) {
    error = dir + ": no such profile folder";
    return false;
  }
  // Without a machine.ini this stays empty, and the basics and the areas still run, just with no
  // sections to find.
  Ini ini;
  std::string text;
  bool present = false;
  if (!ReadOptional(root / "machine.ini", text, present, error)) return false;
  if (present && !ini.Parse(text, error, "machine.ini")) return false;
  if (!LoadBasics(machine, ini, error)) return false;
  std::string regBytes;
  if (!ReadOptional(root / "registry.reg", regBytes, present, error)) return false;
  // present is set anew by each ReadOptional call, so it must be tested before the next read. An
  // empty file still goes to the parser; only an absent one is skipped.
  if (present && !machine.registry().LoadRegFile(regBytes, error, "registry.reg")) return false;
  std::string securityText;
  if (!ReadOptional(root / "registry-security.ini", securityText, present, error)) return false;
  if (present && !machine.registry().LoadSecurityFile(securityText, error)) return false;
  std::error_code ec;
  // The error_code form does not throw. The type alone decides: a folder is loaded, nothing at all
  // means a profile without files, and anything else stops the load.
  const fs::file_status fsStatus = fs::status(root / "fs", ec);
  if (fsStatus.type() == fs::file_type::directory) {
    if (!machine.files().LoadFolder((root / "fs").string(), error)) return false;
  } else if (fsStatus.type() != fs::file_type::not_found) {
    error = (root / "fs").string() + ": not a folder (fs/ holds one folder per drive letter)";
    return false;
  }
  // Runs after the registry and the files, so an area that looks at either while reading its
  // sections finds the profile's content there.
  if (!LoadAreas(machine, ini, error)) return false;
  // The machine applies its active power scheme, as Windows does when it starts.
  machine.Area<PowerSchemes>().AfterProfileLoad();
  // Windows' own programs are in every system folder, whatever the profile's files hold.
  InstallRundll32(machine);
  return true;
}

// The complete content is built in memory first, so the disk is not touched until there is nothing
// left to gather.
bool SaveProfile(Machine& machine, const std::string& dir, std::string& error) {
  const Ini ini = SaveMachineIni(machine);
  // All or nothing: either every changed file is in place or the folder is as it was.
  FolderImage image;
  // A folder named machine.ini or a plain file named fs makes the save fail before anything
  // changes, instead of being replaced.
  image.replaceWrongKind = false;
  image.files["machine.ini"] = ini.Write();
  image.files["registry.reg"] = machine.registry().ExportRegFile(true);
  if (std::string security = machine.registry().ExportSecurityFile(); !security.empty()) {
    image.files["registry-security.ini"] = std::move(security);
  }
  // The drives are nested in the same image, so they are put in place or undone together with
  // machine.ini and the registry.
  image.folders["fs"] = machine.files().ProfileImage();
  return WriteFolderImage(dir, image, error);
}

// The environment variable wins over the path fixed at build time and is taken as given, without a
// check that the folder exists.
std::string BuiltInProfilesDir() {
  if (const char* env = std::getenv("QUIVEL_PROFILES")) return env;
  return std::string(QUIVEL_SOURCE_DIR) + "/profiles";
}

std::string ResolveProfile(const std::string& nameOrPath) {
  // An empty name is no profile, not the folder of the built-in ones.
  if (nameOrPath.empty()) return nameOrPath;
  // A folder reachable by the given path comes first, so one in the current directory hides a
  // built-in profile of the same name.
  if (fs::is_directory(nameOrPath)) return nameOrPath;
  fs::path builtIn = fs::path(BuiltInProfilesDir()) / nameOrPath;
  if (fs::is_directory(builtIn)) return builtIn.string();
  // A name that matches nothing is returned unchanged, so that LoadProfile's "no such profile
  // folder" message shows what the caller asked for.
  return nameOrPath;
}

}  // namespace sim
