// The vendor libraries the Kelvo control may find on a laptop, each a substitute whose file a
// profile installs (or not) and whose answers are values of the profile:
//
// A library of the system folder lies where the 32-bit product finds it: "C:\Windows\System32" on
// a 32-bit Windows, "C:\Windows\SysWOW64" on a 64-bit one.
//
//   [prpc]      Intel's processor performance library "PRPCUI.DLL" in the system folder; its
//               settings live in the registry under HKLM\SOFTWARE\INTEL\PRPC ("Flags",
//               "SystemPrefs") as on Windows
//   smiVersion = 0x901   ; PRPC_QuerySMIVersion's version (above 0x900: the two-bit interface)
//   queryResult = 0      ; its result (0: answered)
//   updateResult = 0     ; PRPC_UpdateSettings's result (non-zero: not applied)
//
//   [atm]       the maker's thermal library "<install folder>\ATM.DLL"
//   startResult = 0      ; ATM_Start (0: the feature runs)
//   enableResult = 0     ; ATM_EnableFeature
//   disableResult = 0    ; ATM_DisableFeature
//   enabled = 0          ; the feature's state, changed by the two calls that succeed
//
//   [nvapi]     NVIDIA's "nvapi.dll" in the system folder (functions by interface id)
//   gpu = 1              ; 0: no NVIDIA GPU, NvAPI_Initialize fails
//   optimusActive = 0    ; 1: the Optimus discrete GPU is in use
//   airplaneOn = 0       ; the airplane state last told to the graphics driver
//
// Every section also takes `installed = 1|0` (1: the file is there, written when missing; 0:
// no file; without the key the files of fs/ decide) and `variant = NAME` (a build without one
// export: "PRPCUI-without-PRPC_UpdateSettings"). Every call is recorded.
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
struct Export;

// Where a library's file lives.
enum class LibraryFolder { System, Install };

struct VendorValue {
  const char* name;
  win::DWORD initial;
  const char* meaning;
};

struct VendorLibraryKind {
  const char* section;     // "prpc"
  const char* substitute;  // "PRPCUI": the full build
  const char* fileName;    // "PRPCUI.DLL", as calls are recorded
  LibraryFolder folder;
  std::vector<VendorValue> values;
  std::vector<Export> (*exports)();
};

// The three kinds, in the order above.
const std::vector<VendorLibraryKind>& VendorLibraryKinds();
const VendorLibraryKind* FindVendorLibraryKind(std::string_view section);
// "PRPCUI-without-PRPC_UpdateSettings"
std::string VendorLibraryWithout(const VendorLibraryKind& kind, std::string_view exportName);
// Registers the full build and one build without each export, of every kind.
void RegisterVendorLibrarySubstitutes(Modules& modules);

class VendorLibraries {
 public:
  explicit VendorLibraries(Machine& machine);

  // ---- Control side (kinds by section name, without case)
  std::string LibraryPath(const VendorLibraryKind& kind) const;
  // Writes the library file naming `variant` (the full build when empty); false for an unknown
  // build or a file that cannot be written.
  bool Install(const VendorLibraryKind& kind, const std::string& variant = {});
  bool Uninstall(const VendorLibraryKind& kind);
  bool Installed(const VendorLibraryKind& kind) const;
  std::string InstalledVariant(const VendorLibraryKind& kind) const;
  // A value by name (without case); nullopt for a name the kind does not have.
  std::optional<win::DWORD> Get(const VendorLibraryKind& kind, std::string_view name) const;
  bool Set(const VendorLibraryKind& kind, std::string_view name, win::DWORD value);
  std::string Dump(const VendorLibraryKind& kind) const;

  // Profile: the sections above.
  bool LoadIni(const Ini& ini, std::string& error);
  void SaveIni(Ini& ini) const;

 private:
  Machine& machine_;
  mutable std::mutex mu_;
  std::map<std::string, std::map<std::string, win::DWORD>> values_;  // section -> name -> value
};

// The value `name` of the library `section` on the current machine (0 when unknown), and a
// recorded call of one of its functions; for the substitutes.
win::DWORD VendorValueOf(const char* section, const char* name);
void SetVendorValue(const char* section, const char* name, win::DWORD value);
void RecordVendorCall(const char* section, const char* function,
                      std::vector<std::string> arguments = {});

}  // namespace sim
