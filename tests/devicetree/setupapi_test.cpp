/*
 * Exercises the simulated SetupAPI calls against a simulated machine whose monitors come from its
 * displays and whose CD-ROM drives come from profile text. The base fixture loads that text into
 * the device tree and turns a device information set into a list of interface paths. A derived
 * fixture keeps one set of four drives open and reads device properties through it. The tests
 * change the machine, take a new set, and compare paths, sizes and last-error codes. GetLastError
 * has to be read straight after the failing call, because a later call may replace it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/devices/device_tree.h"
#include "sim/kernel/faults.h"
#include "sim/kernel/machine.h"
#include "sim/power/displays.h"
#include "sim/power/power.h"
#include "sim/profiles/ini.h"
#include "win/setupapi.h"

namespace {

using namespace win;

class DeviceTreeTest : public ::testing::Test {
 protected:
  // The ASSERT macros return from this helper only, not from the calling test, so a test goes on
  // after a refused profile and fails at its later checks.
  void Load(const std::string& text) {
    sim::Ini ini;
    std::string error;
    ASSERT_TRUE(ini.Parse(text, error)) << error;
    ASSERT_TRUE(tree.LoadIni(ini, error)) << error;
  }

  // Hands back the id that RemoveMonitor takes later; the lid test treats 0 as a failed attach.
  int AttachExternal() {
    sim::Monitor m;
    m.name = "External";
    return machine.displays().AttachMonitor(m);
  }

  // The interface paths of a set, enumerated by index until the enumeration fails; the error
  // that ended it in `endError`.
  std::vector<std::string> Interfaces(HDEVINFO set, const GUID& cls, DWORD& endError) {
    std::vector<std::string> paths;
    SP_DEVICE_INTERFACE_DATA data;
    for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &cls, i, &data); ++i) {
      // The first call passes no buffer and is expected to fail, because that failure is what
      // delivers the needed size. The second call then fills a buffer of that size.
      DWORD size = 0;
      EXPECT_FALSE(SetupDiGetDeviceInterfaceDetail(set, &data, nullptr, 0, &size, nullptr));
      EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
      // Whole 8-byte words give the detail struct suitable alignment, and the extra word covers
      // the rounding down: a size of 60 gives 60 / 8 + 1 = 8 words, or 64 bytes.
      std::vector<std::uint64_t> storage(size / 8 + 1);
      auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA*>(storage.data());
      // cbSize holds the size of the fixed struct, not of the buffer; the buffer size goes in as
      // an argument.
      detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA);
      EXPECT_TRUE(SetupDiGetDeviceInterfaceDetail(set, &data, detail, size, nullptr, nullptr));
      paths.push_back(reinterpret_cast<const char*>(detail) + kDeviceInterfaceDetailPathOffset);
    }
    // The last call made here is the enumeration that ended the loop, so this is its error.
    // Callers use it to tell a normal end from a fault.
    endError = GetLastError();
    return paths;
  }

  // Takes a fresh set on each call, so the result shows the monitors at this moment, and destroys
  // it before returning.
  std::vector<std::string> PresentMonitors() {
    HDEVINFO set = SetupDiGetClassDevs(&GUID_DEVINTERFACE_MONITOR, nullptr, nullptr,
                                       DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    EXPECT_NE(set, INVALID_HANDLE_VALUE);
    DWORD end = 0;
    auto paths = Interfaces(set, GUID_DEVINTERFACE_MONITOR, end);
    EXPECT_EQ(end, ERROR_NO_MORE_ITEMS);
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    return paths;
  }

  // Declaration order matters: the scope and the tree reference are built from the machine, and
  // members are destroyed in reverse, so the scope ends while the machine still exists.
  sim::Machine machine;
  sim::ProcessScope scope{machine};
  sim::DeviceTree& tree = machine.Area<sim::DeviceTree>();
};

// Section 2 stands before section 1 on purpose for the order test: the drive of cdrom.1 is
// expected first although it comes last in the text.
const char* kTwoDrives =
    "[cdrom.2]\n"
    "instanceId = USBSTOR\\CDROM&VEN_ACME\\7&1\n"
    "stack = \\Driver\\cdrom, \\Driver\\USBSTOR\n"
    "[cdrom.1]\n"
    "instanceId = SCSI\\CDROM&VEN_HL-DT-ST\\4&2D4E5A5&0&010000\n"
    "stack = \\Driver\\cdrom, \\Driver\\storahci\n";

// Walks the monitor list through panel only, panel and external, external only, none, and panel
// again. After a lid change or a removal, Settle runs before the next look.
TEST_F(DeviceTreeTest, MonitorInterfacesFollowTheLidAndAttachedMonitors) {
  sim::Monitor panel = machine.displays().Monitors().at(0);
  const std::string panelPath = sim::Displays::InterfacePath(panel);
  EXPECT_EQ(PresentMonitors(), std::vector<std::string>{panelPath});

  const int external = AttachExternal();
  ASSERT_NE(external, 0);
  const std::string externalPath =
      sim::Displays::InterfacePath(machine.displays().Monitors().at(1));
  EXPECT_EQ(PresentMonitors(), (std::vector<std::string>{panelPath, externalPath}));

  // A set is a snapshot: the lid closing later does not change it.
  HDEVINFO before = SetupDiGetClassDevs(&GUID_DEVINTERFACE_MONITOR, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  machine.power().SetLid(false);
  machine.Settle();
  EXPECT_EQ(PresentMonitors(), std::vector<std::string>{externalPath});
  DWORD end = 0;
  // Both paths are still read from the old set, although a new set at this point holds just the
  // external monitor.
  EXPECT_EQ(Interfaces(before, GUID_DEVINTERFACE_MONITOR, end).size(), 2u);
  EXPECT_TRUE(SetupDiDestroyDeviceInfoList(before));

  machine.displays().RemoveMonitor(external);
  machine.Settle();
  EXPECT_TRUE(PresentMonitors().empty());

  // Without DIGCF_PRESENT the closed panel is still there, but not active.
  HDEVINFO all =
      SetupDiGetClassDevs(&GUID_DEVINTERFACE_MONITOR, nullptr, nullptr, DIGCF_DEVICEINTERFACE);
  SP_DEVICE_INTERFACE_DATA data;
  ASSERT_TRUE(SetupDiEnumDeviceInterfaces(all, nullptr, &GUID_DEVINTERFACE_MONITOR, 0, &data));
  EXPECT_EQ(data.Flags & SPINT_ACTIVE, 0u);
  // Index 1 fails because the removed external monitor is gone altogether, unlike the panel behind
  // the closed lid, which stays listed as inactive.
  EXPECT_FALSE(SetupDiEnumDeviceInterfaces(all, nullptr, &GUID_DEVINTERFACE_MONITOR, 1, &data));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
  SetupDiDestroyDeviceInfoList(all);

  machine.power().SetLid(true);
  machine.Settle();
  EXPECT_EQ(PresentMonitors(), std::vector<std::string>{panelPath});
}

TEST_F(DeviceTreeTest, CdromDrivesEnumerateInOrderWithTheirInterfaceClassOnly) {
  Load(kTwoDrives);
  HDEVINFO set = SetupDiGetClassDevs(&GUID_DEVINTERFACE_CDROM, nullptr, nullptr,
                                     DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  ASSERT_NE(set, INVALID_HANDLE_VALUE);
  DWORD end = 0;
  // A path is "\\?\", the instance id with each backslash turned into "#", then "#" and the
  // interface class GUID in lower case. So USBSTOR\CDROM&VEN_ACME\7&1 starts as
  // \\?\USBSTOR#CDROM&VEN_ACME#7&1#.
  EXPECT_EQ(Interfaces(set, GUID_DEVINTERFACE_CDROM, end),
            (std::vector<std::string>{
                "\\\\?\\SCSI#CDROM&VEN_HL-DT-ST#4&2D4E5A5&0&010000#{53f56308-b6bf-11d0-94f2-"
                "00a0c91efb8b}",
                "\\\\?\\USBSTOR#CDROM&VEN_ACME#7&1#{53f56308-b6bf-11d0-94f2-00a0c91efb8b}"}));
  EXPECT_EQ(end, ERROR_NO_MORE_ITEMS);
  // The set holds no monitor.
  EXPECT_TRUE(Interfaces(set, GUID_DEVINTERFACE_MONITOR, end).empty());
  SP_DEVINFO_DATA info;
  // Two drives give device indexes 0 and 1, so 1 is the last that works and 2 ends the
  // enumeration.
  EXPECT_TRUE(SetupDiEnumDeviceInfo(set, 1, &info));
  EXPECT_EQ(info.ClassGuid, GUID_DEVCLASS_CDROM);
  EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 2, &info));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
  EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
  // Destroying a set ends its handle: a second destroy and any later enumeration both report an
  // invalid handle.
  EXPECT_FALSE(SetupDiDestroyDeviceInfoList(set));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 0, &info));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

  // An enumerator narrows the set.
  set = SetupDiGetClassDevs(&GUID_DEVINTERFACE_CDROM, "scsi", nullptr,
                            DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  // The lower-case "scsi" matches the id that starts with SCSI, so the comparison ignores case,
  // and the USBSTOR drive is left out.
  EXPECT_EQ(Interfaces(set, GUID_DEVINTERFACE_CDROM, end).size(), 1u);
  SetupDiDestroyDeviceInfoList(set);
}

// Adds two odd drives to the usual two. Device indexes follow the section numbers: 0 is the SCSI
// drive, 1 the USBSTOR drive, 2 has no stack at all, and 3 has a stack whose reading is set to
// fail.
class PropertyTest : public DeviceTreeTest {
 protected:
  void SetUp() override {
    Load(std::string(kTwoDrives) +
         "[cdrom.3]\ninstanceId = IDE\\CDROMX\\5&0\n"
         "[cdrom.4]\ninstanceId = IDE\\CDROMY\\5&1\nstack = \\Driver\\cdrom\n"
         "failProperty = stack\n");
    set = SetupDiGetClassDevs(&GUID_DEVINTERFACE_CDROM, nullptr, nullptr,
                              DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
  }
  // gtest runs this even after a fatal failure in SetUp, in which case the handle may still be
  // INVALID_HANDLE_VALUE.
  void TearDown() override { SetupDiDestroyDeviceInfoList(set); }

  SP_DEVINFO_DATA Device(DWORD index) {
    SP_DEVINFO_DATA info;
    EXPECT_TRUE(SetupDiEnumDeviceInfo(set, index, &info));
    return info;
  }

  // Reads a property the two-call way; the error of a failed read in `error`.
  std::vector<std::u16string> Read(DWORD index, const DEVPROPKEY& key, DEVPROPTYPE& type,
                                   DWORD& error) {
    SP_DEVINFO_DATA info = Device(index);
    DWORD size = 0;
    error = 0;
    // With no buffer, a property that holds data must answer ERROR_INSUFFICIENT_BUFFER. Any other
    // error is the real outcome of the read and goes back to the caller.
    if (SetupDiGetDeviceProperty(set, &info, &key, &type, nullptr, 0, &size, 0)) return {};
    error = GetLastError();
    if (error != ERROR_INSUFFICIENT_BUFFER) return {};
    std::vector<BYTE> bytes(size);
    DWORD again = 0;
    if (!SetupDiGetDeviceProperty(set, &info, &key, &type, bytes.data(), size, &again, 0)) {
      error = GetLastError();
      return {};
    }
    // Clears the expected error of the sizing call, so that 0 means the read succeeded.
    error = 0;
    EXPECT_EQ(again, size);
    // Starts with one empty string so that back() is valid for the first character.
    std::vector<std::u16string> strings(1);
    EXPECT_EQ(size % 2, 0u);
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
      // Joins two bytes into one UTF-16 unit, low byte first: 0x5C, 0x00 becomes a backslash.
      const char16_t c = static_cast<char16_t>(bytes[i] | bytes[i + 1] << 8);
      // Each zero unit opens a new string. A plain string therefore yields two entries, the text
      // and an empty one; a list of two yields four, since its own closing zero follows that of
      // the last item.
      if (c == 0) {
        strings.emplace_back();
      } else {
        strings.back().push_back(c);
      }
    }
    return strings;  // the terminators leave empty strings at the end
  }

  HDEVINFO set = INVALID_HANDLE_VALUE;
};

TEST_F(PropertyTest, StackIsAStringListAndInstanceIdAString) {
  DEVPROPTYPE type = 0;
  DWORD error = 0;
  EXPECT_EQ(Read(0, DEVPKEY_Device_Stack, type, error),
            (std::vector<std::u16string>{u"\\Driver\\cdrom", u"\\Driver\\storahci", u"", u""}));
  EXPECT_EQ(error, 0u);
  EXPECT_EQ(type, DEVPROP_TYPE_STRING_LIST);
  EXPECT_EQ(Read(1, DEVPKEY_Device_InstanceId, type, error),
            (std::vector<std::u16string>{u"USBSTOR\\CDROM&VEN_ACME\\7&1", u""}));
  EXPECT_EQ(type, DEVPROP_TYPE_STRING);
}

TEST_F(PropertyTest, MissingFailingAndTooSmall) {
  // An arbitrary start value, which shows below that a missing property leaves the type untouched.
  DEVPROPTYPE type = 0x77;
  DWORD error = 0;
  EXPECT_TRUE(Read(2, DEVPKEY_Device_Stack, type, error).empty());
  EXPECT_EQ(error, ERROR_NOT_FOUND);
  EXPECT_EQ(type, 0x77u);
  EXPECT_TRUE(Read(3, DEVPKEY_Device_Stack, type, error).empty());
  // A stack that exists but cannot be read gives a different error from a stack that is absent.
  EXPECT_EQ(error, ERROR_INVALID_DATA);
  DEVPROPKEY unknown = DEVPKEY_Device_Stack;
  // Changes the pid alone, so the key shares its fmtid with a known property and must still not be
  // found.
  unknown.pid = 99;
  EXPECT_TRUE(Read(0, unknown, type, error).empty());
  EXPECT_EQ(error, ERROR_NOT_FOUND);

  // A buffer one byte short: the size is told, nothing is copied.
  SP_DEVINFO_DATA info = Device(1);
  const DWORD full = (26 + 1) * 2;  // "USBSTOR\CDROM&VEN_ACME\7&1" and its terminator
  std::vector<BYTE> bytes(full, 0xEE);
  DWORD size = 0;
  // The full size is 27 * 2 = 54 bytes and 53 are offered. The call must report 54 and leave the
  // 0xEE fill in place.
  EXPECT_FALSE(SetupDiGetDeviceProperty(set, &info, &DEVPKEY_Device_InstanceId, &type, bytes.data(),
                                        full - 1, &size, 0));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(size, full);
  EXPECT_EQ(bytes[0], 0xEE);
  // A null buffer is accepted as a size query only with size 0; with 4 it is an argument error.
  EXPECT_FALSE(SetupDiGetDeviceProperty(set, &info, &DEVPKEY_Device_InstanceId, &type, nullptr, 4,
                                        &size, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);

  // The key list tells which properties a device has.
  DWORD count = 0;
  EXPECT_FALSE(SetupDiGetDevicePropertyKeys(set, &info, nullptr, 0, &count, 0));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // The USBSTOR drive has both an instance id and a stack. The drive at index 2, read next, has no
  // stack and so lists one key.
  EXPECT_EQ(count, 2u);
  info = Device(2);
  DEVPROPKEY keys[4];
  ASSERT_TRUE(SetupDiGetDevicePropertyKeys(set, &info, keys, 4, &count, 0));
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(keys[0], DEVPKEY_Device_InstanceId);
}

TEST_F(PropertyTest, InjectedFaultsFailTheNamedStep) {
  // The fault text names the device and the property, so the stack read fails while the instance
  // id of the same device can still be read.
  machine.faults().Inject("SetupDiGetDeviceProperty", "USBSTOR\\CDROM&VEN_ACME\\7&1 stack",
                          ERROR_GEN_FAILURE);
  DEVPROPTYPE type = 0;
  DWORD error = 0;
  Read(1, DEVPKEY_Device_Stack, type, error);
  EXPECT_EQ(error, ERROR_GEN_FAILURE);
  EXPECT_EQ(Read(1, DEVPKEY_Device_InstanceId, type, error).size(), 2u);

  machine.faults().Inject("SetupDiEnumDeviceInterfaces", "USBSTOR", ERROR_GEN_FAILURE);
  DWORD end = 0;
  // The SCSI drive at index 0 is listed before the fault strikes at the USBSTOR drive, so one path
  // is returned along with the injected error.
  EXPECT_EQ(Interfaces(set, GUID_DEVINTERFACE_CDROM, end).size(), 1u);
  EXPECT_EQ(end, ERROR_GEN_FAILURE);

  // The fixture's own set was built in SetUp, before this fault, so TearDown still has a set to
  // destroy.
  machine.faults().Inject("SetupDiGetClassDevs", "", ERROR_NOT_ENOUGH_MEMORY, 1);
  EXPECT_EQ(SetupDiGetClassDevs(&GUID_DEVINTERFACE_MONITOR, nullptr, nullptr,
                                DIGCF_PRESENT | DIGCF_DEVICEINTERFACE),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
}

TEST_F(DeviceTreeTest, BadArgumentsAreRefused) {
  EXPECT_EQ(SetupDiGetClassDevs(nullptr, nullptr, nullptr, DIGCF_PRESENT), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(SetupDiGetClassDevs(&GUID_DEVINTERFACE_MONITOR, nullptr, nullptr, 0x100),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FLAGS);

  HDEVINFO set = SetupDiGetClassDevs(&GUID_DEVINTERFACE_MONITOR, nullptr, nullptr,
                                     DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  SP_DEVICE_INTERFACE_DATA data;
  // A wrong cbSize is refused before anything is enumerated; the same call succeeds once the true
  // size is restored.
  data.cbSize = 4;
  EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_MONITOR, 0, &data));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
  data.cbSize = sizeof data;
  ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_MONITOR, 0, &data));
  // 64 words of 8 bytes make the 512 bytes passed below, so the first refusal comes from cbSize
  // and not from lack of room.
  std::vector<std::uint64_t> storage(64);
  auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA*>(storage.data());
  detail->cbSize = 1;
  EXPECT_FALSE(SetupDiGetDeviceInterfaceDetail(set, &data, detail, 512, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
  detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA);
  DWORD size = 0;
  SP_DEVINFO_DATA info;
  EXPECT_FALSE(SetupDiGetDeviceInterfaceDetail(set, &data, detail, 8, &size, &info));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(info.ClassGuid, GUID_DEVCLASS_MONITOR);  // the device is told even so
  // The needed size is the offset of the path within the struct, plus its characters, plus one
  // terminator.
  EXPECT_EQ(size, kDeviceInterfaceDetailPathOffset +
                      sim::Displays::InterfacePath(machine.displays().Monitors().at(0)).size() + 1);
  SetupDiDestroyDeviceInfoList(set);
}

TEST_F(DeviceTreeTest, ProfileSectionsRoundTripAndBadOnesAreRefused) {
  // The third drive has no stack but a failing property, so the round trip also covers an absent
  // stack and a non-empty failure list.
  Load(std::string(kTwoDrives) + "[cdrom.3]\ninstanceId = IDE\\X\\1\nfailProperty = stack\n");
  sim::Ini saved;
  tree.SaveIni(saved);
  const auto before = tree.CdromDrives();
  // Loading an empty profile removes the drives, so those found after the next load can only come
  // from the saved text.
  Load("");
  EXPECT_TRUE(tree.CdromDrives().empty());
  Load(saved.Write());
  const auto after = tree.CdromDrives();
  // Must be fatal, because the loop indexes both lists by the size of one.
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].id, before[i].id);
    EXPECT_EQ(after[i].instanceId, before[i].instanceId);
    EXPECT_EQ(after[i].hasStack, before[i].hasStack);
    EXPECT_EQ(after[i].stack, before[i].stack);
    EXPECT_EQ(after[i].failProperties, before[i].failProperties);
  }

  // One fault per row, in order: a space in the id, an id of two parts, a stack entry without
  // "\Driver\", an empty entry after a comma, an unknown property name, an unknown key, no id,
  // section number 0, and two ids that differ only in case.
  const std::vector<std::string> bad = {
      "[cdrom.1]\ninstanceId = SCSI\\CD ROM\\1\n",
      "[cdrom.1]\ninstanceId = SCSI\\CDROM\n",
      "[cdrom.1]\ninstanceId = SCSI\\A\\1\nstack = \\Driver\\cdrom, storahci\n",
      "[cdrom.1]\ninstanceId = SCSI\\A\\1\nstack = \\Driver\\cdrom,\n",
      "[cdrom.1]\ninstanceId = SCSI\\A\\1\nfailProperty = colour\n",
      "[cdrom.1]\ninstanceId = SCSI\\A\\1\nspeed = 4\n",
      "[cdrom.1]\nstack = \\Driver\\cdrom\n",
      "[cdrom.0]\ninstanceId = SCSI\\A\\1\n",
      "[cdrom.1]\ninstanceId = SCSI\\A\\1\n[cdrom.2]\ninstanceId = scsi\\a\\1\n",
  };
  for (const auto& text : bad) {
    sim::Ini ini;
    std::string error;
    // Each text is well-formed INI, so the refusal has to come from LoadIni.
    ASSERT_TRUE(ini.Parse(text, error)) << error;
    EXPECT_FALSE(tree.LoadIni(ini, error)) << text;
    // rfind with position 0 matches only at the start, so this checks that the message begins with
    // the file name.
    EXPECT_EQ(error.rfind("machine.ini:", 0), 0u) << error;
    // The three drives of the last good load must survive, so a refused profile is not applied in
    // part.
    EXPECT_EQ(tree.CdromDrives().size(), 3u) << text;  // nothing changed
  }
}

}  // namespace
