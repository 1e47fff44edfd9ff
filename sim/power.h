// Placeholder of this area until it is built.
#pragma once

#include <string>

namespace sim {

class Machine;
class Ini;

class Power {
 public:
  explicit Power(Machine& machine) : machine_(machine) {}
  // Profile: reads this area's sections of machine.ini; false with a message in `error`.
  bool LoadIni(const Ini&, std::string&) { return true; }
  void SaveIni(Ini&) const {}

 private:
  [[maybe_unused]] Machine& machine_;
};

}  // namespace sim
