// Substitute of the product library "KLVTR32V.DLL": its background-monitor entry records the
// call on the machine and returns, as the monitor does when it has nothing to do.
#include <cstdint>
#include <cstdio>

#include "sim/kernel/machine.h"
#include "sim/modules/modules.h"
#include "win/types.h"

namespace sim {

namespace {

std::string PointerText(const void* pointer) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%08llx",
                static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(pointer)));
  return text;
}

void KelvoBkGndMonitor(win::HWND window, win::HINSTANCE instance, const char* commandLine,
                       int showCommand) {
  Machine::Current().modules().RecordCall(
      "KLVTR32V.DLL", "KelvoBkGndMonitor",
      {PointerText(window), PointerText(instance),
       commandLine != nullptr ? std::string(commandLine) : std::string("(null)"),
       std::to_string(showCommand)});
}

}  // namespace

void RegisterProductLibrarySubstitutes(Modules& modules) {
  Substitute library;
  library.name = std::string(kProductLibrary);
  library.exports.push_back(Export{"KelvoBkGndMonitor", 1, AsProc(&KelvoBkGndMonitor)});
  modules.Register(library);

  Substitute withoutMonitor;
  withoutMonitor.name = std::string(kProductLibraryWithoutMonitor);
  modules.Register(withoutMonitor);
}

}  // namespace sim
