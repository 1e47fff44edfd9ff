// Substitute of the product library "KLVTR32V.DLL": its background-monitor entry records the
// call on the machine. "StartByAutoUp" runs the monitor: it owns the top-level window
// "KelvoBkGndWindow", to which other programs of the product post their notices, until it is
// closed; "Stop" closes the running monitor's window. Anything else returns at once.
#include <cstdint>
#include <cstdio>

#include "sim/kernel/machine.h"
#include "sim/modules/modules.h"
#include "win/types.h"
#include "win/window.h"

namespace sim {

namespace {

std::string PointerText(const void* pointer) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%08llx",
                static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(pointer)));
  return text;
}

constexpr const char* kMonitorWindow = "KelvoBkGndWindow";

win::LRESULT QV_WINAPI MonitorWindowProc(win::HWND window, win::UINT message, win::WPARAM wParam,
                                         win::LPARAM lParam) {
  if (message == win::WM_DESTROY) {
    win::PostQuitMessage(0);
    return 0;
  }
  return win::DefWindowProc(window, message, wParam, lParam);
}

// Owns the monitor's window until it is closed; returns at once when a monitor already runs
// on this desktop or the window cannot be made.
void RunMonitor(win::HINSTANCE instance) {
  if (win::FindWindow(kMonitorWindow, kMonitorWindow) != nullptr) return;
  win::WNDCLASS windowClass;
  windowClass.lpfnWndProc = &MonitorWindowProc;
  windowClass.hInstance = instance;
  windowClass.lpszClassName = kMonitorWindow;
  const bool registered = win::RegisterClass(&windowClass) != 0;
  win::HWND window = win::CreateWindowEx(0, kMonitorWindow, kMonitorWindow, win::WS_POPUP, 0, 0, 0,
                                         0, nullptr, nullptr, instance, nullptr);
  if (window != nullptr) {
    win::MSG message;
    while (win::GetMessage(&message, nullptr, 0, 0) > 0) win::DispatchMessage(&message);
  }
  if (registered) win::UnregisterClass(kMonitorWindow, instance);
}

void KelvoBkGndMonitor(win::HWND window, win::HINSTANCE instance, const char* commandLine,
                       int showCommand) {
  const std::string command = commandLine != nullptr ? commandLine : "";
  Machine::Current().modules().RecordCall(
      "KLVTR32V.DLL", "KelvoBkGndMonitor",
      {PointerText(window), PointerText(instance),
       commandLine != nullptr ? command : std::string("(null)"), std::to_string(showCommand)});
  if (IEquals(command, "StartByAutoUp")) {
    RunMonitor(instance);
  } else if (IEquals(command, "Stop")) {
    if (win::HWND running = win::FindWindow(kMonitorWindow, kMonitorWindow))
      win::PostMessage(running, win::WM_CLOSE, 0, 0);
  }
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
