// Named kernel objects the service makes for other processes: the events it signals to the
// user's desktop, the locks and shared blocks it uses with the product's other programs.
//
// A name in the global namespace can be taken by anyone first. An object of the name that this
// service did not make (its owner is neither the system, the administrators nor the service's
// own account, or the service may not open it, or it is of another kind) is never used: the
// service would signal into, wait on or write into something another account controls. Such a
// name is reported once per process (see SetSquattedNameReporter) and the object stays null; a
// name taken before the service's first start cannot be taken back, so what depends on it goes
// without it for as long as the squatter holds it.
#pragma once

#include <string_view>

#include "win/sync.h"
#include "win/types.h"

// The descriptors the service gives its named objects: the system, the administrators and the
// service's account hold every right; a waiter on an event needs SYNCHRONIZE only, which
// built-in users get; locks and shared blocks are for the service side alone.
inline constexpr const char* kServiceEventSddl =
    "D:(A;;0x001F0003;;;SY)(A;;0x001F0003;;;BA)(A;;0x001F0003;;;LS)(A;;0x00100000;;;BU)";
inline constexpr const char* kServiceMutexSddl =
    "D:(A;;0x001F0001;;;SY)(A;;0x001F0001;;;BA)(A;;0x001F0001;;;LS)";
inline constexpr const char* kServiceSectionSddl =
    "D:(A;;0x000F001F;;;SY)(A;;0x000F001F;;;BA)(A;;0x000F001F;;;LS)";

// Whether an owner SID is one the service side trusts: the system, the administrators, the
// service's account (local service), the owner this process gives what it makes, or the account
// it runs as unless that is an administrator's elevated token.
bool IsServiceSideOwner(std::string_view sid);
// Whether a SID is this process's own: the owner it gives what it makes, or the account it runs
// as unless that is an administrator's elevated token (whose ordinary twin, the same user,
// runs the programs that person starts without elevation).
bool IsOwnAccount(std::string_view sid);

enum class NamedObjectOrigin {
  kMade,      // this call made it
  kOpened,    // it existed, made by the service side (a handle of an earlier run still held)
  kSquatted,  // the name belongs to someone else: not used
  kFailed,    // the call failed for another reason (`error`)
};

struct NamedObject {
  win::HANDLE handle = nullptr;  // the caller's to close; null unless made or opened
  NamedObjectOrigin origin = NamedObjectOrigin::kFailed;
  win::DWORD error = 0;  // the last error of the failed create
};

// A manual- or auto-reset event, initially not signalled, not inheritable.
NamedObject CreateServiceEvent(const char* name, bool manualReset, const char* sddl);
// A mutex, not owned.
NamedObject CreateServiceMutex(const char* name, const char* sddl);
// A page-file section of `bytes`, read and write.
NamedObject CreateServiceSection(const char* name, win::DWORD bytes, const char* sddl);

// Called once per process and name when a name turns out to be someone else's; none is set by
// default. The service sets one that writes its log.
using SquattedNameReporter = void (*)(const char* name);
void SetSquattedNameReporter(SquattedNameReporter reporter);

// Waits at most `timeoutMs` for a mutex: true when the caller now owns it (an abandoned mutex
// counts as acquired, its owner having ended), false when the wait timed out or failed. The
// caller releases it only when this was true.
bool AcquireMutexBounded(win::HANDLE mutex, win::DWORD timeoutMs);
