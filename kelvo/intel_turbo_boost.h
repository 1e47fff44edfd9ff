// Intel turbo boost: whether CPU and graphics turbo are in effect, how far above base frequency
// the processor may run, and the switch per power line. One object per processor generation;
// inside the service (session 0) an object without any turbo control. Two graphics checks feed
// its decisions: an NVIDIA Optimus discrete GPU in use, and the Intel graphics driver's power
// feature.
#pragma once

#include <memory>

#include "kelvo/kelvo_ext_dll_olpwr.h"
#include "win/types.h"

class CKelvoCtrl;

inline constexpr win::DWORD kTurboWestmereOrEarlier = 0;
inline constexpr win::DWORD kTurboSandyBridgeOrLater = 1;
inline constexpr win::DWORD kTurboNoControl = 2;

// Bits of the driver's thermal state word.
inline constexpr win::DWORD kThermalTurboAvailable = 0x01000000;  // bit 24
inline constexpr win::DWORD kThermalTurboOff = 0x02000000;        // bit 25
inline constexpr win::DWORD kThermalModeBit = 0x10000000;         // bit 28

class CIntelTurboBoost {
 public:
  explicit CIntelTurboBoost(CKelvoCtrl& ctrl) : ctrl_(ctrl) {}
  CIntelTurboBoost(const CIntelTurboBoost&) = delete;
  CIntelTurboBoost& operator=(const CIntelTurboBoost&) = delete;

  virtual win::DWORD GetArchitecture() = 0;
  virtual bool IsCpuTurboActive() = 0;
  virtual bool IsGfxTurboActive() = 0;
  // Percentages of the base ratio, truncated; 0 when the base ratio is 0.
  virtual win::DWORD GetCpuTurboPercent() = 0;
  virtual win::DWORD GetGfxTurboPercent() = 0;
  virtual win::DWORD GetCurrentCpuPercent() = 0;
  virtual win::DWORD GetCurrentGfxPercent() = 0;
  virtual void EnableTurbo() = 0;
  virtual void DisableTurbo() = 0;
  virtual ~CIntelTurboBoost() = default;

 protected:
  CKelvoCtrl& ctrl_;
};

class CWestmereOrEarlierTurboBoost : public CIntelTurboBoost {
 public:
  using CIntelTurboBoost::CIntelTurboBoost;
  win::DWORD GetArchitecture() override { return kTurboWestmereOrEarlier; }
  bool IsCpuTurboActive() override;
  bool IsGfxTurboActive() override { return false; }
  win::DWORD GetCpuTurboPercent() override { return 0; }
  win::DWORD GetGfxTurboPercent() override { return 0; }
  win::DWORD GetCurrentCpuPercent() override { return 0; }
  win::DWORD GetCurrentGfxPercent() override { return 0; }
  void EnableTurbo() override {}
  void DisableTurbo() override {}
};

class CSandyBridgeTurboBoost : public CIntelTurboBoost {
 public:
  // Reads the ratios through the firmware library of the install folder.
  explicit CSandyBridgeTurboBoost(CKelvoCtrl& ctrl);
  win::DWORD GetArchitecture() override { return kTurboSandyBridgeOrLater; }
  bool IsCpuTurboActive() override;
  bool IsGfxTurboActive() override;
  win::DWORD GetCpuTurboPercent() override;
  win::DWORD GetGfxTurboPercent() override;
  win::DWORD GetCurrentCpuPercent() override;
  win::DWORD GetCurrentGfxPercent() override;
  void EnableTurbo() override { SendTurboCommand(false); }
  void DisableTurbo() override { SendTurboCommand(true); }

  win::DWORD hfmRatio() const { return hfmRatio_; }
  win::DWORD maxTurboRatio() const { return maxTurboRatio_; }
  win::DWORD rp1() const { return rp1_; }
  win::DWORD rp0() const { return rp0_; }
  win::DWORD graphicsQueryFailed() const { return graphicsQueryFailed_; }

 private:
  void SendTurboCommand(bool off);
  // The "8B" machine on battery whose graphics rule out turbo.
  bool BlockedOnBattery(bool askOptimus) const;

  std::unique_ptr<CKelvoExtDllOlpwr> firmware_;
  win::DWORD hfmRatio_ = 0;
  win::DWORD maxTurboRatio_ = 0;
  win::DWORD rp1_ = 0;
  win::DWORD rp0_ = 0;
  win::DWORD graphicsQueryFailed_ = 0;
};

class CInvalidTurboBoost : public CIntelTurboBoost {
 public:
  using CIntelTurboBoost::CIntelTurboBoost;
  win::DWORD GetArchitecture() override { return kTurboNoControl; }
  bool IsCpuTurboActive() override { return false; }
  bool IsGfxTurboActive() override { return false; }
  win::DWORD GetCpuTurboPercent() override { return 0; }
  win::DWORD GetGfxTurboPercent() override { return 0; }
  win::DWORD GetCurrentCpuPercent() override { return 0; }
  win::DWORD GetCurrentGfxPercent() override { return 0; }
  void EnableTurbo() override {}
  void DisableTurbo() override {}
};

// Session 0 (the service): no turbo control. Otherwise the generation the firmware library
// reports: 1 the newer model, anything else (or no library) the older one.
std::unique_ptr<CIntelTurboBoost> CreateTurboBoost(CKelvoCtrl& ctrl);

class CNVIDIAOptimus {
 public:
  virtual ~CNVIDIAOptimus() = default;
  // NVAPI is available and reports the discrete GPU in use.
  static bool IsOptimusActive();
};

class CIntelGraphicsPowerSettings {
 public:
  virtual ~CIntelGraphicsPowerSettings() = default;
  // The feature word (byte 144 of the power data block); 0 on any failure.
  static win::DWORD QueryIntelGraphicsFeature();
  // In NLS mode always; otherwise the panel's power feature exists and is switched on.
  static bool IsIntelGraphicsFeatureEnabled();
};
