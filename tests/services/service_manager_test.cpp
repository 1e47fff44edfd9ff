/*
 * Tests the simulated service manager from both sides: through the win calls a program makes, and
 * through machine.services(), the control side that a test uses directly. The fixture enters an
 * installer process, so win calls in a test body act with an administrator's rights. A typical
 * test creates a service, starts it, settles the machine so that the service's threads can run,
 * sends controls and then compares the state, the recorded reports and the controls the test
 * service saw. Service behaviour is shared state outside the machine: it is reset by the fixture
 * and has to be set before the service starts.
 */
#include <gtest/gtest.h>

#include "sim/files/filesystem.h"
#include "sim/kernel/faults.h"
#include "sim/kernel/history.h"
#include "sim/kernel/machine.h"
#include "sim/registry/registry.h"
#include "sim/services/services.h"
#include "tests/services/test_service.h"
#include "win/services.h"
#include "win/sync.h"

namespace {

using win::DWORD;
using win::ScopedServiceHandle;

// The administrator account is what lets the helpers below ask for full access. The access test
// reuses this spec and replaces just the account.
sim::ProcessSpec InstallerSpec() {
  sim::ProcessSpec startInfo;
  startInfo.imagePath = "C:\\Setup\\installer.exe";
  startInfo.account = sim::Account::Administrator;
  return startInfo;
}

std::string KeyOf(const std::string& name) {
  return std::string(sim::kServicesKey) + "\\" + name;
}

class ServiceManagerTest : public ::testing::Test {
 protected:
  ServiceManagerTest() {
    // Behaviour and records of the test services are global, so those of the previous test are
    // cleared first.
    testsvc::Reset();
    testsvc::Install(machine);
  }

  ScopedServiceHandle Manager(DWORD access = win::SC_MANAGER_ALL_ACCESS) {
    return ScopedServiceHandle(win::OpenSCManager(nullptr, nullptr, access));
  }

  // The account depends on the type: an own-process service gets LocalService, while other types,
  // here the drivers, get none. The display name is derived from the name, so "Slow" becomes "Slow
  // display".
  ScopedServiceHandle Create(const std::string& name, DWORD type = win::SERVICE_WIN32_OWN_PROCESS,
                             const char* path = testsvc::kImagePath,
                             DWORD start = win::SERVICE_DEMAND_START) {
    // This manager handle closes on return, and the service handle goes on working without it.
    // Tests read GetLastError after this helper, so they rely on that close leaving the error of a
    // failed create in place.
    auto scm = Manager();
    const char* account =
        type == win::SERVICE_WIN32_OWN_PROCESS ? "NT AUTHORITY\\LocalService" : nullptr;
    return ScopedServiceHandle(win::CreateService(
        scm.Get(), name.c_str(), (name + " display").c_str(), win::SERVICE_ALL_ACCESS, type, start,
        win::SERVICE_ERROR_NORMAL, path, nullptr, nullptr, nullptr, account, nullptr));
  }

  // A failed open is returned as an invalid handle and not reported, so that tests can check the
  // refusal and its error.
  ScopedServiceHandle Open(const std::string& name, DWORD access = win::SERVICE_ALL_ACCESS) {
    auto scm = Manager();
    return ScopedServiceHandle(win::OpenService(scm.Get(), name.c_str(), access));
  }

  win::SERVICE_STATUS Query(const ScopedServiceHandle& service) {
    // The EXPECT marks the test as failed but does not stop it. Tests that want the query to fail
    // call QueryServiceStatus themselves.
    win::SERVICE_STATUS status;
    EXPECT_TRUE(win::QueryServiceStatus(service.Get(), &status));
    return status;
  }

  // Creates and starts a test service and lets it reach running.
  ScopedServiceHandle Running(const std::string& name) {
    // The service begins as start pending and gets to running in the settling below. It cannot be
    // used for a service told to stay start pending, because the last check would fail.
    auto service = Create(name);
    EXPECT_TRUE(service.IsValid());
    EXPECT_TRUE(win::StartService(service.Get(), 0, nullptr)) << win::GetLastError();
    machine.Settle();
    EXPECT_EQ(Query(service).dwCurrentState, win::SERVICE_RUNNING);
    return service;
  }

  sim::Machine machine;
  // Makes the test's own thread act as the installer process. It refers to machine, so it is
  // declared after it: members are built in this order and destroyed in reverse, which ends the
  // scope while the machine still exists.
  sim::ProcessScope scope{machine, InstallerSpec()};
};

TEST_F(ServiceManagerTest, CreateWritesTheDatabaseAndASecondCreateFailsWithServiceExists) {
  auto service = Create("Varnel Quivel");
  ASSERT_TRUE(service.IsValid());
  // The registry itself is the database, so the values are read there and not through another
  // service call.
  auto& reg = machine.registry();
  const std::string key = KeyOf("Varnel Quivel");
  EXPECT_EQ(reg.GetDword(key, "Type"), win::SERVICE_WIN32_OWN_PROCESS);
  EXPECT_EQ(reg.GetDword(key, "Start"), win::SERVICE_DEMAND_START);
  EXPECT_EQ(reg.GetDword(key, "ErrorControl"), win::SERVICE_ERROR_NORMAL);
  EXPECT_EQ(reg.GetValue(key, "ImagePath")->type, 2u);  // REG_EXPAND_SZ
  EXPECT_EQ(reg.GetString(key, "ImagePath"), testsvc::kImagePath);
  EXPECT_EQ(reg.GetString(key, "DisplayName"), "Varnel Quivel display");
  EXPECT_EQ(reg.GetString(key, "ObjectName"), "NT AUTHORITY\\LocalService");
  EXPECT_EQ(Query(service).dwCurrentState, win::SERVICE_STOPPED);

  // Names are compared without regard to case, so this spelling is the same service.
  auto again = Create("varnel quivel");
  EXPECT_FALSE(again.IsValid());
  EXPECT_EQ(win::GetLastError(), win::ERROR_SERVICE_EXISTS);
}

TEST_F(ServiceManagerTest, ServicesOfTheRegistryExistAndUnknownOnesDoNot) {
  testsvc::AddToRegistry(machine, "FromProfile");
  machine.registry().CreateKey(KeyOf("NotAService"));  // no Type: not a service
  EXPECT_TRUE(Open("FromProfile").IsValid());
  EXPECT_FALSE(Open("NotAService").IsValid());
  EXPECT_EQ(win::GetLastError(), win::ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_FALSE(Open("Nope").IsValid());
  EXPECT_EQ(win::GetLastError(), win::ERROR_SERVICE_DOES_NOT_EXIST);
  // A size of one shows that the key without a type is left out of the list too, not just refused
  // when opened.
  auto list = machine.services().List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "FromProfile");
  EXPECT_EQ(list[0].status.dwWin32ExitCode, win::ERROR_SERVICE_NEVER_STARTED);
}

TEST_F(ServiceManagerTest, CreateRefusesBadArguments) {
  auto scm = Manager();
  // Each row breaks one rule. The start type 3 is demand start and is valid; 5 lies beyond the
  // highest type, 4, and system start is for drivers and not for a program.
  struct Case {
    const char* name;
    DWORD type;
    DWORD start;
    const char* path;
    DWORD error;
  } cases[] = {
      {"a\\b", win::SERVICE_WIN32_OWN_PROCESS, 3, "x.exe", win::ERROR_INVALID_NAME},
      {"", win::SERVICE_WIN32_OWN_PROCESS, 3, "x.exe", win::ERROR_INVALID_NAME},
      {"Svc", 0x40, 3, "x.exe", win::ERROR_INVALID_PARAMETER},
      {"Svc", win::SERVICE_WIN32_OWN_PROCESS, win::SERVICE_SYSTEM_START, "x.exe",
       win::ERROR_INVALID_PARAMETER},
      {"Svc", win::SERVICE_WIN32_OWN_PROCESS, 5, "x.exe", win::ERROR_INVALID_PARAMETER},
      {"Svc", win::SERVICE_WIN32_OWN_PROCESS, 3, "", win::ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(win::CreateService(scm.Get(), c.name, nullptr, win::SERVICE_ALL_ACCESS, c.type,
                                 c.start, 1, c.path, nullptr, nullptr, nullptr, nullptr, nullptr),
              nullptr);
    EXPECT_EQ(win::GetLastError(), c.error);
  }
  // The arguments are valid this time. What is missing is the right to create, which belongs to
  // the manager handle and not to the process alone.
  auto connectOnly = Manager(win::SC_MANAGER_CONNECT);
  EXPECT_EQ(win::CreateService(connectOnly.Get(), "Svc", nullptr, win::SERVICE_ALL_ACCESS,
                               win::SERVICE_WIN32_OWN_PROCESS, 3, 1, "x.exe", nullptr, nullptr,
                               nullptr, nullptr, nullptr),
            nullptr);
  EXPECT_EQ(win::GetLastError(), win::ERROR_ACCESS_DENIED);
  // A refused create must not leave a half-written entry behind.
  EXPECT_TRUE(machine.services().List().empty());
}

TEST_F(ServiceManagerTest, StartRunsTheProgramInSessionZeroUnderItsAccount) {
  auto service = Create("TestSvc");
  // The program's argument follows the service's own name, which comes first in the list that
  // ServiceMain receives.
  const char* args[] = {"-fast"};
  ASSERT_TRUE(win::StartService(service.Get(), 1, args));
  machine.Settle();

  win::SERVICE_STATUS_PROCESS status;
  DWORD needed = 0;
  ASSERT_TRUE(win::QueryServiceStatusEx(service.Get(), win::SC_STATUS_PROCESS_INFO,
                                        reinterpret_cast<win::BYTE*>(&status), sizeof status,
                                        &needed));
  EXPECT_EQ(status.dwCurrentState, win::SERVICE_RUNNING);
  // The process id comes from the extended status; the plain status does not have it.
  auto process = machine.FindProcess(status.dwProcessId);
  ASSERT_NE(process, nullptr);
  EXPECT_EQ(process->startInfo.sessionId, 0u);
  EXPECT_TRUE(process->startInfo.startedByServiceManager);
  EXPECT_EQ(process->token.user, std::string(win::SID_LOCAL_SERVICE));
  EXPECT_EQ(process->startInfo.imagePath, "C:\\Program Files\\Test\\TestSvc.exe");
  // The command line is the configured path as it stands, while imagePath above is the program
  // file taken out of it.
  EXPECT_EQ(process->commandLine, testsvc::kImagePath);
  auto& state = testsvc::Service("TestSvc");
  EXPECT_EQ(state.args, (std::vector<std::string>{"TestSvc", "-fast"}));

  EXPECT_FALSE(win::StartService(service.Get(), 0, nullptr));
  EXPECT_EQ(win::GetLastError(), win::ERROR_SERVICE_ALREADY_RUNNING);

  // Eight bytes cannot hold the structure. The call fails but still tells the size it needs, so a
  // caller can allocate that much and ask again.
  win::BYTE small[8];
  EXPECT_FALSE(win::QueryServiceStatusEx(service.Get(), win::SC_STATUS_PROCESS_INFO, small,
                                         sizeof small, &needed));
  EXPECT_EQ(win::GetLastError(), win::ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(needed, sizeof(win::SERVICE_STATUS_PROCESS));
}

TEST_F(ServiceManagerTest, StopIsAnsweredAfterTheHandlerAndEveryStatusReportIsRecorded) {
  testsvc::Service("TestSvc").behaviour.exitCode = 42;
  auto service = Running("TestSvc");
  // Kept now, because the record will show another process after the restart at the end.
  const DWORD pid = machine.services().Find("TestSvc")->processId;

  win::SERVICE_STATUS status;
  ASSERT_TRUE(win::ControlService(service.Get(), win::SERVICE_CONTROL_STOP, &status));
  // The handler reported stop pending before it returned; ServiceMain may already have
  // reported stopped by then.
  EXPECT_TRUE(status.dwCurrentState == win::SERVICE_STOP_PENDING ||
              status.dwCurrentState == win::SERVICE_STOPPED)
      << status.dwCurrentState;
  machine.Settle();
  status = Query(service);
  EXPECT_EQ(status.dwCurrentState, win::SERVICE_STOPPED);
  EXPECT_EQ(status.dwWin32ExitCode, 42u);

  // A default Behaviour gives the mask the service runs with. As in a real service, the
  // start-pending row below has 0 instead, and the exit code 42 appears in the final row alone.
  const DWORD accepts = testsvc::Behaviour{}.accepts;
  struct Expected {
    DWORD state, accepts, checkPoint, waitHint, exitCode;
  } expected[] = {
      {win::SERVICE_START_PENDING, 0, 1, 3000, 0},
      {win::SERVICE_RUNNING, accepts, 0, 0, 0},
      {win::SERVICE_STOP_PENDING, accepts, 1, 5000, 0},
      {win::SERVICE_STOPPED, accepts, 0, 0, 42},
  };
  auto reports = machine.services().Reports("TestSvc");
  // Stops the test on a wrong count, since the loop indexes the expected table by the number of
  // reports.
  ASSERT_EQ(reports.size(), std::size(expected));
  for (std::size_t i = 0; i < reports.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(reports[i].status.dwCurrentState, expected[i].state);
    EXPECT_EQ(reports[i].status.dwControlsAccepted, expected[i].accepts);
    EXPECT_EQ(reports[i].status.dwCheckPoint, expected[i].checkPoint);
    EXPECT_EQ(reports[i].status.dwWaitHint, expected[i].waitHint);
    EXPECT_EQ(reports[i].status.dwWin32ExitCode, expected[i].exitCode);
  }
  // The dispatcher returned once the service had stopped and its ServiceMain had returned.
  auto process = machine.FindProcess(pid);
  ASSERT_NE(process, nullptr);
  EXPECT_TRUE(process->exited);
  EXPECT_EQ(process->ExitCode(), 0u);

  // A stopped service starts again in a new process.
  ASSERT_TRUE(win::StartService(service.Get(), 0, nullptr));
  machine.Settle();
  EXPECT_EQ(Query(service).dwCurrentState, win::SERVICE_RUNNING);
  // A different id proves a new process, not the old one resumed.
  EXPECT_NE(machine.services().Find("TestSvc")->processId, pid);
}

TEST_F(ServiceManagerTest, AControlSentFromTheControlSideWaitsForTheHandlerAtMostThirtySeconds) {
  auto service = Running("TestSvc");
  sim::ServiceManager& sm = machine.services();
  // Simulated time moves just when something waits, so differences from this point measure exactly
  // how long each control took.
  const sim::Ticks start = machine.Now();
  EXPECT_EQ(sm.SendControlAndWait("TestSvc", win::SERVICE_CONTROL_INTERROGATE), win::NO_ERROR);
  EXPECT_EQ(machine.Now(), start) << "a prompt handler costs no time";
  // The handler sleeps 100 ms on this control, and the sender waits with it.
  EXPECT_EQ(sm.SendControlAndWait("TestSvc", testsvc::kSleepControl), win::NO_ERROR);
  EXPECT_EQ(machine.Now(), start + sim::Ms(100));
  EXPECT_EQ(sm.SendControlAndWait("TestSvc", testsvc::kRefusedControl),
            win::ERROR_CALL_NOT_IMPLEMENTED);
  // A handler that never returns is given the manager's limit, then reported.
  EXPECT_EQ(sm.SendControlAndWait("TestSvc", testsvc::kHangControl),
            win::ERROR_SERVICE_REQUEST_TIMEOUT);
  // The total is the 100 ms from before plus the full limit of 30 s. The interrogate and the
  // refused control added nothing.
  EXPECT_EQ(machine.Now(), start + sim::Ms(100) + sim::ServiceManager::HandlerTimeLimit());
  EXPECT_EQ(sim::ServiceManager::HandlerTimeLimit(), sim::Seconds(30));
  // Behind it, a stop is never taken.
  EXPECT_EQ(sm.SendControlAndWait("TestSvc", win::SERVICE_CONTROL_STOP),
            win::ERROR_SERVICE_REQUEST_TIMEOUT);
  EXPECT_EQ(Query(service).dwCurrentState, win::SERVICE_RUNNING);
}

TEST_F(ServiceManagerTest, TheDispatcherReturnsWhenTheServiceReportsStoppedNotWhenMainReturns) {
  auto service = Running("Quick");
  // The id is taken while the service runs, so that the ended process can be looked up afterwards.
  const DWORD pid = machine.services().Find("Quick")->processId;
  win::SERVICE_STATUS status;
  ASSERT_TRUE(win::ControlService(service.Get(), win::SERVICE_CONTROL_STOP, &status));
  machine.Settle();
  EXPECT_EQ(Query(service).dwCurrentState, win::SERVICE_STOPPED);
  // The process ended with the dispatcher's return: ServiceMain got no further than its report.
  auto process = machine.FindProcess(pid);
  ASSERT_TRUE(process);
  EXPECT_TRUE(process->exited);
  // The flag belongs to the service's threads, so it is read under their lock.
  std::lock_guard lock(testsvc::Service("Quick").mu);
  EXPECT_FALSE(testsvc::Service("Quick").ranAfterStopped);
}

TEST_F(ServiceManagerTest, StartAndStopReturnWithoutWaitingForTheServiceToSettle) {
  // Holds the service in stop pending for two simulated seconds, which gives the checks below a
  // state to look at.
  testsvc::Service("Slow").behaviour.stopDelayMs = 2000;
  auto service = Create("Slow");
  ASSERT_TRUE(service.IsValid());
  // StartService returns once the process and its ServiceMain thread exist.
  ASSERT_TRUE(win::StartService(service.Get(), 0, nullptr)) << win::GetLastError();
  // Nothing has settled yet, so this sees the state in which StartService left the service.
  EXPECT_EQ(Query(service).dwCurrentState, win::SERVICE_START_PENDING);
  machine.Settle();
  ASSERT_EQ(Query(service).dwCurrentState, win::SERVICE_RUNNING);

  // ControlService returns when the handler does, with the service stop-pending: a start
  // now is refused, as is a new service of the same name once the old one is deleted.
  win::SERVICE_STATUS status;
  ASSERT_TRUE(win::ControlService(service.Get(), win::SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(status.dwCurrentState, win::SERVICE_STOP_PENDING);
  EXPECT_FALSE(win::StartService(service.Get(), 0, nullptr));
  EXPECT_EQ(win::GetLastError(), win::ERROR_SERVICE_ALREADY_RUNNING);
  ASSERT_TRUE(win::DeleteService(service.Get()));
  // With the last handle closed, the process that is still stopping is all that keeps the old
  // entry alive.
  service.Reset();
  EXPECT_FALSE(Create("Slow").IsValid());
  EXPECT_EQ(win::GetLastError(), win::ERROR_SERVICE_MARKED_FOR_DELETE);

  // Exactly the delay set above: the service stops, its process ends and the marked entry goes.
  machine.Advance(sim::Seconds(2));
  EXPECT_FALSE(machine.services().Find("Slow").has_value()) << "gone once its process ended";
  EXPECT_TRUE(Create("Slow").IsValid());
}

TEST_F(ServiceManagerTest, TheDispatcherConnectsOnlyInAProcessTheManagerStartedForTheService) {
  // Started from a console (this test's process), the dispatcher cannot connect.
  EXPECT_EQ(testsvc::ProgramMain(), 1u);
  EXPECT_EQ(win::GetLastError(), win::ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);

  // Neither can a process that calls itself a service but was not started for one.
  sim::ProcessSpec startInfo;
  startInfo.imagePath = "C:\\Program Files\\Test\\TestSvc.exe";
  startInfo.sessionId = 0;
  // Setting the flag by hand is not enough: no service start is waiting for this process, so the
  // manager has nothing to connect it to.
  startInfo.startedByServiceManager = true;
  DWORD error = 0;
  const DWORD code = machine.RunProcess(startInfo, [&] {
    DWORD r = testsvc::ProgramMain();
    // The last error belongs to the thread that made the call, so it is copied out before the
    // process ends.
    error = win::GetLastError();
    return r;
  });
  EXPECT_EQ(code, 1u);
  EXPECT_EQ(error, win::ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
}

TEST_F(ServiceManagerTest, TheHandlerGetsControlsOneAtATimeOnTheDispatcherThreadInOrder) {
  auto service = Running("TestSvc");
  // All four are queued before any settling, so the second one has to wait while the handler
  // sleeps in the first.
  for (DWORD control : {testsvc::kSleepControl, DWORD{131}, testsvc::kSleepControl, DWORD{132}}) {
    EXPECT_EQ(machine.services().SendControl("TestSvc", control), 0u);
  }
  // Two handler sleeps of 100 ms take 200 ms together, so one second is enough for the whole
  // queue.
  machine.Advance(sim::Seconds(1));
  auto& state = testsvc::Service("TestSvc");
  auto handled = state.Snapshot();
  ASSERT_EQ(handled.size(), 4u);
  EXPECT_EQ(handled[0].control, testsvc::kSleepControl);
  EXPECT_EQ(handled[1].control, 131u);
  EXPECT_EQ(handled[2].control, testsvc::kSleepControl);
  EXPECT_EQ(handled[3].control, 132u);
  // The highest number of calls in the handler at the same time. More than 1 would mean that two
  // controls overlapped.
  EXPECT_EQ(state.maxInHandler, 1);
  EXPECT_NE(state.dispatcherThreadId, 0u);
  // The handler runs beside ServiceMain, so a service must expect controls while its main routine
  // is busy.
  EXPECT_NE(state.dispatcherThreadId, state.mainThreadId);
  for (const auto& h : handled) EXPECT_EQ(h.threadId, state.dispatcherThreadId);
  EXPECT_EQ(machine.services().Controls("TestSvc").size(), 4u);
}

TEST_F(ServiceManagerTest, ALongRunKeepsTheMostRecentControlsAndReportsAreReadByCursor) {
  auto service = Running("TestSvc");
  // Ten more than the history holds, so exactly the first ten must be dropped.
  const std::size_t sent = sim::History<int>::kDefaultCapacity + 10;
  for (std::size_t i = 0; i < sent; ++i) {
    // User controls 160 to 199: the test service records them and returns.
    ASSERT_EQ(machine.services().SendControl("TestSvc", 160 + static_cast<DWORD>(i % 40)), 0u);
    // Lets the handler catch up now and then, instead of queueing the whole run at once.
    if (i % 64 == 0) machine.Settle();
  }
  machine.Settle();
  const auto controls = machine.services().Controls("TestSvc");
  ASSERT_EQ(controls.size(), sim::History<int>::kDefaultCapacity);
  // The newest entry is the one with index sent - 1. The oldest one kept has index sent - size =
  // 10 and so the code 170, whatever the capacity is.
  EXPECT_EQ(controls.back().control, 160 + (sent - 1) % 40);
  EXPECT_EQ(controls.front().control, 160 + (sent - controls.size()) % 40);

  // A cursor counts all reports made so far and not a position in the stored list, so it stays
  // usable after old entries are dropped.
  std::uint64_t cursor = machine.services().ReportsEnd("TestSvc");
  ASSERT_GT(cursor, 0u);
  EXPECT_EQ(machine.services().Stop("TestSvc"), 0u);
  machine.Settle();
  // The cursor is passed by reference and moved to the end, which is why the same call at the
  // bottom of the test returns nothing.
  const auto reports = machine.services().ReportsSince("TestSvc", cursor);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().status.dwCurrentState, win::SERVICE_STOPPED);
  EXPECT_EQ(cursor, machine.services().ReportsEnd("TestSvc"));
  EXPECT_TRUE(machine.services().ReportsSince("TestSvc", cursor).empty());
}

TEST_F(ServiceManagerTest, PauseContinueInterrogateAndUserControls) {
  auto service = Running("TestSvc");
  win::SERVICE_STATUS status;
  ASSERT_TRUE(win::ControlService(service.Get(), win::SERVICE_CONTROL_PAUSE, &status));
  // The handler reports the new state before it returns, so the status that ControlService fills
  // in shows it without any settling.
  EXPECT_EQ(status.dwCurrentState, win::SERVICE_PAUSED);
  ASSERT_TRUE(win::ControlService(service.Get(), win::SERVICE_CONTROL_CONTINUE, &status));
  EXPECT_EQ(status.dwCurrentState, win::SERVICE_RUNNING);
  ASSERT_TRUE(win::ControlService(service.Get(), win::SERVICE_CONTROL_INTERROGATE, &status));
  EXPECT_EQ(status.dwCurrentState, win::SERVICE_RUNNING);
  EXPECT_TRUE(win::ControlService(service.Get(), 200, &status));
  // What the handler answers is what ControlService answers.
  EXPECT_FALSE(win::ControlService(service.Get(), testsvc::kRefusedControl, &status));
  EXPECT_EQ(win::GetLastError(), win::ERROR_CALL_NOT_IMPLEMENTED);
  // Codes a program cannot send.
  for (DWORD control : {DWORD{256}, win::SERVICE_CONTROL_SHUTDOWN, win::SERVICE_CONTROL_POWEREVENT,
                        win::SERVICE_CONTROL_PRESHUTDOWN}) {
    EXPECT_FALSE(win::ControlService(service.Get(), control, &status));
    EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_PARAMETER);
  }
  // The list ends with the refused control: the four invalid codes were stopped before they
  // reached the handler.
  std::vector<DWORD> controls;
  for (const auto& h : testsvc::Service("TestSvc").Snapshot()) controls.push_back(h.control);
  EXPECT_EQ(controls,
            (std::vector<DWORD>{win::SERVICE_CONTROL_PAUSE, win::SERVICE_CONTROL_CONTINUE,
                                win::SERVICE_CONTROL_INTERROGATE, 200, testsvc::kRefusedControl}));
}

TEST_F(ServiceManagerTest, ControlsTheServiceCannotTakeAreRefused) {
  testsvc::Service("StopOnly").behaviour.accepts = win::SERVICE_ACCEPT_STOP;
  testsvc::Service("Starting").behaviour.stayStartPending = true;
  auto stopOnly = Running("StopOnly");
  // Created and started by hand, because Running expects a service that reaches the running state.
  auto starting = Create("Starting");
  ASSERT_TRUE(win::StartService(starting.Get(), 0, nullptr));
  machine.Settle();
  auto stopped = Create("Stopped");
  // Access is fixed when the handle is opened. This one can query but not stop, although its owner
  // is an administrator and the service accepts the stop.
  auto noStopRight = Open("StopOnly", win::SERVICE_QUERY_STATUS);

  // One row for each ground of refusal. The same stop control gives three different errors,
  // depending on whether the service is stopped, still starting or out of the handle's reach.
  struct Case {
    const char* what;
    win::SC_HANDLE service;
    DWORD control;
    DWORD error;
  } cases[] = {
      {"stopped", stopped.Get(), win::SERVICE_CONTROL_STOP, win::ERROR_SERVICE_NOT_ACTIVE},
      {"not accepted", stopOnly.Get(), win::SERVICE_CONTROL_PAUSE,
       win::ERROR_INVALID_SERVICE_CONTROL},
      {"start pending", starting.Get(), win::SERVICE_CONTROL_STOP,
       win::ERROR_SERVICE_CANNOT_ACCEPT_CTRL},
      {"no right", noStopRight.Get(), win::SERVICE_CONTROL_STOP, win::ERROR_ACCESS_DENIED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    win::SERVICE_STATUS status;
    EXPECT_FALSE(win::ControlService(c.service, c.control, &status));
    EXPECT_EQ(win::GetLastError(), c.error);
  }
  // The refusals come from the manager. The handler saw none of these controls.
  EXPECT_TRUE(testsvc::Service("StopOnly").Snapshot().empty());
  // The control side returns the error itself, where ControlService returns false and sets the
  // last error.
  EXPECT_EQ(machine.services().Pause("StopOnly"), win::ERROR_INVALID_SERVICE_CONTROL);
  EXPECT_EQ(machine.services().Stop("Stopped"), win::ERROR_SERVICE_NOT_ACTIVE);
}

TEST_F(ServiceManagerTest, ADeletedServiceGoesWhenStoppedAndItsLastHandleCloses) {
  auto service = Running("TestSvc");
  // A second handle, so that the test can tell closing one handle from closing the last.
  auto second = Open("TestSvc");
  ASSERT_TRUE(win::DeleteService(service.Get()));
  EXPECT_FALSE(win::DeleteService(second.Get()));
  EXPECT_EQ(win::GetLastError(), win::ERROR_SERVICE_MARKED_FOR_DELETE);
  EXPECT_FALSE(Create("TestSvc").IsValid());
  EXPECT_EQ(win::GetLastError(), win::ERROR_SERVICE_MARKED_FOR_DELETE);
  // The mark is all that the delete has done so far; the service is still running.
  EXPECT_TRUE(machine.services().Find("TestSvc")->markedForDelete);

  win::SERVICE_STATUS status;
  ASSERT_TRUE(win::ControlService(service.Get(), win::SERVICE_CONTROL_STOP, &status));
  machine.Settle();
  EXPECT_EQ(Query(service).dwCurrentState, win::SERVICE_STOPPED);
  // The mark also blocks a restart, so a deleted service that has stopped cannot come back to
  // life.
  EXPECT_FALSE(win::StartService(service.Get(), 0, nullptr));
  EXPECT_EQ(win::GetLastError(), win::ERROR_SERVICE_MARKED_FOR_DELETE);
  // Stopped, but handles are open: still there.
  EXPECT_TRUE(machine.registry().KeyExists(KeyOf("TestSvc")));
  service.Reset();
  EXPECT_TRUE(machine.registry().KeyExists(KeyOf("TestSvc")));
  second.Reset();
  // Two conditions had to be met, stopped and no open handle, and closing the second handle
  // fulfils the last one.
  EXPECT_FALSE(machine.registry().KeyExists(KeyOf("TestSvc")));
  EXPECT_FALSE(Open("TestSvc").IsValid());
  EXPECT_EQ(win::GetLastError(), win::ERROR_SERVICE_DOES_NOT_EXIST);
  // The name is free again.
  EXPECT_TRUE(Create("TestSvc").IsValid());
}

TEST_F(ServiceManagerTest, AProcessThatEndsWithoutReportingStoppedLeavesTheServiceAborted) {
  auto service = Running("TestSvc");
  auto process = machine.FindProcess(machine.services().Find("TestSvc")->processId);
  // The process ends with code 1, but the service does not take that over: without a stopped
  // report the manager enters its own error.
  machine.EndProcess(process, 1);
  auto status = Query(service);
  EXPECT_EQ(status.dwCurrentState, win::SERVICE_STOPPED);
  EXPECT_EQ(status.dwWin32ExitCode, win::ERROR_PROCESS_ABORTED);
  // An aborted service is simply stopped and can be started again.
  EXPECT_TRUE(win::StartService(service.Get(), 0, nullptr));
}

TEST_F(ServiceManagerTest, AProcessThatNeverConnectsFailsTheStart) {
  // Programs are registered by file name, and the services below point to them with a full path.
  machine.RegisterProgram("Quits.exe", [] { return DWORD{0}; });
  machine.RegisterProgram("Hangs.exe", [] {
    win::Sleep(win::INFINITE);
    return DWORD{0};
  });
  auto quits = Create("Quits", win::SERVICE_WIN32_OWN_PROCESS, "C:\\Quits.exe");
  // StartService waits until the new process connects its dispatcher. This one ends first, so the
  // call fails at once instead of waiting for the limit.
  EXPECT_FALSE(win::StartService(quits.Get(), 0, nullptr));
  EXPECT_EQ(win::GetLastError(), win::ERROR_PROCESS_ABORTED);
  EXPECT_EQ(Query(quits).dwCurrentState, win::SERVICE_STOPPED);

  auto hangs = Create("Hangs", win::SERVICE_WIN32_OWN_PROCESS, "C:\\Hangs.exe");
  const sim::Ticks before = machine.Now();
  EXPECT_FALSE(win::StartService(hangs.Get(), 0, nullptr));
  EXPECT_EQ(win::GetLastError(), win::ERROR_SERVICE_REQUEST_TIMEOUT);
  // The connection has the same 30-second limit as a handler. The time is simulated, so the test
  // does not really wait.
  EXPECT_EQ(machine.Now() - before, sim::Seconds(30));
  EXPECT_EQ(Query(hangs).dwCurrentState, win::SERVICE_STOPPED);

  auto missing = Create("Missing", win::SERVICE_WIN32_OWN_PROCESS, "C:\\NoSuch.exe");
  EXPECT_FALSE(win::StartService(missing.Get(), 0, nullptr));
  // Without a program there is no process to wait for, so the error is that of the missing file.
  EXPECT_EQ(win::GetLastError(), win::ERROR_FILE_NOT_FOUND);
}

TEST_F(ServiceManagerTest, ChangeServiceConfigChangesOnlyWhatIsGiven) {
  auto service = Create("TestSvc");
  // SERVICE_NO_CHANGE and null pointers leave a setting as it is. Just the start type and the
  // display name are given, and the type and path below must be unchanged.
  ASSERT_TRUE(win::ChangeServiceConfig(service.Get(), win::SERVICE_NO_CHANGE, win::SERVICE_DISABLED,
                                       win::SERVICE_NO_CHANGE, nullptr, nullptr, nullptr, nullptr,
                                       nullptr, nullptr, "New name"));
  auto info = machine.services().Find("TestSvc");
  EXPECT_EQ(info->startType, win::SERVICE_DISABLED);
  EXPECT_EQ(info->type, win::SERVICE_WIN32_OWN_PROCESS);
  EXPECT_EQ(info->imagePath, testsvc::kImagePath);
  EXPECT_EQ(info->displayName, "New name");
  EXPECT_FALSE(win::StartService(service.Get(), 0, nullptr));
  EXPECT_EQ(win::GetLastError(), win::ERROR_SERVICE_DISABLED);
}

// Adds nothing to the fixture; it groups the tests of drivers, which have no process and no
// handler of their own.
class DriverTest : public ServiceManagerTest {};

TEST_F(DriverTest, ADriverStartsWhenItsImageFileExists) {
  struct Case {
    const char* imagePath;
    const char* file;
  } cases[] = {
      {"C:\\Program Files\\Varnel\\Quivel\\Quivel.sys",
       "C:\\Program Files\\Varnel\\Quivel\\Quivel.sys"},
      {"\\SystemRoot\\System32\\drivers\\a.sys", "C:\\Windows\\System32\\drivers\\a.sys"},
      {"System32\\drivers\\b.sys", "C:\\Windows\\System32\\drivers\\b.sys"},
      {"%SystemRoot%\\System32\\drivers\\c.sys", "C:\\Windows\\System32\\drivers\\c.sys"},
      {"\\??\\C:\\Drivers\\d.sys", "C:\\Drivers\\d.sys"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.imagePath);
    // Gives the rows the names Drv0 to Drv4, so that none meets the entry or the running state of
    // another.
    const std::string name = "Drv" + std::to_string(n++);
    auto driver = Create(name, win::SERVICE_KERNEL_DRIVER, c.imagePath, win::SERVICE_SYSTEM_START);
    ASSERT_TRUE(driver.IsValid());
    EXPECT_FALSE(machine.registry().GetString(KeyOf(name), "ObjectName").has_value());
    // The start fails while the file is absent and succeeds once it exists at the expected place.
    // Together the two results prove that the path was resolved to exactly that file.
    EXPECT_FALSE(win::StartService(driver.Get(), 0, nullptr));
    EXPECT_EQ(win::GetLastError(), win::ERROR_FILE_NOT_FOUND);
    ASSERT_TRUE(machine.files().WriteFile(c.file, "MZ"));
    EXPECT_TRUE(win::StartService(driver.Get(), 0, nullptr));
    // Queried without settling: a driver has no service process to wait for, so it is running when
    // the start returns.
    auto status = Query(driver);
    EXPECT_EQ(status.dwCurrentState, win::SERVICE_RUNNING);
    EXPECT_EQ(status.dwServiceType, win::SERVICE_KERNEL_DRIVER);
    EXPECT_FALSE(win::StartService(driver.Get(), 0, nullptr));
    EXPECT_EQ(win::GetLastError(), win::ERROR_SERVICE_ALREADY_RUNNING);
  }
}

TEST_F(DriverTest, AHeldDriverStopStaysStopPendingUntilTheControlSideFinishesIt) {
  ASSERT_TRUE(machine.files().WriteFile("C:\\Q\\Quivel.sys", "MZ"));
  auto driver =
      Create("Quivel", win::SERVICE_KERNEL_DRIVER, "C:\\Q\\Quivel.sys", win::SERVICE_SYSTEM_START);
  ASSERT_TRUE(win::StartService(driver.Get(), 0, nullptr));
  // Normally a driver's stop is finished when the call returns. The hold lets a test see the
  // pending state for as long as it wants.
  EXPECT_EQ(machine.services().HoldDriverStop("Quivel", true), 0u);

  win::SERVICE_STATUS status;
  ASSERT_TRUE(win::ControlService(driver.Get(), win::SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(status.dwCurrentState, win::SERVICE_STOP_PENDING);
  // Three seconds pass in simulated time, and time alone must not finish a held stop.
  for (int poll = 0; poll < 3; ++poll) {
    win::Sleep(1000);
    EXPECT_EQ(Query(driver).dwCurrentState, win::SERVICE_STOP_PENDING);
  }
  EXPECT_FALSE(win::ControlService(driver.Get(), win::SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(win::GetLastError(), win::ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
  // The pending state is checked before the question whether a driver can pause at all. A running
  // driver gives another error for the same control.
  EXPECT_FALSE(win::ControlService(driver.Get(), win::SERVICE_CONTROL_PAUSE, &status));
  EXPECT_EQ(win::GetLastError(), win::ERROR_SERVICE_CANNOT_ACCEPT_CTRL);

  // Deleted while stop pending: it stays until the stop finishes.
  ASSERT_TRUE(win::DeleteService(driver.Get()));
  // No handle is open any more, so the unfinished stop is the one thing that keeps the entry.
  driver.Reset();
  EXPECT_TRUE(machine.registry().KeyExists(KeyOf("Quivel")));
  EXPECT_NE(machine.services().Dump().find("Quivel: kernel driver, system start, stop pending"),
            std::string::npos);
  // Finishing the stop fulfils the last condition, and the entry disappears within this call.
  EXPECT_EQ(machine.services().FinishDriverStop("Quivel"), 0u);
  EXPECT_FALSE(machine.registry().KeyExists(KeyOf("Quivel")));
}

TEST_F(DriverTest, AStoppedDriverCannotBeStoppedAndRefusesPause) {
  ASSERT_TRUE(machine.files().WriteFile("C:\\Q\\Quivel.sys", "MZ"));
  auto driver =
      Create("Quivel", win::SERVICE_KERNEL_DRIVER, "C:\\Q\\Quivel.sys", win::SERVICE_SYSTEM_START);
  win::SERVICE_STATUS status;
  EXPECT_FALSE(win::ControlService(driver.Get(), win::SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(win::GetLastError(), win::ERROR_SERVICE_NOT_ACTIVE);
  ASSERT_TRUE(win::StartService(driver.Get(), 0, nullptr));
  // Running, but a driver does not accept a pause, so the error speaks of the control and not of
  // the state.
  EXPECT_FALSE(win::ControlService(driver.Get(), win::SERVICE_CONTROL_PAUSE, &status));
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_SERVICE_CONTROL);
  ASSERT_TRUE(win::ControlService(driver.Get(), win::SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(status.dwCurrentState, win::SERVICE_STOPPED);
}

TEST_F(ServiceManagerTest, InjectedFaultsFailTheirCallAndChangeNothing) {
  auto& faults = machine.faults();
  // The count of 1 uses the fault up with the first call, so the same call can succeed later in
  // the test. The arguments are the call, the name it applies to, the error and the count.
  faults.Inject("OpenSCManager", "", win::ERROR_ACCESS_DENIED, 1);
  EXPECT_FALSE(Manager().IsValid());
  EXPECT_EQ(win::GetLastError(), win::ERROR_ACCESS_DENIED);

  // Each fault has its own number, so an error left over from the previous call cannot pass for
  // the new one.
  faults.Inject("CreateService", "TestSvc", 1234, 1);
  EXPECT_FALSE(Create("TestSvc").IsValid());
  EXPECT_EQ(win::GetLastError(), 1234u);
  EXPECT_FALSE(machine.registry().KeyExists(KeyOf("TestSvc")));
  auto service = Create("TestSvc");
  ASSERT_TRUE(service.IsValid());

  faults.Inject("OpenService", "TestSvc", 1235, 1);
  EXPECT_FALSE(Open("TestSvc").IsValid());
  EXPECT_EQ(win::GetLastError(), 1235u);

  faults.Inject("StartService", "TestSvc", 1236, 1);
  EXPECT_FALSE(win::StartService(service.Get(), 0, nullptr));
  EXPECT_EQ(win::GetLastError(), 1236u);
  // The failed start must not have created a process.
  EXPECT_EQ(machine.Launches().size(), 1u);  // only this test's own process

  faults.Inject("QueryServiceStatus", "TestSvc", 1237, 1);
  win::SERVICE_STATUS status;
  EXPECT_FALSE(win::QueryServiceStatus(service.Get(), &status));
  EXPECT_EQ(win::GetLastError(), 1237u);

  faults.Inject("DeleteService", "TestSvc", 1238, 1);
  EXPECT_FALSE(win::DeleteService(service.Get()));
  EXPECT_EQ(win::GetLastError(), 1238u);
  // The delete failed before it marked the service, so the service remains usable.
  EXPECT_FALSE(machine.services().Find("TestSvc")->markedForDelete);
}

TEST_F(ServiceManagerTest, FaultsOnTheServiceSide) {
  // The handler cannot be registered: ServiceMain gives up at once.
  machine.faults().Inject("RegisterServiceCtrlHandlerEx", "Failing", 1240);
  testsvc::AddToRegistry(machine, "Failing");
  auto failing = Open("Failing");
  ASSERT_TRUE(win::StartService(failing.Get(), 0, nullptr));
  machine.Settle();
  EXPECT_EQ(testsvc::Service("Failing").registerError, 1240u);
  // Its main routine returned without a handler: the manager records it stopped with the error.
  const auto reports = machine.services().Reports("Failing");
  // The service itself could not report anything without a handler, so this single report is the
  // manager's own.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].status.dwCurrentState, win::SERVICE_STOPPED);
  EXPECT_EQ(reports[0].status.dwWin32ExitCode, 1240u);

  // Status reports fail: nothing is recorded, the service stays start pending.
  machine.faults().Inject("SetServiceStatus", "Mute", 1241);
  testsvc::AddToRegistry(machine, "Mute");
  auto mute = Open("Mute");
  ASSERT_TRUE(win::StartService(mute.Get(), 0, nullptr));
  machine.Settle();
  // The service did run and did try to report. The failed calls leave no trace in the record, and
  // the state stays where the start put it.
  EXPECT_TRUE(machine.services().Reports("Mute").empty());
  EXPECT_EQ(Query(mute).dwCurrentState, win::SERVICE_START_PENDING);

  // Can be injected before the service starts, because starting makes no ControlService call that
  // would use it up.
  machine.faults().Inject("ControlService", "TestSvc", 1242, 1);
  auto service = Running("TestSvc");
  win::SERVICE_STATUS status;
  EXPECT_FALSE(win::ControlService(service.Get(), win::SERVICE_CONTROL_INTERROGATE, &status));
  EXPECT_EQ(win::GetLastError(), 1242u);
  EXPECT_TRUE(testsvc::Service("TestSvc").Snapshot().empty());
}

TEST_F(ServiceManagerTest, ShutdownNoticesGoOnlyToServicesThatAcceptThem) {
  using testsvc::Service;
  // Each service accepts a stop and differs just in which notice it takes, so the counts below
  // depend on the notices alone.
  Service("Pre").behaviour.accepts = win::SERVICE_ACCEPT_STOP | win::SERVICE_ACCEPT_PRESHUTDOWN;
  Service("Shut").behaviour.accepts = win::SERVICE_ACCEPT_STOP | win::SERVICE_ACCEPT_SHUTDOWN;
  Service("Neither").behaviour.accepts = win::SERVICE_ACCEPT_STOP;
  auto pre = Running("Pre");
  auto shut = Running("Shut");
  auto neither = Running("Neither");

  // The return value is the number of services told. The settling after it lets Pre stop before
  // the shutdown goes out.
  EXPECT_EQ(machine.services().PreShutdown(), 1);
  machine.Settle();
  EXPECT_EQ(machine.services().Shutdown(), 1);
  machine.Settle();
  ASSERT_EQ(Service("Pre").Snapshot().size(), 1u);
  EXPECT_EQ(Service("Pre").Snapshot()[0].control, win::SERVICE_CONTROL_PRESHUTDOWN);
  ASSERT_EQ(Service("Shut").Snapshot().size(), 1u);
  EXPECT_EQ(Service("Shut").Snapshot()[0].control, win::SERVICE_CONTROL_SHUTDOWN);
  EXPECT_TRUE(Service("Neither").Snapshot().empty());
  EXPECT_EQ(Query(pre).dwCurrentState, win::SERVICE_STOPPED);
  EXPECT_EQ(Query(neither).dwCurrentState, win::SERVICE_RUNNING);
  // The dump lists the services by name and not in the order of creation. The accepted controls
  // are shown for the running one: 0x1 is the stop alone.
  EXPECT_EQ(machine.services().Dump(),
            "Neither: own process, demand start, running (accepts 0x1)\n"
            "Pre: own process, demand start, stopped\n"
            "Shut: own process, demand start, stopped\n");
}

}  // namespace

namespace {

// A process of another account asks the service manager for rights.
struct AccessAsk {
  sim::Account account;
  DWORD managerAccess;
  DWORD serviceAccess;  // 0: only the manager is opened
  DWORD expectedError;  // 0: granted
};

TEST_F(ServiceManagerTest, OnlyAdministratorsAndSystemMayStartStopChangeOrDeleteServices) {
  {
    auto created = Create("QuivelTest");
    ASSERT_TRUE(created.IsValid());
  }
  // The user rows show where the line runs: looking at a service is granted, while stopping,
  // starting or changing it is not. Asking for all rights fails as a whole if a single one is
  // denied.
  const AccessAsk asks[] = {
      {sim::Account::User, win::SC_MANAGER_CONNECT, win::SERVICE_QUERY_STATUS, 0},
      {sim::Account::User, win::SC_MANAGER_CONNECT, win::SERVICE_STOP, win::ERROR_ACCESS_DENIED},
      {sim::Account::User, win::SC_MANAGER_CONNECT, win::SERVICE_START, win::ERROR_ACCESS_DENIED},
      {sim::Account::User, win::SC_MANAGER_CONNECT, win::SERVICE_CHANGE_CONFIG,
       win::ERROR_ACCESS_DENIED},
      {sim::Account::LocalService, win::SC_MANAGER_CONNECT, win::DELETE_ACCESS,
       win::ERROR_ACCESS_DENIED},
      {sim::Account::LocalService, win::SC_MANAGER_CONNECT, win::SERVICE_ALL_ACCESS,
       win::ERROR_ACCESS_DENIED},
      {sim::Account::User, win::SC_MANAGER_ALL_ACCESS, 0, win::ERROR_ACCESS_DENIED},
      {sim::Account::User, win::SC_MANAGER_CREATE_SERVICE, 0, win::ERROR_ACCESS_DENIED},
      {sim::Account::Administrator, win::SC_MANAGER_ALL_ACCESS, win::SERVICE_ALL_ACCESS, 0},
      {sim::Account::LocalSystem, win::SC_MANAGER_ALL_ACCESS, win::SERVICE_ALL_ACCESS, 0},
  };
  for (const AccessAsk& ask : asks) {
    SCOPED_TRACE(std::to_string(static_cast<int>(ask.account)) + " manager " +
                 std::to_string(ask.managerAccess) + " service " +
                 std::to_string(ask.serviceAccess));
    sim::ProcessSpec setup = InstallerSpec();
    setup.account = ask.account;
    DWORD error = 0;
    // The error is captured by reference, which works because RunProcess returns after the process
    // has ended. Zero stands for success at both steps.
    machine.RunProcess(setup, [&] {
      ScopedServiceHandle scm(win::OpenSCManager(nullptr, nullptr, ask.managerAccess));
      // A refused manager ends the request here, so its error is not overwritten by an open with
      // an invalid handle.
      if (!scm.IsValid()) {
        error = win::GetLastError();
        return 0u;
      }
      if (ask.serviceAccess == 0) return 0u;
      ScopedServiceHandle service(win::OpenService(scm.Get(), "QuivelTest", ask.serviceAccess));
      if (!service.IsValid()) error = win::GetLastError();
      return 0u;
    });
    EXPECT_EQ(error, ask.expectedError);
  }
  // What a user may open is only for looking: the handle cannot stop the service either.
  sim::ProcessSpec setup = InstallerSpec();
  setup.account = sim::Account::User;
  machine.RunProcess(setup, [&] {
    // MAXIMUM_ALLOWED asks for whatever the account may have, so the open succeeds even for a
    // user. The refusal has to come later, when the handle is used for something it was not
    // granted.
    ScopedServiceHandle scm(win::OpenSCManager(nullptr, nullptr, win::MAXIMUM_ALLOWED));
    EXPECT_TRUE(scm.IsValid());
    ScopedServiceHandle service(win::OpenService(scm.Get(), "QuivelTest", win::MAXIMUM_ALLOWED));
    EXPECT_TRUE(service.IsValid());
    win::SERVICE_STATUS status;
    EXPECT_FALSE(win::ControlService(service.Get(), win::SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(win::GetLastError(), win::ERROR_ACCESS_DENIED);
    EXPECT_FALSE(win::DeleteService(service.Get()));
    EXPECT_EQ(win::GetLastError(), win::ERROR_ACCESS_DENIED);
    return 0u;
  });
}

}  // namespace
