/*
 * Holds the firmware state of the simulated machine in two places: named DWORD values in a map,
 * and the library file in the machine's file system. The table of FirmwareValueNames is the one
 * source of names and starting values; the constructor copies every entry into the map, which is
 * why later lookups with at() cannot miss. Whether the library is installed, and which build, is
 * never cached but read from the file each time. LoadIni and SaveIni carry both parts to and from
 * the profile. The mutex guards the map only.
 */
#include "sim/substitutes/firmware.h"

#include "sim/files/filesystem.h"
#include "sim/kernel/machine.h"
#include "sim/modules/modules.h"
#include "sim/profiles/ini.h"
#include "sim/registry/registry.h"

namespace sim {

namespace {

constexpr const char* kDefaultInstallFolder = "C:\\Program Files\\Varnel\\Quivel";

// Ignores case and returns the table's own entry, whose name is the map key: "FANMODE" finds
// "fanMode". Callers must index the map with that spelling, since the map itself compares case.
const FirmwareValue* FindValue(std::string_view name) {
  for (const FirmwareValue& value : FirmwareValueNames()) {
    if (IEquals(name, value.name)) return &value;
  }
  return nullptr;
}

}  // namespace

// Built once, at the first call, and never changed, so pointers into it stay valid and reading it
// needs no lock. Its order is also the order of lines in Dump and of entries in SaveIni.
const std::vector<FirmwareValue>& FirmwareValueNames() {
  static const std::vector<FirmwareValue> names = {
      {"brightness", 1, "brightness control available"},
      {"levels", 8, "brightness level count"},
      {"level", 5, "current brightness level"},
      {"failures", 0, "brightness calls that fail before the next one works"},
      {"fan", 1, "fan control present"},
      {"fanCaps", 7, "fan capabilities (bits 0-2)"},
      {"fanMode", 0, "fan mode: 0, 1, 2"},
      {"cpuMode", 0, "processor performance mode last set: 0-3"},
      {"airplane", 1, "airplane-mode control present"},
      {"airplaneOn", 0, "airplane mode on"},
      {"uefi", 1, "the firmware is UEFI"},
      {"sound", 1, "sound control present"},
      {"lidBeep", 1, "lid-close beep supported"},
      {"lidBeepState", 1, "lid-close beep on"},
      {"docking", 1, "docking option present"},
      {"cdrom", 1, "optical drive option present"},
      {"cpuSaving", 1, "processor power-saving option present"},
      {"pciSaving", 1, "PCI bus power-saving option present"},
      {"pciSetting", 0, "PCI bus power-saving setting"},
      {"usbPort", 1, "USB port power option present"},
      {"keyboardLight", 1, "keyboard light control present"},
      {"cpuArch", 1, "processor generation (1: the newer turbo model)"},
      {"lfmRatio", 8, "lowest processor ratio"},
      {"hfmRatio", 24, "highest non-turbo processor ratio"},
      {"turboRatio", 36, "highest turbo processor ratio"},
      {"cpuRatio", 24, "current processor ratio"},
      {"rp0", 22, "highest graphics ratio"},
      {"rp1", 11, "guaranteed graphics ratio"},
      {"gpuRatio", 11, "current graphics ratio"},
  };
  return names;
}

Firmware::Firmware(Machine& machine) : machine_(machine) {
  // The full build stands for the whole set: if it is known, the builds lacking one export are
  // taken to be registered too, and nothing is registered again.
  if (!machine_.modules().Find(std::string(kFirmwareLibrary))) {
    RegisterFirmwareSubstitutes(machine_.modules());
  }
  for (const FirmwareValue& value : FirmwareValueNames()) values_[value.name] = value.initial;
}

// Reads the registry at each call, so an edit of the key moves the path at once, while a file
// written earlier stays in the old folder. A folder of "D:\Q" gives "D:\Q\DOVUZ32E.DLL".
std::string Firmware::LibraryPath() const {
  std::string folder = machine_.registry()
                           .GetString("HKLM\\SOFTWARE\\Varnel\\Quivel\\Path", "")
                           .value_or(kDefaultInstallFolder);
  // value_or covers only a missing value; one that exists but is empty needs this second test, or
  // the path would start with a bare backslash.
  if (folder.empty()) folder = kDefaultInstallFolder;
  return folder.append("\\").append(kFirmwareLibraryFile);
}

bool Firmware::Install(const std::string& variant) {
  // Checked before anything is written, so an unknown name leaves the present file as it was.
  if (!machine_.modules().Find(variant)) return false;
  return machine_.modules().Install(LibraryPath(), variant);
}

bool Firmware::Uninstall() {
  return machine_.files().Remove(LibraryPath());
}

bool Firmware::Installed() const {
  const std::string path = LibraryPath();
  // A directory of that name does not count as the library.
  return machine_.files().Exists(path) && !machine_.files().IsDirectory(path);
}

// Empty has two meanings: the file cannot be read, or its bytes name no substitute. Callers that
// need to tell them apart ask Installed as well, as Dump does.
std::string Firmware::InstalledVariant() const {
  auto bytes = machine_.files().ReadFile(LibraryPath());
  if (!bytes) return {};
  return SubstituteNamed(*bytes).value_or(std::string());
}

std::optional<win::DWORD> Firmware::Get(std::string_view name) const {
  const FirmwareValue* known = FindValue(name);
  if (known == nullptr) return std::nullopt;
  std::lock_guard lock(mu_);
  return values_.at(known->name);
}

bool Firmware::Set(std::string_view name, win::DWORD value) {
  const FirmwareValue* known = FindValue(name);
  if (known == nullptr) return false;
  std::lock_guard lock(mu_);
  values_[known->name] = value;
  return true;
}

bool Firmware::TakeFailure() {
  std::lock_guard lock(mu_);
  win::DWORD& failures = values_.at("failures");
  // The test and the decrement share one lock, so two threads cannot take the same last failure,
  // and the unsigned count never wraps below zero. With "failures" at 2, two calls return true and
  // the third false.
  if (failures == 0) return false;
  --failures;
  return true;
}

std::string Firmware::Dump() const {
  std::string text = std::string(kFirmwareLibraryFile) + ": ";
  if (!Installed()) {
    text += "not installed\n";
  } else {
    const std::string variant = InstalledVariant();
    text += LibraryPath() +
            (variant.empty() ? " (not a library)" : std::string(" (") + variant + ")") + "\n";
  }
  std::lock_guard lock(mu_);
  for (const FirmwareValue& value : FirmwareValueNames()) {
    text += std::string(value.name) + " = " + std::to_string(values_.at(value.name)) + "\n";
  }
  return text;
}

bool Firmware::LoadIni(const Ini& ini, std::string& error) {
  const IniSection* section = ini.Find("firmware");
  if (section == nullptr) return true;
  std::optional<bool> installed;
  std::string variant(kFirmwareLibrary);
  int variantLine = section->line;
  // Values are collected here and reach the map only at the end, so a bad line, an unknown build
  // or a failed write leaves the map unchanged.
  std::map<std::string, win::DWORD> values;
  for (const IniEntry& entry : section->entries) {
    if (IEquals(entry.key, "installed")) {
      bool on = false;
      if (!IniBool(ini, entry, on, error)) return false;
      installed = on;
    } else if (IEquals(entry.key, "variant")) {
      variant = entry.value;
      variantLine = entry.line;
    } else if (const FirmwareValue* known = FindValue(entry.key)) {
      unsigned long long value = 0;
      // The limit is the largest DWORD, so the cast below loses nothing.
      if (!IniUnsigned(ini, entry, 0xFFFFFFFFull, value, error)) return false;
      values[known->name] = static_cast<win::DWORD>(value);
    } else {
      error =
          IniError(ini, entry.line, std::string("unknown key '") + entry.key + "' in [firmware]");
      return false;
    }
  }
  // Checked even when the section does not ask for an install, so a misspelled build is reported
  // in either case.
  if (!machine_.modules().Find(variant)) {
    error =
        IniError(ini, variantLine, std::string("unknown firmware library build '") + variant + "'");
    return false;
  }
  if (installed.has_value()) {
    // A file that already names the wanted build is not rewritten. Without an "installed" key this
    // block is skipped, and "variant" then has no effect on the file.
    if (*installed && InstalledVariant() != variant && !Install(variant)) {
      error = IniError(ini, section->line, std::string("cannot write ") + LibraryPath());
      return false;
    }
    if (!*installed && Installed()) Uninstall();
  }
  std::lock_guard lock(mu_);
  // Merges into the map: a value the section does not mention keeps what it had.
  for (const auto& [name, value] : values) values_[name] = value;
  return true;
}

void Firmware::SaveIni(Ini& ini) const {
  std::lock_guard lock(mu_);
  // The lock is already held here and std::mutex is not recursive. This works because Installed
  // and InstalledVariant never take it; Get or TakeFailure called from here would deadlock.
  const bool installed = Installed();
  bool changed = false;
  for (const FirmwareValue& value : FirmwareValueNames()) {
    changed = changed || values_.at(value.name) != value.initial;
  }
  // A machine without the library whose firmware was never touched keeps no section.
  if (!installed && !changed) return;
  IniSection& section = ini.Add("firmware");
  section.Set("installed", installed ? "1" : "0");
  const std::string variant = InstalledVariant();
  // The full build is what LoadIni assumes without the key, so only another build is written.
  if (!variant.empty() && variant != kFirmwareLibrary) section.Set("variant", variant);
  for (const FirmwareValue& value : FirmwareValueNames()) {
    // Only values that differ from their start are written: "level" at 5 is left out, at 7 it is
    // saved. Changing a starting value in the table therefore changes what older profiles load.
    if (values_.at(value.name) != value.initial) {
      section.Set(value.name, std::to_string(values_.at(value.name)));
    }
  }
}

}  // namespace sim
