// Test doubles of the maker's and the vendors' libraries that the service binds by name, for the
// Wine tests: each export answers fixed values and appends a line to "<LIBRARY>.calls" in its
// own folder. Each has the calling convention of the real library, so that a binding declared
// with another one breaks its stack (and the test) here rather than on a user's machine. One
// source builds every library; QUIVEL_DOUBLE names the one being built.
#include <cstdio>

#include "native/doubles/calls_file.h"

namespace {

HMODULE g_self = nullptr;

void Record(const char* line) {
#if defined(QUIVEL_DOUBLE_SENSOR)
  const wchar_t* file = L"Sensor.calls";
#elif defined(QUIVEL_DOUBLE_PRPCUI)
  const wchar_t* file = L"PRPCUI.calls";
#else
  const wchar_t* file = L"DOVUZ32E.calls";
#endif
  doubles::AppendLine(doubles::CallsFile(g_self, file), std::string(line) + "\r\n");
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID /*reserved*/) {
  if (reason == DLL_PROCESS_ATTACH) g_self = instance;
  return TRUE;
}

#if defined(QUIVEL_DOUBLE_SENSOR)
// The shock sensor's library: status 7, protection on. The standard call, as the maker's other
// libraries use.
extern "C" __declspec(dllexport) BOOL WINAPI ShockproofGetShockStatus(DWORD* status) {
  Record("ShockproofGetShockStatus");
  if (status == nullptr) return FALSE;
  *status = 7;
  return TRUE;
}
// Present for the binding, never called by the service.
extern "C" __declspec(dllexport) BOOL WINAPI ShockproofControl(DWORD) {
  return FALSE;
}
extern "C" __declspec(dllexport) BOOL WINAPI ShockproofGetAccelerometerData(void*) {
  return FALSE;
}
extern "C" __declspec(dllexport) BOOL WINAPI ShockproofSetAutoDisable(DWORD) {
  return FALSE;
}
extern "C" __declspec(dllexport) BOOL WINAPI ShockproofGetAutoDisable(DWORD*) {
  return FALSE;
}
extern "C" __declspec(dllexport) BOOL WINAPI ShockproofInformPMevent(DWORD) {
  return FALSE;
}
extern "C" __declspec(dllexport) BOOL WINAPI ShockproofTaskComplete(DWORD) {
  return FALSE;
}
extern "C" __declspec(dllexport) BOOL WINAPI ShockproofGetVersion(DWORD*) {
  return FALSE;
}

#elif defined(QUIVEL_DOUBLE_PRPCUI)
// Intel's processor performance library: a C-convention version query (2.1, two-bit codes).
extern "C" __declspec(dllexport) DWORD __cdecl PRPC_QuerySMIVersion(DWORD* version) {
  Record("PRPC_QuerySMIVersion");
  if (version == nullptr) return 1;
  *version = 0x901;
  return 0;
}
extern "C" __declspec(dllexport) DWORD __cdecl PRPC_UpdateSettings() {
  Record("PRPC_UpdateSettings");
  return 0;
}

#else
// The firmware interface library: standard-call functions over caller-owned records.
extern "C" __declspec(dllexport) DWORD WINAPI SM_GetFANControlStatus(DWORD* record) {
  Record("SM_GetFANControlStatus");
  if (record == nullptr) return 1;
  record[0] = 2;
  return 0;
}
extern "C" __declspec(dllexport) DWORD WINAPI
    SM_GetLFMAndHFMRatioOfCpuFrequency(DWORD* low, DWORD* high) {
  Record("SM_GetLFMAndHFMRatioOfCpuFrequency");
  if (low == nullptr || high == nullptr) return 1;
  *low = 8;
  *high = 34;
  return 0;
}
extern "C" __declspec(dllexport) DWORD WINAPI SM_IsUEFI() {
  Record("SM_IsUEFI");
  return 1;
}
#endif
