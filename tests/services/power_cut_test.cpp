// The machine losing its power, shutting down and booting again: what ends, what stays, and
// what the boot starts.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "sim/files/filesystem.h"
#include "sim/kernel/machine.h"
#include "sim/power/power.h"
#include "sim/registry/registry.h"
#include "sim/services/services.h"
#include "tests/services/test_service.h"
#include "win/registry.h"
#include "win/services.h"
#include "win/sync.h"

namespace {

using win::DWORD;

// The fixture writes this file, because a driver whose image is missing cannot be started.
constexpr const char* kDriverImage = "C:\\Windows\\System32\\drivers\\Quiet.sys";

std::string KeyOf(const std::string& name) {
  return std::string(sim::kServicesKey) + "\\" + name;
}

// Cleans up at its process's end: a normal exit runs it, a power cut does not let it reach the
// machine.
struct TidyAtExit {
  ~TidyAtExit() {
    win::ScopedKey key;
    // The 64-bit view is asked for explicitly, so the key lands under the plain SOFTWARE path that
    // the test reads and is not redirected to the 32-bit one.
    if (key.Create(win::HKEY_LOCAL_MACHINE, "SOFTWARE\\Tidy",
                   win::KEY_SET_VALUE | win::KEY_WOW64_64KEY) ==
        static_cast<win::LSTATUS>(win::ERROR_SUCCESS)) {
      win::RegWriteDword(key.Get(), "Tidied", 1);
    }
  }
};

// Sets up a machine with three automatic services, one that is started by hand and one driver.
// They are written straight into the registry, which is the manager's database.
class PowerCut : public ::testing::Test {
 protected:
  PowerCut() {
    // The test services keep their state outside the machine, so what an earlier test left there
    // has to go before they are installed.
    testsvc::Reset();
    testsvc::Install(machine);
    auto& reg = machine.registry();
    // BetaSvc is added before AlphaSvc on purpose: the boot test expects AlphaSvc to start first,
    // which the order of creation could not explain.
    testsvc::AddToRegistry(machine, "BetaSvc");
    testsvc::AddToRegistry(machine, "AlphaSvc");
    testsvc::AddToRegistry(machine, "ByHand");
    testsvc::AddToRegistry(machine, "Gone");
    // ByHand is left out, so it must stay stopped after a boot.
    for (const char* name : {"AlphaSvc", "BetaSvc", "Gone"}) {
      reg.SetDword(KeyOf(name), "Start", win::SERVICE_AUTO_START);
    }
    reg.SetDword(KeyOf("Quiet"), "Type", win::SERVICE_KERNEL_DRIVER);
    reg.SetDword(KeyOf("Quiet"), "Start", win::SERVICE_SYSTEM_START);
    // The 2 is the value type REG_EXPAND_SZ.
    reg.SetString(KeyOf("Quiet"), "ImagePath", kDriverImage, 2);
    machine.files().WriteFile(kDriverImage, "driver");
  }

  // Needs a service that is in the database, since the result of Find is not checked.
  DWORD State(const std::string& name) {
    return machine.services().Find(name)->status.dwCurrentState;
  }

  // Runs `body` in a short administrator's process, to its end.
  template <class F>
  void AsAdmin(F body) {
    sim::ProcessSpec startInfo;
    startInfo.imagePath = "C:\\Windows\\System32\\admin.exe";
    // RunProcess returns after the process has ended, so the body may capture the caller's locals
    // by reference.
    machine.RunProcess(startInfo, [&]() -> DWORD {
      body();
      return 0;
    });
  }

  sim::Machine machine;
};

TEST_F(PowerCut, EveryProcessEndsAndTheBootStartsTheDriversAndAutomaticServices) {
  // ByHand and the driver are running when the power goes. The boot must bring back the driver but
  // not ByHand.
  ASSERT_EQ(machine.services().Start("ByHand"), 0u);
  ASSERT_EQ(machine.services().Start("Quiet"), 0u);
  machine.Settle();
  // A process holds a named event set; another has a volatile key made.
  auto holder = machine.StartProcess({}, [] {
    win::ScopedHandle event(win::CreateEvent(nullptr, win::TRUE, win::TRUE, "Global\\Held"));
    // Nobody signals this event, so the process stays alive and keeps Global\Held open until the
    // power cut ends it.
    win::ScopedHandle never(win::CreateEvent(nullptr, win::TRUE, win::FALSE, nullptr));
    win::WaitForSingleObject(never.Get(), win::INFINITE);
    return DWORD{0};
  });
  AsAdmin([] {
    // A volatile key outlives the process that made it but is not kept over a power loss, in
    // contrast to the ordinary key written below.
    win::HKEY key = nullptr;
    win::RegCreateKeyEx(win::HKEY_LOCAL_MACHINE, "SOFTWARE\\Fleeting", 0, nullptr,
                        win::REG_OPTION_VOLATILE, win::KEY_ALL_ACCESS | win::KEY_WOW64_64KEY,
                        nullptr, &key, nullptr);
    win::RegCloseKey(key);
  });
  machine.registry().SetDword("HKLM\\SOFTWARE\\Lasting", "Kept", 7);
  ASSERT_TRUE(machine.services().Find("Gone").has_value());
  // Marks the service as deleted directly in the database. It is the next boot that removes it.
  machine.registry().SetDword(KeyOf("Gone"), "DeleteFlag", 1);
  machine.Settle();
  ASSERT_EQ(machine.NamedEventSignaled("Global\\Held"), true);
  ASSERT_TRUE(machine.registry().KeyExists("HKLM\\SOFTWARE\\Fleeting"));
  // Gives the tick count a value well above 0, so that the 0 read after the boot proves a restart
  // of the count.
  machine.Advance(sim::Minutes(5));

  machine.PowerCut();
  EXPECT_TRUE(machine.power().Off());
  for (const auto& p : machine.Processes()) EXPECT_TRUE(p->exited) << p->commandLine;
  EXPECT_EQ(holder->ExitCode(), win::ERROR_PROCESS_ABORTED);
  EXPECT_FALSE(machine.NamedEventSignaled("Global\\Held").has_value());
  EXPECT_FALSE(machine.registry().KeyExists("HKLM\\SOFTWARE\\Fleeting"));
  EXPECT_EQ(machine.registry().GetDword("HKLM\\SOFTWARE\\Lasting", "Kept"), 7u);
  EXPECT_EQ(machine.files().ReadFile(kDriverImage), "driver");
  // Neither one reported a stop. The loss of power resets them to the state of a service not
  // started since the boot.
  for (const char* name : {"ByHand", "Quiet"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(State(name), win::SERVICE_STOPPED);
    EXPECT_EQ(machine.services().Find(name)->status.dwWin32ExitCode,
              win::ERROR_SERVICE_NEVER_STARTED);
  }

  machine.Boot();
  machine.Settle();
  EXPECT_FALSE(machine.power().Off());
  EXPECT_EQ(State("Quiet"), win::SERVICE_RUNNING);
  EXPECT_EQ(State("AlphaSvc"), win::SERVICE_RUNNING);
  EXPECT_EQ(State("BetaSvc"), win::SERVICE_RUNNING);
  EXPECT_EQ(State("ByHand"), win::SERVICE_STOPPED);
  EXPECT_FALSE(machine.services().Find("Gone").has_value()) << "deleted at the boot";
  // The automatic services start in the database's order.
  EXPECT_LT(machine.services().Find("AlphaSvc")->processId,
            machine.services().Find("BetaSvc")->processId);
  // The tick count starts again.
  std::atomic<DWORD> ticks{0};
  AsAdmin([&] { ticks = win::GetTickCount(); });
  EXPECT_EQ(ticks, 0u);
}

TEST_F(PowerCut, WhatAProcessDoesAsItEndsReachesTheMachineOnlyWhenItExitsNormally) {
  for (const bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "power cut" : "exit");
    // Removes what the normal exit of the first round wrote, which would otherwise hide the result
    // of the power cut.
    machine.registry().DeleteKeyTree("HKLM\\SOFTWARE\\Tidy");
    auto p = machine.StartProcess({}, [] {
      // Creates the object for this process. Its destructor runs when the process ends, which is
      // the moment under test.
      win::ProcessSingleton<TidyAtExit>();
      win::ScopedHandle never(win::CreateEvent(nullptr, win::TRUE, win::FALSE, nullptr));
      win::WaitForSingleObject(never.Get(), win::INFINITE);
      return DWORD{0};
    });
    machine.Settle();
    if (cut) {
      // The machine has to be booted again before its registry is inspected as that of a running
      // system.
      machine.PowerCut();
      machine.Boot();
    } else {
      machine.EndProcess(p, 0);
    }
    machine.Settle();
    EXPECT_EQ(machine.registry().GetDword("HKLM\\SOFTWARE\\Tidy", "Tidied").has_value(), !cut);
  }
}

// A service that takes the pre-shutdown stops there and is not told again; one that takes only
// the shutdown is told that.
TEST_F(PowerCut, AShutdownTellsTheServicesBeforeTheProcessesEnd) {
  // AlphaSvc keeps the default mask, which includes the pre-shutdown. Behaviour has to be set
  // before the start, because the service reports it when it begins running.
  testsvc::Service("BetaSvc").behaviour.accepts =
      win::SERVICE_ACCEPT_STOP | win::SERVICE_ACCEPT_SHUTDOWN;
  ASSERT_EQ(machine.services().Start("AlphaSvc"), 0u);
  ASSERT_EQ(machine.services().Start("BetaSvc"), 0u);
  machine.Settle();
  machine.ShutDown();
  EXPECT_TRUE(machine.power().Off());
  const auto controls = [](const char* name) {
    std::vector<DWORD> seen;
    for (const auto& handled : testsvc::Service(name).Snapshot()) seen.push_back(handled.control);
    return seen;
  };
  // Comparing with a one-element list also shows that AlphaSvc got no shutdown after its
  // pre-shutdown.
  EXPECT_EQ(controls("AlphaSvc"), std::vector<DWORD>{win::SERVICE_CONTROL_PRESHUTDOWN});
  EXPECT_EQ(controls("BetaSvc"), std::vector<DWORD>{win::SERVICE_CONTROL_SHUTDOWN});
  for (const char* name : {"AlphaSvc", "BetaSvc"}) EXPECT_EQ(State(name), win::SERVICE_STOPPED);
  for (const auto& p : machine.Processes()) EXPECT_TRUE(p->exited) << p->commandLine;
  machine.Boot();
  machine.Settle();
  EXPECT_EQ(State("AlphaSvc"), win::SERVICE_RUNNING);
}

TEST_F(PowerCut, ASleepingMachineIsAwakeAfterTheBoot) {
  // The power is cut during sleep, so without a reset the suspended state would carry over into
  // the next boot.
  ASSERT_TRUE(machine.power().Suspend());
  machine.PowerCut();
  EXPECT_FALSE(machine.power().Suspended());
  machine.Boot();
  EXPECT_FALSE(machine.power().Suspended());
  EXPECT_TRUE(machine.power().Suspend()) << "it can sleep again";
}

}  // namespace
