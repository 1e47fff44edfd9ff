/*
 * Keeps a sorted list of CD-ROM drives and merges it with the machine's monitors each time an
 * enumeration asks for devices. Drives enter one at a time through AddCdromDrive or as a whole set
 * through LoadIni, and both paths apply the same checks on ids and stacks. Devices and SaveIni
 * rely on the list being ordered by id, so each path that fills it keeps that order. The mutex
 * guards only the drive list; monitors are read afresh from Displays and are not stored here.
 */
#include "sim/devices/device_tree.h"

#include <algorithm>

#include "sim/kernel/machine.h"
#include "sim/power/displays.h"
#include "sim/profiles/ini.h"

namespace sim {

namespace {

// With the terminator this makes 200 characters, the MAX_DEVICE_ID_LEN of the Windows headers.
constexpr std::size_t kMaxInstanceIdLength = 199;  // without the terminator
constexpr std::size_t kMaxStackEntries = 32;
constexpr int kMaxDriveNumber = 9999;

std::string Trim(const std::string& text) {
  const auto begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return {};
  const auto end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

// Splits at commas and trims each item, but keeps empty ones: "a,,b" gives "a", "" and "b", and
// blank text gives one empty item. A stray comma thus reaches the entry checks and is rejected
// there. Callers that accept a blank value must test for it before calling.
std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The test includes the end of the text so that a trailing comma still yields its empty item:
  // for "a," the second round starts at 2, which equals the size.
  while (start <= text.size()) {
    const auto comma = text.find(',', start);
    const std::string item =
        Trim(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    out.push_back(item);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

// "\Driver\cdrom": a driver object name, no separators of the list inside.
std::string CheckStackEntry(const std::string& entry) {
  if (entry.size() < 2 || entry[0] != '\\') {
    return "bad stack entry '" + entry + "' (expected a driver object such as \\Driver\\cdrom)";
  }
  for (char c : entry) {
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
      return "bad stack entry '" + entry + "' (printable characters without spaces)";
    }
  }
  return {};
}

bool KnownProperty(const std::string& lowerName) {
  return lowerName == "stack" || lowerName == "instanceid";
}

// Returns the first problem found, or an empty string. AddCdromDrive only needs the yes or no;
// LoadIni repeats these checks per key so that it can report the line.
std::string CheckDrive(const CdromDrive& drive) {
  if (std::string problem = DeviceTree::CheckInstanceId(drive.instanceId); !problem.empty()) {
    return problem;
  }
  if (drive.stack.size() > kMaxStackEntries) return "too many stack entries";
  for (const auto& entry : drive.stack) {
    if (std::string problem = CheckStackEntry(entry); !problem.empty()) return problem;
  }
  for (const auto& name : drive.failProperties) {
    if (!KnownProperty(Lower(name))) {
      return "unknown property '" + name + "' (expected stack or instanceId)";
    }
  }
  return {};
}

}  // namespace

DeviceTree::DeviceTree(Machine& machine) : machine_(machine) {}

std::string DeviceTree::CheckInstanceId(const std::string& instanceId) {
  if (instanceId.empty()) return "an instance id is required";
  if (instanceId.size() > kMaxInstanceIdLength) {
    return "instance id longer than " + std::to_string(kMaxInstanceIdLength) + " characters";
  }
  for (char c : instanceId) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F || c == ',') {
      return "bad instance id '" + instanceId +
             "' (printable characters without spaces or commas, such as SCSI\\CDROM&VEN_X\\1&2&0)";
    }
  }
  // Exactly two backslashes, none at either end and no two adjacent, leaves three non-empty parts.
  if (std::count(instanceId.begin(), instanceId.end(), '\\') != 2 || instanceId.front() == '\\' ||
      instanceId.back() == '\\' || instanceId.find("\\\\") != std::string::npos) {
    return "bad instance id '" + instanceId +
           "' (expected three parts separated by \\, such as SCSI\\CDROM&VEN_X\\1&2&0)";
  }
  return {};
}

std::string DeviceTree::InterfacePath(const std::string& instanceId,
                                      const win::GUID& interfaceClass) {
  // SCSI\CDROM&VEN_X\1&2&0 becomes \\?\SCSI#CDROM&VEN_X#1&2&0#{class GUID in lower case}. The id's
  // own case is kept.
  std::string path = "\\\\?\\";
  for (char c : instanceId) path += c == '\\' ? '#' : c;
  return path + "#{" + Lower(win::GuidToString(interfaceClass)) + "}";
}

std::vector<CdromDrive> DeviceTree::CdromDrives() const {
  std::lock_guard lock(mu_);
  return drives_;
}

int DeviceTree::AddCdromDrive(CdromDrive drive) {
  // Id 0 passes here because it asks for a free number. These checks touch no shared state, so
  // they run before the lock.
  if (!CheckDrive(drive).empty() || drive.id < 0 || drive.id > kMaxDriveNumber) return 0;
  std::lock_guard lock(mu_);
  int next = 1;
  for (const auto& d : drives_) {
    // Stored ids start at 1, so a requested id of 0 never collides. Instance ids are compared
    // without case, so two drives cannot differ in case alone.
    if (d.id == drive.id || IEquals(d.instanceId, drive.instanceId)) return 0;
    // The next number is one above the highest in use, and gaps are not refilled: with drives 1
    // and 4 present, id 0 becomes 5.
    next = std::max(next, d.id + 1);
  }
  if (drive.id == 0) drive.id = next;
  // The range is tested again because the chosen number can pass it: with drive 9999 present, the
  // next would be 10000.
  if (drive.id > kMaxDriveNumber) return 0;
  // Inserting before the first larger id keeps the list sorted; without one, the drive goes to the
  // end.
  const auto at = std::find_if(drives_.begin(), drives_.end(),
                               [&](const CdromDrive& d) { return d.id > drive.id; });
  // Saved first because the drive is moved from on the next line.
  const int id = drive.id;
  drives_.insert(at, std::move(drive));
  return id;
}

bool DeviceTree::RemoveCdromDrive(int id) {
  std::lock_guard lock(mu_);
  return std::erase_if(drives_, [&](const CdromDrive& d) { return d.id == id; }) > 0;
}

std::vector<TreeDevice> DeviceTree::Devices() const {
  std::vector<TreeDevice> out;
  const Displays& displays = machine_.displays();
  std::vector<int> present;
  // Presence is decided by Displays. Its present monitors are collected by id so that the loop
  // over all monitors can mark the others as not present instead of leaving them out.
  for (const Monitor& m : displays.PresentMonitors()) present.push_back(m.id);
  for (const Monitor& m : displays.Monitors()) {
    TreeDevice d;
    d.setupClass = win::GUID_DEVCLASS_MONITOR;
    d.interfaceClass = win::GUID_DEVINTERFACE_MONITOR;
    d.instanceId = Displays::InstanceId(m);
    d.interfacePath = Displays::InterfacePath(m);
    d.present = std::find(present.begin(), present.end(), m.id) != present.end();
    d.stack = {"\\Driver\\monitor"};
    out.push_back(std::move(d));
  }
  // Taken only after the calls into Displays, so this mutex is never held while they run.
  std::lock_guard lock(mu_);
  for (const CdromDrive& drive : drives_) {
    TreeDevice d;
    d.setupClass = win::GUID_DEVCLASS_CDROM;
    d.interfaceClass = win::GUID_DEVINTERFACE_CDROM;
    d.instanceId = drive.instanceId;
    d.interfacePath = InterfacePath(drive.instanceId, win::GUID_DEVINTERFACE_CDROM);
    d.hasStack = drive.hasStack;
    d.stack = drive.stack;
    // Drives keep the spelling they were given; lower case is produced here, so readers of a
    // TreeDevice can compare against lower-case names directly.
    for (const auto& name : drive.failProperties) d.failProperties.insert(Lower(name));
    out.push_back(std::move(d));
  }
  return out;
}

std::string DeviceTree::Dump() const {
  std::string out = "device tree:\n";
  for (const TreeDevice& d : Devices()) {
    out += "  " + d.instanceId + (d.present ? "" : " (not present)");
    if (d.hasStack) out += " stack: " + Join(d.stack);
    if (!d.failProperties.empty()) {
      out += " failing:";
      for (const auto& name : d.failProperties) out += " " + name;
    }
    out += "\n";
  }
  return out;
}

bool DeviceTree::LoadIni(const Ini& ini, std::string& error) {
  // Sections are gathered in a local list, and the current drives are replaced only once all have
  // passed, so a failed load changes nothing.
  std::vector<CdromDrive> drives;
  for (const IniSection* s : ini.FindAll("cdrom.")) {
    CdromDrive drive;
    unsigned long long n = 0;
    // The text after "cdrom." is wrapped as an entry so that the shared number parser can check it
    // and report the section's line.
    IniEntry idEntry{"cdrom number", s->name.substr(std::string("cdrom.").size()), s->line};
    if (!IniUnsigned(ini, idEntry, kMaxDriveNumber, n, error)) return false;
    if (n == 0) {
      error = IniError(ini, s->line, "CD-ROM sections are numbered from 1: [cdrom.1]");
      return false;
    }
    drive.id = static_cast<int>(n);
    // Overrides the struct's default of true: in a profile, a drive has the stack property only if
    // a stack line is present.
    drive.hasStack = false;
    const IniEntry* last = nullptr;
    for (const IniEntry& e : s->entries) {
      const std::string key = Lower(e.key);
      std::string problem;
      if (key == "instanceid") {
        drive.instanceId = e.value;
        problem = CheckInstanceId(e.value);
      } else if (key == "stack") {
        drive.hasStack = true;
        // A repeated key replaces the earlier value instead of adding to it.
        drive.stack.clear();
        // A blank value leaves an empty stack with hasStack set, which differs from having no
        // stack line at all.
        if (!Trim(e.value).empty()) drive.stack = SplitList(e.value);
        if (drive.stack.size() > kMaxStackEntries) problem = "too many stack entries";
        for (const auto& entry : drive.stack) {
          // The first problem is kept, so a later entry cannot overwrite the message.
          if (problem.empty()) problem = CheckStackEntry(entry);
        }
      } else if (key == "failproperty") {
        drive.failProperties.clear();
        if (!Trim(e.value).empty()) {
          for (const auto& name : SplitList(e.value)) {
            if (!KnownProperty(Lower(name))) {
              problem = "unknown property '" + name + "' (expected stack or instanceId)";
            }
            drive.failProperties.insert(name);
          }
        }
      } else {
        problem = "unknown key '" + e.key + "' in [" + s->name + "]";
      }
      if (!problem.empty()) {
        error = IniError(ini, e.line, problem);
        return false;
      }
      last = &e;
    }
    if (drive.instanceId.empty()) {
      error = IniError(ini, s->line, "[" + s->name + "] needs an instanceId");
      return false;
    }
    for (const auto& other : drives) {
      if (other.id == drive.id || IEquals(other.instanceId, drive.instanceId)) {
        error = IniError(ini, last != nullptr ? last->line : s->line,
                         "[" + s->name + "] repeats a CD-ROM number or instance id");
        return false;
      }
    }
    drives.push_back(std::move(drive));
  }
  // Sections may appear in any order in the file, while the list must be ordered by id.
  std::sort(drives.begin(), drives.end(),
            [](const CdromDrive& a, const CdromDrive& b) { return a.id < b.id; });
  std::lock_guard lock(mu_);
  // With no cdrom sections the new list is empty, so loading such a profile removes all drives.
  drives_ = std::move(drives);
  return true;
}

void DeviceTree::SaveIni(Ini& ini) const {
  std::lock_guard lock(mu_);
  for (const CdromDrive& drive : drives_) {
    IniSection& s = ini.Add("cdrom." + std::to_string(drive.id));
    s.Set("instanceId", drive.instanceId);
    // Written even when the stack is empty, because the presence of the key is what sets hasStack
    // on loading.
    if (drive.hasStack) s.Set("stack", Join(drive.stack));
    if (!drive.failProperties.empty()) {
      s.Set("failProperty", Join(std::vector<std::string>(drive.failProperties.begin(),
                                                          drive.failProperties.end())));
    }
  }
}

}  // namespace sim
