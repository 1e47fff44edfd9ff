// Resource scripts from resource tables.
#include "resources/resource_script.h"

#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

#include "base/format.h"

namespace kelvort {
namespace {

bool IsHexDigit(char16_t c) {
  return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

// L"..." with everything outside printable ASCII as a four-digit \x escape. A hex digit right
// after an escape is escaped too, so that no compiler can read it as part of the escape.
std::string Wide(std::string_view text) {
  // Converting first means that a character beyond U+FFFF arrives as two surrogate units and
  // becomes two escapes, each of exactly four digits.
  const std::u16string units = win::Utf8ToUtf16(text);
  std::string out = "L\"";
  bool afterEscape = false;
  for (char16_t c : units) {
    if (c == u'"') {
      // Inside a resource script string a quote is written by doubling it, not with a backslash as
      // in C.
      out += "\"\"";
      afterEscape = false;
    } else if (c == u'\\') {
      out += "\\\\";
      afterEscape = false;
    } else if (c == u'\n') {
      out += "\\n";
      afterEscape = false;
    } else if (c == u'\t') {
      out += "\\t";
      afterEscape = false;
    } else if (c >= 0x20 && c < 0x7F && !(afterEscape && IsHexDigit(c))) {
      out += static_cast<char>(c);
      afterEscape = false;
    } else {
      char escape[8];
      // The flag stays set after an escaped digit, so a run of digits is escaped to its end:
      // U+00E9 followed by "12g" gives \x00E9\x0031\x0032g, where g is no hex digit and ends the
      // run. Control characters without a case above, such as carriage return, also land here.
      std::snprintf(escape, sizeof escape, "\\x%04X", static_cast<unsigned>(c));
      out += escape;
      afterEscape = true;
    }
  }
  return out + "\"";
}

// The LANGUAGE statement of a packed language number.
std::string Language(win::WORD language) {
  // The low ten bits are the primary language and the upper six the sublanguage: 0x0804 gives
  // "LANGUAGE 4, 2".
  return "LANGUAGE " + std::to_string(language & 0x3FF) + ", " + std::to_string(language >> 10) +
         "\n";
}

void WriteStrings(const win::ResourceTable& table, std::string& out) {
  // One table per language; the compiler groups them into blocks of sixteen.
  win::WORD current = 0;
  // Needed beside `current`, whose starting value 0 is itself a possible language number: without
  // the flag, a first string of language 0 would be skipped.
  bool open = false;
  for (const auto& [key, text] : table.Strings()) {
    (void)text;
    if (open && key.second == current) continue;
    current = key.second;
    open = true;
    out += Language(current) + "STRINGTABLE\nBEGIN\n";
    for (const auto& [other, otherText] : table.Strings()) {
      if (other.second == current) {
        out += "  " + std::to_string(other.first) + ", " + Wide(otherText) + "\n";
      }
    }
    out += "END\n\n";
  }
}

// The extended dialog template as Windows lays it out, byte for byte. Resource compilers
// rewrite parts of a DIALOGEX statement (windres stores class names in capitals and adds styles
// to controls), so the template is written as raw data of the dialog type.
class TemplateWriter {
 public:
  // Low byte first, as Windows stores numbers: 0x1234 becomes 34 12. Dword follows the same order
  // with its two halves.
  void Word(win::WORD value) {
    bytes_.push_back(static_cast<win::BYTE>(value & 0xFF));
    bytes_.push_back(static_cast<win::BYTE>(value >> 8));
  }
  void Dword(win::DWORD value) {
    Word(static_cast<win::WORD>(value & 0xFFFF));
    Word(static_cast<win::WORD>(value >> 16));
  }
  // Negative coordinates keep their two's complement form, so -1 is stored as 0xFFFF.
  void Short(int value) { Word(static_cast<win::WORD>(static_cast<std::int16_t>(value))); }
  void Byte(win::BYTE value) { bytes_.push_back(value); }
  // Writes UTF-16 units and a closing zero word; an empty text is therefore a single zero word,
  // not nothing.
  void Text(std::string_view text) {
    for (char16_t unit : win::Utf8ToUtf16(text)) Word(static_cast<win::WORD>(unit));
    Word(0);
  }
  // The system's control classes are stored as numbers, as Windows' resource compiler does.
  void ControlClass(const std::string& name) {
    static constexpr std::pair<const char*, win::WORD> kClasses[] = {
        {"Button", 0x80},  {"Edit", 0x81},      {"Static", 0x82},
        {"ListBox", 0x83}, {"ScrollBar", 0x84}, {"ComboBox", 0x85}};
    for (const auto& [known, ordinal] : kClasses) {
      if (name == known) {
        // 0xFFFF in place of a first character tells the reader that a number follows instead of a
        // name. The match is exact, capitals included; any other name is written out as text.
        Word(0xFFFF);
        Word(ordinal);
        return;
      }
    }
    Text(name);
  }
  // Counts from the start of the buffer, so it aligns correctly only while the buffer holds one
  // template from its first byte.
  void AlignDword() {
    while (bytes_.size() % 4 != 0) bytes_.push_back(0);
  }
  const std::vector<win::BYTE>& Bytes() const { return bytes_; }

 private:
  std::vector<win::BYTE> bytes_;
};

void WriteDialog(const win::DialogTemplate& dialog, std::string& out) {
  TemplateWriter t;
  t.Word(1);       // version
  t.Word(0xFFFF);  // extended template
  t.Dword(0);      // help id
  t.Dword(dialog.exStyle);
  t.Dword(dialog.style);
  t.Word(static_cast<win::WORD>(dialog.controls.size()));
  t.Short(dialog.x);
  t.Short(dialog.y);
  t.Short(dialog.cx);
  t.Short(dialog.cy);
  t.Word(0);  // no menu
  if (dialog.className.empty()) {
    t.Word(0);
  } else {
    t.Text(dialog.className);
  }
  t.Text(dialog.title);
  if ((dialog.style & win::DS_SETFONT) != 0) {
    t.Word(dialog.fontPointSize);
    t.Word(dialog.fontWeight);
    t.Byte(dialog.fontItalic);
    t.Byte(dialog.fontCharset);
    t.Text(dialog.fontName);
  }
  for (const win::DialogControl& control : dialog.controls) {
    t.AlignDword();
    t.Dword(0);  // help id
    t.Dword(control.exStyle);
    t.Dword(control.style);
    t.Short(control.x);
    t.Short(control.y);
    t.Short(control.cx);
    t.Short(control.cy);
    t.Dword(control.id);
    t.ControlClass(control.className);
    t.Text(control.text);
    t.Word(0);  // no creation data
  }
  std::vector<win::BYTE> bytes = t.Bytes();
  if (bytes.size() % 2 != 0) bytes.push_back(0);

  out += Language(dialog.language);
  out += "// dialog " + std::to_string(dialog.id) + "\n";
  out += std::to_string(dialog.id) + " " + std::to_string(win::RT_DIALOG_TYPE) + "\nBEGIN\n";
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    out += (i % 16 == 0 ? "  " : " ");
    out += base::Hex(static_cast<unsigned>(bytes[i] | (bytes[i + 1] << 8)), 4);
    out += (i + 2 < bytes.size() ? "," : "");
    if (i % 16 == 14 || i + 2 >= bytes.size()) out += "\n";
  }
  out += "END\n\n";
}

std::string Numbers(const std::array<win::WORD, 4>& parts) {
  return std::to_string(parts[0]) + ", " + std::to_string(parts[1]) + ", " +
         std::to_string(parts[2]) + ", " + std::to_string(parts[3]);
}

void WriteVersion(const win::VersionInfo& version, std::string& out) {
  out += Language(version.language);
  out += "1 VERSIONINFO\n";
  out += "FILEVERSION " + Numbers(version.fileVersion) + "\n";
  out += "PRODUCTVERSION " + Numbers(version.productVersion) + "\n";
  out += "FILEFLAGSMASK " + base::Hex(version.fileFlagsMask, 8) + "\n";
  out += "FILEFLAGS " + base::Hex(version.fileFlags, 8) + "\n";
  out += "FILEOS " + base::Hex(version.fileOs, 8) + "\n";
  out += "FILETYPE " + base::Hex(version.fileType, 8) + "\n";
  out += "FILESUBTYPE " + base::Hex(version.fileSubtype, 8) + "\n";
  out += "BEGIN\n  BLOCK \"StringFileInfo\"\n  BEGIN\n";
  out += "    BLOCK \"" + version.StringBlockKey() + "\"\n    BEGIN\n";
  for (const auto& [name, value] : version.strings) {
    out += "      VALUE \"" + name + "\", " + Wide(value) + "\n";
  }
  out += "    END\n  END\n  BLOCK \"VarFileInfo\"\n  BEGIN\n";
  out += "    VALUE \"Translation\", " + base::Hex(version.translationLanguage, 8) + ", " +
         std::to_string(version.translationCodePage) + "\n";
  out += "  END\nEND\n\n";
}

}  // namespace

// A LANGUAGE statement holds until the next one, so each part writes its own before its resources;
// without it, a part would take on the language of the one before. A table without a version block
// or manifest simply yields no statement for it.
std::string ResourceScript(const win::ResourceTable& table, std::string_view manifestFile) {
  std::string out =
      "// Generated from the resource catalogue; edit the catalogue, not this file.\n\n";
  WriteStrings(table, out);
  for (const auto& [key, dialog] : table.Dialogs()) WriteDialog(dialog, out);
  if (table.Version()) WriteVersion(*table.Version(), out);
  if (table.Manifest()) {
    out += Language(table.Manifest()->language);
    // The type is given as the number 24, the manifest resource type. The file name is not
    // escaped, which suits the bare name that kelvort-rc passes.
    out += std::to_string(table.Manifest()->id) + " 24 \"" + std::string(manifestFile) + "\"\n";
  }
  return out;
}

}  // namespace kelvort
