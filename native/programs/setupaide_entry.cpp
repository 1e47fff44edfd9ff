// SetupAide.dll's entry point does nothing and reports success; its exports are the functions of
// setupaide/, named by the module definition file of the build.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE /*instance*/, DWORD /*reason*/, LPVOID /*reserved*/) {
  return TRUE;
}
