// Kelvo run as a process on the simulated laptop.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher/kelvo.h"
#include "sim/files/filesystem.h"
#include "sim/kernel/faults.h"
#include "sim/kernel/machine.h"
#include "sim/modules/modules.h"
#include "sim/ui/ui.h"
#include "win/ui.h"

namespace {

constexpr char kFolder[] = "C:\\Program Files\\Varnel\\Kelvo";
const std::string kImage = std::string(kFolder) + "\\Kelvo.exe";
const std::string kLibrary = std::string(kFolder) + "\\KLVTR32V.DLL";

struct KelvoTest : ::testing::Test {
  sim::Machine machine;

  void SetUp() override { machine.modules().Install(kLibrary, std::string(sim::kProductLibrary)); }

  // Runs Kelvo from `image` with the text after the program name on its command line.
  win::DWORD Run(const std::string& arguments, const std::string& image = kImage) {
    sim::ProcessSpec startInfo;
    startInfo.imagePath = image;
    startInfo.account = sim::Account::User;
    startInfo.commandLine = "\"" + image + "\"" + (arguments.empty() ? "" : " " + arguments);
    return machine.RunProcess(startInfo, kelvo::KelvoMain);
  }

  std::vector<sim::CallRecord> MonitorCalls() {
    std::vector<sim::CallRecord> calls;
    for (const auto& call : machine.modules().Calls()) {
      if (call.function == "KelvoBkGndMonitor") calls.push_back(call);
    }
    return calls;
  }
};

TEST_F(KelvoTest, TheMonitorGetsTheSingleArgumentOrAnEmptyString) {
  const struct {
    const char* arguments;
    const char* passed;
  } cases[] = {
      {"", ""},
      {"Stop", "Stop"},
      {"StartByAutoUp", "StartByAutoUp"},
      {"/?", "/?"},  // only a leading question mark asks for the usage
      {"\"Stop Now\"", "Stop Now"},
      {"x?", "x?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    machine.modules().ClearCalls();
    EXPECT_EQ(Run(c.arguments), 0u);
    const auto calls = MonitorCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].library, "KLVTR32V.DLL");
    EXPECT_EQ(calls[0].arguments,
              (std::vector<std::string>{"0x00000000", "0x00000000", c.passed, "10"}));
  }
  EXPECT_TRUE(machine.ui().MessageBoxes().empty());
}

TEST_F(KelvoTest, AQuestionMarkOrMoreThanOneArgumentShowsTheUsage) {
  for (const char* arguments : {"?x", "?", "Stop Now", "Stop StartByAutoUp extra", "\"\" Stop"}) {
    SCOPED_TRACE(arguments);
    machine.ui().Clear();
    EXPECT_EQ(Run(arguments), 1u);
    const auto boxes = machine.ui().MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, "Usage");
    EXPECT_EQ(boxes[0].text, "Kelvo.exe <Stop|StartByAutoUp>");
    EXPECT_EQ(boxes[0].type, win::MB_OK);
  }
  EXPECT_TRUE(MonitorCalls().empty());
}

TEST_F(KelvoTest, FailuresShowTheErrorCodeWithTheSystemTextAndExitWithTheirCode) {
  const struct {
    const char* name;
    std::string image;
    std::function<void(sim::Machine&)> prepare;
    win::DWORD exitCode;
    const char* text;
  } cases[] = {
      {"copied to a folder without the library", "C:\\Tools\\Kelvo.exe", nullptr, 2u,
       "0x0000007e The specified module could not be found.\r\n"},
      {"library without the monitor", kImage,
       [](sim::Machine& m) {
         m.modules().Install(kLibrary, std::string(sim::kProductLibraryWithoutMonitor));
       },
       3u, "0x0000007f The specified procedure could not be found.\r\n"},
      {"not a library", kImage, [](sim::Machine& m) { m.files().WriteFile(kLibrary, "MZ"); }, 2u,
       "0x000000c1 %1 is not a valid Win32 application.\r\n"},
      {"own path unreadable", kImage,
       [](sim::Machine& m) {
         m.faults().Inject("QueryFullProcessImageName", "", win::ERROR_ACCESS_DENIED);
       },
       2u, "0x00000005 Access is denied.\r\n"},
      {"error without a system text", kImage,
       [](sim::Machine& m) { m.faults().Inject("LoadLibrary", "KLVTR32V", 0x20000001); }, 2u,
       "0x20000001 Unknown error."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Machine fresh;
    fresh.modules().Install(kLibrary, std::string(sim::kProductLibrary));
    if (c.prepare) c.prepare(fresh);
    sim::ProcessSpec startInfo;
    startInfo.imagePath = c.image;
    startInfo.commandLine = "\"" + c.image + "\" Stop";
    EXPECT_EQ(fresh.RunProcess(startInfo, kelvo::KelvoMain), c.exitCode);
    const auto boxes = fresh.ui().MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, "Kelvo.exe");
    EXPECT_EQ(boxes[0].text, c.text);
    EXPECT_EQ(boxes[0].type, win::MB_OK);
    EXPECT_TRUE(fresh.modules().Calls().empty());
  }
}

TEST_F(KelvoTest, APathThatCannotHoldTheLibraryNameIsReportedAsTooLong) {
  // 255 characters: the program's own path fits, the library's name beside it does not.
  const std::string folder = "C:\\" + std::string(246, 'k');
  const std::string image = folder + "\\K.exe";
  ASSERT_EQ(image.size(), 255u);
  machine.modules().Install(folder + "\\KLVTR32V.DLL", std::string(sim::kProductLibrary));
  EXPECT_EQ(Run("Stop", image), 2u);
  const auto boxes = machine.ui().MessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "0x0000006f The file name is too long.\r\n");
  EXPECT_TRUE(MonitorCalls().empty());
}

TEST_F(KelvoTest, TheLibraryIsLoadedFromTheProgramsFolderAndStaysLoaded) {
  // A library of the same name in the system folder is not the one used.
  machine.modules().Install("C:\\Windows\\System32\\KLVTR32V.DLL",
                            std::string(sim::kProductLibraryWithoutMonitor));
  std::vector<sim::LoadedModule> loaded;
  sim::ProcessSpec startInfo;
  startInfo.imagePath = kImage;
  startInfo.commandLine = "\"" + kImage + "\" Stop";
  EXPECT_EQ(machine.RunProcess(startInfo,
                               [&] {
                                 const win::DWORD code = kelvo::KelvoMain();
                                 loaded = machine.modules().Loaded(sim::CurrentProcess().id);
                                 return code;
                               }),
            0u);
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].path, kLibrary);
  EXPECT_EQ(loaded[0].count, 1);
}

TEST(SplitCommandLine, FollowsTheRunTimeRules) {
  const struct {
    const char* line;
    std::vector<std::string> argv;
  } cases[] = {
      {"Kelvo.exe", {"Kelvo.exe"}},
      {"\"C:\\Program Files\\Kelvo.exe\" Stop", {"C:\\Program Files\\Kelvo.exe", "Stop"}},
      {"Kelvo.exe   Stop \t StartByAutoUp  ", {"Kelvo.exe", "Stop", "StartByAutoUp"}},
      {"k \"a b\" c", {"k", "a b", "c"}},
      {"k a\"b c\"d", {"k", "ab cd"}},
      {"k \"\"", {"k", ""}},
      {"k a\\\\b", {"k", "a\\\\b"}},            // backslashes without a quote stay
      {"k a\\\\\"b c\"", {"k", "a\\b c"}},      // 2n backslashes + quote: n, quote groups
      {"k a\\\"b", {"k", "a\"b"}},              // 2n+1: n and a literal quote
      {"k \"a\"\"b\"", {"k", "a\"b"}},          // "" inside quotes: a literal quote
      {"\"C:\\odd\\\" x", {"C:\\odd\\", "x"}},  // the program name takes backslashes as they are
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(kelvo::SplitCommandLine(c.line), c.argv);
  }
}

}  // namespace
