// registry.reg: any bytes either load or are refused with the file and line; what loads exports
// (UTF-16LE and UTF-8) to a file that loads back to the same registry.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "sim/kernel/machine.h"
#include "sim/registry/registry.h"

using quivel_fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static sim::Machine machine;  // a registry keeps its machine's clock
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  std::vector<sim::regfile::Op> ops;
  std::string error;
  const bool parsed = sim::regfile::Parse(bytes, "registry.reg", ops, error);
  sim::Registry first(machine);
  const std::string before = first.ExportRegFile(true);
  std::string loadError;
  const bool loaded = first.LoadRegFile(bytes, loadError);
  Check(parsed == loaded, "the parser and the registry disagree");
  if (!loaded) {
    quivel_fuzz::CheckNamesFile(loadError, "registry.reg");
    Check(first.ExportRegFile(true) == before, "a refused file changed the registry");
    return 0;
  }
  const std::string utf16 = first.ExportRegFile(true);
  for (const std::string& exported : {utf16, first.ExportRegFile(false)}) {
    sim::Registry again(machine);
    Check(again.LoadRegFile(exported, error), "an exported file does not load: " + error);
    Check(again.ExportRegFile(true) == utf16, "export and reload change the registry");
  }
  return 0;
}
