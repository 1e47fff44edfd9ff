// The power-management driver "\\.\ZentraPmDrv": one request per call (the device is opened
// and closed around each), its control codes, and the probe of its thermal-mode control.
#pragma once

#include "win/types.h"

// Control codes of the driver (buffered, any access, device type 0x22).
inline constexpr win::DWORD kZpmQueryCapability = 0x2224A8;  // input 0, 1, 2 or 4
inline constexpr win::DWORD kZpmQueryThermal = 0x2224AC;     // input 0 or a mode pair
inline constexpr win::DWORD kZpmSetThermalModes = 0x2224B0;
inline constexpr win::DWORD kZpmQueryInformation = 0x222540;
inline constexpr win::DWORD kZpmQueryBayRecord = 0x222544;  // input 8, 32-byte answer
inline constexpr win::DWORD kZpmQueryC4Capability = 0x222554;
inline constexpr win::DWORD kZpmQueryC4State = 0x222558;
inline constexpr win::DWORD kZpmSetC4State = 0x22255C;
inline constexpr win::DWORD kZpmQueryOption = 0x22259C;
inline constexpr win::DWORD kZpmQueryFeature = 0x2225B4;  // input 0x10000
inline constexpr win::DWORD kZpmQueryIsct = 0x222670;
inline constexpr win::DWORD kZpmQueryIffs = 0x222678;
inline constexpr win::DWORD kZpmQueryQuivel = 0x22269C;
inline constexpr win::DWORD kZpmSetQuivel = 0x2226A0;

// Inputs of kZpmQueryCapability.
inline constexpr win::DWORD kZpmCapabilityWord = 0;
inline constexpr win::DWORD kZpmModeCountWord = 1;
inline constexpr win::DWORD kZpmConfiguredModesWord = 2;
inline constexpr win::DWORD kZpmExtendedCapabilityWord = 4;
inline constexpr win::DWORD kZpmBayRecordInput = 8;
inline constexpr win::DWORD kZpmFeatureInput = 0x10000;
inline constexpr win::DWORD kZpmBayRecordSize = 32;

// One request with a 4-byte input and a 4-byte answer. The answer reaches `output` only when
// the request succeeded with exactly 4 bytes; a shorter answer still reports success and leaves
// `output` as it was. Nonzero on success; 0 at once for a null `output`, or when the device
// cannot be opened.
win::BOOL DriverQuery(win::DWORD code, win::DWORD input, win::DWORD* output);

// The bay-record request: 4 bytes from `input`, up to 32 bytes into `output`. 0 when either
// pointer is null or the device cannot be opened; otherwise the request's result.
win::BOOL DriverQuery32(const void* input, void* output);

// Number of thermal mode pairs the driver answers, 0 to 4, probed in the order (1,1), (0,0),
// (0,1), (1,0) up to the first one that is missing.
win::DWORD CountThermalModes();

// Whether the driver offers thermal-mode control, probed once at construction.
class CKelvoZentraPMDrv {
 public:
  CKelvoZentraPMDrv();
  virtual ~CKelvoZentraPMDrv();
  CKelvoZentraPMDrv(const CKelvoZentraPMDrv&) = delete;
  CKelvoZentraPMDrv& operator=(const CKelvoZentraPMDrv&) = delete;

  win::DWORD Present() const { return present_; }
  win::DWORD Bit1Flag() const { return bit1Flag_; }
  win::DWORD ThermalModeCount() const { return thermalModeCount_; }
  win::DWORD ExtendedFlag() const { return extendedFlag_; }

 private:
  win::DWORD present_ = 0;
  win::DWORD bit1Flag_ = 0;
  win::DWORD thermalModeCount_ = 0;
  win::DWORD extendedFlag_ = 0;
};
