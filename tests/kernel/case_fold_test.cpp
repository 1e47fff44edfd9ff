// Names compared without case and text put in lower case as Windows does: one UTF-16 unit at a
// time through Windows' own table, never by a locale and never one character to several.
#include "sim/kernel/case_fold.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(CaseFold, NamesMatchOnlyAsWindowsMatchesThem) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"SOFTWARE\\Varnel", "software\\VARNEL", true},
      {"C:\\Programme\\Ärger\\", "c:\\programme\\ärger\\", true},  // beyond ASCII
      {"ΣΊΣΥΦΟΣ", "σίσυφοσ", true},
      {"Кириллица", "КИРИЛЛИЦА", true},
      {"Straße", "STRASSE", false},  // no character becomes two
      {"ı", "I", false},             // no Turkish rules: the dotless i has no capital here
      {"ς", "Σ", false},             // the final sigma is a letter of its own
      {"\xE2\x84\xAA", "k", false},  // the Kelvin sign is not a K
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8", false},  // outside the BMP: as it is
      {"ab\xFF", "AB\xFF", true},                       // a stray byte matches itself
      {"ab\xFF", "ab\xFE", false},
      {"abc", "ab", false},
      {"xɐ", "XⱯ", true},  // two bytes and three: the same unit once folded
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(sim::FoldedEquals(c.a, c.b), c.equal);
    EXPECT_EQ(sim::FoldName(c.a) == sim::FoldName(c.b), c.equal);
    if (c.equal) {
      EXPECT_EQ(sim::FoldedHash(c.a), sim::FoldedHash(c.b));
    }
  }
}

TEST(CaseFold, NamesOrderAsTheirUpperCaseUnits) {
  // Upper case puts "_" (0x5F) after the letters, and "Ä" (0xC4) after "Z".
  EXPECT_LT(sim::CompareFolded("zeta", "_alpha"), 0);
  EXPECT_LT(sim::CompareFolded("Zeta", "ärger"), 0);
  EXPECT_LT(sim::CompareFolded("ab", "ABC"), 0);
  EXPECT_EQ(sim::CompareFolded("Ärger", "äRGER"), 0);
  EXPECT_LT(sim::CompareFolded("arZ", "ARä"), 0);  // ASCII first, then a unit beyond it
  EXPECT_GT(sim::CompareFolded("arä", "ARZ"), 0);
  EXPECT_LT(sim::CompareFolded("ControlSet001", "CONTROLSET002"), 0);
  EXPECT_EQ(sim::CompareFolded("SOFTWARE\\Wow6432Node\\Ärger", "software\\WOW6432NODE\\äRGER"), 0);
  // Every pair of ASCII units, inside the first eight bytes and after them, orders as the units
  // do once folded.
  for (int c = 1; c < 0x80; ++c) {
    for (int d = 1; d < 0x80; ++d) {
      const int u = sim::FoldUnit(static_cast<char16_t>(c));
      const int v = sim::FoldUnit(static_cast<char16_t>(d));
      const int expected = (u > v) - (u < v);
      for (const std::size_t at : {std::size_t{5}, std::size_t{11}}) {
        std::string x = "sOftWare\\Varnel";
        std::string y = "SoFTwARE\\vARNEL";
        x[at] = static_cast<char>(c);
        y[at] = static_cast<char>(d);
        ASSERT_EQ(sim::CompareFolded(x, y), expected) << c << " " << d << " at " << at;
      }
    }
  }
  // Units, not code points: a character beyond the BMP (high surrogate D800..) comes before
  // U+FF21.
  EXPECT_LT(sim::CompareFolded("\xF0\x90\x90\x80", "\xEF\xBC\xA1"), 0);
}

TEST(CaseFold, LowerCaseIsTheSameTableReadTheOtherWay) {
  EXPECT_EQ(sim::LowerText("C:\\PROGRAMME\\ÄRGER ΣΟΦΙΑ\\"), "c:\\programme\\ärger σοφια\\");
  EXPECT_EQ(sim::LowerText("STRASSE ẞ"), "strasse ẞ");  // the capital sharp s stays
  EXPECT_EQ(sim::LowerText("Ⱥ"), "ⱥ");                  // two bytes become three
  for (char16_t unit = 1; unit != 0; ++unit) {
    const char16_t upper = sim::FoldUnit(unit);
    if (upper != unit) {
      EXPECT_EQ(sim::LowerUnit(upper), unit) << static_cast<int>(unit);
    }
  }
}

}  // namespace
