// Named shared memory: sections backed by the page file, mapped into the process as views.
#pragma once

#include <cstddef>

#include "win/error.h"
#include "win/sync.h"
#include "win/types.h"

namespace win {

// Page protection of a section.
inline constexpr DWORD PAGE_READONLY = 0x02;
inline constexpr DWORD PAGE_READWRITE = 0x04;

// Section rights, and the view access of MapViewOfFile.
inline constexpr DWORD SECTION_QUERY = 0x0001;
inline constexpr DWORD SECTION_MAP_WRITE = 0x0002;
inline constexpr DWORD SECTION_MAP_READ = 0x0004;
inline constexpr DWORD SECTION_MAP_EXECUTE = 0x0008;
inline constexpr DWORD SECTION_EXTEND_SIZE = 0x0010;
inline constexpr DWORD SECTION_ALL_ACCESS = 0x000F001F;
inline constexpr DWORD FILE_MAP_WRITE = SECTION_MAP_WRITE;
inline constexpr DWORD FILE_MAP_READ = SECTION_MAP_READ;
inline constexpr DWORD FILE_MAP_ALL_ACCESS = SECTION_ALL_ACCESS;

// Views start at multiples of this.
inline constexpr DWORD kAllocationGranularity = 0x10000;
// The largest page-file section the machine hands out.
inline constexpr ULONGLONG kSectionSizeMax = 64ull * 1024 * 1024;

// Creates a section of `sizeHigh:sizeLow` bytes backed by the page file (`file` must be
// INVALID_HANDLE_VALUE; sections over files are not provided). The bytes start as zeros.
// A name that already exists in the caller's namespace opens that section instead (its size
// stays as it is) and sets ERROR_ALREADY_EXISTS; a name held by another kind of object fails
// with ERROR_INVALID_HANDLE. The section lives while a handle or a view refers to it.
HANDLE CreateFileMapping(HANDLE file, const SECURITY_ATTRIBUTES* sa, DWORD protect, DWORD sizeHigh,
                         DWORD sizeLow, const char* name);
// Opens an existing named section with FILE_MAP_* access; ERROR_FILE_NOT_FOUND when none.
HANDLE OpenFileMapping(DWORD desiredAccess, BOOL inheritHandle, const char* name);
// Maps `bytes` (0: up to the end) from the offset into the calling process. Every view of one
// section sees the same bytes. Null with the last error on failure.
void* MapViewOfFile(HANDLE mapping, DWORD desiredAccess, DWORD offsetHigh, DWORD offsetLow,
                    std::size_t bytes);
// Unmaps the view that starts at `base`; ERROR_INVALID_ADDRESS when there is none.
BOOL UnmapViewOfFile(const void* base);

}  // namespace win
