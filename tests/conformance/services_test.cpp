// The service manager's errors the installer and the service rely on.
#include <string>

#include "tests/conformance/platform.h"
#include "win/services.h"
#include "win/sync.h"

namespace conformance {
namespace {

using namespace win;

// Drives create, open, start, stop and delete against the real service manager and checks the last
// error of each refusal. Every test starts with an open manager connection and with kName removed,
// so a service left behind cannot make Create fail. Control calls return before the service
// process has changed state, so tests go through WaitForState before relying on the new one.
constexpr const char* kName = "QuivelConformanceSvc";

class ServicesTest : public ConformanceTest {
 protected:
  void SetUp() override {
    manager_.Reset(OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    ASSERT_TRUE(manager_.IsValid()) << GetLastError();
    Remove();
  }
  void TearDown() override { Remove(); }

  // Stops and deletes a service left by an earlier run.
  void Remove() {
    ScopedServiceHandle old(OpenService(manager_.Get(), kName, SERVICE_ALL_ACCESS));
    if (!old.IsValid()) return;
    SERVICE_STATUS status;
    // The stop fails when the service is not running; then there is nothing to wait for and the
    // deletion goes ahead anyway.
    if (ControlService(old.Get(), SERVICE_CONTROL_STOP, &status)) {
      WaitForState(old.Get(), SERVICE_STOPPED);
    }
    // Deleting only marks the service. It disappears when the last handle to it closes, which for
    // this one happens as old goes out of scope.
    DeleteService(old.Get());
  }

  ScopedServiceHandle Create() {
    const std::string binary = platform_.ServiceBinaryPath();
    // Demand start means that creating the service runs nothing; a test has to call StartService.
    return ScopedServiceHandle(
        CreateService(manager_.Get(), kName, "Quivel conformance service", SERVICE_ALL_ACCESS,
                      SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                      binary.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  }

  // Polls the state (a service reports it from its own process) for up to ten seconds.
  static DWORD WaitForState(SC_HANDLE service, DWORD wanted) {
    SERVICE_STATUS status;
    for (int i = 0; i < 1000; ++i) {
      // 0 is not a service state, so a failed query cannot be taken for the wanted one.
      if (!QueryServiceStatus(service, &status)) return 0;
      if (status.dwCurrentState == wanted) break;
      Sleep(10);
    }
    // After a timeout this is the last state seen, so the caller's comparison fails and shows
    // where the service got stuck.
    return status.dwCurrentState;
  }

  ScopedServiceHandle manager_;
};

TEST_F(ServicesTest, ATakenNameIsRefused) {
  ScopedServiceHandle service = Create();
  ASSERT_TRUE(service.IsValid()) << GetLastError();
  ScopedServiceHandle again = Create();
  EXPECT_FALSE(again.IsValid());
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_EXISTS);
}

TEST_F(ServicesTest, ADeletedServiceWithAnOpenHandleIsMarkedForDelete) {
  ScopedServiceHandle service = Create();
  ASSERT_TRUE(service.IsValid()) << GetLastError();
  // service stays open across this call, which keeps the entry and its name in place for the
  // refusals that follow.
  ASSERT_TRUE(DeleteService(service.Get()));
  EXPECT_FALSE(DeleteService(service.Get()));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
  ScopedServiceHandle again = Create();
  EXPECT_FALSE(again.IsValid());
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);

  service.Reset();  // the last handle goes: so does the service
  ScopedServiceHandle gone(OpenService(manager_.Get(), kName, SERVICE_QUERY_STATUS));
  EXPECT_FALSE(gone.IsValid());
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
}

TEST_F(ServicesTest, StartingARunningServiceAndStoppingAStoppedOneFail) {
  ScopedServiceHandle service = Create();
  ASSERT_TRUE(service.IsValid()) << GetLastError();
  SERVICE_STATUS status;
  // The service was created but not started, so there is no process to take the control.
  EXPECT_FALSE(ControlService(service.Get(), SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);

  ASSERT_TRUE(StartService(service.Get(), 0, nullptr)) << GetLastError();
  // The wait is also needed for the stop further down, since the service accepts a stop only once
  // it has reported running.
  EXPECT_EQ(WaitForState(service.Get(), SERVICE_RUNNING), SERVICE_RUNNING);
  EXPECT_FALSE(StartService(service.Get(), 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);

  ASSERT_TRUE(ControlService(service.Get(), SERVICE_CONTROL_STOP, &status)) << GetLastError();
  // Without this wait the next stop could meet the service still in its pending state, which gives
  // a different error from a stopped one.
  EXPECT_EQ(WaitForState(service.Get(), SERVICE_STOPPED), SERVICE_STOPPED);
  EXPECT_FALSE(ControlService(service.Get(), SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
}

TEST_F(ServicesTest, TheDispatcherOfAProcessTheManagerDidNotStartCannotConnect) {
  // Called directly from the test process, the dispatcher has no manager waiting for it, so it
  // fails and ServiceMain does not run.
  EXPECT_EQ(ServiceProgramMain(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
}

TEST_F(ServicesTest, AMissingServiceIsReportedAsSuch) {
  ScopedServiceHandle missing(
      OpenService(manager_.Get(), "QuivelConformanceNobody", SERVICE_QUERY_STATUS));
  EXPECT_FALSE(missing.IsValid());
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
}

}  // namespace
}  // namespace conformance
