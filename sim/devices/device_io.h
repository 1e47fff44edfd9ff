// Devices reached through "\\.\Name": the object behind a device handle, and how a device
// makes itself known to CreateFile.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "sim/kernel/machine.h"
#include "win/types.h"

namespace sim {

class FileSystem;

// The object behind one open handle of a device. Each open makes its own.
class DeviceObject : public KObject {
 public:
  explicit DeviceObject(std::string device) : KObject(Kind::File), deviceName(std::move(device)) {}

  // Handles one control request. `in` holds `inSize` bytes (null when 0); `out` has room for
  // `outSize` bytes (null when 0). Returns a Win32 error (0 on success) and sets `returned` to
  // the bytes written to `out`: 0 on every failure except ERROR_MORE_DATA.
  virtual win::DWORD Control(win::DWORD code, const win::BYTE* in, win::DWORD inSize,
                             win::BYTE* out, win::DWORD outSize, win::DWORD& returned) = 0;

  const std::string deviceName;  // "ZentraPmDrv"
};

// Opens one device: the handle's object, or null with a Win32 error.
using DeviceOpen =
    std::function<std::shared_ptr<DeviceObject>(win::DWORD desiredAccess, win::DWORD& error)>;

// Puts `open` in front of the machine's device opener for `deviceName` (compared without
// case); every other name goes on to the opener that was there before.
void AddDevice(FileSystem& files, const std::string& deviceName, DeviceOpen open);

}  // namespace sim
