// The machine over long runs: histories read by cursor and bounded, finished threads and
// processes released, waits that wake only the threads whose objects changed.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sim/kernel/history.h"
#include "sim/kernel/machine.h"
#include "win/sync.h"

namespace {

using namespace win;

TEST(HistoryTest, ACursorReadsOnlyWhatIsNew) {
  sim::History<int> history;
  std::uint64_t cursor = 0;
  history.Push(1);
  history.Push(2);
  // Since takes the cursor by reference and moves it past what it returned, so the same call right
  // after gives nothing.
  EXPECT_EQ(history.Since(cursor), (std::vector<int>{1, 2}));
  EXPECT_EQ(history.Since(cursor), std::vector<int>{});
  history.Push(3);
  EXPECT_EQ(history.Since(cursor), std::vector<int>{3});
  EXPECT_EQ(cursor, 3u);
}

// The capacity is 3. The cursor early stays at 0 until the end, while late stands at 2 after the
// first read. Once 3 to 6 are pushed only 4, 5 and 6 remain, so both cursors jump forward to 4 and
// late misses 3.
TEST(HistoryTest, KeepsTheMostRecentEntriesAndSkipsWhatWasDropped) {
  sim::History<int> history(3);
  std::uint64_t early = 0, late = 0;
  for (int i = 1; i <= 2; ++i) history.Push(i);
  EXPECT_EQ(history.Since(late), (std::vector<int>{1, 2}));
  for (int i = 3; i <= 6; ++i) history.Push(i);
  EXPECT_EQ(history.All(), (std::vector<int>{4, 5, 6}));
  EXPECT_EQ(history.Since(early), (std::vector<int>{4, 5, 6})) << "1 to 3 are gone";
  EXPECT_EQ(history.Since(late), (std::vector<int>{4, 5, 6}));
  // End counts everything ever pushed, not the three entries still held.
  EXPECT_EQ(history.End(), 6u);
  history.Clear();
  EXPECT_EQ(history.All(), std::vector<int>{});
  // late is 6 here and the numbering was not reset, so 7 counts as new to it. Restarting at 0
  // would hide it from this cursor.
  history.Push(7);
  EXPECT_EQ(history.Since(late), std::vector<int>{7}) << "numbering goes on after a clear";
}

DWORD WaitOn(void* event) {
  return WaitForSingleObject(static_cast<HANDLE>(event), INFINITE);
}

TEST(MachineScaleTest, ASignalWakesOnlyTheThreadsWaitingForThatObject) {
  sim::Machine machine;
  sim::ProcessScope scope(machine);
  ScopedHandle mine(CreateEvent(nullptr, FALSE, FALSE, nullptr));
  ScopedHandle other(CreateEvent(nullptr, FALSE, FALSE, nullptr));
  ScopedHandle waiter(CreateThread(nullptr, 0, WaitOn, mine.Get(), 0, nullptr));
  machine.Settle();
  // The count belongs to the simulated process and is read under the machine's lock, as its
  // threads run alongside the test.
  auto wakeUps = [&] {
    auto lock = machine.Lock();
    return scope.process().wakeUps;
  };
  const auto before = wakeUps();
  for (int i = 0; i < 100; ++i) {
    SetEvent(other.Get());
    ResetEvent(other.Get());
    machine.Settle();
  }
  EXPECT_EQ(wakeUps(), before) << "the waiter slept through changes of another object";
  SetEvent(mine.Get());
  machine.Settle();
  EXPECT_EQ(WaitForSingleObject(waiter.Get(), 0), WAIT_OBJECT_0);
  // Exactly one more than before: the 100 signals of the other event cost no wake-up, and this one
  // cost a single one.
  EXPECT_EQ(wakeUps(), before + 1);
}

TEST(MachineScaleTest, FinishedProgramsReleaseTheirThreadsAndAreForgotten) {
  sim::Machine machine;
  std::shared_ptr<sim::Process> first, last;
  for (int i = 0; i < 300; ++i) {
    sim::ProcessSpec program;
    program.imagePath = "C:\\Windows\\System32\\short" + std::to_string(i) + ".exe";
    last = machine.StartProcess(program, [] { return DWORD{7}; });
    if (i == 0) first = last;
    machine.Settle();
    // Checked inside the loop, so threads that piled up and were released only at the end would
    // fail here.
    EXPECT_LE(machine.ThreadCount(), 2u) << "after program " << i;
  }
  const auto processes = machine.Processes();
  // 300 programs exceed the number of ended processes kept. The list then holds the most recent
  // ones, while the launch count still covers all 300.
  EXPECT_EQ(processes.size(), sim::Machine::kEndedProcessesKept);
  EXPECT_EQ(processes.back(), last);
  EXPECT_EQ(std::count(processes.begin(), processes.end(), first), 0);
  EXPECT_EQ(first->ExitCode(), 7u) << "a forgotten process still answers through what holds it";
  EXPECT_EQ(machine.Launches().back().first, "C:\\Windows\\System32\\short299.exe");
  EXPECT_EQ(machine.LaunchCount(), 300u);
}

TEST(MachineScaleTest, EndingAProcessEndsItsStartedThreads) {
  sim::Machine machine;
  // The main thread and the one it starts both block on an event that nobody sets, so neither can
  // finish by itself. Closing the thread handle does not end the thread.
  auto process = machine.StartProcess({}, [] {
    HANDLE never = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    CloseHandle(CreateThread(nullptr, 0, WaitOn, never, 0, nullptr));
    return WaitOn(never);
  });
  machine.Settle();
  EXPECT_EQ(machine.ThreadCount(), 2u);
  machine.EndProcess(process, 5);
  EXPECT_EQ(process->ExitCode(), 5u);
  machine.StartProcess({}, [] { return DWORD{0}; });  // joins the ended ones
  machine.Settle();
  EXPECT_LE(machine.ThreadCount(), 1u);
}

}  // namespace
