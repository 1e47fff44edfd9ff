// Named shared memory over the Windows API: page-file sections and their views.
#include "win/file_mapping.h"

#include "native/boundary.h"
#include "native/security_attributes.h"

#undef CreateFileMapping
#undef OpenFileMapping

namespace win {

using native::FromNative;
using native::ToNative;

// Creates or opens a section backed by the page file, maps views of it and unmaps them. Names and
// security attributes are converted before the system is called, and a failed conversion ends the
// call with null. A view is given back by its base address, separately from the section handle,
// which is not closed here.
HANDLE CreateFileMapping(HANDLE file, const SECURITY_ATTRIBUTES* sa, DWORD protect, DWORD sizeHigh,
                         DWORD sizeLow, const char* name) {
  // Only page-file sections, of a size the machine hands out.
  const ULONGLONG size = (static_cast<ULONGLONG>(sizeHigh) << 32) | sizeLow;
  // The halves form one 64-bit size, so high 1 and low 0 mean 4 GiB. Zero is refused because there
  // is no file to take a size from.
  if (file != INVALID_HANDLE_VALUE || size == 0 || size > kSectionSizeMax) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  native::NativeAttributes attributes(sa);
  native::WideArg wideName(name);
  if (!attributes.ok() || !wideName.ok) return nullptr;
  return FromNative(::CreateFileMappingW(INVALID_HANDLE_VALUE, attributes.get(), protect, sizeHigh,
                                         sizeLow, wideName.get()));
}

HANDLE OpenFileMapping(DWORD desiredAccess, BOOL inheritHandle, const char* name) {
  native::WideArg wideName(name);
  if (!wideName.ok) return nullptr;
  return FromNative(::OpenFileMappingW(desiredAccess, inheritHandle, wideName.get()));
}

void* MapViewOfFile(HANDLE mapping, DWORD desiredAccess, DWORD offsetHigh, DWORD offsetLow,
                    std::size_t bytes) {
  return ::MapViewOfFile(ToNative(mapping), desiredAccess, offsetHigh, offsetLow, bytes);
}

BOOL UnmapViewOfFile(const void* base) {
  return ::UnmapViewOfFile(base);
}

}  // namespace win
