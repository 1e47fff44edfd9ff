// Every thread of the service that uses COM initialises it itself. The service lives a whole
// life on a laptop where its start-up, a lid close, its timers, the registry watch and the
// pre-shutdown each reach COM, and the machine records every call made from a thread without it.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "service/quivel_srv_app.h"
#include "service/quivel_srv_main.h"
#include "sim/com/com.h"
#include "sim/kernel/machine.h"
#include "sim/power/power.h"
#include "sim/profiles/profile.h"
#include "sim/registry/registry.h"
#include "sim/services/services.h"

namespace {

constexpr const char* kService = "Varnel Quivel";
constexpr const char* kImagePath = "C:\\Program Files\\Varnel\\Quivel\\QuivelSrv.exe";
constexpr const char* kNotification =
    "HKLM\\SYSTEM\\CurrentControlSet\\Services\\ZENTRAPMSVC\\Parameters\\Notification";

class ServiceCom : public ::testing::Test {
 protected:
  void Load(const char* profile) {
    std::string error;
    ASSERT_TRUE(sim::LoadProfile(machine, sim::ResolveProfile(profile), error)) << error;
    machine.RegisterProgram("QuivelSrv.exe", [] { return QuivelSrvMain(); });
    // The maker's service has a notification record, so the service's registry watch is armed.
    ASSERT_TRUE(machine.registry().SetDword(kNotification, "", 1));
    ASSERT_TRUE(machine.registry().SetDword(kNotification, "Type2", 0));
  }

  void Install() {
    sim::ProcessSpec console;
    console.imagePath = kImagePath;
    console.commandLine = std::string("\"") + kImagePath + "\" /inst";
    ASSERT_EQ(machine.RunProcess(console, [] { return QuivelSrvMain(); }), 0u);
    machine.Settle();
  }

  // What the running service's Kelvo control recorded at start, read inside the service.
  std::optional<win::DWORD> AutoOddCapability() {
    const auto info = machine.services().Find(kService);
    if (!info) return std::nullopt;
    const auto process = machine.FindProcess(info->processId);
    if (!process || process->exited) return std::nullopt;
    std::optional<win::DWORD> capability;
    sim::SimThread* thread = machine.BindHostThread(process, true);
    if (AppExists() && GetApp().kelvoInitialized != 0 && GetApp().kelvo) {
      capability = GetApp().kelvo->autoOddCapability();
    }
    machine.UnbindHostThread(thread);
    return capability;
  }

  // The calls made without COM, one line each, with the thread that made them.
  std::string Violations() {
    std::string out;
    for (const auto& v : machine.com().Violations()) {
      out += v.what + " on thread " + std::to_string(v.threadId) + "\n";
    }
    return out;
  }

  sim::Machine machine;
};

class ServiceThreadsCom : public ServiceCom, public ::testing::WithParamInterface<const char*> {};

TEST_P(ServiceThreadsCom, NoThreadCallsComWithoutInitialisingIt) {
  Load(GetParam());
  // Start-up: the Kelvo control, with the bay check, and the action's start.
  Install();
  // The control handler: the sleep decision and the mutes of the Quivel state.
  machine.power().SetLid(false);
  machine.Settle();
  // The action's worker: the lock and the low-power timer, which ends the state.
  machine.Advance(sim::Minutes(61));
  machine.power().SetLid(true);
  machine.Settle();
  // The registry watch: a notification of the maker's service.
  ASSERT_TRUE(machine.registry().SetDword(kNotification, "Type2", 1u << 4));
  machine.Settle();
  // The control handler again: the inventory of the security software at pre-shutdown.
  machine.services().SendControl(kService, win::SERVICE_CONTROL_PRESHUTDOWN);
  machine.Settle();
  ASSERT_EQ(machine.services().Find(kService)->status.dwCurrentState, win::SERVICE_STOPPED);
  EXPECT_EQ(Violations(), "");
}

INSTANTIATE_TEST_SUITE_P(Laptops, ServiceThreadsCom, ::testing::Values("default", "older-prpc"),
                         [](const auto& param) {
                           std::string name = param.param;
                           std::erase(name, '-');
                           return name;
                         });

TEST_F(ServiceCom, TheStartUpFindsTheBayDriveAndOffersToSwitchItOff) {
  // The driver asks for the bay check, and an optical drive sits in the bay.
  Load("older-prpc");
  Install();
  EXPECT_EQ(AutoOddCapability(), 1u);
}

}  // namespace
