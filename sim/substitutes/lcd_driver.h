// The display driver's brightness interface "\\.\LCD" (control side): the levels it supports
// and the current AC and DC levels.
//
// machine.ini (no section: no such device):
//   [lcd]
//   present = 1                 ; 0: opening the device fails
//   levels = 0 20 40 60 80 100  ; the supported levels, percentages in ascending order
//   ac = 100                    ; the current levels, each one of the supported ones
//   dc = 60
//
// Requests: 0x230494 answers one byte per level; 0x230498 answers three bytes (flags 3, AC,
// DC); 0x23049C takes three (flags: 1 AC, 2 DC, 3 both; then AC and DC) and refuses a level it
// does not support. Each request is recorded as a call of "LCD".
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "win/types.h"

namespace sim {

class Machine;
class Ini;

inline constexpr const char* kLcdDeviceName = "LCD";

class LcdDriver {
 public:
  explicit LcdDriver(Machine& machine);

  void SetPresent(bool present);
  bool Present() const;
  // Ascending levels of at most 255 entries, each 0-100; the current levels become the highest.
  bool SetLevels(std::vector<win::BYTE> levels);
  std::vector<win::BYTE> Levels() const;
  win::BYTE AcLevel() const;
  win::BYTE DcLevel() const;
  std::string Dump() const;

  bool LoadIni(const Ini& ini, std::string& error);
  void SaveIni(Ini& ini) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace sim
