// The device tree: devices by setup class and by device-interface class, with their interface
// paths and properties, as the SetupAPI functions of win/setupapi.h see them.
//
// Monitors come from Displays (present while attached; the internal panel only while the lid
// is open), so closing the lid changes what an enumeration finds. CD-ROM drives come from the
// profile or the control side and are always present.
//
// machine.ini:
//   [cdrom.1]
//   instanceId = SCSI\CDROM&VEN_HL-DT-ST&PROD_DVDRAM_GUD1N\4&2D4E5A5&0&010000
//   stack = \Driver\cdrom, \Driver\storahci   ; driver objects, top first; no line: no property
//   failProperty = stack                      ; reads of these properties fail (stack, instanceId)
//
// Reads can also be made to fail with faults: "SetupDiGetClassDevs" (target: the class GUID),
// "SetupDiEnumDeviceInfo" and "SetupDiEnumDeviceInterfaces" (target: the instance id of the
// device the step would return), "SetupDiGetDeviceInterfaceDetail" (the interface path),
// "SetupDiGetDevicePropertyKeys" (the instance id) and "SetupDiGetDeviceProperty" ("<instance id>
// stack" or "<instance id> instanceId").
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "win/setupapi.h"
#include "win/types.h"

namespace sim {

class Machine;
class Ini;

struct CdromDrive {
  int id = 0;  // the N of [cdrom.N]
  std::string instanceId;
  bool hasStack = true;  // without a stack the device has no DEVPKEY_Device_Stack
  std::vector<std::string> stack;
  std::set<std::string> failProperties;  // "stack", "instanceId"
};

// One device of the tree as an enumeration sees it.
struct TreeDevice {
  win::GUID setupClass;
  win::GUID interfaceClass;
  std::string instanceId;
  std::string interfacePath;  // "\\?\SCSI#CDROM&...#{53f56308-b6bf-11d0-94f2-00a0c91efb8b}"
  bool present = true;
  bool hasStack = true;
  std::vector<std::string> stack;
  std::set<std::string> failProperties;  // lower case
};

class DeviceTree {
 public:
  explicit DeviceTree(Machine& machine);
  DeviceTree(const DeviceTree&) = delete;
  DeviceTree& operator=(const DeviceTree&) = delete;

  // ---- Control side ---------------------------------------------------------------------------
  std::vector<CdromDrive> CdromDrives() const;
  // Adds a drive (id 0 takes the next free number); returns its id, or 0 when the id or the
  // instance id is taken or the instance id or a stack entry is malformed.
  int AddCdromDrive(CdromDrive drive);
  bool RemoveCdromDrive(int id);

  // Every device of the tree now, present or not, in enumeration order: monitors by id, then
  // CD-ROM drives by id.
  std::vector<TreeDevice> Devices() const;

  std::string Dump() const;

  // Profile: the [cdrom.N] sections of machine.ini.
  bool LoadIni(const Ini& ini, std::string& error);
  void SaveIni(Ini& ini) const;

  // "\\?\SCSI#CDROM&...#{53f56308-b6bf-11d0-94f2-00a0c91efb8b}"
  static std::string InterfacePath(const std::string& instanceId, const win::GUID& interfaceClass);
  // Empty when valid, else what is wrong.
  static std::string CheckInstanceId(const std::string& instanceId);

 private:
  Machine& machine_;
  mutable std::mutex mu_;
  std::vector<CdromDrive> drives_;
};

}  // namespace sim
