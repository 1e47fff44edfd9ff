// Answers a message box that another program shows, as its user would press OK:
//
//   close_box CAPTION     waits up to a minute for a message box of that caption, presses OK
//
// Exits 0 when it found and answered the box, 1 when none came.
#include <cstdio>
#include <string>

#include "win/resource.h"
#include "win/sync.h"
#include "win/window.h"

namespace {

constexpr const char* kMessageBoxClass = "#32770";  // the dialog class message boxes use
constexpr win::UINT kCommand = 0x0111;              // WM_COMMAND

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: close_box CAPTION\n");
    return 2;
  }
  const std::string caption = argv[1];
  for (int tries = 0; tries < 240; ++tries) {
    if (win::HWND box = win::FindWindow(kMessageBoxClass, caption.c_str())) {
      if (win::PostMessage(box, kCommand, static_cast<win::WPARAM>(win::IDOK), 0) == win::FALSE) {
        std::printf("found the box \"%s\" but could not answer it\n", caption.c_str());
        return 1;
      }
      std::printf("answered the box \"%s\" with OK\n", caption.c_str());
      return 0;
    }
    win::Sleep(250);
  }
  std::printf("no box \"%s\" appeared\n", caption.c_str());
  return 1;
}
