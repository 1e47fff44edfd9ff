// The KELVORT string table: which numbers exist, the fixed texts, and the placeholders the
// product's code fills in.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "resources/kelvort.h"

namespace {

// These tests hold the string table to a written list of numbers, to exact texts and to the order
// of its printf placeholders. ListedNumbers expands the ranges into single numbers, and Text
// fetches one string and fails the running test if it is absent. Some tests go from the list to
// the table and others walk the table itself, so both a missing string and an unexpected one are
// noticed. A string that is added, removed or given a new placeholder therefore needs a matching
// change in the lists here. 2052 is 0x0804, Simplified Chinese as used in mainland China.
constexpr win::WORD kChinese = 2052;

// Both ends belong to the range, so {300, 325} stands for 26 numbers and {57344, 57344} for one.
struct Range {
  win::UINT first;
  win::UINT last;
};

// The numbers the product asks for.
constexpr Range kRanges[] = {
    {300, 325},     {400, 407},   {410, 412},   {420, 422},   {430, 437},   {440, 445},
    {450, 452},     {460, 468},   {470, 478},   {480, 487},   {490, 498},   {500, 502},
    {600, 604},     {606, 607},   {700, 701},   {720, 722},   {800, 805},   {807, 810},
    {850, 855},     {857, 868},   {900, 905},   {910, 917},   {920, 927},   {930, 947},
    {950, 992},     {1000, 1001}, {1006, 1035}, {1111, 1112}, {1200, 1205}, {2000, 2001},
    {57344, 57344},
};

std::set<win::UINT> ListedNumbers() {
  // A set drops duplicates, so ranges that overlapped would bring the size below the 261 expected
  // further down.
  std::set<win::UINT> numbers;
  for (const Range& range : kRanges) {
    for (win::UINT id = range.first; id <= range.last; ++id) {
      numbers.insert(id);
    }
  }
  return numbers;
}

std::string Text(win::UINT id) {
  std::string text;
  // EXPECT rather than ASSERT, because ASSERT can only be used in a function that returns void.
  // After a failed lookup the caller goes on with whatever text holds, which starts out empty.
  EXPECT_TRUE(win::FindString(KelvortResources(), id, kChinese, text)) << "string " << id;
  return text;
}

// The conversions of a printf format in order: "%d", "%02d", "%s", "%%", ... A '%' that does not
// start a conversion gives "%?".
std::vector<std::string> Placeholders(const std::string& format) {
  std::vector<std::string> found;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      continue;
    }
    // Flags are skipped first, then the width. In "%02d" the flag loop takes the 0, the width loop
    // takes the 2, and end stops on the d. Precision and length modifiers are not read, so "%.2f"
    // and "%ld" both give "%?".
    std::size_t end = i + 1;
    while (end < format.size() &&
           std::string_view("-+ #0").find(format[end]) != std::string::npos) {
      ++end;
    }
    while (end < format.size() && format[end] >= '0' && format[end] <= '9') {
      ++end;
    }
    if (end < format.size() && std::string_view("diuxXs%").find(format[end]) != std::string::npos) {
      found.push_back(format.substr(i, end - i + 1));
      // Continuing after the conversion character keeps the second '%' of "%%" from being read as
      // the start of another placeholder.
      i = end;
    } else {
      found.push_back("%?");
      // The loop's own increment then lands on the character that stopped the scan, so nothing
      // after a stray '%' is lost. In "5% a%d" the blank is skipped as a flag, the a ends the
      // attempt, and "%d" is still found.
      i = end - 1;
    }
  }
  return found;
}

bool IsValidUtf8(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Plain char may be signed. Without the cast, bytes from 0x80 up could be negative and the
    // range and shift tests would go wrong.
    const auto lead = static_cast<unsigned char>(text[i]);
    // The high bits of the lead byte give the length of the sequence. 电 is E7 94 B5, and 0xE7 >> 4
    // is 0xE, so three bytes belong together. A continuation byte in lead position matches no
    // pattern and gets 0.
    std::size_t length = lead < 0x80           ? 1
                         : (lead >> 5) == 0x6  ? 2
                         : (lead >> 4) == 0xE  ? 3
                         : (lead >> 3) == 0x1E ? 4
                                               : 0;
    // A sequence cut off by the end of the text is refused here, which also keeps text[i + k]
    // below within bounds.
    if (length == 0 || i + length > text.size()) {
      return false;
    }
    for (std::size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
        return false;
      }
    }
    i += length;
  }
  return true;
}

TEST(KelvortStrings, EveryListedNumberResolvesInSimplifiedChinese) {
  for (win::UINT id : ListedNumbers()) {
    std::string text;
    EXPECT_TRUE(win::FindString(KelvortResources(), id, kChinese, text)) << id;
    EXPECT_FALSE(text.empty()) << id;
    EXPECT_TRUE(IsValidUtf8(text)) << id;
  }
}

TEST(KelvortStrings, ThereAreExactly261StringsAllInSimplifiedChinese) {
  // The list, the count for Chinese and the size of the whole table must agree. As every listed
  // number resolves, equal counts leave no room for an unlisted string or one in another language.
  EXPECT_EQ(ListedNumbers().size(), 261u);
  EXPECT_EQ(win::CountStrings(KelvortResources(), kChinese), 261u);
  EXPECT_EQ(KelvortResources().Strings().size(), 261u);
}

TEST(KelvortStrings, NumbersBetweenTheRangesAreAbsent) {
  // Mostly numbers right beside a range, where an off-by-one slip would show: 408 follows 407, and
  // 57343 and 57345 enclose 57344.
  for (win::UINT id :
       {408u, 409u, 605u, 806u, 856u, 0u, 299u, 1002u, 1005u, 1036u, 2002u, 57343u, 57345u}) {
    std::string text = "untouched";
    EXPECT_FALSE(win::FindString(KelvortResources(), id, kChinese, text)) << id;
    EXPECT_EQ(text, "untouched");
  }
  const std::set<win::UINT> listed = ListedNumbers();
  // The sweep then covers the whole number space. ASSERT stops at the first hit, so a broken
  // lookup does not print thousands of failures.
  for (win::UINT id = 0; id <= win::STRING_ID_MAX; ++id) {
    if (listed.count(id) == 0) {
      std::string text;
      ASSERT_FALSE(win::FindString(KelvortResources(), id, kChinese, text)) << id;
    }
  }
}

TEST(KelvortStrings, OtherLanguagesFindNothing) {
  // Lookup must not fall back to a related language. 1028, 3076 and 4100 are other regional forms
  // of Chinese, and 0x0004 is Chinese without a region, yet none of them may reach the 2052
  // strings.
  for (win::WORD language : {win::WORD{0}, win::WORD{1033}, win::WORD{1028}, win::WORD{3076},
                             win::WORD{4100}, win::WORD{0x0004}}) {
    for (win::UINT id : ListedNumbers()) {
      std::string text;
      ASSERT_FALSE(win::FindString(KelvortResources(), id, language, text))
          << id << " in " << language;
    }
  }
}

TEST(KelvortStrings, FixedTextsAreExact) {
  // These are the raw formats, before printf runs, so a percent sign is written "%%". With 20 and
  // 80, string 432 reads "低于 20% 时开始充电，处于 80% 时停止充电。"
  const std::map<win::UINT, std::string> fixed = {
      {300, "启动Kelvo..."},
      {400, "Varnel 电池：\n剩余（%d%%）"},
      {402, "Varnel 电池：\n剩余 %d:%02d 小时（%d%%）"},
      {432, "低于 %d%% 时开始充电，处于 %d%% 时停止充电。"},
      {900, "%01d.%02dW"},
      {950, "%s（电源关闭）"},
      {974, "剩余（%d%%）"},
      {1028, "连接了 %dW 交流电源适配器。"},
      {1111, "Segoe UI"},
      {1112, "20"},
      {2000, "Kelvo"},
      {2001, "Varnel 硬件设置"},
      {57344, "Kelvo标尺"},
  };
  for (const auto& [id, text] : fixed) {
    EXPECT_EQ(Text(id), text) << id;
  }
}

TEST(KelvortStrings, PairsUnderTwoNumbersShareTheirText) {
  // A new wording for one number of a pair has to be given to the other as well.
  const std::pair<win::UINT, win::UINT> pairs[] = {{402, 403}, {405, 406},  {976, 977},
                                                   {979, 980}, {901, 902},  {903, 904},
                                                   {963, 964}, {1008, 1009}};
  for (const auto& [a, b] : pairs) {
    EXPECT_EQ(Text(a), Text(b)) << a << " and " << b;
  }
}

TEST(KelvortStrings, NoOtherTwoNumbersRepeatATextByMistake) {
  // Besides the pairs, only the hardware-settings title appears twice (menu and program title).
  const std::set<std::pair<win::UINT, win::UINT>> allowed = {{402, 403}, {405, 406},   {976, 977},
                                                             {979, 980}, {901, 902},   {903, 904},
                                                             {963, 964}, {1008, 1009}, {701, 2001}};
  std::map<std::string, win::UINT> firstWithText;
  for (const auto& [key, text] : KelvortResources().Strings()) {
    // emplace keeps the first number seen for a text, and later holders are compared with that
    // one. 403 meets 402 and passes as {402, 403}, while a third number with the same text would
    // form a pair that is not allowed. The allowed pairs have the lower number first, which fits a
    // walk in ascending order.
    const auto [it, inserted] = firstWithText.emplace(text, key.first);
    if (!inserted) {
      EXPECT_TRUE(allowed.count({it->second, key.first}) != 0)
          << key.first << " repeats the text of " << it->second << ": " << text;
    }
  }
}

TEST(KelvortStrings, FormatStringsKeepThePlaceholdersTheProductFills) {
  using P = std::vector<std::string>;
  const P percent = {"%d", "%%"};
  const P hoursMinutes = {"%d", "%02d"};
  // Order matters because printf takes its arguments by position. These four placeholders use
  // three arguments, since "%%" takes none: 3, 5 and 62 turn string 402 into "剩余 3:05 小时（62%）" on
  // its second line.
  const P hoursMinutesPercent = {"%d", "%02d", "%d", "%%"};
  const P minutesPercent = {"%d", "%d", "%%"};
  // The second number is padded to two digits because it stands after the decimal point: 7 and 5
  // give "7.05W" in string 900, where "%d" would give "7.5W".
  const P watts = {"%01d", "%02d"};
  const P wattHours = {"%d", "%02d"};
  const std::map<win::UINT, P> formats = {
      // Tooltip and the same without the battery prefix.
      {400, percent},
      {401, percent},
      {402, hoursMinutesPercent},
      {403, hoursMinutesPercent},
      {404, minutesPercent},
      {405, hoursMinutesPercent},
      {406, hoursMinutesPercent},
      {407, minutesPercent},
      {974, percent},
      {975, percent},
      {976, hoursMinutesPercent},
      {977, hoursMinutesPercent},
      {978, minutesPercent},
      {979, hoursMinutesPercent},
      {980, hoursMinutesPercent},
      {981, minutesPercent},
      // Thresholds: start and stop percentages.
      {432, {"%d", "%%", "%d", "%%"}},
      {433, percent},
      {434, percent},
      {1006, percent},
      {1007, percent},
      {916, percent},
      // Capacity and runtime estimates.
      {460, percent},
      {470, percent},
      {462, hoursMinutes},
      {472, hoursMinutes},
      {463, hoursMinutes},
      {473, hoursMinutes},
      {464, {"%d"}},
      {474, {"%d"}},
      {860, hoursMinutes},
      {861, {"%d"}},
      {862, hoursMinutes},
      {863, {"%d"}},
      {864, percent},
      {865, hoursMinutes},
      {915, {"%d"}},
      {1017, percent},
      {1019, hoursMinutes},
      {1020, hoursMinutes},
      {1008, {"%d"}},
      {1009, {"%d"}},
      // Energy and power.
      {900, watts},
      {1031, watts},
      {1015, wattHours},
      {1016, wattHours},
      {1028, {"%d"}},
      {1030, {"%d", "%d"}},
      {1034, {"%d"}},
      // Names filled in.
      {495, {"%s"}},
      {950, {"%s"}},
      {1032, {"%s"}},
      {1033, {"%s"}},
      {1035, {"%s"}},
  };
  // The table drives this loop, so a new string containing '%' fails until its placeholders are
  // entered above.
  for (const auto& [key, text] : KelvortResources().Strings()) {
    const auto expected = formats.find(key.first);
    if (expected == formats.end()) {
      EXPECT_EQ(text.find('%'), std::string::npos)
          << key.first << " is not filled by the product, so it must not hold '%': " << text;
    } else {
      EXPECT_EQ(Placeholders(text), expected->second) << key.first << ": " << text;
    }
  }
}

TEST(KelvortStrings, PercentagesUseFullWidthParentheses) {
  // 403, 406, 977 and 980 are left out, as they share their texts with 402, 405, 976 and 979.
  for (win::UINT id : {400u, 401u, 402u, 404u, 405u, 407u, 974u, 975u, 976u, 978u, 979u, 981u}) {
    const std::string text = Text(id);
    EXPECT_NE(text.find("（%d%%）"), std::string::npos) << id << ": " << text;
    EXPECT_EQ(text.find('('), std::string::npos) << id;
  }
}

TEST(KelvortStrings, TooltipsShowTheBatteryOnTheFirstLineAndTheStateOnTheSecond) {
  const std::string prefix = "Varnel 电池：\n";
  for (win::UINT id : {400u, 401u, 402u, 403u, 404u, 405u, 406u, 407u, 410u, 411u, 412u}) {
    const std::string text = Text(id);
    // rfind with position 0 can match only at the very start, which makes it a prefix test.
    EXPECT_EQ(text.rfind(prefix, 0), 0u) << id;
    // The prefix already holds one line break, so equal first and last positions mean there is no
    // other.
    EXPECT_EQ(text.find('\n'), text.rfind('\n')) << id << " has more than two lines";
    EXPECT_GT(text.size(), prefix.size()) << id;
  }
  // The status texts without the prefix follow the tooltip formats one for one.
  for (win::UINT k = 0; k < 8; ++k) {
    // The offset between the two groups is 574 throughout, so 402 must equal the prefix followed
    // by 976.
    EXPECT_EQ(Text(400 + k), prefix + Text(974 + k)) << 400 + k << " and " << 974 + k;
  }
}

TEST(KelvortStrings, StringsWithALineBreakHaveExactlyTwoLines) {
  for (const auto& [key, text] : KelvortResources().Strings()) {
    const std::size_t br = text.find('\n');
    if (br != std::string::npos) {
      EXPECT_EQ(text.find('\n', br + 1), std::string::npos) << key.first;
      // Neither line may be empty, so the break can be neither the first nor the last character.
      EXPECT_GT(br, 0u) << key.first;
      EXPECT_LT(br + 1, text.size()) << key.first;
    }
    EXPECT_EQ(text.find('\r'), std::string::npos) << key.first;
  }
}

TEST(KelvortStrings, RecommendationsCarryOneLinkPart) {
  for (win::UINT id = 480; id <= 487; ++id) {
    const std::string text = Text(id);
    const std::size_t open = text.find("<A>");
    const std::size_t close = text.find("</A>");
    // ASSERT, because the position checks below mean nothing when find returned npos.
    ASSERT_NE(open, std::string::npos) << id;
    ASSERT_NE(close, std::string::npos) << id;
    EXPECT_GT(open, 0u) << id << ": the recommendation comes before its link";
    // "<A>" is three characters long, so a closing tag at open + 3 would enclose nothing. The
    // check also puts the closing tag after the opening one.
    EXPECT_GT(close, open + 3) << id << ": empty link part";
    EXPECT_EQ(text.find("<A>", open + 1), std::string::npos) << id;
    EXPECT_EQ(text.find("</A>", close + 1), std::string::npos) << id;
  }
  // No other string has a link part.
  for (const auto& [key, text] : KelvortResources().Strings()) {
    if (key.first < 480 || key.first > 487) {
      // Barring every '<' is stricter than looking for "<A>" and also catches other or misspelt
      // tags.
      EXPECT_EQ(text.find('<'), std::string::npos) << key.first;
    }
  }
}

}  // namespace
