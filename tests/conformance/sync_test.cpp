// Kernel objects the system relies on: events (manual and auto reset, named, opened again,
// refused by a descriptor), mutexes (abandonment, a bounded wait on one another thread holds),
// the descriptor an object keeps, waitable timers and waits, and the owner of a handle, whose
// replacing keeps the last error.
#include <cstdint>
#include <string>
#include <vector>

#include "tests/conformance/platform.h"
#include "win/security.h"
#include "win/sync.h"

namespace conformance {
namespace {

using namespace win;

using SyncTest = ConformanceTest;

// Checks events, mutexes, timers and waits mostly by probing them with zero-timeout waits. Such a
// probe is not neutral: it takes the signal of an auto-reset object and the ownership of a mutex,
// so the order of the lines within a test matters. Infinite waits are kept for things that must
// come, a thread's end or a timer falling due. Named objects live only while a handle to them is
// open, so tests hold the first handle throughout. BadHandle supplies a value used as a handle
// that is not open.
HANDLE BadHandle() {
  return reinterpret_cast<HANDLE>(std::uintptr_t{0x7770});
}

TEST_F(SyncTest, AManualResetEventStaysSignalledAndAnAutoResetOneIsTakenByAWait) {
  // The second argument chooses manual reset and the third the initial state, so both events start
  // signalled and differ only in kind.
  ScopedHandle manual(CreateEvent(nullptr, TRUE, TRUE, nullptr));
  ScopedHandle automatic(CreateEvent(nullptr, FALSE, TRUE, nullptr));
  ASSERT_TRUE(manual.IsValid());
  ASSERT_TRUE(automatic.IsValid());
  EXPECT_EQ(WaitForSingleObject(manual.Get(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(manual.Get(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(automatic.Get(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(automatic.Get(), 0), WAIT_TIMEOUT);
  ASSERT_TRUE(ResetEvent(manual.Get()));
  EXPECT_EQ(WaitForSingleObject(manual.Get(), 0), WAIT_TIMEOUT);
  // A pulse releases the threads waiting at that moment. None are, so it has no lasting effect.
  ASSERT_TRUE(PulseEvent(manual.Get()));
  EXPECT_EQ(WaitForSingleObject(manual.Get(), 0), WAIT_TIMEOUT) << "a pulse leaves it reset";
}

TEST_F(SyncTest, ASecondCreateOfANameOpensTheSameEvent) {
  ScopedHandle first(CreateEvent(nullptr, TRUE, FALSE, "QuivelConformanceEvent"));
  ASSERT_TRUE(first.IsValid());
  // Creation succeeds whether the name is new or taken; only the last error tells the two apart,
  // so it is read before another call can change it.
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  // Kind and initial state are both the opposite of the first create's, so either one taking
  // effect would show in the waits below.
  ScopedHandle second(CreateEvent(nullptr, FALSE, TRUE, "QuivelConformanceEvent"));
  ASSERT_TRUE(second.IsValid());
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(WaitForSingleObject(first.Get(), 0), WAIT_TIMEOUT)
      << "the second create's initial state and kind are ignored";
  ASSERT_TRUE(SetEvent(second.Get()));
  EXPECT_EQ(WaitForSingleObject(first.Get(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(first.Get(), 0), WAIT_OBJECT_0) << "still manual reset";

  // EVENT_MODIFY_STATE is the right that ResetEvent needs. The reset is then seen through first,
  // which proves that both handles reach one object.
  ScopedHandle opened(OpenEvent(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, "QuivelConformanceEvent"));
  ASSERT_TRUE(opened.IsValid());
  ASSERT_TRUE(ResetEvent(opened.Get()));
  EXPECT_EQ(WaitForSingleObject(first.Get(), 0), WAIT_TIMEOUT);
}

TEST_F(SyncTest, ANameHeldByAnotherKindIsRefused) {
  ScopedHandle mutex(CreateMutex(nullptr, FALSE, "QuivelConformanceShared"));
  ASSERT_TRUE(mutex.IsValid());
  // Events and mutexes share one set of names, so the name is taken as long as the mutex handle
  // stays open.
  ScopedHandle event(CreateEvent(nullptr, TRUE, FALSE, "QuivelConformanceShared"));
  EXPECT_FALSE(event.IsValid());
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(SyncTest, OpeningAMissingEventFails) {
  ScopedHandle event(OpenEvent(SYNCHRONIZE, FALSE, "QuivelConformanceNobody"));
  EXPECT_FALSE(event.IsValid());
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(SyncTest, ReplacingAHandleThatCannotBeClosedKeepsTheErrorOfTheCallThatMadeTheNewOne) {
  ScopedHandle event(CreateEvent(nullptr, TRUE, FALSE, nullptr));
  ASSERT_TRUE(event.IsValid());
  const HANDLE closed = event.Take();
  ASSERT_TRUE(CloseHandle(closed));
  EXPECT_FALSE(CloseHandle(closed));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE) << "a second close fails";
  ScopedHandle held(closed);
  held.Reset(OpenEvent(SYNCHRONIZE, FALSE, "QuivelConformanceNobody"));
  EXPECT_FALSE(held.IsValid());
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND) << "the open's error, not the close's";
}

TEST_F(SyncTest, ADescriptorRefusesRightsItDoesNotGrant) {
  SecurityDescriptor sd;
  // The string holds a single allow entry for WD, everyone, with the mask of SYNCHRONIZE.
  // EVENT_MODIFY_STATE is not in it.
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptor("D:(A;;0x00100000;;;WD)", sd))
      << "everyone may wait, nobody may signal";
  SECURITY_ATTRIBUTES sa;
  sa.lpSecurityDescriptor = &sd;
  ScopedHandle event(CreateEvent(&sa, TRUE, FALSE, "QuivelConformanceGuarded"));
  ASSERT_TRUE(event.IsValid());
  // The descriptor is checked when an existing object is opened, not on the handle that created
  // it. This signal is also what lets the wait through the third handle succeed below.
  EXPECT_TRUE(SetEvent(event.Get())) << "the creator's handle has every right";

  ScopedHandle modify(OpenEvent(EVENT_MODIFY_STATE, FALSE, "QuivelConformanceGuarded"));
  EXPECT_FALSE(modify.IsValid());
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  ScopedHandle wait(OpenEvent(SYNCHRONIZE, FALSE, "QuivelConformanceGuarded"));
  ASSERT_TRUE(wait.IsValid());
  EXPECT_EQ(WaitForSingleObject(wait.Get(), 0), WAIT_OBJECT_0);
  EXPECT_FALSE(ResetEvent(wait.Get())) << "the handle keeps only the rights granted";
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

// Whether `dacl` holds an entry of this type, flags, rights and SID.
bool HasEntry(const std::vector<Ace>& dacl, const char* sddlEntry) {
  SecurityDescriptor one;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptor(std::string("D:") + sddlEntry, one) ||
      one.dacl.size() != 1) {
    return false;
  }
  for (const Ace& ace : dacl) {
    if (ace == one.dacl[0]) return true;
  }
  return false;
}

TEST_F(SyncTest, AnObjectKeepsTheDescriptorItWasMadeWithAndASecondCreateChangesNothing) {
  SecurityDescriptor sd;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptor(
      "D:(A;;0x001f0003;;;SY)(A;;0x001f0003;;;BA)(A;;0x00100000;;;BU)", sd));
  SECURITY_ATTRIBUTES sa;
  sa.lpSecurityDescriptor = &sd;
  ScopedHandle event(CreateEvent(&sa, TRUE, FALSE, "QuivelConformanceKept"));
  ASSERT_TRUE(event.IsValid());
  ASSERT_EQ(GetLastError(), ERROR_SUCCESS);
  SecurityDescriptor read;
  ASSERT_EQ(GetSecurityInfo(event.Get(), SE_KERNEL_OBJECT,
                            OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, read),
            ERROR_SUCCESS);
  EXPECT_FALSE(read.owner.empty()) << "the creator owns it";
  EXPECT_TRUE(read.daclPresent);
  EXPECT_TRUE(HasEntry(read.dacl, "(A;;0x001f0003;;;SY)"));
  EXPECT_TRUE(HasEntry(read.dacl, "(A;;0x00100000;;;BU)"));

  // Another create of the name, with a descriptor of its own, opens the object as it is.
  SecurityDescriptor open;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptor("D:(A;;0x001f0003;;;WD)", open));
  sa.lpSecurityDescriptor = &open;
  ScopedHandle again(CreateEvent(&sa, TRUE, FALSE, "QuivelConformanceKept"));
  ASSERT_TRUE(again.IsValid());
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  SecurityDescriptor reread;
  ASSERT_EQ(GetSecurityInfo(again.Get(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, reread),
            ERROR_SUCCESS);
  EXPECT_EQ(reread.dacl, read.dacl);
  EXPECT_TRUE(reread.owner.empty()) << "only the parts asked for";
}

TEST_F(SyncTest, ReadingADescriptorNeedsReadControl) {
  ScopedHandle event(CreateEvent(nullptr, TRUE, FALSE, "QuivelConformanceReadControl"));
  ASSERT_TRUE(event.IsValid());
  ScopedHandle waitOnly(OpenEvent(SYNCHRONIZE, FALSE, "QuivelConformanceReadControl"));
  ASSERT_TRUE(waitOnly.IsValid());
  SecurityDescriptor sentinel;
  sentinel.owner = "S-1-5-7";
  EXPECT_EQ(GetSecurityInfo(waitOnly.Get(), SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, sentinel),
            ERROR_ACCESS_DENIED);
  EXPECT_EQ(sentinel.owner, "S-1-5-7") << "a failed read leaves the output alone";
  EXPECT_EQ(GetSecurityInfo(BadHandle(), SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, sentinel),
            ERROR_INVALID_HANDLE);
}

TEST_F(SyncTest, AMutexCannotBeMadeOrOpenedUnderAnEventsName) {
  ScopedHandle event(CreateEvent(nullptr, TRUE, FALSE, "QuivelConformanceKinds"));
  ASSERT_TRUE(event.IsValid());
  ScopedHandle mutex(CreateMutex(nullptr, FALSE, "QuivelConformanceKinds"));
  EXPECT_FALSE(mutex.IsValid());
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  ScopedHandle opened(OpenMutex(SYNCHRONIZE, FALSE, "QuivelConformanceKinds"));
  EXPECT_FALSE(opened.IsValid());
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

struct HeldMutex {
  HANDLE mutex = nullptr;
  HANDLE taken = nullptr;
  HANDLE release = nullptr;
};

DWORD HoldMutexUntilTold(void* parameter) {
  auto* held = static_cast<HeldMutex*>(parameter);
  if (WaitForSingleObject(held->mutex, INFINITE) != WAIT_OBJECT_0) return 1;
  SetEvent(held->taken);
  WaitForSingleObject(held->release, INFINITE);
  ReleaseMutex(held->mutex);
  return 0;
}

TEST_F(SyncTest, ABoundedWaitOnAMutexAnotherThreadHoldsTimesOutWithoutTakingIt) {
  ScopedHandle mutex(CreateMutex(nullptr, FALSE, "QuivelConformanceHeld"));
  ScopedHandle taken(CreateEvent(nullptr, TRUE, FALSE, nullptr));
  ScopedHandle release(CreateEvent(nullptr, TRUE, FALSE, nullptr));
  ASSERT_TRUE(mutex.IsValid() && taken.IsValid() && release.IsValid());
  HeldMutex held{mutex.Get(), taken.Get(), release.Get()};
  ScopedHandle thread(CreateThread(nullptr, 0, HoldMutexUntilTold, &held, 0, nullptr));
  ASSERT_TRUE(thread.IsValid());
  ASSERT_EQ(WaitForSingleObject(taken.Get(), INFINITE), WAIT_OBJECT_0);

  EXPECT_EQ(WaitForSingleObject(mutex.Get(), 50), WAIT_TIMEOUT);
  EXPECT_FALSE(ReleaseMutex(mutex.Get())) << "the timed-out wait owns nothing";
  EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);

  SetEvent(release.Get());
  ASSERT_EQ(WaitForSingleObject(thread.Get(), INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(mutex.Get(), 50), WAIT_OBJECT_0) << "released, it can be had";
  EXPECT_TRUE(ReleaseMutex(mutex.Get()));
}

// Ends while still owning the mutex, which is what makes the system mark it abandoned.
DWORD TakeMutexAndEnd(void* mutex) {
  WaitForSingleObject(static_cast<HANDLE>(mutex), INFINITE);
  return 0;
}

TEST_F(SyncTest, AMutexLeftByAnEndedThreadIsAbandonedToTheNextWaiter) {
  ScopedHandle mutex(CreateMutex(nullptr, FALSE, nullptr));
  ASSERT_TRUE(mutex.IsValid());
  ScopedHandle thread(CreateThread(nullptr, 0, TakeMutexAndEnd, mutex.Get(), 0, nullptr));
  ASSERT_TRUE(thread.IsValid());
  // Waiting for the thread to end makes sure that it took the mutex first. Otherwise the
  // zero-timeout wait below could get there before it and find an ordinary free mutex.
  ASSERT_EQ(WaitForSingleObject(thread.Get(), INFINITE), WAIT_OBJECT_0);
  // An abandoned result still hands over ownership, so it counts as the first acquisition.
  EXPECT_EQ(WaitForSingleObject(mutex.Get(), 0), WAIT_ABANDONED_0);
  EXPECT_EQ(WaitForSingleObject(mutex.Get(), 0), WAIT_OBJECT_0)
      << "the waiter owns it, recursively";
  // Two waits succeeded, so two releases are due; the third finds the thread no longer the owner.
  EXPECT_TRUE(ReleaseMutex(mutex.Get()));
  EXPECT_TRUE(ReleaseMutex(mutex.Get()));
  EXPECT_FALSE(ReleaseMutex(mutex.Get()));
  EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
}

TEST_F(SyncTest, AnInitialOwnerHoldsTheMutexAndASecondCreateDoesNotTakeIt) {
  ScopedHandle mutex(CreateMutex(nullptr, TRUE, "QuivelConformanceMutex"));
  ASSERT_TRUE(mutex.IsValid());
  // The request for initial ownership is ignored for a mutex that already exists. Had it counted,
  // the same thread would own it twice and the second release below would succeed.
  ScopedHandle again(CreateMutex(nullptr, TRUE, "QuivelConformanceMutex"));
  ASSERT_TRUE(again.IsValid());
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_TRUE(ReleaseMutex(mutex.Get()));
  EXPECT_FALSE(ReleaseMutex(mutex.Get())) << "the second create took no ownership";
  EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
}

TEST_F(SyncTest, ARelativeTimerSignalsWhenDueAndCancelKeepsItsState) {
  ScopedHandle manual(CreateWaitableTimer(nullptr, TRUE, nullptr));
  ASSERT_TRUE(manual.IsValid());
  EXPECT_EQ(WaitForSingleObject(manual.Get(), 0), WAIT_TIMEOUT) << "a new timer is not signalled";
  // Timer times are in units of 100 ns and a negative one counts from now: 20 * 10000 = 200,000
  // units, or 20 ms.
  const LONGLONG soon = -20 * 10000;  // 20 ms, relative
  ASSERT_TRUE(SetWaitableTimer(manual.Get(), &soon, 0, nullptr, nullptr, FALSE));
  EXPECT_EQ(WaitForSingleObject(manual.Get(), INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(manual.Get(), 0), WAIT_OBJECT_0) << "manual reset stays signalled";
  ASSERT_TRUE(CancelWaitableTimer(manual.Get()));
  EXPECT_EQ(WaitForSingleObject(manual.Get(), 0), WAIT_OBJECT_0) << "cancel leaves the state";
  // 3600 * 10,000,000 is 36 billion units, too many for 32 bits, hence the LL. The hour only has
  // to be longer than the test.
  const LONGLONG later = -3600LL * 10000000;  // an hour
  // The timer is still signalled from its first run, so the timeout below can only come from this
  // call.
  ASSERT_TRUE(SetWaitableTimer(manual.Get(), &later, 0, nullptr, nullptr, FALSE));
  EXPECT_EQ(WaitForSingleObject(manual.Get(), 0), WAIT_TIMEOUT) << "setting resets it";
  ASSERT_TRUE(CancelWaitableTimer(manual.Get()));

  ScopedHandle automatic(CreateWaitableTimer(nullptr, FALSE, nullptr));
  ASSERT_TRUE(SetWaitableTimer(automatic.Get(), &soon, 0, nullptr, nullptr, FALSE));
  EXPECT_EQ(WaitForSingleObject(automatic.Get(), INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(automatic.Get(), 0), WAIT_TIMEOUT) << "the wait took the signal";
}

TEST_F(SyncTest, WaitAnyReturnsTheLowestSignalledIndex) {
  ScopedHandle e0(CreateEvent(nullptr, TRUE, FALSE, nullptr));
  ScopedHandle e1(CreateEvent(nullptr, FALSE, TRUE, nullptr));
  ScopedHandle e2(CreateEvent(nullptr, TRUE, TRUE, nullptr));
  // Index 0 is not signalled, 1 is signalled and auto-reset, 2 is signalled and manual-reset. The
  // first wait therefore returns 1 and uses it up, and the second returns 2.
  const HANDLE handles[] = {e0.Get(), e1.Get(), e2.Get()};
  EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 0), WAIT_OBJECT_0 + 2)
      << "the auto-reset event was taken, the higher one is left";
  SetEvent(e0.Get());
  SetEvent(e1.Get());
  // All three are signalled now, and the lowest index wins.
  EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(e1.Get(), 0), WAIT_OBJECT_0)
      << "a wait-any takes only the object it returns";
}

TEST_F(SyncTest, WaitAllTakesNothingUntilEveryObjectIsSignalled) {
  ScopedHandle ready(CreateEvent(nullptr, FALSE, TRUE, nullptr));
  ScopedHandle notYet(CreateEvent(nullptr, FALSE, FALSE, nullptr));
  const HANDLE handles[] = {ready.Get(), notYet.Get()};
  // Only ready is signalled, so the wait runs out its 10 ms.
  EXPECT_EQ(WaitForMultipleObjects(2, handles, TRUE, 10), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(ready.Get(), 0), WAIT_OBJECT_0) << "the timed-out wait took none";
  // The probe just above took ready's signal, so it has to be set again.
  SetEvent(ready.Get());
  SetEvent(notYet.Get());
  EXPECT_EQ(WaitForMultipleObjects(2, handles, TRUE, 0), WAIT_OBJECT_0);
  // Waiting for any of the two, not all, shows that neither signal was left behind.
  EXPECT_EQ(WaitForMultipleObjects(2, handles, FALSE, 0), WAIT_TIMEOUT) << "both were taken";
}

TEST_F(SyncTest, WaitsTimeOutAndRefuseBadArguments) {
  ScopedHandle never(CreateEvent(nullptr, TRUE, FALSE, nullptr));
  EXPECT_EQ(WaitForSingleObject(never.Get(), 10), WAIT_TIMEOUT);
  const HANDLE one[] = {never.Get()};
  EXPECT_EQ(WaitForMultipleObjects(1, one, FALSE, 10), WAIT_TIMEOUT);

  EXPECT_EQ(WaitForSingleObject(BadHandle(), 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // The array is valid, so it is the count of zero that is refused.
  EXPECT_EQ(WaitForMultipleObjects(0, one, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // One handle more than the limit of a single wait.
  const std::vector<HANDLE> tooMany(MAXIMUM_WAIT_OBJECTS + 1, never.Get());
  EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS + 1, tooMany.data(), FALSE, 0),
            WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
}  // namespace conformance
