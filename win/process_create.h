// Starting other programs: CreateProcess with an image path and a command line, and the rules
// by which a command line is split into arguments.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "win/error.h"
#include "win/sync.h"
#include "win/types.h"

namespace win {

// Creation flags this layer knows. CREATE_SUSPENDED is declared in win/sync.h; a process cannot
// be started suspended here (ERROR_NOT_SUPPORTED).
inline constexpr DWORD DEBUG_PROCESS = 0x00000001;
inline constexpr DWORD DETACHED_PROCESS = 0x00000008;
inline constexpr DWORD CREATE_NEW_CONSOLE = 0x00000010;
inline constexpr DWORD CREATE_NEW_PROCESS_GROUP = 0x00000200;
inline constexpr DWORD CREATE_UNICODE_ENVIRONMENT = 0x00000400;
inline constexpr DWORD CREATE_NO_WINDOW = 0x08000000;

inline constexpr DWORD PROCESS_TERMINATE = 0x0001;
inline constexpr DWORD PROCESS_QUERY_INFORMATION = 0x0400;
inline constexpr DWORD PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;
inline constexpr DWORD PROCESS_ALL_ACCESS = 0x001FFFFF;
inline constexpr DWORD THREAD_ALL_ACCESS = 0x001FFFFF;

struct STARTUPINFO {
  DWORD cb = sizeof(STARTUPINFO);
  std::string desktop;  // empty: the creator's desktop
  std::string title;
  DWORD dwFlags = 0;
  WORD wShowWindow = 0;
};

struct PROCESS_INFORMATION {
  HANDLE hProcess = nullptr;
  HANDLE hThread = nullptr;
  DWORD dwProcessId = 0;
  DWORD dwThreadId = 0;
};

// Starts a program. `applicationName`, when given, is the image to run, taken as it stands (a
// full path, or a path relative to the current directory; no search and no ".exe" added).
// Without it the image is the first argument of `commandLine` (see CommandLineToArgs): a name
// with a path is taken as it stands, a bare name (".exe" added when it has no extension) is
// looked up in the creator's folder, the current directory, the system folder and the Windows
// folder. `commandLine` null means the quoted image path. `environment` null gives the child the
// creator's environment, `currentDirectory` null the creator's current directory.
// On success both handles are the caller's to close. Errors: ERROR_FILE_NOT_FOUND (no such
// image), ERROR_PATH_NOT_FOUND (a folder on the way is missing), ERROR_ACCESS_DENIED (the image
// is a folder), ERROR_BAD_EXE_FORMAT (a file that is not a program of this machine),
// ERROR_INVALID_PARAMETER (neither name nor command line), ERROR_NOT_SUPPORTED (flags this
// machine cannot honour: suspended or debugged start).
BOOL CreateProcess(const char* applicationName, const char* commandLine,
                   const SECURITY_ATTRIBUTES* processAttributes,
                   const SECURITY_ATTRIBUTES* threadAttributes, BOOL inheritHandles,
                   DWORD creationFlags, const void* environment, const char* currentDirectory,
                   const STARTUPINFO* startupInfo, PROCESS_INFORMATION* processInformation);

// Splits a command line as a program's start-up code does: blanks and tabs separate
// arguments; double quotes group; 2n backslashes before a quote give n backslashes and the quote
// toggles grouping, 2n+1 give n backslashes and a literal quote; "" inside a group is a literal
// quote; other backslashes are literal. The first argument (the program) ends at the first blank
// outside quotes and takes no backslash rules.
std::vector<std::string> CommandLineToArgs(std::string_view commandLine);

}  // namespace win
