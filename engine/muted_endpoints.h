// The audio endpoints the engine has muted, kept in the registry while the Quivel state lasts.
// Windows keeps an endpoint's mute switch across restarts, so a service that ends during the
// state (shutdown, crash) would otherwise leave them muted for good: the next start unmutes the
// recorded endpoints that are still muted, and no other.
#pragma once

#include <string>
#include <vector>

#include "engine/state_record.h"

// A list of endpoint id strings in the state key.
inline constexpr const char* kMutedEndpointsValue = "MutedEndpoints";

// Replaces the record with `ids`; an empty list removes it. False when it cannot be written.
bool SaveMutedEndpoints(const std::vector<std::string>& ids);
// The recorded ids; empty when there is no record.
std::vector<std::string> LoadMutedEndpoints();
// Unmutes the recorded endpoints that are still muted and removes the record. The calling thread
// must have initialised COM.
void RestoreRecordedEndpoints();
