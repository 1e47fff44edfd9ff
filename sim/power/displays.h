// The machine's displays: the internal panel and the external monitors, the display topology,
// the display monitors of the desktop, and the monitor device interfaces with their arrival and
// removal notifications.
//
// A monitor is present (has its interface in the device tree) when it is attached; the
// internal panel only while the lid is open (Power tells this area when the lid moves). The
// topology follows the present monitors: internal only -> 1, external only -> 8, both -> the
// last multi-monitor choice (clone 2 or extend 4, extend at first); nothing present keeps it.
// SetTopology and the profile override it until the next change of the monitors.
//
// machine.ini:
//   [display]
//   topology = extend          ; internal | clone | extend | external (or 1, 2, 4, 8)
//   [monitor.1]
//   name = Built-in display
//   internal = 1               ; the laptop's panel (at most one)
//   physical = 1               ; physical monitors behind this display monitor (1-16)
//   hardwareId = LGD05E5       ; optional, letters and digits
//   width = 1920               ; optional
//   height = 1080              ; optional
// Without [monitor.N] sections the machine has one internal panel.
//
// The primary display's modes (what EnumDisplaySettings walks and ChangeDisplaySettings may
// choose), each WIDTHxHEIGHT[xBITS]@HERTZ (32 bits per pixel when not given), and the mode it
// starts in (its registry mode); without them it has one mode, the first monitor's size at 32
// bits and 60 Hz:
//   [display]
//   modes = 1920x1080@60, 1920x1080@48, 1366x768@60
//   mode = 1920x1080@60
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "win/display.h"
#include "win/types.h"

namespace sim {

class Machine;
class Ini;
struct Process;

struct DisplayMode {
  win::DWORD width = 0;
  win::DWORD height = 0;
  win::DWORD bitsPerPel = 32;
  win::DWORD frequency = 60;
  friend bool operator==(const DisplayMode&, const DisplayMode&) = default;
};
// "1920x1080x32@60" and back; nullopt for text that is not a mode.
std::string FormatDisplayMode(const DisplayMode& mode);
std::optional<DisplayMode> ParseDisplayMode(std::string_view text);

struct Monitor {
  int id = 0;  // stable number (the N of [monitor.N])
  std::string name;
  bool internal = false;
  win::DWORD physical = 1;
  std::string hardwareId;  // empty: "INT0001" for the panel, "EXT" + id otherwise
  win::DWORD width = 1920;
  win::DWORD height = 1080;
};

class Displays {
 public:
  explicit Displays(Machine& machine);
  ~Displays();
  Displays(const Displays&) = delete;
  Displays& operator=(const Displays&) = delete;

  // ---- State ----------------------------------------------------------------------------------
  // Every monitor the machine knows (the panel also while the lid is closed), by id.
  std::vector<Monitor> Monitors() const;
  // The monitors whose interface is present, by id: what a device-tree enumeration of the
  // monitor interface class finds.
  std::vector<Monitor> PresentMonitors() const;
  // Device instance id ("DISPLAY\LGD05E5\1&0&UID1") and interface path
  // ("\\?\DISPLAY#LGD05E5#1&0&UID1#{e6f07b5f-ee97-4a90-b076-33f57bf4eaa7}") of a monitor.
  static std::string InstanceId(const Monitor& monitor);
  static std::string InterfacePath(const Monitor& monitor);
  win::DWORD Topology() const;

  // ---- Control side ---------------------------------------------------------------------------
  // Attaches a monitor (an id of 0 takes the next free one); returns its id, or 0 when the id is
  // taken, a second internal panel is given, or a field is out of range. Notifies its arrival
  // when it is present.
  int AttachMonitor(Monitor monitor);
  // Detaches a monitor, notifying its removal when it was present; false for an unknown id.
  bool RemoveMonitor(int id);
  // 1, 2, 4 or 8; false for anything else.
  bool SetTopology(win::DWORD topology);
  // From Power when the lid moves: the panel's interface goes or comes back, with its
  // notification.
  void SetLidOpen(bool open);
  // The lid position from a profile, without notifications.
  void InitLidOpen(bool open);

  // The primary display's modes, the one in use and the stored (registry) one.
  std::vector<DisplayMode> Modes() const;
  DisplayMode CurrentMode() const;
  DisplayMode RegistryMode() const;
  // Replaces the modes (at least one, none repeated); the current and registry modes become
  // `current`, which must be one of them. False (nothing changed) otherwise.
  bool SetModes(std::vector<DisplayMode> modes, const DisplayMode& current);

  std::string Dump() const;

  // Profile: the [display] and [monitor.N] sections of machine.ini.
  bool LoadIni(const Ini& ini, std::string& error);
  void SaveIni(Ini& ini) const;

  // ---- Handle layer of the win/ functions -------------------------------------------------------
  win::LONG BufferSizes(win::UINT flags, win::UINT* numPaths, win::UINT* numModes) const;
  win::LONG Query(win::UINT flags, win::UINT* numPaths, win::DISPLAYCONFIG_PATH_INFO* paths,
                  win::UINT* numModes, win::DISPLAYCONFIG_MODE_INFO* modes,
                  win::DWORD* topologyId) const;
  // The display monitors of the desktop at this moment: handle and rectangle.
  struct DisplayMonitor {
    win::HMONITOR handle = nullptr;
    win::RECT rect;
    win::DWORD physical = 0;
  };
  std::vector<DisplayMonitor> DisplayMonitors() const;
  win::DWORD PhysicalMonitorCount(win::HMONITOR monitor, win::DWORD& count) const;
  win::DWORD RegisterDeviceNotification(win::HANDLE recipient, const void* filter, win::DWORD flags,
                                        win::HDEVNOTIFY& out);
  win::DWORD UnregisterDeviceNotification(win::HDEVNOTIFY handle);
  win::BOOL EnumSettings(const char* deviceName, win::DWORD modeNum, win::DEVMODE* devMode);
  win::LONG ChangeSettings(const char* deviceName, const win::DEVMODE* devMode, win::DWORD flags);

 private:
  struct Entry {
    std::uintptr_t id = 0;
    win::HANDLE recipient = nullptr;
    win::GUID classGuid;
    bool allClasses = false;
    std::weak_ptr<Process> owner;
  };
  // Monitors shown on the desktop, grouped by display monitor (a cloned group is one).
  std::vector<std::vector<const Monitor*>> GroupsLocked() const;
  bool PresentLocked(const Monitor& monitor) const;
  void RederiveLocked();
  void NotifyLocked(const Monitor& monitor, win::DWORD eventType);
  // The modes given by the profile or the control side, else the one default mode.
  std::vector<DisplayMode> ModesLocked() const;
  DisplayMode DefaultModeLocked() const;
  // The [display] modes and start mode; nothing (modes empty) without them.
  static bool ParseModes(const Ini& ini, std::vector<DisplayMode>& modes, DisplayMode& start,
                         std::string& error);

  Machine& machine_;
  mutable std::mutex mu_;
  std::vector<Monitor> monitors_;
  bool lidOpen_ = true;
  win::DWORD topology_ = win::DISPLAYCONFIG_TOPOLOGY_INTERNAL;
  win::DWORD multiTopology_ = win::DISPLAYCONFIG_TOPOLOGY_EXTEND;
  std::vector<Entry> entries_;
  std::uintptr_t nextId_ = 0xDE0004;
  std::vector<DisplayMode> modes_;  // empty: the default mode only
  std::optional<DisplayMode> currentMode_;
  std::optional<DisplayMode> registryMode_;
};

}  // namespace sim
