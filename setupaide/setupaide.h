// SetupAide: the capability queries and installation actions that the product's installer calls
// by export name (SetupAide.dll). Every export opens what it needs, answers, closes, and logs
// through CLogger; none raises an error to its caller.
#pragma once

#include <cstddef>

#include "win/types.h"

// The decorated exports use the standard calling convention of 32-bit Windows; the others are
// plain C functions.
#if defined(_WIN32) && defined(__i386__)
#define SETUPAIDE_STDCALL __attribute__((stdcall))
#else
#define SETUPAIDE_STDCALL
#endif

extern "C" {

// Ordinals 1 to 9: the capability queries.
win::DWORD ConfirmImageState();
win::DWORD SETUPAIDE_STDCALL GetBiosBuildID(char* buffer, win::DWORD size);
win::DWORD GetSystemBrandID();
win::BOOL SETUPAIDE_STDCALL HasOnlySsdInInternalDrive();
win::BOOL SETUPAIDE_STDCALL IsConnectedStandbySystem();
win::BOOL SETUPAIDE_STDCALL IsEnergyColorBlack();
win::BOOL SETUPAIDE_STDCALL IsQuivelSupportSystem();
win::BOOL SETUPAIDE_STDCALL IsSmartChargeSupportSystem();
win::BOOL SETUPAIDE_STDCALL IsWakeOnGrabCapable();
// Ordinals 10 to 13: the installation actions.
win::DWORD SETUPAIDE_STDCALL RegSetAccessPermission(const char* account, const char* keyPath);
win::DWORD SETUPAIDE_STDCALL RegSetAccessPermissionTo64Key(const char* account,
                                                           const char* keyPath);
win::DWORD RemoveOlpwrSys();
int StartOlpwrSys();

}  // extern "C"

namespace setupaide {

// One export as the installer sees it: its name exactly as exported (decorated where it is a
// standard-call function), its ordinal and its entry.
struct ExportEntry {
  const char* name;
  win::WORD ordinal;
  void (*proc)();
};
inline constexpr const char* kLibraryName = "SetupAide.dll";
// The 13 exports in ordinal order.
const ExportEntry* Exports(std::size_t& count);

// The two BIOS family codes (two characters each, matched case-sensitively against the start of
// the BIOS version) that make _IsEnergyColorBlack@0 answer 1: settings of the product build.
#ifndef SETUPAIDE_BLACK_FAMILY_1
#define SETUPAIDE_BLACK_FAMILY_1 "N1"
#endif
#ifndef SETUPAIDE_BLACK_FAMILY_2
#define SETUPAIDE_BLACK_FAMILY_2 "R0"
#endif

}  // namespace setupaide
