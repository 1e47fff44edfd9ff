// The WMI connection of the device inventory and the controller-to-device associations of the
// IDE and SCSI (SATA included) storage controllers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "win/types.h"
#include "win/wmi.h"

// A referenced services interface for the WMI namespace `resource` ("\\.\root\wmi"), with the
// process's security set for impersonation (set once per process: being too late is expected)
// and the proxy's authentication as given; null on any COM failure. The calling thread has
// initialised COM.
win::ComPtr<win::IWbemServices> ConnectWmiNamespace(const char* resource, win::DWORD authnService,
                                                    win::DWORD authnLevel);

// "\\.\root\cimv2" as the device inventory asks for it, or null.
win::ComPtr<win::IWbemServices> ConnectWmi();

// Every backslash of `text` removed: WMI object paths double the backslashes of a device id,
// and both forms reduce to the same text.
std::string WithoutBackslashes(std::string_view text);

// One association: the "Dependent" reference of a controller device, backslashes removed.
class CIDEDevice {
 public:
  virtual ~CIDEDevice() = default;
  win::BOOL valid = win::FALSE;  // "Dependent" was read
  std::string dependent;         // empty when not valid
};

class CSCSIDevice {
 public:
  virtual ~CSCSIDevice() = default;
  win::BOOL valid = win::FALSE;
  std::string dependent;
};

// The associations of "Win32_IDEControllerDevice".
class CIDEDevices {
 public:
  virtual ~CIDEDevices() = default;
  // Replaces the elements with the current associations; any WMI failure leaves the set empty
  // or partial.
  void Enumerate();
  // True when some element's dependent text contains `deviceId` (backslashes removed).
  bool Contains(std::string_view deviceId) const;
  std::vector<CIDEDevice> devices;
};

// The associations of "Win32_SCSIControllerDevice".
class CSCSIDevices {
 public:
  virtual ~CSCSIDevices() = default;
  void Enumerate();
  bool Contains(std::string_view deviceId) const;
  std::vector<CSCSIDevice> devices;
};
