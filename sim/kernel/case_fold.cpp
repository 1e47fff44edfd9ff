// Windows' case pairs: the upper and lower case of each UTF-16 unit that has one, as Windows'
// own table holds them (Unicode's simple case mappings that go both ways: a letter and its
// capital, each the other's), and the folds over them.
#include "sim/kernel/case_fold.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <iterator>

namespace sim {

namespace {

// Units first to last, every `step`-th one, map to themselves plus `delta`.
struct CaseRange {
  // The tables are searched by this field, so it must itself be a unit that maps; the stepping is
  // counted from it.
  char16_t first;
  // Inclusive, and equal to `first` for a range that holds a single unit.
  char16_t last;
  // Wider than a unit because it is signed and reaches beyond 16 signed bits: 42319 takes 0x025C
  // to 0xA7AB, and -42319 leads back.
  std::int32_t delta;
  // Never 0, since Map divides by it. A step of 2 serves the alphabets where capitals and small
  // letters alternate, so that the units in between stay as they are.
  std::uint8_t step;
};

// Small letter to capital. Map's binary search needs the rows in ascending order of `first` and
// without overlap. In {0x0101, 0x012F, -1, 2} the unit 0x0103 becomes 0x0102, while 0x0102, one
// off the step, is already a capital and stays. A unit without a row folds to itself: 0x03C2 has
// none, so it does not compare equal to 0x03A3, though 0x03C3 does.
constexpr CaseRange kUpper[] = {
    {0x0061, 0x007A, -32, 1},    {0x00E0, 0x00F6, -32, 1},    {0x00F8, 0x00FE, -32, 1},
    {0x00FF, 0x00FF, 121, 1},    {0x0101, 0x012F, -1, 2},     {0x0133, 0x0137, -1, 2},
    {0x013A, 0x0148, -1, 2},     {0x014B, 0x0177, -1, 2},     {0x017A, 0x017E, -1, 2},
    {0x0180, 0x0180, 195, 1},    {0x0183, 0x0185, -1, 2},     {0x0188, 0x0188, -1, 1},
    {0x018C, 0x018C, -1, 1},     {0x0192, 0x0192, -1, 1},     {0x0195, 0x0195, 97, 1},
    {0x0199, 0x0199, -1, 1},     {0x019A, 0x019A, 163, 1},    {0x019E, 0x019E, 130, 1},
    {0x01A1, 0x01A5, -1, 2},     {0x01A8, 0x01A8, -1, 1},     {0x01AD, 0x01AD, -1, 1},
    {0x01B0, 0x01B0, -1, 1},     {0x01B4, 0x01B6, -1, 2},     {0x01B9, 0x01B9, -1, 1},
    {0x01BD, 0x01BD, -1, 1},     {0x01BF, 0x01BF, 56, 1},     {0x01C6, 0x01C6, -2, 1},
    {0x01C9, 0x01C9, -2, 1},     {0x01CC, 0x01CC, -2, 1},     {0x01CE, 0x01DC, -1, 2},
    {0x01DD, 0x01DD, -79, 1},    {0x01DF, 0x01EF, -1, 2},     {0x01F3, 0x01F3, -2, 1},
    {0x01F5, 0x01F5, -1, 1},     {0x01F9, 0x021F, -1, 2},     {0x0223, 0x0233, -1, 2},
    {0x023C, 0x023C, -1, 1},     {0x023F, 0x0240, 10815, 1},  {0x0242, 0x0242, -1, 1},
    {0x0247, 0x024F, -1, 2},     {0x0250, 0x0250, 10783, 1},  {0x0251, 0x0251, 10780, 1},
    {0x0252, 0x0252, 10782, 1},  {0x0253, 0x0253, -210, 1},   {0x0254, 0x0254, -206, 1},
    {0x0256, 0x0257, -205, 1},   {0x0259, 0x0259, -202, 1},   {0x025B, 0x025B, -203, 1},
    {0x025C, 0x025C, 42319, 1},  {0x0260, 0x0260, -205, 1},   {0x0261, 0x0261, 42315, 1},
    {0x0263, 0x0263, -207, 1},   {0x0265, 0x0265, 42280, 1},  {0x0266, 0x0266, 42308, 1},
    {0x0268, 0x0268, -209, 1},   {0x0269, 0x0269, -211, 1},   {0x026A, 0x026A, 42308, 1},
    {0x026B, 0x026B, 10743, 1},  {0x026C, 0x026C, 42305, 1},  {0x026F, 0x026F, -211, 1},
    {0x0271, 0x0271, 10749, 1},  {0x0272, 0x0272, -213, 1},   {0x0275, 0x0275, -214, 1},
    {0x027D, 0x027D, 10727, 1},  {0x0280, 0x0280, -218, 1},   {0x0282, 0x0282, 42307, 1},
    {0x0283, 0x0283, -218, 1},   {0x0287, 0x0287, 42282, 1},  {0x0288, 0x0288, -218, 1},
    {0x0289, 0x0289, -69, 1},    {0x028A, 0x028B, -217, 1},   {0x028C, 0x028C, -71, 1},
    {0x0292, 0x0292, -219, 1},   {0x029D, 0x029D, 42261, 1},  {0x029E, 0x029E, 42258, 1},
    {0x0371, 0x0373, -1, 2},     {0x0377, 0x0377, -1, 1},     {0x037B, 0x037D, 130, 1},
    {0x03AC, 0x03AC, -38, 1},    {0x03AD, 0x03AF, -37, 1},    {0x03B1, 0x03C1, -32, 1},
    {0x03C3, 0x03CB, -32, 1},    {0x03CC, 0x03CC, -64, 1},    {0x03CD, 0x03CE, -63, 1},
    {0x03D7, 0x03D7, -8, 1},     {0x03D9, 0x03EF, -1, 2},     {0x03F2, 0x03F2, 7, 1},
    {0x03F3, 0x03F3, -116, 1},   {0x03F8, 0x03F8, -1, 1},     {0x03FB, 0x03FB, -1, 1},
    {0x0430, 0x044F, -32, 1},    {0x0450, 0x045F, -80, 1},    {0x0461, 0x0481, -1, 2},
    {0x048B, 0x04BF, -1, 2},     {0x04C2, 0x04CE, -1, 2},     {0x04CF, 0x04CF, -15, 1},
    {0x04D1, 0x052F, -1, 2},     {0x0561, 0x0586, -48, 1},    {0x10D0, 0x10FA, 3008, 1},
    {0x10FD, 0x10FF, 3008, 1},   {0x13F8, 0x13FD, -8, 1},     {0x1D79, 0x1D79, 35332, 1},
    {0x1D7D, 0x1D7D, 3814, 1},   {0x1D8E, 0x1D8E, 35384, 1},  {0x1E01, 0x1E95, -1, 2},
    {0x1EA1, 0x1EFF, -1, 2},     {0x1F00, 0x1F07, 8, 1},      {0x1F10, 0x1F15, 8, 1},
    {0x1F20, 0x1F27, 8, 1},      {0x1F30, 0x1F37, 8, 1},      {0x1F40, 0x1F45, 8, 1},
    {0x1F51, 0x1F57, 8, 2},      {0x1F60, 0x1F67, 8, 1},      {0x1F70, 0x1F71, 74, 1},
    {0x1F72, 0x1F75, 86, 1},     {0x1F76, 0x1F77, 100, 1},    {0x1F78, 0x1F79, 128, 1},
    {0x1F7A, 0x1F7B, 112, 1},    {0x1F7C, 0x1F7D, 126, 1},    {0x1F80, 0x1F87, 8, 1},
    {0x1F90, 0x1F97, 8, 1},      {0x1FA0, 0x1FA7, 8, 1},      {0x1FB0, 0x1FB1, 8, 1},
    {0x1FB3, 0x1FB3, 9, 1},      {0x1FC3, 0x1FC3, 9, 1},      {0x1FD0, 0x1FD1, 8, 1},
    {0x1FE0, 0x1FE1, 8, 1},      {0x1FE5, 0x1FE5, 7, 1},      {0x1FF3, 0x1FF3, 9, 1},
    {0x214E, 0x214E, -28, 1},    {0x2170, 0x217F, -16, 1},    {0x2184, 0x2184, -1, 1},
    {0x24D0, 0x24E9, -26, 1},    {0x2C30, 0x2C5F, -48, 1},    {0x2C61, 0x2C61, -1, 1},
    {0x2C65, 0x2C65, -10795, 1}, {0x2C66, 0x2C66, -10792, 1}, {0x2C68, 0x2C6C, -1, 2},
    {0x2C73, 0x2C73, -1, 1},     {0x2C76, 0x2C76, -1, 1},     {0x2C81, 0x2CE3, -1, 2},
    {0x2CEC, 0x2CEE, -1, 2},     {0x2CF3, 0x2CF3, -1, 1},     {0x2D00, 0x2D25, -7264, 1},
    {0x2D27, 0x2D27, -7264, 1},  {0x2D2D, 0x2D2D, -7264, 1},  {0xA641, 0xA66D, -1, 2},
    {0xA681, 0xA69B, -1, 2},     {0xA723, 0xA72F, -1, 2},     {0xA733, 0xA76F, -1, 2},
    {0xA77A, 0xA77C, -1, 2},     {0xA77F, 0xA787, -1, 2},     {0xA78C, 0xA78C, -1, 1},
    {0xA791, 0xA793, -1, 2},     {0xA794, 0xA794, 48, 1},     {0xA797, 0xA7A9, -1, 2},
    {0xA7B5, 0xA7C3, -1, 2},     {0xA7C8, 0xA7CA, -1, 2},     {0xA7D1, 0xA7D1, -1, 1},
    {0xA7D7, 0xA7D9, -1, 2},     {0xA7F6, 0xA7F6, -1, 1},     {0xAB53, 0xAB53, -928, 1},
    {0xAB70, 0xABBF, -38864, 1}, {0xFF41, 0xFF5A, -32, 1},
};

// Capital to small letter, under the same ordering rule as kUpper and holding its pairs in
// reverse: 0x0178 - 121 gives 0x00FF here, and 0x00FF + 121 gives 0x0178 there. A pair changed in
// one table has to be changed in the other, or folding and lowering no longer agree about it.
constexpr CaseRange kLower[] = {
    {0x0041, 0x005A, 32, 1},     {0x00C0, 0x00D6, 32, 1},     {0x00D8, 0x00DE, 32, 1},
    {0x0100, 0x012E, 1, 2},      {0x0132, 0x0136, 1, 2},      {0x0139, 0x0147, 1, 2},
    {0x014A, 0x0176, 1, 2},      {0x0178, 0x0178, -121, 1},   {0x0179, 0x017D, 1, 2},
    {0x0181, 0x0181, 210, 1},    {0x0182, 0x0184, 1, 2},      {0x0186, 0x0186, 206, 1},
    {0x0187, 0x0187, 1, 1},      {0x0189, 0x018A, 205, 1},    {0x018B, 0x018B, 1, 1},
    {0x018E, 0x018E, 79, 1},     {0x018F, 0x018F, 202, 1},    {0x0190, 0x0190, 203, 1},
    {0x0191, 0x0191, 1, 1},      {0x0193, 0x0193, 205, 1},    {0x0194, 0x0194, 207, 1},
    {0x0196, 0x0196, 211, 1},    {0x0197, 0x0197, 209, 1},    {0x0198, 0x0198, 1, 1},
    {0x019C, 0x019C, 211, 1},    {0x019D, 0x019D, 213, 1},    {0x019F, 0x019F, 214, 1},
    {0x01A0, 0x01A4, 1, 2},      {0x01A6, 0x01A6, 218, 1},    {0x01A7, 0x01A7, 1, 1},
    {0x01A9, 0x01A9, 218, 1},    {0x01AC, 0x01AC, 1, 1},      {0x01AE, 0x01AE, 218, 1},
    {0x01AF, 0x01AF, 1, 1},      {0x01B1, 0x01B2, 217, 1},    {0x01B3, 0x01B5, 1, 2},
    {0x01B7, 0x01B7, 219, 1},    {0x01B8, 0x01B8, 1, 1},      {0x01BC, 0x01BC, 1, 1},
    {0x01C4, 0x01C4, 2, 1},      {0x01C7, 0x01C7, 2, 1},      {0x01CA, 0x01CA, 2, 1},
    {0x01CD, 0x01DB, 1, 2},      {0x01DE, 0x01EE, 1, 2},      {0x01F1, 0x01F1, 2, 1},
    {0x01F4, 0x01F4, 1, 1},      {0x01F6, 0x01F6, -97, 1},    {0x01F7, 0x01F7, -56, 1},
    {0x01F8, 0x021E, 1, 2},      {0x0220, 0x0220, -130, 1},   {0x0222, 0x0232, 1, 2},
    {0x023A, 0x023A, 10795, 1},  {0x023B, 0x023B, 1, 1},      {0x023D, 0x023D, -163, 1},
    {0x023E, 0x023E, 10792, 1},  {0x0241, 0x0241, 1, 1},      {0x0243, 0x0243, -195, 1},
    {0x0244, 0x0244, 69, 1},     {0x0245, 0x0245, 71, 1},     {0x0246, 0x024E, 1, 2},
    {0x0370, 0x0372, 1, 2},      {0x0376, 0x0376, 1, 1},      {0x037F, 0x037F, 116, 1},
    {0x0386, 0x0386, 38, 1},     {0x0388, 0x038A, 37, 1},     {0x038C, 0x038C, 64, 1},
    {0x038E, 0x038F, 63, 1},     {0x0391, 0x03A1, 32, 1},     {0x03A3, 0x03AB, 32, 1},
    {0x03CF, 0x03CF, 8, 1},      {0x03D8, 0x03EE, 1, 2},      {0x03F7, 0x03F7, 1, 1},
    {0x03F9, 0x03F9, -7, 1},     {0x03FA, 0x03FA, 1, 1},      {0x03FD, 0x03FF, -130, 1},
    {0x0400, 0x040F, 80, 1},     {0x0410, 0x042F, 32, 1},     {0x0460, 0x0480, 1, 2},
    {0x048A, 0x04BE, 1, 2},      {0x04C0, 0x04C0, 15, 1},     {0x04C1, 0x04CD, 1, 2},
    {0x04D0, 0x052E, 1, 2},      {0x0531, 0x0556, 48, 1},     {0x10A0, 0x10C5, 7264, 1},
    {0x10C7, 0x10C7, 7264, 1},   {0x10CD, 0x10CD, 7264, 1},   {0x13A0, 0x13EF, 38864, 1},
    {0x13F0, 0x13F5, 8, 1},      {0x1C90, 0x1CBA, -3008, 1},  {0x1CBD, 0x1CBF, -3008, 1},
    {0x1E00, 0x1E94, 1, 2},      {0x1EA0, 0x1EFE, 1, 2},      {0x1F08, 0x1F0F, -8, 1},
    {0x1F18, 0x1F1D, -8, 1},     {0x1F28, 0x1F2F, -8, 1},     {0x1F38, 0x1F3F, -8, 1},
    {0x1F48, 0x1F4D, -8, 1},     {0x1F59, 0x1F5F, -8, 2},     {0x1F68, 0x1F6F, -8, 1},
    {0x1F88, 0x1F8F, -8, 1},     {0x1F98, 0x1F9F, -8, 1},     {0x1FA8, 0x1FAF, -8, 1},
    {0x1FB8, 0x1FB9, -8, 1},     {0x1FBA, 0x1FBB, -74, 1},    {0x1FBC, 0x1FBC, -9, 1},
    {0x1FC8, 0x1FCB, -86, 1},    {0x1FCC, 0x1FCC, -9, 1},     {0x1FD8, 0x1FD9, -8, 1},
    {0x1FDA, 0x1FDB, -100, 1},   {0x1FE8, 0x1FE9, -8, 1},     {0x1FEA, 0x1FEB, -112, 1},
    {0x1FEC, 0x1FEC, -7, 1},     {0x1FF8, 0x1FF9, -128, 1},   {0x1FFA, 0x1FFB, -126, 1},
    {0x1FFC, 0x1FFC, -9, 1},     {0x2132, 0x2132, 28, 1},     {0x2160, 0x216F, 16, 1},
    {0x2183, 0x2183, 1, 1},      {0x24B6, 0x24CF, 26, 1},     {0x2C00, 0x2C2F, 48, 1},
    {0x2C60, 0x2C60, 1, 1},      {0x2C62, 0x2C62, -10743, 1}, {0x2C63, 0x2C63, -3814, 1},
    {0x2C64, 0x2C64, -10727, 1}, {0x2C67, 0x2C6B, 1, 2},      {0x2C6D, 0x2C6D, -10780, 1},
    {0x2C6E, 0x2C6E, -10749, 1}, {0x2C6F, 0x2C6F, -10783, 1}, {0x2C70, 0x2C70, -10782, 1},
    {0x2C72, 0x2C72, 1, 1},      {0x2C75, 0x2C75, 1, 1},      {0x2C7E, 0x2C7F, -10815, 1},
    {0x2C80, 0x2CE2, 1, 2},      {0x2CEB, 0x2CED, 1, 2},      {0x2CF2, 0x2CF2, 1, 1},
    {0xA640, 0xA66C, 1, 2},      {0xA680, 0xA69A, 1, 2},      {0xA722, 0xA72E, 1, 2},
    {0xA732, 0xA76E, 1, 2},      {0xA779, 0xA77B, 1, 2},      {0xA77D, 0xA77D, -35332, 1},
    {0xA77E, 0xA786, 1, 2},      {0xA78B, 0xA78B, 1, 1},      {0xA78D, 0xA78D, -42280, 1},
    {0xA790, 0xA792, 1, 2},      {0xA796, 0xA7A8, 1, 2},      {0xA7AA, 0xA7AA, -42308, 1},
    {0xA7AB, 0xA7AB, -42319, 1}, {0xA7AC, 0xA7AC, -42315, 1}, {0xA7AD, 0xA7AD, -42305, 1},
    {0xA7AE, 0xA7AE, -42308, 1}, {0xA7B0, 0xA7B0, -42258, 1}, {0xA7B1, 0xA7B1, -42282, 1},
    {0xA7B2, 0xA7B2, -42261, 1}, {0xA7B3, 0xA7B3, 928, 1},    {0xA7B4, 0xA7C2, 1, 2},
    {0xA7C4, 0xA7C4, -48, 1},    {0xA7C5, 0xA7C5, -42307, 1}, {0xA7C6, 0xA7C6, -35384, 1},
    {0xA7C7, 0xA7C9, 1, 2},      {0xA7D0, 0xA7D0, 1, 1},      {0xA7D6, 0xA7D8, 1, 2},
    {0xA7F5, 0xA7F5, 1, 1},      {0xFF21, 0xFF3A, 32, 1},
};

// Takes the table by reference to an array so that its length N is deduced and one search serves
// both tables. A unit that no range covers comes back unchanged.
template <std::size_t N>
char16_t Map(const CaseRange (&table)[N], char16_t unit) {
  // The last range that starts at or before the unit; ranges do not overlap.
  const auto* next = std::upper_bound(std::begin(table), std::end(table), unit,
                                      [](char16_t u, const CaseRange& r) { return u < r.first; });
  // The unit lies below the first range, so there is no earlier element for `next - 1` to reach.
  if (next == std::begin(table)) return unit;
  const CaseRange& range = *(next - 1);
  // The search looked only at where ranges start, so the end and the step are still to be checked.
  // For 0x00F7 in kUpper it finds the range 0x00E0 to 0x00F6, which ends one short, and the unit
  // stays as it is.
  if (unit > range.last || (unit - range.first) % range.step != 0) return unit;
  // The sum is formed in 32 bits and then narrowed: 0x0250 + 10783 is 0x2C6F.
  return static_cast<char16_t>(unit + range.delta);
}

// The UTF-16 units of a UTF-8 text, one at a time. A byte that does not begin a whole UTF-8
// sequence is the unit 0xDC00 + byte: a lone low surrogate, which no real name's UTF-8 holds.
class Units {
 public:
  // Keeps only a view, so the text must outlive this object.
  explicit Units(std::string_view text) : text_(text) {}
  // Gives the next unit and returns true, or returns false at the end and leaves `unit` untouched.
  // Bad input never stops it: each call either hands out the pending low surrogate or moves on by
  // at least one byte.
  bool Next(char16_t& unit) {
    // The second half of a pair comes before anything else, even the end test, or a pair at the
    // very end of the text would lose its low half. Zero can mean "none pending" because a low
    // surrogate is at least 0xDC00.
    if (low_ != 0) {
      unit = low_;
      low_ = 0;
      return true;
    }
    if (i_ >= text_.size()) return false;
    const auto c = static_cast<unsigned char>(text_[i_]);
    if (c < 0x80) {
      unit = c;
      ++i_;
      return true;
    }
    // Stays 0 for a byte that cannot lead a sequence (0x80 to 0xBF, and 0xF8 and up), which makes
    // `whole` false below.
    std::size_t length = 0;
    char32_t cp = 0;
    if ((c & 0xE0) == 0xC0) {
      length = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4;
      cp = c & 0x07;
    }
    // The length is checked before any continuation byte is read, so a sequence cut off by the end
    // of the text is not read past it.
    bool whole = length != 0 && i_ + length <= text_.size();
    for (std::size_t k = 1; whole && k < length; ++k) {
      const auto cc = static_cast<unsigned char>(text_[i_ + k]);
      // A wrong continuation byte ends the loop; `cp` is then meaningless, but it is not used once
      // `whole` is false.
      whole = (cc & 0xC0) == 0x80;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and code points past Unicode are not UTF-8 either.
    static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    // kLeast is indexed by sequence length and holds the smallest code point that needs that many
    // bytes. The bytes C0 AF decode to 0x2F, below the 0x80 required of two bytes, so they are
    // refused.
    whole = whole && cp >= kLeast[length] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp < 0xE000);
    if (!whole) {
      // Only this one byte is consumed, and decoding starts afresh at the next: E2 82 41 gives
      // 0xDCE2, 0xDC82 and 0x0041. ASCII has returned earlier, so these units lie between 0xDC80
      // and 0xDCFF.
      unit = static_cast<char16_t>(0xDC00 + c);
      stray_ = true;
      ++i_;
      return true;
    }
    i_ += length;
    if (cp < 0x10000) {
      unit = static_cast<char16_t>(cp);
    } else {
      // Splits the code point into a surrogate pair: 0x1F600 leaves 0xF600, whose upper bits give
      // 0xD83D now and whose low ten bits give 0xDE00 on the next call.
      cp -= 0x10000;
      unit = static_cast<char16_t>(0xD800 + (cp >> 10));
      low_ = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    }
    return true;
  }

  // Whether a byte that is not UTF-8 has been read.
  bool stray() const { return stray_; }

 private:
  std::string_view text_;
  // The next byte to decode; it is already past the whole sequence while a low surrogate is
  // pending.
  std::size_t i_ = 0;
  char16_t low_ = 0;
  // Once set it stays set.
  bool stray_ = false;
};

// The text with each BMP character put through `map`; everything else copied as it is.
std::string MapText(std::string_view text, char16_t (*map)(char16_t)) {
  std::string out;
  // Only a first estimate, since a mapping can change the encoded length: 0x0250 takes two bytes,
  // its capital 0x2C6F three.
  out.reserve(text.size());
  Units units(text);
  char16_t unit = 0;
  while (units.Next(unit)) {
    if (unit >= 0xD800 && unit < 0xDC00) {  // a high surrogate: the pair is caseless
      char16_t low = 0;
      // The result needs no check: Units gives a high surrogate only from a four-byte sequence and
      // then always has the low one pending.
      units.Next(low);
      const char32_t cp = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (unit >= 0xDC00 && unit < 0xE000) {  // a byte that is not UTF-8
      // The low half of a real pair was consumed above, so a low surrogate here can only stand for
      // a stray byte. Taking 0xDC00 off restores it, and text that is not UTF-8 keeps those bytes
      // exactly.
      out.push_back(static_cast<char>(unit - 0xDC00));
    } else {
      // Neither table maps to a surrogate, so three bytes are enough for any result.
      const char16_t mapped = map(unit);
      if (mapped < 0x80) {
        out.push_back(static_cast<char>(mapped));
      } else if (mapped < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (mapped >> 6)));
        out.push_back(static_cast<char>(0x80 | (mapped & 0x3F)));
      } else {
        out.push_back(static_cast<char>(0xE0 | (mapped >> 12)));
        out.push_back(static_cast<char>(0x80 | ((mapped >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (mapped & 0x3F)));
      }
    }
  }
  return out;
}

// ASCII's fold, FoldUnit's for those units: names are ASCII nearly always, and read byte by
// byte they need no decoding.
char16_t FoldAscii(unsigned char c) {
  // Must agree with the first row of kUpper, because the comparison and the hash mix this shortcut
  // with FoldUnit.
  return c >= 'a' && c <= 'z' ? static_cast<char16_t>(c - 32) : c;
}

// The top bit of each of eight bytes: clear in all of them when a block is pure ASCII, and used in
// FoldAscii8 to mark the letters.
constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

// FoldAscii on eight ASCII bytes at once: 0x20 off each byte from 'a' to 'z'. Adding 0x1F sets a
// byte's high bit from 'a' on, adding 0x05 from '{' on; no sum carries into the next byte.
std::uint64_t FoldAscii8(std::uint64_t bytes) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  // Holds only for bytes below 0x80, which the caller has to ensure: the largest sum is then 0x7F
  // + 0x1F = 0x9E, so nothing carries.
  const std::uint64_t fromA = bytes + kOnes * (0x80 - 'a');
  const std::uint64_t pastZ = bytes + kOnes * (0x80 - 'z' - 1);
  // A mark of 0x80 shifted right by two is the 0x20 to take off. For 'k' (0x6B) the sums are 0x8A
  // and 0x70, so it is marked and becomes 0x4B, 'K'; for '{' (0x7B) they are 0x9A and 0x80, which
  // cancels the mark.
  return bytes - ((fromA & ~pastZ & kHighBits) >> 2);
}

}  // namespace

// Folds to the capital. Surrogates are in no range of kUpper, so pairs and the units of stray
// bytes pass through unchanged and match only themselves.
char16_t FoldUnit(char16_t unit) {
  if (unit < 0x80) return FoldAscii(static_cast<unsigned char>(unit));
  return Map(kUpper, unit);
}

char16_t LowerUnit(char16_t unit) {
  if (unit < 0x80) return unit >= u'A' && unit <= u'Z' ? static_cast<char16_t>(unit + 32) : unit;
  return Map(kLower, unit);
}

// Returns -1, 0 or 1 by the first folded unit that differs. The order is that of capitals in
// UTF-16 units: '_' (0x5F) sorts after every ASCII letter, and characters beyond the BMP sort
// before 0xFF21, because their surrogates are smaller.
int CompareFolded(std::string_view a, std::string_view b) {
  // The ASCII bytes both names start with, compared as they stand, eight at a time while they
  // last; the rest through the decoder (an ASCII byte is a unit of its own, so both decoders
  // start at the same unit).
  const std::size_t common = std::min(a.size(), b.size());
  std::size_t i = 0;
  // The shift below takes the lowest byte of the word for the first in memory, which is true only
  // on little-endian machines. Elsewhere the byte loop does all the work with the same result.
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 8 <= common; i += 8) {
      std::uint64_t x = 0;
      std::uint64_t y = 0;
      std::memcpy(&x, a.data() + i, 8);
      std::memcpy(&y, b.data() + i, 8);
      // Leaves `i` at the start of this block, so the byte loop goes over its ASCII part again and
      // stops at the exact byte.
      if (((x | y) & kHighBits) != 0) break;
      x = FoldAscii8(x);
      y = FoldAscii8(y);
      if (x != y) {
        // The first unit that differs: the lowest byte of the difference.
        const int shift = std::countr_zero(x ^ y) & ~7;
        // `& ~7` rounds the lowest differing bit down to its byte: bit 17 gives a shift of 16, the
        // third byte of the block.
        return ((x >> shift) & 0xFF) < ((y >> shift) & 0xFF) ? -1 : 1;
      }
    }
  }
  for (; i < common; ++i) {
    const auto c = static_cast<unsigned char>(a[i]);
    const auto d = static_cast<unsigned char>(b[i]);
    // Everything before `i` was ASCII in both names, so neither decoder below can start in the
    // middle of a sequence.
    if ((c | d) >= 0x80) break;
    const char16_t u = FoldAscii(c);
    const char16_t v = FoldAscii(d);
    if (u != v) return u < v ? -1 : 1;
  }
  // One name is a prefix of the other under folding, and the shorter sorts first: "ab" against
  // "ABC" gives -1.
  if (i == common) return a.size() == b.size() ? 0 : (a.size() > b.size() ? 1 : -1);
  Units x(a.substr(i));
  Units y(b.substr(i));
  for (;;) {
    char16_t u = 0;
    char16_t v = 0;
    // Both decoders advance before either result is tested, which keeps them in step and lets two
    // names that end together count as equal.
    const bool moreA = x.Next(u);
    const bool moreB = y.Next(v);
    if (!moreA || !moreB) return moreA ? 1 : (moreB ? -1 : 0);
    u = FoldUnit(u);
    v = FoldUnit(v);
    if (u != v) return u < v ? -1 : 1;
  }
}

bool FoldedEquals(std::string_view a, std::string_view b) {
  return CompareFolded(a, b) == 0;
}

// FNV-1a taken over folded units instead of bytes, so names that FoldedEquals accepts have the
// same hash. Any change to the folding must reach both, or a hashed lookup would miss equal names.
std::size_t FoldedHash(std::string_view name) {
  std::size_t h = 14695981039346656037ull;
  std::size_t i = 0;
  for (; i < name.size() && static_cast<unsigned char>(name[i]) < 0x80; ++i) {
    h = (h ^ FoldAscii(static_cast<unsigned char>(name[i]))) * 1099511628211ull;
  }
  // From the first non-ASCII byte on, the decoder also takes any later ASCII; FoldUnit folds it as
  // the loop above does, so the point of the switch does not affect the hash.
  Units units(name.substr(i));
  char16_t unit = 0;
  while (units.Next(unit)) h = (h ^ FoldUnit(unit)) * 1099511628211ull;
  return h;
}

bool IsUtf8(std::string_view text) {
  Units units(text);
  char16_t unit = 0;
  while (units.Next(unit)) {
    // Tested after every unit: a stray byte still makes Next return true, so one at the very end
    // is caught too. Empty text counts as UTF-8.
    if (units.stray()) return false;
  }
  return true;
}

// Names equal under FoldedEquals give the same string here. Its byte length can differ from that
// of the input.
std::string FoldName(std::string_view name) {
  return MapText(name, &FoldUnit);
}

// Lowers through kLower, so unlike FoldName it gives small letters; stray bytes and characters
// beyond the BMP come through unchanged.
std::string LowerText(std::string_view text) {
  return MapText(text, &LowerUnit);
}

}  // namespace sim
