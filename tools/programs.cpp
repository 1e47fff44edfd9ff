// The programs linked into this build, and where a machine finds them.
#include "base/path_name.h"
#include "tools/simulator.h"

#if defined(HAVE_QUIVELSRV_CORE)
#include "service/quivel_srv_main.h"
#include "tools/kelvo_tool.h"
#endif
#if defined(HAVE_KELVO_LAUNCHER)
#include "launcher/kelvo.h"
#endif
#if defined(HAVE_KELVORT)
#include "resources/kelvort.h"
#include "sim/modules/modules.h"
#endif

namespace tools {

std::map<std::string, Program>& Programs() {
  static std::map<std::string, Program> programs = [] {
    std::map<std::string, Program> p;
#if defined(HAVE_QUIVELSRV_CORE)
    p["QuivelSrv"] = {"C:\\Program Files\\Varnel\\Quivel\\QuivelSrv.exe", &QuivelSrvMain};
    p["KelvoTool"] = {"C:\\Tools\\KelvoTool.exe", &KelvoToolMain};
#endif
#if defined(HAVE_KELVO_LAUNCHER)
    p["Kelvo"] = {"C:\\Program Files\\Varnel\\Kelvo\\Kelvo.exe", &kelvo::KelvoMain};
#endif
    return p;
  }();
  return programs;
}

void RegisterPrograms(sim::Machine& machine) {
  for (const auto& [name, program] : Programs()) {
    const std::string& path = program.defaultImagePath;
    machine.RegisterProgram(base::FileNameOf(path), program.entry);
  }
#if defined(HAVE_KELVORT)
  // The language library is data: a library file naming "KELVORT" serves these resources.
  sim::Substitute kelvort;
  kelvort.name = "KELVORT";
  kelvort.resources = &KelvortResources();
  machine.modules().Register(kelvort);
#endif
}

}  // namespace tools
