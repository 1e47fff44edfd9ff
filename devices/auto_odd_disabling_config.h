// Whether the product may offer to switch the bay optical drive off by itself: the four
// conditions gathered when the Kelvo control initialises, and the power-management driver's
// information words that other parts read later.
#pragma once

#include <array>

#include "win/types.h"

// The driver's information words, one set per process, kept for its life.
struct CIPMInfo {
  // Answer to the information request; 0x100 marks a swappable bay, 0x8 is read by the
  // brightness changer selection.
  win::DWORD informationWord = 0;
  // The input of the bay-record request (8) and its 32-byte answer: byte 1 bit 0x4 offers
  // automatic disabling, byte 1 bit 0x1 makes the bay check look at the drive.
  win::DWORD queryInput = 0;
  std::array<win::BYTE, 32> queryReply{};

  static CIPMInfo& Instance();
};

inline constexpr win::DWORD kIpmSwappableBay = 0x100;
inline constexpr win::DWORD kIpmBrightnessLevels = 0x8;
inline constexpr win::BYTE kBayReplyAutoDisable = 0x4;
inline constexpr win::BYTE kBayReplyConsultDrive = 0x1;

class CAutoOddDisablingConfig {
 public:
  CAutoOddDisablingConfig() = default;
  virtual ~CAutoOddDisablingConfig() = default;
  CAutoOddDisablingConfig(const CAutoOddDisablingConfig&) = delete;
  CAutoOddDisablingConfig& operator=(const CAutoOddDisablingConfig&) = delete;

  // Fills the information word and the bay record and sets driverCapable; the NLS flag.
  win::DWORD Init();
  // imageComplete: Windows setup has finished.
  void ReadImageState();
  // bayReady; the NLS flag.
  win::DWORD CheckBayDrive();

  // All four conditions hold.
  bool Available() const {
    return driverCapable != 0 && serviceCapable != 0 && imageComplete != 0 && bayReady != 0;
  }

  win::DWORD driverCapable = 0;
  win::DWORD serviceCapable = 0;  // set by the Kelvo control
  win::DWORD imageComplete = 0;
  win::DWORD bayReady = 0;
};
