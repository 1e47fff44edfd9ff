// Monitors, display topology, display monitors and monitor interface notifications; the display
// functions of the win/ layer.
#include "sim/power/displays.h"

#include <algorithm>
#include <cstring>

#include "sim/kernel/faults.h"
#include "sim/kernel/machine.h"
#include "sim/profiles/ini.h"
#include "sim/services/services.h"
#include "win/error.h"

namespace sim {

using win::DWORD;
using win::LONG;
using win::UINT;

namespace {

// Keeps the attached monitors, the lid state and the topology, and works out from them what the
// display functions report. GroupsLocked turns the present monitors into desktop sources according
// to the topology; BuildLayout and DisplayMonitors then place those sources from left to right.
// When a present monitor comes or goes, the topology is rederived first and the registered
// services are told afterwards. This state is guarded by mu_, which callers of the methods ending
// in Locked must already hold. The win/ functions forward to the current machine's object and turn
// its error codes into their own way of reporting.
constexpr DWORD kMaxPhysical = 16;
constexpr DWORD kMaxSide = 16384;
// Added to a monitor's id to form its handle, which keeps handles apart from null.
constexpr std::uintptr_t kMonitorHandleBase = 0x10000;
constexpr win::LUID kAdapter{0x0000D1A5, 0};

// Accepts exactly one topology; zero and combinations of the bits fail.
bool ValidTopology(DWORD t) {
  return t == win::DISPLAYCONFIG_TOPOLOGY_INTERNAL || t == win::DISPLAYCONFIG_TOPOLOGY_CLONE ||
         t == win::DISPLAYCONFIG_TOPOLOGY_EXTEND || t == win::DISPLAYCONFIG_TOPOLOGY_EXTERNAL;
}

// These names are also the words of the profile: SaveIni writes them and LoadIni compares against
// them, so changing one changes the file format.
const char* TopologyName(DWORD t) {
  switch (t) {
    case win::DISPLAYCONFIG_TOPOLOGY_INTERNAL:
      return "internal";
    case win::DISPLAYCONFIG_TOPOLOGY_CLONE:
      return "clone";
    case win::DISPLAYCONFIG_TOPOLOGY_EXTEND:
      return "extend";
    case win::DISPLAYCONFIG_TOPOLOGY_EXTERNAL:
      return "external";
    default:
      return "?";
  }
}

// An empty id passes and means that HardwareIdOf makes one up. Allowing only letters and digits
// keeps out '\' and '#', which separate the parts of the instance id and the interface path.
bool ValidHardwareId(const std::string& id) {
  if (id.size() > 32) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  });
}

// Checks ranges only. The id and the limit of one internal monitor depend on the other monitors
// and are checked where a monitor is added.
bool ValidMonitor(const Monitor& m) {
  return m.physical >= 1 && m.physical <= kMaxPhysical && m.width >= 1 && m.width <= kMaxSide &&
         m.height >= 1 && m.height <= kMaxSide && ValidHardwareId(m.hardwareId);
}

std::string HardwareIdOf(const Monitor& m) {
  if (!m.hardwareId.empty()) return m.hardwareId;
  if (m.internal) return "INT0001";
  char buf[16];
  // Monitor 7 becomes "EXT0007". The remainder keeps the number to four digits, so 10007 gives the
  // same text; the UID part of the paths still tells the two apart.
  std::snprintf(buf, sizeof buf, "EXT%04d", m.id % 10000);
  return buf;
}

std::string LowerGuid(const win::GUID& g) {
  return Lower(win::GuidToString(g));
}

// DEV_BROADCAST_DEVICEINTERFACE of a monitor interface: exactly as long as its dbcc_size.
std::vector<win::BYTE> InterfaceRecord(const std::string& path) {
  const std::u16string name = win::Utf8ToUtf16(path);
  // Counted in bytes: the fixed part, then two bytes for each UTF-16 unit and two for the
  // terminator. A name of 10 units adds 22.
  const DWORD size = win::kDevBroadcastDeviceInterfaceNameOffset +
                     static_cast<DWORD>((name.size() + 1) * sizeof(char16_t));
  const DWORD type = win::DBT_DEVTYP_DEVICEINTERFACE;
  const DWORD reserved = 0;
  std::vector<win::BYTE> data;
  data.reserve(size);
  // Appends fields byte by byte, so the order of the calls below is the layout of the record and
  // no structure padding gets in.
  auto put = [&data](const void* field, std::size_t bytes) {
    const auto* first = static_cast<const win::BYTE*>(field);
    data.insert(data.end(), first, first + bytes);
  };
  put(&size, sizeof size);
  put(&type, sizeof type);
  put(&reserved, sizeof reserved);
  put(&win::GUID_DEVINTERFACE_MONITOR, sizeof(win::GUID));
  for (const char16_t unit : name) {
    // Written low byte first: the unit 0x0041 becomes 41 00.
    const auto c = static_cast<std::uint16_t>(unit);
    data.push_back(static_cast<win::BYTE>(c & 0xFF));
    data.push_back(static_cast<win::BYTE>(c >> 8));
  }
  data.resize(size, 0);  // the name's terminator
  return data;
}

// Right and bottom edges are exclusive, so rectangles that only touch do not intersect: for 0 to
// 1920 and 1920 to 3840 the test 1920 < 1920 fails.
bool Intersects(const win::RECT& a, const win::RECT& b) {
  return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

}  // namespace

// Starts with one internal monitor, which stays until it is removed or a profile with monitor
// sections replaces it.
Displays::Displays(Machine& machine) : machine_(machine) {
  Monitor panel;
  panel.id = 1;
  panel.name = "Built-in display";
  panel.internal = true;
  monitors_.push_back(panel);
}

Displays::~Displays() = default;

// ---- State ------------------------------------------------------------------------------------

std::string Displays::InstanceId(const Monitor& m) {
  // Built from the same parts as InterfacePath but joined with '\'. The UID part is the monitor's
  // id, which separates monitors that share a hardware id.
  return "DISPLAY\\" + HardwareIdOf(m) + "\\1&0&UID" + std::to_string(m.id);
}

std::string Displays::InterfacePath(const Monitor& m) {
  return "\\\\?\\DISPLAY#" + HardwareIdOf(m) + "#1&0&UID" + std::to_string(m.id) + "#{" +
         LowerGuid(win::GUID_DEVINTERFACE_MONITOR) + "}";
}

// An external monitor is present as long as it is attached; the internal one also needs the lid
// open.
bool Displays::PresentLocked(const Monitor& m) const {
  return !m.internal || lidOpen_;
}

std::vector<Monitor> Displays::Monitors() const {
  std::lock_guard lock(mu_);
  return monitors_;
}

std::vector<Monitor> Displays::PresentMonitors() const {
  std::lock_guard lock(mu_);
  std::vector<Monitor> out;
  for (const auto& m : monitors_) {
    if (PresentLocked(m)) out.push_back(m);
  }
  return out;
}

DWORD Displays::Topology() const {
  std::lock_guard lock(mu_);
  return topology_;
}

// Each inner list is one desktop source with the monitors that show it. With internal monitor 1
// and external monitor 2 present, clone gives {1, 2}, extend gives {1} and {2}, and internal gives
// {1}. The pointers lead into monitors_, so use the result only while mu_ is held and the list is
// unchanged.
std::vector<std::vector<const Monitor*>> Displays::GroupsLocked() const {
  std::vector<const Monitor*> present, internal, external;
  for (const auto& m : monitors_) {
    if (!PresentLocked(m)) continue;
    present.push_back(&m);
    (m.internal ? internal : external).push_back(&m);
  }
  std::vector<std::vector<const Monitor*>> groups;
  switch (topology_) {
    case win::DISPLAYCONFIG_TOPOLOGY_CLONE:
      // With nothing present there is no group at all, rather than an empty one, because the users
      // of a group call front() unchecked.
      if (!present.empty()) groups.push_back(present);
      break;
    case win::DISPLAYCONFIG_TOPOLOGY_INTERNAL:
    case win::DISPLAYCONFIG_TOPOLOGY_EXTERNAL: {
      // One side only; when that side has nothing, the desktop stays on what is there.
      auto& side = topology_ == win::DISPLAYCONFIG_TOPOLOGY_INTERNAL ? internal : external;
      for (const Monitor* m : side.empty() ? present : side) groups.push_back({m});
      break;
    }
    default:
      for (const Monitor* m : present) groups.push_back({m});
      break;
  }
  return groups;
}

// Fits the topology to the kinds of monitor present. One kind alone forces its own topology; with
// both, clone or extend is kept and anything else gives way to multiTopology_. On an extended
// desktop with an external monitor, closing the lid gives external, and opening it brings extend
// back. With nothing present the topology stays as it was.
void Displays::RederiveLocked() {
  bool internal = false;
  bool external = false;
  for (const auto& m : monitors_) {
    if (!PresentLocked(m)) continue;
    (m.internal ? internal : external) = true;
  }
  if (internal && external) {
    if (topology_ != win::DISPLAYCONFIG_TOPOLOGY_CLONE &&
        topology_ != win::DISPLAYCONFIG_TOPOLOGY_EXTEND) {
      topology_ = multiTopology_;
    }
  } else if (internal) {
    topology_ = win::DISPLAYCONFIG_TOPOLOGY_INTERNAL;
  } else if (external) {
    topology_ = win::DISPLAYCONFIG_TOPOLOGY_EXTERNAL;
  }
}

// Tells the registered services that a monitor came or went. The monitor is passed in by the
// caller because a removed one is no longer in monitors_.
void Displays::NotifyLocked(const Monitor& monitor, DWORD eventType) {
  // Registrations end with their process: those whose owner is gone or has exited are dropped
  // before anything is posted.
  std::erase_if(entries_, [&](const Entry& e) {
    auto p = e.owner.lock();
    if (!p) return true;
    // mu_ is already held here, so the order is mu_ first and the machine's lock second; code that
    // takes them the other way round could deadlock with this.
    auto lock = machine_.Lock();
    return p->exited;
  });
  const auto data = InterfaceRecord(InterfacePath(monitor));
  for (const auto& e : entries_) {
    // A registration for all classes gets the record whatever class its filter named.
    if (e.allClasses || e.classGuid == win::GUID_DEVINTERFACE_MONITOR) {
      machine_.services().PostToRecipient(e.recipient, win::SERVICE_CONTROL_DEVICEEVENT, eventType,
                                          data);
    }
  }
}

std::string Displays::Dump() const {
  std::lock_guard lock(mu_);
  std::string out = "displays: topology " + std::string(TopologyName(topology_)) + "\n";
  for (const auto& m : monitors_) {
    out += "  monitor " + std::to_string(m.id) + " \"" + m.name + "\"" +
           (m.internal ? " internal" : " external") +
           (PresentLocked(m) ? ", present" : ", not present");
    if (m.physical != 1) out += ", " + std::to_string(m.physical) + " physical";
    out += "\n";
  }
  // A mode that is merely derived from the monitors is not printed.
  if (!modes_.empty()) {
    out += "  mode " + FormatDisplayMode(currentMode_.value_or(modes_.front())) + " of";
    for (const DisplayMode& mode : modes_) out += " " + FormatDisplayMode(mode);
    out += "\n";
  }
  return out;
}

// ---- Control side -----------------------------------------------------------------------------

int Displays::AttachMonitor(Monitor monitor) {
  // 0 is the failure result, which works because ids are positive. On entry an id of 0 asks for
  // the next number, so only negative ids are refused.
  if (!ValidMonitor(monitor) || monitor.id < 0) return 0;
  std::lock_guard lock(mu_);
  if (monitor.id == 0) {
    int next = 1;
    // One above the highest id in use: with monitors 1 and 5 the new one is 6, and the gap is not
    // filled.
    for (const auto& m : monitors_) next = std::max(next, m.id + 1);
    monitor.id = next;
  }
  for (const auto& m : monitors_) {
    // Ids stay unique and there is at most one internal monitor. Both tests come before the list
    // is touched, so a refusal changes nothing.
    if (m.id == monitor.id || (m.internal && monitor.internal)) return 0;
  }
  if (monitor.name.empty()) monitor.name = monitor.internal ? "Built-in display" : "Monitor";
  monitors_.push_back(monitor);
  // Kept in order of id, so the left-to-right order of the desktop follows the ids and not the
  // order of attaching.
  std::sort(monitors_.begin(), monitors_.end(),
            [](const Monitor& a, const Monitor& b) { return a.id < b.id; });
  // An internal monitor attached while the lid is closed is only recorded; the topology and the
  // services learn of it when the lid opens.
  if (PresentLocked(monitor)) {
    RederiveLocked();
    NotifyLocked(monitor, win::DBT_DEVICEARRIVAL);
  }
  return monitor.id;
}

bool Displays::RemoveMonitor(int id) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(monitors_.begin(), monitors_.end(),
                         [&](const Monitor& m) { return m.id == id; });
  if (it == monitors_.end()) return false;
  // Copied because erase invalidates `it`, while the notification still needs the monitor's ids
  // for its path.
  const Monitor removed = *it;
  const bool wasPresent = PresentLocked(removed);
  monitors_.erase(it);
  // A monitor hidden by the closed lid was already reported as removed or never reported as there,
  // so its removal is silent.
  if (wasPresent) {
    RederiveLocked();
    NotifyLocked(removed, win::DBT_DEVICEREMOVECOMPLETE);
  }
  return true;
}

// Accepts a topology even if no present monitor fits it; GroupsLocked then falls back to the
// monitors that are there.
bool Displays::SetTopology(DWORD topology) {
  if (!ValidTopology(topology)) return false;
  std::lock_guard lock(mu_);
  topology_ = topology;
  // Remembers the last clone or extend, which RederiveLocked brings back when both kinds of
  // monitor are present.
  if (topology == win::DISPLAYCONFIG_TOPOLOGY_CLONE ||
      topology == win::DISPLAYCONFIG_TOPOLOGY_EXTEND) {
    multiTopology_ = topology;
  }
  return true;
}

void Displays::SetLidOpen(bool open) {
  std::lock_guard lock(mu_);
  // Repeating the same state must not notify the services again.
  if (open == lidOpen_) return;
  lidOpen_ = open;
  // Only an internal monitor comes and goes with the lid. lidOpen_ is set before this loop because
  // RederiveLocked reads it to decide what is present.
  for (const auto& m : monitors_) {
    if (!m.internal) continue;
    RederiveLocked();
    NotifyLocked(m, open ? win::DBT_DEVICEARRIVAL : win::DBT_DEVICEREMOVECOMPLETE);
  }
}

// Sets the lid state without rederiving the topology or notifying anyone; a change that should
// have these effects goes through SetLidOpen.
void Displays::InitLidOpen(bool open) {
  std::lock_guard lock(mu_);
  lidOpen_ = open;
}

// ---- Profile ----------------------------------------------------------------------------------

bool Displays::LoadIni(const Ini& ini, std::string& error) {
  // The profile is gathered in locals and the members are written only after the last check, so a
  // bad profile leaves the displays as they were.
  std::vector<DisplayMode> modes;
  DisplayMode startMode;
  if (!ParseModes(ini, modes, startMode, error)) return false;
  // 0 is not a valid topology and so stands for "not given".
  DWORD topology = 0;
  if (const IniSection* section = ini.Find("display")) {
    for (const IniEntry& e : section->entries) {
      if (IEquals(e.key, "modes") || IEquals(e.key, "mode")) continue;  // LoadModes
      if (!IEquals(e.key, "topology")) {
        error = IniError(ini, e.line, "unknown key '" + e.key + "' in [display]");
        return false;
      }
      const std::string v = Lower(e.value);
      // Takes the name in either case or the number: "Extend" and "4" both give 4.
      for (DWORD t : {1u, 2u, 4u, 8u}) {
        if (v == TopologyName(t) || v == std::to_string(t)) topology = t;
      }
      if (topology == 0) {
        error = IniError(ini, e.line,
                         "bad value '" + e.value +
                             "' for topology (expected internal, clone, extend or external)");
        return false;
      }
    }
  }
  std::vector<Monitor> monitors;
  const auto sections = ini.FindAll("monitor.");
  for (const IniSection* s : sections) {
    Monitor m;
    unsigned long long n = 0;
    const std::string number = s->name.substr(std::string("monitor.").size());
    // The number from the section's name is wrapped as an entry, so that IniUnsigned can parse it
    // and report errors at the section's line.
    IniEntry idEntry{"monitor number", number, s->line};
    if (!IniUnsigned(ini, idEntry, 9999, n, error)) return false;
    if (n == 0) {
      error = IniError(ini, s->line, "monitor sections are numbered from 1: [monitor.1]");
      return false;
    }
    m.id = static_cast<int>(n);
    // An empty name after the entries are read means none was given, and the default below fills
    // it in.
    m.name.clear();
    for (const IniEntry& e : s->entries) {
      const std::string key = Lower(e.key);
      if (key == "name") {
        m.name = e.value;
      } else if (key == "internal") {
        if (!IniBool(ini, e, m.internal, error)) return false;
      } else if (key == "physical") {
        if (!IniUnsigned(ini, e, kMaxPhysical, n, error)) return false;
        if (n == 0) {
          error = IniError(ini, e.line, "bad value '0' for physical (expected 1 to 16)");
          return false;
        }
        m.physical = static_cast<DWORD>(n);
      } else if (key == "hardwareid") {
        if (!ValidHardwareId(e.value)) {
          error =
              IniError(ini, e.line,
                       "bad value '" + e.value + "' for hardwareId (expected letters and digits)");
          return false;
        }
        m.hardwareId = e.value;
      } else if (key == "width" || key == "height") {
        if (!IniUnsigned(ini, e, kMaxSide, n, error)) return false;
        if (n == 0) {
          error = IniError(ini, e.line, "bad value '0' for " + e.key);
          return false;
        }
        (key == "width" ? m.width : m.height) = static_cast<DWORD>(n);
      } else {
        error = IniError(ini, e.line, "unknown key '" + e.key + "' in [" + s->name + "]");
        return false;
      }
    }
    // Holds the profile to the same rules as AttachMonitor: unique ids and at most one internal
    // monitor.
    for (const auto& other : monitors) {
      if (other.id == m.id) {
        error = IniError(ini, s->line, "[" + s->name + "] repeats monitor " + number);
        return false;
      }
      if (other.internal && m.internal) {
        error = IniError(ini, s->line, "a second internal monitor in [" + s->name + "]");
        return false;
      }
    }
    if (m.name.empty()) m.name = m.internal ? "Built-in display" : "Monitor " + number;
    monitors.push_back(m);
  }
  // Sections may stand in any order in the profile, while monitors_ is kept sorted by id.
  std::sort(monitors.begin(), monitors.end(),
            [](const Monitor& a, const Monitor& b) { return a.id < b.id; });
  std::lock_guard lock(mu_);
  // A profile without monitor sections keeps the monitors already there instead of leaving the
  // machine with none.
  if (!sections.empty()) monitors_ = std::move(monitors);
  // A topology the profile names is taken as it stands. Otherwise it is derived, which must come
  // after monitors_ has been replaced because it depends on the monitors present.
  if (topology != 0) {
    topology_ = topology;
    if (topology == win::DISPLAYCONFIG_TOPOLOGY_CLONE ||
        topology == win::DISPLAYCONFIG_TOPOLOGY_EXTEND) {
      multiTopology_ = topology;
    }
  } else {
    RederiveLocked();
  }
  // Without modes in the profile, the earlier modes stay in force.
  if (!modes.empty()) {
    modes_ = std::move(modes);
    currentMode_ = startMode;
    registryMode_ = startMode;
  }
  return true;
}

void Displays::SaveIni(Ini& ini) const {
  std::lock_guard lock(mu_);
  IniSection& display = ini.Add("display");
  display.Set("topology", TopologyName(topology_));
  // A derived mode is not written, so a machine loaded from this profile goes on deriving it from
  // its monitors.
  if (!modes_.empty()) {
    std::string list;
    for (const DisplayMode& mode : modes_) {
      if (!list.empty()) list += ", ";
      list += FormatDisplayMode(mode);
    }
    display.Set("modes", list);
    // Saves the stored mode, not the one in use, so a change made without CDS_UPDATEREGISTRY does
    // not outlast a save and load.
    display.Set("mode", FormatDisplayMode(registryMode_.value_or(modes_.front())));
  }
  for (const auto& m : monitors_) {
    IniSection& s = ini.Add("monitor." + std::to_string(m.id));
    s.Set("name", m.name);
    s.Set("internal", m.internal ? "1" : "0");
    s.Set("physical", std::to_string(m.physical));
    // An empty id is left out, so HardwareIdOf goes on making one up after loading.
    if (!m.hardwareId.empty()) s.Set("hardwareId", m.hardwareId);
    s.Set("width", std::to_string(m.width));
    s.Set("height", std::to_string(m.height));
  }
}

// ---- Handle layer -----------------------------------------------------------------------------

namespace {

// Paths refer to modes by their index in `modes`, so both lists must be handed out together and in
// unchanged order.
struct Layout {
  std::vector<win::DISPLAYCONFIG_PATH_INFO> paths;
  std::vector<win::DISPLAYCONFIG_MODE_INFO> modes;
};

// Accepts exactly one of the three kinds; a combination, or a kind with a further flag, is
// refused.
bool OneQueryKind(UINT flags) {
  return flags == win::QDC_ALL_PATHS || flags == win::QDC_ONLY_ACTIVE_PATHS ||
         flags == win::QDC_DATABASE_CURRENT;
}

}  // namespace

// Each group adds one source mode, then a target mode and an active path for each of its monitors.
// Two cloned monitors give 3 modes and 2 paths; the same two extended give 4 modes and 2 paths.
// The groups must not be empty, as the first monitor sets the size of the source.
static Layout BuildLayout(const std::vector<std::vector<const Monitor*>>& groups,
                          const std::vector<const Monitor*>& present, bool allPaths) {
  Layout out;
  LONG x = 0;
  std::vector<std::pair<UINT, int>> active;  // (source, target id)
  for (UINT source = 0; source < groups.size(); ++source) {
    const auto& group = groups[source];
    win::DISPLAYCONFIG_MODE_INFO sourceMode;
    sourceMode.infoType = win::DISPLAYCONFIG_MODE_INFO_TYPE_SOURCE;
    sourceMode.id = source;
    sourceMode.adapterId = kAdapter;
    sourceMode.width = group.front()->width;
    sourceMode.height = group.front()->height;
    // Sources stand side by side, each starting where the one before ended: widths of 1920 and
    // 1280 give positions 0 and 1920.
    sourceMode.positionX = x;
    x += static_cast<LONG>(group.front()->width);
    // Read before the push, so it is the index the source mode is about to get. The target's index
    // further down is taken before its push for the same reason.
    const UINT sourceModeIdx = static_cast<UINT>(out.modes.size());
    out.modes.push_back(sourceMode);
    for (const Monitor* m : group) {
      win::DISPLAYCONFIG_MODE_INFO targetMode;
      targetMode.infoType = win::DISPLAYCONFIG_MODE_INFO_TYPE_TARGET;
      targetMode.id = static_cast<UINT>(m->id);
      targetMode.adapterId = kAdapter;
      targetMode.width = m->width;
      targetMode.height = m->height;
      win::DISPLAYCONFIG_PATH_INFO path;
      path.sourceInfo.adapterId = kAdapter;
      path.sourceInfo.id = source;
      path.sourceInfo.modeInfoIdx = sourceModeIdx;
      path.targetInfo.adapterId = kAdapter;
      path.targetInfo.id = static_cast<UINT>(m->id);
      path.targetInfo.modeInfoIdx = static_cast<UINT>(out.modes.size());
      path.targetInfo.outputTechnology = m->internal ? win::DISPLAYCONFIG_OUTPUT_TECHNOLOGY_INTERNAL
                                                     : win::DISPLAYCONFIG_OUTPUT_TECHNOLOGY_HDMI;
      path.targetInfo.targetAvailable = win::TRUE;
      path.flags = win::DISPLAYCONFIG_PATH_ACTIVE;
      out.modes.push_back(targetMode);
      out.paths.push_back(path);
      active.emplace_back(source, m->id);
    }
  }
  if (!allPaths) return out;
  // Every other source/target pairing the adapter could drive, inactive.
  for (UINT source = 0; source < present.size(); ++source) {
    for (const Monitor* m : present) {
      // With monitors 1 and 2 extended, the pairs (0, 1) and (1, 2) are active, so this adds (0,
      // 2) and (1, 1), four paths in all.
      if (std::find(active.begin(), active.end(), std::make_pair(source, m->id)) != active.end()) {
        continue;
      }
      // No mode is built for an inactive path, so its flags and mode indexes keep the defaults of
      // the structure.
      win::DISPLAYCONFIG_PATH_INFO path;
      path.sourceInfo.adapterId = kAdapter;
      path.sourceInfo.id = source;
      path.targetInfo.adapterId = kAdapter;
      path.targetInfo.id = static_cast<UINT>(m->id);
      path.targetInfo.outputTechnology = m->internal ? win::DISPLAYCONFIG_OUTPUT_TECHNOLOGY_INTERNAL
                                                     : win::DISPLAYCONFIG_OUTPUT_TECHNOLOGY_HDMI;
      path.targetInfo.targetAvailable = win::TRUE;
      out.paths.push_back(path);
    }
  }
  return out;
}

// Builds the same layout as Query and only counts it, so the sizes fit a Query with the same flags
// as long as nothing changes in between.
LONG Displays::BufferSizes(UINT flags, UINT* numPaths, UINT* numModes) const {
  if (auto fault = Fault("GetDisplayConfigBufferSizes")) return static_cast<LONG>(*fault);
  if (numPaths == nullptr || numModes == nullptr || !OneQueryKind(flags)) {
    return static_cast<LONG>(win::ERROR_INVALID_PARAMETER);
  }
  std::lock_guard lock(mu_);
  std::vector<const Monitor*> present;
  for (const auto& m : monitors_) {
    if (PresentLocked(m)) present.push_back(&m);
  }
  const Layout layout = BuildLayout(GroupsLocked(), present, flags == win::QDC_ALL_PATHS);
  *numPaths = static_cast<UINT>(layout.paths.size());
  *numModes = static_cast<UINT>(layout.modes.size());
  return static_cast<LONG>(win::ERROR_SUCCESS);
}

// On entry the two counts give the room in the arrays; on success they become the numbers of
// elements written. Errors come back as the return value and the last error is not set.
LONG Displays::Query(UINT flags, UINT* numPaths, win::DISPLAYCONFIG_PATH_INFO* paths,
                     UINT* numModes, win::DISPLAYCONFIG_MODE_INFO* modes, DWORD* topologyId) const {
  if (auto fault = Fault("QueryDisplayConfig")) return static_cast<LONG>(*fault);
  // `topologyId` must be given for QDC_DATABASE_CURRENT and must be null for the other kinds;
  // comparing the two conditions catches both mistakes.
  if (numPaths == nullptr || numModes == nullptr || paths == nullptr || modes == nullptr ||
      !OneQueryKind(flags) || ((flags == win::QDC_DATABASE_CURRENT) != (topologyId != nullptr))) {
    return static_cast<LONG>(win::ERROR_INVALID_PARAMETER);
  }
  std::lock_guard lock(mu_);
  std::vector<const Monitor*> present;
  for (const auto& m : monitors_) {
    if (PresentLocked(m)) present.push_back(&m);
  }
  const Layout layout = BuildLayout(GroupsLocked(), present, flags == win::QDC_ALL_PATHS);
  // A monitor may have arrived since the caller asked for the sizes. Nothing is written in that
  // case, and the caller has to ask for the sizes again.
  if (*numPaths < layout.paths.size() || *numModes < layout.modes.size()) {
    return static_cast<LONG>(win::ERROR_INSUFFICIENT_BUFFER);
  }
  std::copy(layout.paths.begin(), layout.paths.end(), paths);
  std::copy(layout.modes.begin(), layout.modes.end(), modes);
  *numPaths = static_cast<UINT>(layout.paths.size());
  *numModes = static_cast<UINT>(layout.modes.size());
  if (topologyId != nullptr) *topologyId = topology_;
  return static_cast<LONG>(win::ERROR_SUCCESS);
}

// Each group becomes one display monitor, so cloned monitors share a handle and a rectangle and
// their physical counts are added up. The result holds plain values and stays usable after the
// lock is released.
std::vector<Displays::DisplayMonitor> Displays::DisplayMonitors() const {
  std::lock_guard lock(mu_);
  std::vector<DisplayMonitor> out;
  LONG x = 0;
  for (const auto& group : GroupsLocked()) {
    DisplayMonitor d;
    // The first monitor of the group gives the handle: id 1 becomes 0x10001.
    d.handle = reinterpret_cast<win::HMONITOR>(kMonitorHandleBase +
                                               static_cast<std::uintptr_t>(group.front()->id));
    d.rect = win::RECT{x, 0, x + static_cast<LONG>(group.front()->width),
                       static_cast<LONG>(group.front()->height)};
    x = d.rect.right;
    for (const Monitor* m : group) d.physical += m->physical;
    out.push_back(d);
  }
  return out;
}

DWORD Displays::PhysicalMonitorCount(win::HMONITOR monitor, DWORD& count) const {
  if (auto fault = Fault("GetNumberOfPhysicalMonitorsFromHMONITOR")) return *fault;
  // Handles are not stored but compared with a freshly built list, so one whose monitor no longer
  // leads a group is invalid. DisplayMonitors takes mu_ itself, so it must not be held here.
  for (const auto& d : DisplayMonitors()) {
    if (d.handle == monitor) {
      count = d.physical;
      return win::NO_ERROR;
    }
  }
  return win::ERROR_INVALID_HANDLE;
}

DWORD Displays::RegisterDeviceNotification(win::HANDLE recipient, const void* filter, DWORD flags,
                                           win::HDEVNOTIFY& out) {
  if (auto fault = Fault("RegisterDeviceNotification")) return *fault;
  // The all-classes flag is an extra and is masked off; what remains must be the service kind
  // exactly.
  const DWORD kind = flags & ~win::DEVICE_NOTIFY_ALL_INTERFACE_CLASSES;
  // Only services are recipients on this machine (it has no windows to send messages to).
  if (kind != win::DEVICE_NOTIFY_SERVICE_HANDLE || filter == nullptr) {
    return win::ERROR_INVALID_PARAMETER;
  }
  win::DEV_BROADCAST_HDR header;
  // The filter arrives as untyped memory, so its fields are copied out by offset: the size at 0
  // and the type at 4, and later the class GUID at 12, after the reserved field.
  std::memcpy(&header.dbch_size, filter, sizeof(DWORD));
  std::memcpy(&header.dbch_devicetype, static_cast<const win::BYTE*>(filter) + 4, sizeof(DWORD));
  // Both checks come before the GUID is read, so a filter that declares itself too short is
  // refused first.
  if (header.dbch_devicetype != win::DBT_DEVTYP_DEVICEINTERFACE ||
      header.dbch_size < sizeof(win::DEV_BROADCAST_DEVICEINTERFACE)) {
    return win::ERROR_INVALID_DATA;
  }
  if (!machine_.services().IsServiceRecipient(recipient)) return win::ERROR_INVALID_HANDLE;
  CurrentProcess();
  Entry e;
  std::memcpy(&e.classGuid, static_cast<const win::BYTE*>(filter) + 12, sizeof(win::GUID));
  e.allClasses = (flags & win::DEVICE_NOTIFY_ALL_INTERFACE_CLASSES) != 0;
  e.recipient = recipient;
  // Ties the registration to the calling process: NotifyLocked drops it once that process has
  // exited, and no other process can unregister it.
  e.owner = Machine::CurrentThread()->process;
  std::lock_guard lock(mu_);
  // The id is taken and moved on under the lock, so two threads registering at once get different
  // handles.
  e.id = nextId_;
  nextId_ += 4;
  entries_.push_back(e);
  out = reinterpret_cast<win::HDEVNOTIFY>(e.id);
  return win::NO_ERROR;
}

DWORD Displays::UnregisterDeviceNotification(win::HDEVNOTIFY handle) {
  if (auto fault = Fault("UnregisterDeviceNotification")) return *fault;
  Process& caller = CurrentProcess();
  std::lock_guard lock(mu_);
  const auto id = reinterpret_cast<std::uintptr_t>(handle);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    // A registration owned by another process is treated like an unknown handle. If the owner is
    // already gone, lock() yields null, which does not match the caller either.
    if (it->id == id && it->owner.lock().get() == &caller) {
      entries_.erase(it);
      return win::NO_ERROR;
    }
  }
  return win::ERROR_INVALID_HANDLE;
}

}  // namespace sim

// ---- win/ -------------------------------------------------------------------------------------

namespace win {

LONG GetDisplayConfigBufferSizes(UINT flags, UINT* numPathArrayElements,
                                 UINT* numModeInfoArrayElements) {
  return sim::Machine::Current().displays().BufferSizes(flags, numPathArrayElements,
                                                        numModeInfoArrayElements);
}

LONG QueryDisplayConfig(UINT flags, UINT* numPathArrayElements, DISPLAYCONFIG_PATH_INFO* pathArray,
                        UINT* numModeInfoArrayElements, DISPLAYCONFIG_MODE_INFO* modeInfoArray,
                        DWORD* currentTopologyId) {
  return sim::Machine::Current().displays().Query(flags, numPathArrayElements, pathArray,
                                                  numModeInfoArrayElements, modeInfoArray,
                                                  currentTopologyId);
}

BOOL EnumDisplayMonitors(HDC dc, const RECT* clip, MONITORENUMPROC callback, LPARAM data) {
  if (auto fault = sim::Fault("EnumDisplayMonitors")) {
    SetLastError(*fault);
    return FALSE;
  }
  if (dc != nullptr || callback == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The callback runs without the area's lock: it may ask about the monitor it is given.
  for (auto& d : sim::Machine::Current().displays().DisplayMonitors()) {
    // A null `clip` lists all display monitors; otherwise those wholly outside it are skipped.
    if (clip != nullptr && !sim::Intersects(d.rect, *clip)) continue;
    // The callback gets a pointer to a copy, so writing to it does not affect the list being
    // walked.
    RECT rect = d.rect;
    if (callback(d.handle, nullptr, &rect, data) == FALSE) break;
  }
  return TRUE;
}

BOOL GetNumberOfPhysicalMonitorsFromHMONITOR(HMONITOR monitor, DWORD* numberOfPhysicalMonitors) {
  if (numberOfPhysicalMonitors == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The count goes through a local, so the caller's number is written only on success.
  DWORD count = 0;
  DWORD error = sim::Machine::Current().displays().PhysicalMonitorCount(monitor, count);
  if (error != ERROR_SUCCESS) SetLastError(error);
  if (error != ERROR_SUCCESS) return FALSE;
  *numberOfPhysicalMonitors = count;
  return TRUE;
}

HDEVNOTIFY RegisterDeviceNotification(HANDLE recipient, const void* notificationFilter,
                                      DWORD flags) {
  HDEVNOTIFY out = nullptr;
  DWORD error = sim::Machine::Current().displays().RegisterDeviceNotification(
      recipient, notificationFilter, flags, out);
  // The last error is set only on failure; a successful call leaves the earlier value in place.
  if (error != ERROR_SUCCESS) SetLastError(error);
  return error == ERROR_SUCCESS ? out : nullptr;
}

BOOL UnregisterDeviceNotification(HDEVNOTIFY handle) {
  DWORD error = sim::Machine::Current().displays().UnregisterDeviceNotification(handle);
  if (error != ERROR_SUCCESS) SetLastError(error);
  return error == ERROR_SUCCESS ? TRUE : FALSE;
}

}  // namespace win
