/*
 * Decides whether processor and graphics turbo are active, how large they are in percent, and
 * tells the power driver to switch turbo on or off. The factory at the end picks the
 * implementation from the session and the firmware's answer about the processor. The answers
 * combine the driver's thermal word, the active power scheme, firmware frequency ratios and the
 * Intel graphics COM control. The Sandy Bridge class reads its fixed ratios and the graphics
 * feature once, at construction, while thermal state, scheme and power line are read again on each
 * question. A source that does not answer generally counts as turbo being off or as 0 percent.
 */
#include "kelvo/intel_turbo_boost.h"

#include <array>
#include <cstring>

#include "kelvo/config_keys.h"
#include "kelvo/kelvo_ctrl.h"
#include "kelvo/vendor_ext_dlls.h"
#include "kelvo/zentra_pm_drv.h"
#include "powersettings/advanced_settings.h"
#include "win/power.h"
#include "win/process.h"
#include "win/vendor.h"
#include "win/wmi.h"

namespace {

constexpr win::DWORD kAllContexts = 0x17;  // in-process, handler, local and remote servers
constexpr win::DWORD kPanelDeviceType = 2;
constexpr win::DWORD kInactiveDisplay = 1;
// This and the next are byte offsets into the block, not word indexes: two neighbouring 4-byte
// words.
constexpr std::size_t kFeatureWord = 144;
constexpr std::size_t kFeatureOnWord = 148;

// Windows reports 0 for battery, 1 for mains and 255 for unknown, so an unknown line counts as
// mains.
bool OnMains() {
  win::SYSTEM_POWER_STATUS status;
  win::GetSystemPowerStatus(&status);
  return status.ACLineStatus != 0;
}

// The thermal state word; nullopt when the driver does not answer.
std::optional<win::DWORD> ThermalState() {
  win::DWORD state = 0;
  if (DriverQuery(kZpmQueryThermal, 0, &state) == win::FALSE) return std::nullopt;
  return state;
}

// The active scheme's maximum processor throttle for the present power line.
win::DWORD ActiveMaximumThrottle() {
  // A new settings object for each call, pointed at the active scheme before reading, so a change
  // of scheme or power line shows up at the next call.
  CAdvancedSettings settings;
  settings.SetSchemeToActive();
  CRegularValuePowerSetting& maximum = settings.GetProcessor().cpuSpeed.maximumThrottle();
  return (OnMains() ? maximum.GetACItem() : maximum.GetDCItem())->GetValue();
}

// Whole percent, cut off rather than rounded: 35 over 24 gives 145. A base of 0, as when the ratio
// is not known, gives 0 instead of a division by zero.
win::DWORD Percent(win::DWORD value, win::DWORD base) {
  if (base == 0) return 0;
  return static_cast<win::DWORD>(static_cast<double>(value) / static_cast<double>(base) * 100.0);
}

// A request block for the power data: words 0 and 1 are its kind, word 3 the display.
std::array<win::BYTE, win::kIntelGraphicsBlockBytes> RequestBlock(win::DWORD display) {
  // Starts zeroed, so bytes 8 to 11 and everything from byte 16 on are sent as 0.
  std::array<win::BYTE, win::kIntelGraphicsBlockBytes> block{};
  const win::DWORD kind = 2;
  const win::DWORD version = 4;
  std::memcpy(block.data(), &kind, 4);
  std::memcpy(block.data() + 4, &version, 4);
  std::memcpy(block.data() + 12, &display, 4);
  return block;
}

win::DWORD WordAt(const std::array<win::BYTE, win::kIntelGraphicsBlockBytes>& block,
                  std::size_t offset) {
  win::DWORD value = 0;
  std::memcpy(&value, block.data() + offset, 4);
  return value;
}

win::ComPtr<win::IIntelGraphicsControl> CreateControl(win::DWORD contexts) {
  win::ComPtr<win::IIntelGraphicsControl> control;
  if (win::FAILED(win::CoCreateInstance(win::CLSID_IntelGraphicsControl, nullptr, contexts,
                                        win::IID_IIntelGraphicsControl,
                                        reinterpret_cast<void**>(control.Put())))) {
    // Cleared on failure, so that callers need to test for nothing but null.
    control.Reset();
  }
  return control;
}

// The identifier of the built-in panel: the first active display of device type 2 on
// "\\.\Display1", else on "\\.\Display2".
std::optional<win::DWORD> FindPanel(win::IIntelGraphicsControl& control) {
  for (const char* device : {"\\\\.\\Display1", "\\\\.\\Display2"}) {
    for (win::DWORD index = 0; index < 4; ++index) {
      win::DWORD id = 0;
      win::DWORD type = 0;
      win::DWORD status = 0;
      // A failed index is skipped rather than ending the search, as a later one may still hold the
      // panel.
      if (win::FAILED(control.EnumDisplay(device, index, &id, &type, &status))) continue;
      if (type == kPanelDeviceType && status != kInactiveDisplay) return id;
    }
  }
  return std::nullopt;
}

}  // namespace

// ---- Graphics checks ---------------------------------------------------------------------------

bool CNVIDIAOptimus::IsOptimusActive() {
  CKelvoExtDllNvapi& nvapi = GetNvapiBinding();
  const auto state = reinterpret_cast<win::NvapiPairFn>(nvapi.Function(win::kNvapiOptimusStateId));
  if (state == nullptr) return false;
  win::DWORD first = 0;
  win::DWORD second = 0;
  // Three conditions must hold: the function exists, the call succeeds and the second word is
  // exactly 1. The first word is not used.
  return state(&first, &second) == win::kNvapiOk && second == 1;
}

win::DWORD CIntelGraphicsPowerSettings::QueryIntelGraphicsFeature() {
  // Every thread that uses COM initialises it itself; a thread that already has it keeps it.
  win::ScopedComInit com;
  auto control = CreateControl(kAllContexts);
  if (!control) return 0;
  auto block = RequestBlock(0);
  // Preset to 1, so a call that succeeds without writing the error word still counts as failed.
  win::DWORD error = 1;
  if (win::FAILED(control->QueryData(win::kIntelGraphicsPowerData, win::kIntelGraphicsBlockBytes,
                                     block.data(), &error)) ||
      error != 0) {
    return 0;
  }
  // 0 means either that the feature word is 0 or that the query failed; callers cannot tell the
  // two apart.
  return WordAt(block, kFeatureWord);
}

bool CIntelGraphicsPowerSettings::IsIntelGraphicsFeatureEnabled() {
  // In NLS mode the answer is yes without asking the graphics control at all.
  if (IsNlsMode() != 0) return true;
  // Declared before the control, so that the interface is released before this COM scope ends.
  win::ScopedComInit com;
  auto control = CreateControl(win::CLSCTX_INPROC_SERVER | win::CLSCTX_LOCAL_SERVER);
  if (!control) return false;
  const auto panel = FindPanel(*control.Get());
  if (!panel) return false;
  auto block = RequestBlock(*panel);
  win::DWORD error = 1;
  if (win::FAILED(control->QueryData(win::kIntelGraphicsPowerData, win::kIntelGraphicsBlockBytes,
                                     block.data(), &error))) {
    return false;
  }
  // Both words must be non-zero: the feature word alone is not enough here, unlike in
  // QueryIntelGraphicsFeature.
  return error == 0 && WordAt(block, kFeatureWord) != 0 && WordAt(block, kFeatureOnWord) != 0;
}

// ---- Westmere and earlier ----------------------------------------------------------------------

bool CWestmereOrEarlierTurboBoost::IsCpuTurboActive() {
  // Each check can only rule turbo out, until the driver's available bit lets the off bit decide.
  // A maximum throttle of 99 is already enough for a no.
  if (!CIntelGraphicsPowerSettings::IsIntelGraphicsFeatureEnabled()) return false;
  if (ActiveMaximumThrottle() != 100) return false;
  if (ctrl_.thermalModeCount() == 0) return false;
  const auto state = ThermalState();
  if (!state) return false;
  if ((*state & kThermalTurboAvailable) != 0) return (*state & kThermalTurboOff) == 0;
  // The product's own scheme record would decide; this system keeps none.
  const win::LONG id = ctrl_.GetActiveSchemeId();
  // The id is tested for -1 before the cast, which would turn it into a huge valid-looking number.
  // The refresh has to come before the lookup below.
  if (id == -1 || ctrl_.RefreshSchemeRecord(static_cast<win::DWORD>(id)) == 0) return false;
  return ctrl_.FindSchemeRecord(static_cast<win::DWORD>(id)) != nullptr;
}

// ---- Sandy Bridge and later --------------------------------------------------------------------

CSandyBridgeTurboBoost::CSandyBridgeTurboBoost(CKelvoCtrl& ctrl)
    : CIntelTurboBoost(ctrl), firmware_(std::make_unique<CKelvoExtDllOlpwr>(ctrl.installFolder())) {
  // The firmware calls fill locals first, so an unavailable function leaves the members at their
  // initial values.
  win::DWORD lfm = 0;
  win::DWORD hfm = 0;
  if (firmware_->CallPair("SM_GetLFMAndHFMRatioOfCpuFrequency", &lfm, &hfm) !=
      kFirmwareUnavailable) {
    hfmRatio_ = hfm;
  }
  win::DWORD turbo = 0;
  if (firmware_->CallValue("SM_GetMaxTurboRatioOfCpuFrequency", &turbo) != kFirmwareUnavailable) {
    maxTurboRatio_ = turbo;
  }
  win::DWORD rp0 = 0;
  win::DWORD rp1 = 0;
  if (firmware_->CallPair("SM_GetRP0AndRP1OfGpuFrequency", &rp0, &rp1) != kFirmwareUnavailable) {
    rp0_ = rp0;
    rp1_ = rp1;
  }
  // Asked once here and kept for the object's life; a feature word of 0 and a failed query both
  // set the flag.
  graphicsQueryFailed_ = CIntelGraphicsPowerSettings::QueryIntelGraphicsFeature() == 0 ? 1 : 0;
}

// Applies just to BIOS build "8B" running on battery; on mains nothing is blocked. There a failed
// graphics query blocks both kinds of turbo, while active Optimus blocks only the caller that asks
// for it, which is the processor check.
bool CSandyBridgeTurboBoost::BlockedOnBattery(bool askOptimus) const {
  if (ReadBiosBuildId() != "8B" || OnMains()) return false;
  if (graphicsQueryFailed_ != 0) return true;
  return askOptimus && CNVIDIAOptimus::IsOptimusActive();
}

bool CSandyBridgeTurboBoost::IsCpuTurboActive() {
  if (BlockedOnBattery(true)) return false;
  const auto state = ThermalState();
  if (!state || (*state & kThermalTurboOff) != 0) return false;
  // Equal ratios leave no room above the normal maximum: with both at 24, turbo counts as inactive
  // even at full throttle.
  return ActiveMaximumThrottle() == 100 && maxTurboRatio_ != hfmRatio_;
}

bool CSandyBridgeTurboBoost::IsGfxTurboActive() {
  if (BlockedOnBattery(false)) return false;
  const auto state = ThermalState();
  if (!state || (*state & kThermalTurboOff) != 0) return false;
  CAdvancedSettings settings;
  settings.SetSchemeToActive();
  CRegularIndexPowerSetting& plan = settings.GetGfxPowerSettings().powerPlan;
  // Index 0 of the graphics power plan, taken for the present power line, means no graphics turbo;
  // any other index allows it.
  return (OnMains() ? plan.GetACItem() : plan.GetDCItem())->GetIndex() != 0;
}

win::DWORD CSandyBridgeTurboBoost::GetCpuTurboPercent() {
  return Percent(maxTurboRatio_, hfmRatio_);
}

win::DWORD CSandyBridgeTurboBoost::GetGfxTurboPercent() {
  return Percent(rp0_, rp1_);
}

// Read from the firmware on each call and measured against the same base as GetCpuTurboPercent, so
// the two can be compared directly. An unavailable function reads as 0 percent.
win::DWORD CSandyBridgeTurboBoost::GetCurrentCpuPercent() {
  win::DWORD ratio = 0;
  if (firmware_->CallValue("SM_GetCurrentRatioOfCpuFrequency", &ratio) == kFirmwareUnavailable) {
    ratio = 0;
  }
  return Percent(ratio, hfmRatio_);
}

win::DWORD CSandyBridgeTurboBoost::GetCurrentGfxPercent() {
  win::DWORD ratio = 0;
  if (firmware_->CallValue("SM_GetCurrentRatioOfGpuFrequency", &ratio) == kFirmwareUnavailable) {
    ratio = 0;
  }
  return Percent(ratio, rp1_);
}

// Builds the command from the driver's present state, so that switching turbo keeps the configured
// modes and the mode bit. If either query fails nothing is sent, as the command would otherwise
// overwrite settings it does not know.
void CSandyBridgeTurboBoost::SendTurboCommand(bool off) {
  win::DWORD modes = 0;
  win::DWORD state = 0;
  if (DriverQuery(kZpmQueryCapability, kZpmConfiguredModesWord, &modes) == win::FALSE ||
      DriverQuery(kZpmQueryThermal, 0, &state) == win::FALSE) {
    return;
  }
  // Only the low 16 bits are taken over, so no upper bit of the answer can pass for a flag. Modes
  // 0x30005 with the mode bit set give 0x50005 for off and 0x40005 for on.
  win::DWORD command = modes & 0xFFFF;
  if ((state & kThermalModeBit) != 0) command |= 1u << 18;
  if (off) command |= 1u << 16;
  win::DWORD answer = 0;
  DriverQuery(kZpmSetThermalModes, command, &answer);
}

// ---- Factory -----------------------------------------------------------------------------------

std::unique_ptr<CIntelTurboBoost> CreateTurboBoost(CKelvoCtrl& ctrl) {
  // Session 0 is where Windows runs services, apart from any user's desktop; it is settled before
  // any firmware is loaded.
  if (win::GetCurrentSessionId() == 0) return std::make_unique<CInvalidTurboBoost>(ctrl);
  // Serves this one question; the Sandy Bridge object opens a binding of its own.
  CKelvoExtDllOlpwr firmware(ctrl.installFolder());
  win::DWORD architecture = kTurboNoControl;
  if (firmware.CallValue("SM_GetIntelCpuArchitecture", &architecture) != kFirmwareUnavailable &&
      architecture == kTurboSandyBridgeOrLater) {
    return std::make_unique<CSandyBridgeTurboBoost>(ctrl);
  }
  // Also the fallback when the firmware cannot name the architecture or gives any other value.
  return std::make_unique<CWestmereOrEarlierTurboBoost>(ctrl);
}
