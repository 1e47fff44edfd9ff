// Desktops: the area and the win/ desktop functions.
#include "sim/ui/desktops.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "sim/kernel/faults.h"
#include "sim/kernel/machine.h"
#include "win/ui_extra.h"

namespace sim {

// Tracks named desktops per window station and gives processes handles to them. CreateDesktop
// picks the station with WindowStationOf, gets a shared record from Open and files it in the
// process's handle table; CloseDesktop takes it out and calls Close, which drops the desktop with
// its last handle. Three service accounts in session 0 have stations of their own, and everything
// else falls to "WinSta0". The thread's "Default" desktop has no record, only a fixed handle value
// that the handle functions test for.
std::string Desktops::WindowStationOf(const Process& process) {
  if (process.startInfo.sessionId != 0) return "WinSta0";
  switch (process.startInfo.account) {
    case Account::LocalService:
      return "Service-0x0-3e5$";
    case Account::NetworkService:
      return "Service-0x0-3e4$";
    case Account::LocalSystem:
      return "Service-0x0-3e7$";
    default:
      return "WinSta0";
  }
}

std::shared_ptr<DesktopRecord> Desktops::Open(const std::string& windowStation,
                                              const std::string& name, win::DWORD processId,
                                              bool& created) {
  // One lock covers both the search and the insertion, so two callers opening the same new name
  // cannot each add a record.
  std::lock_guard lock(mu_);
  for (const auto& desktop : desktops_) {
    // Station and name must both match: "Work" in "WinSta0" and "Work" in a service's station are
    // two desktops.
    if (IEquals(desktop->windowStation, windowStation) && IEquals(desktop->name, name)) {
      // An existing desktop keeps its first creator's process id; only the handle count grows.
      ++desktop->openHandles;
      created = false;
      return desktop;
    }
  }
  auto desktop = std::make_shared<DesktopRecord>();
  desktop->windowStation = windowStation;
  desktop->name = name;
  desktop->creatorProcessId = processId;
  desktop->openHandles = 1;
  desktops_.push_back(desktop);
  // Close does not trim this log, so a desktop created, closed and created again appears in it
  // twice.
  created_.push_back(windowStation + "\\" + name);
  created = true;
  return desktop;
}

void Desktops::Close(const std::shared_ptr<DesktopRecord>& desktop) {
  std::lock_guard lock(mu_);
  // Needs exactly one call for each Open. With two handles the first call goes from 2 to 1 and
  // returns, and the second reaches 0 and removes the record from the list.
  if (--desktop->openHandles > 0) return;
  desktops_.erase(std::remove(desktops_.begin(), desktops_.end(), desktop), desktops_.end());
}

std::vector<DesktopRecord> Desktops::Current() const {
  std::lock_guard lock(mu_);
  std::vector<DesktopRecord> out;
  for (const auto& desktop : desktops_) out.push_back(*desktop);
  return out;
}

std::vector<std::string> Desktops::Created() const {
  std::lock_guard lock(mu_);
  return created_;
}

// Looks only at desktops with open handles, so a name in the Created log can still give false
// here.
bool Desktops::Exists(const std::string& windowStation, const std::string& name) const {
  std::lock_guard lock(mu_);
  return std::any_of(desktops_.begin(), desktops_.end(), [&](const auto& desktop) {
    return IEquals(desktop->windowStation, windowStation) && IEquals(desktop->name, name);
  });
}

}  // namespace sim

namespace win {

namespace {

constexpr std::size_t kDesktopNameMax = 128;
constexpr std::uintptr_t kThreadDesktop = 0x1C;  // the process's "Default" desktop

// Desktop handles of a process.
struct DesktopProcess {
  std::mutex mu;
  std::map<std::uintptr_t, std::shared_ptr<sim::DesktopRecord>> handles;
  // Values run 0x2C, 0x30, 0x34 and so on. Starting above kThreadDesktop keeps them apart from
  // that fixed value, and closed values are not handed out again.
  std::uintptr_t next = 0x2C;
};

}  // namespace

HDESK CreateDesktop(const char* name, const char* device, const void* devMode, DWORD, DWORD,
                    const SECURITY_ATTRIBUTES*) {
  // A null name becomes an empty string, which Fault can take and the length check below refuses.
  const std::string text = name != nullptr ? name : "";
  if (auto fault = sim::Fault("CreateDesktop", text)) {
    SetLastError(*fault);
    return nullptr;
  }
  if (device != nullptr || devMode != nullptr) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  // A backslash would blur the "<station>\<name>" form of the creation log. A name of 128
  // characters passes and one of 129 does not.
  if (text.empty() || text.size() > kDesktopNameMax || text.find('\\') != std::string::npos) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  sim::Process& process = sim::CurrentProcess();
  bool created = false;
  // Called before the process's table is locked, so the two mutexes are not nested. Opening an
  // existing desktop still yields a new handle with its own count.
  auto desktop = sim::Machine::Current().Area<sim::Desktops>().Open(
      sim::Desktops::WindowStationOf(process), text, process.id, created);
  auto& data = process.Ext<DesktopProcess>();
  std::lock_guard lock(data.mu);
  const std::uintptr_t value = data.next;
  data.next += 4;
  data.handles[value] = std::move(desktop);
  // Both outcomes return a usable handle; the last error is how the caller learns whether the
  // desktop was already there.
  SetLastError(created ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS);
  return reinterpret_cast<HDESK>(value);
}

BOOL CloseDesktop(HDESK desktop) {
  const auto value = reinterpret_cast<std::uintptr_t>(desktop);
  if (auto fault = sim::Fault("CloseDesktop")) {
    SetLastError(*fault);
    return FALSE;
  }
  // Tested before the table, which has no entry for this value and would report an invalid handle
  // instead.
  if (value == kThreadDesktop) {
    SetLastError(ERROR_BUSY);
    return FALSE;
  }
  auto& data = sim::CurrentProcess().Ext<DesktopProcess>();
  std::shared_ptr<sim::DesktopRecord> record;
  {
    std::lock_guard lock(data.mu);
    auto it = data.handles.find(value);
    if (it == data.handles.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    // Taking the entry out under the lock means a second close of the same value finds nothing, so
    // the count drops once per handle.
    record = std::move(it->second);
    data.handles.erase(it);
  }
  sim::Machine::Current().Area<sim::Desktops>().Close(record);
  return TRUE;
}

HDESK GetThreadDesktop(DWORD threadId) {
  sim::Machine& machine = sim::Machine::Current();
  sim::Process& process = sim::CurrentProcess();
  bool known = false;
  {
    auto lock = machine.Lock();
    // The thread must belong to the calling process, and the list is read under the machine's
    // lock. Every thread that passes gets the same handle value.
    for (const sim::SimThread* thread : process.threads) known = known || thread->id == threadId;
  }
  if (!known) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return reinterpret_cast<HDESK>(kThreadDesktop);
}

BOOL GetUserObjectInformation(HDESK object, DWORD index, void* info, DWORD length, DWORD* needed) {
  const auto value = reinterpret_cast<std::uintptr_t>(object);
  std::string name = "Default";
  if (value != kThreadDesktop) {
    auto& data = sim::CurrentProcess().Ext<DesktopProcess>();
    // The name is copied under the lock, since another thread could close the handle and erase the
    // entry.
    std::lock_guard lock(data.mu);
    auto it = data.handles.find(value);
    if (it == data.handles.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    name = it->second->name;
  }
  std::string text;
  if (index == UOI_NAME) {
    text = name;
  } else if (index == UOI_TYPE) {
    text = "Desktop";
  } else {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Counts the terminator: "Default" needs 7 + 1 = 8 bytes. The size is stored before the buffer
  // is checked, so a caller can pass a null buffer first to learn it.
  const auto size = static_cast<DWORD>(text.size() + 1);
  if (needed != nullptr) *needed = size;
  if (info == nullptr || length < size) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(info, text.c_str(), size);
  return TRUE;
}

}  // namespace win
