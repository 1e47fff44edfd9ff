// Loads KELVORT.dll as a data file and lists the strings and dialogs it holds in the
// catalogue's language, in the listing format of kelvort-dump; then compares the listing with
// the one of the catalogue itself and exits 1 on any difference.
//
//   kelvort_check PATH\KELVORT.dll
#include <cstdio>
#include <sstream>
#include <string>

#include "resources/kelvort.h"
#include "resources/resource_dump.h"
#include "win/modules.h"
#include "win/resource.h"

namespace {

// Every string and dialog number the module answers for in that language.
win::ResourceTable TableOfModule(win::HMODULE module, win::WORD language) {
  win::ResourceTable table;
  for (win::UINT id = 0; id <= win::STRING_ID_MAX; ++id) {
    std::string text;
    if (win::LoadModuleString(module, id, language, text)) table.AddString(id, language, text);
  }
  for (win::UINT id = 1; id <= 0xFFFF; ++id) {
    if (const win::DialogTemplate* dialog = win::FindModuleDialog(module, id, language)) {
      table.AddDialog(*dialog);
    }
  }
  return table;
}

std::string Listing(const win::ResourceTable& table) {
  std::ostringstream out;
  kelvort::DumpResources(table, out, kelvort::DumpSections{true, true, false, false});
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kelvort_check PATH\\KELVORT.dll\n");
    return 2;
  }
  win::HMODULE module = win::LoadLibraryEx(argv[1], nullptr, win::LOAD_LIBRARY_AS_DATAFILE);
  if (module == nullptr) {
    std::printf("cannot load %s as data: error %u\n", argv[1],
                static_cast<unsigned>(win::GetLastError()));
    return 1;
  }
  const std::string fromLibrary = Listing(TableOfModule(module, kelvort::kLanguage));
  const std::string fromCatalogue = Listing(KelvortResources());
  win::FreeLibrary(module);
  std::fwrite(fromLibrary.data(), 1, fromLibrary.size(), stdout);
  if (fromLibrary != fromCatalogue) {
    // The first line that differs, to find the fault quickly.
    std::istringstream a(fromLibrary), b(fromCatalogue);
    std::string lineA, lineB;
    int number = 1;
    while (true) {
      const bool moreA = static_cast<bool>(std::getline(a, lineA));
      const bool moreB = static_cast<bool>(std::getline(b, lineB));
      if (!moreA && !moreB) break;
      if (!moreA || !moreB || lineA != lineB) {
        std::printf("DIFFERENT at line %d:\n  library:   %s\n  catalogue: %s\n", number,
                    moreA ? lineA.c_str() : "(end)", moreB ? lineB.c_str() : "(end)");
        break;
      }
      ++number;
    }
    return 1;
  }
  std::printf("KELVORT.dll holds exactly the catalogue's strings and dialogs\n");
  return 0;
}
