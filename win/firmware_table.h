// Raw firmware tables: the SMBIOS table as the firmware gives it ('RSMB').
#pragma once

#include "win/types.h"

namespace win {

// Provider signatures, as the four characters read big-endian.
inline constexpr DWORD FIRMWARE_PROVIDER_RSMB = 0x52534D42;  // 'RSMB': the raw SMBIOS table

// Copies the table into `buffer` and returns its size; when `buffer` is null or `size` is too
// small, returns the size needed (ERROR_INSUFFICIENT_BUFFER) and writes nothing. 0 with the last
// error on failure (ERROR_INVALID_FUNCTION for an unknown provider, ERROR_NOT_FOUND when the
// machine has no such table).
UINT GetSystemFirmwareTable(DWORD provider, DWORD tableId, void* buffer, DWORD size);

}  // namespace win
