/*
 * Runs QuivelSrv with different command lines on a simulated machine and checks what each run
 * leaves behind: its exit code, its console output, and whether the service and driver exist and
 * in what state. Run from the QuivelMachine fixture launches the program as a process of that
 * machine, and Settle lets the work it started come to rest before any state is read.
 * ParseSwitches is also tested alone, without a machine, since it needs only the command line
 * text. The parameterised suite at the end prepares a machine, makes one run with two competing
 * switches or a single one, and tells from the result which action ran.
 */
#include <gtest/gtest.h>

#include "service/quivel_srv_main.h"
#include "sim/power/displays.h"
#include "tests/service/service_test_util.h"

namespace {

using quivel_test::QuivelMachine;

// With no switch the program goes on to the service dispatcher, which cannot connect from a
// console process, so the run exits with 1. Stdout returns all the output since SetUp, so this
// exact comparison holds only while this is the first run of the test.
TEST_F(QuivelMachine, NoSwitchFromAConsoleFailsLikeAServiceStartedByHand) {
  EXPECT_EQ(Run(""), 1u);
  EXPECT_EQ(Stdout(), "StartServiceCtrlDispatcher failed\n");
}

// The result adds up the physical count of the attached monitors: 1 on the default laptop, then 1
// + 2 = 3 once a monitor with two panels is attached. The second run uses lower case, so it covers
// case folding from the command line to the exit code as well.
TEST_F(QuivelMachine, MonitorNumberCountsThePhysicalMonitors) {
  EXPECT_EQ(Run("/GetMonitorNumber"), 1u);

  sim::Monitor external;
  external.name = "Desk monitor";
  external.physical = 2;
  ASSERT_NE(machine.displays().AttachMonitor(external), 0);
  EXPECT_EQ(Run("/getmonitornumber"), 3u);
}

TEST_F(QuivelMachine, DisplayConfigReturnsTheTopologyOrZeroWhenTheQueryFails) {
  EXPECT_EQ(Run("/getdisplayconfig"), win::DISPLAYCONFIG_TOPOLOGY_INTERNAL);

  sim::Monitor external;
  external.name = "Desk monitor";
  ASSERT_NE(machine.displays().AttachMonitor(external), 0);
  ASSERT_TRUE(machine.displays().SetTopology(win::DISPLAYCONFIG_TOPOLOGY_EXTEND));
  EXPECT_EQ(Run("/getdisplayconfig"), win::DISPLAYCONFIG_TOPOLOGY_EXTEND);

  // The fault comes last, because the two runs above need working queries. Zero as the exit code
  // then stands for a failed query and not for a topology.
  machine.faults().Inject("QueryDisplayConfig", "", win::ERROR_GEN_FAILURE);
  EXPECT_EQ(Run("/getdisplayconfig"), 0u);
}

// One command line and the flag values expected from it. The rows below are filled by position, so
// a new field has to be added at the same place in each row; displayConfig and monitorNumber are
// compared with getDisplayConfig and getMonitorNumber.
struct SwitchCase {
  const char* commandLine;
  bool install, driverInstallOnly, uninstall, driverUninstallOnly, start, stop, displayConfig,
      monitorNumber;
};

// A switch counts wherever its text occurs, so "/installnow" sets install because it begins with
// "/inst". The slash belongs to the text: "-inst start" sets nothing. Several switches can be set
// at once, as with "/stop /start"; choosing between them is not the parser's job.
TEST(ParseSwitches, FindsEverySwitchAsACaseInsensitiveSubstring) {
  const SwitchCase cases[] = {
      {"\"C:\\QuivelSrv.exe\"", false, false, false, false, false, false, false, false},
      {"x /INST", true, false, false, false, false, false, false, false},
      {"x /installnow", true, false, false, false, false, false, false, false},
      // "/driverinstonly" does not contain "/inst": only its own flag.
      {"x /driverinstonly", false, true, false, false, false, false, false, false},
      // "/uninst" contains no "/inst" either ("n" precedes "inst").
      {"x /uninst", false, false, true, false, false, false, false, false},
      {"x /DriverUninstOnly", false, false, false, true, false, false, false, false},
      {"x /stop /start", false, false, false, false, true, true, false, false},
      {"x /getdisplayconfig /getmonitornumber", false, false, false, false, false, false, true,
       true},
      {"x -inst start", false, false, false, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.commandLine);
    const QuivelSrvSwitches s = ParseSwitches(c.commandLine);
    EXPECT_EQ(s.install, c.install);
    EXPECT_EQ(s.driverInstallOnly, c.driverInstallOnly);
    EXPECT_EQ(s.uninstall, c.uninstall);
    EXPECT_EQ(s.driverUninstallOnly, c.driverUninstallOnly);
    EXPECT_EQ(s.start, c.start);
    EXPECT_EQ(s.stop, c.stop);
    EXPECT_EQ(s.getDisplayConfig, c.displayConfig);
    EXPECT_EQ(s.getMonitorNumber, c.monitorNumber);
  }
}

TEST_F(QuivelMachine, StartWinsOverStopAndInstallOverUninstall) {
  ASSERT_EQ(Run("/inst"), 0u);
  machine.Settle();
  ASSERT_EQ(machine.services().Stop("Varnel Quivel"), 0u);
  machine.Settle();
  ASSERT_EQ(machine.services().Find("Varnel Quivel")->status.dwCurrentState, win::SERVICE_STOPPED);

  // The service is stopped beforehand, so only the start action can lead to the running state
  // checked below.
  EXPECT_EQ(Run("/stop /start"), 0u);
  machine.Settle();
  EXPECT_EQ(machine.services().Find("Varnel Quivel")->status.dwCurrentState, win::SERVICE_RUNNING);

  // Installing again fails at service creation; nothing is removed.
  EXPECT_EQ(Run("/uninst /inst"), 1u);
  EXPECT_TRUE(machine.services().Find("Varnel Quivel").has_value());
}

// Each switch against the one below it in precedence, the lower one written first: only the
// higher one's action runs. Each case starts from the machine its pair needs.
enum class Setup { Nothing, Running, Stopped, ExtendedDesk };

// One row of the suite. The name becomes part of the test's name, so it must be unique and made of
// letters, digits or underscores.
struct PrecedenceCase {
  const char* name;
  const char* args;
  Setup setup;
  win::DWORD exitCode;
  // Afterwards: whether the service and the driver exist, and the service's state (0: any).
  bool service, driver;
  win::DWORD state;
};

class SwitchPrecedence : public QuivelMachine,
                         public ::testing::WithParamInterface<PrecedenceCase> {};

TEST_P(SwitchPrecedence, OnlyTheHigherSwitchActs) {
  const PrecedenceCase& c = GetParam();
  constexpr const char* kService = "Varnel Quivel";
  // Stopped builds on Running: both install first, which also starts the service, and Settle lets
  // it reach running before the next block sends the stop.
  if (c.setup == Setup::Running || c.setup == Setup::Stopped) {
    ASSERT_EQ(Run("/inst"), 0u);
    machine.Settle();
  }
  if (c.setup == Setup::Stopped) {
    ASSERT_EQ(machine.services().Stop(kService), 0u);
    machine.Settle();
  }
  if (c.setup == Setup::ExtendedDesk) {
    // An extended desktop over two screens, the second with two physical monitors: the
    // topology (4) and the monitor count (3) differ.
    sim::Monitor external;
    external.name = "Desk monitor";
    external.physical = 2;
    ASSERT_NE(machine.displays().AttachMonitor(external), 0);
    ASSERT_TRUE(machine.displays().SetTopology(win::DISPLAYCONFIG_TOPOLOGY_EXTEND));
  }
  EXPECT_EQ(Run(c.args), c.exitCode);
  machine.Settle();
  const auto service = machine.services().Find(kService);
  EXPECT_EQ(service.has_value(), c.service);
  EXPECT_EQ(machine.services().Find("Quivel").has_value(), c.driver);
  // The check of has_value above does not end the test on failure, so the optional is tested again
  // before it is read.
  if (service && c.state != 0) {
    EXPECT_EQ(service->status.dwCurrentState, c.state);
  }
  // The captured output includes the setup's "/inst" run, so this shows that neither run fell
  // through to the dispatcher.
  EXPECT_EQ(Stdout().find("StartServiceCtrlDispatcher failed"), std::string::npos);
}

// Each setup is chosen so that the two switches would leave different results. "/start
// /driveruninstonly" begins with a stopped service and expects it still stopped with the driver
// gone; had start acted, it would be running. On the extended desk the display configuration gives
// 4 and the monitor number 3, so the exit code alone tells which one ran.
INSTANTIATE_TEST_SUITE_P(
    Pairs, SwitchPrecedence,
    ::testing::Values(PrecedenceCase{"InstOverDriverInstOnly", "/driverinstonly /inst",
                                     Setup::Nothing, 0, true, true, win::SERVICE_RUNNING},
                      PrecedenceCase{"DriverInstOnlyOverUninst", "/uninst /driverinstonly",
                                     Setup::Running, 0, true, true, win::SERVICE_RUNNING},
                      PrecedenceCase{"UninstOverDriverUninstOnly", "/driveruninstonly /uninst",
                                     Setup::Running, 0, false, false, 0},
                      PrecedenceCase{"DriverUninstOnlyOverStart", "/start /driveruninstonly",
                                     Setup::Stopped, 0, true, false, win::SERVICE_STOPPED},
                      PrecedenceCase{"StartOverStop", "/stop /start", Setup::Stopped, 0, true, true,
                                     win::SERVICE_RUNNING},
                      PrecedenceCase{"StopOverDisplayConfig", "/getdisplayconfig /stop",
                                     Setup::Running, 0, true, true, win::SERVICE_STOPPED},
                      PrecedenceCase{"DisplayConfigOverMonitorNumber",
                                     "/getmonitornumber /getdisplayconfig", Setup::ExtendedDesk,
                                     win::DISPLAYCONFIG_TOPOLOGY_EXTEND, false, false, 0},
                      PrecedenceCase{"MonitorNumberOverTheDispatcher", "/getmonitornumber",
                                     Setup::ExtendedDesk, 3, false, false, 0}),
    [](const auto& param) { return std::string(param.param.name); });

}  // namespace
