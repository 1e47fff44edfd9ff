// Call contracts of the vendor pieces the Kelvo control reaches besides the firmware library:
// Intel's processor performance library "PRPCUI.DLL", the maker's thermal library "ATM.DLL",
// NVIDIA's "nvapi.dll" (functions found by interface id through its one export), the LCD
// driver "\\.\LCD" and the Intel graphics driver's COM server.
#pragma once

#include "win/powrprof.h"
#include "win/types.h"
#include "win/wmi.h"

namespace win {

// ---- "PRPCUI.DLL" ------------------------------------------------------------------------------
inline constexpr const char* kPrpcLibrary = "PRPCUI.DLL";
inline constexpr const char* kPrpcKey = "SOFTWARE\\INTEL\\PRPC";
// PRPC_QuerySMIVersion (C calling convention): 0 and the version on success.
using PrpcQuerySmiVersionFn = DWORD (*)(DWORD* version);
// PRPC_UpdateSettings: non-zero when the library could not apply "SystemPrefs".
using PrpcUpdateSettingsFn = DWORD (*)();

// ---- "ATM.DLL" ---------------------------------------------------------------------------------
inline constexpr const char* kAtmLibrary = "ATM.DLL";
// ATM_Start (0: the feature runs), ATM_EnableFeature, ATM_DisableFeature.
using AtmCallFn = DWORD(QV_WINAPI*)();

// ---- "nvapi.dll" -------------------------------------------------------------------------------
inline constexpr const char* kNvapiLibrary = "nvapi.dll";
// The one export: the function behind an interface id, or null.
inline constexpr const char* kNvapiQueryInterface = "nvapi_QueryInterface";
using NvapiQueryInterfaceFn = void* (*)(DWORD interfaceId);
// Results: 0 success, negative failures.
using NvapiStatus = int;
inline constexpr NvapiStatus kNvapiOk = 0;
inline constexpr NvapiStatus kNvapiError = -1;
inline constexpr NvapiStatus kNvapiNoNvidiaGpu = -6;
inline constexpr DWORD kNvapiInitializeId = 0x0150E828;  // () -> status
inline constexpr DWORD kNvapiUnloadId = 0xD22BDD7E;      // () -> status
// Two 32-bit outputs; the second is 1 while the Optimus discrete GPU is in use.
inline constexpr DWORD kNvapiOptimusStateId = 0x1EFC3957;
// A record of two 32-bit words: version 0x10008, then 1 when airplane mode is on.
inline constexpr DWORD kNvapiAirplaneModeId = 0xF4C863AC;
inline constexpr DWORD kNvapiAirplaneRecordVersion = 0x10008;
using NvapiCallFn = NvapiStatus (*)();
using NvapiPairFn = NvapiStatus (*)(DWORD* first, DWORD* second);
using NvapiRecordFn = NvapiStatus (*)(DWORD* record);

// ---- "\\.\LCD" ---------------------------------------------------------------------------------
inline constexpr const char* kLcdDevice = "\\\\.\\LCD";
// One byte per level (percentages) out; the current AC and DC levels out (flags, AC, DC: 3
// bytes); a level to set in (flags, AC, DC).
inline constexpr DWORD IOCTL_VIDEO_QUERY_SUPPORTED_BRIGHTNESS = 0x230494;
inline constexpr DWORD IOCTL_VIDEO_QUERY_DISPLAY_BRIGHTNESS = 0x230498;
inline constexpr DWORD IOCTL_VIDEO_SET_DISPLAY_BRIGHTNESS = 0x23049C;

// ---- The Intel graphics driver's COM server ----------------------------------------------------
// {7160A13D-73DA-4CEA-95B9-37356478588A}
inline constexpr GUID CLSID_IntelGraphicsControl{
    0x7160A13D, 0x73DA, 0x4CEA, {0x95, 0xB9, 0x37, 0x35, 0x64, 0x78, 0x58, 0x8A}};
// {F932C038-6484-45CA-8FA1-7C8C279F7AEE}
inline constexpr GUID IID_IIntelGraphicsControl{
    0xF932C038, 0x6484, 0x45CA, {0x8F, 0xA1, 0x7C, 0x8C, 0x27, 0x9F, 0x7A, 0xEE}};
// The data block of the power feature: {9EE756C6-4D97-4B5D-BB93-B854E727A674}
inline constexpr GUID kIntelGraphicsPowerData{
    0x9EE756C6, 0x4D97, 0x4B5D, {0xBB, 0x93, 0xB8, 0x54, 0xE7, 0x27, 0xA6, 0x74}};
inline constexpr DWORD kIntelGraphicsBlockBytes = 160;

// The two methods of the driver's interface this system calls: method 12 and method 43 of its
// table (the three base methods counted as 0 to 2).
class IIntelGraphicsControl : public IUnknown {
 public:
  // Display `index` of `deviceName` ("\\.\Display1"): its identifier, device type and status.
  virtual HRESULT EnumDisplay(const char* deviceName, DWORD index, DWORD* id, DWORD* type,
                              DWORD* status) = 0;
  // Fills `block` (`size` bytes, a request the caller has set up) with the data of `dataId`;
  // `error` is 0 when the driver answered.
  virtual HRESULT QueryData(const GUID& dataId, DWORD size, BYTE* block, DWORD* error) = 0;
};
inline constexpr int kIntelGraphicsEnumDisplaySlot = 12;
inline constexpr int kIntelGraphicsQueryDataSlot = 43;

}  // namespace win
