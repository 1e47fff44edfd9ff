/*
 * Keeps a machine's disks and drive letters and plays the devices behind them. One locked state is
 * shared by the Storage object, the device opener its constructor installs and the handles that
 * opener gives out, so a change to the drives reaches handles already open. An open turns the name
 * into a letter or disk number, checks presence, then access, and returns a handle whose Control
 * answers from the current state. Volumes refer to disks by number, and edits keep that number
 * pointing at an existing disk.
 */
#include "sim/devices/storage.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "sim/devices/device_io.h"
#include "sim/files/filesystem.h"
#include "sim/kernel/machine.h"
#include "sim/profiles/ini.h"
#include "win/device_io.h"
#include "win/files.h"
#include "win/security.h"

namespace sim {

using win::BYTE;
using win::DWORD;
using win::UINT;

// Held by shared_ptr, since the opener and open handles can outlive the Storage object. Every
// access to the maps goes through mu, and each key equals the number or letter inside its record.
struct Storage::State {
  mutable std::mutex mu;
  std::map<int, Disk> disks;
  std::map<char, Volume> volumes;

  // Kind of a volume under the lock; DRIVE_NO_ROOT_DIR when absent.
  UINT TypeLocked(char letter) const {
    auto it = volumes.find(letter);
    if (it == volumes.end()) return win::DRIVE_NO_ROOT_DIR;
    const Volume& v = it->second;
    // The type of a drive on a disk is not stored but derived from the disk's removable flag, so
    // replacing the disk with SetDisk changes the type of its drives too.
    if (!v.disk) return v.type;
    auto disk = disks.find(*v.disk);
    if (disk == disks.end()) return win::DRIVE_NO_ROOT_DIR;
    return disk->second.removable ? win::DRIVE_REMOVABLE : win::DRIVE_FIXED;
  }
};

namespace {

constexpr win::LONGLONG kGiB = 1024LL * 1024 * 1024;
// Windows leaves the first mebibyte of a disk to its partition table.
constexpr win::LONGLONG kFirstPartitionOffset = 1024LL * 1024;

// Each table serves both directions, profile text to value and value to text, so what SaveIni
// writes is what LoadIni accepts.
struct Name {
  const char* text;
  int value;
};
constexpr Name kMedia[] = {{"ssd", static_cast<int>(DiskMedia::Ssd)},
                           {"hdd", static_cast<int>(DiskMedia::Hdd)}};
constexpr Name kBuses[] = {{"sata", static_cast<int>(DiskBus::Sata)},
                           {"nvme", static_cast<int>(DiskBus::Nvme)},
                           {"usb", static_cast<int>(DiskBus::Usb)}};
// Fixed and removable are left out because they follow from a disk; "type = fixed" in a profile is
// therefore refused.
constexpr Name kDiskless[] = {{"cdrom", static_cast<int>(win::DRIVE_CDROM)},
                              {"remote", static_cast<int>(win::DRIVE_REMOTE)},
                              {"ramdisk", static_cast<int>(win::DRIVE_RAMDISK)}};

template <std::size_t N>
const char* NameOf(const Name (&names)[N], int value) {
  for (const Name& n : names) {
    if (n.value == value) return n.text;
  }
  return "?";
}

// Leaves out untouched when the text is not in the table, so callers must test the result before
// they cast the value.
template <std::size_t N>
bool ValueOf(const Name (&names)[N], const std::string& text, int& out) {
  for (const Name& n : names) {
    if (IEquals(text, n.text)) {
      out = n.value;
      return true;
    }
  }
  return false;
}

// Raw access to a volume or a disk is for administrators and SYSTEM; an open that reads or
// writes no data (a query of attributes, of properties) is anyone's.
bool MayOpen(DWORD desiredAccess) {
  // Generic rights are turned into file rights first: GENERIC_READ becomes a mask that includes
  // FILE_READ_DATA. Without the mapping such an open would show no data bits and pass as a mere
  // query.
  const DWORD mapped = win::MapGenericMask(desiredAccess, win::FileGenericMapping());
  constexpr DWORD kData = win::FILE_READ_DATA | win::FILE_WRITE_DATA | win::FILE_APPEND_DATA;
  if ((mapped & kData) == 0) return true;
  const Token& token = CurrentProcess().token;
  if (token.user == win::SID_LOCAL_SYSTEM) return true;
  return std::find(token.groups.begin(), token.groups.end(),
                   std::string(win::SID_BUILTIN_ADMINISTRATORS)) != token.groups.end();
}

// "C:" -> 'C'; 0 when the name is not a drive letter and colon.
char DriveOfName(const std::string& name) {
  if (name.size() != 2 || name[1] != ':') return 0;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
  return c >= 'A' && c <= 'Z' ? c : 0;
}

// "PhysicalDrive12" -> 12; -1 when the name is not a physical drive's.
int DiskOfName(const std::string& name) {
  constexpr std::string_view kPrefix = "PhysicalDrive";
  // The name must be longer than the prefix, so a bare "PhysicalDrive" without digits is no disk.
  if (name.size() <= kPrefix.size() || !IEquals(name.substr(0, kPrefix.size()), kPrefix)) return -1;
  const std::string digits = name.substr(kPrefix.size());
  // Six digits fit an int and match the upper bound of 999999 in SetDisk. A leading zero is
  // refused so that each disk has one spelling: "PhysicalDrive0" gives 0, "PhysicalDrive01" gives
  // -1.
  if (digits.size() > 6 || (digits.size() > 1 && digits[0] == '0')) return -1;
  int number = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return -1;
    number = number * 10 + (c - '0');
  }
  return number;
}

class VolumeHandle : public DeviceObject {
 public:
  VolumeHandle(std::shared_ptr<Storage::State> state, char letter)
      : DeviceObject(std::string(1, letter) + ":"), state_(std::move(state)), letter_(letter) {}

  // Looks the volume up again on each request instead of keeping it from the open, so a drive
  // removed in the meantime answers ERROR_DEVICE_NOT_CONNECTED. Presence is tested before the
  // code, so that error wins over an unknown code.
  DWORD Control(DWORD code, const BYTE*, DWORD, BYTE* out, DWORD outSize,
                DWORD& returned) override {
    returned = 0;
    std::lock_guard lock(state_->mu);
    auto it = state_->volumes.find(letter_);
    if (it == state_->volumes.end()) return win::ERROR_DEVICE_NOT_CONNECTED;
    if (code != win::IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS) return win::ERROR_INVALID_FUNCTION;
    // A drive of no disk of ours (an optical disc, a network share) has no extents.
    if (!it->second.disk) return win::ERROR_INVALID_FUNCTION;
    auto disk = state_->disks.find(*it->second.disk);
    if (disk == state_->disks.end()) return win::ERROR_DEVICE_NOT_CONNECTED;
    win::VOLUME_DISK_EXTENTS extents;
    if (outSize < sizeof extents) return win::ERROR_INSUFFICIENT_BUFFER;
    extents.NumberOfDiskExtents = 1;
    extents.Extents[0].DiskNumber = static_cast<DWORD>(disk->second.number);
    extents.Extents[0].StartingOffset = kFirstPartitionOffset;
    // The extent runs from the first partition offset to the end of the disk: 256 GiB is
    // 274877906944 bytes, less 1048576 gives 274876858368. The size is widened to 64 bits before
    // the multiplication, which would overflow a DWORD.
    extents.Extents[0].ExtentLength =
        static_cast<win::LONGLONG>(disk->second.sizeGiB) * kGiB - kFirstPartitionOffset;
    std::memcpy(out, &extents, sizeof extents);
    returned = sizeof extents;
    return win::ERROR_SUCCESS;
  }

 private:
  std::shared_ptr<Storage::State> state_;
  char letter_;
};

class DiskHandle : public DeviceObject {
 public:
  DiskHandle(std::shared_ptr<Storage::State> state, int number)
      : DeviceObject("PhysicalDrive" + std::to_string(number)),
        state_(std::move(state)),
        number_(number) {}

  // Like the volume's, this finds the disk anew on each request, under the lock, and leaves
  // returned at 0 on every failure.
  DWORD Control(DWORD code, const BYTE* in, DWORD inSize, BYTE* out, DWORD outSize,
                DWORD& returned) override {
    returned = 0;
    std::lock_guard lock(state_->mu);
    auto it = state_->disks.find(number_);
    if (it == state_->disks.end()) return win::ERROR_DEVICE_NOT_CONNECTED;
    if (code != win::IOCTL_STORAGE_QUERY_PROPERTY) return win::ERROR_INVALID_FUNCTION;
    // The property and the kind of query; the additional parameters are not read.
    if (inSize < 2 * sizeof(DWORD)) return win::ERROR_INVALID_PARAMETER;
    DWORD property = 0;
    DWORD query = 0;
    // The input is a plain byte buffer, so the words are copied out rather than read through a
    // cast pointer that might be misaligned.
    std::memcpy(&property, in, sizeof property);
    std::memcpy(&query, in + sizeof property, sizeof query);
    if (property != win::StorageDeviceTrimProperty) return win::ERROR_NOT_SUPPORTED;
    // An existence query succeeds without writing data, so returned stays 0 and the output buffer
    // may be empty.
    if (query == win::PropertyExistsQuery) return win::ERROR_SUCCESS;
    if (query != win::PropertyStandardQuery) return win::ERROR_INVALID_PARAMETER;
    win::DEVICE_TRIM_DESCRIPTOR trim;
    trim.Version = sizeof trim;
    trim.Size = sizeof trim;
    trim.TrimEnabled = it->second.media == DiskMedia::Ssd ? 1 : 0;
    // At least the version and the size; as much of the rest as fits.
    if (outSize < 2 * sizeof(DWORD)) return win::ERROR_INSUFFICIENT_BUFFER;
    // A short buffer of 8 bytes succeeds with Version and Size alone; Size still gives the full
    // length, so the caller can ask again with enough room.
    returned = std::min<DWORD>(outSize, sizeof trim);
    std::memcpy(out, &trim, returned);
    return win::ERROR_SUCCESS;
  }

 private:
  std::shared_ptr<Storage::State> state_;
  int number_;
};

}  // namespace

// Sets up the default disk and drive, then puts its own opener in front of the one already
// installed. The lambda captures the state and not this, so it does not depend on the Storage
// object's lifetime.
Storage::Storage(Machine& machine) : state_(std::make_shared<State>()) {
  state_->disks[0] = Disk{};
  state_->volumes['C'] = Volume{'C', 0, 0};
  FileSystem& files = machine.files();
  FileSystem::DeviceOpener previous = files.deviceOpener();
  files.SetDeviceOpener(
      [state = state_, previous = std::move(previous)](const std::string& name, DWORD desiredAccess,
                                                       DWORD& error) -> std::shared_ptr<KObject> {
        const char letter = DriveOfName(name);
        const int disk = letter != 0 ? -1 : DiskOfName(name);
        // Names that are neither a drive nor a disk go on to the previous opener. A well-formed
        // name of an absent drive does not; it fails below. Disk 0 is valid, hence the test for a
        // negative number.
        if (letter == 0 && disk < 0) {
          if (previous) return previous(name, desiredAccess, error);
          error = win::ERROR_FILE_NOT_FOUND;
          return nullptr;
        }
        {
          std::lock_guard lock(state->mu);
          const bool present =
              letter != 0 ? state->volumes.count(letter) != 0 : state->disks.count(disk) != 0;
          if (!present) {
            error = win::ERROR_FILE_NOT_FOUND;
            return nullptr;
          }
        }
        // Presence comes first, so a missing device reports ERROR_FILE_NOT_FOUND whatever the
        // caller's token. The lock is already released here; a device removed from now on is
        // caught by the handle's own lookup in Control.
        if (!MayOpen(desiredAccess)) {
          error = win::ERROR_ACCESS_DENIED;
          return nullptr;
        }
        if (letter != 0) return std::make_shared<VolumeHandle>(state, letter);
        return std::make_shared<DiskHandle>(state, disk);
      });
}

// Gives up this object's share of the state; the opener and open handles keep theirs.
Storage::~Storage() = default;

// Returns copies in ascending number order, the order of the map, so the caller can walk them
// without the lock.
std::vector<Disk> Storage::Disks() const {
  std::lock_guard lock(state_->mu);
  std::vector<Disk> out;
  for (const auto& [number, disk] : state_->disks) out.push_back(disk);
  return out;
}

// A volume on a disk comes back with type 0; callers that want its DRIVE_* type ask DriveType.
std::vector<Volume> Storage::Volumes() const {
  std::lock_guard lock(state_->mu);
  std::vector<Volume> out;
  for (const auto& [letter, volume] : state_->volumes) out.push_back(volume);
  return out;
}

// Replacing a disk keeps the volumes on it. The bound of 999999 keeps each number within the six
// digits that DiskOfName and LoadIni read.
bool Storage::SetDisk(const Disk& disk) {
  if (disk.number < 0 || disk.number > 999999) return false;
  std::lock_guard lock(state_->mu);
  state_->disks[disk.number] = disk;
  return true;
}

bool Storage::RemoveDisk(int number) {
  std::lock_guard lock(state_->mu);
  if (state_->disks.erase(number) == 0) return false;
  // Done under the same lock as the erase above, so no other thread sees a volume whose disk is
  // gone.
  std::erase_if(state_->volumes, [number](const auto& entry) {
    return entry.second.disk && *entry.second.disk == number;
  });
  return true;
}

// Takes the volume by value in order to normalise it: the letter becomes upper case, the form used
// as key. Disk number 0 counts as a disk, since the optional is tested for presence and not for
// its value.
bool Storage::SetVolume(Volume volume) {
  volume.letter = static_cast<char>(std::toupper(static_cast<unsigned char>(volume.letter)));
  if (volume.letter < 'A' || volume.letter > 'Z') return false;
  std::lock_guard lock(state_->mu);
  if (volume.disk) {
    if (state_->disks.count(*volume.disk) == 0) return false;
    // A type given along with a disk is dropped, which keeps the rule that a stored volume has
    // either a disk or a type.
    volume.type = 0;
  } else if (volume.type != win::DRIVE_CDROM && volume.type != win::DRIVE_REMOTE &&
             volume.type != win::DRIVE_RAMDISK) {
    return false;
  }
  state_->volumes[volume.letter] = volume;
  return true;
}

bool Storage::RemoveVolume(char letter) {
  letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  std::lock_guard lock(state_->mu);
  return state_->volumes.erase(letter) != 0;
}

// The opener stays installed, so later opens of drives and disks fail as not found, and handles
// still open answer ERROR_DEVICE_NOT_CONNECTED.
void Storage::Clear() {
  std::lock_guard lock(state_->mu);
  state_->disks.clear();
  state_->volumes.clear();
}

UINT Storage::DriveType(char letter) const {
  letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  std::lock_guard lock(state_->mu);
  return state_->TypeLocked(letter);
}

// Lists disks before drives, each in map order. A USB stick could read "disk 1 ssd usb external
// removable; E: removable disk 1".
std::string Storage::Dump() const {
  std::lock_guard lock(state_->mu);
  std::string out;
  for (const auto& [number, disk] : state_->disks) {
    if (!out.empty()) out += "; ";
    out.append("disk ")
        .append(std::to_string(number))
        .append(" ")
        .append(NameOf(kMedia, static_cast<int>(disk.media)))
        .append(" ")
        .append(NameOf(kBuses, static_cast<int>(disk.bus)))
        .append(disk.Internal() ? " internal" : " external")
        .append(disk.removable ? " removable" : "");
  }
  for (const auto& [letter, volume] : state_->volumes) {
    if (!out.empty()) out += "; ";
    out.append(1, letter).append(": ");
    // DriveType would take the mutex a second time, which std::mutex does not allow, so the locked
    // variant is called.
    const UINT type = state_->TypeLocked(letter);
    out.append(type == win::DRIVE_FIXED       ? "fixed"
               : type == win::DRIVE_REMOVABLE ? "removable"
                                              : NameOf(kDiskless, static_cast<int>(type)));
    if (volume.disk) out.append(" disk ").append(std::to_string(*volume.disk));
  }
  return out.empty() ? "no drives" : out;
}

namespace {

// Cuts the prefix by length without comparing it; the section name must be at least that long, or
// substr throws. False means nothing follows the prefix, as in [disk.].
bool SectionSuffix(const IniSection& section, std::string_view prefix, std::string& suffix) {
  suffix = section.name.substr(prefix.size());
  return !suffix.empty();
}

}  // namespace

// Parses into local maps and touches the state last, so a bad profile leaves the current drives as
// they were. Keys that a disk section omits keep the defaults of Disk.
bool Storage::LoadIni(const Ini& ini, std::string& error) {
  const auto diskSections = ini.FindAll("disk.");
  const auto volumeSections = ini.FindAll("volume.");
  if (diskSections.empty() && volumeSections.empty()) return true;  // the default laptop's
  std::map<int, Disk> disks;
  std::map<char, Volume> volumes;
  for (const IniSection* section : diskSections) {
    std::string suffix;
    if (!SectionSuffix(*section, "disk.", suffix) || suffix.size() > 6 ||
        suffix.find_first_not_of("0123456789") != std::string::npos) {
      error = IniError(ini, section->line,
                       "bad section [" + section->name + "] (expected [disk.N], N a number)");
      return false;
    }
    const int number = std::stoi(suffix);
    // Duplicates are found by number, not by text, so [disk.7] and [disk.07] clash.
    if (disks.count(number) != 0) {
      error = IniError(ini, section->line, "disk " + suffix + " is listed twice");
      return false;
    }
    Disk disk;
    disk.number = number;
    for (const IniEntry& e : section->entries) {
      int value = 0;
      if (IEquals(e.key, "media")) {
        if (!ValueOf(kMedia, e.value, value)) {
          error =
              IniError(ini, e.line, "bad value '" + e.value + "' for media (expected ssd or hdd)");
          return false;
        }
        disk.media = static_cast<DiskMedia>(value);
      } else if (IEquals(e.key, "bus")) {
        if (!ValueOf(kBuses, e.value, value)) {
          error = IniError(ini, e.line,
                           "bad value '" + e.value + "' for bus (expected sata, nvme or usb)");
          return false;
        }
        disk.bus = static_cast<DiskBus>(value);
      } else if (IEquals(e.key, "removable")) {
        if (!IniBool(ini, e, disk.removable, error)) return false;
      } else if (IEquals(e.key, "sizeGiB")) {
        unsigned long long size = 0;
        if (!IniUnsigned(ini, e, 1u << 20, size, error)) return false;
        // A size of 0 would make the extent length in VolumeHandle negative once the partition
        // offset is subtracted.
        if (size == 0) {
          error = IniError(ini, e.line, "bad value '0' for sizeGiB (a disk has a size)");
          return false;
        }
        disk.sizeGiB = static_cast<DWORD>(size);
      } else {
        error = IniError(ini, e.line,
                         "unknown key '" + e.key + "' in [" + section->name +
                             "] (media, bus, removable, sizeGiB)");
        return false;
      }
    }
    disks[disk.number] = disk;
  }
  // Volumes come after all disks because their disk key is checked against the finished disk map;
  // the order of sections in the profile therefore does not matter.
  for (const IniSection* section : volumeSections) {
    std::string suffix;
    // Appending the colon lets DriveOfName do the check: "c" becomes 'C', while "CD" is too long
    // and gives 0.
    if (!SectionSuffix(*section, "volume.", suffix) || DriveOfName(suffix + ":") == 0) {
      error =
          IniError(ini, section->line,
                   "bad section [" + section->name + "] (expected [volume.X], X a drive letter)");
      return false;
    }
    Volume volume;
    volume.letter = DriveOfName(suffix + ":");
    if (volumes.count(volume.letter) != 0) {
      error = IniError(ini, section->line, "drive " + suffix + ": is listed twice");
      return false;
    }
    for (const IniEntry& e : section->entries) {
      if (IEquals(e.key, "disk")) {
        unsigned long long number = 0;
        if (!IniUnsigned(ini, e, 999999, number, error)) return false;
        if (disks.count(static_cast<int>(number)) == 0) {
          error = IniError(ini, e.line, "no [disk." + e.value + "] for drive " + suffix + ":");
          return false;
        }
        volume.disk = static_cast<int>(number);
      } else if (IEquals(e.key, "type")) {
        int value = 0;
        if (!ValueOf(kDiskless, e.value, value)) {
          error = IniError(ini, e.line,
                           "bad value '" + e.value +
                               "' for type (expected cdrom, remote or ramdisk; a fixed or "
                               "removable drive names its disk)");
          return false;
        }
        volume.type = static_cast<UINT>(value);
      } else {
        error = IniError(ini, e.line,
                         "unknown key '" + e.key + "' in [" + section->name + "] (disk, type)");
        return false;
      }
    }
    // Equal sides mean both or neither was given. With a disk alone this compares true with false
    // and passes; an empty section compares false with false and fails.
    if (volume.disk.has_value() == (volume.type != 0)) {
      error = IniError(ini, section->line,
                       "[" + section->name + "] needs either disk or type (not both)");
      return false;
    }
    volumes[volume.letter] = volume;
  }
  // Both maps change under one lock, so no reader sees new disks with old volumes.
  std::lock_guard lock(state_->mu);
  state_->disks = std::move(disks);
  state_->volumes = std::move(volumes);
  return true;
}

void Storage::SaveIni(Ini& ini) const {
  std::lock_guard lock(state_->mu);
  for (const auto& [number, disk] : state_->disks) {
    IniSection& s = ini.Add("disk." + std::to_string(number));
    s.Set("media", NameOf(kMedia, static_cast<int>(disk.media)));
    s.Set("bus", NameOf(kBuses, static_cast<int>(disk.bus)));
    if (disk.removable) s.Set("removable", "1");
    // Written just when it differs from the default of 256, which LoadIni fills in for a missing
    // key; removable is likewise omitted when false.
    if (disk.sizeGiB != Disk{}.sizeGiB) s.Set("sizeGiB", std::to_string(disk.sizeGiB));
  }
  for (const auto& [letter, volume] : state_->volumes) {
    IniSection& s = ini.Add(std::string("volume.").append(1, letter));
    if (volume.disk) {
      s.Set("disk", std::to_string(*volume.disk));
    } else {
      s.Set("type", NameOf(kDiskless, static_cast<int>(volume.type)));
    }
  }
}

}  // namespace sim
