// Machine profiles: a folder a person can read and edit.
//   machine.ini   the hardware and the outside components, one [section] per area
//   registry.reg  the registry in the "reg export" format (UTF-16LE with BOM, or UTF-8)
//   fs/           the files, one folder per drive letter (fs/C/Windows/...)
//
// A folder is a profile when it holds a machine.ini with at least one section; anything else
// (a missing or empty folder, no machine.ini, an empty one) is refused, never filled in. A profile
// holds only files and folders: a symbolic link in it is refused at load with its path.
#pragma once

#include <memory>
#include <string>

#include "sim/profiles/profile_lock.h"

namespace sim {

class Machine;
class Ini;

// Loads a profile folder into a fresh machine. False with "FILE:LINE: problem" in `error`. The
// folder is shared with other readers while it is read (see sim/profiles/profile_lock.h).
bool LoadProfile(Machine& machine, const std::string& dir, std::string& error);
// Writes the whole machine as a profile folder (creating it when missing), all or nothing: on
// failure the folder is as it was and `error` names the file and the reason. Unchanged files are
// not rewritten, and a registry.reg already there keeps its encoding. Loading refuses a file it
// cannot read and an entry of the wrong kind.
bool SaveProfile(Machine& machine, const std::string& dir, std::string& error);

// A profile folder used by one program to run a machine and keep what it did: the folder is the
// program's alone from Load until the session ends, and Save writes back only what changed
// since Load, into the files as they were written. A run that changed nothing writes nothing.
// What changed is rewritten where it stands (a value on its line, a new key beside its
// siblings); comments, blank lines, order and spelling of the rest stay, and each file keeps
// its encoding (registry.reg its UTF-16LE or UTF-8, its byte-order mark and line ends).
class ProfileSession {
 public:
  ProfileSession();
  ~ProfileSession();
  ProfileSession(const ProfileSession&) = delete;
  ProfileSession& operator=(const ProfileSession&) = delete;

  // Locks the folder (waiting for another program as `wait` says) and loads it.
  bool Load(Machine& machine, const std::string& dir, std::string& error,
            const ProfileWait& wait = {});
  // Whether the machine differs from what was loaded (or last saved).
  bool Changed(Machine& machine) const;
  // Writes what changed since Load, all or nothing; true without touching the folder when
  // nothing did.
  bool Save(Machine& machine, std::string& error);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// machine.ini alone: its sections applied to a machine (false with "machine.ini:LINE: problem"),
// and the sections of a machine as a profile writes them.
bool LoadMachineIni(Machine& machine, const Ini& ini, std::string& error);
Ini SaveMachineIni(Machine& machine);

// The folder of the built-in profiles of the source tree ("profiles").
std::string BuiltInProfilesDir();
// A profile given by name ("default", "win7") or path.
std::string ResolveProfile(const std::string& nameOrPath);

}  // namespace sim
