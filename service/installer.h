// Installation, removal, start and stop of the service "Varnel Quivel" and of the kernel driver
// service "Quivel" that ships beside the program. Every step reports to the service log.
#pragma once

inline constexpr const char* kQuivelServiceName = "Varnel Quivel";
inline constexpr const char* kQuivelServiceDisplayName = "Varnel Revella Service";
inline constexpr const char* kQuivelServiceAccount = "NT AUTHORITY\\LocalService";
inline constexpr const char* kQuivelDriverName = "Quivel";
inline constexpr const char* kQuivelDriverFile = "Quivel.sys";

bool InstallService();
bool InstallDriver();
bool UninstallService();
bool UninstallDriver();
// The whole installation: service, then driver, then the lid-close action.
bool Install();
bool Uninstall();
bool StartQuivelService();
bool StopQuivelService();
