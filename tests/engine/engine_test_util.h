// The default laptop with QuivelSrv installed and running, for the engine tests: the lid, the
// monitors, the battery and the settings are changed from the outside; what the engine did is
// seen in its log, the driver's Quivel word, the power requests, the audio endpoints and the
// events a user's process can open.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "sim/devices/audio.h"
#include "sim/power/displays.h"
#include "sim/power/power.h"
#include "sim/profiles/ini.h"
#include "sim/substitutes/zentra_pm_driver.h"
#include "tests/service/service_test_util.h"
#include "win/sync.h"

namespace quivel_test {

inline constexpr const char* kActivateEvent = "Global\\KelvoActivateQuivelEvent";
inline constexpr const char* kDeactivateEvent = "Global\\KelvoDeactivateQuivelEvent";
inline constexpr const char* kLockEvent = "Global\\lockworkstationevent";

inline sim::ProcessSpec UserSpec() {
  sim::ProcessSpec startInfo;
  startInfo.imagePath = "C:\\Windows\\explorer.exe";
  startInfo.sessionId = 1;
  startInfo.account = sim::Account::User;
  return startInfo;
}

class EngineMachine : public QuivelMachine {
 protected:
  void SetUp() override {
    QuivelMachine::SetUp();
    // The driver and audio parts of the profile, when the profile loader has not read them.
    std::ifstream file(sim::ResolveProfile("default") + "/machine.ini");
    std::stringstream text;
    text << file.rdbuf();
    sim::Ini ini;
    std::string error;
    ASSERT_TRUE(ini.Parse(text.str(), error)) << error;
    if (!driver().Present()) {
      ASSERT_TRUE(driver().LoadIni(ini, error)) << error;
    }
    if (audio().Endpoints().empty()) {
      ASSERT_TRUE(audio().LoadIni(ini, error)) << error;
    }
    SetSetting("LogLevel", 1);
    SetSetting("IsEnabled", 1);
  }

  void StartService() {
    ASSERT_EQ(Run("/inst"), 0u);
    machine.Settle();
  }

  void SetSetting(const char* name, win::DWORD value) {
    ASSERT_TRUE(machine.registry().SetDword(kSettingsKey, name, value));
  }

  sim::ZentraPmDriver& driver() { return machine.Area<sim::ZentraPmDriver>(); }
  sim::Audio& audio() { return machine.Area<sim::Audio>(); }

  // An external monitor, attached now.
  int AttachExternalMonitor() {
    sim::Monitor monitor;
    monitor.name = "External";
    return machine.displays().AttachMonitor(monitor);
  }

  void CloseLid() {
    machine.power().SetLid(false);
    machine.Settle();
  }
  void OpenLid() {
    machine.power().SetLid(true);
    machine.Settle();
  }

  bool QuivelBitSet() { return (driver().QuivelWord() & sim::zentrapm::kQuivelActive) != 0; }
  std::vector<std::string> SystemRequests() {
    return machine.power().HeldRequestReasons(win::PowerRequestSystemRequired);
  }
  // Mute switch of every endpoint, by id order.
  std::vector<bool> MuteStates() {
    std::vector<bool> states;
    for (const auto& e : audio().Endpoints()) states.push_back(e.muted);
    return states;
  }
  int Count(const std::string& text) {
    const std::string log = Log();
    int n = 0;
    for (auto pos = log.find(text); pos != std::string::npos; pos = log.find(text, pos + 1)) ++n;
    return n;
  }
  bool SleepLaunched() {
    for (const auto& [image, command] : machine.Launches()) {
      if (command.find("Lullstop.exe\" /Sleep") != std::string::npos) return true;
    }
    return false;
  }

  // What a short process of the logged-on user sees of an event: -1 when it cannot open it for
  // waiting, else 1 signalled, 0 not.
  int UserPeek(const char* name) {
    std::atomic<int> seen{-2};
    RunAsUser([&] {
      win::ScopedHandle h(win::OpenEvent(win::SYNCHRONIZE, win::FALSE, name));
      seen = !h.IsValid() ? -1 : win::WaitForSingleObject(h.Get(), 0) == win::WAIT_OBJECT_0 ? 1 : 0;
    });
    return seen;
  }

  // Runs `body` in a short process of the logged-on user, to its end (within a millisecond of
  // virtual time, so that no timer of the engine is reached).
  void RunAsUser(const std::function<void()>& body) {
    std::atomic<bool> done{false};
    machine.StartProcess(UserSpec(), [&]() -> win::DWORD {
      body();
      done = true;
      return 0;
    });
    EXPECT_TRUE(machine.RunUntil([&] { return done.load(); }, sim::Ms(1)));
  }
};

}  // namespace quivel_test
