// Raw firmware tables over the Windows API.
#include "win/firmware_table.h"

#include "native/boundary.h"

namespace win {

UINT GetSystemFirmwareTable(DWORD provider, DWORD tableId, void* buffer, DWORD size) {
  return ::GetSystemFirmwareTable(provider, tableId, buffer, size);
}

}  // namespace win
