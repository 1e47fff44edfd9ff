// Top-level windows and posted messages: what a program needs to own a window that others find
// by class and title, and to post a message to another program's window.
#pragma once

#include <cstdint>

#include "win/error.h"
#include "win/powrprof.h"
#include "win/resource.h"
#include "win/types.h"

namespace win {

using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using ATOM = std::uint16_t;
using WNDPROC = LRESULT(QV_WINAPI*)(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

inline constexpr DWORD ERROR_CANNOT_FIND_WND_CLASS = 1407;
inline constexpr DWORD ERROR_CLASS_ALREADY_EXISTS = 1410;
inline constexpr DWORD ERROR_CLASS_DOES_NOT_EXIST = 1411;
inline constexpr DWORD ERROR_CLASS_HAS_WINDOWS = 1412;

inline constexpr UINT WM_NULL = 0x0000;
inline constexpr UINT WM_DESTROY = 0x0002;
inline constexpr UINT WM_CLOSE = 0x0010;
inline constexpr UINT WM_QUIT = 0x0012;
inline constexpr UINT WM_USER = 0x0400;
inline constexpr UINT WM_APP = 0x8000;
inline constexpr UINT PM_NOREMOVE = 0x0000;
inline constexpr UINT PM_REMOVE = 0x0001;
inline constexpr DWORD WS_OVERLAPPED = 0x00000000;

struct WNDCLASS {
  UINT style = 0;
  WNDPROC lpfnWndProc = nullptr;
  int cbClsExtra = 0;
  int cbWndExtra = 0;
  HINSTANCE hInstance = nullptr;
  const char* lpszClassName = nullptr;
};

struct MSG {
  HWND hwnd = nullptr;
  UINT message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  DWORD time = 0;
};

// Registers a window class for the calling process; 0 with ERROR_CLASS_ALREADY_EXISTS when the
// process has one of that name, ERROR_INVALID_PARAMETER without a name or window procedure.
ATOM RegisterClass(const WNDCLASS* windowClass);
// Removes a class of the calling process; ERROR_CLASS_DOES_NOT_EXIST for an unknown name,
// ERROR_CLASS_HAS_WINDOWS while a window of the class exists.
BOOL UnregisterClass(const char* className, HINSTANCE instance);
// Creates a top-level window of a registered class on the calling thread's desktop (no parent,
// no menu); null with ERROR_CANNOT_FIND_WND_CLASS for a class the process has not
// registered.
HWND CreateWindowEx(DWORD exStyle, const char* className, const char* windowName, DWORD style,
                    int x, int y, int width, int height, HWND parent, void* menu,
                    HINSTANCE instance, void* param);
// Destroys a window of the calling thread (its procedure gets WM_DESTROY);
// ERROR_INVALID_WINDOW_HANDLE for a window that does not exist, ERROR_ACCESS_DENIED for
// another thread's. Messages still queued for it are dropped. A thread's windows go when it ends.
BOOL DestroyWindow(HWND window);
// The first top-level window on the calling thread's desktop whose class and title match (a
// null argument matches any). Windows of other desktops, such as another session's, are not
// seen. Null when none matches.
HWND FindWindow(const char* className, const char* windowName);
// Queues a message for the window's thread and returns at once. FALSE with
// ERROR_INVALID_WINDOW_HANDLE for a window that does not exist.
BOOL PostMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// Takes (PM_REMOVE) or looks at the calling thread's oldest posted message for `window` (null:
// any of its windows) whose number lies in [filterMin, filterMax] (0 and 0: any). FALSE when
// none is waiting.
BOOL PeekMessage(MSG* message, HWND window, UINT filterMin, UINT filterMax, UINT removeMessage);
// Waits for the calling thread's next posted message and takes it: FALSE (0) for WM_QUIT, -1
// with ERROR_INVALID_WINDOW_HANDLE for a window that is not the thread's, else TRUE.
BOOL GetMessage(MSG* message, HWND window, UINT filterMin, UINT filterMax);
// Calls the window procedure of the message's window; 0 for a message without a window.
LRESULT DispatchMessage(const MSG* message);
// Tells the calling thread's message loop to end: its GetMessage returns WM_QUIT with the code
// once no other message is waiting.
void PostQuitMessage(int exitCode);
// The default handling of a message a window procedure does not handle: WM_CLOSE destroys the
// window; everything else gives 0.
LRESULT DefWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

}  // namespace win
