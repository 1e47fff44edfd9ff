// The logical drives of win/files.h on the simulated machine: the drives of its storage.
#include <cstring>
#include <string>

#include "sim/devices/storage.h"
#include "sim/kernel/faults.h"
#include "sim/kernel/machine.h"
#include "win/files.h"

namespace win {

DWORD GetLogicalDriveStrings(DWORD size, char* buffer) {
  if (auto fault = sim::Fault("GetLogicalDriveStrings", "")) {
    SetLastError(*fault);
    return 0;
  }
  std::string roots;
  for (const sim::Volume& volume : sim::Machine::Current().Area<sim::Storage>().Volumes()) {
    roots.append(1, volume.letter).append(":\\");
    roots.push_back('\0');
  }
  const auto length = static_cast<DWORD>(roots.size());
  if (buffer == nullptr || size < length + 1) return length + 1;
  std::memcpy(buffer, roots.data(), roots.size());
  buffer[length] = '\0';
  return length;
}

UINT GetDriveType(const char* rootPathName) {
  std::string root;
  if (rootPathName == nullptr) {
    char current[520] = {};
    const DWORD length = GetCurrentDirectory(sizeof current, current);
    if (length == 0 || length >= sizeof current) return DRIVE_UNKNOWN;
    root.assign(current, length);
    root = root.substr(0, 2);
  } else {
    root = rootPathName;
  }
  if (auto fault = sim::Fault("GetDriveType", root)) {
    SetLastError(*fault);
    return DRIVE_UNKNOWN;
  }
  // "C:", "C:\" or "C:/": a drive's root; anything else is no root of a drive.
  const bool isRoot =
      (root.size() == 2 || (root.size() == 3 && (root[2] == '\\' || root[2] == '/'))) &&
      root[1] == ':';
  if (!isRoot) return DRIVE_NO_ROOT_DIR;
  return sim::Machine::Current().Area<sim::Storage>().DriveType(root[0]);
}

}  // namespace win
