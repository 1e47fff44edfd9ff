// Top-level windows of the machine's programs and the messages posted to them (control side).
// A window lives on the desktop of its process's window station, so FindWindow from a service in
// session 0 does not see the user's windows. Every message posted to a window is kept, in order.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/kernel/history.h"
#include "sim/kernel/machine.h"
#include "win/window.h"

namespace sim {

class Ini;

struct WindowRecord {
  std::uintptr_t handle = 0;
  std::string className;
  std::string title;
  win::DWORD processId = 0;
  win::DWORD threadId = 0;
  std::string program;  // image file name of the owning process
  std::string windowStation;
};

struct PostedMessageRecord {
  Ticks time = 0;
  win::DWORD senderProcessId = 0;
  std::string sender;  // image file name of the posting process
  WindowRecord window;
  win::UINT message = 0;
  win::WPARAM wParam = 0;
  win::LPARAM lParam = 0;
};

class Windows {
 public:
  explicit Windows(Machine& machine) : machine_(machine) {}

  // The windows that exist now, in creation order.
  std::vector<WindowRecord> Current() const;
  // Messages posted to windows (the most recent ones, see History); PostedSince reads only
  // those from `cursor` on and moves the cursor.
  std::vector<PostedMessageRecord> Posted() const;
  std::vector<PostedMessageRecord> PostedSince(std::uint64_t& cursor) const;
  std::uint64_t PostedEnd() const;
  // One transcript line: message 0x81FC (33276) to KelvoBkGndWindow of KLVTR.exe from QuivelSrv.exe
  static std::string Describe(const PostedMessageRecord& record);

  // Profile: windows keep nothing in machine.ini.
  bool LoadIni(const Ini&, std::string&) { return true; }
  void SaveIni(Ini&) const {}

  // ---- Used by the win/ implementation (all with the kernel lock held) ------------------------
  struct ClassEntry {
    win::DWORD processId = 0;
    std::string name;
    win::WNDPROC proc = nullptr;
  };
  struct Window {
    WindowRecord record;
    win::WNDPROC proc = nullptr;
  };
  struct Queue {
    std::shared_ptr<EventObject> ready = std::make_shared<EventObject>(false, false);
    std::deque<win::MSG> messages;
    bool quit = false;
    int quitCode = 0;
  };
  std::vector<ClassEntry> classes;
  std::vector<Window> windows;
  std::map<win::DWORD, Queue> queues;  // by thread id
  std::uintptr_t nextHandle = 0x10024;
  History<PostedMessageRecord> posted;

  Window* FindLocked(std::uintptr_t handle);
  // Removes a window and the messages waiting for it.
  void RemoveLocked(std::uintptr_t handle);

 private:
  Machine& machine_;
};

}  // namespace sim
