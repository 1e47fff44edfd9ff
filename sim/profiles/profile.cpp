/*
 * Moves a simulated machine in and out of a profile folder: machine.ini, registry.reg, the
 * security files and the fs/ tree. Loading goes in a fixed order (basic settings, registry, files,
 * then the areas that read their own sections of the same Ini), and a step that fails ends it with
 * a message in `error`. There are two ways back: SaveProfile writes the machine out whole, while
 * ProfileSession keeps the texts it read and a snapshot of the loaded machine, so that its Save
 * can patch just what differs. Both work under a folder lock, which a session holds from Load on.
 */
#include "sim/profiles/profile.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>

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
// directory.
#define QUIVEL_SOURCE_DIR "."
#endif

namespace sim {

namespace fs = std::filesystem;

namespace {

// A profile file that is absent is left out; one that is there must be readable.
bool ReadOptional(const fs::path& path, std::string& out, bool& present, std::string& error) {
  // ReadProfileFile has three outcomes: read, absent, or failed. The first two count as success
  // here and are told apart by `present`; `error` is cleared so that an absent file leaves no
  // message behind.
  bool absent = false;
  present = ReadProfileFile(path.string(), out, absent, error);
  if (present || absent) {
    error.clear();
    return true;
  }
  return false;
}

// These tables serve both directions: LoadOs looks up the name without regard to case, SaveOs
// looks up the value. A row added here is enough for both, but the expected names in LoadOs's
// messages are spelled out by hand.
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

// Values go into the machine as they are read, so a bad entry leaves the earlier ones applied. A
// profile without [os] keeps what the machine already has.
bool LoadOs(Machine& m, const Ini& ini, std::string& error) {
  const IniSection* os = ini.Find("os");
  if (os == nullptr) return true;
  for (const IniEntry& e : os->entries) {
    unsigned long long v = 0;
    // Lowering the key lets the mixed-case spelling SaveOs writes, such as productType, match the
    // lower-case literals below.
    std::string key = Lower(e.key);
    if (key == "major" || key == "minor" || key == "build" || key == "processors") {
      // The limit is the largest DWORD, so the cast below cannot lose bits.
      if (!IniUnsigned(ini, e, 0xFFFFFFFF, v, error)) return false;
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

void SaveOs(const Machine& m, Ini& ini) {
  IniSection& os = ini.Add("os");
  os.Set("major", std::to_string(m.os.major));
  os.Set("minor", std::to_string(m.os.minor));
  os.Set("build", std::to_string(m.os.build));
  // A value with no row in the table writes no key at all, rather than one LoadOs would refuse.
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
  // The seventh conversion catches trailing text: "2026-01-05 09:00:00" fills six fields and
  // passes, while the same text with an "x" after it fills seven and is refused. The widths are
  // upper limits, so "2026-1-5 9:0:0" reads too.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &tail) != 6)
    return false;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 ||
      s > 59 || y < 1970)
    return false;
  // A day the month does not have (February 30) would silently become another date.
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Century years are leap years when 400 divides them: 2000 has a February 29, 2100 does not.
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The month was checked above, so the index stays within 0 to 11.
  if (d > kDays[mo - 1] + (mo == 2 && leap ? 1 : 0)) return false;
  out = UnixSeconds(y, static_cast<unsigned>(mo), static_cast<unsigned>(d),
                    static_cast<unsigned>(h), static_cast<unsigned>(mi), static_cast<unsigned>(s));
  return true;
}

std::string FormatDateTime(const Machine& m) {
  // The clock section records the start of the clock, which is virtual time 0.
  const win::SYSTEMTIME t = CivilTime(m.Epoch());
  char buf[64];
  // SYSTEMTIME's fields are 16-bit WORDs; widening them gives %u the type it expects.
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", unsigned{t.wYear},
                unsigned{t.wMonth}, unsigned{t.wDay}, unsigned{t.wHour}, unsigned{t.wMinute},
                unsigned{t.wSecond});
  return buf;
}

// "+01:00", "-05:30" <-> minutes east of UTC; Windows' zones lie within -12:00 and +14:00.
bool ParseUtcOffset(const std::string& text, int& minutes) {
  // The fixed length and the places of sign and colon are settled first, which makes the indexing
  // below valid.
  if (text.size() != 6 || (text[0] != '+' && text[0] != '-') || text[3] != ':') return false;
  for (int i : {1, 2, 4, 5}) {
    if (text[static_cast<std::size_t>(i)] < '0' || text[static_cast<std::size_t>(i)] > '9')
      return false;
  }
  const int h = (text[1] - '0') * 10 + (text[2] - '0');
  const int mi = (text[4] - '0') * 10 + (text[5] - '0');
  if (mi > 59) return false;
  // "-05:30" gives -(5 * 60 + 30) = -330. The sign covers hours and minutes together.
  minutes = (text[0] == '-' ? -1 : 1) * (h * 60 + mi);
  // `minutes` is set even when the range check fails, so a caller must go by the result. The range
  // is -720 to 840.
  return minutes >= -12 * 60 && minutes <= 14 * 60;
}

std::string FormatUtcOffset(int minutes) {
  char buf[16];
  // The sign is split off before dividing: -330 becomes '-', 330 / 60 = 5 and 330 % 60 = 30, so
  // "-05:30". Dividing the negative number would put a sign on both parts, and -30 would lose its
  // sign in the hours.
  const int magnitude = minutes < 0 ? -minutes : minutes;
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", minutes < 0 ? '-' : '+', magnitude / 60,
                magnitude % 60);
  return buf;
}

// [clock] takes utcOffset and start and refuses other keys. [environment] takes whatever names it
// holds, since they are the variables themselves; a repeated name ends with its last value.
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
  if (const IniSection* env = ini.Find("environment")) {
    for (const IniEntry& e : env->entries) m.environment[e.key] = e.value;
  }
  return true;
}

// Every section of machine.ini belongs to an area; anything else is a mistake worth naming.
bool CheckSections(const Ini& ini, std::string& error) {
  // A new area has to add its section name here, or to the prefixes below; otherwise a profile
  // saved with that section is refused on the next load.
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
      // Something must follow the prefix: "monitor.1" passes and a bare "monitor." does not. What
      // follows is not checked here.
      std::string_view p(prefix);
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
  // The section names are checked before the first setting is applied, so an unknown section stops
  // the load with the machine untouched by machine.ini.
  return CheckSections(ini, error) && LoadOs(machine, ini, error) &&
         LoadClockAndEnvironment(machine, ini, error);
}

// The areas share one Ini and pick their own sections from it. The chain stops at the first
// failure, whose message stays in `error`; areas read before it are not rolled back.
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

// Applies machine.ini alone, without the registry, the files or the steps LoadFiles runs after the
// areas.
bool LoadMachineIni(Machine& machine, const Ini& ini, std::string& error) {
  return LoadBasics(machine, ini, error) && LoadAreas(machine, ini, error);
}

// The calls below set the order of sections in a machine.ini written whole. Take compares the
// written text to find changes, so an area must write the same state the same way, or an untouched
// machine would count as changed.
Ini SaveMachineIni(Machine& machine) {
  Ini ini;
  SaveOs(machine, ini);
  // Add returns a reference into the vector of sections, which a later Add can move. So `clock` is
  // filled completely before the next section is added.
  IniSection& clock = ini.Add("clock");
  clock.Set("start", FormatDateTime(machine));
  // UTC is expressed by leaving the key out.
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

namespace {

// What a load read, as it was on disk: a save edits these.
struct ProfileFiles {
  // Not optional, unlike the others, because LoadFiles refuses a folder without machine.ini. For
  // the others, no value means the file was absent, which is different from a file that is there
  // but empty.
  std::string machineIni;
  std::optional<std::string> registry;
  std::optional<std::string> registrySecurity;
  std::optional<std::string> fsSecurity;
};

// A folder, not a link or a file in its place: `what` names it in the error.
bool CheckFolder(const fs::path& path, std::string& error) {
  std::error_code ec;
  // symlink_status looks at the entry itself; status would follow a link and report its target,
  // and the link would go unnoticed.
  const fs::file_status st = fs::symlink_status(path, ec);
  if (st.type() == fs::file_type::symlink) {
    error = path.string() + ": a symbolic link (a profile holds only files and folders)";
    return false;
  }
  // A missing folder passes, so the caller still has to test whether there is one to read.
  if (st.type() != fs::file_type::directory && st.type() != fs::file_type::not_found) {
    error = path.string() + ": not a folder (fs/ holds one folder per drive letter)";
    return false;
  }
  return true;
}

// Leaves `out` without a value when the file is absent, which Save later relies on to tell a new
// file from one to patch.
bool ReadOptionalFile(const fs::path& path, std::optional<std::string>& out, std::string& error) {
  std::string bytes;
  bool present = false;
  if (!ReadOptional(path, bytes, present, error)) return false;
  if (present) out = std::move(bytes);
  return true;
}

// The profile folder itself (the path its user gave, which may be a link to it).
bool CheckProfileFolder(const std::string& dir, std::string& error) {
  if (dir.empty()) {
    error = "no profile folder given";
    return false;
  }
  std::error_code ec;
  // status follows links, so a link to a profile folder is accepted here, unlike the links
  // CheckFolder refuses inside it.
  const fs::file_status st = fs::status(dir, ec);
  if (st.type() == fs::file_type::not_found) {
    error = dir + ": no such profile folder";
    return false;
  }
  if (st.type() != fs::file_type::directory) {
    error = dir + ": not a folder, so not a machine profile";
    return false;
  }
  return true;
}

// The caller must hold the folder's lock. The steps work on the machine directly, so a false
// result can leave it partly loaded. `files` receives the texts as they were on disk, for a later
// patch.
bool LoadFiles(Machine& machine, const std::string& dir, ProfileFiles& files, std::string& error) {
  const fs::path root(dir);
  const std::string hint = " (quivel-sim profile new " + dir + " makes one)";
  bool present = false;
  // machine.ini is what marks a folder as a profile, so it is read and parsed before anything is
  // applied.
  if (!ReadOptional(root / "machine.ini", files.machineIni, present, error)) return false;
  if (!present) {
    error = dir + ": not a machine profile: no machine.ini in it" + hint;
    return false;
  }
  Ini ini;
  if (!ini.Parse(files.machineIni, error, "machine.ini")) return false;
  if (ini.sections.empty()) {
    error = (root / "machine.ini").string() + ": no [section] in it, so not a machine profile";
    return false;
  }
  if (!LoadBasics(machine, ini, error)) return false;
  if (!ReadOptionalFile(root / "registry.reg", files.registry, error)) return false;
  if (files.registry && !machine.registry().LoadRegFile(*files.registry, error, "registry.reg"))
    return false;
  if (!ReadOptionalFile(root / "registry-security.ini", files.registrySecurity, error))
    return false;
  if (files.registrySecurity &&
      !machine.registry().LoadSecurityFile(*files.registrySecurity, error))
    return false;
  if (!CheckFolder(root / "fs", error)) return false;
  std::error_code ec;
  // CheckFolder has already turned away links and files, so this tells a present folder from a
  // missing one. A profile without fs/ is accepted.
  if (fs::is_directory(fs::symlink_status(root / "fs", ec))) {
    if (!machine.files().LoadFolder((root / "fs").string(), error)) return false;
    // The text of security.ini is kept as written so that Save can edit it in place.
    if (!ReadOptionalFile(root / "fs" / "security.ini", files.fsSecurity, error)) return false;
  }
  // The areas come after the registry and the files, so both are already filled when an area reads
  // its settings.
  if (!LoadAreas(machine, ini, error)) return false;
  // The machine applies its active power scheme, as Windows does when it starts.
  machine.Area<PowerSchemes>().AfterProfileLoad();
  // Windows' own programs are in every system folder, whatever the profile's files hold.
  InstallRundll32(machine);
  return true;
}

// The machine as a profile shows it, part by part.
struct Snapshot {
  // The Ini and its text are both kept: Same compares the texts, and PatchIni needs the parsed
  // form of before and after.
  Ini ini;
  std::string iniText;
  std::string registry;  // UTF-8
  std::string registrySecurity;
  FolderImage fs;  // fs/ without security.ini
  std::string fsSecurity;
};

Snapshot Take(Machine& machine) {
  Snapshot s;
  s.ini = SaveMachineIni(machine);
  s.iniText = s.ini.Write();
  // UTF-8 whatever the encoding of registry.reg, so that two snapshots can be compared and patched
  // as plain text; Save encodes the result afterwards.
  s.registry = machine.registry().ExportRegFile(regfile::kUtf8);
  s.registrySecurity = machine.registry().ExportSecurityFile();
  s.fs = machine.files().ProfileImage();
  // security.ini is taken out of the tree because it is patched by section rather than replaced
  // like other files. Indexing adds an empty entry when there is none, and the erase removes it
  // again.
  s.fsSecurity = s.fs.files["security.ini"];
  s.fs.files.erase("security.ini");
  return s;
}

// Compares names and contents and leaves the writing flags of the images aside. The equal sizes
// checked first keep `ib` within its range, and the pairwise walk needs both containers to list
// the same names in the same order.
bool SameImage(const FolderImage& a, const FolderImage& b) {
  if (a.files != b.files || a.folders.size() != b.folders.size()) return false;
  for (auto ia = a.folders.begin(), ib = b.folders.begin(); ia != a.folders.end(); ++ia, ++ib) {
    if (ia->first != ib->first || !SameImage(ia->second, ib->second)) return false;
  }
  return true;
}

// The tree comparison comes last, so a difference in any of the texts spares walking it.
bool Same(const Snapshot& a, const Snapshot& b) {
  return a.iniText == b.iniText && a.registry == b.registry &&
         a.registrySecurity == b.registrySecurity && a.fsSecurity == b.fsSecurity &&
         SameImage(a.fs, b.fs);
}

// A whole folder of `image`, to be made new.
FolderImage Whole(const FolderImage& image) {
  // Copies files and subfolders but not the writing flags, which stay at their defaults. A new
  // folder is thus not marked as holding changes only.
  FolderImage out;
  out.files = image.files;
  for (const auto& [name, sub] : image.folders) out.folders[name] = Whole(sub);
  return out;
}

// What to write into a folder that held `before` so that it holds `after`: what was added or
// changed, and the entries that went. False when nothing differs.
bool Delta(const FolderImage& before, const FolderImage& after, FolderImage& delta) {
  // With before {a=1, b=1} and after {a=2, c=1}, the delta lists a and c as files to write and b
  // as gone. An unchanged file does not appear.
  delta.replaceWrongKind = after.replaceWrongKind;
  for (const auto& [name, bytes] : after.files) {
    auto was = before.files.find(name);
    if (was == before.files.end() || was->second != bytes) delta.files[name] = bytes;
  }
  for (const auto& [name, sub] : after.folders) {
    auto was = before.folders.find(name);
    if (was == before.folders.end()) {
      // A new folder is entered even when it is empty, so its creation alone counts as a
      // difference.
      delta.folders[name] = Whole(sub);
      continue;
    }
    FolderImage inner;
    // Recursion reports whether anything below differs; an unchanged subfolder is left out of the
    // delta altogether.
    if (Delta(was->second, sub, inner)) delta.folders[name] = std::move(inner);
  }
  // A folder that existed before is listed with its differences alone, so it must be marked as
  // such, or its image would pass for the full contents.
  for (auto& [name, sub] : delta.folders) {
    if (before.folders.count(name) != 0) sub.changesOnly = true;
  }
  // A name is gone when `after` has it neither as a file nor as a folder. One that changed from
  // file to folder, or back, is already listed above under its new kind.
  std::set<std::string> gone;
  for (const auto& [name, bytes] : before.files) {
    if (after.files.count(name) == 0 && after.folders.count(name) == 0) gone.insert(name);
  }
  for (const auto& [name, sub] : before.folders) {
    if (after.files.count(name) == 0 && after.folders.count(name) == 0) gone.insert(name);
  }
  if (!gone.empty()) {
    // The set is captured by copy because the delta outlives this call.
    delta.removeOthers = [gone](const std::string& name, bool) { return gone.count(name) != 0; };
  }
  return !delta.files.empty() || !delta.folders.empty() || !gone.empty();
}

// Parse errors are dropped: the texts passed in come from the snapshots, which the simulator wrote
// itself, not from the user's file.
Ini ParsedIni(const std::string& text, const char* name) {
  Ini ini;
  std::string ignored;
  ini.Parse(text, ignored, name);
  return ini;
}

}  // namespace

bool LoadProfile(Machine& machine, const std::string& dir, std::string& error) {
  if (!CheckProfileFolder(dir, error)) return false;
  ProfileLock lock;
  // A shared lock lets several loads read the folder at once while keeping a save out.
  if (!lock.Acquire(dir, ProfileLock::Mode::Shared, error)) return false;
  // A save killed half-way is completed first, by whoever holds the folder alone.
  if (HasInterruptedSave(dir) && (!lock.Acquire(dir, ProfileLock::Mode::Exclusive, error) ||
                                  !CompleteInterruptedSave(dir, error)))
    return false;
  ProfileFiles files;
  return LoadFiles(machine, dir, files, error);
}

// Writes the parts whole from the machine, so comments and ordering in an existing machine.ini are
// not carried over; ProfileSession::Save is the way that keeps them. A folder that does not exist
// yet has nothing to lock.
bool SaveProfile(Machine& machine, const std::string& dir, std::string& error) {
  ProfileLock lock;
  std::error_code ec;
  if (fs::is_directory(dir, ec) && !lock.Acquire(dir, ProfileLock::Mode::Exclusive, error))
    return false;
  // A registry.reg already there keeps its encoding; a new one is written as Windows writes it.
  regfile::Encoding encoding;
  {
    std::string bytes, text, ignored;
    bool absent = false;
    regfile::Encoding found;
    // Just the encoding is wanted; the decoded text is dropped. A file that is absent or cannot be
    // decoded leaves the default encoding, and its message is ignored.
    if (ReadProfileFile((fs::path(dir) / "registry.reg").string(), bytes, absent, ignored) &&
        regfile::Decode(bytes, "registry.reg", text, found, ignored)) {
      encoding = found;
    }
  }
  const Ini ini = SaveMachineIni(machine);
  // All or nothing: either every changed file is in place or the folder is as it was.
  FolderImage image;
  image.replaceWrongKind = false;
  image.files["machine.ini"] = ini.Write();
  image.files["registry.reg"] = machine.registry().ExportRegFile(encoding);
  if (std::string security = machine.registry().ExportSecurityFile(); !security.empty()) {
    image.files["registry-security.ini"] = std::move(security);
  }
  image.folders["fs"] = machine.files().ProfileImage();
  return WriteFolderImage(dir, image, error);
}

// What a session keeps between Load and Save. The exclusive lock lives in here, so other holders
// of the lock stay out while the session does, and the kept texts still match the disk when Save
// patches them.
struct ProfileSession::State {
  std::string dir;
  ProfileLock lock;
  ProfileFiles files;
  Snapshot loaded;
};

// Defined here because State is complete here, which destroying the pointer to it requires.
ProfileSession::ProfileSession() = default;
ProfileSession::~ProfileSession() = default;

bool ProfileSession::Load(Machine& machine, const std::string& dir, std::string& error,
                          const ProfileWait& wait) {
  // Dropping the old state first releases its lock, so loading the same folder again does not wait
  // on itself. It also means that a failed Load leaves no session.
  state_.reset();
  if (!CheckProfileFolder(dir, error)) return false;
  auto state = std::make_unique<State>();
  state->dir = dir;
  if (!state->lock.Acquire(dir, ProfileLock::Mode::Exclusive, error, wait) ||
      !CompleteInterruptedSave(dir, error) || !LoadFiles(machine, dir, state->files, error))
    return false;
  // Taken after the load has finished, so what loading itself does to the machine, such as
  // applying the power scheme, counts as loaded and not as a change to save.
  state->loaded = Take(machine);
  state_ = std::move(state);
  return true;
}

bool ProfileSession::Changed(Machine& machine) const {
  // Builds a full snapshot on each call with a profile loaded, so it is costly to poll. Without
  // one the answer is false.
  return state_ != nullptr && !Same(state_->loaded, Take(machine));
}

bool ProfileSession::Save(Machine& machine, std::string& error) {
  if (state_ == nullptr) {
    error = "no profile was loaded";
    return false;
  }
  State& st = *state_;
  Snapshot now = Take(machine);
  if (Same(st.loaded, now)) return true;
  const Snapshot& was = st.loaded;
  // The new texts are built in a copy. If the write fails, the session still describes the folder
  // as loaded, and Save can be called again.
  ProfileFiles files = st.files;

  FolderImage image;
  image.replaceWrongKind = false;
  if (now.iniText != was.iniText) {
    // The differences between the two snapshots are applied to the text from disk, not to the
    // snapshot's text, which is how the user's comments and spelling survive.
    files.machineIni = PatchIni(st.files.machineIni, was.ini, now.ini);
    image.files["machine.ini"] = files.machineIni;
  }
  if (now.registry != was.registry) {
    // The starting text for a profile that had no registry.reg: the header alone. When there was
    // one, Decode replaces it and gives the encoding to write back.
    std::string text = "Windows Registry Editor Version 5.00\r\n";
    regfile::Encoding encoding;
    std::string ignored;
    if (st.files.registry)
      regfile::Decode(*st.files.registry, "registry.reg", text, encoding, ignored);
    files.registry = regfile::Encode(
        regfile::Patch(text, was.registry, now.registry, &Registry::IsBuiltInKey), encoding);
    image.files["registry.reg"] = *files.registry;
  }
  // The security files: a section of a key or file the machine no longer has goes too.
  auto patchSecurity = [](const std::optional<std::string>& file, const std::string& before,
                          const std::string& after, const char* name,
                          const std::function<bool(const std::string&)>& exists) {
    return PatchIni(file.value_or(""), ParsedIni(before, name), ParsedIni(after, name), exists);
  };
  if (now.registrySecurity != was.registrySecurity) {
    files.registrySecurity =
        patchSecurity(st.files.registrySecurity, was.registrySecurity, now.registrySecurity,
                      "registry-security.ini",
                      [&](const std::string& key) { return machine.registry().KeyExists(key); });
    image.files["registry-security.ini"] = *files.registrySecurity;
  }
  FolderImage fsDelta;
  bool fsChanged = Delta(was.fs, now.fs, fsDelta);
  fsDelta.replaceWrongKind = false;  // fs/ holds drive folders and security.ini only
  if (now.fsSecurity != was.fsSecurity) {
    files.fsSecurity =
        patchSecurity(st.files.fsSecurity, was.fsSecurity, now.fsSecurity, "fs/security.ini",
                      [&](const std::string& path) { return machine.files().Exists(path); });
    // Put in by hand, since Take removed security.ini from both trees and Delta cannot see it
    // change. It may be the one difference under fs/.
    fsDelta.files["security.ini"] = *files.fsSecurity;
    fsChanged = true;
  }
  if (fsChanged) {
    // Marks the top of fs/ as Delta does for the folders below it, because it too lists just the
    // differences.
    fsDelta.changesOnly = true;
    image.folders["fs"] = std::move(fsDelta);
  }
  if (!WriteFolderImage(st.dir, image, error)) return false;
  // Reached after a successful write: the next Save compares with, and patches, what is now on
  // disk.
  st.files = std::move(files);
  st.loaded = std::move(now);
  return true;
}

std::string BuiltInProfilesDir() {
  // The environment variable takes precedence over the source folder fixed at build time.
  if (const char* env = std::getenv("QUIVEL_PROFILES")) return env;
  return std::string(QUIVEL_SOURCE_DIR) + "/profiles";
}

std::string ResolveProfile(const std::string& nameOrPath) {
  // An empty name is no profile, not the folder of the built-in ones.
  if (nameOrPath.empty()) return nameOrPath;
  // A folder at the given path wins over a built-in profile of the same name.
  if (fs::is_directory(nameOrPath)) return nameOrPath;
  fs::path builtIn = fs::path(BuiltInProfilesDir()) / nameOrPath;
  if (fs::is_directory(builtIn)) return builtIn.string();
  // Nothing was found, so the name goes back unchanged and CheckProfileFolder can report it as the
  // user typed it.
  return nameOrPath;
}

}  // namespace sim
