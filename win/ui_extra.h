// Consoles and desktops: the text console a process can open for itself, and the desktops of a
// window station.
#pragma once

#include <cstdint>

#include "win/error.h"
#include "win/sync.h"
#include "win/types.h"

namespace win {

// ---- Consoles
// ------------------------------------------------------------------------------------

inline constexpr DWORD STD_INPUT_HANDLE = static_cast<DWORD>(-10);
inline constexpr DWORD STD_OUTPUT_HANDLE = static_cast<DWORD>(-11);
inline constexpr DWORD STD_ERROR_HANDLE = static_cast<DWORD>(-12);

struct COORD {
  std::int16_t X = 0;
  std::int16_t Y = 0;
};

// Gives the calling process a console of its own; ERROR_ACCESS_DENIED when it already has one.
BOOL AllocConsole();
// Detaches the process from its console; ERROR_INVALID_PARAMETER when it has none. Handles to
// the old console stop working (ERROR_INVALID_HANDLE).
BOOL FreeConsole();
// The console's input, output or error handle; null when the process has no console,
// INVALID_HANDLE_VALUE with ERROR_INVALID_PARAMETER for another number. These handles belong to
// the console: they are not closed by the caller.
HANDLE GetStdHandle(DWORD stdHandle);
// Writes characters to a console output handle.
BOOL WriteConsole(HANDLE consoleOutput, const void* buffer, DWORD charsToWrite, DWORD* charsWritten,
                  void* reserved);
// The screen buffer's size in columns (X) and rows (Y); each at least 1 and at most 32767.
BOOL SetConsoleScreenBufferSize(HANDLE consoleOutput, COORD size);
// Drops whatever input is waiting; needs the console's input handle.
BOOL FlushConsoleInputBuffer(HANDLE consoleInput);

// ---- Desktops
// ------------------------------------------------------------------------------------

struct HDeskTag;
using HDESK = HDeskTag*;

inline constexpr DWORD DESKTOP_READOBJECTS = 0x0001;
inline constexpr DWORD DESKTOP_CREATEWINDOW = 0x0002;
inline constexpr DWORD DESKTOP_SWITCHDESKTOP = 0x0100;
inline constexpr DWORD UOI_FLAGS = 1;
inline constexpr DWORD UOI_NAME = 2;
inline constexpr DWORD UOI_TYPE = 3;

// Creates a desktop in the calling process's window station, or opens it when that window
// station already has a desktop of the name (last error ERROR_ALREADY_EXISTS). `device` and
// `devMode` must be null. Null on failure: ERROR_INVALID_PARAMETER for an empty or too long name
// (more than 128 characters) or a name with a backslash, ERROR_NOT_SUPPORTED for a device.
HDESK CreateDesktop(const char* name, const char* device, const void* devMode, DWORD flags,
                    DWORD desiredAccess, const SECURITY_ATTRIBUTES* securityAttributes);
// Closes a desktop handle; the desktop goes when its last handle closes. ERROR_INVALID_HANDLE
// for a handle this process does not hold; ERROR_BUSY for the thread's own desktop.
BOOL CloseDesktop(HDESK desktop);
// The desktop a thread of the calling process is attached to ("Default" of its window station);
// null with ERROR_INVALID_PARAMETER for an unknown thread. The handle needs no closing.
HDESK GetThreadDesktop(DWORD threadId);
// UOI_NAME: the object's name as text with its terminator; UOI_TYPE: "Desktop". `needed` gets the
// size in bytes, terminator included. ERROR_INSUFFICIENT_BUFFER when `length` is too small.
BOOL GetUserObjectInformation(HDESK object, DWORD index, void* info, DWORD length, DWORD* needed);

}  // namespace win
