// Desktops of the machine's window stations (control side). Each process lives in a window
// station: "WinSta0" for programs of a user's session, "Service-0x0-<id>$" for a service
// account's programs in session 0; each window station has its "Default" desktop.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "win/types.h"

namespace sim {

class Machine;
class Ini;
struct Process;

struct DesktopRecord {
  std::string windowStation;
  std::string name;
  win::DWORD creatorProcessId = 0;
  int openHandles = 0;
};

class Desktops {
 public:
  explicit Desktops(Machine& machine) : machine_(machine) {}

  // Desktops created by programs with a handle still open (the "Default" ones are not listed).
  std::vector<DesktopRecord> Current() const;
  // Every creation, in order, as "<window station>\<name>".
  std::vector<std::string> Created() const;
  bool Exists(const std::string& windowStation, const std::string& name) const;

  static std::string WindowStationOf(const Process& process);

  // Profile: desktops keep nothing in machine.ini.
  bool LoadIni(const Ini&, std::string&) { return true; }
  void SaveIni(Ini&) const {}

  // ---- Used by the win/ implementation ---------------------------------------------------------
  // Opens (creating when missing) a desktop; `created` tells which happened.
  std::shared_ptr<DesktopRecord> Open(const std::string& windowStation, const std::string& name,
                                      win::DWORD processId, bool& created);
  void Close(const std::shared_ptr<DesktopRecord>& desktop);

 private:
  [[maybe_unused]] Machine& machine_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<DesktopRecord>> desktops_;
  std::vector<std::string> created_;
};

}  // namespace sim
