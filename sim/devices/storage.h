// The machine's storage: its physical disks and the logical drives (volumes) on them, as
// GetLogicalDriveStrings and GetDriveType list them and as the devices "\\.\C:" (a volume) and
// "\\.\PhysicalDrive0" (a disk) answer.
//
// A volume answers IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS with its disk (one extent); a disk
// answers IOCTL_STORAGE_QUERY_PROPERTY for StorageDeviceTrimProperty: a solid-state drive has
// TRIM enabled, a rotating disk not. Opening either for reading or writing data needs an
// administrator's or SYSTEM's token (ERROR_ACCESS_DENIED otherwise); an open without data access
// (0, FILE_READ_ATTRIBUTES) is anyone's. A drive or disk that is not there fails with
// ERROR_FILE_NOT_FOUND. Requests can be made to fail with the fault "DeviceIoControl", target
// "PhysicalDrive0 0x2D1400" or "C: 0x560000", opens with the fault "CreateFile", target
// "\\.\PhysicalDrive0".
//
// A new machine is the default laptop: C: on disk 0, an internal solid-state drive. A profile that
// has any [disk.N] or [volume.X] section has exactly the disks and drives it lists:
//   [disk.0]
//   media = ssd        ; ssd (solid-state, TRIM) or hdd (rotating, no TRIM)
//   bus = sata         ; sata or nvme (internal), usb (external)
//   removable = 0      ; 1: removable media (a memory stick): its drives are removable drives
//   sizeGiB = 256      ; the disk's size
//   [volume.C]
//   disk = 0           ; the disk the drive lies on: a fixed drive, or a removable one
//   [volume.E]
//   type = cdrom       ; a drive without a disk of ours: cdrom, remote or ramdisk
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "win/types.h"

namespace sim {

class Machine;
class Ini;

enum class DiskMedia { Ssd, Hdd };
enum class DiskBus { Sata, Nvme, Usb };

struct Disk {
  int number = 0;  // the N of "\\.\PhysicalDriveN"
  DiskMedia media = DiskMedia::Ssd;
  DiskBus bus = DiskBus::Sata;
  bool removable = false;
  win::DWORD sizeGiB = 256;
  bool Internal() const { return bus != DiskBus::Usb; }
  friend bool operator==(const Disk&, const Disk&) = default;
};

struct Volume {
  char letter = 'C';        // upper case
  std::optional<int> disk;  // the disk it lies on
  win::UINT type = 0;       // without a disk: DRIVE_CDROM, DRIVE_REMOTE or DRIVE_RAMDISK
  friend bool operator==(const Volume&, const Volume&) = default;
};

class Storage {
 public:
  // The default laptop's storage, and the device opener of volumes and physical drives.
  explicit Storage(Machine& machine);
  ~Storage();
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  // ---- Control side ---------------------------------------------------------------------------
  std::vector<Disk> Disks() const;
  std::vector<Volume> Volumes() const;  // by letter
  // Adds or replaces a disk. False for a negative number.
  bool SetDisk(const Disk& disk);
  // Removes a disk with its volumes.
  bool RemoveDisk(int number);
  // Adds or replaces a drive. False when the letter is not A to Z, the disk does not exist, or a
  // drive without a disk has no type of its own.
  bool SetVolume(Volume volume);
  bool RemoveVolume(char letter);
  // No disks, no drives.
  void Clear();

  // The DRIVE_* type of a drive letter; DRIVE_NO_ROOT_DIR when there is no such drive.
  win::UINT DriveType(char letter) const;
  // "disk 0 ssd sata internal; C: fixed disk 0" for transcripts and the shell.
  std::string Dump() const;

  // Profile: the [disk.N] and [volume.X] sections of machine.ini.
  bool LoadIni(const Ini& ini, std::string& error);
  void SaveIni(Ini& ini) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace sim
