/*
 * Drives the installed service on a simulated machine and compares the statuses it reports for
 * starts, pauses, stops, shutdowns and injected failures with exact expected sequences. The
 * fixture leaves the service installed but stopped, with seen_ pointing past the reports made so
 * far, so NewReports yields just what the test itself causes. Starts and controls are carried out
 * by simulated threads, so a test lets the machine settle or advances its clock before it looks at
 * the outcome. NewReports also moves its cursor: many tests call it once to drop the start's
 * reports and again to read those of the step under test.
 */
#include <gtest/gtest.h>

#include <vector>

#include "sim/com/security_center.h"
#include "sim/power/power.h"
#include "tests/service/service_test_util.h"

namespace {

// The name under which the manager knows the service. The driver has its own entry, "Quivel",
// which the version test looks up separately.
constexpr const char* kService = "Varnel Quivel";

// Installed and stopped again, with its reports forgotten by counting from here on.
class ServiceLifecycle : public quivel_test::QuivelMachine {
 protected:
  void SetUp() override {
    QuivelMachine::SetUp();
    ASSERT_EQ(Run("/inst"), 0u);
    // The install also starts the service: the stop below must return 0, and the manager refuses
    // to stop a service that is not active. Settling first matters because a service that is still
    // start pending cannot take a stop.
    machine.Settle();
    ASSERT_EQ(machine.services().Stop(kService), 0u);
    machine.Settle();
    ASSERT_EQ(State(), win::SERVICE_STOPPED);
    // Counting begins after the stop is complete. Taken any earlier, the stop-pending and stopped
    // reports of this set-up would turn up in the test's first NewReports().
    seen_ = machine.services().Reports(kService).size();
  }

  // Reads the manager's current record and not the report list. The result of Find is dereferenced
  // without a check, so the service must still be in the database.
  win::DWORD State() { return machine.services().Find(kService)->status.dwCurrentState; }

  // The statuses reported since the last call.
  std::vector<win::SERVICE_STATUS> NewReports() {
    // Reports returns the full list, and seen_ is an index into it, which holds as long as the
    // list grows at its end. With four reports already seen and two new ones, entries 4 and 5 are
    // copied and seen_ becomes 6, so an immediate second call returns an empty vector.
    const auto all = machine.services().Reports(kService);
    std::vector<win::SERVICE_STATUS> fresh;
    for (std::size_t i = seen_; i < all.size(); ++i) fresh.push_back(all[i].status);
    seen_ = all.size();
    return fresh;
  }

  // A failed ASSERT in a helper leaves just the helper, so after a refused start the test is
  // marked failed but its body goes on. The settling lets the service pass through start pending,
  // so both start reports are recorded on return.
  void StartService() {
    ASSERT_EQ(machine.services().Start(kService), 0u);
    machine.Settle();
  }

  // Builds one expected report. The pending states carry a checkpoint and a wait hint in
  // milliseconds, the settled ones carry 0 for both. The tests that expect an error code compare
  // single fields instead, so the exit code can default to 0.
  static win::SERVICE_STATUS Status(win::DWORD state, win::DWORD accepted, win::DWORD checkPoint,
                                    win::DWORD waitHint, win::DWORD exitCode = 0) {
    win::SERVICE_STATUS s;
    s.dwServiceType = win::SERVICE_WIN32_OWN_PROCESS;
    s.dwCurrentState = state;
    s.dwControlsAccepted = accepted;
    s.dwWin32ExitCode = exitCode;
    s.dwCheckPoint = checkPoint;
    s.dwWaitHint = waitHint;
    return s;
  }

  // How many reports have been consumed, which is also the index of the first unread one.
  std::size_t seen_ = 0;
};

// The accepted-controls mask the service reports from running onwards. It stays the same while
// pausing, stopping and even in the stopped report; the start-pending report carries 0.
constexpr win::DWORD kAccepted = 0x147;

TEST_F(ServiceLifecycle, StartReportsStartPendingThenRunningWithItsControls) {
  StartService();
  const std::vector<win::SERVICE_STATUS> expected = {Status(win::SERVICE_START_PENDING, 0, 1, 5000),
                                                     Status(win::SERVICE_RUNNING, kAccepted, 0, 0)};
  // Comparing whole vectors also catches an extra, missing or reordered report, not just wrong
  // fields.
  EXPECT_EQ(NewReports(), expected);
}

TEST_F(ServiceLifecycle, StartRegistersTheLidActionAndBatteryNotifications) {
  StartService();
  std::vector<win::GUID> settings;
  for (const auto& r : machine.power().Registrations()) settings.push_back(r.setting);
  // The comparison includes the order, so registering the same three settings in another sequence
  // fails here.
  const std::vector<win::GUID> expected = {win::GUID_LIDSWITCH_STATE_CHANGE,
                                           win::GUID_LIDCLOSE_ACTION,
                                           win::GUID_BATTERY_PERCENTAGE_REMAINING};
  EXPECT_EQ(settings, expected);

  ASSERT_EQ(machine.services().Stop(kService), 0u);
  machine.Settle();
  // No registration may outlive the service, or the power side would keep a recipient that has
  // gone.
  EXPECT_TRUE(machine.power().Registrations().empty());
}

TEST_F(ServiceLifecycle, ControlsTheServiceDoesNotHandleAreRefusedAsNotImplemented) {
  StartService();
  // 128 and 255 are the two ends of the range for program-defined controls. Pause comes last
  // because it changes the service's state, and a row placed after it would be sent to a paused
  // service.
  struct Case {
    win::DWORD control;
    win::DWORD result;
  } cases[] = {
      {win::SERVICE_CONTROL_INTERROGATE, win::NO_ERROR},
      {128, win::ERROR_CALL_NOT_IMPLEMENTED},  // the controls a program may define
      {255, win::ERROR_CALL_NOT_IMPLEMENTED},
      {win::SERVICE_CONTROL_PAUSE, win::NO_ERROR},
  };
  for (const auto& c : cases) {
    machine.services().SendControl(kService, c.control);
    machine.Settle();
    // SendControl returns before the handler has answered, so the answer is read from the control
    // record after settling. The newest entry has to be the control just sent; otherwise the
    // result compared below would belong to another one.
    const auto controls = machine.services().Controls(kService);
    ASSERT_FALSE(controls.empty());
    EXPECT_EQ(controls.back().control, c.control);
    EXPECT_EQ(controls.back().result, c.result) << "control " << c.control;
  }
}

TEST_F(ServiceLifecycle, PauseTwiceReportsPausedOnceAndContinueWithoutPauseDoesNothing) {
  StartService();
  NewReports();

  machine.services().Continue(kService);
  machine.Settle();
  // The service was running already, so a continue must not even produce a continue-pending
  // report.
  EXPECT_TRUE(NewReports().empty());

  machine.services().Pause(kService);
  machine.Settle();
  // The second pause reaches a service that is already paused. If it were handled like the first,
  // the list below would hold four reports instead of two.
  machine.services().Pause(kService);
  machine.Settle();
  const std::vector<win::SERVICE_STATUS> paused = {
      Status(win::SERVICE_PAUSE_PENDING, kAccepted, 1, 1000),
      Status(win::SERVICE_PAUSED, kAccepted, 0, 0)};
  EXPECT_EQ(NewReports(), paused);

  machine.services().Continue(kService);
  machine.Settle();
  const std::vector<win::SERVICE_STATUS> resumed = {
      Status(win::SERVICE_CONTINUE_PENDING, kAccepted, 1, 1000),
      Status(win::SERVICE_RUNNING, kAccepted, 0, 0)};
  EXPECT_EQ(NewReports(), resumed);
}

TEST_F(ServiceLifecycle, StopReportsStopPendingThenStopped) {
  StartService();
  NewReports();
  machine.services().Stop(kService);
  machine.Settle();
  const std::vector<win::SERVICE_STATUS> expected = {
      Status(win::SERVICE_STOP_PENDING, kAccepted, 1, 5000),
      Status(win::SERVICE_STOPPED, kAccepted, 0, 0)};
  EXPECT_EQ(NewReports(), expected);
}

TEST_F(ServiceLifecycle, PreShutdownStopsTheServiceAndALaterShutdownOnlyRepeatsTheStop) {
  StartService();
  NewReports();
  // The pre-shutdown and the shutdown are queued together, as at a real shutdown.
  machine.services().SendControl(kService, win::SERVICE_CONTROL_PRESHUTDOWN);
  machine.services().SendControl(kService, win::SERVICE_CONTROL_SHUTDOWN);
  machine.Settle();

  // Whether the shutdown still reaches the handler depends on how far the stop has come (a
  // service that reported stopped gets no more controls). When it does, it only repeats the
  // stop-pending report; nothing else happens twice.
  bool preShutdownHandled = false;
  int shutdownsHandled = 0;
  // This is the whole control history, including the stop sent by the set-up, so the entries are
  // picked by control code and not by position.
  for (const auto& c : machine.services().Controls(kService)) {
    if (c.control == win::SERVICE_CONTROL_PRESHUTDOWN) preShutdownHandled = true;
    if (c.control == win::SERVICE_CONTROL_SHUTDOWN) ++shutdownsHandled;
  }
  ASSERT_TRUE(preShutdownHandled);
  // The expected list below covers just two outcomes. Without the shutdown it is stop pending,
  // stopped; with it, stop pending twice and then stopped.
  ASSERT_LE(shutdownsHandled, 1);
  std::vector<win::SERVICE_STATUS> expected = {
      Status(win::SERVICE_STOP_PENDING, kAccepted, 1, 5000)};
  if (shutdownsHandled == 1)
    expected.push_back(Status(win::SERVICE_STOP_PENDING, kAccepted, 1, 5000));
  expected.push_back(Status(win::SERVICE_STOPPED, kAccepted, 0, 0));
  EXPECT_EQ(NewReports(), expected);
  EXPECT_EQ(State(), win::SERVICE_STOPPED);
}

TEST_F(ServiceLifecycle,
       PreShutdownRecordsTheSecuritySoftwareThenStopsWithOrWithoutSecurityCenter) {
  constexpr const char* kList = "HKLM\\System\\CurrentControlSet\\services\\Quivel\\QuivelList";
  for (const bool present : {true, false}) {
    SCOPED_TRACE(present ? "with Security Center" : "without Security Center");
    // A value left from the install or from the previous round would decide the final check: the
    // first round records it, so the second round, without Security Center, would find it and
    // fail.
    machine.registry().DeleteValue(kList, "c:\\program files\\brannock\\total security\\");
    machine.Area<sim::SecurityCenter>().SetPresent(present);
    StartService();
    NewReports();
    machine.services().SendControl(kService, win::SERVICE_CONTROL_PRESHUTDOWN);
    machine.Settle();
    // The stop-pending report with its wait hint comes before the inventory, and the stop at once
    // after it: no time passes.
    const std::vector<win::SERVICE_STATUS> expected = {
        Status(win::SERVICE_STOP_PENDING, kAccepted, 1, 5000),
        Status(win::SERVICE_STOPPED, kAccepted, 0, 0)};
    EXPECT_EQ(NewReports(), expected);
    EXPECT_EQ(State(), win::SERVICE_STOPPED);
    // The value must exist exactly when Security Center is present, while the reports above are
    // the same in both rounds.
    EXPECT_EQ(machine.registry()
                  .GetDword(kList, "c:\\program files\\brannock\\total security\\")
                  .has_value(),
              present);
  }
}

TEST_F(ServiceLifecycle, ShutdownStopsTheService) {
  StartService();
  NewReports();
  machine.services().SendControl(kService, win::SERVICE_CONTROL_SHUTDOWN);
  machine.Settle();
  const std::vector<win::SERVICE_STATUS> expected = {
      Status(win::SERVICE_STOP_PENDING, kAccepted, 1, 5000),
      Status(win::SERVICE_STOPPED, kAccepted, 0, 0)};
  EXPECT_EQ(NewReports(), expected);
  // A system shutdown takes the same way out as a stop and must also give back the notifications.
  EXPECT_TRUE(machine.power().Registrations().empty());
}

// The low-power timer ended the state and a sleep waits out its 300 ms pause when the stop comes.
// The stop is answered at once; the sleep goes ahead at once too (once the service is gone
// nobody would launch it), and the notifications are unregistered only after the worker ended.
TEST_F(ServiceLifecycle, AStopDuringThePauseBeforeSleepLaunchesTheSleepAtOnceAndStops) {
  StartService();
  machine.power().SetLid(false);
  machine.Settle();
  // The clock halts on the 60-minute mark, inside the 300 ms pause, so the sleep has not been
  // launched yet when the stop is sent.
  machine.Advance(sim::Minutes(60));
  const sim::Ticks stopAt = machine.Now();
  ASSERT_EQ(machine.services().Stop(kService), 0u);
  machine.Settle();
  // Settling runs whatever is ready without moving the clock. An unchanged time therefore shows
  // that the stop did not wait for the rest of the pause.
  EXPECT_EQ(machine.Now(), stopAt);
  EXPECT_EQ(State(), win::SERVICE_STOPPED);
  EXPECT_TRUE(machine.power().Registrations().empty());
  // Counts over all launches of the machine so far. The search text includes the closing quote of
  // the image path, so it matches a quoted path followed directly by the switch.
  const auto sleeps = [&] {
    int n = 0;
    for (const auto& [image, command] : machine.Launches()) {
      n += command.find("Lullstop.exe\" /Sleep") != std::string::npos ? 1 : 0;
    }
    return n;
  };
  EXPECT_EQ(sleeps(), 1);
  // Passes the moment at which the pause would have ended by itself, where a forgotten timer would
  // launch a second sleep.
  machine.Advance(sim::Ms(300));
  EXPECT_EQ(sleeps(), 1) << "launched once";
}

TEST_F(ServiceLifecycle, PausedServiceCanStillBeStopped) {
  StartService();
  machine.services().Pause(kService);
  machine.Settle();
  // Without this check a pause that failed would turn the test into an ordinary stop from running.
  ASSERT_EQ(State(), win::SERVICE_PAUSED);
  machine.services().Stop(kService);
  machine.Settle();
  EXPECT_EQ(State(), win::SERVICE_STOPPED);
}

struct VersionCase {
  const char* name;
  win::DWORD major, minor;
  // The version number alone does not decide: 6.2 is both Windows 8, which runs, and Windows
  // Server 2012, which does not.
  win::BYTE productType;
  bool runs;
};

TEST_F(ServiceLifecycle, OnlyWindows8WorkstationsOrLaterKeepTheServiceRunning) {
  // The limit depends on the product type: workstations run from 6.2 on, while the 6.2 and 6.3
  // servers are refused and the 10.0 server runs. The rows share one machine, so each round has to
  // leave the service stopped for the next.
  const VersionCase cases[] = {
      {"Windows 7", 6, 1, win::VER_NT_WORKSTATION, false},
      {"Windows Server 2012", 6, 2, win::VER_NT_SERVER, false},
      {"Windows Server 2012 R2", 6, 3, win::VER_NT_DOMAIN_CONTROLLER, false},
      {"Windows 8", 6, 2, win::VER_NT_WORKSTATION, true},
      {"Windows 8.1", 6, 3, win::VER_NT_WORKSTATION, true},
      {"Windows Server 2016", 10, 0, win::VER_NT_SERVER, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The checks below expect the driver to be present after each start, so it is put back if it
    // is missing.
    if (!machine.services().Find("Quivel")) {
      ASSERT_EQ(Run("/driverinstonly"), 0u);
    }
    SetVersion(c.major, c.minor, c.productType);
    StartService();
    NewReports();
    if (c.runs) {
      EXPECT_EQ(State(), win::SERVICE_RUNNING);
      EXPECT_TRUE(machine.services().Find("Quivel").has_value());
      machine.services().Stop(kService);
      machine.Settle();
    } else {
      EXPECT_EQ(State(), win::SERVICE_STOPPED);
      // An unsupported Windows is an orderly end, not a failure: the exit code stays 0.
      EXPECT_EQ(machine.services().Find(kService)->status.dwWin32ExitCode, 0u);
      // The service runs as LOCAL SERVICE, which the service manager does not let remove a
      // driver: the driver stays, as it does on Windows.
      EXPECT_TRUE(machine.services().Find("Quivel").has_value());
      EXPECT_NE(Log().find("OpenSCManager failed 0x00000005"), std::string::npos);
    }
    ASSERT_EQ(State(), win::SERVICE_STOPPED);
  }
}

TEST_F(ServiceLifecycle, UnsupportedWindowsReportsRunningBeforeItStops) {
  SetVersion(6, 1, win::VER_NT_WORKSTATION);
  StartService();
  // The service goes from running straight to stopped. There is no stop-pending report, because no
  // control asked for the stop.
  const std::vector<win::SERVICE_STATUS> expected = {Status(win::SERVICE_START_PENDING, 0, 1, 5000),
                                                     Status(win::SERVICE_RUNNING, kAccepted, 0, 0),
                                                     Status(win::SERVICE_STOPPED, kAccepted, 0, 0)};
  EXPECT_EQ(NewReports(), expected);
}

TEST_F(ServiceLifecycle, AFailedHandlerRegistrationRunsNothingElse) {
  machine.faults().Inject("RegisterServiceCtrlHandlerEx", "", win::ERROR_SERVICE_NOT_IN_EXE);
  machine.services().Start(kService);
  machine.Settle();
  // Without a status handle the service reports nothing and no start-up work runs; when its
  // main routine returns, the manager records it stopped with the registration's error.
  const auto reports = NewReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].dwCurrentState, win::SERVICE_STOPPED);
  EXPECT_EQ(reports[0].dwWin32ExitCode, win::ERROR_SERVICE_NOT_IN_EXE);
  const auto info = machine.services().Find(kService);
  EXPECT_EQ(info->status.dwCurrentState, win::SERVICE_STOPPED);
  EXPECT_EQ(info->status.dwWin32ExitCode, win::ERROR_SERVICE_NOT_IN_EXE);
  EXPECT_TRUE(machine.power().Registrations().empty());
  // The win calls act for a simulated process, so the test enters one before it tries to open the
  // event. A null handle shows that the service did not get as far as creating it.
  sim::ProcessScope scope(machine);
  EXPECT_EQ(win::OpenEvent(win::SYNCHRONIZE, win::FALSE, "Global\\lockworkstationevent"), nullptr);
}

TEST_F(ServiceLifecycle, TheServiceHoldsItsGlobalEventsFromItsStart) {
  StartService();
  sim::ProcessSpec userSpec;
  userSpec.account = sim::Account::User;
  machine.RunProcess(userSpec, [] {
    // No lid has closed yet, and all three names are the service's already.
    for (const char* name : {"Global\\lockworkstationevent", "Global\\KelvoActivateQuivelEvent",
                             "Global\\KelvoDeactivateQuivelEvent"}) {
      SCOPED_TRACE(name);
      // For a name that exists, CreateEvent opens the existing event and asks for full access,
      // which the service's event denies to a user. The open below asks just for the right to
      // wait.
      win::ScopedHandle mine(win::CreateEvent(nullptr, win::TRUE, win::FALSE, name));
      EXPECT_FALSE(mine.IsValid()) << "a user cannot take the name over";
      EXPECT_EQ(win::GetLastError(), win::ERROR_ACCESS_DENIED);
      win::ScopedHandle wait(win::OpenEvent(win::SYNCHRONIZE, win::FALSE, name));
      EXPECT_TRUE(wait.IsValid()) << "but may wait on it";
    }
    return win::DWORD{0};
  });
}

TEST_F(ServiceLifecycle, NamesAUserTookBeforeTheStartAreLoggedOnceAndTheServiceRuns) {
  sim::ProcessSpec userSpec;
  userSpec.account = sim::Account::User;
  bool taken = false;
  // The process captures taken by reference and sleeps without end, so it has to be ended before
  // this function returns.
  auto squatter = machine.StartProcess(userSpec, [&] {
    win::SecurityDescriptor everyone;
    // This descriptor grants everyone full access. One event gets it and the other the default
    // security, so the service must turn down a foreign event even when it would be able to open
    // it.
    win::ConvertStringSecurityDescriptorToSecurityDescriptor("D:(A;;GA;;;WD)", everyone);
    const win::SECURITY_ATTRIBUTES sa{&everyone, win::FALSE};
    win::ScopedHandle lock(
        win::CreateEvent(nullptr, win::TRUE, win::FALSE, "Global\\lockworkstationevent"));
    win::ScopedHandle activate(
        win::CreateEvent(&sa, win::TRUE, win::FALSE, "Global\\KelvoActivateQuivelEvent"));
    taken = lock.IsValid() && activate.IsValid();
    // A named event disappears with its last handle, so the process has to stay alive to keep both
    // names taken.
    win::Sleep(win::INFINITE);
    return win::DWORD{0};
  });
  // Lets the process reach its sleep, so that both names are taken before the service starts.
  machine.Settle();
  ASSERT_TRUE(taken);
  StartService();
  EXPECT_EQ(State(), win::SERVICE_RUNNING);
  const std::string log = Log();
  for (const char* name : {"Global\\lockworkstationevent", "Global\\KelvoActivateQuivelEvent"}) {
    const std::string line = std::string(name) + " belongs to another account and is not used";
    const auto at = log.find(line);
    EXPECT_NE(at, std::string::npos) << log;
    // Searches again from just behind the first hit. If there was no hit, at + 1 wraps round to 0
    // and the whole log is searched again, so the check above remains the one that fails.
    EXPECT_EQ(log.find(line, at + 1), std::string::npos) << "once";
  }
  // The third name was left free, so the service must not complain about it.
  EXPECT_EQ(log.find("KelvoDeactivateQuivelEvent belongs"), std::string::npos);
  machine.EndProcess(squatter, 0);
}

TEST_F(ServiceLifecycle, AFailedStatusReportPrintsAndStopsTheService) {
  // The last argument limits the fault to one call: the first report fails and later ones can go
  // through.
  machine.faults().Inject("SetServiceStatus", "", win::ERROR_INVALID_DATA, 1);
  StartService();
  // ERROR_INVALID_DATA is 13, printed as eight hexadecimal digits. The same code must end up as
  // the service's exit code below.
  EXPECT_NE(Stdout().find("SetServiceStatus failed: 0x0000000d\n"), std::string::npos) << Stdout();
  const auto info = machine.services().Find(kService);
  EXPECT_EQ(info->status.dwCurrentState, win::SERVICE_STOPPED);
  EXPECT_EQ(info->status.dwWin32ExitCode, win::ERROR_INVALID_DATA);
}

}  // namespace
