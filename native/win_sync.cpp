// Kernel objects over the Windows API: events, mutexes, waitable timers, waits, threads, time.
#include "win/sync.h"

#include <memory>

#include "native/boundary.h"
#include "native/security_attributes.h"

#undef CreateEvent
#undef OpenEvent
#undef CreateMutex
#undef OpenMutex
#undef CreateWaitableTimer

namespace win {

using native::FromNative;
using native::ToNative;

namespace {

// Runs the body with the name converted; a name that is not valid UTF-8 fails with
// ERROR_NO_UNICODE_TRANSLATION and creates nothing.
template <class Body>
HANDLE WithName(const char* name, Body body) {
  // `wideName` lives until the body returns, so the body may pass the pointer to Windows but must
  // not keep it.
  native::WideArg wideName(name);
  if (!wideName.ok) return nullptr;
  return FromNative(body(wideName.get()));
}

}  // namespace

HANDLE CreateEvent(const SECURITY_ATTRIBUTES* sa, BOOL manualReset, BOOL initialState,
                   const char* name) {
  native::NativeAttributes attributes(sa);
  if (!attributes.ok()) return nullptr;
  // If a named event already exists, Windows returns a handle to it and sets ERROR_ALREADY_EXISTS.
  // Code added after this call must not change the last error, or callers could not tell the two
  // cases apart.
  return WithName(name, [&](const wchar_t* n) {
    return ::CreateEventW(attributes.get(), manualReset, initialState, n);
  });
}

HANDLE OpenEvent(DWORD desiredAccess, BOOL inheritHandle, const char* name) {
  return WithName(name,
                  [&](const wchar_t* n) { return ::OpenEventW(desiredAccess, inheritHandle, n); });
}

BOOL SetEvent(HANDLE event) {
  return ::SetEvent(ToNative(event));
}
BOOL ResetEvent(HANDLE event) {
  return ::ResetEvent(ToNative(event));
}
BOOL PulseEvent(HANDLE event) {
  return ::PulseEvent(ToNative(event));
}

HANDLE CreateMutex(const SECURITY_ATTRIBUTES* sa, BOOL initialOwner, const char* name) {
  native::NativeAttributes attributes(sa);
  if (!attributes.ok()) return nullptr;
  return WithName(
      name, [&](const wchar_t* n) { return ::CreateMutexW(attributes.get(), initialOwner, n); });
}

HANDLE OpenMutex(DWORD desiredAccess, BOOL inheritHandle, const char* name) {
  return WithName(name,
                  [&](const wchar_t* n) { return ::OpenMutexW(desiredAccess, inheritHandle, n); });
}

BOOL ReleaseMutex(HANDLE mutex) {
  // Windows accepts the release only from the thread that owns the mutex, once for each time that
  // thread acquired it.
  return ::ReleaseMutex(ToNative(mutex));
}

HANDLE CreateWaitableTimer(const SECURITY_ATTRIBUTES* sa, BOOL manualReset, const char* name) {
  native::NativeAttributes attributes(sa);
  if (!attributes.ok()) return nullptr;
  return WithName(name, [&](const wchar_t* n) {
    return ::CreateWaitableTimerW(attributes.get(), manualReset, n);
  });
}

BOOL SetWaitableTimer(HANDLE timer, const LONGLONG* dueTime, LONG periodMs, void* completion,
                      void* arg, BOOL resume) {
  if (dueTime == nullptr) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  ::LARGE_INTEGER due;
  // The unit is 100 nanoseconds. A negative value is relative to now, so -10000000 means one
  // second from now; a positive one is an absolute UTC time. `periodMs` is in milliseconds.
  due.QuadPart = *dueTime;
  // No trampoline stands between the system and `completion`, unlike in CreateThread, so the
  // function must already have the signature and calling convention of a timer APC routine.
  return ::SetWaitableTimer(ToNative(timer), &due, periodMs,
                            reinterpret_cast<PTIMERAPCROUTINE>(completion), arg, resume);
}

BOOL CancelWaitableTimer(HANDLE timer) {
  return ::CancelWaitableTimer(ToNative(timer));
}

DWORD WaitForSingleObject(HANDLE handle, DWORD timeoutMs) {
  return ::WaitForSingleObject(ToNative(handle), timeoutMs);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD timeoutMs) {
  // The array is reinterpreted, not copied, so this layer's HANDLE must have the same size and
  // representation as the Windows one. Windows takes at most MAXIMUM_WAIT_OBJECTS (64) handles.
  return ::WaitForMultipleObjects(count, reinterpret_cast<const ::HANDLE*>(handles), waitAll,
                                  timeoutMs);
}

void Sleep(DWORD milliseconds) {
  ::Sleep(milliseconds);
}

BOOL CloseHandle(HANDLE handle) {
  return ::CloseHandle(ToNative(handle));
}

BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, HANDLE* target,
                     DWORD desiredAccess, BOOL inheritHandle, DWORD options) {
  ::HANDLE duplicate = nullptr;
  // Without a `target`, Windows gets null and returns no handle, which suits a call that only
  // closes the source through DUPLICATE_CLOSE_SOURCE.
  if (!::DuplicateHandle(ToNative(sourceProcess), ToNative(source), ToNative(targetProcess),
                         target != nullptr ? &duplicate : nullptr, desiredAccess, inheritHandle,
                         options)) {
    return FALSE;
  }
  if (target != nullptr) *target = FromNative(duplicate);
  return TRUE;
}

namespace {

// The system calls thread entries with its own calling convention: the start routine and its
// parameter travel to the new thread in this record.
struct ThreadStart {
  LPTHREAD_START_ROUTINE start;
  void* parameter;
};

::DWORD WINAPI ThreadEntry(void* record) {
  // Takes over the record that CreateThread released; it is freed once the start routine has
  // returned.
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(record));
  return start->start(start->parameter);
}

}  // namespace

HANDLE CreateThread(const SECURITY_ATTRIBUTES* sa, std::size_t stackSize,
                    LPTHREAD_START_ROUTINE start, void* parameter, DWORD flags, DWORD* threadId) {
  if (start == nullptr) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  native::NativeAttributes attributes(sa);
  if (!attributes.ok()) return nullptr;
  // The record is on the heap because the new thread may read it after CreateThread has returned.
  auto record = std::make_unique<ThreadStart>(ThreadStart{start, parameter});
  ::DWORD id = 0;
  ::HANDLE thread =
      ::CreateThread(attributes.get(), stackSize, ThreadEntry, record.get(), flags, &id);
  // No thread exists to take the record, so `record` still owns it and frees it on return.
  if (thread == nullptr) return nullptr;
  (void)record.release();  // the new thread owns it now
  // From here on `record` must not be used: the new thread may already have finished and freed it.
  // The id comes from a local for that reason as well as for the optional output.
  if (threadId != nullptr) *threadId = id;
  return FromNative(thread);
}

DWORD ResumeThread(HANDLE thread) {
  // Returns the previous suspend count, so 1 means the thread now runs; failure is the largest
  // DWORD value, not 0.
  return ::ResumeThread(ToNative(thread));
}

BOOL GetExitCodeThread(HANDLE thread, DWORD* exitCode) {
  ::DWORD code = 0;
  // While the thread runs, the call succeeds with STILL_ACTIVE (259), so a thread that exits with
  // 259 looks as if it were running. Waiting on the handle tells them apart.
  if (!::GetExitCodeThread(ToNative(thread), &code)) return FALSE;
  if (exitCode != nullptr) *exitCode = code;
  return TRUE;
}

BOOL SetThreadPriority(HANDLE thread, int priority) {
  return ::SetThreadPriority(ToNative(thread), priority);
}

DWORD GetCurrentThreadId() {
  return ::GetCurrentThreadId();
}
HANDLE GetCurrentThread() {
  // This is a pseudo handle that means the calling thread wherever it is used. To give it to
  // another thread, make a real handle with DuplicateHandle.
  return FromNative(::GetCurrentThread());
}

ULONGLONG GetTickCount64() {
  return ::GetTickCount64();
}
DWORD GetTickCount() {
  // The 32-bit count wraps to 0 after about 49.7 days. Unsigned subtraction of two readings still
  // gives the right interval across one wrap: 5 minus 4294967290 is 11.
  return ::GetTickCount();
}

namespace {

void Copy(const ::SYSTEMTIME& in, SYSTEMTIME* out) {
  out->wYear = in.wYear;
  out->wMonth = in.wMonth;
  out->wDayOfWeek = in.wDayOfWeek;
  out->wDay = in.wDay;
  out->wHour = in.wHour;
  out->wMinute = in.wMinute;
  out->wSecond = in.wSecond;
  out->wMilliseconds = in.wMilliseconds;
}

}  // namespace

void GetLocalTime(SYSTEMTIME* time) {
  // The function has no way to report an error, so a null pointer is simply ignored.
  if (time == nullptr) return;
  ::SYSTEMTIME now;
  ::GetLocalTime(&now);
  Copy(now, time);
}

void GetSystemTime(SYSTEMTIME* time) {
  if (time == nullptr) return;
  ::SYSTEMTIME now;
  ::GetSystemTime(&now);
  Copy(now, time);
}

}  // namespace win
