// The machine's files (control side). Paths are Windows paths ("C:\Program Files\Varnel"); the
// control side takes them absolute, with "\" or "/", names compared without case.
//
// Every file and folder carries a security descriptor. A new one inherits the inheritable
// entries of its folder; a descriptor without a DACL (daclPresent false) lets everyone in.
// The win/ layer enforces descriptors when a process opens or creates something; the control
// side never checks.
//
// Profile: the folder `fs/` holds one sub-folder per drive letter ("fs/C/ProgramData/...") with
// the files' bytes as they are. `fs/security.ini` lists the files and folders whose descriptor
// or attributes are not simply inherited from their folder:
//
//   [C:\ProgramData]
//   sddl = O:SYD:(A;OICI;0x1f01ff;;;SY)(A;OICI;0x1200a9;;;BU)
//   protected = 1            ; does not take its folder's inheritable entries
//   attributes = 0x00000001  ; read-only, hidden, system (directory and archive are implied)
//
// A file or folder marked with FILE_ATTRIBUTE_REPARSE_POINT (0x400) stands for a link someone
// placed there (a junction or a symbolic link): the machine reports the mark, to the win/ layer
// too, but does not follow it. The machine makes no hard links: every file has one name.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/profiles/folder_image.h"
#include "win/security.h"
#include "win/types.h"

namespace sim {

class Machine;
class Ini;
class KObject;
struct Process;

struct FsNode;
struct FsState;

class FileSystem {
 public:
  explicit FileSystem(Machine& machine);
  ~FileSystem();
  FileSystem(const FileSystem&) = delete;
  FileSystem& operator=(const FileSystem&) = delete;

  bool Exists(const std::string& path) const;
  bool IsDirectory(const std::string& path) const;
  // Creates the parent folders as needed; replaces an existing file's bytes. False when a
  // folder is in the way.
  bool WriteFile(const std::string& path, const std::string& bytes);
  std::optional<std::string> ReadFile(const std::string& path) const;
  bool CreateDirectories(const std::string& path);
  // A file, or a folder with everything in it. False when nothing is there.
  bool Remove(const std::string& path);
  // Names in a folder with the case they were created with, sorted without case; empty when
  // the folder does not exist.
  std::vector<std::string> List(const std::string& folder) const;
  // The path of the first file named `name` (without case) that a walk of every drive meets,
  // each folder's names in List's order; empty when there is none.
  std::string FindFile(std::string_view name) const;
  // Drive letters present ("C").
  std::vector<char> Drives() const;
  void AddDrive(char letter);

  // Attributes (FILE_ATTRIBUTE_*: read-only, hidden, system, reparse point); nullopt when
  // absent.
  std::optional<win::DWORD> Attributes(const std::string& path) const;
  bool SetAttributes(const std::string& path, win::DWORD attributes);

  // Security descriptors as stored (inherited entries carry INHERITED_ACE; the protected flag tells
  // whether the DACL takes its folder's entries).
  std::optional<win::SecurityDescriptor> Security(const std::string& path) const;
  // Replaces the stored descriptor as given (no inheritance, no propagation); protected when
  // `protectedDacl` or the descriptor says so.
  bool SetSecurity(const std::string& path, const win::SecurityDescriptor& sd,
                   bool protectedDacl = false);

  // Profile: the `fs/` folder of a machine profile. Loading replaces every file of the machine
  // with the folders every Windows has (as a new machine has them) plus the profile's files;
  // false with a message in `error` (nothing changed then). Saving writes the files and
  // security.ini and removes real files and folders under the drive folders that the machine
  // no longer has.
  // Saving is all or nothing (see sim/profiles/folder_image.h).
  bool LoadFolder(const std::string& fsDir, std::string& error);
  bool SaveFolder(const std::string& fsDir, std::string& error) const;
  // What the `fs/` folder should hold, for a save of the whole profile.
  FolderImage ProfileImage() const;

  // This area keeps nothing in machine.ini (its profile part is the `fs/` folder).
  bool LoadIni(const Ini&, std::string&) { return true; }
  void SaveIni(Ini&) const {}

  // The interactive user's name: "C:\Users\<name>". The standard folders are laid out with it
  // when the machine is made and when a profile is loaded; change it before loading.
  std::string userName = "Orla";

  // Device names ("\\.\ZentraPmDrv"): CreateFile hands them to this opener. It returns the
  // object for the handle, or null with a Win32 error. Without an opener no device exists.
  using DeviceOpener = std::function<std::shared_ptr<KObject>(
      const std::string& deviceName, win::DWORD desiredAccess, win::DWORD& error)>;
  void SetDeviceOpener(DeviceOpener opener);
  DeviceOpener deviceOpener() const;

  // ---- Used by the win/ implementation --------------------------------------------------------
  std::shared_ptr<FsState> state() const { return state_; }
  Machine& machine() const { return machine_; }

 private:
  Machine& machine_;
  std::shared_ptr<FsState> state_;
  mutable std::mutex openerMu_;
  DeviceOpener opener_;
};

// The profile folder of an account ("C:\Users\Orla", "C:\Windows\ServiceProfiles\LocalService").
std::string ProfileFolderOf(const Process& process);

}  // namespace sim
