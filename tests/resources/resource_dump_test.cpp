// The listing a translator reviews.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "resources/kelvort.h"
#include "resources/resource_dump.h"

namespace {

// These tests write the resource table as text and search that text for the expected lines.
// Listing runs the dump into a string, and its sections argument selects the parts: the first flag
// stands for strings, the second for dialogs, and the default gives the full listing. The searches
// include tabs and line breaks, so a change to the layout of the dump needs a matching change
// here.
std::string Listing(const kelvort::DumpSections& sections = {}) {
  std::ostringstream out;
  kelvort::DumpResources(KelvortResources(), out, sections);
  return out.str();
}

std::size_t Lines(const std::string& text) {
  std::size_t count = 0;
  for (char c : text) {
    count += c == '\n' ? 1 : 0;
  }
  return count;
}

TEST(ResourceDump, QuotingKeepsEachTextOnOneLine) {
  // The right side is a raw string, so its backslashes are literal: a real line break goes in, and
  // a backslash with an n comes out.
  EXPECT_EQ(kelvort::QuoteText("a\nb\tc\"d\\e\rf"), R"("a\nb\tc\"d\\e\rf")");
  EXPECT_EQ(kelvort::QuoteText("剩余（%d%%）"), "\"剩余（%d%%）\"");
  EXPECT_EQ(kelvort::QuoteText(""), "\"\"");
}

TEST(ResourceDump, ListsEveryStringWithItsNumberOnItsOwnLine) {
  const std::string listing = Listing({true, false, false, false});
  // One heading and one line for each string. The sum works only because quoting leaves no real
  // line break inside a text.
  EXPECT_EQ(Lines(listing), 1u + 261u);
  for (const auto& [key, text] : KelvortResources().Strings()) {
    // The leading line break ties the number to the start of a line, so 402 cannot match inside a
    // longer number. The heading supplies that break for the first string.
    const std::string line = std::string("\n")
                                 .append(std::to_string(key.first))
                                 .append("\t2052\t")
                                 .append(kelvort::QuoteText(text))
                                 .append("\n");
    EXPECT_NE(listing.find(line), std::string::npos) << key.first;
  }
  // One line is written out by hand, so that an error in QuoteText cannot hide on both sides of
  // the comparison.
  EXPECT_NE(listing.find("\n402\t2052\t\"Varnel 电池：\\n剩余 %d:%02d 小时（%d%%）\"\n"),
            std::string::npos);
}

TEST(ResourceDump, ListsEveryDialogWithItsControls) {
  const std::string listing = Listing({false, true, false, false});
  EXPECT_EQ(listing.find("STRINGTABLE"), std::string::npos);
  for (const auto& [key, dialog] : KelvortResources().Dialogs()) {
    EXPECT_NE(listing.find("DIALOG " + std::to_string(key.first) + "\tlanguage 2052\n"),
              std::string::npos)
        << key.first;
    EXPECT_NE(listing.find("  title    " + kelvort::QuoteText(dialog.title) + "\n"),
              std::string::npos);
    for (const win::DialogControl& control : dialog.controls) {
      // The tabs on both sides make the quoted text fill its whole column.
      EXPECT_NE(
          listing.find(std::string("\t").append(kelvort::QuoteText(control.text)).append("\t")),
          std::string::npos)
          << key.first << "/" << control.id;
    }
  }
  EXPECT_NE(listing.find("  6\tdefault button\t\"是(&Y)\""), std::string::npos);
  // A dash takes the place of the number in this control's line.
  EXPECT_NE(listing.find("  -\ttext\t\"按“是”继续。\""), std::string::npos);
}

TEST(ResourceDump, FullListingHasVersionAndManifest) {
  const std::string listing = Listing();
  EXPECT_NE(listing.find("STRINGTABLE (261 strings)\n"), std::string::npos);
  EXPECT_NE(listing.find("VERSIONINFO\tlanguage 2052\n"), std::string::npos);
  EXPECT_NE(listing.find("    ProductName\t\"Kelvo\"\n"), std::string::npos);
  EXPECT_NE(listing.find("MANIFEST 2\tlanguage 1033\n"), std::string::npos);
  EXPECT_NE(listing.find("level=\"asInvoker\""), std::string::npos);
}

}  // namespace
