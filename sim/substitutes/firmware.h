// The machine's firmware services (control side): what the maker's firmware interface library
// "DOVUZ32E.DLL" answers, and the library file in the product's install folder.
//
// machine.ini:
//   [firmware]
//   installed = 1        ; 1: "<install folder>\DOVUZ32E.DLL" is there (written when missing),
//                        ; 0: no such file; without the key the files of fs/ decide
//   variant = DOVUZ32E   ; the build the file names: DOVUZ32E, or DOVUZ32E-without-<export>
//   levels = 8           ; and any other value of FirmwareValueNames(), as a number
//
// The install folder is the one "SOFTWARE\Varnel\Quivel\Path" names, else
// "C:\Program Files\Varnel\Quivel".
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "win/types.h"

namespace sim {

class Machine;
class Ini;
class Modules;

inline constexpr std::string_view kFirmwareLibrary = "DOVUZ32E";
inline constexpr std::string_view kFirmwareLibraryFile = "DOVUZ32E.DLL";
// The exports of the full build, in the library's order.
const std::vector<std::string>& FirmwareExports();
// The name of a build that lacks one export ("DOVUZ32E-without-SM_IsUEFI").
std::string FirmwareLibraryWithout(std::string_view exportName);
// Registers the full build and one build without each export.
void RegisterFirmwareSubstitutes(Modules& modules);

// The firmware's values, with their meaning and the value a machine starts with.
struct FirmwareValue {
  const char* name;
  win::DWORD initial;
  const char* meaning;
};
const std::vector<FirmwareValue>& FirmwareValueNames();

class Firmware {
 public:
  explicit Firmware(Machine& machine);

  // ---- Control side
  // The library file's full path in the install folder.
  std::string LibraryPath() const;
  // Writes the library file naming `variant` (false when the variant is not registered or the
  // file cannot be written), or removes it.
  bool Install(const std::string& variant = std::string(kFirmwareLibrary));
  bool Uninstall();
  bool Installed() const;
  std::string InstalledVariant() const;

  // A value by name (without case); nullopt for a name that is not one of FirmwareValueNames().
  std::optional<win::DWORD> Get(std::string_view name) const;
  bool Set(std::string_view name, win::DWORD value);
  // Takes one failure from "failures" when any are left: the brightness call then fails.
  bool TakeFailure();

  // Every value, one "name = value" line each, after the library's state.
  std::string Dump() const;

  // Profile: the [firmware] section of machine.ini.
  bool LoadIni(const Ini& ini, std::string& error);
  void SaveIni(Ini& ini) const;

 private:
  Machine& machine_;
  mutable std::mutex mu_;
  std::map<std::string, win::DWORD> values_;  // by canonical name
};

}  // namespace sim
