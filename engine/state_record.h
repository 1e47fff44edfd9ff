// Records the engine keeps of what it changed on the machine, so that a start after a run that
// ended early (a crash, a stop, a power loss) can put it right. They live under HKEY_LOCAL_MACHINE
// in the 64-bit view, apart from the settings key (whose changes the engine watches): a key the
// registry keeps across a boot, which the installer lets the service's account write and users
// only read.
#pragma once

#include <string>
#include <vector>

inline constexpr const char* kQuivelStateKey = "SOFTWARE\\Varnel\\Quivel\\State";

// Replaces the list `value` (a REG_MULTI_SZ) with `items`; an empty list removes it. False when it
// cannot be written.
bool SaveStateList(const char* value, const std::vector<std::string>& items);
// The list; empty when there is none.
std::vector<std::string> LoadStateList(const char* value);
