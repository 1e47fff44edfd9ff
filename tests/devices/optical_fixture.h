// A laptop built from a few lines: optical drives in WMI, their storage-controller associations
// and their CD-ROM devices in the device tree.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/com/com.h"
#include "sim/com/wmi.h"
#include "sim/devices/device_tree.h"
#include "sim/kernel/faults.h"
#include "sim/kernel/machine.h"
#include "win/com.h"

// Puts optical drives into a simulated machine for tests to find. AddDrive writes the WMI record,
// has Associate tie it to an IDE or SCSI controller and then registers a device with its driver
// stack, all under the same device id. Bus::None leaves out the association and an empty stack the
// device, so a drive that is only partly described can be built too. The ids and stacks at the end
// are ready-made arguments.
enum class Bus { None, Ide, Scsi };

struct OpticalFixture : ::testing::Test {
  sim::Machine machine;
  sim::ProcessScope scope{machine};
  win::ScopedComInit com;

  // Both accessors return references into the machine, so what one call adds is there for the
  // next.
  sim::Wmi& wmi() { return machine.Area<sim::Wmi>(); }
  sim::DeviceTree& tree() { return machine.Area<sim::DeviceTree>(); }

  // The association's reference as WMI writes it: every backslash of the id doubled.
  static std::string ObjectPath(const std::string& deviceId) {
    std::string escaped;
    for (char c : deviceId) {
      escaped += c;
      // The character itself is already copied, so one more makes the pair: IDE\A becomes IDE\\A.
      // Without it, a reader that unescapes the quoted text would lose the separators.
      if (c == '\\') escaped += '\\';
    }
    return "\\\\ORLAMOOR\\root\\cimv2:Win32_PnPEntity.DeviceID=\"" + escaped + "\"";
  }

  void Associate(Bus bus, const std::string& deviceId) {
    if (bus == Bus::None) return;
    sim::WmiInstance association;
    // Marked as a reference rather than a plain string, so its CIM type tells that the text is an
    // object path.
    association.properties = {
        {"Dependent", sim::WmiValue::String(ObjectPath(deviceId), win::CIM_REFERENCE)}};
    ASSERT_NE(wmi().AddInstance(
                  sim::Wmi::kCimV2,
                  bus == Bus::Ide ? "Win32_IDEControllerDevice" : "Win32_SCSIControllerDevice",
                  association),
              0);
  }

  // An optical drive: its WMI record, its controller association, and (with a stack) its
  // CD-ROM device.
  void AddDrive(const std::string& letter, const std::string& deviceId, bool media, Bus bus,
                std::vector<std::string> stack) {
    sim::WmiInstance drive;
    drive.properties = {{"Drive", sim::WmiValue::String(letter)},
                        {"MediaLoaded", sim::WmiValue::Boolean(media)},
                        {"PNPDeviceID", sim::WmiValue::String(deviceId)}};
    ASSERT_NE(wmi().AddInstance(sim::Wmi::kCimV2, "Win32_CDROMDrive", drive), 0);
    Associate(bus, deviceId);
    if (!stack.empty()) {
      sim::CdromDrive device;
      device.instanceId = deviceId;
      // stack is the function's own copy, so moving from it does not empty a shared constant such
      // as kBayStack.
      device.stack = std::move(stack);
      ASSERT_NE(tree().AddCdromDrive(device), 0);
    }
  }

  // Differs from kPlainStack only by the ACPI entry between the other two, so a pair of drives can
  // be compared on that alone.
  static inline const std::vector<std::string> kBayStack = {"\\Driver\\cdrom", "\\Driver\\ACPI",
                                                            "\\Driver\\storahci"};
  static inline const std::vector<std::string> kPlainStack = {"\\Driver\\cdrom",
                                                              "\\Driver\\storahci"};
  static inline const std::vector<std::string> kUsbStack = {"\\Driver\\cdrom", "\\Driver\\USBSTOR"};
  static inline const std::string kSataId =
      "SCSI\\CDROM&VEN_HL-DT-ST&PROD_GUD1N\\4&2D4E5A5&0&010000";
  static inline const std::string kSataId2 = "SCSI\\CDROM&VEN_TSST&PROD_SU-208\\4&2D4E5A5&0&020000";
  static inline const std::string kIdeId = "IDE\\CDROMHL-DT-ST_DVDRAM_GT80N\\5&1A2B3C4D&0&0.0.0";
  static inline const std::string kUsbId =
      "USBSTOR\\CDROM&VEN_ASUS&PROD_SDRW-08D2S-U\\KZPD6BC0314&0";
};
