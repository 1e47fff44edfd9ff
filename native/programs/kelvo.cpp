// Kelvo.exe: a GUI-subsystem program without a window; it reads its arguments from the
// process's command line.
#include "launcher/kelvo.h"

#include "native/boundary.h"

int WINAPI WinMain(HINSTANCE /*instance*/, HINSTANCE /*previous*/, LPSTR /*commandLine*/,
                   int /*show*/) {
  return static_cast<int>(kelvo::KelvoMain());
}
