/*
 * Runs the program's command-line switches against a simulated machine and checks what the service
 * manager, the log, the clock and the power settings show afterwards. Each run is one console
 * process whose exit code is 0 for success and 1 for failure. The started service works on by
 * itself, so cases call Settle or Advance before they look at a state that needs time. State
 * carries over between the runs of a case, which is how a case gets to a service that is still
 * stopping or marked for deletion.
 */
#include <gtest/gtest.h>

#include "sim/power/power.h"
#include "tests/service/service_test_util.h"
#include "tests/services/test_service.h"

namespace {

using quivel_test::QuivelMachine;

constexpr const char* kServicesKey = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\";

TEST_F(QuivelMachine, InstallCreatesAndStartsTheServiceAndTheDriver) {
  EXPECT_EQ(Run("/inst"), 0u);
  machine.Settle();

  // The service is "Varnel Quivel" and the driver plain "Quivel". Both live in the same service
  // manager, so the short name finds the driver and not the service.
  const auto service = machine.services().Find("Varnel Quivel");
  ASSERT_TRUE(service.has_value());
  EXPECT_EQ(service->displayName, "Varnel Revella Service");
  EXPECT_EQ(service->type, win::SERVICE_WIN32_OWN_PROCESS);
  EXPECT_EQ(service->startType, win::SERVICE_AUTO_START);
  EXPECT_EQ(service->errorControl, win::SERVICE_ERROR_NORMAL);
  // The path contains a space and is a command line, so it is stored in quotes; unquoted, Windows
  // could take "C:\Program" for the program. The driver's path below is a plain file name without
  // them.
  EXPECT_EQ(service->imagePath, "\"C:\\Program Files\\Varnel\\Quivel\\QuivelSrv.exe\"");
  EXPECT_EQ(service->account, "NT AUTHORITY\\LocalService");
  EXPECT_EQ(service->status.dwCurrentState, win::SERVICE_RUNNING);

  const auto driver = machine.services().Find("Quivel");
  ASSERT_TRUE(driver.has_value());
  EXPECT_EQ(driver->type, win::SERVICE_KERNEL_DRIVER);
  EXPECT_EQ(driver->startType, win::SERVICE_SYSTEM_START);
  EXPECT_EQ(driver->imagePath, "C:\\Program Files\\Varnel\\Quivel\\Quivel.sys");
  EXPECT_EQ(driver->status.dwCurrentState, win::SERVICE_RUNNING);

  const std::string log = Log();
  // The match runs from the colon before the message to the line break, so the whole message is
  // compared while what stands before it is left open.
  EXPECT_NE(log.find(": StartService Success\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find(": Quivel service was installed\r\n"), std::string::npos);
  EXPECT_NE(log.find(": Quivel driver was installed\r\n"), std::string::npos);
  // Level-1 lines stay out with the default log level.
  EXPECT_EQ(log.find("InstallMyService start"), std::string::npos);
}

TEST_F(QuivelMachine, InstallingTwiceFailsAtServiceCreationAndLeavesTheDriverAlone) {
  ASSERT_EQ(Run("/inst"), 0u);
  machine.Settle();
  // Stopping the driver first makes an attempt on it visible: if the second installation got that
  // far, the driver would be running again.
  ASSERT_EQ(machine.services().Stop("Quivel"), 0u);
  machine.Settle();

  EXPECT_EQ(Run("/inst"), 1u);
  // 0x431 is 1073, ERROR_SERVICE_EXISTS.
  EXPECT_NE(Log().find(": CreateService failed: 0x00000431\r\n"), std::string::npos) << Log();
  // The driver was not attempted: it stays stopped.
  EXPECT_EQ(machine.services().Find("Quivel")->status.dwCurrentState, win::SERVICE_STOPPED);
}

TEST_F(QuivelMachine, InstallOnWindows7PrintsWhyAndFails) {
  SetVersion(6, 1, win::VER_NT_WORKSTATION);
  EXPECT_EQ(Run("/inst"), 1u);
  EXPECT_EQ(Stdout(), "This program can install on Windows 8 or later\n");
  EXPECT_NE(Log().find(": OS is not Windows 8 or later\r\n"), std::string::npos);
  // The version is checked before anything is created, so a refused installation leaves neither
  // entry behind.
  EXPECT_FALSE(machine.services().Find("Varnel Quivel").has_value());
  EXPECT_FALSE(machine.services().Find("Quivel").has_value());
}

TEST_F(QuivelMachine, InstallWithoutTheDriverFileInstallsOnlyTheService) {
  ASSERT_TRUE(machine.files().Remove("C:\\Program Files\\Varnel\\Quivel\\Quivel.sys"));
  // Level 1 lets through the "InstallMyService start" line, which the default level keeps out of
  // the log.
  machine.registry().SetDword(quivel_test::kSettingsKey, "LogLevel", 1);
  // The service is installed before the driver and is not taken back when the driver fails. Exit
  // code 1 can therefore stand beside an installed service.
  EXPECT_EQ(Run("/inst"), 1u);
  EXPECT_TRUE(machine.services().Find("Varnel Quivel").has_value());
  EXPECT_FALSE(machine.services().Find("Quivel").has_value());
  const std::string log = Log();
  EXPECT_NE(log.find(": InstallMyService start\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find(": Quivel.sys is not found.\r\n"), std::string::npos);
}

TEST_F(QuivelMachine, DriverInstallOnlyAcceptsADriverThatAlreadyRuns) {
  EXPECT_EQ(Run("/driverinstonly"), 0u);
  // The second run meets the driver it started itself and still answers 0. This switch can be
  // repeated, while a second /inst fails.
  EXPECT_EQ(Run("/driverinstonly"), 0u);
  EXPECT_FALSE(machine.services().Find("Varnel Quivel").has_value());
  EXPECT_EQ(machine.services().Find("Quivel")->status.dwCurrentState, win::SERVICE_RUNNING);
}

TEST_F(QuivelMachine, StopOfAStoppedServiceSucceedsWithoutAControl) {
  ASSERT_EQ(Run("/inst"), 0u);
  machine.Settle();
  ASSERT_EQ(machine.services().Stop("Varnel Quivel"), 0u);
  machine.Settle();
  // Counted after the direct stop, so that a control recorded for that stop is not put down to the
  // /stop run below.
  const auto controlsBefore = machine.services().Controls("Varnel Quivel").size();

  EXPECT_EQ(Run("/stop"), 0u);
  EXPECT_EQ(machine.services().Controls("Varnel Quivel").size(), controlsBefore);
}

TEST_F(QuivelMachine, StopAndStartOfAMissingServiceFail) {
  EXPECT_EQ(Run("/stop"), 1u);
  EXPECT_EQ(Run("/start"), 1u);
  // 0x424 is 1060, ERROR_SERVICE_DOES_NOT_EXIST. This message ends in two line breaks, and the
  // match includes both.
  EXPECT_NE(Log().find(": OpenSCManager failed: 0x00000424\r\n\r\n"), std::string::npos) << Log();
}

TEST_F(QuivelMachine, StopOfARunningServiceSendsTheStopControl) {
  ASSERT_EQ(Run("/inst"), 0u);
  machine.Settle();
  EXPECT_EQ(Run("/stop"), 0u);
  machine.Settle();
  const auto controls = machine.services().Controls("Varnel Quivel");
  ASSERT_FALSE(controls.empty());
  // Looks at the last control only; earlier ones may have reached the service before it.
  EXPECT_EQ(controls.back().control, win::SERVICE_CONTROL_STOP);
  EXPECT_EQ(machine.services().Find("Varnel Quivel")->status.dwCurrentState, win::SERVICE_STOPPED);
}

// A service process that takes two seconds to stop, in place of QuivelSrv's, so that the
// installer's next step meets it still stopping.
struct SlowStoppingService : QuivelMachine {
  void SetUp() override {
    QuivelMachine::SetUp();
    testsvc::Reset();
    testsvc::Service("Varnel Quivel").behaviour.stopDelayMs = 2000;
    // The replacement program and its delay have to be in place before /inst, which starts the
    // service process. Two seconds is longer than the half second the installer waits, so the
    // installer returns while the stop is still under way.
    machine.RegisterProgram("QuivelSrv.exe", testsvc::ProgramMain);
    ASSERT_EQ(Run("/inst"), 0u);
    machine.Settle();
    ASSERT_EQ(machine.services().Find("Varnel Quivel")->status.dwCurrentState,
              win::SERVICE_RUNNING);
  }
};

TEST_F(SlowStoppingService, AStartRightAfterAStopIsTakenAsDoneAndTheServiceEndsStopped) {
  // Exit code 0 means that the stop control was delivered, not that the service has stopped: the
  // run returns after 500 of the 2000 milliseconds.
  EXPECT_EQ(Run("/stop"), 0u);
  // Half a second later the service is still stopping: StartService answers that it runs,
  // which the installer takes for success.
  EXPECT_EQ(Run("/start"), 0u);
  EXPECT_EQ(machine.services().Find("Varnel Quivel")->status.dwCurrentState,
            win::SERVICE_STOP_PENDING);
  machine.Advance(sim::Seconds(2));
  // Nothing starts the service again once the stop is complete. The 0 from /start therefore does
  // not promise a running service when a stop is still pending.
  EXPECT_EQ(machine.services().Find("Varnel Quivel")->status.dwCurrentState, win::SERVICE_STOPPED);
}

TEST_F(SlowStoppingService, AnInstallRightAfterAnUninstallFailsWhileTheOldServiceStops) {
  EXPECT_EQ(Run("/uninst"), 0u);
  // A service whose process is still running is only marked. Its entry stays, and with it the
  // name, until the process has gone.
  EXPECT_TRUE(machine.services().Find("Varnel Quivel")->markedForDelete);
  EXPECT_EQ(Run("/inst"), 1u);
  // 0x430 is 1072, ERROR_SERVICE_MARKED_FOR_DELETE, as opposed to 0x431 for a service that simply
  // exists.
  EXPECT_NE(Log().find(": CreateService failed: 0x00000430\r\n"), std::string::npos) << Log();
  // Once the old process has gone, so has the service, and an install succeeds again.
  machine.Advance(sim::Seconds(2));
  EXPECT_FALSE(machine.services().Find("Varnel Quivel").has_value());
  EXPECT_EQ(Run("/inst"), 0u);
}

TEST_F(QuivelMachine, UninstallRemovesTheServiceAndTheDriver) {
  ASSERT_EQ(Run("/inst"), 0u);
  machine.Settle();
  EXPECT_EQ(Run("/uninst"), 0u);
  machine.Settle();
  EXPECT_FALSE(machine.services().Find("Varnel Quivel").has_value());
  EXPECT_FALSE(machine.services().Find("Quivel").has_value());
  const std::string log = Log();
  EXPECT_NE(log.find(": Quivel service was uninstalled\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find(": Quivel driver was uninstalled\r\n"), std::string::npos);
}

TEST_F(QuivelMachine, UninstallOfAMissingServiceFailsWithoutTouchingTheDriver) {
  ASSERT_EQ(Run("/driverinstonly"), 0u);
  // The service comes first, and when it is missing the run ends there, so the driver's entry
  // survives. Removing the driver alone takes /driveruninstonly.
  EXPECT_EQ(Run("/uninst"), 1u);
  EXPECT_TRUE(machine.services().Find("Quivel").has_value());
}

TEST_F(QuivelMachine, RemovingADriverThatWasNeverInstalledSucceedsSilently) {
  // A missing driver counts as removed: the answer is 0 without a log line, whereas a missing
  // service makes /uninst fail.
  EXPECT_EQ(Run("/driveruninstonly"), 0u);
  EXPECT_EQ(Log(), "");
}

TEST_F(QuivelMachine, ADriverThatStaysStopPendingGetsThirtySecondsThenIsDeleted) {
  ASSERT_EQ(Run("/driverinstonly"), 0u);
  // Keeps the driver in its stop-pending state until FinishDriverStop is called, so the
  // uninstaller runs through its whole wait.
  ASSERT_EQ(machine.services().HoldDriverStop("Quivel", true), 0u);

  const sim::Ticks start = machine.Now();
  EXPECT_EQ(Run("/driveruninstonly"), 0u);
  // The clock is simulated, so the wait can be compared exactly and costs the test no real time.
  EXPECT_EQ(machine.Now() - start, sim::Seconds(30));
  const std::string log = Log();
  const auto cannot = log.find(": Cannot stop my driver\r\n");
  ASSERT_NE(cannot, std::string::npos) << log;
  // The search starts at the first message, so it also proves the order: the driver is given up on
  // first and deleted after that.
  EXPECT_NE(log.find(": Quivel driver was uninstalled\r\n", cannot), std::string::npos);
  // Deleted once it has stopped.
  ASSERT_EQ(machine.services().FinishDriverStop("Quivel"), 0u);
  EXPECT_FALSE(machine.services().Find("Quivel").has_value());
}

TEST_F(QuivelMachine, ADriverThatStopsPromptlyIsNotWaitedFor) {
  ASSERT_EQ(Run("/driverinstonly"), 0u);
  const sim::Ticks start = machine.Now();
  EXPECT_EQ(Run("/driveruninstonly"), 0u);
  // Leaves room for a short pause between checks but not for the full thirty seconds of the case
  // above.
  EXPECT_LT(machine.Now() - start, sim::Seconds(2));
  EXPECT_EQ(Log().find("Cannot stop my driver"), std::string::npos);
  EXPECT_FALSE(machine.services().Find("Quivel").has_value());
}

TEST_F(QuivelMachine, InstallRecordsAManagerThatCannotBeOpened) {
  machine.faults().Inject("OpenSCManager", "", win::ERROR_ACCESS_DENIED);
  EXPECT_EQ(Run("/inst"), 1u);
  EXPECT_NE(Log().find(": OpenSCManager failed: 0x00000005\r\n"), std::string::npos) << Log();
  EXPECT_EQ(Run("/driveruninstonly"), 1u);
  // The two installers word this error differently: the service's line has a colon after "failed"
  // and the driver's has none. A search of the log has to allow for both.
  EXPECT_NE(Log().find(": OpenSCManager failed 0x00000005\r\n"), std::string::npos) << Log();
}

}  // namespace

namespace {

using quivel_test::QuivelMachine;

// "Type2" under this key decides whether the machine counts as supporting the state; the
// unsupported cases set it to 0.
constexpr const char* kCapabilityKey =
    "HKLM\\SYSTEM\\CurrentControlSet\\Services\\ZENTRAPMSVC\\Parameters\\Capability";

// The lid-close step of installing and removing: the value 0 in every scheme while the feature
// is on, 2 when it is taken away. Installing asks whether the machine supports the state and
// whether the feature is on; removing puts 2 wherever a scheme still holds the 0 of the
// installation, whatever "IsEnabled" says by then, and nowhere else. The step has run when the
// actions hold its value, or when it logged that it could not write them.
struct LidStepCase {
  const char* name;
  bool supported;
  win::DWORD isEnabled;
  // What is expected of each run: whether its lid-close step acted, not whether the run succeeded,
  // since both runs must return 0 in every case.
  bool installStep, uninstallStep;
};

class LidCloseStep : public QuivelMachine, public ::testing::WithParamInterface<LidStepCase> {
 protected:
  // Counts the message instead of merely looking for it, because the log keeps growing through a
  // case and an earlier run may have written the same line.
  int CannotChange() {
    const std::string log = Log();
    int n = 0;
    for (auto pos = log.find("Cannot change AC settings of Lid close action");
         pos != std::string::npos;
         pos = log.find("Cannot change AC settings of Lid close action", pos + 1)) {
      ++n;
    }
    return n;
  }
  // Runs the switch and tells whether its lid-close step set `value`.
  bool StepRan(const char* args, win::DWORD value) {
    // Taken before the run, so that only a failure logged by this run counts as its step having
    // acted.
    const int before = CannotChange();
    EXPECT_EQ(Run(args), 0u);
    machine.Settle();
    // The action has one value on mains power and one on battery, and both have to hold the
    // number.
    const bool written = machine.power().LidCloseAction(true) == value &&
                         machine.power().LidCloseAction(false) == value;
    return written || CannotChange() > before;
  }
};

TEST_P(LidCloseStep, FollowsSupportAndTheFeatureSwitch) {
  const LidStepCase& c = GetParam();
  // The starting value 1 is neither the 0 of installing nor the 2 of removing, so a step that did
  // not run can be told from one that did.
  ASSERT_TRUE(machine.power().SetLidCloseActions(1, 1));
  if (!c.supported) {
    ASSERT_TRUE(machine.registry().SetDword(kCapabilityKey, "Type2", 0));
  }
  ASSERT_TRUE(machine.registry().SetDword(quivel_test::kSettingsKey, "IsEnabled", c.isEnabled));
  EXPECT_EQ(StepRan("/inst", 0), c.installStep);
  // StepRan also answers false when only one of the two actions changed, so both are checked for
  // their original 1.
  if (!c.installStep) {
    EXPECT_EQ(machine.power().LidCloseAction(true), 1u);
    EXPECT_EQ(machine.power().LidCloseAction(false), 1u);
  }
  // If installing skipped its step, the actions still hold 1 and not 0, and removing has nothing
  // to put back.
  EXPECT_EQ(StepRan("/uninst", 2), c.uninstallStep);
}

// Both conditions are needed: only the row with support and the feature on expects the step. The
// two expectations agree in each row, because removing undoes only what installing set.
INSTANTIATE_TEST_SUITE_P(Gates, LidCloseStep,
                         ::testing::Values(LidStepCase{"SupportedAndOn", true, 1, true, true},
                                           LidStepCase{"SupportedAndOff", true, 0, false, false},
                                           LidStepCase{"UnsupportedAndOn", false, 1, false, false},
                                           LidStepCase{"UnsupportedAndOff", false, 0, false,
                                                       false}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_F(QuivelMachine, StartFailsOnAnErrorOtherThanAlreadyRunning) {
  ASSERT_EQ(Run("/inst"), 0u);
  machine.Settle();
  EXPECT_EQ(Run("/start"), 0u) << "already running";
  ASSERT_EQ(machine.services().Stop("Varnel Quivel"), 0u);
  machine.Settle();
  // The service has to be stopped by now, since starting a running one counts as success. The
  // injected error is a different one and must not be forgiven in the same way.
  machine.faults().Inject("StartService", "Varnel Quivel", win::ERROR_SERVICE_DISABLED);
  EXPECT_EQ(Run("/start"), 1u);
  EXPECT_EQ(machine.services().Find("Varnel Quivel")->status.dwCurrentState, win::SERVICE_STOPPED);
  machine.faults().Clear();
  // The same command works once the fault is gone, so the failure above came from the injected
  // error and not from the state of the service.
  EXPECT_EQ(Run("/start"), 0u);
}

// After the stop control, removing and stopping give the service half a second, and no more.
TEST_F(QuivelMachine, UninstallAndStopWaitHalfASecondAfterTheStopControl) {
  struct Case {
    const char* args;
    bool running;
    // Zero where the service is already stopped: no control is sent, so there is nothing to wait
    // for.
    sim::Ticks waited;
  } cases[] = {{"/stop", true, sim::Ms(500)},
               {"/stop", false, 0},
               {"/uninst", true, sim::Ms(500)},
               {"/uninst", false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.args) + (c.running ? " running" : " stopped"));
    // The rows share one machine, so each first brings the service into the state it needs. A
    // missing service is installed, which also starts it; one that is there is started for a
    // running row, and a stopped row then stops whatever still runs.
    if (!machine.services().Find("Varnel Quivel")) {
      ASSERT_EQ(Run("/inst"), 0u);
      machine.Settle();
    } else if (c.running) {
      ASSERT_EQ(Run("/start"), 0u);
      machine.Settle();
    }
    if (!c.running &&
        machine.services().Find("Varnel Quivel")->status.dwCurrentState != win::SERVICE_STOPPED) {
      ASSERT_EQ(machine.services().Stop("Varnel Quivel"), 0u);
      machine.Settle();
    }
    // Read after the preparation, so only the time spent by the switch itself is measured. The
    // comparison is exact: a longer wait fails as surely as a shorter one.
    const sim::Ticks before = machine.Now();
    EXPECT_EQ(Run(c.args), 0u);
    EXPECT_EQ(machine.Now() - before, c.waited);
  }
}

}  // namespace
