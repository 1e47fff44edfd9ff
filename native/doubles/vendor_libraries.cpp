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
#elif defined(QUIVEL_DOUBLE_NVAPI)
  const wchar_t* file = L"nvapi.calls";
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

#elif defined(QUIVEL_DOUBLE_NVAPI)
// NVIDIA's library: one C-convention export that hands out C-convention functions by their
// interface ids (initialise, unload, the Optimus state: a discrete GPU in use).
namespace {
extern "C" int __cdecl NvInitialize() {
  Record("NvAPI_Initialize");
  return 0;
}
extern "C" int __cdecl NvUnload() {
  Record("NvAPI_Unload");
  return 0;
}
extern "C" int __cdecl NvOptimusState(DWORD* first, DWORD* second) {
  Record("OptimusState");
  if (first == nullptr || second == nullptr) return -1;
  *first = 0;
  *second = 1;
  return 0;
}
}  // namespace
extern "C" __declspec(dllexport) void* __cdecl nvapi_QueryInterface(DWORD interfaceId) {
  switch (interfaceId) {
    case 0x0150E828:
      return reinterpret_cast<void*>(&NvInitialize);
    case 0xD22BDD7E:
      return reinterpret_cast<void*>(&NvUnload);
    case 0x1EFC3957:
      return reinterpret_cast<void*>(&NvOptimusState);
    default:
      return nullptr;
  }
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
