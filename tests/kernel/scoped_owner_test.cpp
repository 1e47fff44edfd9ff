// The owners of handles (win/scoped.h): replacing a handle keeps the error of the call that made
// the new one, even when closing the old one fails.
#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "sim/kernel/faults.h"
#include "sim/kernel/machine.h"
#include "win/services.h"
#include "win/sync.h"

namespace {

using namespace win;

TEST(ScopedOwnerTest, ReplacingAHandleWhoseCloseFailsKeepsTheErrorOfTheCallThatMadeTheNewOne) {
  // Each case holds a good handle, makes its close fail, then takes the answer of an open that
  // fails; the caller reads the open's error.
  struct Case {
    const char* what;
    const char* closeFunction;
    DWORD expected;
    std::function<DWORD()> replace;
  } cases[] = {
      {"a kernel handle reset", "CloseHandle", ERROR_FILE_NOT_FOUND,
       [] {
         ScopedHandle held(CreateEvent(nullptr, TRUE, FALSE, nullptr));
         EXPECT_TRUE(held.IsValid());
         held.Reset(OpenEvent(SYNCHRONIZE, FALSE, "QuivelNobody"));
         EXPECT_FALSE(held.IsValid());
         return GetLastError();
       }},
      {"a kernel handle moved over", "CloseHandle", ERROR_FILE_NOT_FOUND,
       [] {
         ScopedHandle held(CreateEvent(nullptr, TRUE, FALSE, nullptr));
         EXPECT_TRUE(held.IsValid());
         held = ScopedHandle(OpenEvent(SYNCHRONIZE, FALSE, "QuivelNobody"));
         return GetLastError();
       }},
      {"a service manager handle reset", "CloseServiceHandle", ERROR_SERVICE_DOES_NOT_EXIST,
       [] {
         ScopedServiceHandle manager(OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
         ScopedServiceHandle held(OpenSCManager(nullptr, nullptr, SC_MANAGER_CONNECT));
         EXPECT_TRUE(held.IsValid());
         held.Reset(OpenService(manager.Get(), "QuivelNobody", SERVICE_QUERY_STATUS));
         EXPECT_FALSE(held.IsValid());
         return GetLastError();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim::Machine machine;
    sim::ProcessScope scope(machine);
    machine.faults().Inject(c.closeFunction, "", ERROR_GEN_FAILURE, 1);
    EXPECT_EQ(c.replace(), c.expected);
    EXPECT_TRUE(machine.faults().List().empty()) << "the close was made and failed";
  }
}

}  // namespace
