// Power requests of the simulated machine: reason text, counted sets and clears, handle
// lifetime, bad arguments and injected faults.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/kernel/faults.h"
#include "sim/kernel/machine.h"
#include "sim/power/power.h"
#include "win/power.h"

namespace {

using win::PowerRequestSystemRequired;

// GoogleTest builds a new fixture for each test, so every test starts with its own machine,
// without requests, faults or handles from another. Held() asks that machine rather than a
// process, so it also works after the process scope has ended.
class PowerRequests : public ::testing::Test {
 protected:
  std::vector<std::string> Held() {
    return machine.power().HeldRequestReasons(PowerRequestSystemRequired);
  }
  sim::Machine machine;
};

// The caller owns the returned handle. Each test calls this inside a ProcessScope, which gives the
// simulated call a process to run in. The context is a local that is gone on return.
win::HANDLE Create(const char* reason) {
  const win::REASON_CONTEXT context{win::POWER_REQUEST_CONTEXT_VERSION,
                                    win::POWER_REQUEST_CONTEXT_SIMPLE_STRING, reason};
  return win::PowerCreateRequest(&context);
}

TEST_F(PowerRequests, EachSetNeedsItsOwnClearAndCloseEndsTheRest) {
  sim::ProcessScope scope(machine);
  win::HANDLE request = Create("Busy");
  ASSERT_NE(request, win::INVALID_HANDLE_VALUE);
  EXPECT_TRUE(Held().empty());

  // Two sets bring the count to 2, yet the reason is listed once. It is still listed at 1 after
  // the first clear and goes only at 0.
  ASSERT_TRUE(win::PowerSetRequest(request, PowerRequestSystemRequired));
  ASSERT_TRUE(win::PowerSetRequest(request, PowerRequestSystemRequired));
  EXPECT_EQ(Held(), std::vector<std::string>{"Busy"});
  ASSERT_TRUE(win::PowerClearRequest(request, PowerRequestSystemRequired));
  EXPECT_EQ(Held(), std::vector<std::string>{"Busy"});
  ASSERT_TRUE(win::PowerClearRequest(request, PowerRequestSystemRequired));
  EXPECT_TRUE(Held().empty());

  // Clearing what is not set fails and changes nothing.
  EXPECT_FALSE(win::PowerClearRequest(request, PowerRequestSystemRequired));
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_PARAMETER);

  // Left set on purpose, so that the close below has something to end. The dump naming only the
  // display also shows that the system count is back at 0.
  ASSERT_TRUE(win::PowerSetRequest(request, win::PowerRequestDisplayRequired));
  EXPECT_EQ(machine.power().DumpRequests(), "power request: 'Busy' display\n");
  ASSERT_TRUE(win::CloseHandle(request));
  EXPECT_TRUE(machine.power().PowerRequests().empty());
  EXPECT_FALSE(win::PowerSetRequest(request, PowerRequestSystemRequired));
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_HANDLE);
}

TEST_F(PowerRequests, TheEndOfItsProcessEndsARequest) {
  {
    sim::ProcessScope scope(machine);
    // Never closed here, so leaving the block is what has to drop the request.
    win::HANDLE request = Create("Held until exit");
    ASSERT_TRUE(win::PowerSetRequest(request, PowerRequestSystemRequired));
    EXPECT_EQ(Held(), std::vector<std::string>{"Held until exit"});
  }
  EXPECT_TRUE(Held().empty());
}

TEST_F(PowerRequests, BadContextsAndHandlesAreRefused) {
  sim::ProcessScope scope(machine);
  EXPECT_EQ(win::PowerCreateRequest(nullptr), win::INVALID_HANDLE_VALUE);
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(Create(nullptr), win::INVALID_HANDLE_VALUE);
  // The text is not null this time, so the refusal comes from the detailed form of the context and
  // not from a missing reason.
  const win::REASON_CONTEXT detailed{0, win::POWER_REQUEST_CONTEXT_DETAILED_STRING, "x"};
  EXPECT_EQ(win::PowerCreateRequest(&detailed), win::INVALID_HANDLE_VALUE);

  // An event is an open, valid handle of the wrong kind, so the refusal must come from checking
  // the object's type.
  win::ScopedHandle event(win::CreateEvent(nullptr, win::TRUE, win::FALSE, nullptr));
  EXPECT_FALSE(win::PowerSetRequest(event.Get(), PowerRequestSystemRequired));
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_HANDLE);

  win::HANDLE request = Create("x");
  // The handle is good and only the type is out of range, hence the parameter error instead of the
  // handle error.
  EXPECT_FALSE(win::PowerSetRequest(request, static_cast<win::POWER_REQUEST_TYPE>(7)));
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_PARAMETER);
  win::CloseHandle(request);
}

TEST_F(PowerRequests, FaultsFailTheCallsOfOneReason) {
  machine.faults().Inject("PowerCreateRequest", "Refused", win::ERROR_NOT_ENOUGH_MEMORY);
  // The final 1 limits this fault to one call: the first set of "Flaky" fails and the second goes
  // through. Creating "Flaky" works because the creation fault names another reason.
  machine.faults().Inject("PowerSetRequest", "Flaky", win::ERROR_ACCESS_DENIED, 1);
  sim::ProcessScope scope(machine);
  EXPECT_EQ(Create("Refused"), win::INVALID_HANDLE_VALUE);
  EXPECT_EQ(win::GetLastError(), win::ERROR_NOT_ENOUGH_MEMORY);

  win::HANDLE request = Create("Flaky");
  EXPECT_FALSE(win::PowerSetRequest(request, PowerRequestSystemRequired));
  EXPECT_EQ(win::GetLastError(), win::ERROR_ACCESS_DENIED);
  // A failed set must not count, or the single clear that matches the later set would leave the
  // request held.
  EXPECT_TRUE(Held().empty());
  EXPECT_TRUE(win::PowerSetRequest(request, PowerRequestSystemRequired));
  EXPECT_EQ(Held(), std::vector<std::string>{"Flaky"});
  win::CloseHandle(request);
}

}  // namespace
