// Case mapping as the system does it: one UTF-16 unit at a time, without a locale's rules, and
// the buffer-size rules of a text whose length in bytes may change.
#include <string>

#include "tests/conformance/platform.h"
#include "win/text.h"

namespace conformance {
namespace {

using namespace win;

using TextTest = ConformanceTest;

std::string Map(DWORD flags, const std::string& text) {
  char out[256] = {};
  const int length =
      LCMapStringEx(LOCALE_NAME_INVARIANT, flags, text.data(), static_cast<int>(text.size()), out,
                    sizeof out, nullptr, nullptr, 0);
  return length > 0 ? std::string(out, static_cast<std::size_t>(length)) : "<failed>";
}

TEST_F(TextTest, LowerCaseReachesBeyondAsciiOneUnitAtATime) {
  struct Case {
    const char* text;
    const char* lower;
  } cases[] = {
      {"C:\\Program Files\\Brannock\\", "c:\\program files\\brannock\\"},
      {"C:\\PROGRAMME\\\xC3\x84RGER\\", "c:\\programme\\\xC3\xA4rger\\"},  // ÄRGER
      {"\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x99\xCE\x91", "\xCF\x83\xCE\xBF\xCF\x86\xCE\xB9\xCE\xB1"},
      {"\xD0\x9A\xD0\x98\xD0\xA0", "\xD0\xBA\xD0\xB8\xD1\x80"},  // КИР
      {"\xC8\xBA", "\xE2\xB1\xA5"},                        // Ⱥ to ⱥ: two bytes become three
      {"STRASSE 1\xE2\x82\xAC", "strasse 1\xE2\x82\xAC"},  // the euro sign has no case
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Map(LCMAP_LOWERCASE, c.text), c.lower);
    EXPECT_EQ(Map(LCMAP_UPPERCASE, c.lower), Map(LCMAP_UPPERCASE, c.text));
  }
}

TEST_F(TextTest, TheSizeIsAskedForInBytesAndAShortBufferGetsNothing) {
  const char* text = "\xC8\xBA\xC8\xBA";  // ȺȺ: 4 bytes, 6 in lower case, 7 with the terminator
  EXPECT_EQ(LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, text, -1, nullptr, 0, nullptr,
                          nullptr, 0),
            7);
  char small[6] = {};
  SetLastError(0);
  EXPECT_EQ(LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, text, -1, small, sizeof small,
                          nullptr, nullptr, 0),
            0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  char room[8] = {};
  ASSERT_EQ(
      LCMapStringEx(nullptr, LCMAP_LOWERCASE, text, -1, room, sizeof room, nullptr, nullptr, 0), 7);
  EXPECT_EQ(std::string(room), "\xE2\xB1\xA5\xE2\xB1\xA5");
}

TEST_F(TextTest, BadArgumentsAreRefusedWithTheirError) {
  char out[16] = {};
  struct Case {
    const char* name;
    DWORD flags;
    const char* source;
    int length;
    DWORD error;
  } cases[] = {
      {"both cases", LCMAP_LOWERCASE | LCMAP_UPPERCASE, "A", 1, ERROR_INVALID_FLAGS},
      {"no flag", 0, "A", 1, ERROR_INVALID_FLAGS},
      {"no source", LCMAP_LOWERCASE, nullptr, 1, ERROR_INVALID_PARAMETER},
      {"empty source", LCMAP_LOWERCASE, "A", 0, ERROR_INVALID_PARAMETER},
      {"not UTF-8", LCMAP_LOWERCASE, "A\xFF", 2, ERROR_NO_UNICODE_TRANSLATION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetLastError(0);
    EXPECT_EQ(LCMapStringEx(LOCALE_NAME_INVARIANT, c.flags, c.source, c.length, out, sizeof out,
                            nullptr, nullptr, 0),
              0);
    EXPECT_EQ(GetLastError(), c.error);
  }
}

}  // namespace
}  // namespace conformance
