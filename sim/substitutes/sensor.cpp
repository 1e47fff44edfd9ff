/*
 * Keeps the state of a machine's shock sensor in two places. The status and the answers flag are
 * members guarded by a mutex, while the installed state and the variant are read from the
 * machine's file system on each request, so a change to the file shows at once. The library's
 * builds must be registered before one can be installed, which the constructor sees to. LoadIni
 * reads and checks the whole profile section before it applies anything, and SaveIni writes the
 * current state back in the same keys.
 */
#include "sim/substitutes/sensor.h"

#include "sim/files/filesystem.h"
#include "sim/kernel/machine.h"
#include "sim/modules/modules.h"
#include "sim/profiles/ini.h"
#include "win/process.h"

namespace sim {

Sensor::Sensor(Machine& machine) : machine_(machine) {
  // The full build stands for the whole set here: RegisterSensorSubstitutes registers it together
  // with the reduced builds.
  if (!machine_.modules().Find(std::string(kSensorLibrary))) {
    RegisterSensorSubstitutes(machine_.modules());
  }
}

std::string Sensor::LibraryPath() const {
  return machine_.os.architecture == win::PROCESSOR_ARCHITECTURE_INTEL
             ? "C:\\Windows\\System32\\Sensor.dll"
             : "C:\\Windows\\SysWOW64\\Sensor.dll";
}

bool Sensor::Install(const std::string& variant) {
  // An unknown variant is refused before the file is touched, so an installed build stays in
  // place.
  if (!machine_.modules().Find(variant)) return false;
  return machine_.modules().Install(LibraryPath(), variant);
}

bool Sensor::Uninstall() {
  return machine_.files().Remove(LibraryPath());
}

bool Sensor::Installed() const {
  return machine_.files().Exists(LibraryPath()) && !machine_.files().IsDirectory(LibraryPath());
}

std::string Sensor::InstalledVariant() const {
  auto bytes = machine_.files().ReadFile(LibraryPath());
  // A missing file and a file that names no substitute both give an empty string. Use Installed to
  // tell them apart.
  if (!bytes) return {};
  return SubstituteNamed(*bytes).value_or(std::string());
}

void Sensor::SetStatus(win::DWORD status) {
  // The mutex is not recursive, so none of these four accessors may be called with mu_ already
  // held.
  std::lock_guard lock(mu_);
  status_ = status;
}

win::DWORD Sensor::Status() const {
  std::lock_guard lock(mu_);
  return status_;
}

void Sensor::SetAnswers(bool answers) {
  std::lock_guard lock(mu_);
  answers_ = answers;
}

bool Sensor::Answers() const {
  std::lock_guard lock(mu_);
  return answers_;
}

bool Sensor::LoadIni(const Ini& ini, std::string& error) {
  const IniSection* section = ini.Find("sensor");
  if (section == nullptr) return true;
  // Stays empty when the key is absent, which leaves the file as it is. That differs from
  // "installed = 0", which removes it.
  std::optional<bool> installed;
  std::string variant(kSensorLibrary);
  // Until a variant key is read, an error about the build points at the section's own line.
  int variantLine = section->line;
  win::DWORD status = Status();
  bool answers = Answers();
  for (const IniEntry& entry : section->entries) {
    if (IEquals(entry.key, "installed")) {
      bool on = false;
      if (!IniBool(ini, entry, on, error)) return false;
      installed = on;
    } else if (IEquals(entry.key, "variant")) {
      variant = entry.value;
      variantLine = entry.line;
    } else if (IEquals(entry.key, "status")) {
      unsigned long long value = 0;
      // The limit is the largest DWORD, so the cast below loses nothing.
      if (!IniUnsigned(ini, entry, 0xFFFFFFFFull, value, error)) return false;
      status = static_cast<win::DWORD>(value);
    } else if (IEquals(entry.key, "answers")) {
      if (!IniBool(ini, entry, answers, error)) return false;
    } else {
      error = IniError(ini, entry.line, "unknown key '" + entry.key + "' in [sensor]");
      return false;
    }
  }
  // The build is checked even when nothing gets installed, so a misspelled variant fails with
  // "installed = 0" too.
  if (!machine_.modules().Find(variant)) {
    error = IniError(ini, variantLine, "unknown sensor library build '" + variant + "'");
    return false;
  }
  if (installed.has_value()) {
    // The file is written only when it names another build or none.
    if (*installed && InstalledVariant() != variant && !Install(variant)) {
      error = IniError(ini, section->line, "cannot write " + LibraryPath());
      return false;
    }
    if (!*installed && Installed()) Uninstall();
  }
  // Reached only after every check has passed: "status = 8" followed by an unknown key leaves the
  // old status in force.
  SetStatus(status);
  SetAnswers(answers);
  return true;
}

void Sensor::SaveIni(Ini& ini) const {
  IniSection& section = ini.Add("sensor");
  section.Set("installed", Installed() ? "1" : "0");
  const std::string variant = InstalledVariant();
  // The full build is what LoadIni assumes without the key, so only another build needs to be
  // written.
  if (!variant.empty() && variant != kSensorLibrary) section.Set("variant", variant);
  section.Set("status", std::to_string(Status()));
  section.Set("answers", Answers() ? "1" : "0");
}

}  // namespace sim
