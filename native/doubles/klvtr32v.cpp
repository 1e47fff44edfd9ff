// Test double of the product library KLVTR32V.DLL for the Wine tests: its background-monitor
// entry appends one line with its arguments to "KLVTR32V.calls" in the library's own folder and
// returns, as the monitor does when it has nothing to do. Its calling convention is the real
// one's, so that a caller that disagrees breaks its own stack here instead of on a user's machine.
#include <cstdio>

#include "native/doubles/calls_file.h"

namespace {

HMODULE g_self = nullptr;

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID /*reserved*/) {
  if (reason == DLL_PROCESS_ATTACH) g_self = instance;
  return TRUE;
}

// A rundll32-style entry: standard call, so on 32-bit Windows the library pops its 16 bytes of
// arguments itself.
extern "C" __declspec(dllexport) void CALLBACK
    KelvoBkGndMonitor(HWND window, HINSTANCE instance, const char* commandLine, int showCommand) {
  char line[1024];
  const int written = std::snprintf(line, sizeof line, "KelvoBkGndMonitor(%p, %p, \"%s\", %d)\r\n",
                                    static_cast<void*>(window), static_cast<void*>(instance),
                                    commandLine != nullptr ? commandLine : "(null)", showCommand);
  if (written <= 0) return;
  doubles::AppendLine(
      doubles::CallsFile(g_self, L"KLVTR32V.calls"),
      std::string(line, static_cast<std::size_t>(
                            written < static_cast<int>(sizeof line) ? written : sizeof line - 1)));
}
