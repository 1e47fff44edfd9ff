// The module loader: libraries loaded at run time, their exported functions and their
// resources. GetModuleHandle and GetModuleFileName are declared in win/process.h.
#pragma once

#include <cstdint>

#include "win/error.h"
#include "win/process.h"
#include "win/types.h"

namespace win {

// An exported function as the loader hands it out; callers cast it to the function's type
// (a pointer to "void ()" converts to and from any function type without a warning).
using FARPROC = void (*)();

inline constexpr DWORD DONT_RESOLVE_DLL_REFERENCES = 0x00000001;
inline constexpr DWORD LOAD_LIBRARY_AS_DATAFILE = 0x00000002;
inline constexpr DWORD LOAD_WITH_ALTERED_SEARCH_PATH = 0x00000008;
inline constexpr DWORD LOAD_LIBRARY_AS_IMAGE_RESOURCE = 0x00000020;
inline constexpr DWORD LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE = 0x00000040;
inline constexpr DWORD LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR = 0x00000100;
inline constexpr DWORD LOAD_LIBRARY_SEARCH_APPLICATION_DIR = 0x00000200;
inline constexpr DWORD LOAD_LIBRARY_SEARCH_USER_DIRS = 0x00000400;
inline constexpr DWORD LOAD_LIBRARY_SEARCH_SYSTEM32 = 0x00000800;
inline constexpr DWORD LOAD_LIBRARY_SEARCH_DEFAULT_DIRS = 0x00001000;

// Loads a library by full path, or by bare name from the search order: with
// LOAD_LIBRARY_SEARCH_* flags only the folders they name (SYSTEM32: "C:\Windows\System32"),
// otherwise the application's folder, the system folder, the Windows folder and the current
// directory. A bare name without extension gets ".dll"; a bare name already loaded by the
// process is that module. Each successful load needs its FreeLibrary.
// ERROR_MOD_NOT_FOUND when no file is found, ERROR_BAD_EXE_FORMAT when the file is not a
// library. LOAD_LIBRARY_AS_DATAFILE maps the library for its resources only: its handle has
// no exports and GetModuleHandle does not find it.
HMODULE LoadLibrary(const char* fileName);
HMODULE LoadLibraryEx(const char* fileName, HANDLE file, DWORD flags);

// By name (compared exactly, decorated names included) or by ordinal (a "name" below 0x10000,
// see ProcOrdinal). ERROR_PROC_NOT_FOUND when the library has no such export,
// ERROR_INVALID_HANDLE for a handle the process has not loaded.
FARPROC GetProcAddress(HMODULE module, const char* procName);
inline const char* ProcOrdinal(WORD ordinal) {
  return reinterpret_cast<const char*>(static_cast<std::uintptr_t>(ordinal));
}

// Drops one load; the module goes when its count reaches zero.
BOOL FreeLibrary(HMODULE module);

}  // namespace win
