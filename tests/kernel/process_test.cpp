// Simulated processes: context, singletons, last error, threads at exit.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "sim/kernel/faults.h"
#include "sim/kernel/machine.h"
#include "win/process.h"
#include "win/sync.h"

namespace {

using namespace win;

// Runs small program bodies on a simulated machine and checks what they see through Win32-style
// calls: singleton lifetimes, last error, thread endings, environment, version data, injected
// faults and the clock. A test either hands a body to RunProcess or StartProcess, or opens a
// ProcessScope and makes the calls from its own thread. First, Second and Third log their
// construction and destruction through gOrder. A test using them must point it at a vector before
// the first ProcessSingleton call and leave it set until the process has ended, because the
// destructors write to it too.
std::vector<std::string>* gOrder = nullptr;

struct First {
  First() { gOrder->push_back("+first"); }
  ~First() { gOrder->push_back("-first"); }
};
struct Second {
  Second() {
    ProcessSingleton<First>();  // built on first use, inside another's construction
    // Logged only once First is complete, so "+first" comes before "+second" although Second was
    // asked for first.
    gOrder->push_back("+second");
  }
  ~Second() { gOrder->push_back("-second"); }
};
struct Third {
  Third() { gOrder->push_back("+third"); }
  ~Third() { gOrder->push_back("-third"); }
};

TEST(ProcessTest, SingletonsAreCreatedOnceAndDestroyedInReverseAtProcessExit) {
  // Declared before the machine and so destroyed after it: a destructor that logs during teardown
  // still finds the vector.
  std::vector<std::string> order;
  gOrder = &order;
  sim::Machine machine;
  DWORD code = machine.RunProcess({}, [&]() -> DWORD {
    Second& a = ProcessSingleton<Second>();
    Third& c = ProcessSingleton<Third>();
    EXPECT_EQ(&a, &ProcessSingleton<Second>());
    EXPECT_EQ(&c, &ProcessSingleton<Third>());
    // Marks the end of the body, so the log shows that no singleton is destroyed before it
    // returns.
    order.push_back("main returns");
    return 3;
  });
  EXPECT_EQ(code, 3u);
  // Teardown reverses the order in which constructions finished, not the order in which they
  // began. Second began before First but finished after it, so Second goes first and could still
  // use First in its destructor.
  std::vector<std::string> expected = {"+first", "+second", "+third", "main returns",
                                       "-third", "-second", "-first"};
  EXPECT_EQ(order, expected);
  gOrder = nullptr;
}

TEST(ProcessTest, EachProcessHasItsOwnSingletons) {
  std::vector<std::string> order;
  gOrder = &order;
  sim::Machine machine;
  // The comma operator drops the singleton reference and makes the lambda return a DWORD of 0. The
  // second run on the same machine must log "+third" again, which it would not if the first run's
  // object were reused.
  machine.RunProcess({}, [] { return ProcessSingleton<Third>(), DWORD{0}; });
  machine.RunProcess({}, [] { return ProcessSingleton<Third>(), DWORD{0}; });
  EXPECT_EQ(order, (std::vector<std::string>{"+third", "-third", "+third", "-third"}));
  gOrder = nullptr;
}

// Thread body: sets its own last error and reads it back into the DWORD that p points to, which
// must outlive the thread.
DWORD SetErrorAndReport(void* p) {
  SetLastError(1234);
  *static_cast<DWORD*>(p) = GetLastError();
  return 0;
}

TEST(ProcessTest, LastErrorBelongsToEachThread) {
  sim::Machine machine;
  sim::ProcessScope scope(machine);
  // Set before the thread starts. If both threads shared one slot, the thread's 1234 would replace
  // this 5 and the last check would fail.
  SetLastError(5);
  DWORD seen = 0;
  ScopedHandle t(CreateThread(nullptr, 0, SetErrorAndReport, &seen, 0, nullptr));
  // The wait orders the thread's write to seen before the read below.
  WaitForSingleObject(t.Get(), INFINITE);
  EXPECT_EQ(seen, 1234u);
  EXPECT_EQ(GetLastError(), 5u);
}

// Counts once before the sleep and once after it, so two threads ended while asleep leave 2, and a
// sleep that returned would push the count higher.
DWORD WaitForever(void* p) {
  auto* reached = static_cast<std::atomic<int>*>(p);
  ++*reached;
  Sleep(INFINITE);
  ++*reached;  // never reached: the process ends around the sleep
  return 0;
}

TEST(ProcessTest, ProcessExitEndsItsBlockedThreads) {
  sim::Machine machine;
  std::atomic<int> reached{0};
  auto p = machine.StartProcess({}, [&]() -> DWORD {
    // Closing the handle gives up only this reference; the thread runs on.
    CloseHandle(CreateThread(nullptr, 0, WaitForever, &reached, 0, nullptr));
    CloseHandle(CreateThread(nullptr, 0, WaitForever, &reached, 0, nullptr));
    // Lets both threads count themselves and fall asleep before the body returns and ends the
    // process.
    Sleep(100);
    return 9;
  });
  ASSERT_TRUE(machine.RunUntil([&] { return p->exited; }, sim::Seconds(1)));
  EXPECT_EQ(reached, 2);
  EXPECT_EQ(p->ExitCode(), 9u);
  machine.Settle();  // nothing left running
}

// Driven from one thread, a run whose wait nothing can end is ended: its thread unwinds (its
// singletons are destroyed) and the run returns the code of a process ended from outside.
TEST(ProcessTest, AForegroundRunThatNothingCanWakeIsEndedWhenAskedFor) {
  std::vector<std::string> order;
  gOrder = &order;
  sim::Machine machine;
  machine.EndStuckForegroundRuns(true);
  // Receives the process, so its endedStuck flag can be read after the run has returned.
  std::shared_ptr<sim::Process> p;
  const DWORD code = machine.RunProcess(
      {},
      [&]() -> DWORD {
        ProcessSingleton<Third>();
        // Manual-reset, initially unsignalled and never set, so only a time-out can end a wait on
        // it.
        ScopedHandle never(CreateEvent(nullptr, TRUE, FALSE, nullptr));
        WaitForSingleObject(never.Get(), 1000);  // a time-out moves the clock: it ends
        WaitForSingleObject(never.Get(), INFINITE);
        return 0;
      },
      &p);
  EXPECT_EQ(code, sim::Machine::kStuckExitCode);
  EXPECT_TRUE(p->endedStuck);
  EXPECT_EQ(machine.Now(), sim::Seconds(1)) << "the bounded wait ran out first";
  EXPECT_EQ(order, (std::vector<std::string>{"+third", "-third"}));
  gOrder = nullptr;
}

TEST(ProcessTest, ContextShowsCommandLineEnvironmentImageAndOutput) {
  sim::Machine machine;
  sim::ProcessSpec startInfo;
  startInfo.imagePath = "C:\\Program Files\\Varnel\\Quivel\\QuivelSrv.exe";
  startInfo.commandLine = "\"C:\\Program Files\\Varnel\\Quivel\\QuivelSrv.exe\" /Inst";
  startInfo.environment["QUIVEL_TEST"] = "42";
  sim::ProcessScope scope(machine, startInfo);
  EXPECT_EQ(GetCommandLine(), startInfo.commandLine);
  char buf[MAX_PATH];
  // When the path fits, the result is its length without the terminator.
  EXPECT_EQ(GetModuleFileName(nullptr, buf, MAX_PATH), startInfo.imagePath.size());
  EXPECT_EQ(std::string(buf), startInfo.imagePath);
  char small[8];
  // When it does not fit, the result is the buffer size, 8, while the text is cut to 7 bytes plus
  // the terminator.
  EXPECT_EQ(GetModuleFileName(nullptr, small, sizeof small), 8u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::string(small), "C:\\Prog");
  char env[16];
  // The variable was set in upper case and is found in lower case: names match without regard to
  // case. The result, 2, leaves out the terminator.
  EXPECT_EQ(GetEnvironmentVariable("quivel_test", env, sizeof env), 2u);
  EXPECT_EQ(std::string(env), "42");
  EXPECT_EQ(GetEnvironmentVariable("QUIVEL_TEST", env, 2), 3u)
      << "size needed, terminator included";
  EXPECT_EQ(GetEnvironmentVariable("NOPE", env, sizeof env), 0u);
  EXPECT_EQ(GetLastError(), ERROR_ENVVAR_NOT_FOUND);
  char expanded[64];
  ExpandEnvironmentStrings("%ProgramData%\\x", expanded, sizeof expanded);
  EXPECT_EQ(std::string(expanded), "C:\\ProgramData\\x");
  WriteStdout("hello\n");
  EXPECT_EQ(scope.process().Stdout(), "hello\n");
}

TEST(ProcessTest, AModulePathCutToItsBufferKeepsWholeCharacters) {
  sim::Machine machine;
  sim::ProcessSpec startInfo;
  startInfo.imagePath = "C:\\Caf\xC3\xA9\\Quivel.exe";  // "C:\Café\Quivel.exe"
  sim::ProcessScope scope(machine, startInfo);
  char small[8];  // room for 7 bytes: the 'é' would be split after its first byte
  // The result is still the buffer size, though only 6 bytes of text are kept: "C:\Caf" takes 6,
  // and the two-byte character needs bytes 7 and 8.
  EXPECT_EQ(GetModuleFileName(nullptr, small, sizeof small), 8u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::string(small), "C:\\Caf");
  // One byte more holds the whole character: 6 + 2 + terminator = 9. The path is still cut, so the
  // result is again the buffer size.
  char fits[9];
  EXPECT_EQ(GetModuleFileName(nullptr, fits, sizeof fits), 9u);
  EXPECT_EQ(std::string(fits), "C:\\Caf\xC3\xA9");
}

TEST(ProcessTest, VersionAndNativeSystemInfoFollowTheMachine) {
  sim::Machine machine;
  machine.os.major = 6;
  machine.os.minor = 2;
  machine.os.productType = VER_NT_SERVER;
  sim::ProcessScope scope(machine);
  OSVERSIONINFOEX v;
  ASSERT_TRUE(GetVersionEx(&v));
  EXPECT_EQ(v.dwMajorVersion, 6u);
  EXPECT_EQ(v.dwMinorVersion, 2u);
  EXPECT_EQ(v.wProductType, VER_NT_SERVER);
  EXPECT_EQ(v.dwPlatformId, VER_PLATFORM_WIN32_NT);
  // The two calls differ for a 32-bit process on a 64-bit machine: the native one reports the
  // machine, the other what the process is shown.
  SYSTEM_INFO native, emulated;
  GetNativeSystemInfo(&native);
  GetSystemInfo(&emulated);
  EXPECT_EQ(native.wProcessorArchitecture, PROCESSOR_ARCHITECTURE_AMD64);
  EXPECT_EQ(emulated.wProcessorArchitecture, PROCESSOR_ARCHITECTURE_INTEL) << "a 32-bit process";
  BOOL wow = FALSE;
  IsWow64Process(GetCurrentProcess(), &wow);
  EXPECT_TRUE(wow);
}

TEST(ProcessTest, InjectedFaultsFailTheNamedCallWithTheChosenError) {
  sim::Machine machine;
  sim::ProcessScope scope(machine);
  // The last argument limits the fault to one matching call.
  machine.faults().Inject("CreateEvent", "Global\\Target", ERROR_NOT_ENOUGH_MEMORY, 1);
  // Another name neither fails nor uses up the single fault, which the next call still meets.
  ScopedHandle other(CreateEvent(nullptr, TRUE, FALSE, "Global\\Bystander"));
  EXPECT_TRUE(other.IsValid());
  EXPECT_EQ(CreateEvent(nullptr, TRUE, FALSE, "Global\\Target"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  ScopedHandle second(CreateEvent(nullptr, TRUE, FALSE, "Global\\Target"));
  EXPECT_TRUE(second.IsValid()) << "the fault was for one call";
  // Without a count the fault stays in force, so both calls below fail.
  machine.faults().Inject("GetVersionEx", "", ERROR_INVALID_FUNCTION);
  OSVERSIONINFOEX v;
  EXPECT_FALSE(GetVersionEx(&v));
  EXPECT_FALSE(GetVersionEx(&v));
}

TEST(ProcessTest, LocalTimeFollowsTheVirtualClock) {
  sim::Machine machine;
  sim::ProcessScope scope(machine);
  SYSTEMTIME a;
  GetLocalTime(&a);
  EXPECT_EQ(a.wYear, 2026);
  EXPECT_EQ(a.wMonth, 1);
  EXPECT_EQ(a.wDay, 5);
  EXPECT_EQ(a.wHour, 9);
  EXPECT_EQ(a.wDayOfWeek, 1);  // a Monday
  // 15 hours from 09:00 reach midnight of the 6th; the remaining 1234 ms show as 1 second and 234
  // milliseconds.
  machine.Advance(sim::Ms(15 * 3600 * 1000 + 1234));
  SYSTEMTIME b;
  GetLocalTime(&b);
  EXPECT_EQ(b.wDay, 6);
  EXPECT_EQ(b.wHour, 0);
  EXPECT_EQ(b.wSecond, 1);
  EXPECT_EQ(b.wMilliseconds, 234);
}

}  // namespace

namespace {

// A machine that cannot settle ends the run at once and says why, instead of holding the test
// until its outer time-out.
TEST(StallTest, AThreadThatNeverBlocksIsNamedWhenTheMachineCannotSettle) {
  // This style runs the test binary afresh for the death statement instead of only forking, which
  // matters where threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ::setenv("QUIVEL_STALL_LIMIT_S", "1", 1);
  EXPECT_DEATH(
      {
        sim::Machine machine;
        sim::ProcessSpec program;
        program.imagePath = "C:\\Tools\\spinner.exe";
        machine.StartProcess(program, []() -> DWORD {
          // The volatile flag keeps the loop from being optimised away. The thread makes no
          // waiting call, so the machine never sees it block.
          for (volatile bool spin = true; spin;) {
          }
          return 0;
        });
        machine.Settle();
      },
      "did not settle within 1 s.*threads that never blocked: thread [0-9]+ of "
      "C:\\\\Tools\\\\spinner.exe");
}

TEST(ProcessTest, TheEnvironmentTellsAProcessItsBitnessAndBothProgramFolders) {
  struct Case {
    const char* name;
    WORD architecture;
    bool is32Bit;
    const char* processor;     // PROCESSOR_ARCHITECTURE
    const char* machine;       // PROCESSOR_ARCHITEW6432, null: not set
    const char* programFiles;  // ProgramFiles
    const char* programW6432;  // null: not set
  };
  // A 32-bit process on a 64-bit machine sees x86 as its own architecture and the machine's in the
  // second variable. On x86 there is only one program folder, so both extra variables are absent.
  const Case cases[] = {
      {"32-bit on x64", PROCESSOR_ARCHITECTURE_AMD64, true, "x86", "AMD64",
       "C:\\Program Files (x86)", "C:\\Program Files"},
      {"64-bit on x64", PROCESSOR_ARCHITECTURE_AMD64, false, "AMD64", nullptr, "C:\\Program Files",
       "C:\\Program Files"},
      {"32-bit on ARM64", PROCESSOR_ARCHITECTURE_ARM64, true, "x86", "ARM64",
       "C:\\Program Files (x86)", "C:\\Program Files"},
      {"32-bit on x86", PROCESSOR_ARCHITECTURE_INTEL, true, "x86", nullptr, "C:\\Program Files",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Machine machine;
    // Set before the run, since the process environment depends on it as well as on is32Bit.
    machine.os.architecture = c.architecture;
    sim::ProcessSpec startInfo;
    startInfo.is32Bit = c.is32Bit;
    machine.RunProcess(startInfo, [&]() -> DWORD {
      auto read = [](const char* name) -> std::string {
        char value[260] = {};
        const DWORD length = GetEnvironmentVariable(name, value, sizeof value);
        // A zero length becomes a marker text, so absence can be compared like any other value; a
        // null in the table maps to the same marker.
        return length == 0 ? std::string("(not set)") : std::string(value, length);
      };
      EXPECT_EQ(read("PROCESSOR_ARCHITECTURE"), c.processor);
      EXPECT_EQ(read("PROCESSOR_ARCHITEW6432"), c.machine ? c.machine : "(not set)");
      EXPECT_EQ(read("ProgramFiles"), c.programFiles);
      EXPECT_EQ(read("ProgramW6432"), c.programW6432 ? c.programW6432 : "(not set)");
      return 0;
    });
  }
}

}  // namespace
