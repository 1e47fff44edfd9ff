// What the machine's power system can do, as CallNtPowerInformation(SystemPowerCapabilities)
// reports it (POWRPROF.DLL, see win/powrprof.h for the level).
#pragma once

#include <cstddef>

#include "win/powrprof.h"
#include "win/types.h"

namespace win {

// SYSTEM_POWER_CAPABILITIES is 76 bytes; the flags used here are single bytes at these offsets.
inline constexpr std::size_t kSystemPowerCapabilitiesSize = 76;
inline constexpr std::size_t kPowerCapsLidPresent = 2;
inline constexpr std::size_t kPowerCapsSystemS3 = 5;
inline constexpr std::size_t kPowerCapsSystemS4 = 6;
inline constexpr std::size_t kPowerCapsSystemS5 = 7;
inline constexpr std::size_t kPowerCapsAoAc = 20;  // connected (modern) standby

}  // namespace win
