// Listing of a resource table.
#include "resources/resource_dump.h"

#include "base/format.h"

namespace kelvort {
namespace {

std::string ControlNumber(win::DWORD id) {
  // IDC_STATIC is the shared number of controls that need none of their own, so a dash is shown
  // instead of a number that identifies nothing.
  return id == win::IDC_STATIC ? std::string("-") : std::to_string(id);
}

std::string Dotted(const std::array<win::WORD, 4>& parts) {
  return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." +
         std::to_string(parts[2]) + "." + std::to_string(parts[3]);
}

void DumpStrings(const win::ResourceTable& table, std::ostream& out) {
  out << "STRINGTABLE (" << table.Strings().size() << " strings)\n";
  // The key is a pair of string number and language, so one number can appear on several lines,
  // once for each language.
  for (const auto& [key, text] : table.Strings()) {
    out << key.first << "\t" << key.second << "\t" << QuoteText(text) << "\n";
  }
}

void DumpDialog(const win::DialogTemplate& dialog, std::ostream& out) {
  out << "DIALOG " << dialog.id << "\tlanguage " << dialog.language << "\n";
  out << "  title    " << QuoteText(dialog.title) << "\n";
  out << "  class    " << (dialog.className.empty() ? "-" : QuoteText(dialog.className)) << "\n";
  out << "  rect     " << dialog.x << "," << dialog.y << " " << dialog.cx << " x " << dialog.cy
      << "\n";
  out << "  style    " << base::Hex(dialog.style, 8) << "  exstyle " << base::Hex(dialog.exStyle, 8)
      << "\n";
  if (!dialog.fontName.empty()) {
    out << "  font     " << QuoteText(dialog.fontName) << " " << dialog.fontPointSize << "\n";
  }
  for (const win::DialogControl& control : dialog.controls) {
    out << "  " << ControlNumber(control.id) << "\t" << win::ControlKindName(win::KindOf(control))
        << "\t" << QuoteText(control.text) << "\t" << control.x << "," << control.y << " "
        << control.cx << " x " << control.cy << "\t" << control.className << " "
        << base::Hex(control.style, 8) << "\n";
  }
}

void DumpVersion(const win::VersionInfo& version, std::ostream& out) {
  out << "VERSIONINFO\tlanguage " << version.language << "\n";
  out << "  FILEVERSION    " << Dotted(version.fileVersion) << "\n";
  out << "  PRODUCTVERSION " << Dotted(version.productVersion) << "\n";
  out << "  FILEOS " << base::Hex(version.fileOs, 8) << "  FILETYPE "
      << base::Hex(version.fileType, 8) << "  FILEFLAGS " << base::Hex(version.fileFlags, 8)
      << "\n";
  out << "  BLOCK " << QuoteText(version.StringBlockKey()) << "\n";
  for (const auto& [name, value] : version.strings) {
    out << "    " << name << "\t" << QuoteText(value) << "\n";
  }
}

}  // namespace

// Works byte by byte, which is sound for UTF-8: the bytes of a multi-byte character are all 0x80
// or above and never match one of the ASCII cases, so they pass through unchanged.
std::string QuoteText(std::string_view text) {
  std::string quoted = "\"";
  for (char c : text) {
    switch (c) {
      case '\\':
        quoted += "\\\\";
        break;
      case '"':
        quoted += "\\\"";
        break;
      case '\n':
        quoted += "\\n";
        break;
      case '\r':
        quoted += "\\r";
        break;
      case '\t':
        quoted += "\\t";
        break;
      default:
        quoted += c;
    }
  }
  quoted += "\"";
  return quoted;
}

void DumpResources(const win::ResourceTable& table, std::ostream& out,
                   const DumpSections& sections) {
  bool first = true;
  // Called just before each block, this puts an empty line between blocks but none before the
  // first, whichever sections were chosen. Each dialog counts as a block of its own.
  auto separate = [&] {
    if (!first) {
      out << "\n";
    }
    first = false;
  };
  if (sections.strings) {
    separate();
    DumpStrings(table, out);
  }
  if (sections.dialogs) {
    for (const auto& [key, dialog] : table.Dialogs()) {
      separate();
      DumpDialog(dialog, out);
    }
  }
  // The table may lack a version block. The test comes before separate(), so a missing block
  // leaves no stray empty line either.
  if (sections.version && table.Version()) {
    separate();
    DumpVersion(*table.Version(), out);
  }
  if (sections.manifest && table.Manifest()) {
    separate();
    const win::ManifestResource& manifest = *table.Manifest();
    out << "MANIFEST " << manifest.id << "\tlanguage " << manifest.language << "\n"
        << manifest.text;
    // The manifest is written raw, not quoted, so its own line breaks show. A final one is added
    // only where it is missing; the empty test must come first because back() on an empty string
    // is undefined.
    if (!manifest.text.empty() && manifest.text.back() != '\n') {
      out << "\n";
    }
  }
}

}  // namespace kelvort
