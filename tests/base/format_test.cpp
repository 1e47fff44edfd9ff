// The text helpers every layer shares: printf-style formatting into a string and hexadecimal
// numbers in each form their callers print.
#include "base/format.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <string>

namespace {

using base::Hex;
using base::HexCase;

__attribute__((format(printf, 1, 2))) std::string Formatted(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = base::FormatV(format, args);
  va_end(args);
  return text;
}

TEST(FormatTest, AFormatIsWrittenWholeHoweverLong) {
  const std::string longText(5000, 'x');
  EXPECT_EQ(Formatted("%s|%d|%s", "a", -7, longText.c_str()), "a|-7|" + longText);
  EXPECT_EQ(Formatted("%s", ""), "");
  EXPECT_EQ(Formatted("%c%c", 'a', '\0'), std::string("a\0", 2)) << "a zero inside is kept";
}

TEST(FormatTest, HexHasAtLeastTheDigitsAskedForInTheCaseAskedFor) {
  struct Case {
    std::uint64_t value;
    int digits;
    HexCase letters;
    const char* text;
  } cases[] = {
      {0x2A, 0, HexCase::Upper, "0x2A"},          // 0x%X
      {0xABCDEF, 0, HexCase::Lower, "0xabcdef"},  // 0x%x
      {0x12BC, 6, HexCase::Upper, "0x0012BC"},    // 0x%06X
      {0xBEEF, 8, HexCase::Upper, "0x0000BEEF"},  // 0x%08X
      {0xBEEF, 8, HexCase::Lower, "0x0000beef"},  // 0x%08x
      {0, 0, HexCase::Upper, "0x0"},
      {0, 8, HexCase::Lower, "0x00000000"},
      {0x123456789, 8, HexCase::Upper, "0x123456789"},  // more digits than asked for
      {0xFFFFFFFFFFFFFFFFull, 16, HexCase::Lower, "0xffffffffffffffff"},
      {0xFFFFFFFFu, 8, HexCase::Upper, "0xFFFFFFFF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Hex(c.value, c.digits, c.letters), c.text);
  }
}

}  // namespace
