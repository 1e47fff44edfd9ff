// registry.reg: any bytes either load or are refused with the file and line; what loads exports
// (UTF-16LE and UTF-8) to a file that loads back to the same registry, and changes patched into
// the file as it was written load back to the changed registry.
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

  // A save edits the file as it was written: what changed in the registry, patched into the
  // file, loads on a new registry to the changed registry.
  std::string text;
  sim::regfile::Encoding encoding;
  Check(sim::regfile::Decode(bytes, "registry.reg", text, encoding, error),
        "a loaded file does not decode");
  const std::string loadedExport = first.ExportRegFile(sim::regfile::kUtf8);
  auto belowARoot = [](const std::string& path) {
    std::vector<std::string> parts;
    return sim::SplitRegistryPath(path, parts) && parts.size() >= 2;
  };
  for (auto it = ops.rbegin(); it != ops.rend(); ++it) {
    if (it->kind == sim::regfile::Op::Kind::SetValue && belowARoot(it->path)) {
      first.SetDword(it->path, it->name, 7);
      break;
    }
  }
  for (const auto& op : ops) {
    if (op.kind == sim::regfile::Op::Kind::Key && belowARoot(op.path) && first.KeyExists(op.path)) {
      first.DeleteKeyTree(op.path);
      break;
    }
  }
  first.SetString("HKLM\\SOFTWARE\\Varnel\\Added\\Below", "Name", "value");
  const std::string changed = first.ExportRegFile(sim::regfile::kUtf8);
  const std::string patched =
      sim::regfile::Patch(text, loadedExport, changed, &sim::Registry::IsBuiltInKey);
  sim::Registry edited(machine);
  Check(edited.LoadRegFile(sim::regfile::Encode(patched, encoding), error),
        "a patched file does not load: " + error);
  Check(edited.ExportRegFile(sim::regfile::kUtf8) == changed,
        "a patched file loads to another registry");
  return 0;
}
