// Message boxes and the system's message texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sim/kernel/faults.h"
#include "sim/kernel/machine.h"
#include "sim/ui/ui.h"
#include "win/ui.h"

namespace {

using namespace win;

// Leaving inserts alone keeps a "%1" in the text as it stands, as the entry for error 193 expects.
// Without that flag the same text is refused with ERROR_INVALID_PARAMETER.
constexpr DWORD kSystemFlags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;

struct UiTest : ::testing::Test {
  sim::Machine machine;
  // Has to come after machine: members are built in declaration order and destroyed in reverse, so
  // the process starts on a finished machine and ends before it goes away. The last part of the
  // image path is what box records later show as the program.
  sim::ProcessScope scope{machine, [] {
                            sim::ProcessSpec startInfo;
                            startInfo.imagePath = "C:\\Tools\\Tool.exe";
                            return startInfo;
                          }()};
};

TEST_F(UiTest, SystemTextsAreWindowsOwnEndingWithALineBreak) {
  const struct {
    DWORD error;
    const char* text;
  } cases[] = {
      {0, "The operation completed successfully.\r\n"},
      {2, "The system cannot find the file specified.\r\n"},
      {5, "Access is denied.\r\n"},
      {126, "The specified module could not be found.\r\n"},
      {127, "The specified procedure could not be found.\r\n"},
      {193, "%1 is not a valid Win32 application.\r\n"},
      {1060, "The specified service does not exist as an installed service.\r\n"},
      {1168, "Element not found.\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    char* allocated = nullptr;
    // With ALLOCATE_BUFFER the buffer argument is really the address of a pointer, hence the cast.
    // The call stores a new buffer there, which the caller must release with LocalFree.
    const DWORD length = FormatMessage(kSystemFlags | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr,
                                       c.error, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                                       reinterpret_cast<char*>(&allocated), 0, nullptr);
    ASSERT_NE(allocated, nullptr);
    EXPECT_STREQ(allocated, c.text);
    // The length leaves out the terminating null: "Access is denied." plus the line break gives 17
    // + 2 = 19.
    EXPECT_EQ(length, std::strlen(c.text));
    EXPECT_EQ(LocalFree(allocated), nullptr);
    // SystemErrorText returns the same text with its closing line break cut off, so it has to be
    // added back to compare.
    EXPECT_EQ(SystemErrorText(c.error) + "\r\n", c.text);
  }
}

TEST_F(UiTest, FormatMessageFailsClearlyWithoutAText) {
  char buffer[16];
  char* allocated = nullptr;
  EXPECT_EQ(FormatMessage(kSystemFlags | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, 0x20000001, 0,
                          reinterpret_cast<char*>(&allocated), 0, nullptr),
            0u);
  EXPECT_EQ(GetLastError(), ERROR_MR_MID_NOT_FOUND);
  EXPECT_EQ(allocated, nullptr);
  EXPECT_TRUE(SystemErrorText(0x20000001).empty());

  // The text for 126 takes 42 characters with its line break, far more than the 16 bytes offered.
  // It is refused as a whole and returns 0.
  EXPECT_EQ(FormatMessage(kSystemFlags, nullptr, 126, 0, buffer, sizeof buffer, nullptr), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // The buffer is still too small here, yet the error is about the language, so the language is
  // checked before the size.
  EXPECT_EQ(FormatMessage(kSystemFlags, nullptr, 126, MAKELANGID(0x04, 0x02), buffer, sizeof buffer,
                          nullptr),
            0u);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_LANG_NOT_FOUND);
  // Inserts are never filled: asking for them is refused rather than read from nowhere.
  char large[128];
  EXPECT_EQ(
      FormatMessage(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 193, 0, large, sizeof large, nullptr), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(FormatMessage(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 5, 0, large, sizeof large, nullptr),
            19u);
  EXPECT_STREQ(large, "Access is denied.\r\n");
  // The width mask drops the closing line break, which leaves 19 - 2 = 17 characters.
  EXPECT_EQ(FormatMessage(kSystemFlags | FORMAT_MESSAGE_MAX_WIDTH_MASK, nullptr, 5, 0, large,
                          sizeof large, nullptr),
            17u);
}

TEST_F(UiTest, MessageBoxesAreRecordedAndAnsweredAsScripted) {
  std::vector<std::string> transcript;
  machine.ui().SetSink(
      [&](const sim::MessageBoxRecord& box) { transcript.push_back(sim::Ui::Describe(box)); });
  EXPECT_EQ(MessageBox(nullptr, "Saved.", "Tool", MB_OK | MB_ICONINFORMATION), IDOK);
  EXPECT_EQ(MessageBox(nullptr, "Really?", "Tool", MB_YESNO), IDYES);  // the first button
  // A queued answer replaces the default for one box. The next box is answered with its first
  // button again.
  machine.ui().QueueAnswer(IDNO);
  EXPECT_EQ(MessageBox(nullptr, "Really?", "Tool", MB_YESNO), IDNO);
  // A null caption becomes "Error", and the line break in the text is escaped in the transcript so
  // that each box stays on one line.
  EXPECT_EQ(MessageBox(nullptr, "a\r\nb", nullptr, MB_OK), IDOK);

  const auto boxes = machine.ui().MessageBoxes();
  ASSERT_EQ(boxes.size(), 4u);
  EXPECT_EQ(boxes[0].processId, scope.process().id);
  EXPECT_EQ(boxes[0].program, "Tool.exe");
  EXPECT_EQ(boxes[0].type, MB_OK | MB_ICONINFORMATION);
  EXPECT_EQ(boxes[3].caption, "Error");
  ASSERT_EQ(transcript.size(), 4u);
  EXPECT_EQ(transcript[2], "message box from Tool.exe: [Tool] \"Really?\" (Yes/No) -> No");
  EXPECT_EQ(transcript[3], "message box from Tool.exe: [Error] \"a\\r\\nb\" (OK) -> OK");

  // The failed box returns 0 and leaves no record, so the count below stays at 4.
  machine.faults().Inject("MessageBox", "Tool", ERROR_NOT_ENOUGH_MEMORY, 1);
  EXPECT_EQ(MessageBox(nullptr, "x", "Tool", MB_OK), 0);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(machine.ui().MessageBoxes().size(), 4u);
}

}  // namespace
