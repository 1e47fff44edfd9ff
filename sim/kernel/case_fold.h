// Names as Windows compares them without case, and text in Windows' lower case.
//
// Windows compares names without case (registry keys and values, file and folder names, service
// names, window classes) by putting each UTF-16 unit of both in upper case through one table of
// its own: not by a locale, never one character to several, a surrogate as it is. Its lower case
// (LCMapStringEx with LCMAP_LOWERCASE, CharLowerBuff) is the same table read the other way.
// Every comparison without case in the simulator goes through FoldUnit.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace sim {

// The one fold: a UTF-16 unit in Windows' upper case; a unit without one is its own.
char16_t FoldUnit(char16_t unit);
// A UTF-16 unit in Windows' lower case: FoldUnit's pairs read the other way.
char16_t LowerUnit(char16_t unit);

// Two UTF-8 names as their folded UTF-16 units compare, in order (a byte that is not part of
// UTF-8 is a unit of its own, matching only itself): less than, equal to or greater than 0.
int CompareFolded(std::string_view a, std::string_view b);
bool FoldedEquals(std::string_view a, std::string_view b);
// A hash that all cases of one name share.
std::size_t FoldedHash(std::string_view name);
// Whether the text is UTF-8 throughout (no overlong form, no surrogate, nothing past Unicode).
bool IsUtf8(std::string_view text);
// The name folded, in UTF-8: the key under which every case of it is found.
std::string FoldName(std::string_view name);
// Text in Windows' lower case, in UTF-8; bytes that are not UTF-8 stay as they are.
std::string LowerText(std::string_view text);

}  // namespace sim
