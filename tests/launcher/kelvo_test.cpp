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
#include "sim/ui/windows.h"
#include "win/ui.h"
#include "win/window.h"

namespace {

constexpr char kFolder[] = "C:\\Program Files\\Varnel\\Kelvo";
const std::string kImage = std::string(kFolder) + "\\Kelvo.exe";
// The library sits beside the program; the tests below rely on Kelvo building this path from its
// own.
const std::string kLibrary = std::string(kFolder) + "\\KLVTR32V.DLL";

struct KelvoTest : ::testing::Test {
  sim::Machine machine;

  // Installs a working library before each test. Tests that need a broken or missing one replace
  // it or start from another folder.
  void SetUp() override { machine.modules().Install(kLibrary, std::string(sim::kProductLibrary)); }

  // Runs Kelvo from `image` with the text after the program name on its command line.
  static sim::ProcessSpec Setup(const std::string& arguments, const std::string& image) {
    sim::ProcessSpec startInfo;
    startInfo.imagePath = image;
    startInfo.account = sim::Account::User;
    // The path holds spaces, so it is quoted; otherwise the program name would end at "C:\Program"
    // and the rest would count as arguments.
    startInfo.commandLine = "\"" + image + "\"" + (arguments.empty() ? "" : " " + arguments);
    return startInfo;
  }
  // Runs to the end and returns the exit code. It would not return for a monitor that stays up,
  // which is why the tests use Start for the first "StartByAutoUp".
  win::DWORD Run(const std::string& arguments, const std::string& image = kImage) {
    return machine.RunProcess(Setup(arguments, image), kelvo::KelvoMain);
  }
  // Starts Kelvo in the background and lets it run until everything settles.
  std::shared_ptr<sim::Process> Start(const std::string& arguments) {
    auto process = machine.StartProcess(Setup(arguments, kImage), kelvo::KelvoMain);
    machine.Settle();
    return process;
  }
  // Takes the windows open at this moment on the whole machine and keeps those of the monitor's
  // class, whichever process owns them.
  std::vector<sim::WindowRecord> MonitorWindows() {
    std::vector<sim::WindowRecord> found;
    for (const auto& window : machine.Area<sim::Windows>().Current()) {
      if (window.className == "KelvoBkGndWindow") found.push_back(window);
    }
    return found;
  }

  // Keeps the recorded calls of the monitor function in call order, so index 0 is the earliest
  // since the last ClearCalls.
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
    // The records belong to the machine and pile up across cases, so each case starts from none.
    machine.modules().ClearCalls();
    // This argument needs its own path, because a plain Run would wait for a monitor that does not
    // exit. The first round checks that it stays up and ends with 0 after Stop, the second counts
    // the calls.
    if (std::string(c.arguments) == "StartByAutoUp") {
      // The monitor runs until it is told to stop.
      auto monitor = Start(c.arguments);
      EXPECT_FALSE(monitor->exited);
      machine.modules().ClearCalls();
      Run("Stop");
      machine.Settle();
      EXPECT_TRUE(monitor->exited);
      EXPECT_EQ(monitor->ExitCode(), 0u);
      machine.modules().ClearCalls();
      monitor = Start(c.arguments);
      Run("Stop");
      machine.Settle();
      auto calls = MonitorCalls();
      // One call comes from the started monitor and one from the Stop that ended it; the first is
      // the one under test.
      ASSERT_EQ(calls.size(), 2u);
      EXPECT_EQ(calls[0].arguments[2], c.passed);
      continue;
    }
    EXPECT_EQ(Run(c.arguments), 0u);
    const auto calls = MonitorCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].library, "KLVTR32V.DLL");
    // The library receives the argument without its quotes, and an empty string when there is
    // none. The other three values are the same for each argument.
    EXPECT_EQ(calls[0].arguments,
              (std::vector<std::string>{"0x00000000", "0x00000000", c.passed, "10"}));
  }
  EXPECT_TRUE(machine.ui().MessageBoxes().empty());
}

TEST_F(KelvoTest, TheStartedMonitorOwnsItsWindowInTheUsersSessionUntilStopCloses) {
  auto monitor = Start("StartByAutoUp");
  auto windows = MonitorWindows();
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].title, "KelvoBkGndWindow");
  EXPECT_EQ(windows[0].program, "Kelvo.exe");
  EXPECT_EQ(windows[0].windowStation, "WinSta0");
  // The window belongs to the started process itself, so it disappears when that process ends.
  EXPECT_EQ(windows[0].processId, monitor->id);

  // A second start finds the running monitor and leaves at once.
  EXPECT_EQ(Run("StartByAutoUp"), 0u);
  EXPECT_EQ(MonitorWindows().size(), 1u);

  // Stop does not end the other process directly. It posts WM_CLOSE to the monitor's window, and
  // the monitor leaves by itself, which is why the machine has to settle before the check.
  EXPECT_EQ(Run("Stop"), 0u);
  machine.Settle();
  EXPECT_TRUE(monitor->exited);
  EXPECT_TRUE(MonitorWindows().empty());
  const auto posted = machine.Area<sim::Windows>().Posted();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].message, win::WM_CLOSE);
  EXPECT_EQ(posted[0].sender, "Kelvo.exe");

  // Stop without a running monitor has nothing to close.
  EXPECT_EQ(Run("Stop"), 0u);
  // Still the one message from the first Stop: with the window gone the second Stop finds nothing
  // and posts nothing.
  EXPECT_EQ(machine.Area<sim::Windows>().Posted().size(), 1u);
}

TEST_F(KelvoTest, AServiceInSessionZeroDoesNotSeeTheUsersMonitorWindow) {
  auto monitor = Start("StartByAutoUp");
  // Runs a short process with the given setup that only looks the window up, so the answer depends
  // on the session and account of that process and not on the test.
  auto find = [&](sim::ProcessSpec setup) {
    win::HWND found = nullptr;
    machine.RunProcess(setup, [&]() -> win::DWORD {
      found = win::FindWindow("KelvoBkGndWindow", "KelvoBkGndWindow");
      return 0;
    });
    return found;
  };
  sim::ProcessSpec service;
  service.imagePath = "C:\\Windows\\System32\\svc.exe";
  service.sessionId = 0;
  service.account = sim::Account::LocalSystem;
  // The service gets null although the window exists; the user process below finds it with the
  // same class and title.
  EXPECT_EQ(find(service), nullptr);
  sim::ProcessSpec user;
  user.imagePath = "C:\\Windows\\notepad.exe";
  user.account = sim::Account::User;
  EXPECT_NE(find(user), nullptr);
  Run("Stop");
  machine.Settle();
  EXPECT_TRUE(monitor->exited);
}

TEST_F(KelvoTest, StopWithoutARunningMonitorHasNothingToClose) {
  EXPECT_EQ(Run("Stop"), 0u);
  EXPECT_TRUE(machine.Area<sim::Windows>().Posted().empty());
}

TEST_F(KelvoTest, AQuestionMarkOrMoreThanOneArgumentShowsTheUsage) {
  // The last case has an empty quoted argument before Stop. It still counts as an argument, which
  // makes two and leads to the usage.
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
  // The usage is shown without the monitor function having been called for any of the cases.
  EXPECT_TRUE(MonitorCalls().empty());
}

// Exit code 2 covers the steps up to loading the library, including finding the own path, and 3 a
// library that lacks the function. The text starts with the error in eight hex digits, for example
// 126 as 0x0000007e. The system texts end in a line break, the fallback does not, and %1 stays as
// it is because nothing is filled in.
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
    // A new machine for each case, since an injected fault or a replaced library would carry over
    // to the next one.
    sim::Machine fresh;
    fresh.modules().Install(kLibrary, std::string(sim::kProductLibrary));
    // The first case has no preparation: its program simply lies in a folder without the library.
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
    // A failed start must not reach the library's function.
    EXPECT_TRUE(fresh.modules().Calls().empty());
  }
}

TEST_F(KelvoTest, APathThatCannotHoldTheLibraryNameIsReportedAsTooLong) {
  // 255 characters: the program's own path fits, the library's name beside it does not.
  const std::string folder = "C:\\" + std::string(246, 'k');
  const std::string image = folder + "\\K.exe";
  ASSERT_EQ(image.size(), 255u);
  // The library does exist at the long path, so the failure comes from the length and not from a
  // missing file.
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
                                 // The list of loaded modules is read inside the process after
                                 // Kelvo's main function returns but before the process ends,
                                 // while its modules are still there to see.
                                 const win::DWORD code = kelvo::KelvoMain();
                                 loaded = machine.modules().Loaded(sim::CurrentProcess().id);
                                 return code;
                               }),
            0u);
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].path, kLibrary);
  // A count of 1 means the library was loaded once and not freed before the main function
  // returned.
  EXPECT_EQ(loaded[0].count, 1);
}

// The lines are C++ literals, so half of the backslashes belong to the source. The case with five
// before the b is really a\\"b c": two backslashes become one, and the quote then groups "b c"
// into the same argument.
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
