// The Quivel configuration: whether this machine supports the Quivel state, the driver's
// enabled and active bits, and the lid-close operations of the engine.
#pragma once

#include <optional>

#include "win/types.h"

// The power-management driver's Quivel word.
inline constexpr win::DWORD kQuivelWordEnabled = 1u << 0;
inline constexpr win::DWORD kQuivelWordActive = 1u << 7;
inline constexpr win::DWORD kQuivelWordAvailable = 1u << 8;
inline constexpr win::DWORD kQuivelWordControlMask = 7u << 28;
inline constexpr win::DWORD kQuivelWordControl = 1u << 28;
inline constexpr win::DWORD kQuivelWordError = 1u << 31;
inline constexpr win::DWORD kIoctlReadQuivelWord = 0x22269C;
inline constexpr win::DWORD kIoctlWriteQuivelWord = 0x2226A0;

// Whether a driver word read says the Quivel control is there.
bool QuivelWordSupported(win::DWORD word);
// The write request that sets `bit` (kQuivelWordEnabled or kQuivelWordActive) to `on` while
// keeping the other of the two bits as read; nothing when the word already holds it.
std::optional<win::DWORD> QuivelWordRequest(win::DWORD wordRead, win::DWORD bit, bool on);

// The active power scheme's lid-close action: true when it is 0 (do nothing) for AC and for DC;
// SetActiveLidAction writes `value` for both and re-applies the scheme (false when nothing was
// written or a write failed).
bool IsLidActionDoNothing();
bool SetActiveLidAction(win::DWORD value);
// "Cannot change AC settings of Lid close action" (or DC) in the service log.
void LogLidActionNotWritten(bool ac);
// Whether the active scheme holds `value` for AC and for DC (an entry that cannot be read counts
// as 0, as above).
bool ActiveLidActionHolds(win::DWORD value);
// Removal of the product: in every scheme, each power line that still holds `installed` (the
// value the installation and the feature write) is given `removed`; a line holding anything else
// is the user's own choice and stays. The active scheme is applied again.
void ReplaceLidAction(win::DWORD installed, win::DWORD removed);

class CQuivelConfig {
 public:
  CQuivelConfig() = default;
  virtual ~CQuivelConfig() = default;
  CQuivelConfig(const CQuivelConfig&) = delete;
  CQuivelConfig& operator=(const CQuivelConfig&) = delete;

  virtual bool IsSupported() const = 0;
  virtual bool CanOperate() = 0;
  virtual bool SetDriverEnabled(bool enabled) = 0;
  virtual bool SetDriverActive(bool active) = 0;
  virtual void SetEnabled(bool enabled) = 0;
};

class CQuivelConfigTypeRW : public CQuivelConfig {
 public:
  CQuivelConfigTypeRW();

  bool IsSupported() const override { return supported_ != 0; }
  bool CanOperate() override;
  bool SetDriverEnabled(bool enabled) override;
  bool SetDriverActive(bool active) override;
  void SetEnabled(bool enabled) override;

 private:
  bool SetDriverBit(win::DWORD bit, bool on);

  win::DWORD supported_ = 0;
};
