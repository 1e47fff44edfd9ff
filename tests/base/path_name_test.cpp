// The file name and the folder of a path, as Windows reads both separators.
#include "base/path_name.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(PathNameTest, TheFileNameFollowsTheLastSeparatorOfEitherKind) {
  struct Case {
    const char* path;
    const char* fileName;
    const char* folder;
  } cases[] = {
      {"notepad.exe", "notepad.exe", ""},
      {"C:\\Windows\\notepad.exe", "notepad.exe", "C:\\Windows"},
      {"C:/Windows/notepad.exe", "notepad.exe", "C:/Windows"},
      {"C:\\Program Files/Varnel\\Kelvo.exe", "Kelvo.exe", "C:\\Program Files/Varnel"},
      {"C:\\Windows\\", "", "C:\\Windows"},
      {"\\notepad.exe", "notepad.exe", ""},
      // Quotes are the caller's to take away: they are part of the name here.
      {"\"C:\\Program Files\\Lullstop.exe\"", "Lullstop.exe\"", "\"C:\\Program Files"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(base::FileNameOf(c.path), c.fileName);
    EXPECT_EQ(base::FolderOf(c.path), c.folder);
    EXPECT_EQ(std::string(c.path).substr(0, base::FileNameStart(c.path)) + c.fileName, c.path);
  }
}

}  // namespace
