// machine.ini: any text either loads into a machine or is refused with the file and line; the
// file format writes back what it read, and a loaded machine saves to a file that loads back to
// the same machine.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.h"
#include "sim/kernel/machine.h"
#include "sim/profiles/ini.h"
#include "sim/profiles/profile.h"

using quivel_fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  sim::Ini ini;
  std::string error;
  if (!ini.Parse(text, error, "machine.ini")) {
    quivel_fuzz::CheckNamesFile(error, "machine.ini");
    return 0;
  }
  const std::string written = ini.Write();
  sim::Ini reread;
  Check(reread.Parse(written, error, "machine.ini"), "a written file does not parse: " + error);
  Check(reread.Write() == written, "write and parse change the sections");

  std::string saved;
  {
    sim::Machine machine;
    if (!sim::LoadMachineIni(machine, ini, error)) {
      quivel_fuzz::CheckNamesFile(error, "machine.ini");
      return 0;
    }
    saved = sim::SaveMachineIni(machine).Write();
  }
  sim::Machine again;
  sim::Ini savedIni;
  Check(savedIni.Parse(saved, error, "machine.ini"), "a saved file does not parse: " + error);
  Check(sim::LoadMachineIni(again, savedIni, error), "a saved file does not load: " + error);
  Check(sim::SaveMachineIni(again).Write() == saved, "save and load change the machine");
  return 0;
}
