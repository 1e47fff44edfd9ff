/*
 * Decides which vendor library files a simulated machine has and which numbers their functions
 * answer. Each kind becomes a family of substitutes, one full build and one build per left-out
 * export, and installing a library writes a file naming one of them. Whether a library is
 * installed is read from the files on each query, while the answers live in `values_` under `mu_`.
 * Profiles load and save both, and the free functions at the end reach the same values through
 * Machine::Current().
 */
#include "sim/substitutes/vendor_libraries.h"

#include "sim/files/filesystem.h"
#include "sim/kernel/machine.h"
#include "sim/modules/modules.h"
#include "sim/profiles/ini.h"
#include "sim/registry/registry.h"
#include "win/process.h"

namespace sim {

namespace {

constexpr const char* kDefaultInstallFolder = "C:\\Program Files\\Varnel\\Quivel";
constexpr const char* kSystemFolder = "C:\\Windows\\System32";
constexpr const char* kSystemFolderWow64 = "C:\\Windows\\SysWOW64";

// Matches without case and returns the kind's own entry. Callers index `values_` with that entry's
// spelling, so "GPU" and "gpu" reach one number instead of creating two keys.
const VendorValue* FindValue(const VendorLibraryKind& kind, std::string_view name) {
  for (const VendorValue& value : kind.values) {
    if (IEquals(name, value.name)) return &value;
  }
  return nullptr;
}

}  // namespace

const VendorLibraryKind* FindVendorLibraryKind(std::string_view section) {
  for (const VendorLibraryKind& kind : VendorLibraryKinds()) {
    if (IEquals(section, kind.section)) return &kind;
  }
  return nullptr;
}

std::string VendorLibraryWithout(const VendorLibraryKind& kind, std::string_view exportName) {
  return std::string(kind.substitute) + "-without-" + std::string(exportName);
}

void RegisterVendorLibrarySubstitutes(Modules& modules) {
  for (const VendorLibraryKind& kind : VendorLibraryKinds()) {
    const std::vector<Export> all = kind.exports();
    Substitute full;
    full.name = kind.substitute;
    full.exports = all;
    modules.Register(full);
    for (const Export& missing : all) {
      Substitute variant;
      variant.name = VendorLibraryWithout(kind, missing.name);
      for (const Export& entry : all) {
        if (entry.name != missing.name) variant.exports.push_back(entry);
      }
      modules.Register(variant);
    }
  }
}

VendorLibraries::VendorLibraries(Machine& machine) : machine_(machine) {
  // The first kind's full build stands for the whole set, because RegisterVendorLibrarySubstitutes
  // registers all kinds in one go.
  if (!machine_.modules().Find(VendorLibraryKinds().front().substitute)) {
    RegisterVendorLibrarySubstitutes(machine_.modules());
  }
  // Every value of every kind gets an entry here, which lets Get, Dump and SaveIni use at()
  // without a missing-key exception.
  for (const VendorLibraryKind& kind : VendorLibraryKinds()) {
    for (const VendorValue& value : kind.values) values_[kind.section][value.name] = value.initial;
  }
}

std::string VendorLibraries::LibraryPath(const VendorLibraryKind& kind) const {
  // The system folder the 32-bit product sees: SysWOW64 on a 64-bit Windows.
  std::string folder = machine_.os.architecture == win::PROCESSOR_ARCHITECTURE_INTEL
                           ? kSystemFolder
                           : kSystemFolderWow64;
  if (kind.folder == LibraryFolder::Install) {
    // Looked up on each call, so a changed registry path moves the expected place of the file at
    // once, and a library written under the former folder counts as not installed.
    folder = machine_.registry()
                 .GetString("HKLM\\SOFTWARE\\Varnel\\Quivel\\Path", "")
                 .value_or(kDefaultInstallFolder);
    if (folder.empty()) folder = kDefaultInstallFolder;
  }
  return folder.append("\\").append(kind.fileName);
}

bool VendorLibraries::Install(const VendorLibraryKind& kind, const std::string& variant) {
  const std::string name = variant.empty() ? std::string(kind.substitute) : variant;
  // Only the builds of this library: another library's file under this name is no build of it.
  if (!IEquals(name, kind.substitute) &&
      !IEquals(name.substr(0, std::string(kind.substitute).size() + 9),
               std::string(kind.substitute) + "-without-")) {
    return false;
  }
  if (!machine_.modules().Find(name)) return false;
  return machine_.modules().Install(LibraryPath(kind), name);
}

bool VendorLibraries::Uninstall(const VendorLibraryKind& kind) {
  return machine_.files().Remove(LibraryPath(kind));
}

bool VendorLibraries::Installed(const VendorLibraryKind& kind) const {
  const std::string path = LibraryPath(kind);
  return machine_.files().Exists(path) && !machine_.files().IsDirectory(path);
}

// An empty result means either no file or a file that names no substitute; Dump asks Installed
// first to tell the two apart.
std::string VendorLibraries::InstalledVariant(const VendorLibraryKind& kind) const {
  auto bytes = machine_.files().ReadFile(LibraryPath(kind));
  if (!bytes) return {};
  return SubstituteNamed(*bytes).value_or(std::string());
}

std::optional<win::DWORD> VendorLibraries::Get(const VendorLibraryKind& kind,
                                               std::string_view name) const {
  // FindValue reads only the kind's own list, so the lock is needed just for `values_`. `kind` has
  // to come from VendorLibraryKinds(): at() throws for a section the constructor did not seed.
  const VendorValue* known = FindValue(kind, name);
  if (known == nullptr) return std::nullopt;
  std::lock_guard lock(mu_);
  return values_.at(kind.section).at(known->name);
}

bool VendorLibraries::Set(const VendorLibraryKind& kind, std::string_view name, win::DWORD value) {
  const VendorValue* known = FindValue(kind, name);
  if (known == nullptr) return false;
  std::lock_guard lock(mu_);
  values_[kind.section][known->name] = value;
  return true;
}

std::string VendorLibraries::Dump(const VendorLibraryKind& kind) const {
  std::string text = std::string(kind.fileName) + ": ";
  if (!Installed(kind)) {
    text += "not installed\n";
  } else {
    const std::string variant = InstalledVariant(kind);
    text += LibraryPath(kind) +
            (variant.empty() ? " (not a library)" : std::string(" (") + variant + ")") + "\n";
  }
  std::lock_guard lock(mu_);
  for (const VendorValue& value : kind.values) {
    text += std::string(value.name) + " = " +
            std::to_string(values_.at(kind.section).at(value.name)) + "\n";
  }
  return text;
}

// Works in two passes: the first turns each section into a Pending and stops at the first bad
// entry, the second applies them. A kind without a section is left alone, and a key the section
// omits keeps its current value rather than going back to the initial one.
bool VendorLibraries::LoadIni(const Ini& ini, std::string& error) {
  // Everything is checked before anything changes.
  struct Pending {
    const VendorLibraryKind* kind;
    const IniSection* section;
    // Unset leaves the file as it is; `variant` is then checked but writes nothing.
    std::optional<bool> installed;
    std::string variant;
    std::map<std::string, win::DWORD> values;
  };
  std::vector<Pending> pending;
  for (const VendorLibraryKind& kind : VendorLibraryKinds()) {
    const IniSection* section = ini.Find(kind.section);
    if (section == nullptr) continue;
    Pending p{&kind, section, std::nullopt, kind.substitute, {}};
    for (const IniEntry& entry : section->entries) {
      if (IEquals(entry.key, "installed")) {
        bool on = false;
        if (!IniBool(ini, entry, on, error)) return false;
        p.installed = on;
      } else if (IEquals(entry.key, "variant")) {
        p.variant = entry.value;
        const std::string prefix = std::string(kind.substitute) + "-without-";
        if ((!IEquals(entry.value, kind.substitute) &&
             !IEquals(entry.value.substr(0, prefix.size()), prefix)) ||
            !machine_.modules().Find(entry.value)) {
          error =
              IniError(ini, entry.line,
                       std::string("unknown ") + kind.fileName + " build '" + entry.value + "'");
          return false;
        }
      } else if (const VendorValue* known = FindValue(kind, entry.key)) {
        unsigned long long value = 0;
        // The limit is the largest DWORD, so the cast below loses nothing. A key given twice keeps
        // the last number.
        if (!IniUnsigned(ini, entry, 0xFFFFFFFFull, value, error)) return false;
        p.values[known->name] = static_cast<win::DWORD>(value);
      } else {
        error =
            IniError(ini, entry.line, "unknown key '" + entry.key + "' in [" + kind.section + "]");
        return false;
      }
    }
    pending.push_back(std::move(p));
  }
  for (const Pending& p : pending) {
    if (p.installed.has_value()) {
      // The file is rewritten only when it names another build or none. With
      // "PRPCUI-without-PRPC_UpdateSettings" on disk, `installed = 1` without a variant puts the
      // full "PRPCUI" back.
      if (*p.installed && InstalledVariant(*p.kind) != p.variant && !Install(*p.kind, p.variant)) {
        error = IniError(ini, p.section->line, "cannot write " + LibraryPath(*p.kind));
        return false;
      }
      if (!*p.installed && Installed(*p.kind)) Uninstall(*p.kind);
    }
    std::lock_guard lock(mu_);
    for (const auto& [name, value] : p.values) values_[p.kind->section][name] = value;
  }
  return true;
}

void VendorLibraries::SaveIni(Ini& ini) const {
  for (const VendorLibraryKind& kind : VendorLibraryKinds()) {
    const bool installed = Installed(kind);
    std::lock_guard lock(mu_);
    const auto& values = values_.at(kind.section);
    bool changed = false;
    for (const VendorValue& value : kind.values) {
      changed = changed || values.at(value.name) != value.initial;
    }
    // A machine without the library whose values were never touched keeps no section.
    if (!installed && !changed) continue;
    IniSection& section = ini.Add(kind.section);
    // Written even as 0, because loading a section without the key would leave a file found on
    // disk in place.
    section.Set("installed", installed ? "1" : "0");
    // InstalledVariant does not take `mu_`, so it can run under this lock; std::mutex is not
    // recursive, and calling Get or Dump here would deadlock. The full build is left out because
    // LoadIni assumes it.
    const std::string variant = InstalledVariant(kind);
    if (!variant.empty() && variant != kind.substitute) section.Set("variant", variant);
    for (const VendorValue& value : kind.values) {
      if (values.at(value.name) != value.initial) {
        section.Set(value.name, std::to_string(values.at(value.name)));
      }
    }
  }
}

// 0 also stands for an unknown section or name, so a misspelt name reads like a real answer of 0.
win::DWORD VendorValueOf(const char* section, const char* name) {
  const VendorLibraryKind* kind = FindVendorLibraryKind(section);
  if (kind == nullptr) return 0;
  return Machine::Current().Area<VendorLibraries>().Get(*kind, name).value_or(0);
}

void SetVendorValue(const char* section, const char* name, win::DWORD value) {
  const VendorLibraryKind* kind = FindVendorLibraryKind(section);
  if (kind != nullptr) Machine::Current().Area<VendorLibraries>().Set(*kind, name, value);
}

void RecordVendorCall(const char* section, const char* function,
                      std::vector<std::string> arguments) {
  const VendorLibraryKind* kind = FindVendorLibraryKind(section);
  // An unknown section is recorded under its own text, so the call is still kept.
  Machine::Current().modules().RecordCall(kind != nullptr ? kind->fileName : section, function,
                                          std::move(arguments));
}

}  // namespace sim
