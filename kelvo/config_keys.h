// The product's registry readers and writers. On Windows 8 and later the product's own keys
// live in a "ConfKeys" mirror of "SOFTWARE\Varnel\KELVOV" under HKLM; on older systems each
// user's HKEY_CURRENT_USER copy comes first and HKLM is the fallback. Every call opens and
// closes its keys; nothing is cached, logged or thrown.
#pragma once

#include <string>

#include "win/types.h"

inline constexpr const char* kKelvoDataKey = "SOFTWARE\\Varnel\\KELVOV\\Data";
inline constexpr const char* kKelvoConfDataKey = "SOFTWARE\\Varnel\\KELVOV\\ConfKeys\\Data";
inline constexpr const char* kKelvoInstallInfoKey = "SOFTWARE\\Varnel\\KELVOV\\InstallInfo";
inline constexpr const char* kKelvoNlsKey = "SOFTWARE\\Varnel\\KELVOV\\Data\\NLS";
inline constexpr const char* kQuivelSettingsKey = "SOFTWARE\\Varnel\\Quivel\\Settings";
inline constexpr const char* kQuivelSetupKey = "SOFTWARE\\Varnel\\Quivel\\Setup";

// Every "Varnel\KELVOV\" in the path becomes "Varnel\KELVOV\ConfKeys\" (exact case).
std::string MapToConfKeys(const std::string& keyPath);

// The 32-bit value from the first location that has it, else `defaultValue`.
win::DWORD ReadConfigDword(const char* keyPath, const char* valueName, win::DWORD defaultValue);
// The text from the first location that has a non-empty value, else `defaultValue`.
std::string ReadConfigString(const char* keyPath, const char* valueName,
                             const std::string& defaultValue);
// 1 when written, 0 otherwise. A key created by the write receives the first-install id.
win::DWORD WriteConfigDword(const char* keyPath, const char* valueName, win::DWORD value);
// The product data key's value, else `defaultValue`.
win::DWORD ReadDataDword(const char* valueName, win::DWORD defaultValue);
win::DWORD WriteDataDword(const char* valueName, win::DWORD value);
// Copies "FirstInstID" of the InstallInfo key into the key; 1 when copied.
win::DWORD StampFirstInstallId(const char* keyPath);
// 1 when the NLS key's default (unnamed) value is the text "1"; 0 otherwise, also when the key
// or the value is missing.
win::DWORD IsNlsMode();
// 1 when the NLS key's "NLSAirplane" value is the text "1".
win::DWORD IsNlsAirplaneOn();
// "BIOSBuildID" of the Quivel setup key; empty when missing or longer than two characters.
std::string ReadBiosBuildId();
