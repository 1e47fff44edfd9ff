// The audio endpoints the engine has muted, kept in the registry while the Quivel state lasts.
// Windows keeps an endpoint's mute switch across restarts, so a service that ends during the
// state (shutdown, crash) would otherwise leave them muted for good: the next start unmutes the
// recorded endpoints that are still muted, and no other.
#pragma once

#include <string>
#include <vector>

// Under HKEY_LOCAL_MACHINE, in the 64-bit view; a REG_MULTI_SZ of endpoint id strings. Kept
// apart from the settings key, whose changes the engine watches.
inline constexpr const char* kQuivelStateKey = "SOFTWARE\\Varnel\\Quivel\\State";
inline constexpr const char* kMutedEndpointsValue = "MutedEndpoints";

// Replaces the record with `ids`; an empty list removes it. False when it cannot be written.
bool SaveMutedEndpoints(const std::vector<std::string>& ids);
// The recorded ids; empty when there is no record.
std::vector<std::string> LoadMutedEndpoints();
// Unmutes the recorded endpoints that are still muted and removes the record. The calling thread
// must have initialised COM.
void RestoreRecordedEndpoints();
