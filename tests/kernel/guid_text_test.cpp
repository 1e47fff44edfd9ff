// GUID text as the registry and the power schemes name things: 36 upper-case hex digits and
// dashes, every field padded to its width, read back in either case with or without braces.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "win/types.h"

namespace {

TEST(GuidText, FieldsArePaddedToTheirWidthInUpperCaseAndReadBack) {
  const struct {
    win::GUID guid;
    const char* text;
  } cases[] = {
      {{0x381B4222, 0xF694, 0x41F0, {0x96, 0x85, 0xFF, 0x5B, 0xB2, 0x60, 0xDF, 0x2E}},
       "381B4222-F694-41F0-9685-FF5BB260DF2E"},
      {{0x0000000A, 0x000B, 0x00C0, {0x0D, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0xF6}},
       "0000000A-000B-00C0-0D00-0102030405F6"},
      {{}, "00000000-0000-0000-0000-000000000000"},
      {{0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
       "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(win::GuidToString(c.guid), c.text);
    win::GUID back;
    ASSERT_TRUE(win::GuidFromString(c.text, back));
    EXPECT_EQ(back, c.guid);
    std::string braced = std::string("{") + c.text + "}";
    for (char& ch : braced) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    ASSERT_TRUE(win::GuidFromString(braced, back));
    EXPECT_EQ(back, c.guid);
  }
}

}  // namespace
