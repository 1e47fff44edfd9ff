// The Intel graphics driver's COM server (control side): whether the machine has it, the
// display it reports and the words of its power-feature data block.
//
// machine.ini:
//   [intelgraphics]
//   installed = 1        ; 1: the driver's class {7160A13D-...} is registered
//   feature = 1          ; the block's word at byte 144 (non-zero: the power feature exists)
//   featureOn = 1        ; the word at byte 148 (non-zero: it is switched on)
//   queryError = 0       ; the error word of a data query (non-zero: the driver refuses it)
//   display = 1          ; the panel is display `displayIndex` of "\\.\DisplayN" (1 or 2)
//   displayIndex = 0
//   displayId = 0x400    ; its identifier
//   displayType = 2      ; its device type (2: the built-in panel)
//   displayStatus = 0    ; its status (1: inactive)
// Every method call is recorded as a call of "IGFXCOM".
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "win/types.h"

namespace sim {

class Machine;
class Ini;

inline constexpr const char* kIntelGraphicsServer = "IGFXCOM";

struct IntelGraphicsValue {
  const char* name;
  win::DWORD initial;
};
const std::vector<IntelGraphicsValue>& IntelGraphicsValueNames();

class IntelGraphics {
 public:
  explicit IntelGraphics(Machine& machine);

  void SetInstalled(bool installed);
  bool Installed() const;
  std::optional<win::DWORD> Get(std::string_view name) const;
  bool Set(std::string_view name, win::DWORD value);
  std::string Dump() const;

  bool LoadIni(const Ini& ini, std::string& error);
  void SaveIni(Ini& ini) const;

 private:
  Machine& machine_;
  mutable std::mutex mu_;
  bool installed_ = false;
  std::map<std::string, win::DWORD> values_;
};

}  // namespace sim
