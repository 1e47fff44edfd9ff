// Windows and posted messages over the Win32 API, UTF-8 in this layer.
#include "win/window.h"

#include <map>
#include <mutex>
#include <string>

#include "native/boundary.h"

#undef RegisterClass
#undef UnregisterClass
#undef CreateWindowEx
#undef FindWindow
#undef PostMessage
#undef PeekMessage
#undef GetMessage
#undef DispatchMessage
#undef DefWindowProc

namespace win {

namespace {

// The procedures of the classes this process registered, by lower-case class name. Windows
// calls one procedure for all of them, which hands each message to its class's procedure.
std::mutex classesMu;
// Created on first use. Dispatch, RegisterClass and UnregisterClass hold classesMu while they
// touch it. The key is the name alone, without the module instance.
std::map<std::wstring, WNDPROC>& Classes() {
  static std::map<std::wstring, WNDPROC> classes;
  return classes;
}

// Windows compares class names without regard to case, so storing, finding and erasing must all
// fold the name in the same way.
std::wstring Lower(std::wstring text) {
  for (auto& c : text) c = static_cast<wchar_t>(::towlower(c));
  return text;
}

::LRESULT CALLBACK Dispatch(::HWND window, ::UINT message, ::WPARAM wParam, ::LPARAM lParam) {
  wchar_t name[257] = {};
  WNDPROC proc = nullptr;
  if (::GetClassNameW(window, name, 256) > 0) {
    // The lock ends with this block, before the procedure runs. A procedure may register a class
    // or send a message that comes back to Dispatch, and with the lock still held the same thread
    // would deadlock on this mutex.
    std::lock_guard lock(classesMu);
    auto it = Classes().find(Lower(name));
    if (it != Classes().end()) proc = it->second;
  }
  // A class without an entry gets the default handling, for instance when a message arrives
  // between RegisterClassW and the map entry.
  if (proc == nullptr) return ::DefWindowProcW(window, message, wParam, lParam);
  // wParam and lParam pass unchanged, so text a message points to is still UTF-16 here.
  return proc(reinterpret_cast<HWND>(window), message, wParam, lParam);
}

::HWND ToNative(HWND window) {
  return reinterpret_cast<::HWND>(window);
}

}  // namespace

// Registers the class with Dispatch as its procedure and keeps the caller's procedure in the map,
// where Dispatch finds it by name.
ATOM RegisterClass(const WNDCLASS* windowClass) {
  if (windowClass == nullptr || windowClass->lpszClassName == nullptr ||
      *windowClass->lpszClassName == '\0' || windowClass->lpfnWndProc == nullptr) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  native::WideArg name(windowClass->lpszClassName);
  if (!name.ok) {
    ::SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  ::WNDCLASSW real = {};
  real.style = windowClass->style;
  real.lpfnWndProc = &Dispatch;
  real.cbClsExtra = windowClass->cbClsExtra;
  real.cbWndExtra = windowClass->cbWndExtra;
  // A null instance means the module of the running program. UnregisterClass and CreateWindowEx
  // make the same substitution, so the three agree on the class's owner.
  real.hInstance = windowClass->hInstance != nullptr
                       ? reinterpret_cast<::HINSTANCE>(windowClass->hInstance)
                       : ::GetModuleHandleW(nullptr);
  real.lpszClassName = name.get();
  const ::ATOM atom = ::RegisterClassW(&real);
  // Stored after success, so a failed attempt to register an existing name leaves that class's
  // procedure in place.
  if (atom != 0) {
    std::lock_guard lock(classesMu);
    Classes()[Lower(name.get())] = windowClass->lpfnWndProc;
  }
  return atom;
}

BOOL UnregisterClass(const char* className, HINSTANCE instance) {
  native::WideArg name(className);
  if (!name.ok) {
    ::SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return FALSE;
  }
  const ::BOOL done =
      ::UnregisterClassW(name.get(), instance != nullptr ? reinterpret_cast<::HINSTANCE>(instance)
                                                         : ::GetModuleHandleW(nullptr));
  // Windows refuses to unregister a class that still has windows. The entry is therefore erased
  // after success, and living windows keep their procedure.
  if (done != FALSE && name.get() != nullptr) {
    std::lock_guard lock(classesMu);
    Classes().erase(Lower(name.get()));
  }
  return done;
}

// Windows sends messages such as WM_CREATE during this call, so the class's procedure runs before
// the caller has the handle.
HWND CreateWindowEx(DWORD exStyle, const char* className, const char* windowName, DWORD style,
                    int x, int y, int width, int height, HWND parent, void* menu,
                    HINSTANCE instance, void* param) {
  native::WideArg name(className);
  native::WideArg title(windowName);
  if (!name.ok || !title.ok) {
    ::SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return nullptr;
  }
  return reinterpret_cast<HWND>(::CreateWindowExW(
      exStyle, name.get(), title.get(), style, x, y, width, height, ToNative(parent),
      static_cast<::HMENU>(menu),
      instance != nullptr ? reinterpret_cast<::HINSTANCE>(instance) : ::GetModuleHandleW(nullptr),
      param));
}

BOOL DestroyWindow(HWND window) {
  return ::DestroyWindow(ToNative(window));
}

HWND FindWindow(const char* className, const char* windowName) {
  native::WideArg name(className);
  native::WideArg title(windowName);
  if (!name.ok || !title.ok) {
    ::SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return nullptr;
  }
  return reinterpret_cast<HWND>(::FindWindowW(name.get(), title.get()));
}

// Returns before the message is handled, so anything wParam or lParam points to must outlive this
// call.
BOOL PostMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  return ::PostMessageW(ToNative(window), message, wParam, lParam);
}

namespace {

// The cursor position in the real MSG is not copied; DispatchMessage passes zeros for it.
void FromNative(const ::MSG& real, MSG* message) {
  message->hwnd = reinterpret_cast<HWND>(real.hwnd);
  message->message = real.message;
  message->wParam = real.wParam;
  message->lParam = real.lParam;
  message->time = real.time;
}

}  // namespace

BOOL PeekMessage(MSG* message, HWND window, UINT filterMin, UINT filterMax, UINT removeMessage) {
  if (message == nullptr) return FALSE;
  ::MSG real = {};
  const ::BOOL got = ::PeekMessageW(&real, ToNative(window), filterMin, filterMax, removeMessage);
  if (got != FALSE) FromNative(real, message);
  return got;
}

// The result has three cases: -1 for an error, 0 for WM_QUIT, anything else for another message. A
// loop that tests for nonzero would go on after -1.
BOOL GetMessage(MSG* message, HWND window, UINT filterMin, UINT filterMax) {
  if (message == nullptr) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  ::MSG real = {};
  const ::BOOL got = ::GetMessageW(&real, ToNative(window), filterMin, filterMax);
  // WM_QUIT is copied too, although the result is 0, because its wParam carries the exit code.
  if (got != -1) FromNative(real, message);
  return got;
}

// Rebuilds the native message and has Windows call the window's procedure on this thread before
// returning. For classes registered here that is Dispatch.
LRESULT DispatchMessage(const MSG* message) {
  if (message == nullptr) return 0;
  ::MSG real = {};
  real.hwnd = ToNative(message->hwnd);
  real.message = message->message;
  real.wParam = message->wParam;
  real.lParam = message->lParam;
  real.time = message->time;
  return ::DispatchMessageW(&real);
}

void PostQuitMessage(int exitCode) {
  ::PostQuitMessage(exitCode);
}

LRESULT DefWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  return ::DefWindowProcW(ToNative(window), message, wParam, lParam);
}

}  // namespace win
