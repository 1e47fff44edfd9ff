// The power-scheme store in the registry and the library's operations over it.
#include "sim/power/power_schemes.h"

#include <cstdio>

#include "base/format.h"
#include "sim/files/filesystem.h"
#include "sim/kernel/faults.h"
#include "sim/kernel/machine.h"
#include "sim/modules/modules.h"
#include "sim/power/power.h"
#include "win/error.h"
#include "win/power.h"

namespace sim {

using win::DWORD;
using win::GUID;

namespace {

// The same two index names are used under the policy key, under a scheme's own keys and under a
// setting's defaults, so one name picked by power line serves all three lookups in ReadIndex.
constexpr const char* kActiveValue = "ActivePowerScheme";
constexpr const char* kAcIndex = "ACSettingIndex";
constexpr const char* kDcIndex = "DCSettingIndex";

// Turns the bool and out-parameter form into an optional, so that callers can skip or reject text
// that is not a GUID without ever touching an unset GUID.
std::optional<GUID> ParseGuid(const std::string& text) {
  GUID g;
  if (!win::GuidFromString(text, g)) return std::nullopt;
  return g;
}

// Three digits are a minimum width, not a limit: 7 gives "007" and 1000 gives "1000". The buffer
// has room for the ten digits of the largest DWORD.
std::string Index3(DWORD v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%03u", static_cast<unsigned>(v));
  return buf;
}

}  // namespace

// Subgroups and settings use this form too, not just schemes. Every key path in the store is built
// through it, and GuidSubKeys parses the names back, so both directions must agree on the format.
std::string SchemeKeyName(const GUID& guid) {
  return Lower(win::GuidToString(guid));
}

PowerSchemes::PowerSchemes(Machine& machine) : machine_(machine) {}

std::string PowerSchemes::SchemeKey(const GUID& scheme) const {
  return std::string(kPowerSchemesKey) + "\\" + SchemeKeyName(scheme);
}

// A setting is addressed by subgroup and setting together; the same setting GUID under another
// subgroup is a different key.
std::string PowerSchemes::SettingKey(const GUID& subgroup, const GUID& setting) const {
  return std::string(kPowerSettingsKey) + "\\" + SchemeKeyName(subgroup) + "\\" +
         SchemeKeyName(setting);
}

// The private helpers take no lock themselves; their callers already hold mu_. The mutex is
// recursive because public methods that do lock, such as ReadIndex, AccessCheck and SchemeName,
// are also called from methods that hold it.
bool PowerSchemes::SchemeExists(const GUID& scheme) const {
  return machine_.registry().KeyExists(SchemeKey(scheme));
}

bool PowerSchemes::SettingExists(const GUID& subgroup, const GUID& setting) const {
  return machine_.registry().KeyExists(SettingKey(subgroup, setting));
}

// Keeps the order in which the registry lists the subkeys and drops names that do not parse as a
// GUID, so a stray key beside the schemes or settings is neither enumerated nor copied nor dumped.
std::vector<GUID> PowerSchemes::GuidSubKeys(const std::string& path) const {
  std::vector<GUID> out;
  for (const std::string& name : machine_.registry().SubKeys(path)) {
    if (auto g = ParseGuid(name)) out.push_back(*g);
  }
  return out;
}

// Only the key itself is asked for: a store that exists but holds no scheme still counts as a
// store.
bool PowerSchemes::HasStore() const {
  return machine_.registry().KeyExists(kPowerSchemesKey);
}

std::vector<GUID> PowerSchemes::Schemes() const {
  std::lock_guard lock(mu_);
  return GuidSubKeys(kPowerSchemesKey);
}

// ---- Reads ------------------------------------------------------------------------------------

DWORD PowerSchemes::GetActive(GUID& out) const {
  // A missing value and one that is not a GUID give different errors. The GUID found is not
  // checked against the existing schemes, and out is written only on success.
  if (auto fault = Fault("PowerSchemeRead")) return *fault;
  std::lock_guard lock(mu_);
  const auto text = machine_.registry().GetString(kPowerSchemesKey, kActiveValue);
  if (!text) return win::ERROR_FILE_NOT_FOUND;
  auto g = ParseGuid(*text);
  if (!g) return win::ERROR_INVALID_DATA;
  out = *g;
  return win::ERROR_SUCCESS;
}

// Looks in three places and takes the first value found: the policy for this setting, the scheme's
// own value, then the setting's default for this scheme. With policy 2, own value 1 and default 0
// the answer is 2; without the policy it is 1; with the default alone it is 0. When none has a
// value for this power line the result is ERROR_FILE_NOT_FOUND and out stays as it was.
DWORD PowerSchemes::ReadIndex(bool ac, const GUID* scheme, const GUID* subgroup,
                              const GUID* setting, DWORD& out) const {
  // This check has to come before the fault lookup, whose target text is made by dereferencing
  // scheme.
  if (scheme == nullptr || setting == nullptr) return win::ERROR_INVALID_PARAMETER;
  if (auto fault = Fault("PowerSchemeRead", [&] { return win::GuidToString(*scheme); }))
    return *fault;
  const GUID sub = subgroup != nullptr ? *subgroup : win::NO_SUBGROUP_GUID;
  std::lock_guard lock(mu_);
  // The existence check precedes the policy lookup, so a policy cannot give a value to a scheme or
  // setting that the store does not know.
  if (!SchemeExists(*scheme) || !SettingExists(sub, *setting)) return win::ERROR_FILE_NOT_FOUND;
  Registry& reg = machine_.registry();
  const char* name = ac ? kAcIndex : kDcIndex;
  // The policy path holds neither scheme nor subgroup, so one policy value answers for the setting
  // in every scheme.
  if (auto v = reg.GetDword(std::string(kPowerPolicyKey) + "\\" + SchemeKeyName(*setting), name)) {
    out = *v;
    return win::ERROR_SUCCESS;
  }
  const std::string own =
      SchemeKey(*scheme) + "\\" + SchemeKeyName(sub) + "\\" + SchemeKeyName(*setting);
  // The own value is absent as long as nobody wrote this line of the setting for this scheme, and
  // the lookup then falls through to the default. AC and DC fall through separately.
  if (auto v = reg.GetDword(own, name)) {
    out = *v;
    return win::ERROR_SUCCESS;
  }
  const std::string defaults =
      SettingKey(sub, *setting) + "\\DefaultPowerSchemeValues\\" + SchemeKeyName(*scheme);
  if (auto v = reg.GetDword(defaults, name)) {
    out = *v;
    return win::ERROR_SUCCESS;
  }
  return win::ERROR_FILE_NOT_FOUND;
}

// The null pattern of the three GUIDs chooses the key. Once a subgroup or setting is given, scheme
// has no influence on the result, unlike in WriteText, which refuses that combination.
DWORD PowerSchemes::ReadText(bool description, const GUID* scheme, const GUID* subgroup,
                             const GUID* setting, std::string& out) const {
  if (auto fault = Fault("PowerSchemeRead")) return *fault;
  std::lock_guard lock(mu_);
  std::string key;
  if (scheme != nullptr && subgroup == nullptr && setting == nullptr) {
    key = SchemeKey(*scheme);
  } else if (subgroup != nullptr && setting == nullptr) {
    key = std::string(kPowerSettingsKey) + "\\" + SchemeKeyName(*subgroup);
  } else if (setting != nullptr) {
    key = SettingKey(subgroup != nullptr ? *subgroup : win::NO_SUBGROUP_GUID, *setting);
  } else {
    return win::ERROR_INVALID_PARAMETER;
  }
  // An unknown key is an error, but a known key without the text succeeds with an empty string.
  if (!machine_.registry().KeyExists(key)) return win::ERROR_FILE_NOT_FOUND;
  out = machine_.registry()
            .GetString(key, description ? "Description" : "FriendlyName")
            .value_or(std::string());
  return win::ERROR_SUCCESS;
}

// Counts the entries of an enumerated setting. Zero means the setting has no list of choices,
// which WriteOne and Dump take as the sign of a numeric setting.
DWORD PowerSchemes::PossibleCount(const GUID& subgroup, const GUID& setting) const {
  return static_cast<DWORD>(
      machine_.registry().SubKeys(SettingKey(subgroup, setting) + "\\PossibleValues").size());
}

DWORD PowerSchemes::ReadPossibleName(const GUID* subgroup, const GUID* setting, DWORD index,
                                     std::string& out) const {
  if (setting == nullptr) return win::ERROR_INVALID_PARAMETER;
  if (auto fault = Fault("PowerSchemeRead")) return *fault;
  std::lock_guard lock(mu_);
  // Entries are named by the plain decimal index, so index 2 reads PossibleValues\2. The padded
  // form of Index3 is for display and would not find the key.
  const std::string key =
      SettingKey(subgroup != nullptr ? *subgroup : win::NO_SUBGROUP_GUID, *setting) +
      "\\PossibleValues\\" + std::to_string(index);
  if (!machine_.registry().KeyExists(key)) return win::ERROR_FILE_NOT_FOUND;
  out = machine_.registry().GetString(key, "FriendlyName").value_or(std::string());
  return win::ERROR_SUCCESS;
}

// Uses the same entry key as ReadPossibleName but hands back a typed registry value, since an
// entry's "Value" need not be a DWORD.
DWORD PowerSchemes::ReadPossibleValue(const GUID* subgroup, const GUID* setting, DWORD index,
                                      RegValue& out) const {
  if (setting == nullptr) return win::ERROR_INVALID_PARAMETER;
  if (auto fault = Fault("PowerSchemeRead")) return *fault;
  std::lock_guard lock(mu_);
  const std::string key =
      SettingKey(subgroup != nullptr ? *subgroup : win::NO_SUBGROUP_GUID, *setting) +
      "\\PossibleValues\\" + std::to_string(index);
  if (!machine_.registry().KeyExists(key)) return win::ERROR_FILE_NOT_FOUND;
  // An entry's value is its index unless the definition says otherwise.
  out = machine_.registry().GetValue(key, "Value").value_or(RegValue::Dword(index));
  return win::ERROR_SUCCESS;
}

// The caller's text is used directly as the registry value name. An unknown setting and a known
// one without that value both give ERROR_FILE_NOT_FOUND, so a caller cannot tell them apart from
// the result.
DWORD PowerSchemes::ReadBound(const GUID* subgroup, const GUID* setting, const char* which,
                              DWORD& out) const {
  if (setting == nullptr) return win::ERROR_INVALID_PARAMETER;
  if (auto fault = Fault("PowerSchemeRead")) return *fault;
  std::lock_guard lock(mu_);
  const std::string key =
      SettingKey(subgroup != nullptr ? *subgroup : win::NO_SUBGROUP_GUID, *setting);
  auto v = machine_.registry().GetDword(key, which);
  if (!v) return win::ERROR_FILE_NOT_FOUND;
  out = *v;
  return win::ERROR_SUCCESS;
}

// Unlike the friendly names, missing units are reported as an error and not as an empty string.
DWORD PowerSchemes::ReadUnits(const GUID* subgroup, const GUID* setting, std::string& out) const {
  if (setting == nullptr) return win::ERROR_INVALID_PARAMETER;
  if (auto fault = Fault("PowerSchemeRead")) return *fault;
  std::lock_guard lock(mu_);
  const std::string key =
      SettingKey(subgroup != nullptr ? *subgroup : win::NO_SUBGROUP_GUID, *setting);
  auto v = machine_.registry().GetString(key, "ValueUnits");
  if (!v) return win::ERROR_FILE_NOT_FOUND;
  out = *v;
  return win::ERROR_SUCCESS;
}

// Returns the attribute word itself and not an error code, so an unknown key looks the same as one
// whose attributes are 0. With both pointers null it reads the key of NO_SUBGROUP_GUID.
DWORD PowerSchemes::Attributes(const GUID* subgroup, const GUID* setting) const {
  std::lock_guard lock(mu_);
  const GUID sub = subgroup != nullptr ? *subgroup : win::NO_SUBGROUP_GUID;
  const std::string key = setting != nullptr
                              ? SettingKey(sub, *setting)
                              : std::string(kPowerSettingsKey) + "\\" + SchemeKeyName(sub);
  return machine_.registry().GetDword(key, "Attributes").value_or(0);
}

// Lists one level of the store and returns the entry at index. Callers count up from 0 until
// ERROR_NO_MORE_ITEMS: with three schemes, indexes 0 to 2 succeed and 3 ends the walk. The list is
// built anew on each call, so an index keeps its meaning only while the store does not change.
DWORD PowerSchemes::Enumerate(const GUID* scheme, const GUID* subgroup,
                              win::POWER_DATA_ACCESSOR access, DWORD index, GUID& out) const {
  std::lock_guard lock(mu_);
  std::vector<GUID> items;
  switch (access) {
    case win::ACCESS_SCHEME:
      items = GuidSubKeys(kPowerSchemesKey);
      break;
    case win::ACCESS_SUBGROUP:
      // The scheme is only checked for existence. Subgroups and settings are defined once for all
      // schemes, so it does not filter the list.
      if (scheme != nullptr && !SchemeExists(*scheme)) return win::ERROR_FILE_NOT_FOUND;
      items = GuidSubKeys(kPowerSettingsKey);
      break;
    case win::ACCESS_INDIVIDUAL_SETTING: {
      if (scheme != nullptr && !SchemeExists(*scheme)) return win::ERROR_FILE_NOT_FOUND;
      const GUID sub = subgroup != nullptr ? *subgroup : win::NO_SUBGROUP_GUID;
      items = GuidSubKeys(std::string(kPowerSettingsKey) + "\\" + SchemeKeyName(sub));
      break;
    }
    default:
      return win::ERROR_INVALID_PARAMETER;
  }
  if (index >= items.size()) return win::ERROR_NO_MORE_ITEMS;
  out = items[index];
  return win::ERROR_SUCCESS;
}

// Answers from policy alone: no scheme is involved, and the setting is not checked for existence.
// A policy on the AC line leaves the DC line writable, and the other way round.
DWORD PowerSchemes::AccessCheck(win::POWER_DATA_ACCESSOR access, const GUID* setting) const {
  if (setting == nullptr) return win::ERROR_INVALID_PARAMETER;
  if (access != win::ACCESS_AC_POWER_SETTING_INDEX &&
      access != win::ACCESS_DC_POWER_SETTING_INDEX) {
    return win::ERROR_INVALID_PARAMETER;
  }
  std::lock_guard lock(mu_);
  // The presence of the value is what locks the line, so a policy value of 0 locks it just as any
  // other does.
  const bool locked =
      machine_.registry()
          .GetDword(std::string(kPowerPolicyKey) + "\\" + SchemeKeyName(*setting),
                    access == win::ACCESS_AC_POWER_SETTING_INDEX ? kAcIndex : kDcIndex)
          .has_value();
  return locked ? win::ERROR_ACCESS_DISABLED_BY_POLICY : win::ERROR_SUCCESS;
}

// ---- Writes -----------------------------------------------------------------------------------

DWORD PowerSchemes::WriteOne(bool ac, const GUID& scheme, const GUID& subgroup, const GUID& setting,
                             DWORD value) {
  // The fault is looked up per scheme, so with a write to every scheme a fault can hit one of them
  // and leave the others alone.
  if (auto fault = Fault("PowerSchemeWrite", [&] { return win::GuidToString(scheme); }))
    return *fault;
  if (!SchemeExists(scheme) || !SettingExists(subgroup, setting)) return win::ERROR_FILE_NOT_FOUND;
  if (AccessCheck(ac ? win::ACCESS_AC_POWER_SETTING_INDEX : win::ACCESS_DC_POWER_SETTING_INDEX,
                  &setting) != win::ERROR_SUCCESS) {
    return win::ERROR_ACCESS_DISABLED_BY_POLICY;
  }
  Registry& reg = machine_.registry();
  const std::string definition = SettingKey(subgroup, setting);
  const DWORD count = PossibleCount(subgroup, setting);
  // For a setting with a list of choices the value is an index into that list: with four entries 0
  // to 3 pass and 4 is refused. This relies on the entries being numbered from 0 without gaps.
  if (count != 0) {
    if (value >= count) return win::ERROR_INVALID_PARAMETER;
  } else {
    // Both bounds are inclusive, and a missing one does not restrict: with ValueMax 100 and no
    // ValueMin, 0 to 100 pass and 101 is refused.
    const DWORD min = reg.GetDword(definition, "ValueMin").value_or(0);
    const DWORD max = reg.GetDword(definition, "ValueMax").value_or(0xFFFFFFFFu);
    if (value < min || value > max) return win::ERROR_INVALID_PARAMETER;
  }
  // Only the scheme's own value is written. The defaults under the setting's definition stay as
  // they are and are hidden from then on for this power line.
  const std::string own =
      SchemeKey(scheme) + "\\" + SchemeKeyName(subgroup) + "\\" + SchemeKeyName(setting);
  if (!reg.SetDword(own, ac ? kAcIndex : kDcIndex, value)) return win::ERROR_ACCESS_DENIED;
  return win::ERROR_SUCCESS;
}

DWORD PowerSchemes::WriteIndex(bool ac, const GUID* scheme, const GUID* subgroup,
                               const GUID* setting, DWORD value) {
  if (scheme == nullptr || setting == nullptr) return win::ERROR_INVALID_PARAMETER;
  const GUID sub = subgroup != nullptr ? *subgroup : win::NO_SUBGROUP_GUID;
  std::lock_guard lock(mu_);
  // ALL_POWERSCHEMES_GUID is a wildcard and not a stored scheme, so it must be caught here;
  // WriteOne would look for a key of that name.
  if (!(*scheme == win::ALL_POWERSCHEMES_GUID)) return WriteOne(ac, *scheme, sub, *setting, value);
  // Every scheme; the first failure is the answer, the other schemes are still written.
  DWORD result = win::ERROR_SUCCESS;
  // A store without schemes runs this loop zero times and reports success.
  for (const GUID& each : GuidSubKeys(kPowerSchemesKey)) {
    const DWORD status = WriteOne(ac, each, sub, *setting, value);
    // The result is replaced only while it is still success, so a later scheme that succeeds
    // cannot hide an earlier failure.
    if (result == win::ERROR_SUCCESS) result = status;
  }
  return result;
}

// Exactly one kind of target must be named: a scheme alone, a subgroup alone, or a setting with an
// optional subgroup. A scheme together with either of the others is refused, because subgroup and
// setting texts are shared by all schemes.
DWORD PowerSchemes::WriteText(bool description, const GUID* scheme, const GUID* subgroup,
                              const GUID* setting, const std::string& text) {
  if (auto fault = Fault("PowerSchemeWrite")) return *fault;
  std::lock_guard lock(mu_);
  std::string key;
  if (scheme != nullptr && subgroup == nullptr && setting == nullptr) {
    key = SchemeKey(*scheme);
  } else if (scheme == nullptr && subgroup != nullptr && setting == nullptr) {
    key = std::string(kPowerSettingsKey) + "\\" + SchemeKeyName(*subgroup);
  } else if (scheme == nullptr && setting != nullptr) {
    key = SettingKey(subgroup != nullptr ? *subgroup : win::NO_SUBGROUP_GUID, *setting);
  } else {
    return win::ERROR_INVALID_PARAMETER;
  }
  // Texts are written only to keys that exist, so naming an unknown GUID cannot create a scheme,
  // subgroup or setting.
  if (!machine_.registry().KeyExists(key)) return win::ERROR_FILE_NOT_FOUND;
  machine_.registry().SetString(key, description ? "Description" : "FriendlyName", text);
  return win::ERROR_SUCCESS;
}

// Reads through ReadIndex, so policy and defaults count as well as the scheme's own values. The
// two lines are independent: a scheme with 2 for AC and nothing for DC gives {2, 1}.
std::pair<DWORD, DWORD> PowerSchemes::LidCloseValues(const GUID& scheme) const {
  DWORD ac = 1;
  DWORD dc = 1;
  if (ReadIndex(true, &scheme, &win::GUID_SYSTEM_BUTTON_SUBGROUP, &win::GUID_LIDCLOSE_ACTION, ac) !=
      win::ERROR_SUCCESS) {
    ac = 1;
  }
  if (ReadIndex(false, &scheme, &win::GUID_SYSTEM_BUTTON_SUBGROUP, &win::GUID_LIDCLOSE_ACTION,
                dc) != win::ERROR_SUCCESS) {
    dc = 1;
  }
  return {ac, dc};
}

// Records the scheme in the store first and then passes its lid-close values on to Power. Applying
// the scheme that is already active is not cut short: it reads the values again, which is how
// earlier writes to that scheme take effect.
DWORD PowerSchemes::SetActive(const GUID* scheme) {
  if (scheme == nullptr) return win::ERROR_INVALID_PARAMETER;
  if (auto fault = Fault("PowerSchemeWrite", [&] { return win::GuidToString(*scheme); }))
    return *fault;
  std::pair<DWORD, DWORD> lid;
  {
    // The lock covers only the work on the store. The scope ends before Power is called, so mu_ is
    // not held while Power takes its own lock and notifies services.
    std::lock_guard lock(mu_);
    if (!SchemeExists(*scheme)) return win::ERROR_FILE_NOT_FOUND;
    machine_.registry().SetString(kPowerSchemesKey, kActiveValue, SchemeKeyName(*scheme));
    lid = LidCloseValues(*scheme);
  }
  // The machine follows the applied values; services hear of a change of the effective one.
  machine_.power().SetLidCloseActions(lid.first, lid.second);
  return win::ERROR_SUCCESS;
}

// Removes the scheme's key with all its own values. Defaults kept for this scheme's GUID under the
// setting definitions are outside that tree and remain.
DWORD PowerSchemes::Delete(const GUID* scheme) {
  if (scheme == nullptr) return win::ERROR_INVALID_PARAMETER;
  if (auto fault = Fault("PowerSchemeWrite", [&] { return win::GuidToString(*scheme); }))
    return *fault;
  std::lock_guard lock(mu_);
  if (!SchemeExists(*scheme)) return win::ERROR_FILE_NOT_FOUND;
  GUID active;
  // The comparison must follow the successful read, as active holds no value otherwise. The active
  // scheme is refused so that ActivePowerScheme does not end up naming a deleted key.
  if (GetActive(active) == win::ERROR_SUCCESS && active == *scheme) return win::ERROR_ACCESS_DENIED;
  machine_.registry().DeleteKeyTree(SchemeKey(*scheme));
  return win::ERROR_SUCCESS;
}

// Copies the names and the readable values to a new scheme. The source may be the active scheme;
// the copy does not become active.
DWORD PowerSchemes::Duplicate(const GUID* source, const GUID& destination) {
  if (source == nullptr) return win::ERROR_INVALID_PARAMETER;
  if (auto fault = Fault("PowerSchemeWrite", [&] { return win::GuidToString(*source); }))
    return *fault;
  std::lock_guard lock(mu_);
  if (!SchemeExists(*source)) return win::ERROR_FILE_NOT_FOUND;
  // An existing destination is refused and not merged, so values of another scheme are never mixed
  // into the copy.
  if (SchemeExists(destination)) return win::ERROR_ALREADY_EXISTS;
  Registry& reg = machine_.registry();
  const std::string to = SchemeKey(destination);
  // Creating the key first makes the new scheme exist even when the source has no names and no
  // readable values.
  reg.CreateKey(to);
  for (const char* name : {"FriendlyName", "Description"}) {
    if (auto v = reg.GetValue(SchemeKey(*source), name)) reg.SetValue(to, name, *v);
  }
  // The copy holds every value the source reads, defaults included: it has no defaults of its
  // own.
  for (const GUID& sub : GuidSubKeys(kPowerSettingsKey)) {
    const std::string subKey = std::string(kPowerSettingsKey) + "\\" + SchemeKeyName(sub);
    for (const GUID& setting : GuidSubKeys(subKey)) {
      for (bool ac : {true, false}) {
        DWORD v = 0;
        // Reading through ReadIndex flattens the layers: a source with default AC 1 and own DC 2
        // gives a copy that owns both AC 1 and DC 2. A value fixed by policy is copied as the
        // policy states it. A line without any value is skipped and stays without one in the copy.
        if (ReadIndex(ac, source, &sub, &setting, v) != win::ERROR_SUCCESS) continue;
        reg.SetDword(to + "\\" + SchemeKeyName(sub) + "\\" + SchemeKeyName(setting),
                     ac ? kAcIndex : kDcIndex, v);
      }
    }
  }
  return win::ERROR_SUCCESS;
}

// ---- Control side -----------------------------------------------------------------------------

std::optional<GUID> PowerSchemes::FindScheme(const std::string& nameOrGuid) const {
  std::lock_guard lock(mu_);
  // Text that parses as a GUID is treated only as a GUID: when no such scheme exists the search
  // ends here and friendly names are not tried.
  if (auto g = ParseGuid(nameOrGuid)) {
    if (SchemeExists(*g)) return g;
    return std::nullopt;
  }
  for (const GUID& g : GuidSubKeys(kPowerSchemesKey)) {
    // Friendly names need not be unique; the first match in registry order wins.
    if (IEquals(SchemeName(g), nameOrGuid)) return g;
  }
  return std::nullopt;
}

// Compares text instead of parsing it, in one pass over the GUID without braces, the GUID with
// braces and the friendly name. The first subgroup that matches in any of these ways is returned.
std::optional<GUID> PowerSchemes::FindSubgroup(const std::string& nameOrGuid) const {
  std::lock_guard lock(mu_);
  for (const GUID& g : GuidSubKeys(kPowerSettingsKey)) {
    const std::string key = std::string(kPowerSettingsKey) + "\\" + SchemeKeyName(g);
    if (IEquals(SchemeKeyName(g), nameOrGuid) ||
        IEquals(std::string("{").append(SchemeKeyName(g)).append("}"), nameOrGuid) ||
        IEquals(machine_.registry().GetString(key, "FriendlyName").value_or(""), nameOrGuid)) {
      return g;
    }
  }
  return std::nullopt;
}

// Searching within one subgroup keeps settings of the same name in different subgroups apart, so
// callers resolve the subgroup first.
std::optional<GUID> PowerSchemes::FindSetting(const GUID& subgroup,
                                              const std::string& nameOrGuid) const {
  std::lock_guard lock(mu_);
  const std::string subKey = std::string(kPowerSettingsKey) + "\\" + SchemeKeyName(subgroup);
  for (const GUID& g : GuidSubKeys(subKey)) {
    if (IEquals(SchemeKeyName(g), nameOrGuid) ||
        IEquals(std::string("{").append(SchemeKeyName(g)).append("}"), nameOrGuid) ||
        IEquals(machine_.registry().GetString(SettingKey(subgroup, g), "FriendlyName").value_or(""),
                nameOrGuid)) {
      return g;
    }
  }
  return std::nullopt;
}

// An unknown scheme and a scheme without a name both give an empty string.
std::string PowerSchemes::SchemeName(const GUID& scheme) const {
  std::lock_guard lock(mu_);
  return machine_.registry().GetString(SchemeKey(scheme), "FriendlyName").value_or("");
}

// Holds the lock for the whole listing, so no write through this class can fall between two of its
// lines. A scheme GUID that is not in the store gives an empty string and not an error.
std::string PowerSchemes::Dump(const GUID* only) const {
  std::lock_guard lock(mu_);
  Registry& reg = machine_.registry();
  std::string out;
  for (const GUID& scheme : GuidSubKeys(kPowerSchemesKey)) {
    if (only != nullptr && !(*only == scheme)) continue;
    out += "Power Scheme GUID: " + SchemeKeyName(scheme) + "  (" + SchemeName(scheme) + ")\n";
    for (const GUID& sub : GuidSubKeys(kPowerSettingsKey)) {
      const std::string subKey = std::string(kPowerSettingsKey) + "\\" + SchemeKeyName(sub);
      const auto settings = GuidSubKeys(subKey);
      // A subgroup without settings is left out altogether, heading included.
      if (settings.empty()) continue;
      out += "  Subgroup GUID: " + SchemeKeyName(sub) + "  (" +
             reg.GetString(subKey, "FriendlyName").value_or("") + ")\n";
      for (const GUID& setting : settings) {
        const std::string key = SettingKey(sub, setting);
        out += "    Power Setting GUID: " + SchemeKeyName(setting) + "  (" +
               reg.GetString(key, "FriendlyName").value_or("") + ")\n";
        const DWORD count = PossibleCount(sub, setting);
        // The same test as in WriteOne decides the form: settings with entries list their choices,
        // the others show their numeric range.
        if (count != 0) {
          for (DWORD i = 0; i < count; ++i) {
            out += "      Possible Setting Index: " + Index3(i) + "\n";
            out += "      Possible Setting Friendly Name: " +
                   reg.GetString(key + "\\PossibleValues\\" + std::to_string(i), "FriendlyName")
                       .value_or("") +
                   "\n";
          }
        } else {
          out += "      Minimum Possible Setting: " +
                 base::Hex(reg.GetDword(key, "ValueMin").value_or(0), 8, base::HexCase::Lower) +
                 "\n";
          out += "      Maximum Possible Setting: " +
                 base::Hex(reg.GetDword(key, "ValueMax").value_or(0), 8, base::HexCase::Lower) +
                 "\n";
          out +=
              "      Possible Settings increment: " +
              base::Hex(reg.GetDword(key, "ValueIncrement").value_or(0), 8, base::HexCase::Lower) +
              "\n";
          out += "      Possible Settings units: " + reg.GetString(key, "ValueUnits").value_or("") +
                 "\n";
        }
        for (bool ac : {true, false}) {
          DWORD v = 0;
          // Shows what ReadIndex answers, so a policy or default value appears here even when the
          // scheme itself stores nothing. "(none)" stands for any failed read.
          const bool known = ReadIndex(ac, &scheme, &sub, &setting, v) == win::ERROR_SUCCESS;
          out += std::string("    Current ") + (ac ? "AC" : "DC") + " Power Setting Index: " +
                 (known ? base::Hex(v, 8, base::HexCase::Lower) : std::string("(none)")) + "\n";
        }
        out += "\n";
      }
    }
  }
  return out;
}

bool PowerSchemes::InstallLibrary() {
  bool installed = true;
  for (const char* path : {kPowrProfPath, kPowrProfWow64Path}) {
    // A file already at the path is left alone, so a repeated call does not replace it.
    if (machine_.files().Exists(path)) continue;
    // Install stands before the && so that it runs for the second path even when the first one
    // failed; the other way round the failure would skip it.
    installed = machine_.modules().Install(path, kPowrProfSubstitute) && installed;
  }
  return installed;
}

void PowerSchemes::AfterProfileLoad() {
  // Comes before the early return below, so the library is put in place even on a machine without
  // an active scheme.
  InstallLibrary();
  GUID active;
  // Without a readable active scheme Power keeps the lid-close actions it already has.
  if (GetActive(active) != win::ERROR_SUCCESS) return;
  std::pair<DWORD, DWORD> lid;
  {
    // As in SetActive, the values are read under the lock and handed over after it is released.
    std::lock_guard lock(mu_);
    lid = LidCloseValues(active);
  }
  machine_.power().InitLidCloseActions(lid.first, lid.second);
}

}  // namespace sim
