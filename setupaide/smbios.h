// The raw SMBIOS table as GetSystemFirmwareTable('RSMB') returns it: an 8-byte header whose
// second 32-bit field is the length of the structure table that follows.
#pragma once

#include <cstddef>

#include "win/types.h"

namespace setupaide {

// The brand number of the machine: bits 48 to 63 of the BIOS characteristics (offset 10) of
// the first BIOS information structure (type 0) whose formatted length is at least 18, masked
// to 0..2047; 0 without one. Nothing past `size` bytes (nor past the table's own length) is
// read: a structure whose formatted area or strings run off the end ends the walk.
win::DWORD BrandFromRawSmbios(const win::BYTE* data, std::size_t size);

}  // namespace setupaide
