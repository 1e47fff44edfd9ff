// COM initialisation per thread and the process's COM security.
#include <gtest/gtest.h>

#include "sim/com/com.h"
#include "sim/kernel/faults.h"
#include "sim/kernel/machine.h"
#include "win/com.h"
#include "win/sync.h"

namespace {

using namespace win;

// Checks how the simulated COM keeps its records: an apartment and a count for each thread, and
// security settings for each process. The tests call the COM functions from their own thread, a
// second thread or a second process, and read the records back through com(). A thread has to be
// initialised before it may set the security of its process, and that can be set only once.
struct ComTest : ::testing::Test {
  sim::Machine machine;
  sim::ProcessScope scope{machine};
  sim::Com& com() { return machine.com(); }
};

TEST_F(ComTest, ASecondInitialisationCountsOnlyInTheSameModel) {
  const DWORD self = GetCurrentThreadId();
  EXPECT_FALSE(com().IsInitialized(self));
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  // The extra flag does not alter the threading model, so this counts as a repeat and returns
  // S_FALSE, which is still a success.
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE), S_FALSE);
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
  EXPECT_EQ(com().ApartmentOf(self), sim::Apartment::SingleThreaded);
  // Three calls, but the refused change of model is not counted.
  EXPECT_EQ(com().InitCount(self), 2);

  // Each success needs its own uninitialisation; the refused call needs none.
  CoUninitialize();
  EXPECT_TRUE(com().IsInitialized(self));
  CoUninitialize();
  EXPECT_FALSE(com().IsInitialized(self));
  CoUninitialize();  // one too many does nothing
  // With the count back at 0 the thread may choose the other model, which was refused above.
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  EXPECT_EQ(com().ApartmentOf(self), sim::Apartment::MultiThreaded);
}

TEST_F(ComTest, BadArgumentsAreRefused) {
  // Only its address matters: the reserved argument has to be null.
  int reserved = 0;
  EXPECT_EQ(CoInitializeEx(&reserved, COINIT_MULTITHREADED), E_INVALIDARG);
  EXPECT_EQ(CoInitializeEx(nullptr, 0x100), E_INVALIDARG);
  EXPECT_FALSE(com().IsInitialized(GetCurrentThreadId()));
}

// Runs on the second thread and reports through its exit code: 1 when every step went as expected,
// otherwise 0.
DWORD ThreadUsingCom(void* parameter) {
  auto* com = static_cast<sim::Com*>(parameter);
  // A new thread starts without COM, whatever its creator did.
  const bool startedWithout = !com->IsInitialized(GetCurrentThreadId());
  // Besides failing, this call leaves the violation that the test reads later. The second one,
  // made with COM initialised, leaves none.
  const HRESULT first = com->RequireInitialized("IWbemLocator");
  ScopedComInit init(COINIT_MULTITHREADED);
  const HRESULT second = com->RequireInitialized("IWbemLocator");
  return startedWithout && first == CO_E_NOTINITIALIZED && init.result() == S_OK && second == S_OK
             ? 1
             : 0;
}

TEST_F(ComTest, EachThreadInitialisesItsOwnComAndUseWithoutItIsRecorded) {
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  DWORD threadId = 0;
  ScopedHandle thread(CreateThread(nullptr, 0, ThreadUsingCom, &com(), 0, &threadId));
  ASSERT_TRUE(thread.IsValid());
  // The exit code is final only once the thread has ended.
  ASSERT_EQ(WaitForSingleObject(thread.Get(), INFINITE), WAIT_OBJECT_0);
  DWORD exitCode = 0;
  ASSERT_TRUE(GetExitCodeThread(thread.Get(), &exitCode));
  EXPECT_EQ(exitCode, 1u);
  // The thread uninitialised on its way out; this thread still has its apartment.
  EXPECT_FALSE(com().IsInitialized(threadId));
  EXPECT_EQ(com().ApartmentOf(GetCurrentThreadId()), sim::Apartment::SingleThreaded);

  const auto violations = com().Violations();
  ASSERT_EQ(violations.size(), 1u);
  EXPECT_EQ(violations[0].threadId, threadId);
  EXPECT_EQ(violations[0].processId, GetCurrentProcessId());
  EXPECT_EQ(violations[0].what, "IWbemLocator");
}

TEST_F(ComTest, SecurityIsSetOncePerProcessFromAThreadWithCom) {
  EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                                 RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr),
            CO_E_NOTINITIALIZED);
  ScopedComInit init;
  // Refused calls do not use up the single setting: after this one and the one without COM, valid
  // levels are still accepted.
  EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, 9, 3, nullptr, 0, nullptr),
            E_INVALIDARG);
  EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                                 RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr),
            S_OK);
  EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT,
                                 RPC_C_IMP_LEVEL_IDENTIFY, nullptr, EOAC_NONE, nullptr),
            RPC_E_TOO_LATE);
  const auto security = com().SecurityOf(GetCurrentProcessId());
  ASSERT_TRUE(security);
  // The late call asked for other levels; these are the ones from the call that succeeded.
  EXPECT_EQ(security->impLevel, RPC_C_IMP_LEVEL_IMPERSONATE);
  EXPECT_EQ(security->authnLevel, RPC_C_AUTHN_LEVEL_DEFAULT);

  // Another process sets its own.
  HRESULT other = E_FAIL;
  machine.RunProcess({}, [&] {
    ScopedComInit otherInit;
    other = CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT,
                                 RPC_C_IMP_LEVEL_IDENTIFY, nullptr, EOAC_NONE, nullptr);
    return DWORD{0};
  });
  EXPECT_EQ(other, S_OK);
}

TEST_F(ComTest, InjectedFaultsFailTheCallWithoutChangingTheThread) {
  // One use only, so the repeated call below succeeds. The Win32 error reaches the caller wrapped
  // as an HRESULT.
  machine.faults().Inject("CoInitializeEx", "", ERROR_NOT_ENOUGH_MEMORY, 1);
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED),
            HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_FALSE(com().IsInitialized(GetCurrentThreadId()));
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);

  // This value is already an HRESULT and comes back unchanged.
  machine.faults().Inject("CoInitializeSecurity", "", static_cast<DWORD>(E_OUTOFMEMORY));
  EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, 0, 3, nullptr, 0, nullptr),
            E_OUTOFMEMORY);
  // The failed call left no settings behind for the process.
  EXPECT_FALSE(com().SecurityOf(GetCurrentProcessId()));
  CoUninitialize();
}

}  // namespace
