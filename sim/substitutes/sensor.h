// The shock sensor of the machine (control side): what the maker's shock-protection library
// "Sensor.dll" answers, and the library file in the system folder.
//
// machine.ini:
//   [sensor]
//   installed = 1      ; 1: the library file is there (written when missing): the maker's 32-bit
//                      ; library, for the 32-bit service, in "C:\Windows\SysWOW64" on 64-bit
//                      ; Windows (where the service's System32 leads) and in System32 on 32-bit,
//                      ; 0: no such file; without the key the files of fs/ decide
//   variant = Sensor   ; the build the file names: Sensor, or Sensor-without-<export>
//   status = 7         ; the shock status the library reports (7, 11 on; 8, 9, 10 off)
//   answers = 1        ; 0: the status call fails (returns 0)
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "win/types.h"

namespace sim {

class Machine;
class Ini;
class Modules;

// The substitute builds a library file can name.
inline constexpr std::string_view kSensorLibrary = "Sensor";
// The eight exports of the full build, in the library's order.
const std::vector<std::string>& SensorExports();
// The name of a build that lacks one export ("Sensor-without-ShockproofGetVersion").
std::string SensorLibraryWithout(std::string_view exportName);
// Registers the full build and one build without each export.
void RegisterSensorSubstitutes(Modules& modules);

class Sensor {
 public:
  // Registers the library's builds with the module loader when they are not registered yet.
  explicit Sensor(Machine& machine);

  // ---- Control side
  // ------------------------------------------------------------------------------ Writes the
  // library file naming `variant` in the system folder (false when the variant is not registered or
  // the file cannot be written), or removes it.
  bool Install(const std::string& variant = std::string(kSensorLibrary));
  bool Uninstall();
  bool Installed() const;
  // The substitute the installed file names; empty when no file (or not a library file).
  std::string InstalledVariant() const;
  // Where the library file is: in the folder the 32-bit service's system folder leads to.
  std::string LibraryPath() const;
  void SetStatus(win::DWORD status);
  win::DWORD Status() const;
  // false: ShockproofGetShockStatus fails (returns 0, status untouched).
  void SetAnswers(bool answers);
  bool Answers() const;

  // Profile: the [sensor] section of machine.ini.
  bool LoadIni(const Ini& ini, std::string& error);
  void SaveIni(Ini& ini) const;

 private:
  Machine& machine_;
  mutable std::mutex mu_;
  win::DWORD status_ = 7;
  bool answers_ = true;
};

}  // namespace sim
