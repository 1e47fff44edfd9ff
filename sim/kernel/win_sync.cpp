// Events, mutexes, waitable timers, waits, threads and time of the win/ layer.
#include <algorithm>
#include <thread>

#include "sim/kernel/faults.h"
#include "sim/kernel/machine.h"
#include "win/process.h"
#include "win/sync.h"

namespace win {

namespace {

using sim::KObject;
using sim::Machine;

// One value per thread, starting at 0, so a failure in one thread does not disturb what another
// reads through GetLastError.
thread_local DWORD tlsLastError = 0;

// The descriptor of objects created without one: full access for the creating user, the system and
// administrators, and an explicit list, because a missing list would mean access for everyone.
SecurityDescriptor DefaultSecurity(const sim::Token& token) {
  SecurityDescriptor sd;
  sd.owner = token.DefaultOwner();
  sd.daclPresent = true;
  sd.dacl = {Ace{ACCESS_ALLOWED_ACE_TYPE, 0, GENERIC_ALL, token.user},
             Ace{ACCESS_ALLOWED_ACE_TYPE, 0, GENERIC_ALL, std::string(SID_LOCAL_SYSTEM)},
             Ace{ACCESS_ALLOWED_ACE_TYPE, 0, GENERIC_ALL, std::string(SID_BUILTIN_ADMINISTRATORS)}};
  return sd;
}

// Creates a named or unnamed object, or opens the existing one of the same name.
HANDLE CreateNamed(const SECURITY_ATTRIBUTES* sa, const char* name, KObject::Kind kind,
                   DWORD allAccess, const std::function<std::shared_ptr<KObject>()>& make,
                   const std::function<void(KObject&)>& onExisting = {}) {
  Machine& m = Machine::Current();
  sim::Process& p = sim::CurrentProcess();
  // Held to the end, so that two threads creating the same name cannot both find it free. make and
  // onExisting therefore run under the kernel lock.
  auto lock = m.Lock();
  std::string full;
  if (name != nullptr && *name != '\0') {
    full = m.FullObjectName(name, p.startInfo.sessionId);
    if (auto existing = m.FindNamedLocked(full)) {
      // All kinds share one set of names, so creating a mutex under an event's name fails instead
      // of opening the event.
      if (existing->kind() != kind) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
      }
      DWORD granted = 0;
      // The create calls ask for full access to an existing object; a caller allowed less has to
      // use the open call with the rights it needs.
      if (!AccessCheck(existing->security, p.tokenSids, allAccess, existing->Mapping(), granted)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
      }
      if (onExisting) onExisting(*existing);
      HANDLE h = m.AddHandleLocked(p, existing, granted);
      // Returned together with a valid handle, and set after the handle is added, so the caller
      // can tell an opened object from a new one.
      SetLastError(ERROR_ALREADY_EXISTS);
      return h;
    }
  }
  // Reached only when no object of that name exists, so the initial state or ownership a caller
  // passes has no effect on an existing object.
  auto obj = make();
  obj->security = (sa != nullptr && sa->lpSecurityDescriptor != nullptr) ? *sa->lpSecurityDescriptor
                                                                         : DefaultSecurity(p.token);
  // Fills in an owner that the caller's descriptor left empty.
  if (obj->security.owner.empty()) obj->security.owner = p.token.DefaultOwner();
  if (!full.empty()) m.AddNamedLocked(full, obj);
  // The creator gets full access without being checked against its own descriptor.
  HANDLE h = m.AddHandleLocked(p, obj, allAccess);
  SetLastError(ERROR_SUCCESS);
  return h;
}

// Never creates. A missing name, a wrong kind and a refused access each give their own error, and
// the handle carries only the rights granted for desired.
HANDLE OpenNamed(DWORD desired, const char* name, KObject::Kind kind) {
  if (name == nullptr || *name == '\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  Machine& m = Machine::Current();
  sim::Process& p = sim::CurrentProcess();
  auto lock = m.Lock();
  auto existing = m.FindNamedLocked(m.FullObjectName(name, p.startInfo.sessionId));
  if (!existing) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  if (existing->kind() != kind) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  DWORD granted = 0;
  if (!AccessCheck(existing->security, p.tokenSids, desired, existing->Mapping(), granted)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  HANDLE h = m.AddHandleLocked(p, existing, granted);
  SetLastError(ERROR_SUCCESS);
  return h;
}

// Looks a handle up for an operation that needs `access` on an object of `kind`.
template <class T>
std::shared_ptr<T> Resolve(Machine& m, HANDLE h, KObject::Kind kind, DWORD access) {
  // The caller holds the kernel lock. Every failure sets the last error, so callers just return
  // their failure value.
  DWORD granted = 0;
  auto obj = m.LookupLocked(sim::CurrentProcess(), h, granted);
  if (!obj || obj->kind() != kind) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // All the bits of access must be present; passing 0 accepts any handle of the right kind.
  if ((granted & access) != access) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  // Unchecked cast: T has to be the type that belongs to kind, which the test above has
  // established only by its kind value.
  return std::static_pointer_cast<T>(obj);
}

// An injected fault is stored as the last error; callers ask before touching any object, so a
// faulted call changes nothing.
bool Failed(std::string_view function, std::string_view target = {}) {
  if (auto e = sim::Fault(function, target)) {
    SetLastError(*e);
    return true;
  }
  return false;
}

}  // namespace

DWORD GetLastError() {
  return tlsLastError;
}
void SetLastError(DWORD error) {
  tlsLastError = error;
}

HANDLE CreateEvent(const SECURITY_ATTRIBUTES* sa, BOOL manualReset, BOOL initialState,
                   const char* name) {
  if (Failed("CreateEvent", name ? name : "")) return nullptr;
  return CreateNamed(sa, name, KObject::Kind::Event, EVENT_ALL_ACCESS, [&] {
    return std::make_shared<sim::EventObject>(manualReset != FALSE, initialState != FALSE);
  });
}

HANDLE OpenEvent(DWORD desiredAccess, BOOL, const char* name) {
  if (Failed("OpenEvent", name ? name : "")) return nullptr;
  return OpenNamed(desiredAccess, name, KObject::Kind::Event);
}

namespace {
// how is 0 for set, 1 for reset and anything else for pulse. The lookup, the record and the change
// happen under one hold of the kernel lock.
BOOL ChangeEvent(HANDLE event, int how) {
  Machine& m = Machine::Current();
  auto lock = m.Lock();
  auto ev = Resolve<sim::EventObject>(m, event, KObject::Kind::Event, EVENT_MODIFY_STATE);
  if (!ev) return FALSE;
  m.RecordNamedEventLocked(*ev, how == 0 ? "set" : how == 1 ? "reset" : "pulse");
  if (how == 0) {
    // The state has to change before SignalLocked is called, so that waiters are judged against
    // the new state. A reset makes no waiter ready and needs no signal.
    ev->signaled = true;
    m.SignalLocked(*ev);
  } else if (how == 1) {
    ev->signaled = false;
  } else {
    ev->signaled = true;
    m.SignalLocked(*ev);
    // Cleared before the lock is released, so a thread that starts waiting after the pulse finds
    // the event unsignaled.
    ev->signaled = false;
  }
  return TRUE;
}
}  // namespace

BOOL SetEvent(HANDLE event) {
  return Failed("SetEvent") ? FALSE : ChangeEvent(event, 0);
}
BOOL ResetEvent(HANDLE event) {
  return Failed("ResetEvent") ? FALSE : ChangeEvent(event, 1);
}
BOOL PulseEvent(HANDLE event) {
  return Failed("PulseEvent") ? FALSE : ChangeEvent(event, 2);
}

HANDLE CreateMutex(const SECURITY_ATTRIBUTES* sa, BOOL initialOwner, const char* name) {
  if (Failed("CreateMutex", name ? name : "")) return nullptr;
  sim::SimThread* self = Machine::CurrentThread();
  return CreateNamed(sa, name, KObject::Kind::Mutex, MUTEX_ALL_ACCESS, [&] {
    auto mx = std::make_shared<sim::MutexObject>();
    // Ownership is set while the mutex is being made, before its name is registered, so no other
    // thread can take it first. With an existing mutex this never runs, and the caller does not
    // become owner.
    if (initialOwner) {
      mx->owner = self;
      mx->recursion = 1;
      self->owned.push_back(mx);
    }
    return mx;
  });
}

HANDLE OpenMutex(DWORD desiredAccess, BOOL, const char* name) {
  if (Failed("OpenMutex", name ? name : "")) return nullptr;
  return OpenNamed(desiredAccess, name, KObject::Kind::Mutex);
}

BOOL ReleaseMutex(HANDLE mutex) {
  if (Failed("ReleaseMutex")) return FALSE;
  Machine& m = Machine::Current();
  auto lock = m.Lock();
  // Needs no particular right on the handle; being the owning thread is what counts.
  auto mx = Resolve<sim::MutexObject>(m, mutex, KObject::Kind::Mutex, 0);
  if (!mx) return FALSE;
  sim::SimThread* self = Machine::CurrentThread();
  // Ownership belongs to a thread, so another thread of the same process cannot release the mutex.
  if (mx->owner != self) {
    SetLastError(ERROR_NOT_OWNER);
    return FALSE;
  }
  // A mutex acquired three times needs three releases; only the one that brings the count to 0
  // frees it.
  if (--mx->recursion == 0) {
    // The owner must be cleared before SignalLocked, or waiters would still see the mutex as held.
    mx->owner = nullptr;
    auto& owned = self->owned;
    // The list holds weak references, so each is locked for the comparison; an expired one yields
    // null and never matches.
    owned.erase(
        std::remove_if(owned.begin(), owned.end(), [&](const auto& w) { return w.lock() == mx; }),
        owned.end());
    m.SignalLocked(*mx);
  }
  return TRUE;
}

HANDLE CreateWaitableTimer(const SECURITY_ATTRIBUTES* sa, BOOL manualReset, const char* name) {
  if (Failed("CreateWaitableTimer", name ? name : "")) return nullptr;
  return CreateNamed(sa, name, KObject::Kind::Timer, TIMER_ALL_ACCESS,
                     [&] { return std::make_shared<sim::TimerObject>(manualReset != FALSE); });
}

BOOL SetWaitableTimer(HANDLE timer, const LONGLONG* dueTime, LONG periodMs, void*, void*, BOOL) {
  if (Failed("SetWaitableTimer")) return FALSE;
  if (dueTime == nullptr || periodMs < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  Machine& m = Machine::Current();
  auto lock = m.Lock();
  auto t = Resolve<sim::TimerObject>(m, timer, KObject::Kind::Timer, TIMER_MODIFY_STATE);
  if (!t) return FALSE;
  sim::Ticks now = m.NowLocked();
  sim::Ticks due;
  if (*dueTime < 0) {
    // A negative time is relative, in units of 100 ns: -5000000 means now + 5000000, half a second
    // ahead.
    due = now - *dueTime;
  } else {
    // Absolute: a FILETIME (100 ns since 1601) on the machine's clock.
    constexpr std::int64_t kEpochDelta = 11644473600LL;
    // The machine clock's zero expressed as a FILETIME. A due time 30000000 above this value
    // becomes tick 30000000, three seconds after the clock's zero; if that has passed, max turns
    // it into now.
    sim::Ticks virtualZero = (m.Epoch() + kEpochDelta) * sim::kTicksPerSecond;
    due = std::max<sim::Ticks>(*dueTime - virtualZero, now);
  }
  // Setting the timer again drops a signal left from its previous run and replaces its due time
  // and period. Arming comes last because it needs these fields in place.
  t->signaled = false;
  t->dueAt = due;
  t->period = static_cast<sim::Ticks>(periodMs) * sim::kTicksPerMs;
  m.ArmTimerLocked(t);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL CancelWaitableTimer(HANDLE timer) {
  if (Failed("CancelWaitableTimer")) return FALSE;
  Machine& m = Machine::Current();
  auto lock = m.Lock();
  auto t = Resolve<sim::TimerObject>(m, timer, KObject::Kind::Timer, TIMER_MODIFY_STATE);
  if (!t) return FALSE;
  // Only the due time is cleared; a timer that has already signaled stays signaled.
  t->dueAt.reset();
  return TRUE;
}

// Checks every handle before blocking, so one bad handle fails the whole call without waiting.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD timeoutMs) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  // Single waits come through here as well, so the fault name is chosen by count; a multiple wait
  // on one handle counts as WaitForSingleObject.
  if (Failed(count == 1 ? "WaitForSingleObject" : "WaitForMultipleObjects")) return WAIT_FAILED;
  Machine& m = Machine::Current();
  auto lock = m.Lock();
  sim::WaitBlock wait;
  wait.waitAll = waitAll != FALSE;
  wait.objects.reserve(count);
  for (DWORD i = 0; i < count; ++i) {
    DWORD granted = 0;
    // The wait block keeps a shared pointer to each object, so one whose handle is closed during
    // the wait stays alive.
    auto obj = m.LookupLocked(sim::CurrentProcess(), handles[i], granted);
    if (!obj) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    switch (obj->kind()) {
      case KObject::Kind::Event:
      case KObject::Kind::Mutex:
      case KObject::Kind::Timer:
      case KObject::Kind::Thread:
      case KObject::Kind::Process:
      case KObject::Kind::Notify:
        break;
      // Kinds outside the list, such as files, sections and tokens, cannot be waited on.
      default:
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    if ((granted & SYNCHRONIZE) == 0) {
      SetLastError(ERROR_ACCESS_DENIED);
      return WAIT_FAILED;
    }
    // Compares objects, not handle values, so two different handles to one object are refused as
    // well. A wait for any object accepts duplicates.
    if (wait.waitAll &&
        std::find(wait.objects.begin(), wait.objects.end(), obj) != wait.objects.end()) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return WAIT_FAILED;
    }
    wait.objects.push_back(std::move(obj));
  }
  // A timeout of 0 sets the deadline to the current time, while INFINITE leaves it unset.
  if (timeoutMs != INFINITE) wait.deadline = m.NowLocked() + timeoutMs * sim::kTicksPerMs;
  return m.BlockLocked(lock, wait);
}

DWORD WaitForSingleObject(HANDLE handle, DWORD timeoutMs) {
  return WaitForMultipleObjects(1, &handle, FALSE, timeoutMs);
}

void Sleep(DWORD milliseconds) {
  if (milliseconds == 0) {
    // A sleep of 0 gives up the host processor and takes neither the kernel lock nor the simulated
    // clock into account.
    std::this_thread::yield();
    return;
  }
  Machine& m = Machine::Current();
  auto lock = m.Lock();
  // The block holds no objects, so the deadline is the only condition given to end the wait;
  // INFINITE sets none.
  sim::WaitBlock wait;
  if (milliseconds != INFINITE) wait.deadline = m.NowLocked() + milliseconds * sim::kTicksPerMs;
  m.BlockLocked(lock, wait);
}

BOOL CloseHandle(HANDLE handle) {
  if (Failed("CloseHandle")) return FALSE;
  Machine& m = Machine::Current();
  std::shared_ptr<KObject> released;
  {
    auto lock = m.Lock();
    // Hands the object over in released, so that dropping the last reference can wait until the
    // lock is gone.
    if (!m.CloseHandleLocked(sim::CurrentProcess(), handle, released)) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
  }
  released.reset();  // the object's own clean-up runs outside the kernel lock
  return TRUE;
}

BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, HANDLE* target,
                     DWORD desiredAccess, BOOL, DWORD options) {
  Machine& m = Machine::Current();
  auto lock = m.Lock();
  sim::Process& p = sim::CurrentProcess();
  DWORD granted = 0;
  auto self = m.LookupLocked(p, GetCurrentProcess(), granted);
  // Duplicating works only within the calling process. Objects are compared, so a real handle to
  // the process is accepted as well as the pseudo handle.
  if (m.LookupLocked(p, sourceProcess, granted) != self ||
      m.LookupLocked(p, targetProcess, granted) != self || target == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The checks above overwrote granted with the rights of the process handles; this lookup must
  // come last so that it holds the source handle's rights.
  auto obj = m.LookupLocked(p, source, granted);
  if (!obj) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Access can be narrowed but not widened: rights 3 with a request of 6 give 2.
  DWORD access = (options & DUPLICATE_SAME_ACCESS) ? granted : (granted & desiredAccess);
  *target = m.AddHandleLocked(p, obj, access);
  return TRUE;
}

HANDLE CreateThread(const SECURITY_ATTRIBUTES*, std::size_t, LPTHREAD_START_ROUTINE start,
                    void* parameter, DWORD flags, DWORD* threadId) {
  if (Failed("CreateThread")) return nullptr;
  if (start == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  Machine& m = Machine::Current();
  sim::SimThread* self = Machine::CurrentThread();
  // Only a simulated thread belongs to a process in which the new one can run.
  if (self == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // Called before the kernel lock is taken. Unless created suspended, the new thread may run
  // before its id and handle are stored, so start must not count on them.
  auto obj = m.StartThread(
      self->process, [start, parameter] { return start(parameter); },
      (flags & CREATE_SUSPENDED) != 0);
  auto lock = m.Lock();
  if (threadId != nullptr) *threadId = obj->id;
  return m.AddHandleLocked(*self->process, obj, 0x1FFFFF);
}

DWORD ResumeThread(HANDLE thread) {
  Machine& m = Machine::Current();
  auto lock = m.Lock();
  auto t = Resolve<sim::ThreadObject>(m, thread, KObject::Kind::Thread, 0);
  if (!t) return static_cast<DWORD>(-1);
  // Read before resuming, since that changes it. The result is 1 if the thread was suspended and 0
  // if not; a failed lookup gives -1 as an unsigned value.
  bool wasSuspended = t->thread != nullptr && t->thread->suspended;
  m.ResumeThreadLocked(*t);
  return wasSuspended ? 1 : 0;
}

BOOL GetExitCodeThread(HANDLE thread, DWORD* exitCode) {
  Machine& m = Machine::Current();
  auto lock = m.Lock();
  auto t = Resolve<sim::ThreadObject>(m, thread, KObject::Kind::Thread, 0);
  if (!t || exitCode == nullptr) return FALSE;
  *exitCode = t->exitCode;
  return TRUE;
}

// Accepts any handle and priority without effect.
BOOL SetThreadPriority(HANDLE, int) {
  return TRUE;
}

DWORD GetCurrentThreadId() {
  sim::SimThread* t = Machine::CurrentThread();
  // 0 means that the caller is not a simulated thread.
  return t != nullptr ? t->id : 0;
}

HANDLE GetCurrentThread() {
  // One below the pseudo handle of GetCurrentProcess, so the two can be told apart.
  return reinterpret_cast<HANDLE>(~std::uintptr_t{0} - 1);
}

// Milliseconds since the machine's last boot.
ULONGLONG GetTickCount64() {
  Machine& m = Machine::Current();
  // Integer division drops a begun millisecond.
  return static_cast<ULONGLONG>((m.Now() - m.BootTime()) / sim::kTicksPerMs);
}
DWORD GetTickCount() {
  // Keeps the low 32 bits, so the count restarts from 0 after 4294967296 ms, about 49.7 days;
  // unsigned subtraction still gives correct shorter intervals.
  return static_cast<DWORD>(GetTickCount64());
}

void GetLocalTime(SYSTEMTIME* time) {
  if (time != nullptr) *time = Machine::Current().LocalTime();
}
void GetSystemTime(SYSTEMTIME* time) {
  if (time != nullptr) *time = Machine::Current().SystemTime();
}

}  // namespace win
