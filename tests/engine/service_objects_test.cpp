// The service's named objects against names that other accounts took first, and the bounded
// mutex wait.
#include "engine/service_objects.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "sim/kernel/machine.h"
#include "win/error.h"
#include "win/process.h"
#include "win/security.h"
#include "win/sync.h"

namespace {

using namespace win;

constexpr const char* kName = "Global\\QuivelTestSignal";

sim::ProcessSpec AsAccount(sim::Account account, DWORD session) {
  sim::ProcessSpec startInfo;
  startInfo.imagePath = "C:\\Program Files\\Varnel\\Quivel\\QuivelSrv.exe";
  startInfo.account = account;
  startInfo.sessionId = session;
  return startInfo;
}

std::vector<std::string>& Reported() {
  static std::vector<std::string> names;
  return names;
}

void Record(const char* name) {
  Reported().push_back(name);
}

struct ServiceObjectsTest : ::testing::Test {
  sim::Machine machine;

  // Starts a process that runs `take` and then holds what it made until it is ended.
  std::shared_ptr<sim::Process> Holder(sim::Account account, std::function<HANDLE()> take) {
    std::atomic<bool> done{false};
    auto process = machine.StartProcess(AsAccount(account, account == sim::Account::User ? 1 : 0),
                                        [take, &done]() -> DWORD {
                                          HANDLE held = take();
                                          static_cast<void>(held);
                                          done = true;
                                          Sleep(INFINITE);
                                          return 0;
                                        });
    machine.Settle();
    EXPECT_TRUE(done);
    return process;
  }

  void TearDown() override { Reported().clear(); }
};

SECURITY_ATTRIBUTES* Attributes(const char* sddl) {
  static SecurityDescriptor sd;
  static SECURITY_ATTRIBUTES sa;
  ConvertStringSecurityDescriptorToSecurityDescriptor(sddl, sd);
  sa.lpSecurityDescriptor = &sd;
  return &sa;
}

TEST_F(ServiceObjectsTest, ANameSomeoneElseTookFirstIsNeverUsedAndReportedOnce) {
  struct Case {
    const char* what;
    std::function<HANDLE()> take;  // null: nobody took the name
    sim::Account account;
    NamedObjectOrigin expected;
  };
  const Case cases[] = {
      {"free", nullptr, sim::Account::User, NamedObjectOrigin::kMade},
      {"an earlier run of the service, still held by a waiter",
       [] { return CreateEvent(Attributes(kServiceEventSddl), TRUE, FALSE, kName); },
       sim::Account::LocalService, NamedObjectOrigin::kOpened},
      {"a user's event the service may not open",
       [] { return CreateEvent(nullptr, TRUE, FALSE, kName); }, sim::Account::User,
       NamedObjectOrigin::kSquatted},
      {"a user's event open to everyone",
       [] { return CreateEvent(Attributes("D:(A;;GA;;;WD)"), TRUE, FALSE, kName); },
       sim::Account::User, NamedObjectOrigin::kSquatted},
      {"a user's mutex of the name",
       [] { return CreateMutex(Attributes("D:(A;;GA;;;WD)"), FALSE, kName); }, sim::Account::User,
       NamedObjectOrigin::kSquatted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reported().clear();
    std::shared_ptr<sim::Process> holder;
    if (c.take) holder = Holder(c.account, c.take);
    machine.RunProcess(AsAccount(sim::Account::LocalService, 0), [&] {
      SetSquattedNameReporter(&Record);
      for (int attempt = 0; attempt < 2; ++attempt) {
        const NamedObject made = CreateServiceEvent(kName, true, kServiceEventSddl);
        EXPECT_EQ(made.origin, c.expected);
        EXPECT_EQ(made.handle != nullptr, c.expected == NamedObjectOrigin::kMade ||
                                              c.expected == NamedObjectOrigin::kOpened);
        if (made.handle != nullptr) CloseHandle(made.handle);
      }
      return DWORD{0};
    });
    const std::vector<std::string> once = c.expected == NamedObjectOrigin::kSquatted
                                              ? std::vector<std::string>{kName}
                                              : std::vector<std::string>{};
    EXPECT_EQ(Reported(), once);
    if (holder) machine.EndProcess(holder, 0);
  }
}

TEST_F(ServiceObjectsTest, TheServicesEventLetsUsersWaitAndNothingMore) {
  machine.RunProcess(AsAccount(sim::Account::LocalService, 0), [&] {
    const NamedObject made = CreateServiceEvent(kName, true, kServiceEventSddl);
    EXPECT_EQ(made.origin, NamedObjectOrigin::kMade);
    machine.RunProcess(AsAccount(sim::Account::User, 1), [&] {
      ScopedHandle modify(OpenEvent(EVENT_MODIFY_STATE, FALSE, kName));
      EXPECT_FALSE(modify.IsValid());
      ScopedHandle wait(OpenEvent(SYNCHRONIZE, FALSE, kName));
      EXPECT_TRUE(wait.IsValid());
      return DWORD{0};
    });
    for (const sim::Account admin : {sim::Account::Administrator, sim::Account::LocalSystem}) {
      machine.RunProcess(AsAccount(admin, 0), [&] {
        ScopedHandle modify(OpenEvent(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, kName));
        EXPECT_TRUE(modify.IsValid());
        return DWORD{0};
      });
    }
    CloseHandle(made.handle);
    return DWORD{0};
  });
}

DWORD TakeAndEnd(void* mutex) {
  WaitForSingleObject(static_cast<HANDLE>(mutex), INFINITE);
  return 0;
}

TEST_F(ServiceObjectsTest, ABoundedWaitTakesAnAbandonedMutex) {
  sim::ProcessScope scope(machine, AsAccount(sim::Account::LocalService, 0));
  ScopedHandle mutex(CreateMutex(nullptr, FALSE, nullptr));
  ScopedHandle thread(CreateThread(nullptr, 0, &TakeAndEnd, mutex.Get(), 0, nullptr));
  WaitForSingleObject(thread.Get(), INFINITE);
  EXPECT_TRUE(AcquireMutexBounded(mutex.Get(), 0)) << "abandoned counts as acquired";
  EXPECT_TRUE(ReleaseMutex(mutex.Get()));
  EXPECT_FALSE(AcquireMutexBounded(nullptr, 0));
}

}  // namespace
