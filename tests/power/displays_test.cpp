/*
 * Drives the simulated monitors, lid and display modes and checks them through the Windows display
 * calls that programs would use. Tests change the machine through its displays and power parts,
 * then read the result back with Look or the display settings calls. Device notifications take a
 * longer path: a test service registers for them, a monitor comes or goes, and DeviceEventsOf
 * decodes the raw records the service received. Settle has to follow each step of that path before
 * the records are read. The profile tests load settings from ini text, save them again and check
 * that refused text changes nothing.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "sim/kernel/faults.h"
#include "sim/kernel/machine.h"
#include "sim/power/displays.h"
#include "sim/power/power.h"
#include "sim/profiles/ini.h"
#include "sim/services/services.h"
#include "tests/services/test_service.h"
#include "win/display.h"
#include "win/power.h"

namespace {

using win::DWORD;

// Only the name and the number of physical panels are set; the rest keeps its defaults. The id is
// given by AttachMonitor, so the first monitor attached beside the built-in panel gets 2. A
// physical count above 1 stands for one monitor made of several panels.
sim::Monitor External(const std::string& name, DWORD physical = 1) {
  sim::Monitor m;
  m.name = name;
  m.physical = physical;
  return m;
}

// The readable form of one device record, with its name already turned into UTF-8.
struct DeviceEvent {
  DWORD eventType = 0;
  DWORD size = 0;
  DWORD deviceType = 0;
  win::GUID classGuid;
  std::string name;
};

// Picks the device events out of everything the service handled and decodes their raw bytes,
// keeping the order of arrival. Each record must hold at least its fixed 28-byte head: size,
// device type, a reserved field and the class, followed by the name.
std::vector<DeviceEvent> DeviceEventsOf(const std::vector<testsvc::Handled>& handled) {
  std::vector<DeviceEvent> out;
  for (const auto& h : handled) {
    if (h.control != win::SERVICE_CONTROL_DEVICEEVENT) continue;
    DeviceEvent e;
    e.eventType = h.eventType;
    // Copied byte by byte because the data is a plain byte buffer, not an aligned structure. The
    // size is at offset 0, the type at 4 and the class at 12; the reserved field at 8 is skipped.
    std::memcpy(&e.size, h.data.data(), 4);
    std::memcpy(&e.deviceType, h.data.data() + 4, 4);
    std::memcpy(&e.classGuid, h.data.data() + 12, sizeof e.classGuid);
    std::u16string name;
    // The name is a run of 16-bit units. Testing i + 1 keeps both bytes of a unit inside the data,
    // so an odd last byte is ignored.
    for (std::size_t i = win::kDevBroadcastDeviceInterfaceNameOffset; i + 1 < h.data.size();
         i += 2) {
      // The low byte comes first: the bytes 0x44 0x00 give 0x0044, the letter D.
      char16_t c = static_cast<char16_t>(h.data[i] | (h.data[i + 1] << 8));
      if (c == 0) break;
      name.push_back(c);
    }
    e.name = win::Utf16ToUtf8(name);
    out.push_back(e);
  }
  return out;
}

// What "/getmonitornumber" and "/getdisplayconfig" would see.
struct Seen {
  DWORD topology = 0;
  // Grows by one for each monitor enumerated, so a cloned pair counts once.
  DWORD displayMonitors = 0;
  // The sum over those monitors of the panels behind each one, so a cloned pair counts as 2.
  DWORD physical = 0;
};

// Asks for the buffer sizes, then for the current topology, then walks the display monitors and
// adds up their physical ones. Failures are reported with EXPECT, so the caller still gets
// whatever was collected.
Seen Look() {
  Seen seen;
  win::UINT paths = 0, modes = 0;
  EXPECT_EQ(win::GetDisplayConfigBufferSizes(win::QDC_ALL_PATHS, &paths, &modes), 0);
  // The extra element keeps data() pointing at real storage even if no path is reported, as may
  // happen with no monitor present.
  std::vector<win::DISPLAYCONFIG_PATH_INFO> pathArray(paths + 1);
  std::vector<win::DISPLAYCONFIG_MODE_INFO> modeArray(modes + 1);
  EXPECT_EQ(win::QueryDisplayConfig(win::QDC_DATABASE_CURRENT, &paths, pathArray.data(), &modes,
                                    modeArray.data(), &seen.topology),
            0);
  // The lambda captures nothing, because only then does it turn into the plain function pointer
  // the call takes. The result object travels through the data argument instead.
  auto count = [](win::HMONITOR monitor, win::HDC, win::RECT*, win::LPARAM data) -> win::BOOL {
    auto* s = reinterpret_cast<Seen*>(data);
    DWORD n = 0;
    // A monitor whose query fails adds no panels but is still counted below. The fault test relies
    // on this difference.
    if (win::GetNumberOfPhysicalMonitorsFromHMONITOR(monitor, &n)) s->physical += n;
    s->displayMonitors++;
    // Returning TRUE keeps the enumeration going; FALSE would stop it after the first monitor.
    return win::TRUE;
  };
  EXPECT_TRUE(
      win::EnumDisplayMonitors(nullptr, nullptr, count, reinterpret_cast<win::LPARAM>(&seen)));
  return seen;
}

class DisplaysTest : public ::testing::Test {
 protected:
  DisplaysTest() {
    // The test services keep their records outside the machine, so what an earlier test left is
    // cleared before they are installed on this one.
    testsvc::Reset();
    testsvc::Install(machine);
  }
  sim::Machine machine;
};

TEST_F(DisplaysTest, TopologyAndPhysicalMonitorsFollowTheMonitors) {
  sim::ProcessScope scope(machine);
  auto& displays = machine.displays();
  auto& power = machine.power();
  // Internal panel only.
  Seen s = Look();
  EXPECT_EQ(s.topology, win::DISPLAYCONFIG_TOPOLOGY_INTERNAL);
  EXPECT_EQ(s.displayMonitors, 1u);
  EXPECT_EQ(s.physical, 1u);
  // An external monitor: extended at first.
  const int tv = displays.AttachMonitor(External("TV"));
  ASSERT_NE(tv, 0);
  s = Look();
  EXPECT_EQ(s.topology, win::DISPLAYCONFIG_TOPOLOGY_EXTEND);
  EXPECT_EQ(s.displayMonitors, 2u);
  EXPECT_EQ(s.physical, 2u);
  // Cloned: one display monitor with two physical monitors behind it.
  ASSERT_TRUE(displays.SetTopology(win::DISPLAYCONFIG_TOPOLOGY_CLONE));
  s = Look();
  EXPECT_EQ(s.topology, win::DISPLAYCONFIG_TOPOLOGY_CLONE);
  EXPECT_EQ(s.displayMonitors, 1u);
  EXPECT_EQ(s.physical, 2u);
  // Lid closed: the external one alone.
  power.SetLid(false);
  // The panel drops out, but the clone choice is remembered and comes back when the lid opens.
  s = Look();
  EXPECT_EQ(s.topology, win::DISPLAYCONFIG_TOPOLOGY_EXTERNAL);
  EXPECT_EQ(s.physical, 1u);
  // Lid open again: back to the last multi-monitor choice.
  power.SetLid(true);
  EXPECT_EQ(Look().topology, win::DISPLAYCONFIG_TOPOLOGY_CLONE);
  // A monitor made of two panels.
  ASSERT_TRUE(displays.RemoveMonitor(tv));
  const int dual = displays.AttachMonitor(External("Dual", 2));
  ASSERT_NE(dual, 0);
  // Set explicitly because the remembered choice is still clone, which would put both monitors
  // behind one display monitor.
  ASSERT_TRUE(displays.SetTopology(win::DISPLAYCONFIG_TOPOLOGY_EXTEND));
  s = Look();
  EXPECT_EQ(s.displayMonitors, 2u);
  // The built-in panel counts 1 and the dual monitor 2, which makes 3.
  EXPECT_EQ(s.physical, 3u);
  // Nothing present: no display monitor, the topology stays.
  power.SetLid(false);
  // The order matters: closing the lid first makes the topology external, and removing the last
  // monitor then leaves that value standing.
  ASSERT_TRUE(displays.RemoveMonitor(dual));
  s = Look();
  EXPECT_EQ(s.displayMonitors, 0u);
  EXPECT_EQ(s.physical, 0u);
  EXPECT_EQ(s.topology, win::DISPLAYCONFIG_TOPOLOGY_EXTERNAL);
  EXPECT_FALSE(displays.SetTopology(3));
}

TEST_F(DisplaysTest, DisplayConfigArgumentsAndFaults) {
  sim::ProcessScope scope(machine);
  machine.displays().AttachMonitor(External("TV"));
  win::UINT paths = 0, modes = 0;
  ASSERT_EQ(win::GetDisplayConfigBufferSizes(win::QDC_ALL_PATHS, &paths, &modes), 0);
  EXPECT_EQ(paths, 4u);  // two sources by two targets
  EXPECT_EQ(modes, 4u);
  std::vector<win::DISPLAYCONFIG_PATH_INFO> pathArray(paths);
  std::vector<win::DISPLAYCONFIG_MODE_INFO> modeArray(modes);
  DWORD topology = 0;
  // The count is capacity on the way in and number of entries on the way out. Two paths are
  // active, so room for 1 is too little.
  win::UINT p = 1, m = modes;
  EXPECT_EQ(win::QueryDisplayConfig(win::QDC_DATABASE_CURRENT, &p, pathArray.data(), &m,
                                    modeArray.data(), &topology),
            static_cast<win::LONG>(win::ERROR_INSUFFICIENT_BUFFER));
  // Restored to the full capacity, so that the missing topology pointer is the only reason left
  // for a refusal.
  p = paths;
  EXPECT_EQ(win::QueryDisplayConfig(win::QDC_DATABASE_CURRENT, &p, pathArray.data(), &m,
                                    modeArray.data(), nullptr),
            static_cast<win::LONG>(win::ERROR_INVALID_PARAMETER));
  // A topology can only be asked for together with the database query. With any other query type
  // the pointer must be null.
  EXPECT_EQ(win::QueryDisplayConfig(win::QDC_ONLY_ACTIVE_PATHS, &p, pathArray.data(), &m,
                                    modeArray.data(), &topology),
            static_cast<win::LONG>(win::ERROR_INVALID_PARAMETER));
  ASSERT_EQ(win::QueryDisplayConfig(win::QDC_DATABASE_CURRENT, &p, pathArray.data(), &m,
                                    modeArray.data(), &topology),
            0);
  // The first call gave room for all 4 combinations, but only the 2 active ones are returned, the
  // built-in panel first.
  EXPECT_EQ(p, 2u);
  EXPECT_EQ(pathArray[0].targetInfo.outputTechnology,
            win::DISPLAYCONFIG_OUTPUT_TECHNOLOGY_INTERNAL);
  EXPECT_EQ(pathArray[0].flags, win::DISPLAYCONFIG_PATH_ACTIVE);
  // The path points to its source's entry in the mode array. The extended monitor starts at 1920,
  // right beside the 1920 pixel wide panel.
  EXPECT_EQ(modeArray[pathArray[1].sourceInfo.modeInfoIdx].positionX, 1920);

  // Each fault here is limited to one call, so it is used up before the next check begins.
  machine.faults().Inject("QueryDisplayConfig", "", win::ERROR_GEN_FAILURE, 1);
  EXPECT_EQ(win::QueryDisplayConfig(win::QDC_DATABASE_CURRENT, &p, pathArray.data(), &m,
                                    modeArray.data(), &topology),
            static_cast<win::LONG>(win::ERROR_GEN_FAILURE));
  machine.faults().Inject("GetDisplayConfigBufferSizes", "", win::ERROR_NOT_SUPPORTED, 1);
  EXPECT_EQ(win::GetDisplayConfigBufferSizes(win::QDC_ALL_PATHS, &paths, &modes),
            static_cast<win::LONG>(win::ERROR_NOT_SUPPORTED));
  machine.faults().Inject("GetNumberOfPhysicalMonitorsFromHMONITOR", "", win::ERROR_GEN_FAILURE, 1);
  Seen s = Look();
  EXPECT_EQ(s.displayMonitors, 2u);
  EXPECT_EQ(s.physical, 1u);  // one of the two failed
  machine.faults().Inject("EnumDisplayMonitors", "", win::ERROR_GEN_FAILURE, 1);
  EXPECT_FALSE(win::EnumDisplayMonitors(
      nullptr, nullptr, [](win::HMONITOR, win::HDC, win::RECT*, win::LPARAM) { return win::TRUE; },
      0));
  DWORD n = 0;
  // The value 7 is not a handle the enumeration gave out, so it is refused as invalid.
  EXPECT_FALSE(
      win::GetNumberOfPhysicalMonitorsFromHMONITOR(reinterpret_cast<win::HMONITOR>(7), &n));
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_HANDLE);
}

TEST_F(DisplaysTest, LidCloseRemovesThePanelInterfaceAndTellsTheRegisteredService) {
  testsvc::AddToRegistry(machine, "Listener");
  ASSERT_EQ(machine.services().Start("Listener"), 0u);
  machine.Settle();
  // The service asks for device notifications only when it gets this control. It must be running
  // first, and events from before this point would not reach it.
  ASSERT_EQ(machine.services().SendControl("Listener", testsvc::kRegisterControl), 0u);
  machine.Settle();
  // Taken while the panel is still there, to compare with the name in the removal event. It joins
  // the hardware id, an instance ending in the monitor's id and the monitor class.
  const std::string panelPath = sim::Displays::InterfacePath(machine.displays().Monitors()[0]);
  EXPECT_EQ(panelPath, "\\\\?\\DISPLAY#INT0001#1&0&UID1#{e6f07b5f-ee97-4a90-b076-33f57bf4eaa7}");

  // Windows is told to do nothing when the lid closes, so the machine stays awake.
  ASSERT_TRUE(machine.power().SetLidCloseActions(0, 0));
  machine.Settle();
  machine.power().SetLid(false);
  machine.Settle();
  EXPECT_TRUE(machine.displays().PresentMonitors().empty());
  // The lid-switch notification comes first, then the removal of the panel's interface.
  auto handled = testsvc::Service("Listener").Snapshot();
  // Needed before the line below: the size is unsigned, and subtracting 2 from a smaller one would
  // wrap round to a huge index.
  ASSERT_GE(handled.size(), 2u);
  EXPECT_EQ(handled[handled.size() - 2].control, win::SERVICE_CONTROL_POWEREVENT);
  auto events = DeviceEventsOf(handled);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].eventType, win::DBT_DEVICEREMOVECOMPLETE);
  EXPECT_EQ(events[0].deviceType, win::DBT_DEVTYP_DEVICEINTERFACE);
  EXPECT_EQ(events[0].classGuid, win::GUID_DEVINTERFACE_MONITOR);
  EXPECT_EQ(events[0].name, panelPath);
  // The record is exactly as long as it says.
  EXPECT_EQ(events[0].size, 28u + 2u * (panelPath.size() + 1));
  // The path has 67 characters. With the terminating null that makes 28 + 2 * 68 = 164 bytes, both
  // in the record's own size field and in the length handed to the service.
  EXPECT_EQ(machine.services().Controls("Listener").back().dataSize, events[0].size);

  // These three steps give one event each: the external monitor arrives, the panel comes back with
  // the lid, the external one leaves. The snapshot still holds the earlier removal, so the total
  // is 4.
  const int tv = machine.displays().AttachMonitor(External("TV"));
  machine.power().SetLid(true);
  ASSERT_TRUE(machine.displays().RemoveMonitor(tv));
  machine.Settle();
  events = DeviceEventsOf(testsvc::Service("Listener").Snapshot());
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[1].eventType, win::DBT_DEVICEARRIVAL);
  EXPECT_EQ(events[1].name,
            "\\\\?\\DISPLAY#EXT0002#1&0&UID2#{e6f07b5f-ee97-4a90-b076-33f57bf4eaa7}");
  EXPECT_EQ(events[2].eventType, win::DBT_DEVICEARRIVAL);
  EXPECT_EQ(events[2].name, panelPath);
  EXPECT_EQ(events[3].eventType, win::DBT_DEVICEREMOVECOMPLETE);
  // The removal must carry the same name as the arrival, since that name is how a listener knows
  // which monitor left.
  EXPECT_EQ(events[3].name, events[1].name);

  // Unregistered: nothing more arrives.
  ASSERT_EQ(machine.services().SendControl("Listener", testsvc::kUnregisterControl), 0u);
  machine.Settle();
  // The lid was open again, so this closing would have sent a fifth event to a registered service.
  machine.power().SetLid(false);
  machine.Settle();
  EXPECT_EQ(DeviceEventsOf(testsvc::Service("Listener").Snapshot()).size(), 4u);
}

TEST_F(DisplaysTest, DeviceNotificationRefusals) {
  sim::ProcessScope scope(machine);
  win::DEV_BROADCAST_DEVICEINTERFACE filter;
  filter.dbcc_size = sizeof filter;
  filter.dbcc_devicetype = win::DBT_DEVTYP_DEVICEINTERFACE;
  filter.dbcc_classguid = win::GUID_DEVINTERFACE_MONITOR;
  // Not a service's status handle.
  EXPECT_EQ(win::RegisterDeviceNotification(reinterpret_cast<win::HANDLE>(0x40), &filter,
                                            win::DEVICE_NOTIFY_SERVICE_HANDLE),
            nullptr);
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_HANDLE);
  // The handle is still the wrong one, but the error changes to invalid data, so the filter's size
  // is checked before the handle. Twelve bytes cover only the size, the type and the reserved
  // field.
  filter.dbcc_size = 12;  // too short to hold a class
  EXPECT_EQ(win::RegisterDeviceNotification(reinterpret_cast<win::HANDLE>(0x40), &filter,
                                            win::DEVICE_NOTIFY_SERVICE_HANDLE),
            nullptr);
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_DATA);
  // The filter is still too short, yet the injected error is the one reported, so faults come
  // before the argument checks.
  machine.faults().Inject("RegisterDeviceNotification", "", 1301, 1);
  EXPECT_EQ(win::RegisterDeviceNotification(reinterpret_cast<win::HANDLE>(0x40), &filter,
                                            win::DEVICE_NOTIFY_SERVICE_HANDLE),
            nullptr);
  EXPECT_EQ(win::GetLastError(), 1301u);
  EXPECT_FALSE(win::UnregisterDeviceNotification(reinterpret_cast<win::HDEVNOTIFY>(4)));
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_HANDLE);
}

TEST_F(DisplaysTest, ProfileSectionsRoundTripAndBadValuesAreRefused) {
  sim::Ini ini;
  std::string error;
  ASSERT_TRUE(
      ini.Parse("[display]\ntopology = clone\n[monitor.1]\nname = Panel\ninternal = 1\n"
                "[monitor.4]\nname = Wall\nphysical = 2\nhardwareId = ABC1234\n",
                error));
  auto& displays = machine.displays();
  ASSERT_TRUE(displays.LoadIni(ini, error)) << error;
  EXPECT_EQ(displays.Topology(), win::DISPLAYCONFIG_TOPOLOGY_CLONE);
  auto monitors = displays.Monitors();
  ASSERT_EQ(monitors.size(), 2u);
  // The id is the number in the section name. It is kept as 4, not renumbered to 2 by position.
  EXPECT_EQ(monitors[1].id, 4);
  EXPECT_EQ(monitors[1].physical, 2u);
  // The hardware id from the profile replaces the generated one, and the id gives the number at
  // the end.
  EXPECT_EQ(sim::Displays::InstanceId(monitors[1]), "DISPLAY\\ABC1234\\1&0&UID4");
  sim::Ini saved;
  displays.SaveIni(saved);
  // Loads the saved profile into a second machine and saves it once more. Comparing the two saved
  // texts avoids depending on how the text above was laid out.
  sim::Machine other;
  ASSERT_TRUE(other.displays().LoadIni(saved, error)) << error;
  sim::Ini again;
  other.displays().SaveIni(again);
  EXPECT_EQ(again.Write(), saved.Write());

  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"[display]\ntopology = wide\n",
       "machine.ini:2: bad value 'wide' for topology (expected internal, clone, extend or "
       "external)"},
      {"[monitor.1]\ninternal = 1\n[monitor.2]\ninternal = 1\n",
       "machine.ini:3: a second internal monitor in [monitor.2]"},
      {"[monitor.1]\nphysical = 0\n",
       "machine.ini:2: bad value '0' for physical (expected 1 to 16)"},
      {"[monitor.x]\nname = A\n",
       "machine.ini:1: bad value 'x' for monitor number (expected a number from 0 to 9999)"},
      {"[monitor.1]\ncolour = red\n", "machine.ini:2: unknown key 'colour' in [monitor.1]"},
  };
  for (const auto& c : cases) {
    sim::Ini bad;
    // The text itself parses well, so the refusal must come from LoadIni checking the values.
    ASSERT_TRUE(bad.Parse(c.text, error));
    EXPECT_FALSE(displays.LoadIni(bad, error));
    EXPECT_EQ(error, c.error);
  }
  EXPECT_EQ(displays.Monitors().size(), 2u);  // unchanged by the refused ones
}

TEST_F(DisplaysTest, ThePrimaryDisplaysModesComeFromTheProfileAndRoundTrip) {
  sim::ProcessScope scope(machine);
  sim::Ini ini;
  std::string error;
  ASSERT_TRUE(
      ini.Parse("[display]\nmodes = 1920x1080@60, 1920x1080@48, 1366x768x16@60\n"
                "mode = 1920x1080@48\n",
                error));
  ASSERT_TRUE(machine.displays().LoadIni(ini, error)) << error;

  std::vector<std::string> seen;
  win::DEVMODE mode;
  // Indexes run from 0 without gaps, and the first FALSE marks the end of the list.
  for (DWORD i = 0; win::EnumDisplaySettingsEx(nullptr, i, &mode, 0) != win::FALSE; ++i) {
    seen.push_back(sim::FormatDisplayMode(
        {mode.dmPelsWidth, mode.dmPelsHeight, mode.dmBitsPerPel, mode.dmDisplayFrequency}));
  }
  // The modes keep the order of the profile. One written without a colour depth gets 32 bits, so
  // "1920x1080@60" becomes "1920x1080x32@60".
  EXPECT_EQ(seen,
            (std::vector<std::string>{"1920x1080x32@60", "1920x1080x32@48", "1366x768x16@60"}));
  ASSERT_TRUE(win::EnumDisplaySettingsEx(nullptr, win::ENUM_CURRENT_SETTINGS, &mode, 0));
  // The current mode follows the profile's mode line, not the first entry in the list, which has
  // 60.
  EXPECT_EQ(mode.dmDisplayFrequency, 48u);

  sim::Ini saved;
  machine.displays().SaveIni(saved);
  // A fresh machine starts with the default mode, so equal lists can only come from the saved
  // profile.
  sim::Machine other;
  ASSERT_TRUE(other.displays().LoadIni(saved, error)) << error;
  EXPECT_EQ(other.displays().Modes(), machine.displays().Modes());
  EXPECT_EQ(other.displays().CurrentMode(), machine.displays().CurrentMode());
}

TEST_F(DisplaysTest, WithoutModesThePanelHasOneModeAtItsSizeAndSixtyHertz) {
  sim::ProcessScope scope(machine);
  win::DEVMODE mode;
  ASSERT_TRUE(win::EnumDisplaySettingsEx(nullptr, 0, &mode, 0));
  EXPECT_EQ(mode.dmPelsWidth, 1920u);
  EXPECT_EQ(mode.dmPelsHeight, 1080u);
  EXPECT_EQ(mode.dmBitsPerPel, 32u);
  EXPECT_EQ(mode.dmDisplayFrequency, 60u);
  // Index 1 is already past the end, which proves that there is only one mode.
  EXPECT_FALSE(win::EnumDisplaySettingsEx(nullptr, 1, &mode, 0));
  // Nothing about modes is written for such a profile.
  sim::Ini saved;
  machine.displays().SaveIni(saved);
  // The display section is still written; only the modes key is left out of it.
  EXPECT_EQ(saved.Find("display")->Find("modes"), nullptr);
}

TEST_F(DisplaysTest, AChangeTakesOnlyAModeTheDisplayHas) {
  sim::ProcessScope scope(machine);
  auto& displays = machine.displays();
  // The list comes first, then the mode to start in, which is also the stored one at this point.
  ASSERT_TRUE(displays.SetModes({{1920, 1080, 32, 60}, {1920, 1080, 32, 40}, {1280, 720, 32, 50}},
                                {1920, 1080, 32, 60}));
  win::DEVMODE change;
  // Only the members named here count. The size and colour depth are taken from the current mode,
  // so the other fields may stay unset.
  change.dmFields = win::DM_DISPLAYFREQUENCY;

  // The current size is 1920x1080, which has 60 and 40 but not 50. The request is refused even
  // though another size has that frequency.
  change.dmDisplayFrequency = 50;  // only at another size
  EXPECT_EQ(win::ChangeDisplaySettingsEx(nullptr, &change, nullptr, 0, nullptr),
            win::DISP_CHANGE_BADMODE);
  change.dmDisplayFrequency = 40;
  EXPECT_EQ(win::ChangeDisplaySettingsEx(nullptr, &change, nullptr, win::CDS_TEST, nullptr),
            win::DISP_CHANGE_SUCCESSFUL);
  EXPECT_EQ(displays.CurrentMode().frequency, 60u);  // a test changes nothing

  EXPECT_EQ(win::ChangeDisplaySettingsEx(nullptr, &change, nullptr, 0, nullptr),
            win::DISP_CHANGE_SUCCESSFUL);
  EXPECT_EQ(displays.CurrentMode().frequency, 40u);
  EXPECT_EQ(displays.RegistryMode().frequency, 60u);  // for this session only
  EXPECT_EQ(win::ChangeDisplaySettingsEx(nullptr, nullptr, nullptr, 0, nullptr),
            win::DISP_CHANGE_SUCCESSFUL);  // back to the stored mode
  EXPECT_EQ(displays.CurrentMode().frequency, 60u);

  // This time the mode is stored as well, so both the current and the stored frequency become 40.
  EXPECT_EQ(
      win::ChangeDisplaySettingsEx(nullptr, &change, nullptr, win::CDS_UPDATEREGISTRY, nullptr),
      win::DISP_CHANGE_SUCCESSFUL);
  EXPECT_EQ(displays.CurrentMode().frequency, 40u);
  EXPECT_EQ(displays.RegistryMode().frequency, 40u);

  // With the size named too, the request is for 1280x720 at 50, which is in the list. The colour
  // depth is not named and stays at 32.
  change.dmFields = win::DM_PELSWIDTH | win::DM_PELSHEIGHT | win::DM_DISPLAYFREQUENCY;
  change.dmPelsWidth = 1280;
  change.dmPelsHeight = 720;
  change.dmDisplayFrequency = 50;
  EXPECT_EQ(win::ChangeDisplaySettingsEx(nullptr, &change, nullptr, 0, nullptr),
            win::DISP_CHANGE_SUCCESSFUL);
  EXPECT_EQ(displays.CurrentMode(), (sim::DisplayMode{1280, 720, 32, 50}));

  // The mode asked for is valid and already in use, so only the unknown flag can cause this
  // refusal. The next check does the same with a device that is not there.
  EXPECT_EQ(win::ChangeDisplaySettingsEx(nullptr, &change, nullptr, 0x40000000, nullptr),
            win::DISP_CHANGE_BADFLAGS);
  EXPECT_EQ(win::ChangeDisplaySettingsEx("\\\\.\\DISPLAY7", &change, nullptr, 0, nullptr),
            win::DISP_CHANGE_BADPARAM);
  machine.faults().Inject("EnumDisplaySettingsEx", "", 1450, 1);
  win::DEVMODE mode;
  EXPECT_FALSE(win::EnumDisplaySettingsEx(nullptr, win::ENUM_CURRENT_SETTINGS, &mode, 0));
  EXPECT_EQ(win::GetLastError(), 1450u);
}

TEST_F(DisplaysTest, BadModeLinesAreRefusedByLineAndChangeNothing) {
  struct Case {
    const char* text;
    // Null where only the refusal is checked and not its wording.
    const char* error;
  } cases[] = {
      {"[display]\nmodes = 1920x1080\n",
       "machine.ini:2: bad mode '1920x1080' in modes (expected WIDTHxHEIGHT[xBITS]@HERTZ, such as "
       "1920x1080@60)"},
      {"[display]\nmodes = 800x600@60, 800x600x12@60\n",
       "machine.ini:2: bad mode '800x600x12@60' in modes (expected WIDTHxHEIGHT[xBITS]@HERTZ, such "
       "as 1920x1080@60)"},
      {"[display]\nmodes = 800x600@60, 800x600x32@60\n",
       "machine.ini:2: modes repeats 800x600x32@60"},
      {"[display]\nmodes = 800x600@60\nmode = 800x600@75\n",
       "machine.ini:3: mode 800x600x32@75 is not one of the display's modes"},
      {"[display]\nmode = 800x600@60\n",
       "machine.ini:2: mode needs the display's modes (modes = ...)"},
      {"[display]\nmodes = 800x600@60\n[monitor.1]\ninternal = 2\n", nullptr},
  };
  // A repeat is found by value, not by spelling: "800x600@60" has the default depth of 32 bits and
  // so equals "800x600x32@60".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    sim::Ini bad;
    std::string error;
    // A new Ini is used each time, so no section of one case can leak into the next.
    ASSERT_TRUE(bad.Parse(c.text, error));
    EXPECT_FALSE(machine.displays().LoadIni(bad, error));
    if (c.error != nullptr) {
      EXPECT_EQ(error, c.error);
    }
    EXPECT_EQ(machine.displays().Modes().size(), 1u);  // still the default mode
  }
}

}  // namespace
