// A simulated laptop for the QuivelSrv tests, with the program registered and its output kept.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "service/quivel_srv_main.h"
#include "sim/files/filesystem.h"
#include "sim/kernel/faults.h"
#include "sim/kernel/machine.h"
#include "sim/profiles/profile.h"
#include "sim/registry/registry.h"
#include "sim/services/services.h"

namespace quivel_test {

inline constexpr const char* kImagePath = "C:\\Program Files\\Varnel\\Quivel\\QuivelSrv.exe";
inline constexpr const char* kLogPath = "C:\\ProgramData\\Varnel\\Quivel\\KLVQUIV.log";
inline constexpr const char* kSettingsKey = "HKLM\\SOFTWARE\\Varnel\\Quivel\\Settings";

// Each test gets a fresh machine, so services, registry and files do not carry over.
class QuivelMachine : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running on a half-loaded machine.
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(sim::LoadProfile(machine, sim::ResolveProfile("default"), error)) << error;
    // Lets the service manager start the same entry point that Run calls directly.
    machine.RegisterProgram("QuivelSrv.exe", [] { return QuivelSrvMain(); });
    machine.stdoutSink = [this](const sim::Process&, std::string_view text) {
      std::lock_guard lock(outMu);
      out.append(text);
    };
  }

  // Runs QuivelSrv from an administrator's console with the given arguments.
  win::DWORD Run(const std::string& args) {
    sim::ProcessSpec startInfo;
    startInfo.imagePath = kImagePath;
    // The path contains spaces and is therefore quoted; "/inst" is added after one space, and
    // empty arguments add nothing.
    startInfo.commandLine =
        std::string("\"") + kImagePath + "\"" + (args.empty() ? "" : " " + args);
    return machine.RunProcess(startInfo, [] { return QuivelSrvMain(); });
  }

  // Copies under the lock the sink also takes. Text from successive runs accumulates.
  std::string Stdout() {
    std::lock_guard lock(outMu);
    return out;
  }
  // A log that does not exist reads as empty.
  std::string Log() { return machine.files().ReadFile(kLogPath).value_or(""); }

  // Call before the Run that should see this version.
  void SetVersion(win::DWORD major, win::DWORD minor, win::BYTE productType) {
    machine.os.major = major;
    machine.os.minor = minor;
    machine.os.productType = productType;
  }

  sim::Machine machine;
  std::mutex outMu;
  std::string out;
};

}  // namespace quivel_test
