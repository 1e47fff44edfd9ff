// The Quivel state events as a process on the user's desktop sees them: waits released by the
// service's signals, the state table, late openers, and the service going on without events.
#include "engine/kelvo_event_observer.h"

#include <gtest/gtest.h>

#include <atomic>

#include "sim/kernel/faults.h"
#include "sim/kernel/machine.h"
#include "win/process.h"
#include "win/sync.h"

namespace {

using namespace win;

// Checks the two named events through which the service tells processes on the user's desktop that
// the state began or ended. The service is played by the test's own thread inside a process scope,
// or by a process of its own, and it signals through a per-process observer. User processes open
// the events by name and wait on them or peek. Results are pairs of activate and deactivate: (0,
// 0) before any entry, (1, 0) during the state, (0, 1) after it. The service's process must be
// current before the observer is first asked for, because the events belong to that process.
sim::ProcessSpec ServiceSpec() {
  sim::ProcessSpec startInfo;
  startInfo.imagePath = "C:\\Program Files\\Varnel\\Quivel\\QuivelSrv.exe";
  startInfo.sessionId = 0;
  startInfo.account = sim::Account::LocalService;
  startInfo.startedByServiceManager = true;
  return startInfo;
}

// Session and account both differ from the service's, so every look at an event crosses sessions
// and passes the access check.
sim::ProcessSpec UserSpec() {
  sim::ProcessSpec startInfo;
  startInfo.imagePath = "C:\\Program Files\\Varnel\\Kelvo\\Kelvo.exe";
  startInfo.sessionId = 1;
  startInfo.account = sim::Account::User;
  return startInfo;
}

// What a user process can see of one event without waiting: -1 when it cannot open it, else
// 1 signalled, 0 not.
int Peek(const char* name) {
  // SYNCHRONIZE is the right a user process is granted; asking for the right to modify would be
  // refused and would read as -1.
  ScopedHandle h(OpenEvent(SYNCHRONIZE, FALSE, name));
  if (!h.IsValid()) return -1;
  // A zero timeout only tests the event. The events are manual reset, so looking does not use up
  // the signal.
  return WaitForSingleObject(h.Get(), 0) == WAIT_OBJECT_0 ? 1 : 0;
}

struct KelvoEventObserverTest : ::testing::Test {
  sim::Machine machine;

  // Runs a short user process that looks at both events; returns {activate, deactivate}.
  std::pair<int, int> UserSees() {
    // Peek cannot return -2, so a pair that still holds it means the process never got to look.
    std::pair<int, int> seen{-2, -2};
    auto p = machine.StartProcess(UserSpec(), [&]() -> DWORD {
      seen = {Peek(kKelvoActivateQuivelEventName), Peek(kKelvoDeactivateQuivelEventName)};
      return 0;
    });
    // The process writes to a local variable by reference, so it has to be finished before this
    // function returns.
    EXPECT_TRUE(machine.RunUntil([&] { return p->exited; }, sim::Seconds(1)));
    return seen;
  }
};

TEST_F(KelvoEventObserverTest, UserProcessWaitingOnTheEventsIsReleasedByEachSignal) {
  sim::ProcessScope service(machine, ServiceSpec());
  CKelvoEventObserver& observer = ProcessSingleton<CKelvoEventObserver>();

  struct Seen {
    // Written by the user processes and read by the test, hence atomic. A value of -1 means not
    // released yet.
    std::atomic<sim::Ticks> activatedAt{-1}, deactivatedAt{-1};
  };
  Seen first, second;
  // The inner lambda keeps a reference to its Seen, which must outlive the process. Exit codes 1
  // to 3 tell which step failed: opening, the first wait or the second.
  auto waiter = [](Seen& seen) {
    return [&seen]() -> DWORD {
      ScopedHandle activate(OpenEvent(SYNCHRONIZE, FALSE, kKelvoActivateQuivelEventName));
      ScopedHandle deactivate(OpenEvent(SYNCHRONIZE, FALSE, kKelvoDeactivateQuivelEventName));
      if (!activate.IsValid() || !deactivate.IsValid()) return 1;
      if (WaitForSingleObject(activate.Get(), INFINITE) != WAIT_OBJECT_0) return 2;
      seen.activatedAt = sim::Machine::Current().Now();
      if (WaitForSingleObject(deactivate.Get(), INFINITE) != WAIT_OBJECT_0) return 3;
      seen.deactivatedAt = sim::Machine::Current().Now();
      return 0;
    };
  };
  auto a = machine.StartProcess(UserSpec(), waiter(first));
  auto b = machine.StartProcess(UserSpec(), waiter(second));
  // Without a signal, time alone releases nobody. It also sets the clock to ten seconds, the value
  // expected below.
  machine.Advance(sim::Seconds(10));
  EXPECT_EQ(first.activatedAt, -1);

  observer.SignalActivate();
  // Lets the released waiters run without moving the clock, so they record exactly the time of the
  // signal.
  machine.Settle();
  // Manual reset: one signal releases every waiter, and the state stays for later ones.
  EXPECT_EQ(first.activatedAt, sim::Seconds(10));
  EXPECT_EQ(second.activatedAt, sim::Seconds(10));
  EXPECT_EQ(UserSees(), std::make_pair(1, 0));

  // The state does not run out by itself: an hour later the waiters are still held. They are
  // released at 10 s + 3600 s = 3610 s.
  machine.Advance(sim::Minutes(60));
  EXPECT_EQ(first.deactivatedAt, -1);
  observer.SignalDeactivate();
  ASSERT_TRUE(machine.RunUntil([&] { return a->exited && b->exited; }, sim::Seconds(1)));
  EXPECT_EQ(first.deactivatedAt, sim::Seconds(10) + sim::Minutes(60));
  EXPECT_EQ(second.deactivatedAt, sim::Seconds(10) + sim::Minutes(60));
  EXPECT_EQ(a->ExitCode(), 0u);
  EXPECT_EQ(b->ExitCode(), 0u);
  // A process opening the events after the state ended finds the deactivate event signalled.
  EXPECT_EQ(UserSees(), std::make_pair(0, 1));
}

TEST_F(KelvoEventObserverTest, StateTableAcrossSignals) {
  sim::ProcessScope service(machine, ServiceSpec());
  CKelvoEventObserver& observer = ProcessSingleton<CKelvoEventObserver>();
  EXPECT_EQ(UserSees(), std::make_pair(0, 0)) << "never entered";
  // The deactivate event reports the end of a state, so it is set only when there was one.
  // Otherwise a process opening it early would hear of an end without a beginning.
  observer.SignalDeactivate();
  EXPECT_EQ(UserSees(), std::make_pair(0, 0)) << "leaving before any entry changes nothing";
  observer.SignalActivate();
  EXPECT_EQ(UserSees(), std::make_pair(1, 0));
  observer.SignalDeactivate();
  EXPECT_EQ(UserSees(), std::make_pair(0, 1));
  observer.SignalDeactivate();
  EXPECT_EQ(UserSees(), std::make_pair(0, 1));
  observer.SignalActivate();
  EXPECT_EQ(UserSees(), std::make_pair(1, 0)) << "the next entry resets the deactivate event";
}

TEST_F(KelvoEventObserverTest, SecondActivationTouchesNeitherEvent) {
  sim::ProcessScope service(machine, ServiceSpec());
  CKelvoEventObserver& observer = ProcessSingleton<CKelvoEventObserver>();
  observer.SignalActivate();
  // Any further set or reset would consume these faults.
  machine.faults().Inject("SetEvent", "", ERROR_GEN_FAILURE, 1);
  machine.faults().Inject("ResetEvent", "", ERROR_GEN_FAILURE, 1);
  observer.SignalActivate();
  // Both one-use faults are still listed, so the second activation called neither function; a size
  // of 1 would mean that one had been called.
  EXPECT_EQ(machine.faults().List().size(), 2u);
  machine.faults().Clear();
  EXPECT_EQ(UserSees(), std::make_pair(1, 0));
}

TEST_F(KelvoEventObserverTest, AFailedResetNeverLeavesBothEventsSignalled) {
  sim::ProcessScope service(machine, ServiceSpec());
  CKelvoEventObserver& observer = ProcessSingleton<CKelvoEventObserver>();
  observer.SignalActivate();

  // A reset that fails once is tried again: each switch still ends in its row of the table.
  machine.faults().Inject("ResetEvent", "", ERROR_GEN_FAILURE, 1);
  // The activate event has to be reset before the deactivate event may be set, so the retry
  // decides whether the switch happens at all.
  observer.SignalDeactivate();
  EXPECT_EQ(UserSees(), std::make_pair(0, 1));
  machine.faults().Inject("ResetEvent", "", ERROR_GEN_FAILURE, 1);
  observer.SignalActivate();
  EXPECT_EQ(UserSees(), std::make_pair(1, 0));

  // A reset that keeps failing: the service closes the event and makes it anew, unsignalled,
  // since no other process holds it.
  machine.faults().Inject("ResetEvent", "", ERROR_GEN_FAILURE);
  // Making the event anew works because the process started by UserSees has ended and closed its
  // handles. With another holder the old event would live on under its name, as a later test
  // shows.
  observer.SignalDeactivate();
  EXPECT_EQ(UserSees(), std::make_pair(0, 1));
  // The same in the other direction: here the deactivate event is the one that cannot be reset.
  observer.SignalActivate();
  EXPECT_EQ(UserSees(), std::make_pair(1, 0));
  machine.faults().Clear();
}

TEST_F(KelvoEventObserverTest, AnEventThatCannotBeTestedIsTakenAsTheServiceLastLeftIt) {
  sim::ProcessScope service(machine, ServiceSpec());
  CKelvoEventObserver& observer = ProcessSingleton<CKelvoEventObserver>();
  // Each switch below runs with every test of the activate event failing.
  auto failingTests = [&](void (CKelvoEventObserver::*signal)()) {
    machine.faults().Inject("WaitForSingleObject", "", ERROR_GEN_FAILURE);
    (observer.*signal)();
    machine.faults().Clear();
  };
  failingTests(&CKelvoEventObserver::SignalDeactivate);
  EXPECT_EQ(UserSees(), std::make_pair(0, 0)) << "never entered: nothing to end";
  failingTests(&CKelvoEventObserver::SignalActivate);
  EXPECT_EQ(UserSees(), std::make_pair(1, 0));
  failingTests(&CKelvoEventObserver::SignalDeactivate);
  EXPECT_EQ(UserSees(), std::make_pair(0, 1)) << "the state ended: the activate event is reset";
  failingTests(&CKelvoEventObserver::SignalDeactivate);
  EXPECT_EQ(UserSees(), std::make_pair(0, 1));
  observer.SignalActivate();
  // Entering while already active, with the test failing: the remembered state says entered, and
  // the pair stays as it was.
  failingTests(&CKelvoEventObserver::SignalActivate);
  EXPECT_EQ(UserSees(), std::make_pair(1, 0));
}

TEST_F(KelvoEventObserverTest, AnEventThatCannotBeResetWhileHeldIsNeverSignalledWithTheOther) {
  sim::ProcessScope service(machine, ServiceSpec());
  CKelvoEventObserver& observer = ProcessSingleton<CKelvoEventObserver>();
  observer.SignalActivate();
  // A process of the user holds both events, so closing ours does not end them.
  std::atomic<bool> holding{false};
  // The endless sleep keeps both handles open until EndProcess, so the event objects outlive any
  // handle the service closes.
  auto holder = machine.StartProcess(UserSpec(), [&]() -> DWORD {
    ScopedHandle activate(OpenEvent(SYNCHRONIZE, FALSE, kKelvoActivateQuivelEventName));
    ScopedHandle deactivate(OpenEvent(SYNCHRONIZE, FALSE, kKelvoDeactivateQuivelEventName));
    holding = activate.IsValid() && deactivate.IsValid();
    Sleep(INFINITE);
    return 0;
  });
  machine.Settle();
  // Without this check a failed open would go unnoticed and the test would run without a holder.
  ASSERT_TRUE(holding);
  machine.faults().Inject("ResetEvent", "", ERROR_GEN_FAILURE);
  // The reset fails and the held event keeps its signal. Setting the other one now would give (1,
  // 1), so the switch is not made and the pair stays (1, 0).
  observer.SignalDeactivate();
  EXPECT_EQ(UserSees(), std::make_pair(1, 0));
  machine.faults().Clear();
  // The ending that was held back is not lost: with resets working again, the same call completes
  // it.
  observer.SignalDeactivate();
  EXPECT_EQ(UserSees(), std::make_pair(0, 1));
  machine.faults().Inject("ResetEvent", "", ERROR_GEN_FAILURE);
  // Mirror case: the deactivate event stays signalled, so the activate event is not set.
  observer.SignalActivate();
  EXPECT_EQ(UserSees(), std::make_pair(0, 1));
  machine.faults().Clear();
  machine.EndProcess(holder, 0);
}

TEST_F(KelvoEventObserverTest, UserProcessMayOnlyWaitOnTheEvents) {
  sim::ProcessScope service(machine, ServiceSpec());
  ProcessSingleton<CKelvoEventObserver>().SignalActivate();
  struct Outcome {
    std::atomic<DWORD> modifyError{0}, createError{0};
  } out;
  auto p = machine.StartProcess(UserSpec(), [&]() -> DWORD {
    // Setting or resetting an event needs this right, so a refusal means that user processes
    // cannot fake a signal.
    ScopedHandle modify(OpenEvent(EVENT_MODIFY_STATE, FALSE, kKelvoActivateQuivelEventName));
    out.modifyError = modify.IsValid() ? 0 : GetLastError();
    // CreateEvent on an existing name opens that event with full access, which is why it is
    // refused where a plain SYNCHRONIZE open succeeds.
    ScopedHandle create(CreateEvent(nullptr, TRUE, FALSE, kKelvoDeactivateQuivelEventName));
    out.createError = create.IsValid() ? 0 : GetLastError();
    return 0;
  });
  ASSERT_TRUE(machine.RunUntil([&] { return p->exited; }, sim::Seconds(1)));
  EXPECT_EQ(out.modifyError, ERROR_ACCESS_DENIED);
  EXPECT_EQ(out.createError, ERROR_ACCESS_DENIED);
  EXPECT_EQ(UserSees(), std::make_pair(1, 0));
}

TEST_F(KelvoEventObserverTest, EventsGoWithTheServiceProcessUnlessSomeoneHoldsThem) {
  std::atomic<bool> holderReady{false};
  std::atomic<int> seenAfterExit{-2};
  auto holder = [&]() -> DWORD {
    ScopedHandle deactivate(OpenEvent(SYNCHRONIZE, FALSE, kKelvoDeactivateQuivelEventName));
    holderReady = deactivate.IsValid();
    // Long enough for the service process to be gone before the event is tested.
    Sleep(60'000);
    seenAfterExit = WaitForSingleObject(deactivate.Get(), 0) == WAIT_OBJECT_0 ? 1 : 0;
    return 0;
  };
  std::shared_ptr<sim::Process> user;
  machine.RunProcess(ServiceSpec(), [&]() -> DWORD {
    CKelvoEventObserver& observer = ProcessSingleton<CKelvoEventObserver>();
    user = machine.StartProcess(UserSpec(), holder);
    // Lets the user process open its handle first; otherwise the event could disappear with the
    // service before anyone held it.
    machine.Settle();
    observer.SignalActivate();
    observer.SignalDeactivate();
    return 0;
  });
  ASSERT_TRUE(holderReady);
  ASSERT_TRUE(machine.RunUntil([&] { return user->exited; }, sim::Minutes(2)));
  EXPECT_EQ(seenAfterExit, 1) << "the holder still sees the state the service left";
  // The holder's exit closed the last handle to the deactivate event. The activate event had no
  // holder and went with the service process.
  EXPECT_EQ(UserSees(), std::make_pair(-1, -1)) << "no handle left: the events are gone";
}

TEST_F(KelvoEventObserverTest, ServiceGoesOnWhenAnEventCannotBeCreated) {
  sim::ProcessScope service(machine, ServiceSpec());
  // The fault is aimed at one name and has no use limit, so further attempts to create this event
  // fail too.
  machine.faults().Inject("CreateEvent", "KelvoDeactivateQuivelEvent", ERROR_NOT_ENOUGH_MEMORY);
  CKelvoEventObserver& observer = ProcessSingleton<CKelvoEventObserver>();
  EXPECT_NE(observer.activateEvent(), nullptr);
  EXPECT_EQ(observer.deactivateEvent(), nullptr);
  observer.SignalActivate();
  EXPECT_EQ(UserSees(), std::make_pair(1, -1));
  // The activate event follows the state on its own: it is reset here although no deactivate event
  // can be set.
  observer.SignalDeactivate();
  EXPECT_EQ(UserSees(), std::make_pair(0, -1));
}

TEST_F(KelvoEventObserverTest, NameTakenByAnotherKindOfObjectLeavesThatEventOut) {
  // Someone else holds the activate name as a mutex.
  std::atomic<bool> squatting{false};
  auto squatter = machine.StartProcess(UserSpec(), [&]() -> DWORD {
    // Named events and mutexes share one set of names, so the service cannot create an event where
    // this mutex exists. The mutex must be there before the observer is made.
    ScopedHandle m(CreateMutex(nullptr, FALSE, kKelvoActivateQuivelEventName));
    squatting = m.IsValid();
    Sleep(INFINITE);
    return 0;
  });
  machine.Settle();
  ASSERT_TRUE(squatting);

  sim::ProcessScope service(machine, ServiceSpec());
  CKelvoEventObserver& observer = ProcessSingleton<CKelvoEventObserver>();
  EXPECT_EQ(observer.activateEvent(), nullptr);
  ASSERT_NE(observer.deactivateEvent(), nullptr);
  observer.SignalActivate();
  observer.SignalDeactivate();
  // Without an activate event no entry took effect, so leaving has nothing to report and the
  // deactivate event stays unsignalled.
  EXPECT_EQ(WaitForSingleObject(observer.deactivateEvent(), 0), WAIT_TIMEOUT);
  machine.EndProcess(squatter, 0);
}

}  // namespace
