// Whether the machine may stay awake with its lid closed, and the launch of the maker's sleep
// tool when it may not (or when the Quivel state runs out).
#pragma once

inline constexpr const char* kSleepToolFileName = "Lullstop.exe";

// True when the Quivel state is allowed; false (with the reason logged) when the machine is to
// sleep instead.
bool MayEnterQuivel();

// Starts the sleep tool from the install folder with "/Sleep"; neither waited for nor checked.
void LaunchSleep();
