// The power-scheme store of the machine, kept in the registry where Windows keeps it, and the
// behaviour of the power-scheme library "POWRPROF.DLL" over it (served by the substitute in
// sim/substitutes/powrprof.cpp).
//
// Registry layout (HKLM\SYSTEM\CurrentControlSet\Control\Power):
//   User\PowerSchemes                       "ActivePowerScheme" = the active scheme's GUID
//   User\PowerSchemes\{scheme}              "FriendlyName", "Description"
//   User\PowerSchemes\{scheme}\{sub}\{set}  "ACSettingIndex", "DCSettingIndex": what the scheme
//                                           changed from the defaults
//   PowerSettings\{sub}                     "FriendlyName", "Description", "Attributes"
//   PowerSettings\{sub}\{set}               "FriendlyName", "Description", "Attributes", and
//                                           for a numeric setting "ValueMin", "ValueMax",
//                                           "ValueIncrement", "ValueUnits"
//   PowerSettings\{sub}\{set}\PossibleValues\{n}   "FriendlyName", "Description" and, where
//                                           the entry's value is not its index, "Value"
//   PowerSettings\{sub}\{set}\DefaultPowerSchemeValues\{scheme}
//                                           "ACSettingIndex", "DCSettingIndex"
// GUIDs name keys in lower case without braces. Group policy fixes a setting for a power line
// with "ACSettingIndex" / "DCSettingIndex" under
// HKLM\SOFTWARE\Policies\Microsoft\Power\PowerSettings\{set}: reads answer with that value and
// writes of that line are refused with ERROR_ACCESS_DISABLED_BY_POLICY.
//
// The machine's lid-close action is the applied (active) scheme's value for the current power
// source: PowerSetActiveScheme applies a scheme and hands its lid-close values to Power, which
// notifies the registered services when the effective value changed. A write to the active
// scheme changes nothing until the scheme is applied again.
//
// Faults: "PowerSchemeRead" and "PowerSchemeWrite" (target: the scheme's GUID text) make the
// library's reads or writes fail with the chosen error.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/registry/registry.h"
#include "win/powrprof.h"
#include "win/types.h"

namespace sim {

class Machine;
class Ini;

inline constexpr const char* kPowerSchemesKey =
    "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Power\\User\\PowerSchemes";
inline constexpr const char* kPowerSettingsKey =
    "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Power\\PowerSettings";
inline constexpr const char* kPowerPolicyKey =
    "HKLM\\SOFTWARE\\Policies\\Microsoft\\Power\\PowerSettings";
// Windows' power library in both system folders: 64-bit processes load it from System32, 32-bit
// ones on 64-bit Windows from SysWOW64 (where their System32 leads).
inline constexpr const char* kPowrProfPath = "C:\\Windows\\System32\\POWRPROF.DLL";
inline constexpr const char* kPowrProfWow64Path = "C:\\Windows\\SysWOW64\\POWRPROF.DLL";
inline constexpr const char* kPowrProfSubstitute = "POWRPROF";

// "381b4222-f694-41f0-9685-ff5bb260df2e": the form of a GUID in the store's key names.
std::string SchemeKeyName(const win::GUID& guid);

class PowerSchemes {
 public:
  explicit PowerSchemes(Machine& machine);
  PowerSchemes(const PowerSchemes&) = delete;
  PowerSchemes& operator=(const PowerSchemes&) = delete;

  // ---- The library's operations (Windows error codes) -------------------------------------------
  win::DWORD GetActive(win::GUID& out) const;
  // Makes the scheme the active one and applies its values.
  win::DWORD SetActive(const win::GUID* scheme);
  win::DWORD ReadIndex(bool ac, const win::GUID* scheme, const win::GUID* subgroup,
                       const win::GUID* setting, win::DWORD& out) const;
  win::DWORD WriteIndex(bool ac, const win::GUID* scheme, const win::GUID* subgroup,
                        const win::GUID* setting, win::DWORD value);
  // The friendly name (or description) of a scheme (subgroup and setting null), a subgroup
  // (setting null) or a setting (scheme null).
  win::DWORD ReadText(bool description, const win::GUID* scheme, const win::GUID* subgroup,
                      const win::GUID* setting, std::string& out) const;
  win::DWORD WriteText(bool description, const win::GUID* scheme, const win::GUID* subgroup,
                       const win::GUID* setting, const std::string& text);
  win::DWORD ReadPossibleName(const win::GUID* subgroup, const win::GUID* setting, win::DWORD index,
                              std::string& out) const;
  win::DWORD ReadPossibleValue(const win::GUID* subgroup, const win::GUID* setting,
                               win::DWORD index, RegValue& out) const;
  // "ValueMin", "ValueMax" or "ValueIncrement" of a numeric setting.
  win::DWORD ReadBound(const win::GUID* subgroup, const win::GUID* setting, const char* which,
                       win::DWORD& out) const;
  win::DWORD ReadUnits(const win::GUID* subgroup, const win::GUID* setting, std::string& out) const;
  // The attribute word of a setting, or of a subgroup when the setting is null; 0 when none.
  win::DWORD Attributes(const win::GUID* subgroup, const win::GUID* setting) const;
  win::DWORD Delete(const win::GUID* scheme);
  win::DWORD Duplicate(const win::GUID* source, const win::GUID& destination);
  win::DWORD Enumerate(const win::GUID* scheme, const win::GUID* subgroup,
                       win::POWER_DATA_ACCESSOR access, win::DWORD index, win::GUID& out) const;
  // 0 when the power line's value may be written, ERROR_ACCESS_DISABLED_BY_POLICY when policy
  // fixes it.
  win::DWORD AccessCheck(win::POWER_DATA_ACCESSOR access, const win::GUID* setting) const;

  // ---- Control side -------------------------------------------------------------------------
  bool HasStore() const;
  std::vector<win::GUID> Schemes() const;
  // A scheme by GUID text (braces and case free) or friendly name (case free).
  std::optional<win::GUID> FindScheme(const std::string& nameOrGuid) const;
  // A subgroup or setting by GUID text or friendly name; the setting within the subgroup.
  std::optional<win::GUID> FindSubgroup(const std::string& nameOrGuid) const;
  std::optional<win::GUID> FindSetting(const win::GUID& subgroup,
                                       const std::string& nameOrGuid) const;
  std::string SchemeName(const win::GUID& scheme) const;
  // The store as "powercfg /q" lays it out, for one scheme or (null) every scheme.
  std::string Dump(const win::GUID* scheme) const;
  // Hands the active scheme's lid-close values to Power without notifying anybody (a profile
  // was loaded), and makes sure the library file is in the system folder.
  void AfterProfileLoad();
  // Writes the library file naming the substitute (every Windows has it).
  bool InstallLibrary();

  bool LoadIni(const Ini&, std::string&) { return true; }
  void SaveIni(Ini&) const {}

 private:
  std::string SchemeKey(const win::GUID& scheme) const;
  std::string SettingKey(const win::GUID& subgroup, const win::GUID& setting) const;
  bool SchemeExists(const win::GUID& scheme) const;
  bool SettingExists(const win::GUID& subgroup, const win::GUID& setting) const;
  std::vector<win::GUID> GuidSubKeys(const std::string& path) const;
  win::DWORD WriteOne(bool ac, const win::GUID& scheme, const win::GUID& subgroup,
                      const win::GUID& setting, win::DWORD value);
  win::DWORD PossibleCount(const win::GUID& subgroup, const win::GUID& setting) const;
  // The lid-close values of a scheme; 1 (sleep) for a value it does not have.
  std::pair<win::DWORD, win::DWORD> LidCloseValues(const win::GUID& scheme) const;

  Machine& machine_;
  mutable std::recursive_mutex mu_;
};

}  // namespace sim
