#include <gtest/gtest.h>

#include "sim/power/power.h"
#include "tests/service/service_test_util.h"

namespace {

using quivel_test::QuivelMachine;

constexpr const char* kServicesKey = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\";

TEST_F(QuivelMachine, InstallCreatesAndStartsTheServiceAndTheDriver) {
  EXPECT_EQ(Run("/inst"), 0u);
  machine.Settle();

  const auto service = machine.services().Find("Varnel Quivel");
  ASSERT_TRUE(service.has_value());
  EXPECT_EQ(service->displayName, "Varnel Revella Service");
  EXPECT_EQ(service->type, win::SERVICE_WIN32_OWN_PROCESS);
  EXPECT_EQ(service->startType, win::SERVICE_AUTO_START);
  EXPECT_EQ(service->errorControl, win::SERVICE_ERROR_NORMAL);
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
  EXPECT_NE(log.find(": StartService Success\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find(": Quivel service was installed\r\n"), std::string::npos);
  EXPECT_NE(log.find(": Quivel driver was installed\r\n"), std::string::npos);
  // Level-1 lines stay out with the default log level.
  EXPECT_EQ(log.find("InstallMyService start"), std::string::npos);
}

TEST_F(QuivelMachine, InstallingTwiceFailsAtServiceCreationAndLeavesTheDriverAlone) {
  ASSERT_EQ(Run("/inst"), 0u);
  machine.Settle();
  ASSERT_EQ(machine.services().Stop("Quivel"), 0u);
  machine.Settle();

  EXPECT_EQ(Run("/inst"), 1u);
  EXPECT_NE(Log().find(": CreateService failed: 0x00000431\r\n"), std::string::npos) << Log();
  // The driver was not attempted: it stays stopped.
  EXPECT_EQ(machine.services().Find("Quivel")->status.dwCurrentState, win::SERVICE_STOPPED);
}

TEST_F(QuivelMachine, InstallOnWindows7PrintsWhyAndFails) {
  SetVersion(6, 1, win::VER_NT_WORKSTATION);
  EXPECT_EQ(Run("/inst"), 1u);
  EXPECT_EQ(Stdout(), "This program can install on Windows 8 or later\n");
  EXPECT_NE(Log().find(": OS is not Windows 8 or later\r\n"), std::string::npos);
  EXPECT_FALSE(machine.services().Find("Varnel Quivel").has_value());
  EXPECT_FALSE(machine.services().Find("Quivel").has_value());
}

TEST_F(QuivelMachine, InstallWithoutTheDriverFileInstallsOnlyTheService) {
  ASSERT_TRUE(machine.files().Remove("C:\\Program Files\\Varnel\\Quivel\\Quivel.sys"));
  machine.registry().SetDword(quivel_test::kSettingsKey, "LogLevel", 1);
  EXPECT_EQ(Run("/inst"), 1u);
  EXPECT_TRUE(machine.services().Find("Varnel Quivel").has_value());
  EXPECT_FALSE(machine.services().Find("Quivel").has_value());
  const std::string log = Log();
  EXPECT_NE(log.find(": InstallMyService start\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find(": Quivel.sys is not found.\r\n"), std::string::npos);
}

TEST_F(QuivelMachine, DriverInstallOnlyAcceptsADriverThatAlreadyRuns) {
  EXPECT_EQ(Run("/driverinstonly"), 0u);
  EXPECT_EQ(Run("/driverinstonly"), 0u);
  EXPECT_FALSE(machine.services().Find("Varnel Quivel").has_value());
  EXPECT_EQ(machine.services().Find("Quivel")->status.dwCurrentState, win::SERVICE_RUNNING);
}

TEST_F(QuivelMachine, StopOfAStoppedServiceSucceedsWithoutAControl) {
  ASSERT_EQ(Run("/inst"), 0u);
  machine.Settle();
  ASSERT_EQ(machine.services().Stop("Varnel Quivel"), 0u);
  machine.Settle();
  const auto controlsBefore = machine.services().Controls("Varnel Quivel").size();

  EXPECT_EQ(Run("/stop"), 0u);
  EXPECT_EQ(machine.services().Controls("Varnel Quivel").size(), controlsBefore);
}

TEST_F(QuivelMachine, StopAndStartOfAMissingServiceFail) {
  EXPECT_EQ(Run("/stop"), 1u);
  EXPECT_EQ(Run("/start"), 1u);
  EXPECT_NE(Log().find(": OpenSCManager failed: 0x00000424\r\n\r\n"), std::string::npos) << Log();
}

TEST_F(QuivelMachine, StopOfARunningServiceSendsTheStopControl) {
  ASSERT_EQ(Run("/inst"), 0u);
  machine.Settle();
  EXPECT_EQ(Run("/stop"), 0u);
  machine.Settle();
  const auto controls = machine.services().Controls("Varnel Quivel");
  ASSERT_FALSE(controls.empty());
  EXPECT_EQ(controls.back().control, win::SERVICE_CONTROL_STOP);
  EXPECT_EQ(machine.services().Find("Varnel Quivel")->status.dwCurrentState, win::SERVICE_STOPPED);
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
  EXPECT_EQ(Run("/uninst"), 1u);
  EXPECT_TRUE(machine.services().Find("Quivel").has_value());
}

TEST_F(QuivelMachine, RemovingADriverThatWasNeverInstalledSucceedsSilently) {
  EXPECT_EQ(Run("/driveruninstonly"), 0u);
  EXPECT_EQ(Log(), "");
}

TEST_F(QuivelMachine, ADriverThatStaysStopPendingGetsThirtySecondsThenIsDeleted) {
  ASSERT_EQ(Run("/driverinstonly"), 0u);
  ASSERT_EQ(machine.services().HoldDriverStop("Quivel", true), 0u);

  const sim::Ticks start = machine.Now();
  EXPECT_EQ(Run("/driveruninstonly"), 0u);
  EXPECT_EQ(machine.Now() - start, sim::Seconds(30));
  const std::string log = Log();
  const auto cannot = log.find(": Cannot stop my driver\r\n");
  ASSERT_NE(cannot, std::string::npos) << log;
  EXPECT_NE(log.find(": Quivel driver was uninstalled\r\n", cannot), std::string::npos);
  // Deleted once it has stopped.
  ASSERT_EQ(machine.services().FinishDriverStop("Quivel"), 0u);
  EXPECT_FALSE(machine.services().Find("Quivel").has_value());
}

TEST_F(QuivelMachine, ADriverThatStopsPromptlyIsNotWaitedFor) {
  ASSERT_EQ(Run("/driverinstonly"), 0u);
  const sim::Ticks start = machine.Now();
  EXPECT_EQ(Run("/driveruninstonly"), 0u);
  EXPECT_LT(machine.Now() - start, sim::Seconds(2));
  EXPECT_EQ(Log().find("Cannot stop my driver"), std::string::npos);
  EXPECT_FALSE(machine.services().Find("Quivel").has_value());
}

TEST_F(QuivelMachine, InstallRecordsAManagerThatCannotBeOpened) {
  machine.faults().Inject("OpenSCManager", "", win::ERROR_ACCESS_DENIED);
  EXPECT_EQ(Run("/inst"), 1u);
  EXPECT_NE(Log().find(": OpenSCManager failed: 0x00000005\r\n"), std::string::npos) << Log();
  EXPECT_EQ(Run("/driveruninstonly"), 1u);
  EXPECT_NE(Log().find(": OpenSCManager failed 0x00000005\r\n"), std::string::npos) << Log();
}

}  // namespace
