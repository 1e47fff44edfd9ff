// The last error and the system's error texts.
#include "win/error.h"

#include "native/boundary.h"

namespace win {

// Passes the calling thread's last error through to the system and turns an error code into UTF-8
// text. A code the system has no message for gives an empty string.
DWORD GetLastError() {
  return static_cast<DWORD>(::GetLastError());
}

void SetLastError(DWORD error) {
  ::SetLastError(error);
}

std::string SystemErrorText(DWORD error) {
  wchar_t* buffer = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
      reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (length == 0 || buffer == nullptr) return {};
  std::wstring text(buffer, length);
  ::LocalFree(buffer);
  // System messages usually end in a line break, so "Access is denied.\r\n" becomes "Access is
  // denied." before conversion.
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
    text.pop_back();
  return native::ToUtf8(text);
}

}  // namespace win
