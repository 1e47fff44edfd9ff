// KELVORT.dll holds resources only: its entry point accepts every load, unload and thread
// notice, and there is no other code.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE /*instance*/, DWORD /*reason*/, LPVOID /*reserved*/) {
  return TRUE;
}
