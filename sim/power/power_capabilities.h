// What the machine's power system can do beyond its power state: connected standby (AoAc).
// Profile: [capabilities] connected_standby = 0|1.
#pragma once

#include <atomic>
#include <string>

namespace sim {

class Machine;
class Ini;

class PowerCapabilities {
 public:
  explicit PowerCapabilities(Machine&) {}
  bool ConnectedStandby() const { return connectedStandby_; }
  void SetConnectedStandby(bool on) { connectedStandby_ = on; }
  bool LoadIni(const Ini& ini, std::string& error);
  void SaveIni(Ini& ini) const;

 private:
  std::atomic<bool> connectedStandby_{false};
};

}  // namespace sim
