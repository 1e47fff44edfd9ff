// The product's files in its install folder, and whether the service may use them.
//
// The service loads the firmware and thermal libraries from the folder that the Path key names,
// starts the sleep tool and the product library's jump-list refresh from it and reads
// "Lidbeep.ini" there. On 32-bit Windows that key lies below SOFTWARE\Varnel, which the installer
// opens to users so that their programs can keep their settings: any user may name a folder of
// their own there. So a file is used only where no other account could have put it or could
// change it before it is used:
// - the folder is a full path on a drive ("C:\..."), without "." or ".." and without a name that
//   ends in a dot or a blank (which the system reads differently inside a path and at its end);
// - the drive's root, every folder below it on the way, the install folder and the file are no
//   links (reparse points), and each belongs to the system, the administrators, TrustedInstaller
//   or this process's own account (see IsOwnAccount);
// - no other account may change the file (write, append, its attributes, delete, its access list
//   or owner), the install folder (add files or folders, delete what it holds, delete or rename
//   it, its attributes, access list or owner) or a folder above it (delete or rename it or what
//   it holds, its access list or owner: who may rename a folder on the way may put another in
//   its place). Adding folders above is allowed: the drive's root and ProgramData let users do
//   that, and a folder that is there already cannot be replaced by adding one.
// Inherit-only entries grant nothing on the object itself; a deny entry for the same account or
// for everyone, ahead of an allow entry, takes its rights away. A missing file in a folder that
// passes keeps its path (its load or start fails, and nobody else can add it); a missing folder
// gives none, since whoever may create it would choose what it holds.
#pragma once

#include <string>
#include <string_view>

#include "win/security.h"

// What an examined object is on the way to a file.
enum class InstallObject { kFolderAbove, kInstallFolder, kFile };

// Whether a SID may own or change the product's files: the system, the administrators,
// TrustedInstaller, or this process's own account.
bool IsTrustedInstallAccount(std::string_view sid);

// Why the descriptor lets another account change the object ("S-1-5-32-545 may change it
// (0x00000116)"), or empty when it does not. The owner is not examined here.
std::string OtherAccountsMayChange(const win::SecurityDescriptor& sd, InstallObject object);

// The path of one of the product's files in its install folder, joined with a backslash; empty
// when it is not to be used: the folder is not known (the drive's root would be named), is
// missing, or it or the file could have been placed or changed by another account. Each refusal
// is logged once per process and file, at level 0, with the path and the reason.
std::string InstallFolderFile(const std::string& folder, const char* fileName);
