/*
 * Checks the text QUIVEL_LOG leaves in the log file: the stamp, the lines each level lets through,
 * the size limit, a failed open and writes from several threads. Lines are written inside a
 * simulated process and read back afterwards with Log(). Settings are read once per process, so a
 * test that needs other settings changes them before WriteInProcess. The simulated clock moves
 * only when advanced, which is why whole lines can be compared exactly.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "engine/quivel_logger.h"
#include "tests/service/service_test_util.h"

namespace {

using quivel_test::kLogPath;
using quivel_test::kSettingsKey;

class Logger : public quivel_test::QuivelMachine {
 protected:
  // Writes through a fresh process's logger (its settings are read once per process).
  void WriteInProcess(const std::function<void()>& body) {
    sim::ProcessSpec startInfo;
    startInfo.imagePath = quivel_test::kImagePath;
    machine.RunProcess(startInfo, [&] {
      body();
      return win::DWORD{0};
    });
  }
};

TEST_F(Logger, LevelZeroLinesCarryADateAndTimeToTheSecondAndEndInCrLf) {
  WriteInProcess([] {
    QUIVEL_LOG(0, "Start Quivel(Battery:%d)", 80);
    // A level 1 line is dropped at the default level, so only the line before it is expected.
    QUIVEL_LOG(1, "Set lockevent");
  });
  EXPECT_EQ(Log(), "2026/01/05 09:00:00: Start Quivel(Battery:80)\r\n");
}

TEST_F(Logger, LevelOneAddsDebugLinesAndMillisecondStamps) {
  machine.registry().SetDword(kSettingsKey, "LogLevel", 1);
  // 1234 ms after 09:00:00 gives the stamp 09:00:01.234. At log level 1 the level 0 line gets
  // milliseconds too.
  machine.Advance(sim::Ms(1234));
  WriteInProcess([] {
    QUIVEL_LOG(1, "Monitor count: %d", 2);
    QUIVEL_LOG(0, "Battery remaining percentage reduced more than 5%%.");
  });
  EXPECT_EQ(Log(),
            "2026/01/05 09:00:01.234: Monitor count: 2\r\n"
            "2026/01/05 09:00:01.234: Battery remaining percentage reduced more than 5%.\r\n");
}

TEST_F(Logger, DisabledLogCreatesNoFile) {
  machine.registry().SetDword(kSettingsKey, "LogEnabled", 0);
  WriteInProcess([] { QUIVEL_LOG(0, "Quivel service was installed"); });
  EXPECT_FALSE(machine.files().Exists(kLogPath));
}

TEST_F(Logger, LogSettingsAreReadOncePerProcess) {
  WriteInProcess([&] {
    QUIVEL_LOG(0, "first");
    // Both changes come after the first line, when this process has already read its settings:
    // "hidden" stays out and "second" still gets in. The next process finds logging disabled, so
    // "third" is missing.
    machine.registry().SetDword(kSettingsKey, "LogLevel", 1);
    QUIVEL_LOG(1, "hidden");
    machine.registry().SetDword(kSettingsKey, "LogEnabled", 0);
    QUIVEL_LOG(0, "second");
  });
  WriteInProcess([] { QUIVEL_LOG(0, "third"); });
  EXPECT_EQ(Log(),
            "2026/01/05 09:00:00: first\r\n"
            "2026/01/05 09:00:00: second\r\n");
}

TEST_F(Logger, AFileOverOneMebibyteStartsAgainAndOneOfExactlyThatSizeGrows) {
  // The size is checked before the write and only a larger file is restarted. At 1,048,576 bytes
  // the line is appended and the file grows past the limit; at 1,048,577 the old content is gone.
  const std::string exact(1'048'576, 'x');  // exactly 1 MiB
  ASSERT_TRUE(machine.files().WriteFile(kLogPath, exact));
  WriteInProcess([] { QUIVEL_LOG(0, "appended"); });
  EXPECT_EQ(Log(), exact + "2026/01/05 09:00:00: appended\r\n");

  ASSERT_TRUE(machine.files().WriteFile(kLogPath, exact + "y"));
  WriteInProcess([] { QUIVEL_LOG(0, "restarted"); });
  EXPECT_EQ(Log(), "2026/01/05 09:00:00: restarted\r\n");
}

TEST_F(Logger, ALogThatCannotBeOpenedLosesTheLineQuietly) {
  // Only one open fails. The lost line is not kept for later, and the next line opens the file
  // again.
  machine.faults().Inject("CreateFile", "KLVQUIV.log", win::ERROR_SHARING_VIOLATION, 1);
  WriteInProcess([] {
    QUIVEL_LOG(0, "lost");
    QUIVEL_LOG(0, "kept");
  });
  EXPECT_EQ(Log(), "2026/01/05 09:00:00: kept\r\n");
}

TEST_F(Logger, LinesFromSeveralThreadsNeverMix) {
  constexpr int kThreads = 4;
  constexpr int kLines = 25;
  WriteInProcess([&] {
    std::vector<win::ScopedHandle> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back(win::CreateThread(
          nullptr, 0,
          [](void* p) -> win::DWORD {
            const int id = static_cast<int>(reinterpret_cast<std::intptr_t>(p));
            for (int i = 0; i < kLines; ++i) QUIVEL_LOG(0, "thread %d line %d", id, i);
            return 0;
          },
          reinterpret_cast<void*>(static_cast<std::intptr_t>(t)), 0, nullptr));
    }
    // The threads must end before the process body returns, or the log could be read with lines
    // missing.
    for (auto& t : threads) win::WaitForSingleObject(t.Get(), win::INFINITE);
  });
  const std::string log = Log();
  const std::regex line("2026/01/05 09:00:00: thread [0-3] line [0-9]+\r\n");
  std::size_t lines = 0;
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) ++lines;
  EXPECT_EQ(lines, static_cast<std::size_t>(kThreads * kLines));
  // The count of 4 x 25 = 100 whole lines would not notice stray fragments between them; removing
  // those lines must leave nothing.
  EXPECT_EQ(std::regex_replace(log, line, ""), "");
}

}  // namespace
