// Consoles of the machine's processes (control side): every console a process allocated, what
// was written to it and how its screen buffer was sized.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "win/types.h"

namespace sim {

class Machine;
class Ini;

struct ConsoleRecord {
  win::DWORD processId = 0;
  std::string program;   // file name of the process's image
  bool attached = true;  // false once freed
  int columns = 120;
  int rows = 9001;
  std::string output;  // everything written to it, in order
  int inputFlushes = 0;
};

class Consoles {
 public:
  explicit Consoles(Machine& machine) : machine_(machine) {}

  // Every console allocated so far, in order.
  std::vector<ConsoleRecord> All() const;
  // The console a process is attached to now; nullopt when it has none.
  std::optional<ConsoleRecord> Of(win::DWORD processId) const;

  // Profile: consoles keep nothing in machine.ini.
  bool LoadIni(const Ini&, std::string&) { return true; }
  void SaveIni(Ini&) const {}

  // ---- Used by the win/ implementation ---------------------------------------------------------
  struct State {
    ConsoleRecord record;
  };
  std::shared_ptr<State> Allocate(win::DWORD processId, const std::string& program);
  std::mutex& mutex() const { return mu_; }

 private:
  [[maybe_unused]] Machine& machine_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<State>> consoles_;
};

}  // namespace sim
