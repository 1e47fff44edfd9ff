// A readable listing of a resource table, for review by translators.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "win/resource.h"

namespace kelvort {

struct DumpSections {
  bool strings = true;
  bool dialogs = true;
  bool version = true;
  bool manifest = true;
};

// Text in double quotes with backslash, quote, line break, carriage return and tab written as
// C escapes, so that every string stays on one line of the listing.
std::string QuoteText(std::string_view text);

// Writes the chosen sections: every string with its number and language, every dialog with its
// frame and its controls in tab order, the version block and the manifest. UTF-8 throughout.
void DumpResources(const win::ResourceTable& table, std::ostream& out,
                   const DumpSections& sections = {});

}  // namespace kelvort
