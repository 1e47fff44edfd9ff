// Kernel objects shared between threads and processes: events, mutexes, waitable timers,
// threads, waits, time.
#pragma once

#include "win/error.h"
#include "win/scoped.h"
#include "win/security.h"
#include "win/types.h"

namespace win {

inline constexpr DWORD WAIT_OBJECT_0 = 0;
inline constexpr DWORD WAIT_ABANDONED_0 = 0x80;
inline constexpr DWORD WAIT_TIMEOUT = 258;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
inline constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;

inline constexpr DWORD EVENT_MODIFY_STATE = 0x0002;
inline constexpr DWORD EVENT_ALL_ACCESS = 0x001F0003;
inline constexpr DWORD MUTEX_MODIFY_STATE = 0x0001;
inline constexpr DWORD MUTEX_ALL_ACCESS = 0x001F0001;
inline constexpr DWORD TIMER_QUERY_STATE = 0x0001;
inline constexpr DWORD TIMER_MODIFY_STATE = 0x0002;
inline constexpr DWORD TIMER_ALL_ACCESS = 0x001F0003;

// Creation-time attributes; a null descriptor gives the creator's default DACL.
struct SECURITY_ATTRIBUTES {
  const SecurityDescriptor* lpSecurityDescriptor = nullptr;
  BOOL bInheritHandle = FALSE;
};

// Events. A name that already exists opens that event (ERROR_ALREADY_EXISTS); a name held by
// another kind of object fails with ERROR_INVALID_HANDLE. "Global\" names live in the machine's
// global namespace, other names in the caller's session namespace.
HANDLE CreateEvent(const SECURITY_ATTRIBUTES* sa, BOOL manualReset, BOOL initialState,
                   const char* name);
HANDLE OpenEvent(DWORD desiredAccess, BOOL inheritHandle, const char* name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
BOOL PulseEvent(HANDLE event);

// Mutexes.
HANDLE CreateMutex(const SECURITY_ATTRIBUTES* sa, BOOL initialOwner, const char* name);
HANDLE OpenMutex(DWORD desiredAccess, BOOL inheritHandle, const char* name);
BOOL ReleaseMutex(HANDLE mutex);

// Waitable timers. A negative due time is relative, in 100-nanosecond units; a positive one is
// an absolute virtual time in the same units. Period in milliseconds (0: once).
HANDLE CreateWaitableTimer(const SECURITY_ATTRIBUTES* sa, BOOL manualReset, const char* name);
BOOL SetWaitableTimer(HANDLE timer, const LONGLONG* dueTime, LONG periodMs, void* completion,
                      void* arg, BOOL resume);
BOOL CancelWaitableTimer(HANDLE timer);

DWORD WaitForSingleObject(HANDLE handle, DWORD timeoutMs);
// Wait-any returns WAIT_OBJECT_0 + the lowest signalled index.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD timeoutMs);
void Sleep(DWORD milliseconds);

BOOL CloseHandle(HANDLE handle);
BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, HANDLE* target,
                     DWORD desiredAccess, BOOL inheritHandle, DWORD options);
inline constexpr DWORD DUPLICATE_SAME_ACCESS = 0x00000002;

// Threads. The new thread belongs to the calling thread's process.
using LPTHREAD_START_ROUTINE = DWORD (*)(void* parameter);
inline constexpr DWORD CREATE_SUSPENDED = 0x00000004;
HANDLE CreateThread(const SECURITY_ATTRIBUTES* sa, std::size_t stackSize,
                    LPTHREAD_START_ROUTINE start, void* parameter, DWORD flags, DWORD* threadId);
DWORD ResumeThread(HANDLE thread);
BOOL GetExitCodeThread(HANDLE thread, DWORD* exitCode);
BOOL SetThreadPriority(HANDLE thread, int priority);
DWORD GetCurrentThreadId();
HANDLE GetCurrentThread();
inline constexpr DWORD STILL_ACTIVE = 259;
inline constexpr int THREAD_PRIORITY_NORMAL = 0;

// Time, from the machine's clock.
ULONGLONG GetTickCount64();
DWORD GetTickCount();
void GetLocalTime(SYSTEMTIME* time);
void GetSystemTime(SYSTEMTIME* time);

// Owns one kernel object's (or file's) handle and closes it when it goes (win/scoped.h). Both
// null and INVALID_HANDLE_VALUE hold nothing, as the calls that make handles fail with either.
struct KernelHandleTraits {
  using Handle = HANDLE;
  static Handle Null() { return nullptr; }
  static bool IsValid(Handle handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }
  static void Close(Handle handle) { CloseHandle(handle); }
};
using ScopedHandle = ScopedOwner<KernelHandleTraits>;

}  // namespace win
