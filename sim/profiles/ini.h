// machine.ini: sections of key = value lines, kept in order with their line numbers so that a
// bad value can be reported by file and line.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

struct IniEntry {
  std::string key;
  std::string value;
  int line = 0;
};

struct IniSection {
  std::string name;  // "power", "monitor.1"
  int line = 0;
  std::vector<IniEntry> entries;

  const IniEntry* Find(std::string_view key) const;  // key compared without case
  void Set(const std::string& key, const std::string& value);
};

class Ini {
 public:
  // Parses text; false with "machine.ini:LINE: problem" in `error`.
  bool Parse(std::string_view text, std::string& error, std::string_view fileName = "machine.ini");
  std::string Write() const;

  const IniSection* Find(std::string_view name) const;
  // Sections whose name starts with `prefix` ("monitor." finds "monitor.1", "monitor.2").
  std::vector<const IniSection*> FindAll(std::string_view prefix) const;
  IniSection& Add(const std::string& name);

  std::string fileName = "machine.ini";
  std::vector<IniSection> sections;
};

// `text` (an ini file as written; empty for a file not there yet) edited so that its sections
// and keys go from `before` to `after`: a changed value is rewritten on its line, a new key goes
// after the last key of its section, a new section at the end, and the lines of a removed key or
// section go; comments, blank lines, order and spelling of everything else stay as written.
// `keep`, when given, is asked about each section of the file that `after` does not have: false
// removes it too. A text that does not read as an ini gives `after` written whole. The line ends
// and a byte-order mark are those of `text`.
std::string PatchIni(std::string_view text, const Ini& before, const Ini& after,
                     const std::function<bool(const std::string& section)>& keep = nullptr);

// "machine.ini:12: bad value 'x' for ac (expected 0, 1 or 255)"
std::string IniError(const Ini& ini, int line, const std::string& problem);

// Value readers that report through `error` (empty on success).
bool IniUnsigned(const Ini& ini, const IniEntry& entry, unsigned long long max,
                 unsigned long long& out, std::string& error);
bool IniBool(const Ini& ini, const IniEntry& entry, bool& out, std::string& error);

}  // namespace sim
