// machine.ini as text: what a person's editor may leave in it is read, and bytes that are not
// text are refused by their offset instead of being shown.
#include <gtest/gtest.h>

#include <string>

#include "sim/profiles/ini.h"

namespace {

TEST(MachineIni, TextInUtf8IsReadAndOtherBytesAreRefusedByOffset) {
  struct Case {
    const char* what;
    std::string text;
    const char* error;  // null: read
  } cases[] = {
      {"letters past ASCII", "[os]\nname = Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x92\xBB\n", nullptr},
      {"a byte-order mark, tabs and CR LF", "\xEF\xBB\xBF[os]\r\nname\t=\tx\r\n", nullptr},
      {"an escape sequence", "[os]\nname = \x1B[2J\n",
       "machine.ini:2: byte 0x1B at offset 12 is a control character, not text"},
      {"a bell in a comment", "; \a\n[os]\n",
       "machine.ini:1: byte 0x07 at offset 2 is a control character"},
      {"DEL", "[os]\nname = a\x7F\n", "machine.ini:2: byte 0x7F at offset 13 is a control"},
      {"a C1 control in UTF-8", "[os]\nname = \xC2\x9B\x32J\n",
       "machine.ini:2: byte 0xC2 at offset 12 starts a control character"},
      {"a Latin-1 byte", "[os]\nname = Caf\xE9\n",
       "machine.ini:2: byte 0xE9 at offset 15 is not UTF-8 text"},
      {"a lone continuation byte", "[os]\n\x80\n", "machine.ini:2: byte 0x80 at offset 5"},
      {"an overlong slash", "[os]\nname = \xC0\xAF\n", "machine.ini:2: byte 0xC0 at offset 12"},
      {"an overlong three bytes", "[os]\nname = \xE0\x80\xAF\n",
       "machine.ini:2: byte 0xE0 at offset 12"},
      {"a surrogate", "[os]\nname = \xED\xA0\x80\n", "machine.ini:2: byte 0xED at offset 12"},
      {"past U+10FFFF", "[os]\nname = \xF4\x90\x80\x80\n", "machine.ini:2: byte 0xF4 at offset 12"},
      {"cut at the end", "[os]\nname = \xE2\x82", "machine.ini:2: byte 0xE2 at offset 12"},
      {"counted from the file's start, mark included", "\xEF\xBB\xBF[os]\n\x1B\n",
       "machine.ini:2: byte 0x1B at offset 8 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sim::Ini ini;
    std::string error;
    const bool read = ini.Parse(c.text, error);
    if (c.error == nullptr) {
      EXPECT_TRUE(read) << error;
      continue;
    }
    EXPECT_FALSE(read);
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    for (const char ch : error) {
      const auto b = static_cast<unsigned char>(ch);
      EXPECT_TRUE(b >= 0x20 && b < 0x7F) << "the message shows a byte that is not ASCII text";
    }
  }
}

}  // namespace
