/*
 * Checks how a command line is split into arguments and how the simulated CreateProcess finds,
 * refuses and runs an image. The process tests go through the fixture's Launch, which starts a
 * program from a service process, waits for it to end and returns 0 or the error of the failed
 * start. The sleep tool suits this because its effect, a suspended machine, shows whether it ran
 * and which argument it received.
 */
#include <gtest/gtest.h>

#include "sim/files/filesystem.h"
#include "sim/kernel/faults.h"
#include "sim/kernel/machine.h"
#include "sim/power/power.h"
#include "sim/profiles/profile.h"
#include "sim/services/services.h"
#include "sim/substitutes/lullstop.h"
#include "tests/services/test_service.h"
#include "win/process_create.h"

namespace {

using win::DWORD;

constexpr const char* kTool = "C:\\Program Files\\Varnel\\Quivel\\Lullstop.exe";

// Blanks and tabs between words separate them and trailing ones add nothing, so the second row
// gives three arguments. An empty pair of quotes, in contrast, does count as an argument.
TEST(CommandLineToArgs, SplitsAsAProgramsStartUpCodeDoes) {
  const struct {
    const char* line;
    std::vector<std::string> args;
  } cases[] = {
      {"\"C:\\Program Files\\A\\b.exe\" /Sleep", {"C:\\Program Files\\A\\b.exe", "/Sleep"}},
      {"b.exe  one\ttwo ", {"b.exe", "one", "two"}},
      {"C:\\a\\b.exe \"two words\" x", {"C:\\a\\b.exe", "two words", "x"}},
      {"p a\\\\\"b c\"", {"p", "a\\b c"}},  // 2n backslashes: n, the quote groups
      {"p a\\\"b", {"p", "a\"b"}},          // 2n+1: n and a literal quote
      {"p a\\b\\\\c", {"p", "a\\b\\\\c"}},  // backslashes not before a quote stay
      {"p \"a\"\"b\"", {"p", "a\"b"}},      // "" inside a group
      {"p \"\"", {"p", ""}},
      {"\"C:\\x y\\p.exe\"", {"C:\\x y\\p.exe"}},
  };
  for (const auto& c : cases) EXPECT_EQ(win::CommandLineToArgs(c.line), c.args) << c.line;
}

class ProcessCreate : public ::testing::Test {
 protected:
  void SetUp() override {
    testsvc::Reset();
    testsvc::Install(machine);
    sim::InstallStandardPrograms(machine);
    // The content has to begin with MZ: a file that holds plain text is refused below as a bad
    // image.
    ASSERT_TRUE(machine.files().WriteFile(kTool, "MZ sleep tool"));
  }
  // Starts the tool as the service does and lets it finish.
  DWORD Launch(const std::string& commandLine, const char* image = kTool) {
    sim::ProcessSpec startInfo;
    startInfo.imagePath = "C:\\Program Files\\Varnel\\Quivel\\QuivelSrv.exe";
    startInfo.sessionId = 0;
    startInfo.account = sim::Account::LocalService;
    sim::ProcessScope scope(machine, startInfo);
    win::STARTUPINFO startup;
    win::PROCESS_INFORMATION info;
    if (!win::CreateProcess(image, commandLine.c_str(), nullptr, nullptr, win::FALSE, 0, nullptr,
                            nullptr, &startup, &info)) {
      // Read before the scope ends, while the failed call's process is still current.
      return win::GetLastError();
    }
    EXPECT_NE(info.dwProcessId, 0u);
    EXPECT_EQ(win::WaitForSingleObject(info.hProcess, win::INFINITE), win::WAIT_OBJECT_0);
    DWORD exitCode = 0;
    EXPECT_TRUE(win::GetExitCodeProcess(info.hProcess, &exitCode));
    EXPECT_EQ(exitCode, 0u);
    // CreateProcess hands the caller two handles, and each has to be closed. The process handle
    // goes last because the wait and the exit code need it.
    EXPECT_TRUE(win::CloseHandle(info.hThread));
    EXPECT_TRUE(win::CloseHandle(info.hProcess));
    return 0;
  }
  // Picks the power events out of everything the service's handler received, in the order
  // received.
  std::vector<DWORD> PowerEvents(const std::string& name) {
    std::vector<DWORD> out;
    for (const auto& h : testsvc::Service(name).Snapshot()) {
      if (h.control == win::SERVICE_CONTROL_POWEREVENT) out.push_back(h.eventType);
    }
    return out;
  }

  sim::Machine machine;
};

TEST_F(ProcessCreate, SleepToolSuspendsTheMachineAndServicesHearIt) {
  testsvc::AddToRegistry(machine, "Listener");
  // The service has to be running before the tool starts, or it would miss the suspend event.
  ASSERT_EQ(machine.services().Start("Listener"), 0u);
  machine.Settle();

  const std::string line = std::string("\"") + kTool + "\" /Sleep";
  ASSERT_EQ(Launch(line), 0u);
  machine.Settle();
  EXPECT_TRUE(machine.power().Suspended());
  EXPECT_EQ(PowerEvents("Listener"), (std::vector<DWORD>{win::PBT_APMSUSPEND}));
  const auto launches = machine.Launches();
  ASSERT_FALSE(launches.empty());
  // The command line is recorded as passed, quotes included.
  EXPECT_EQ(launches.back(), std::make_pair(std::string(kTool), line));
}

TEST_F(ProcessCreate, SleepToolIgnoresOtherWords) {
  // The last entry is quoted, so it reaches the tool as the single argument "/Sleep now", which is
  // not /Sleep.
  for (const char* words : {"", " /Hibernate", " Sleep", " \"/Sleep now\""}) {
    EXPECT_EQ(Launch(std::string("\"") + kTool + "\"" + words), 0u) << words;
  }
  EXPECT_FALSE(machine.power().Suspended());
}

TEST_F(ProcessCreate, ImageIsTakenAsGivenAndMustExist) {
  const std::size_t before = machine.Launches().size() + 1;  // the creator's own launch
  // A bare Lullstop.exe would be found beside the creator, as the next test shows, but a given
  // image name wins and is not searched for.
  EXPECT_EQ(Launch("Lullstop.exe /Sleep", "C:\\Program Files\\Varnel\\Nope\\Lullstop.exe"),
            win::ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(Launch("Lullstop.exe /Sleep", "C:\\Program Files\\Varnel\\Lullstop.exe"),
            win::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Launch("x", "C:\\Program Files\\Varnel\\Quivel"), win::ERROR_ACCESS_DENIED);
  ASSERT_TRUE(machine.files().WriteFile("C:\\Temp\\notes.exe", "text"));
  EXPECT_EQ(Launch("notes.exe", "C:\\Temp\\notes.exe"), win::ERROR_BAD_EXE_FORMAT);
  // Only the creators were launched.
  EXPECT_EQ(machine.Launches().size(), before + 3);
  EXPECT_FALSE(machine.power().Suspended());
}

TEST_F(ProcessCreate, WithoutAnImageNameTheCommandLineNamesIt) {
  EXPECT_EQ(Launch(std::string("\"") + kTool + "\" /Sleep", nullptr), 0u);
  EXPECT_TRUE(machine.power().Suspended());
  machine.power().Resume();
  // A bare name is found beside the creator's image.
  EXPECT_EQ(Launch("Lullstop /Sleep", nullptr), 0u);
  // The command line said just Lullstop, so both the folder and the .exe were filled in.
  EXPECT_EQ(machine.Launches().back().first, kTool);
  EXPECT_EQ(Launch("Nothing.exe /Sleep", nullptr), win::ERROR_FILE_NOT_FOUND);
}

TEST_F(ProcessCreate, InjectedFaultFailsTheStart) {
  // The last argument limits the fault to one start, so the second Launch goes through. The tool
  // still sleeps with x as its first word, because the image is given separately.
  machine.faults().Inject("CreateProcess", "Lullstop.exe", win::ERROR_NOT_ENOUGH_MEMORY, 1);
  EXPECT_EQ(Launch("x /Sleep"), win::ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_FALSE(machine.power().Suspended());
  EXPECT_EQ(Launch("x /Sleep"), 0u);
  EXPECT_TRUE(machine.power().Suspended());
}

}  // namespace
