// Resource scripts from resource tables.
#include "resources/resource_script.h"

#include <cstdio>

namespace kelvort {
namespace {

std::string Hex(win::DWORD value) {
  char text[11];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(value));
  return text;
}

bool IsHexDigit(char16_t c) {
  return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

// L"..." with everything outside printable ASCII as a four-digit \x escape. A hex digit right
// after an escape is escaped too, so that no compiler can read it as part of the escape.
std::string Wide(std::string_view text) {
  const std::u16string units = win::Utf8ToUtf16(text);
  std::string out = "L\"";
  bool afterEscape = false;
  for (char16_t c : units) {
    if (c == u'"') {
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
      std::snprintf(escape, sizeof escape, "\\x%04X", static_cast<unsigned>(c));
      out += escape;
      afterEscape = true;
    }
  }
  return out + "\"";
}

// The LANGUAGE statement of a packed language number.
std::string Language(win::WORD language) {
  return "LANGUAGE " + std::to_string(language & 0x3FF) + ", " + std::to_string(language >> 10) +
         "\n";
}

// A style for CONTROL, which adds WS_CHILD and WS_VISIBLE unless told NOT to.
std::string ControlStyle(win::DWORD style) {
  std::string out = Hex(style);
  if ((style & win::WS_CHILD) == 0) out += " | NOT " + Hex(win::WS_CHILD);
  if ((style & win::WS_VISIBLE) == 0) out += " | NOT " + Hex(win::WS_VISIBLE);
  return out;
}

void WriteStrings(const win::ResourceTable& table, std::string& out) {
  // One table per language; the compiler groups them into blocks of sixteen.
  win::WORD current = 0;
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

void WriteDialog(const win::DialogTemplate& dialog, std::string& out) {
  out += Language(dialog.language);
  out += std::to_string(dialog.id) + " DIALOGEX " + std::to_string(dialog.x) + ", " +
         std::to_string(dialog.y) + ", " + std::to_string(dialog.cx) + ", " +
         std::to_string(dialog.cy) + "\n";
  out += "STYLE " + Hex(dialog.style) + "\n";
  out += "EXSTYLE " + Hex(dialog.exStyle) + "\n";
  if (!dialog.title.empty()) out += "CAPTION " + Wide(dialog.title) + "\n";
  if (!dialog.className.empty()) out += "CLASS " + Wide(dialog.className) + "\n";
  if (!dialog.fontName.empty()) {
    out += "FONT " + std::to_string(dialog.fontPointSize) + ", " + Wide(dialog.fontName) + ", " +
           std::to_string(dialog.fontWeight) + ", " + std::to_string(dialog.fontItalic) + ", " +
           std::to_string(dialog.fontCharset) + "\n";
  }
  out += "BEGIN\n";
  for (const win::DialogControl& control : dialog.controls) {
    out += "  CONTROL " + Wide(control.text) + ", " +
           (control.id == win::IDC_STATIC ? std::string("-1") : std::to_string(control.id)) + ", " +
           Wide(control.className) + ", " + ControlStyle(control.style) + ", " +
           std::to_string(control.x) + ", " + std::to_string(control.y) + ", " +
           std::to_string(control.cx) + ", " + std::to_string(control.cy) + ", " +
           Hex(control.exStyle) + "\n";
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
  out += "FILEFLAGSMASK " + Hex(version.fileFlagsMask) + "\n";
  out += "FILEFLAGS " + Hex(version.fileFlags) + "\n";
  out += "FILEOS " + Hex(version.fileOs) + "\n";
  out += "FILETYPE " + Hex(version.fileType) + "\n";
  out += "FILESUBTYPE " + Hex(version.fileSubtype) + "\n";
  out += "BEGIN\n  BLOCK \"StringFileInfo\"\n  BEGIN\n";
  out += "    BLOCK \"" + version.StringBlockKey() + "\"\n    BEGIN\n";
  for (const auto& [name, value] : version.strings) {
    out += "      VALUE \"" + name + "\", " + Wide(value) + "\n";
  }
  out += "    END\n  END\n  BLOCK \"VarFileInfo\"\n  BEGIN\n";
  out += "    VALUE \"Translation\", " + Hex(version.translationLanguage) + ", " +
         std::to_string(version.translationCodePage) + "\n";
  out += "  END\nEND\n\n";
}

}  // namespace

std::string ResourceScript(const win::ResourceTable& table, std::string_view manifestFile) {
  std::string out =
      "// Generated from the resource catalogue; edit the catalogue, not this file.\n\n";
  WriteStrings(table, out);
  for (const auto& [key, dialog] : table.Dialogs()) WriteDialog(dialog, out);
  if (table.Version()) WriteVersion(*table.Version(), out);
  if (table.Manifest()) {
    out += Language(table.Manifest()->language);
    out += std::to_string(table.Manifest()->id) + " 24 \"" + std::string(manifestFile) + "\"\n";
  }
  return out;
}

}  // namespace kelvort
