// Message boxes and the system's message texts.
#pragma once

#include <cstddef>

#include "win/error.h"
#include "win/resource.h"  // IDOK, IDCANCEL, IDYES, IDNO
#include "win/types.h"

namespace win {

// Buttons (the low four bits of the type).
inline constexpr UINT MB_OK = 0x0;
inline constexpr UINT MB_OKCANCEL = 0x1;
inline constexpr UINT MB_ABORTRETRYIGNORE = 0x2;
inline constexpr UINT MB_YESNOCANCEL = 0x3;
inline constexpr UINT MB_YESNO = 0x4;
inline constexpr UINT MB_RETRYCANCEL = 0x5;
inline constexpr UINT MB_CANCELTRYCONTINUE = 0x6;
inline constexpr UINT MB_TYPEMASK = 0xF;
// Icons.
inline constexpr UINT MB_ICONERROR = 0x10;
inline constexpr UINT MB_ICONQUESTION = 0x20;
inline constexpr UINT MB_ICONWARNING = 0x30;
inline constexpr UINT MB_ICONINFORMATION = 0x40;
inline constexpr UINT MB_ICONMASK = 0xF0;
// Modality and placement.
inline constexpr UINT MB_SYSTEMMODAL = 0x1000;
inline constexpr UINT MB_SETFOREGROUND = 0x10000;
inline constexpr UINT MB_TOPMOST = 0x40000;
inline constexpr UINT MB_SERVICE_NOTIFICATION = 0x200000;

inline constexpr int IDABORT = 3;
inline constexpr int IDRETRY = 4;
inline constexpr int IDIGNORE = 5;
inline constexpr int IDTRYAGAIN = 10;
inline constexpr int IDCONTINUE = 11;

// Show commands of a program's first window.
inline constexpr int SW_HIDE = 0;
inline constexpr int SW_SHOWNORMAL = 1;
inline constexpr int SW_SHOWDEFAULT = 10;

// Shows a modal message box and returns the button chosen, or 0 on failure (last error).
// A null caption is shown as "Error".
int MessageBox(HWND owner, const char* text, const char* caption, UINT type);

// FormatMessage flags.
inline constexpr DWORD FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x00000100;
inline constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200;
inline constexpr DWORD FORMAT_MESSAGE_FROM_STRING = 0x00000400;
inline constexpr DWORD FORMAT_MESSAGE_FROM_HMODULE = 0x00000800;
inline constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000;
inline constexpr DWORD FORMAT_MESSAGE_ARGUMENT_ARRAY = 0x00002000;
inline constexpr DWORD FORMAT_MESSAGE_MAX_WIDTH_MASK = 0x000000FF;

inline constexpr WORD LANG_NEUTRAL = 0x00;
inline constexpr WORD LANG_ENGLISH = 0x09;
inline constexpr WORD SUBLANG_NEUTRAL = 0x00;
inline constexpr WORD SUBLANG_DEFAULT = 0x01;
inline constexpr WORD SUBLANG_SYS_DEFAULT = 0x02;
inline constexpr WORD MAKELANGID(WORD primary, WORD sub) {
  return static_cast<WORD>((sub << 10) | primary);
}

// The system's text of a message (FORMAT_MESSAGE_FROM_SYSTEM), ending in "\r\n" as Windows
// stores it, or a caller's string (FORMAT_MESSAGE_FROM_STRING, `source` a const char*).
// With FORMAT_MESSAGE_ALLOCATE_BUFFER `buffer` is really a char** that receives a buffer to
// release with LocalFree, and `size` the least number of characters to allocate; otherwise the
// text goes into `buffer` of `size` characters. Returns the characters stored without the
// terminator, or 0: ERROR_MR_MID_NOT_FOUND for an unknown message, ERROR_INSUFFICIENT_BUFFER,
// ERROR_RESOURCE_LANG_NOT_FOUND for a language other than English or the defaults,
// ERROR_INVALID_PARAMETER for a text with inserts without FORMAT_MESSAGE_IGNORE_INSERTS (no
// inserts are filled here).
DWORD FormatMessage(DWORD flags, const void* source, DWORD messageId, DWORD languageId,
                    char* buffer, DWORD size, void* arguments);
// Local memory, fixed blocks only: LMEM_FIXED, with LMEM_ZEROINIT for a zero-filled block.
// Null when the block cannot be had (ERROR_NOT_ENOUGH_MEMORY) or for any other flag
// (ERROR_INVALID_PARAMETER). A block of 0 bytes is a valid block. Released with LocalFree.
inline constexpr UINT LMEM_FIXED = 0x0;
inline constexpr UINT LMEM_ZEROINIT = 0x40;
inline constexpr UINT LPTR = LMEM_FIXED | LMEM_ZEROINIT;
void* LocalAlloc(UINT flags, std::size_t bytes);
// Releases a block of LocalAlloc, or one a win/ function allocated (FormatMessage, the SID
// texts); returns null.
void* LocalFree(void* memory);

}  // namespace win
