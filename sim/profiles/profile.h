// Machine profiles: a folder a person can read and edit.
//   machine.ini   the hardware and the outside components, one [section] per area
//   registry.reg  the registry in the "reg export" format (UTF-16LE with BOM, or UTF-8)
//   fs/           the files, one folder per drive letter (fs/C/Windows/...)
#pragma once

#include <string>

namespace sim {

class Machine;
class Ini;

// Loads a profile folder into a fresh machine. False with "FILE:LINE: problem" in `error`.
bool LoadProfile(Machine& machine, const std::string& dir, std::string& error);
// Writes the machine back as a profile folder (creating it when missing), all or nothing: on
// failure the folder is as it was and `error` names the file and the reason. Unchanged files are
// not rewritten. Loading refuses a file it cannot read and an entry of the wrong kind.
bool SaveProfile(Machine& machine, const std::string& dir, std::string& error);

// machine.ini alone: its sections applied to a machine (false with "machine.ini:LINE: problem"),
// and the sections of a machine as a profile writes them.
bool LoadMachineIni(Machine& machine, const Ini& ini, std::string& error);
Ini SaveMachineIni(Machine& machine);

// The folder of the built-in profiles of the source tree ("profiles").
std::string BuiltInProfilesDir();
// A profile given by name ("default", "win7") or path.
std::string ResolveProfile(const std::string& nameOrPath);

}  // namespace sim
