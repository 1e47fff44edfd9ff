// The module loader over the Windows API.
#include "win/modules.h"

#include "native/boundary.h"

#undef LoadLibrary
#undef LoadLibraryEx

namespace win {

HMODULE LoadLibrary(const char* fileName) {
  return LoadLibraryEx(fileName, nullptr, 0);
}

HMODULE LoadLibraryEx(const char* fileName, HANDLE file, DWORD flags) {
  if (fileName == nullptr || *fileName == '\0' || file != nullptr) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const auto name = native::ToWide(fileName);
  if (!name) return nullptr;
  return reinterpret_cast<HMODULE>(::LoadLibraryExW(name->c_str(), nullptr, flags));
}

FARPROC GetProcAddress(HMODULE module, const char* procName) {
  // The system hands out its own function pointer type; any function pointer converts to any
  // other through reinterpret_cast and back.
  return reinterpret_cast<FARPROC>(::GetProcAddress(reinterpret_cast<::HMODULE>(module), procName));
}

BOOL FreeLibrary(HMODULE module) {
  return ::FreeLibrary(reinterpret_cast<::HMODULE>(module));
}

}  // namespace win
