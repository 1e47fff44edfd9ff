#include "sim/profiles/ini.h"

#include <algorithm>
#include <map>

#include "base/format.h"
#include "sim/kernel/machine.h"

namespace sim {

namespace {
std::string Trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
  return std::string(s.substr(b, e - b));
}

// The first byte that is not text, or npos. Text is UTF-8 without control characters other than
// tab, carriage return and line feed: a value is shown on the terminal as it was read, so a file
// may not carry escape sequences into it. `why` tells what the byte is.
std::size_t FirstNonText(std::string_view text, const char*& why) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char b = byte(i);
    if (b < 0x80) {
      if ((b < 0x20 && b != '\t' && b != '\r' && b != '\n') || b == 0x7F) {
        why = "is a control character, not text";
        return i;
      }
      ++i;
      continue;
    }
    // The length of the sequence and the range its second byte must be in (which also refuses
    // overlong forms, surrogates and code points past U+10FFFF).
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3;
      if (b == 0xE0) low = 0xA0;
      if (b == 0xED) high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4;
      if (b == 0xF0) low = 0x90;
      if (b == 0xF4) high = 0x8F;
    }
    bool ok = length != 0 && i + length <= text.size() && byte(i + 1) >= low && byte(i + 1) <= high;
    for (std::size_t k = 2; ok && k < length; ++k) ok = byte(i + k) >= 0x80 && byte(i + k) <= 0xBF;
    if (!ok) {
      why = "is not UTF-8 text";
      return i;
    }
    if (b == 0xC2 && byte(i + 1) < 0xA0) {  // U+0080 to U+009F
      why = "starts a control character, not text";
      return i;
    }
    i += length;
  }
  return std::string_view::npos;
}
}  // namespace

const IniEntry* IniSection::Find(std::string_view key) const {
  for (const auto& e : entries) {
    if (IEquals(e.key, key)) return &e;
  }
  return nullptr;
}

void IniSection::Set(const std::string& key, const std::string& value) {
  for (auto& e : entries) {
    if (IEquals(e.key, key)) {
      e.value = value;
      return;
    }
  }
  entries.push_back(IniEntry{key, value, 0});
}

bool Ini::Parse(std::string_view text, std::string& error, std::string_view name) {
  fileName = std::string(name);
  sections.clear();
  std::size_t bom = 0;
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") bom = 3;
  text.remove_prefix(bom);
  if (text.size() >= 2 &&
      ((text[0] == '\xFF' && text[1] == '\xFE') || (text[0] == '\xFE' && text[1] == '\xFF') ||
       text.find('\0') != std::string_view::npos)) {
    error = fileName + ": UTF-16 text (save it as UTF-8)";
    return false;
  }
  // Reported by its offset in the file, never shown: it could be anything.
  const char* why = "";
  if (const std::size_t at = FirstNonText(text, why); at != std::string_view::npos) {
    const std::string hex = base::Hex(static_cast<unsigned char>(text[at]), 2);
    const auto line =
        1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n');
    error = IniError(*this, static_cast<int>(line),
                     "byte " + hex + " at offset " + std::to_string(bom + at) + " " + why +
                         " (save the file as UTF-8 text)");
    return false;
  }
  int lineNo = 0;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto nl = text.find('\n', pos);
    std::string line =
        Trim(text.substr(pos, nl == std::string_view::npos ? text.size() - pos : nl - pos));
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    ++lineNo;
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      if (line.back() != ']' || line.size() < 3) {
        error = IniError(*this, lineNo, "a section header must look like [name]");
        return false;
      }
      std::string sectionName = Trim(std::string_view(line).substr(1, line.size() - 2));
      if (sectionName.empty()) {  // only blanks between the brackets
        error = IniError(*this, lineNo, "a section header must look like [name]");
        return false;
      }
      if (Find(sectionName) != nullptr) {
        error = IniError(*this, lineNo, "section [" + sectionName + "] appears twice");
        return false;
      }
      sections.push_back(IniSection{sectionName, lineNo, {}});
      continue;
    }
    auto eq = line.find('=');
    if (eq == std::string::npos) {
      error = IniError(*this, lineNo, "expected 'key = value', got '" + line + "'");
      return false;
    }
    if (sections.empty()) {
      error = IniError(*this, lineNo, "'" + line + "' is outside any [section]");
      return false;
    }
    std::string key = Trim(std::string_view(line).substr(0, eq));
    if (key.empty()) {
      error = IniError(*this, lineNo, "a key is missing before '='");
      return false;
    }
    if (sections.back().Find(key) != nullptr) {
      error = IniError(*this, lineNo,
                       "key '" + key + "' appears twice in [" + sections.back().name + "]");
      return false;
    }
    sections.back().entries.push_back(
        IniEntry{key, Trim(std::string_view(line).substr(eq + 1)), lineNo});
  }
  return true;
}

std::string Ini::Write() const {
  std::string out;
  for (const auto& s : sections) {
    if (!out.empty()) out += "\n";
    out += "[" + s.name + "]\n";
    for (const auto& e : s.entries) out += e.key + " = " + e.value + "\n";
  }
  return out;
}

const IniSection* Ini::Find(std::string_view name) const {
  for (const auto& s : sections) {
    if (IEquals(s.name, name)) return &s;
  }
  return nullptr;
}

std::vector<const IniSection*> Ini::FindAll(std::string_view prefix) const {
  std::vector<const IniSection*> out;
  for (const auto& s : sections) {
    if (s.name.size() >= prefix.size() &&
        IEquals(std::string_view(s.name).substr(0, prefix.size()), prefix)) {
      out.push_back(&s);
    }
  }
  return out;
}

// A name already present returns its section, which keeps Parse's rule that names are unique.
IniSection& Ini::Add(const std::string& name) {
  for (auto& s : sections) {
    if (IEquals(s.name, name)) return s;
  }
  sections.push_back(IniSection{name, 0, {}});
  return sections.back();
}

std::string IniError(const Ini& ini, int line, const std::string& problem) {
  return ini.fileName + ":" + std::to_string(line) + ": " + problem;
}

// Takes digits only, without sign or blanks; "0x" alone is read as decimal and fails at the 'x'.
// out is written only on success.
bool IniUnsigned(const Ini& ini, const IniEntry& entry, unsigned long long max,
                 unsigned long long& out, std::string& error) {
  const std::string& v = entry.value;
  unsigned long long value = 0;
  bool ok = !v.empty();
  std::size_t i = 0;
  int base = 10;
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
    base = 16;
    i = 2;
  }
  for (; ok && i < v.size(); ++i) {
    char c = v[i];
    int d = (c >= '0' && c <= '9')                 ? c - '0'
            : (base == 16 && c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (base == 16 && c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                   : -1;
    if (d < 0) {
      ok = false;
      break;
    }
    value = value * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    // Testing after each digit ends the loop at the first excess: with max 0xFFFFFFFF,
    // "4294967296" fails at its tenth digit, long before 64 bits could wrap.
    if (value > max) ok = false;
  }
  if (!ok) {
    error = IniError(ini, entry.line,
                     "bad value '" + v + "' for " + entry.key + " (expected a number from 0 to " +
                         std::to_string(max) + ")");
    return false;
  }
  out = value;
  return true;
}

bool IniBool(const Ini& ini, const IniEntry& entry, bool& out, std::string& error) {
  std::string v = Lower(entry.value);
  if (v == "1" || v == "yes" || v == "true" || v == "on") {
    out = true;
    return true;
  }
  if (v == "0" || v == "no" || v == "false" || v == "off") {
    out = false;
    return true;
  }
  error = IniError(ini, entry.line,
                   "bad value '" + entry.value + "' for " + entry.key + " (expected 1 or 0)");
  return false;
}

namespace {

using IniMap = std::map<std::string, std::map<std::string, std::string>>;  // without case

IniMap MapOf(const Ini& ini) {
  IniMap out;
  for (const auto& section : ini.sections) {
    auto& keys = out[Lower(section.name)];
    for (const auto& e : section.entries) keys[Lower(e.key)] = e.value;
  }
  return out;
}

std::string WithLineEnds(const std::string& text, bool crlf) {
  if (!crlf) return text;
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

}  // namespace

std::string PatchIni(std::string_view text, const Ini& before, const Ini& after,
                     const std::function<bool(const std::string& section)>& keep) {
  std::string bom;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") {
    bom = "\xEF\xBB\xBF";
    text.remove_prefix(3);
  }
  const bool crlf = text.find("\r\n") != std::string_view::npos;
  const std::string cr = crlf ? "\r" : "";
  Ini file;
  std::string error;
  if (!file.Parse(text, error, after.fileName)) return bom + WithLineEnds(after.Write(), crlf);

  struct Line {
    std::string text;
    bool removed = false;
    std::vector<std::string> after;
  };
  std::vector<Line> lines;
  for (std::size_t pos = 0; pos <= text.size();) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    lines.push_back(Line{std::string(text.substr(pos, nl - pos)), false, {}});
    pos = nl + 1;
  }
  std::vector<std::string> tail;
  IniMap expected = MapOf(file);

  auto lastLineOf = [](const IniSection& section) {
    int last = section.line;
    for (const auto& e : section.entries) last = std::max(last, e.line);
    return static_cast<std::size_t>(last - 1);
  };
  auto removeSection = [&](const IniSection& section) {
    const std::size_t header = static_cast<std::size_t>(section.line - 1);
    lines[header].removed = true;
    for (const auto& e : section.entries)
      lines[static_cast<std::size_t>(e.line - 1)].removed = true;
    // The blank line that set it apart goes with it when nothing follows but blanks.
    std::size_t next = lastLineOf(section) + 1;
    while (next < lines.size() && lines[next].removed) ++next;
    if (header > 0 && Trim(lines[header - 1].text).empty() &&
        (next >= lines.size() || Trim(lines[next].text).empty()))
      lines[header - 1].removed = true;
    expected.erase(Lower(section.name));
  };

  for (const auto& now : after.sections) {
    const IniSection* was = before.Find(now.name);
    const IniSection* have = file.Find(now.name);
    std::map<std::string, std::string> keys;  // what the section of the file will hold
    if (have != nullptr) keys = expected[Lower(now.name)];
    std::vector<std::string> added;
    for (const auto& e : now.entries) {
      const IniEntry* old = was != nullptr ? was->Find(e.key) : nullptr;
      if (old != nullptr && old->value == e.value) continue;
      const IniEntry* line = have != nullptr ? have->Find(e.key) : nullptr;
      keys[Lower(e.key)] = e.value;
      if (line == nullptr) {
        added.push_back(e.key + " = " + e.value + cr);
        continue;
      }
      std::string& t = lines[static_cast<std::size_t>(line->line - 1)].text;
      std::size_t cut = t.find('=') + 1;
      while (cut < t.size() && (t[cut] == ' ' || t[cut] == '\t')) ++cut;
      t = t.substr(0, cut) + e.value + cr;
    }
    if (was != nullptr) {
      for (const auto& e : was->entries) {
        if (now.Find(e.key) != nullptr) continue;
        keys.erase(Lower(e.key));
        if (have == nullptr) continue;
        if (const IniEntry* line = have->Find(e.key))
          lines[static_cast<std::size_t>(line->line - 1)].removed = true;
      }
    }
    if (have != nullptr) {
      auto& to = lines[lastLineOf(*have)].after;
      to.insert(to.end(), added.begin(), added.end());
      expected[Lower(now.name)] = keys;
    } else if (was == nullptr || !added.empty()) {
      tail.push_back(cr);
      tail.push_back("[" + now.name + "]" + cr);
      tail.insert(tail.end(), added.begin(), added.end());
      expected[Lower(now.name)] = keys;
    }
  }
  for (const auto& section : file.sections) {
    if (after.Find(section.name) != nullptr) continue;
    if (before.Find(section.name) != nullptr || (keep && !keep(section.name)))
      removeSection(section);
  }

  std::vector<std::string> out;
  for (const Line& line : lines) {
    if (!line.removed) out.push_back(line.text);
    out.insert(out.end(), line.after.begin(), line.after.end());
  }
  // New sections go before the empty piece after the last line end.
  const bool endsWithEol = !text.empty() && text.back() == '\n';
  if (endsWithEol && !out.empty() && out.back().empty()) out.pop_back();
  if (!out.empty() && !tail.empty() && Trim(out.back()).empty()) tail.erase(tail.begin());
  if (out.empty() && !tail.empty()) tail.erase(tail.begin());
  out.insert(out.end(), tail.begin(), tail.end());
  std::string patched = bom;
  for (std::size_t i = 0; i < out.size(); ++i) {
    patched += out[i];
    if (i + 1 < out.size() || endsWithEol || !tail.empty() || text.empty()) patched += "\n";
  }

  Ini check;
  if (!check.Parse(patched, error, after.fileName) || MapOf(check) != expected)
    return bom + WithLineEnds(after.Write(), crlf);
  return patched;
}

}  // namespace sim
