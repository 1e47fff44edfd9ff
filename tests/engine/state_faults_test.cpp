// The Quivel state when things go wrong around it: the service stopping or ending during the
// state, the user coming back just as the state times out, a restart while user processes hold
// the events, and platform calls that fail.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "engine/muted_endpoints.h"
#include "tests/engine/engine_test_util.h"
#include "win/power.h"
#include "win/sync.h"

namespace {

using quivel_test::kActivateEvent;
using quivel_test::kDeactivateEvent;
using quivel_test::kLockEvent;

constexpr const char* kService = "Varnel Quivel";
const std::string kStateKey = std::string("HKLM\\") + kQuivelStateKey;

class StateFaults : public quivel_test::EngineMachine {
 protected:
  // The engine's record of the endpoints it muted; nothing when there is none.
  std::optional<sim::RegValue> Recorded() {
    return machine.registry().GetValue(kStateKey, kMutedEndpointsValue);
  }
  std::string EndpointId(int id) { return sim::Audio::DeviceId(*audio().Find(id)); }
  int Launches() {
    int n = 0;
    for (const auto& [image, command] : machine.Launches()) {
      if (command.find("Lullstop.exe\" /Sleep") != std::string::npos) ++n;
    }
    return n;
  }
};

TEST_F(StateFaults, StoppingTheServiceEndsTheStateWithoutSleep) {
  ASSERT_TRUE(audio().SetMuted(2, true));  // the user's headphones
  StartService();
  CloseLid();
  ASSERT_TRUE(QuivelBitSet());

  ASSERT_EQ(machine.services().Stop(kService), 0u);
  machine.Settle();
  EXPECT_EQ(machine.services().Find(kService)->status.dwCurrentState, win::SERVICE_STOPPED);
  EXPECT_EQ(Count("Stop Quivel(S0 wake:1 Battery:80)"), 1);
  EXPECT_EQ(MuteStates(), (std::vector<bool>{false, true, false}));
  EXPECT_FALSE(QuivelBitSet());
  EXPECT_TRUE(SystemRequests().empty());
  EXPECT_FALSE(Recorded().has_value());
  machine.Advance(sim::Minutes(61));
  EXPECT_FALSE(SleepLaunched());
}

// Ways a service ends during the state without leaving it.
enum class End { Shutdown, PreShutdown, Crash, PowerCut };

class EndingDuringTheState : public StateFaults, public ::testing::WithParamInterface<End> {};

TEST_P(EndingDuringTheState, TheNextStartUnmutesWhatTheEngineMutedAndIsStillMuted) {
  ASSERT_TRUE(audio().SetMuted(2, true));  // the user's headphones
  StartService();
  CloseLid();
  ASSERT_EQ(MuteStates(), (std::vector<bool>{true, true, true}));
  // What the engine muted itself, and only that, is on record while the state lasts.
  EXPECT_EQ(Recorded(), sim::RegValue::MultiSz({EndpointId(3), EndpointId(1)}));

  switch (GetParam()) {
    case End::Shutdown:
      machine.services().SendControl(kService, win::SERVICE_CONTROL_SHUTDOWN);
      break;
    case End::PreShutdown:
      machine.services().SendControl(kService, win::SERVICE_CONTROL_PRESHUTDOWN);
      break;
    case End::Crash:
      machine.EndProcess(machine.FindProcess(machine.services().Find(kService)->processId), 1);
      break;
    case End::PowerCut:
      machine.PowerCut();
      break;
  }
  machine.Settle();
  ASSERT_EQ(machine.services().Find(kService)->status.dwCurrentState, win::SERVICE_STOPPED);
  ASSERT_EQ(MuteStates(), (std::vector<bool>{true, true, true}));
  // The driver keeps its word across a restart of the service and of the machine.
  ASSERT_TRUE(QuivelBitSet());
  // Meanwhile the user unmutes the speakers by hand.
  ASSERT_TRUE(audio().SetMuted(1, false));

  OpenLid();
  if (GetParam() == End::PowerCut) {
    machine.Boot();  // the service starts by itself
  } else {
    ASSERT_EQ(machine.services().Start(kService), 0u);
  }
  machine.Settle();
  ASSERT_EQ(machine.services().Find(kService)->status.dwCurrentState, win::SERVICE_RUNNING);
  // The microphone is unmuted; the speakers are already, and the headphones are the user's own.
  EXPECT_EQ(MuteStates(), (std::vector<bool>{false, true, false}));
  EXPECT_FALSE(Recorded().has_value());
  // No state is active: the driver's bit says so again, and so do the events.
  EXPECT_FALSE(QuivelBitSet());
  EXPECT_TRUE(SystemRequests().empty());
  EXPECT_NE(UserPeek(kActivateEvent), 1);
  const auto changes = audio().MuteChanges();
  ASSERT_EQ(changes.size(), 3u);  // two mutes at entry, one unmute at the start
  EXPECT_EQ(changes.back().id, 3);
  EXPECT_FALSE(changes.back().muted);
}

INSTANTIATE_TEST_SUITE_P(Ways, EndingDuringTheState,
                         ::testing::Values(End::Shutdown, End::PreShutdown, End::Crash,
                                           End::PowerCut),
                         [](const auto& param) -> std::string {
                           switch (param.param) {
                             case End::Shutdown:
                               return "Shutdown";
                             case End::PreShutdown:
                               return "PreShutdown";
                             case End::Crash:
                               return "Crash";
                             case End::PowerCut:
                               return "PowerCut";
                           }
                           return "Unknown";
                         });

// A process of the user holds the state events open while the service crashes during the state:
// the events outlive the service, and the restarted one marks the state over.
TEST_F(StateFaults, ARestartAfterACrashDuringTheStateMarksTheStateOver) {
  StartService();
  CloseLid();
  std::atomic<bool> ready{false};
  auto holder = machine.StartProcess(quivel_test::UserSpec(), [&]() -> win::DWORD {
    win::ScopedHandle activate(win::OpenEvent(win::SYNCHRONIZE, win::FALSE, kActivateEvent));
    win::ScopedHandle deactivate(win::OpenEvent(win::SYNCHRONIZE, win::FALSE, kDeactivateEvent));
    ready = activate.IsValid() && deactivate.IsValid();
    win::ScopedHandle never(win::CreateEvent(nullptr, win::TRUE, win::FALSE, nullptr));
    win::WaitForSingleObject(never.Get(), win::INFINITE);
    return 0;
  });
  machine.Settle();
  ASSERT_TRUE(ready);
  machine.EndProcess(machine.FindProcess(machine.services().Find(kService)->processId), 1);
  machine.Settle();
  ASSERT_EQ(UserPeek(kActivateEvent), 1) << "the user's handles keep the events";

  ASSERT_EQ(machine.services().Start(kService), 0u);
  machine.Settle();
  EXPECT_EQ(UserPeek(kActivateEvent), 0);
  EXPECT_EQ(UserPeek(kDeactivateEvent), 1);
  EXPECT_FALSE(QuivelBitSet());
  machine.EndProcess(holder, 0);
}

TEST_F(StateFaults, AStartWithoutARecordTouchesNoEndpoint) {
  ASSERT_TRUE(audio().SetMuted(1, true));
  StartService();
  EXPECT_EQ(MuteStates(), (std::vector<bool>{true, false, false}));
  EXPECT_TRUE(audio().MuteChanges().empty());
}

// The state ends on its way to sleep (the low-power timer, a battery drop) and the user comes
// back within the 300 ms pause before the sleep tool: the lid opens, a monitor arrives or the
// machine resumes. The machine stays awake.
enum class ToSleep { LowPowerTimer, BatteryDrop };
enum class Back { Lid, Monitor, Resume };

struct ComeBackCase {
  const char* name;
  ToSleep path;
  Back way;
  sim::Ticks after;  // after the state ended, within the pause
};

class UserComesBack : public StateFaults, public ::testing::WithParamInterface<ComeBackCase> {};

TEST_P(UserComesBack, NoSleepIsLaunched) {
  const ComeBackCase& c = GetParam();
  SetSetting("LockTimer", 0xFFFF);
  StartService();
  CloseLid();
  if (c.path == ToSleep::LowPowerTimer) {
    machine.Advance(sim::Minutes(60));
  } else {
    machine.power().SetBatteryPercent(70);
    machine.Settle();
  }
  ASSERT_EQ(Count("Stop Quivel(S0 wake:1"), 1);
  machine.Advance(c.after);
  ASSERT_FALSE(SleepLaunched());
  switch (c.way) {
    case Back::Lid:
      OpenLid();
      break;
    case Back::Monitor:
      AttachExternalMonitor();
      machine.Settle();
      break;
    case Back::Resume:
      machine.power().Suspend();
      machine.power().Resume();
      machine.Settle();
      break;
  }
  machine.Advance(sim::Seconds(5));
  EXPECT_FALSE(SleepLaunched());
  EXPECT_EQ(Count("Stop Quivel"), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Moments, UserComesBack,
    ::testing::Values(
        ComeBackCase{"TimerLidAtOnce", ToSleep::LowPowerTimer, Back::Lid, 0},
        ComeBackCase{"TimerLid299ms", ToSleep::LowPowerTimer, Back::Lid, sim::Ms(299)},
        ComeBackCase{"TimerMonitor150ms", ToSleep::LowPowerTimer, Back::Monitor, sim::Ms(150)},
        ComeBackCase{"TimerResumeAtOnce", ToSleep::LowPowerTimer, Back::Resume, 0},
        ComeBackCase{"BatteryLidAtOnce", ToSleep::BatteryDrop, Back::Lid, 0},
        ComeBackCase{"BatteryLid299ms", ToSleep::BatteryDrop, Back::Lid, sim::Ms(299)},
        ComeBackCase{"BatteryMonitorAtOnce", ToSleep::BatteryDrop, Back::Monitor, 0}),
    [](const auto& param) { return std::string(param.param.name); });

// A shutdown (or pre-shutdown) that comes during the pause drops the sleep: the machine is going
// off. (A stop launches it at once: tests/service/lifecycle_test.cpp.)
TEST_F(StateFaults, AShutdownDuringThePauseLaunchesNoSleep) {
  for (const win::DWORD control :
       {win::SERVICE_CONTROL_SHUTDOWN, win::SERVICE_CONTROL_PRESHUTDOWN}) {
    SCOPED_TRACE(control);
    StartService();
    CloseLid();
    machine.power().SetBatteryPercent(machine.power().BatteryPercent() - 10);
    machine.Settle();
    ASSERT_EQ(Launches(), 0);
    machine.services().SendControl(kService, control);
    machine.Settle();
    ASSERT_EQ(machine.services().Find(kService)->status.dwCurrentState, win::SERVICE_STOPPED);
    machine.Advance(sim::Seconds(1));
    EXPECT_EQ(Launches(), 0);
    OpenLid();
    ASSERT_EQ(Run("/uninst"), 0u);
  }
}

TEST_F(StateFaults, TheTimerStillSendsTheMachineToSleepWhenNobodyComesBack) {
  StartService();
  CloseLid();
  machine.Advance(sim::Minutes(60) + sim::Ms(299));
  EXPECT_EQ(Launches(), 0);
  machine.Advance(sim::Ms(1));
  EXPECT_EQ(Launches(), 1);
  // A lid closed and opened in a later state does not reach back.
  CloseLid();
  OpenLid();
  machine.Advance(sim::Seconds(1));
  EXPECT_EQ(Launches(), 1);
}

TEST_F(StateFaults, ARestartedServiceReopensEventsThatAUserProcessStillHolds) {
  SetSetting("LockTimer", 0);
  StartService();
  CloseLid();
  OpenLid();
  // A process of the user waits on the lock event and holds the two state events.
  std::atomic<int> lockPulses{0};
  std::atomic<bool> ready{false};
  auto waiter = machine.StartProcess(quivel_test::UserSpec(), [&]() -> win::DWORD {
    win::ScopedHandle lock(win::OpenEvent(win::SYNCHRONIZE, win::FALSE, kLockEvent));
    win::ScopedHandle activate(win::OpenEvent(win::SYNCHRONIZE, win::FALSE, kActivateEvent));
    win::ScopedHandle deactivate(win::OpenEvent(win::SYNCHRONIZE, win::FALSE, kDeactivateEvent));
    ready = lock.IsValid() && activate.IsValid() && deactivate.IsValid();
    while (win::WaitForSingleObject(lock.Get(), win::INFINITE) == win::WAIT_OBJECT_0) {
      ++lockPulses;
      win::Sleep(1000);
    }
    return 0;
  });
  machine.Settle();
  ASSERT_TRUE(ready);

  const int failedBefore = Count("Lockevent CreateEvent failed");
  const int createdBefore = Count("Lockevent created");
  ASSERT_EQ(machine.services().Stop(kService), 0u);
  machine.Settle();
  ASSERT_EQ(machine.services().Start(kService), 0u);
  machine.Settle();
  EXPECT_EQ(Count("Lockevent CreateEvent failed"), failedBefore);
  EXPECT_EQ(Count("Lockevent created"), createdBefore + 1);

  CloseLid();
  EXPECT_EQ(lockPulses, 1);
  EXPECT_EQ(UserPeek(kActivateEvent), 1);
  EXPECT_EQ(UserPeek(kDeactivateEvent), 0);
  OpenLid();
  EXPECT_EQ(UserPeek(kActivateEvent), 0);
  EXPECT_EQ(UserPeek(kDeactivateEvent), 1);
  machine.EndProcess(waiter, 0);
}

TEST_F(StateFaults, AFailedResetOfTheLockEventIsTriedAgain) {
  SetSetting("LockTimer", 90);
  StartService();
  CloseLid();
  machine.Advance(sim::Seconds(89));
  machine.faults().Inject("ResetEvent", "", win::ERROR_GEN_FAILURE, 1);
  machine.Advance(sim::Seconds(1));
  ASSERT_EQ(Count("Set lockevent"), 1);
  EXPECT_EQ(UserPeek(kLockEvent), 0);
  // Resets that keep failing: the event is made anew, unsignalled, and still pulses.
  SetSetting("LockTimer", 0);
  OpenLid();
  machine.faults().Inject("ResetEvent", "", win::ERROR_GEN_FAILURE);
  CloseLid();
  machine.faults().Clear();
  EXPECT_EQ(Count("Set lockevent"), 2);
  EXPECT_EQ(UserPeek(kLockEvent), 0);
}

TEST_F(StateFaults, AFailedResetOfAStateEventIsTriedAgain) {
  StartService();
  CloseLid();
  machine.faults().Inject("ResetEvent", "", win::ERROR_GEN_FAILURE, 1);
  OpenLid();
  EXPECT_EQ(UserPeek(kActivateEvent), 0);
  EXPECT_EQ(UserPeek(kDeactivateEvent), 1);
  machine.faults().Inject("ResetEvent", "", win::ERROR_GEN_FAILURE, 1);
  CloseLid();
  EXPECT_EQ(UserPeek(kActivateEvent), 1);
  EXPECT_EQ(UserPeek(kDeactivateEvent), 0);
}

TEST_F(StateFaults, APowerRequestThatCannotBeClearedIsStillEnded) {
  StartService();
  for (int count : {1, 2, -1}) {
    SCOPED_TRACE(count);
    CloseLid();
    ASSERT_EQ(SystemRequests(), std::vector<std::string>{"Quivel is acteve"});
    machine.faults().Inject("PowerClearRequest", "", win::ERROR_GEN_FAILURE, count);
    OpenLid();
    EXPECT_TRUE(SystemRequests().empty());
    machine.faults().Clear();
  }
  // The next state holds its request as before.
  CloseLid();
  EXPECT_EQ(SystemRequests(), std::vector<std::string>{"Quivel is acteve"});
}

TEST_F(StateFaults, AnEndpointWhoseSwitchCannotBeReadIsNeitherMutedNorUnmuted) {
  ASSERT_TRUE(audio().SetMuted(2, true));  // the user's headphones
  StartService();
  machine.faults().Inject("GetMute", EndpointId(2), win::ERROR_GEN_FAILURE, 1);
  CloseLid();
  OpenLid();
  EXPECT_EQ(MuteStates(), (std::vector<bool>{false, true, false}));
}

TEST_F(StateFaults, SuspendAndResumeTimersOfZeroRunEverySecond) {
  SetSetting("LockTimer", 0xFFFF);
  SetSetting("SuspendTimer", 0);
  SetSetting("ResumeTimer", 0);
  StartService();
  CloseLid();
  const sim::Ticks entry = machine.Now();
  std::vector<sim::Ticks> steps;
  machine.RunUntil(
      [&] {
        const sim::Ticks at = machine.Now() - entry;
        if (at != 0 && (steps.empty() || steps.back() != at)) steps.push_back(at);
        return false;
      },
      sim::Seconds(3));
  EXPECT_EQ(steps, (std::vector<sim::Ticks>{sim::Seconds(1), sim::Seconds(2), sim::Seconds(3)}));
  EXPECT_TRUE(QuivelBitSet());
}

}  // namespace
