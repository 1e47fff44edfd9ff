// kelvort-dump: lists the KELVORT resources for review.
#include <iostream>
#include <string_view>

#include "resources/kelvort.h"
#include "resources/resource_dump.h"

namespace {

constexpr std::string_view kUsage =
    "usage: kelvort-dump [--strings] [--dialogs] [--version] [--manifest]\n"
    "Lists the KELVORT resources in UTF-8. Without options every section is listed;\n"
    "with options only the sections named.\n";

}  // namespace

int main(int argc, char** argv) {
  // Every section starts switched off, so that each option on the command line adds just the one
  // it names.
  kelvort::DumpSections sections{false, false, false, false};
  bool any = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--strings") {
      sections.strings = true;
    } else if (arg == "--dialogs") {
      sections.dialogs = true;
    } else if (arg == "--version") {
      sections.version = true;
    } else if (arg == "--manifest") {
      sections.manifest = true;
    } else if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      // Help wins over sections already chosen to its left: nothing has been listed yet at this
      // point.
      return 0;
    } else {
      std::cerr << "kelvort-dump: unknown option '" << arg << "'\n" << kUsage;
      return 2;
    }
    any = true;
  }
  if (!any) {
    // A default-made DumpSections has all four flags set, unlike the one above, which gives the
    // full listing.
    sections = kelvort::DumpSections{};
  }
  kelvort::DumpResources(KelvortResources(), std::cout, sections);
  // Flushing first brings a late write error, such as a full disk, into the stream state that
  // decides the exit code.
  std::cout.flush();
  return std::cout ? 0 : 1;
}
