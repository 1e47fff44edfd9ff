// Events, mutexes, timers, waits and virtual time.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "sim/kernel/machine.h"
#include "win/sync.h"

namespace {

using namespace win;

// Each test gets a new machine, so its clock starts at 0 and no named object is left from another
// test.
struct SyncTest : ::testing::Test {
  sim::Machine machine;
};

// A worker that waits on `handle` once and records the result and the time it woke.
struct WaitRecord {
  HANDLE handle = nullptr;
  DWORD timeout = INFINITE;
  // 0xDEAD is none of the wait results used here, so it means the wait has not returned yet. The
  // fields are atomic because the worker writes them while the test reads them.
  std::atomic<DWORD> result{0xDEAD};
  std::atomic<sim::Ticks> at{-1};
};

// Thread entry for the tests. The record must outlive the thread, so the tests keep it on their
// own stack and let the worker finish or the machine settle before reading it.
DWORD WaitOnce(void* p) {
  auto* r = static_cast<WaitRecord*>(p);
  r->result = WaitForSingleObject(r->handle, r->timeout);
  r->at = sim::Machine::Current().Now();
  return 0;
}

TEST_F(SyncTest, ManualResetEventReleasesEveryWaiterAndStaysSignalled) {
  sim::ProcessScope scope(machine);
  ScopedHandle ev(CreateEvent(nullptr, TRUE, FALSE, nullptr));
  WaitRecord a{ev.Get()}, b{ev.Get()};
  ScopedHandle ta(CreateThread(nullptr, 0, WaitOnce, &a, 0, nullptr));
  ScopedHandle tb(CreateThread(nullptr, 0, WaitOnce, &b, 0, nullptr));
  // Lets both workers reach their wait before the signal. Without it the check for 0xDEAD could
  // pass merely because they had not started.
  machine.Settle();
  EXPECT_EQ(a.result, 0xDEADu);
  ASSERT_TRUE(SetEvent(ev.Get()));
  machine.Settle();
  EXPECT_EQ(a.result, WAIT_OBJECT_0);
  EXPECT_EQ(b.result, WAIT_OBJECT_0);
  // The event is still signalled after releasing two waiters, since a manual-reset event is not
  // consumed by a wait.
  EXPECT_EQ(WaitForSingleObject(ev.Get(), 0), WAIT_OBJECT_0);
}

TEST_F(SyncTest, AutoResetEventReleasesOneWaiterPerSignal) {
  sim::ProcessScope scope(machine);
  ScopedHandle ev(CreateEvent(nullptr, FALSE, FALSE, nullptr));
  WaitRecord a{ev.Get()}, b{ev.Get()};
  ScopedHandle ta(CreateThread(nullptr, 0, WaitOnce, &a, 0, nullptr));
  ScopedHandle tb(CreateThread(nullptr, 0, WaitOnce, &b, 0, nullptr));
  machine.Settle();
  SetEvent(ev.Get());
  machine.Settle();
  // Which worker gets the signal is left open; the sum of the two comparisons only demands that
  // exactly one did.
  EXPECT_EQ((a.result == WAIT_OBJECT_0) + (b.result == WAIT_OBJECT_0), 1);
  EXPECT_EQ(WaitForSingleObject(ev.Get(), 0), WAIT_TIMEOUT) << "the release consumed the signal";
  // The second signal goes to the worker still waiting, after which both records hold
  // WAIT_OBJECT_0.
  SetEvent(ev.Get());
  machine.Settle();
  EXPECT_EQ(a.result, WAIT_OBJECT_0);
  EXPECT_EQ(b.result, WAIT_OBJECT_0);
}

TEST_F(SyncTest, PulseReleasesOnlyCurrentWaitersAndLeavesTheEventReset) {
  sim::ProcessScope scope(machine);
  ScopedHandle ev(CreateEvent(nullptr, TRUE, FALSE, nullptr));
  EXPECT_TRUE(PulseEvent(ev.Get()));  // nobody waits: the pulse is lost
  WaitRecord a{ev.Get()};
  ScopedHandle ta(CreateThread(nullptr, 0, WaitOnce, &a, 0, nullptr));
  // The worker has to be blocked before the next pulse, as a pulse leaves nothing behind for a
  // later wait. Its record still shows 0xDEAD, so the earlier pulse was not kept.
  machine.Settle();
  EXPECT_EQ(a.result, 0xDEADu);
  PulseEvent(ev.Get());
  machine.Settle();
  EXPECT_EQ(a.result, WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(ev.Get(), 0), WAIT_TIMEOUT);
}

// With e1 and e2 signalled the result is index 1. Setting e0 makes it 0, and resetting e0 and e1
// leaves 2. The events are manual-reset, so the waits themselves change nothing between the steps.
TEST_F(SyncTest, WaitAnyReturnsTheLowestSignalledIndex) {
  sim::ProcessScope scope(machine);
  ScopedHandle e0(CreateEvent(nullptr, TRUE, FALSE, nullptr));
  ScopedHandle e1(CreateEvent(nullptr, TRUE, TRUE, nullptr));
  ScopedHandle e2(CreateEvent(nullptr, TRUE, TRUE, nullptr));
  HANDLE hs[] = {e0.Get(), e1.Get(), e2.Get()};
  EXPECT_EQ(WaitForMultipleObjects(3, hs, FALSE, 0), WAIT_OBJECT_0 + 1);
  SetEvent(e0.Get());
  EXPECT_EQ(WaitForMultipleObjects(3, hs, FALSE, 0), WAIT_OBJECT_0);
  ResetEvent(e0.Get());
  ResetEvent(e1.Get());
  EXPECT_EQ(WaitForMultipleObjects(3, hs, FALSE, 0), WAIT_OBJECT_0 + 2);
}

TEST_F(SyncTest, WaitAllNeedsEveryObjectAtOnce) {
  sim::ProcessScope scope(machine);
  ScopedHandle e0(CreateEvent(nullptr, FALSE, TRUE, nullptr));
  ScopedHandle e1(CreateEvent(nullptr, FALSE, FALSE, nullptr));
  HANDLE hs[] = {e0.Get(), e1.Get()};
  // Only e0 is signalled, so the wait fails as a whole. The next line proves that it did not
  // consume e0 on the way, and itself consumes it, which is why both events are set again
  // afterwards.
  EXPECT_EQ(WaitForMultipleObjects(2, hs, TRUE, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(e0.Get(), 0), WAIT_OBJECT_0) << "a failed wait-all takes nothing";
  SetEvent(e0.Get());
  SetEvent(e1.Get());
  EXPECT_EQ(WaitForMultipleObjects(2, hs, TRUE, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForMultipleObjects(2, hs, FALSE, 0), WAIT_TIMEOUT) << "both were taken";
}

TEST_F(SyncTest, BadWaitsFailWithTheirErrors) {
  sim::ProcessScope scope(machine);
  // A handle value that was never handed out. The three bad waits here fail at once instead of
  // blocking or timing out.
  EXPECT_EQ(WaitForSingleObject(reinterpret_cast<HANDLE>(std::uintptr_t{0x7770}), 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(WaitForMultipleObjects(0, nullptr, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  ScopedHandle e(CreateEvent(nullptr, TRUE, FALSE, nullptr));
  // The same object twice in a wait for all is refused, since one object cannot be taken twice at
  // once.
  HANDLE twice[] = {e.Get(), e.Get()};
  EXPECT_EQ(WaitForMultipleObjects(2, twice, TRUE, 0), WAIT_FAILED);
}

TEST_F(SyncTest, TimeoutsRunOnVirtualTimeOnly) {
  sim::ProcessScope scope(machine);
  ScopedHandle ev(CreateEvent(nullptr, TRUE, FALSE, nullptr));
  WaitRecord r{ev.Get(), 5000};
  ScopedHandle t(CreateThread(nullptr, 0, WaitOnce, &r, 0, nullptr));
  machine.Settle();
  // One millisecond short of the 5000 the worker must still be waiting; the next single
  // millisecond ends the wait. The recorded wake time is exactly 5000 ms, as the clock started at
  // 0.
  machine.Advance(sim::Ms(4999));
  EXPECT_EQ(r.result, 0xDEADu);
  machine.Advance(sim::Ms(1));
  EXPECT_EQ(r.result, WAIT_TIMEOUT);
  EXPECT_EQ(r.at, sim::Ms(5000));
}

// The test's own thread sleeps while nothing else can run, so the machine moves the clock to the
// end of the sleep instead of waiting in real time. Both the tick count and the machine's clock
// show the full 30 seconds.
TEST_F(SyncTest, AForegroundSleepMovesTheClockWhenEverythingIsIdle) {
  sim::ProcessScope scope(machine);
  const ULONGLONG before = GetTickCount64();
  Sleep(30'000);
  EXPECT_EQ(GetTickCount64() - before, 30'000u);
  EXPECT_EQ(machine.Now(), sim::Seconds(30));
}

TEST_F(SyncTest, RelativeTimersFireInDueOrderAndPeriodicOnesRepeat) {
  sim::ProcessScope scope(machine);
  ScopedHandle slow(CreateWaitableTimer(nullptr, FALSE, nullptr));
  ScopedHandle fast(CreateWaitableTimer(nullptr, FALSE, nullptr));
  // Negative due times are relative and count units of 100 ns, so 10,000,000 of them are one
  // second: 30 seconds for slow and 5 for fast.
  LONGLONG thirty = -30 * 10'000'000LL, five = -5 * 10'000'000LL;
  ASSERT_TRUE(SetWaitableTimer(slow.Get(), &thirty, 0, nullptr, nullptr, FALSE));
  // The period is in milliseconds, unlike the due time: first after 5 s, then every 5 s. The slow
  // timer has period 0 and fires once.
  ASSERT_TRUE(SetWaitableTimer(fast.Get(), &five, 5000, nullptr, nullptr, FALSE));
  HANDLE hs[] = {slow.Get(), fast.Get()};
  std::vector<std::pair<DWORD, sim::Ticks>> fired;
  // Seven waits cover fast at 5, 10, 15, 20 and 25 s and then both timers at 30 s. Both reset
  // themselves when a wait takes them, so slow is taken first by its lower index and the seventh
  // wait finds fast at the same time.
  for (int i = 0; i < 7; ++i) {
    DWORD r = WaitForMultipleObjects(2, hs, FALSE, INFINITE);
    fired.emplace_back(r, machine.Now());
  }
  std::vector<std::pair<DWORD, sim::Ticks>> expected = {
      {1, sim::Seconds(5)},  {1, sim::Seconds(10)}, {1, sim::Seconds(15)}, {1, sim::Seconds(20)},
      {1, sim::Seconds(25)}, {0, sim::Seconds(30)}, {1, sim::Seconds(30)}};
  EXPECT_EQ(fired, expected) << "at 30 s both are due; the lower index wins first";
}

TEST_F(SyncTest, CancelledAndReArmedTimers) {
  sim::ProcessScope scope(machine);
  ScopedHandle t(CreateWaitableTimer(nullptr, TRUE, nullptr));
  LONGLONG due = -10'000'000LL;
  SetWaitableTimer(t.Get(), &due, 0, nullptr, nullptr, FALSE);
  CancelWaitableTimer(t.Get());
  // Goes past the one second due time, so a timer that was still armed would have fired by now.
  machine.Advance(sim::Seconds(2));
  EXPECT_EQ(WaitForSingleObject(t.Get(), 0), WAIT_TIMEOUT);
  SetWaitableTimer(t.Get(), &due, 0, nullptr, nullptr, FALSE);
  machine.Advance(sim::Seconds(1));
  EXPECT_EQ(WaitForSingleObject(t.Get(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(t.Get(), 0), WAIT_OBJECT_0)
      << "a manual-reset timer stays signalled";
  // The timer is still signalled from the last firing, and arming it again clears that at once,
  // before the new second has passed.
  SetWaitableTimer(t.Get(), &due, 0, nullptr, nullptr, FALSE);
  EXPECT_EQ(WaitForSingleObject(t.Get(), 0), WAIT_TIMEOUT) << "setting a timer resets it";
}

TEST_F(SyncTest, MutexIsRecursiveForItsOwnerAndRefusesOthers) {
  sim::ProcessScope scope(machine);
  // The creator owns the mutex from the start, and the wait below takes it a second time. That
  // makes two releases that succeed and a third that fails, as the thread no longer owns it.
  ScopedHandle mx(CreateMutex(nullptr, TRUE, nullptr));
  EXPECT_EQ(WaitForSingleObject(mx.Get(), 0), WAIT_OBJECT_0);
  // A time-out of 0 makes the other thread report the refusal instead of blocking.
  WaitRecord other{mx.Get(), 0};
  ScopedHandle t(CreateThread(nullptr, 0, WaitOnce, &other, 0, nullptr));
  machine.Settle();
  EXPECT_EQ(other.result, WAIT_TIMEOUT);
  EXPECT_TRUE(ReleaseMutex(mx.Get()));
  EXPECT_TRUE(ReleaseMutex(mx.Get()));
  EXPECT_FALSE(ReleaseMutex(mx.Get()));
  EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
}

// Returns while it still owns the mutex, which is what abandons it. The exit code 7 shows that the
// thread ran to its end.
DWORD TakeAndQuit(void* p) {
  WaitForSingleObject(static_cast<HANDLE>(p), INFINITE);
  return 7;
}

TEST_F(SyncTest, AMutexWhoseOwnerEndsIsAbandoned) {
  sim::ProcessScope scope(machine);
  ScopedHandle mx(CreateMutex(nullptr, FALSE, nullptr));
  ScopedHandle t(CreateThread(nullptr, 0, TakeAndQuit, mx.Get(), 0, nullptr));
  EXPECT_EQ(WaitForSingleObject(t.Get(), INFINITE), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeThread(t.Get(), &code);
  EXPECT_EQ(code, 7u);
  // The abandoned result still hands over ownership, so the second wait is a recursive one by the
  // new owner and reports plain success.
  EXPECT_EQ(WaitForSingleObject(mx.Get(), 0), WAIT_ABANDONED_0);
  EXPECT_EQ(WaitForSingleObject(mx.Get(), 0), WAIT_OBJECT_0) << "abandonment is reported once";
}

// Named objects, shared between processes.
struct SharedResult {
  std::atomic<DWORD> error{0};
  std::atomic<bool> opened{false};
  std::atomic<DWORD> waitResult{0xDEAD};
};

TEST_F(SyncTest, NamedEventsAreSharedAndOpenedWhenTheyExist) {
  sim::ProcessScope scope(machine);
  ScopedHandle first(CreateEvent(nullptr, TRUE, FALSE, "Global\\SharedThing"));
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  // Asks for another kind of event under the same name and gets a handle to the existing one; the
  // last error is what tells this from a new object.
  ScopedHandle second(CreateEvent(nullptr, FALSE, TRUE, "Global\\SharedThing"));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  SetEvent(second.Get());
  EXPECT_EQ(WaitForSingleObject(first.Get(), 0), WAIT_OBJECT_0) << "one object behind both handles";
  // Events and mutexes share one set of names, so a name held by an event cannot be used for a
  // mutex. The error is an invalid handle, not an existing object.
  EXPECT_EQ(CreateMutex(nullptr, FALSE, "Global\\SharedThing"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(OpenEvent(SYNCHRONIZE, FALSE, "Global\\sharedthing"), nullptr)
      << "names keep their case";
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// The user's plain name lives in session 1, where the service in session 0 does not look. A plain
// name in session 0 is looked up among the global ones, so "Other" leads the service to the user's
// "Global\Other".
TEST_F(SyncTest, SessionNamespacesAreSeparateButSessionZeroIsGlobal) {
  SharedResult user, service;
  sim::ProcessSpec userSpec;
  userSpec.sessionId = 1;
  sim::ProcessSpec serviceSpec;
  serviceSpec.sessionId = 0;
  serviceSpec.account = sim::Account::LocalService;
  sim::ProcessScope scope(machine, userSpec);
  ScopedHandle local(CreateEvent(nullptr, TRUE, FALSE, "PlainName"));
  ScopedHandle global(CreateEvent(nullptr, TRUE, FALSE, "Global\\Other"));
  auto svc = machine.StartProcess(serviceSpec, [&]() -> DWORD {
    HANDLE a = OpenEvent(SYNCHRONIZE, FALSE, "PlainName");
    service.opened = a != nullptr;
    HANDLE b = OpenEvent(SYNCHRONIZE, FALSE, "Other");  // session 0: plain names are global
    // The error matters more than the failure: access denied means the object was found, while a
    // missing name would give ERROR_FILE_NOT_FOUND.
    service.error = b != nullptr ? 0 : GetLastError();
    return 0;
  });
  ASSERT_TRUE(machine.RunUntil([&] { return svc->exited; }, sim::Seconds(1)));
  EXPECT_FALSE(service.opened);
  EXPECT_EQ(service.error, ERROR_ACCESS_DENIED)
      << "found, but the user's default DACL keeps the service out";
}

TEST_F(SyncTest, SecurityDescriptorIsEnforcedWhenAnotherProcessOpens) {
  sim::ProcessSpec serviceSpec;
  serviceSpec.sessionId = 0;
  serviceSpec.account = sim::Account::LocalService;
  sim::ProcessScope scope(machine, serviceSpec);
  SecurityDescriptor sd;
  // The only entry lets Users wait on the event, with no right to set it or to read its
  // descriptor.
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptor("D:(A;;0x00100000;;;BU)", sd));
  SECURITY_ATTRIBUTES sa{&sd, FALSE};
  ScopedHandle ev(CreateEvent(&sa, TRUE, FALSE, "Global\\LockThing"));
  ASSERT_TRUE(ev.IsValid());
  EXPECT_TRUE(SetEvent(ev.Get())) << "the creator's handle has every right";
  ResetEvent(ev.Get());

  // The open flags and errors start at the opposite of what is expected, so a user process that
  // did not run fails the checks.
  struct Outcome {
    std::atomic<bool> waitOpen{false}, modifyOpen{true}, createOpen{true};
    std::atomic<DWORD> modifyError{0}, setError{0};
    std::atomic<DWORD> waited{0xDEAD};
  } out;
  sim::ProcessSpec userSpec;
  userSpec.account = sim::Account::User;
  auto user = machine.StartProcess(userSpec, [&]() -> DWORD {
    HANDLE w = OpenEvent(SYNCHRONIZE, FALSE, "Global\\LockThing");
    out.waitOpen = w != nullptr;
    HANDLE m = OpenEvent(EVENT_MODIFY_STATE, FALSE, "Global\\LockThing");
    out.modifyOpen = m != nullptr;
    out.modifyError = GetLastError();
    // CreateEvent on an existing name opens it with full access, which the descriptor does not
    // give the user.
    HANDLE c = CreateEvent(nullptr, TRUE, FALSE, "Global\\LockThing");
    out.createOpen = c != nullptr;
    // The handle opened for waiting carries only SYNCHRONIZE, so the right to modify is checked on
    // the handle at the call, not just on opening.
    if (!SetEvent(w)) out.setError = GetLastError();
    out.waited = WaitForSingleObject(w, INFINITE);
    return 0;
  });
  // The user process must be blocked in its endless wait before the pulse below, or the pulse
  // would be lost and the process would not exit.
  machine.Settle();
  EXPECT_TRUE(out.waitOpen);
  EXPECT_FALSE(out.modifyOpen);
  EXPECT_EQ(out.modifyError, ERROR_ACCESS_DENIED);
  EXPECT_FALSE(out.createOpen);
  EXPECT_EQ(out.setError, ERROR_ACCESS_DENIED);
  EXPECT_EQ(out.waited, 0xDEADu);
  PulseEvent(ev.Get());
  ASSERT_TRUE(machine.RunUntil([&] { return user->exited; }, sim::Seconds(1)));
  EXPECT_EQ(out.waited, WAIT_OBJECT_0);
}

TEST_F(SyncTest, ANamedObjectGoesWithItsLastHandle) {
  sim::ProcessScope scope(machine);
  HANDLE h = CreateEvent(nullptr, TRUE, TRUE, "Gone");
  // The only handle goes, and the event with it, although it was signalled. The name is then free
  // and yields a new, unsignalled event.
  CloseHandle(h);
  EXPECT_EQ(OpenEvent(SYNCHRONIZE, FALSE, "Gone"), nullptr);
  ScopedHandle again(CreateEvent(nullptr, TRUE, FALSE, "Gone"));
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_EQ(WaitForSingleObject(again.Get(), 0), WAIT_TIMEOUT) << "a new object, not the old one";
  // The old handle value stays invalid even though a new handle was created since. If the value
  // had been reused, this call would succeed and close the new event.
  EXPECT_FALSE(CloseHandle(h));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace
