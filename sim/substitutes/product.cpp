// Substitutes of the product library "KLVTR32V.DLL" and its 64-bit build "KLVTR64V.DLL". The
// background-monitor entry records the call on the machine. "StartByAutoUp" runs the monitor:
// it owns the top-level window "KelvoBkGndWindow", to which other programs of the product post
// their notices, until it is closed; "Stop" closes the running monitor's window. Anything else
// returns at once. Both builds export "RefreshJumpList", which records its call (rundll32 runs
// it after the airplane mode changed).
#include <cstdint>

#include "base/format.h"
#include "sim/kernel/machine.h"
#include "sim/modules/modules.h"
#include "win/types.h"
#include "win/window.h"

namespace sim {

namespace {

std::string PointerText(const void* pointer) {
  return base::Hex(reinterpret_cast<std::uintptr_t>(pointer), 8, base::HexCase::Lower);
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

// The jump-list refresh rundll32 runs after the airplane mode changed.
void RefreshJumpList32(win::HWND, win::HINSTANCE, const char* commandLine, int showCommand) {
  Machine::Current().modules().RecordCall(
      "KLVTR32V.DLL", "RefreshJumpList",
      {commandLine != nullptr ? std::string(commandLine) : std::string("(null)"),
       std::to_string(showCommand)});
}

void RefreshJumpList64(win::HWND, win::HINSTANCE, const char* commandLine, int showCommand) {
  Machine::Current().modules().RecordCall(
      "KLVTR64V.DLL", "RefreshJumpList",
      {commandLine != nullptr ? std::string(commandLine) : std::string("(null)"),
       std::to_string(showCommand)});
}

}  // namespace

void RegisterProductLibrarySubstitutes(Modules& modules) {
  Substitute library;
  library.name = std::string(kProductLibrary);
  library.exports.push_back(Export{"KelvoBkGndMonitor", 1, AsProc(&KelvoBkGndMonitor)});
  library.exports.push_back(Export{"RefreshJumpList", 2, AsProc(&RefreshJumpList32)});
  library.imageBits = 32;
  modules.Register(library);

  Substitute library64;
  library64.name = std::string(kProductLibrary64);
  library64.exports.push_back(Export{"RefreshJumpList", 2, AsProc(&RefreshJumpList64)});
  library64.imageBits = 64;
  modules.Register(library64);

  Substitute withoutMonitor;
  withoutMonitor.name = std::string(kProductLibraryWithoutMonitor);
  withoutMonitor.imageBits = 32;
  modules.Register(withoutMonitor);
}

}  // namespace sim
