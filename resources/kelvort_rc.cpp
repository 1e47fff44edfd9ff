// kelvort-rc: writes the KELVORT resource script and its manifest for the Windows build.
//
//   kelvort-rc OUT.rc OUT.manifest
#include <cstdio>
#include <fstream>
#include <string>

#include "resources/kelvort.h"
#include "resources/resource_script.h"

namespace {

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: kelvort-rc OUT.rc OUT.manifest\n");
    return 2;
  }
  const win::ResourceTable& table = KelvortResources();
  const std::string manifestPath = argv[2];
  // The script names the manifest by its file name: the resource compiler finds it beside the
  // script.
  const std::string manifestName = manifestPath.substr(manifestPath.find_last_of("/\\") + 1);
  const std::string manifest = table.Manifest() ? table.Manifest()->text : std::string();
  if (!WriteFile(manifestPath, manifest) ||
      !WriteFile(argv[1], kelvort::ResourceScript(table, manifestName))) {
    std::fprintf(stderr, "kelvort-rc: cannot write %s or %s\n", argv[1], argv[2]);
    return 1;
  }
  return 0;
}
