// registry.reg: the text "reg export" writes, read and written without a registry behind it.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/kernel/machine.h"
#include "sim/registry/registry.h"
#include "win/registry.h"

namespace sim::regfile {

namespace {

constexpr std::string_view kHeader = "Windows Registry Editor Version 5.00";
constexpr std::size_t kWrapColumn = 77;  // a hex line is cut after the byte that reaches this

// ---- Text decoding -------------------------------------------------------------------------

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Strict decoders: `line` receives the line of the first bad sequence.
bool DecodeUtf16Le(std::string_view bytes, std::string& text, int& line) {
  line = 1;
  if (bytes.size() % 2 != 0) {
    line = 0;
    return false;
  }
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    auto unit = [&](std::size_t at) {
      return static_cast<char16_t>(static_cast<unsigned char>(bytes[at]) |
                                   (static_cast<unsigned char>(bytes[at + 1]) << 8));
    };
    char32_t c = unit(i);
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 3 >= bytes.size()) return false;
      char32_t low = unit(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return false;
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
    if (c == '\n') ++line;
    AppendUtf8(text, c);
  }
  return true;
}

bool CheckUtf8(std::string_view text, int& line) {
  line = 1;
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') ++line;
    std::size_t extra = 0;
    char32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

// ---- Parsing -------------------------------------------------------------------------------

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

std::string Excerpt(std::string_view s) {
  constexpr std::size_t kMax = 40;
  return s.size() <= kMax ? std::string(s) : std::string(s.substr(0, kMax)) + "...";
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && IEquals(s.substr(0, prefix.size()), prefix);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads 1..maxDigits hex digits making up all of `s`.
bool ParseHex(std::string_view s, std::size_t maxDigits, unsigned long long& out) {
  if (s.empty() || s.size() > maxDigits) return false;
  out = 0;
  for (char c : s) {
    int d = HexDigit(c);
    if (d < 0) return false;
    out = (out << 4) | static_cast<unsigned>(d);
  }
  return true;
}

// Reads a quoted string starting at s[pos] == '"', with \\ and \" escapes; pos ends after the
// closing quote.
bool ParseQuoted(std::string_view s, std::size_t& pos, std::string& out, std::string& problem) {
  out.clear();
  for (++pos; pos < s.size(); ++pos) {
    char c = s[pos];
    if (c == '"') {
      ++pos;
      return true;
    }
    if (c == '\\') {
      if (pos + 1 >= s.size()) break;
      char next = s[++pos];
      if (next != '\\' && next != '"') {
        problem =
            std::string("bad escape '\\") + next + "' in a string (write a backslash as \\\\)";
        return false;
      }
      out += next;
      continue;
    }
    out += c;
  }
  problem = "missing closing quote";
  return false;
}

bool ParseBytes(std::string_view list, std::vector<win::BYTE>& out, std::string& problem) {
  out.clear();
  list = Trim(list);
  if (list.empty()) return true;
  if (list.back() == ',') list.remove_suffix(1);  // what a cut line leaves behind
  std::size_t start = 0;
  while (true) {
    std::size_t comma = list.find(',', start);
    std::string_view item = Trim(
        list.substr(start, comma == std::string_view::npos ? list.size() - start : comma - start));
    unsigned long long byte = 0;
    if (!ParseHex(item, 2, byte)) {
      problem = "bad byte '" + Excerpt(item) + "' in hex data";
      return false;
    }
    out.push_back(static_cast<win::BYTE>(byte));
    if (comma == std::string_view::npos) return true;
    start = comma + 1;
  }
}

// The data after '=' of a value line: a deletion ("-"), a string, a dword or hex bytes.
bool ParseData(std::string_view text, Op& op, std::string& problem) {
  text = Trim(text);
  if (text == "-") {
    op.kind = Op::Kind::DeleteValue;
    return true;
  }
  op.kind = Op::Kind::SetValue;
  if (!text.empty() && text.front() == '"') {
    std::size_t pos = 0;
    std::string value;
    if (!ParseQuoted(text, pos, value, problem)) return false;
    if (!Trim(text.substr(pos)).empty()) {
      problem = "unexpected text after the closing quote: '" + Excerpt(text.substr(pos)) + "'";
      return false;
    }
    op.value = RegValue::Sz(value);
    return true;
  }
  if (StartsWithNoCase(text, "dword:")) {
    unsigned long long v = 0;
    if (!ParseHex(Trim(text.substr(6)), 8, v)) {
      problem = "bad dword '" + Excerpt(text.substr(6)) + "' (expected up to 8 hex digits)";
      return false;
    }
    op.value = RegValue::Dword(static_cast<win::DWORD>(v));
    return true;
  }
  if (StartsWithNoCase(text, "hex")) {
    std::size_t colon = text.find(':');
    std::string_view form = text.substr(0, colon);
    unsigned long long type = win::REG_BINARY;
    if (form.size() > 3) {
      std::string_view inner = form.substr(3);
      if (colon == std::string_view::npos || inner.size() < 3 || inner.front() != '(' ||
          inner.back() != ')' || !ParseHex(inner.substr(1, inner.size() - 2), 8, type)) {
        problem = "bad hex value type '" + Excerpt(form) + "' (expected hex: or hex(N):)";
        return false;
      }
    } else if (colon == std::string_view::npos) {
      problem = "missing ':' after 'hex'";
      return false;
    }
    op.value.type = static_cast<win::DWORD>(type);
    return ParseBytes(text.substr(colon + 1), op.value.data, problem);
  }
  problem = "unknown value data '" + Excerpt(text) + "' (expected \"string\", dword:, hex: or -)";
  return false;
}

std::string Error(const std::string& fileName, int line, const std::string& problem) {
  return fileName + ":" + std::to_string(line) + ": " + problem;
}

}  // namespace

bool Decode(std::string_view bytes, const std::string& fileName, std::string& text,
            Encoding& encoding, std::string& error) {
  text.clear();
  int badLine = 0;
  auto byteAt = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  if (bytes.size() >= 2 && byteAt(0) == 0xFF && byteAt(1) == 0xFE) {
    encoding = Encoding{true, true, true};
    if (!DecodeUtf16Le(bytes.substr(2), text, badLine)) {
      error = badLine == 0 ? fileName + ": odd number of bytes in a UTF-16 file"
                           : Error(fileName, badLine, "invalid UTF-16 text");
      return false;
    }
    // A zero character has no place in the text (names and data are written out as text), and
    // the UTF-8 form of such a file could not be read back.
    if (const std::size_t zero = text.find('\0'); zero != std::string::npos) {
      const auto line = 1 + std::count(text.begin(), text.begin() + static_cast<long>(zero), '\n');
      error = Error(fileName, static_cast<int>(line), "a zero character in the text");
      return false;
    }
  } else if (bytes.size() >= 2 && byteAt(0) == 0xFE && byteAt(1) == 0xFF) {
    error = fileName + ": big-endian UTF-16 is not supported (save as UTF-16LE or UTF-8)";
    return false;
  } else {
    std::string_view body = bytes;
    encoding = Encoding{false, false, false};
    if (body.size() >= 3 && byteAt(0) == 0xEF && byteAt(1) == 0xBB && byteAt(2) == 0xBF) {
      body.remove_prefix(3);
      encoding.bom = true;
    }
    // Zero bytes in text mean UTF-16 whose byte-order mark was lost; say so rather than show them.
    if (body.find('\0') != std::string_view::npos) {
      error = fileName +
              ": UTF-16 text without its byte-order mark (save it as UTF-16LE with the mark, or "
              "as UTF-8)";
      return false;
    }
    if (!CheckUtf8(body, badLine)) {
      error = Error(fileName, badLine, "invalid UTF-8 text");
      return false;
    }
    text = body;
  }
  encoding.crlf = text.find("\r\n") != std::string::npos || (encoding.utf16 && text.empty());
  return true;
}

std::string Encode(std::string_view text, const Encoding& encoding) {
  if (!encoding.utf16)
    return (encoding.bom ? std::string("\xEF\xBB\xBF") : std::string()) + std::string(text);
  std::u16string wide = win::Utf8ToUtf16(std::string(text));
  std::string bytes = "\xFF\xFE";
  bytes.reserve(2 + wide.size() * 2);
  for (char16_t c : wide) {
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>(c >> 8);
  }
  return bytes;
}

bool Parse(std::string_view bytes, const std::string& fileName, std::vector<Op>& ops,
           std::string& error) {
  ops.clear();
  std::string text;
  Encoding encoding;
  if (!Decode(bytes, fileName, text, encoding, error)) return false;

  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(std::string_view(text).substr(start, end - start));
    start = end + 1;
  }

  bool headerSeen = false;
  bool inKey = false;
  bool keyDeleted = false;
  bool keyIsRoot = false;
  std::string keyPath;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const int lineNo = static_cast<int>(i) + 1;
    std::string_view line = Trim(lines[i]);
    if (line.empty() || line.front() == ';') continue;
    if (!headerSeen) {
      if (line != kHeader) {
        error = Error(
            fileName, lineNo,
            "expected the header '" + std::string(kHeader) + "', found '" + Excerpt(line) + "'");
        return false;
      }
      headerSeen = true;
      continue;
    }
    if (line.front() == '[') {
      if (line.back() != ']') {
        error = Error(fileName, lineNo, "key line without closing ']'");
        return false;
      }
      std::string_view path = line.substr(1, line.size() - 2);
      keyDeleted = !path.empty() && path.front() == '-';
      if (keyDeleted) path.remove_prefix(1);
      std::vector<std::string> parts;
      if (!SplitRegistryPath(path, parts)) {
        error = Error(fileName, lineNo, "bad key path '" + Excerpt(path) + "'");
        return false;
      }
      if (keyDeleted && parts.size() < 2) {
        error = Error(fileName, lineNo, "a root key cannot be deleted");
        return false;
      }
      if (parts.size() - 1 > kMaxKeyDepth) {
        error = Error(fileName, lineNo,
                      "key nested " + std::to_string(parts.size() - 1) + " levels deep (at most " +
                          std::to_string(kMaxKeyDepth) + ")");
        return false;
      }
      keyIsRoot = parts.size() < 2;
      keyPath = std::string(path);
      inKey = true;
      Op op;
      op.kind = keyDeleted ? Op::Kind::DeleteKey : Op::Kind::Key;
      op.path = keyPath;
      op.line = lineNo;
      ops.push_back(std::move(op));
      continue;
    }
    if (line.front() == '"' || line.front() == '@') {
      if (!inKey) {
        error = Error(fileName, lineNo, "value line before any [key] line");
        return false;
      }
      Op op;
      op.path = keyPath;
      op.line = lineNo;
      std::size_t pos = 1;
      std::string problem;
      if (line.front() == '"') {
        pos = 0;
        if (!ParseQuoted(line, pos, op.name, problem)) {
          error = Error(fileName, lineNo, "value name: " + problem);
          return false;
        }
      }
      while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
      if (pos >= line.size() || line[pos] != '=') {
        error = Error(fileName, lineNo, "expected '=' after the value name");
        return false;
      }
      std::string data(Trim(line.substr(pos + 1)));
      // Hex data may go on over lines that end in a backslash; each piece keeps its line so
      // that a bad byte is reported where it stands.
      std::vector<std::pair<int, std::string>> pieces;
      if (StartsWithNoCase(data, "hex")) {
        auto colon = data.find(':');
        pieces.emplace_back(lineNo, colon == std::string::npos ? "" : data.substr(colon + 1));
        while (!data.empty() && data.back() == '\\') {
          data.pop_back();
          // A piece holds the backslash too, unless the line had no ':' (refused below).
          if (!pieces.back().second.empty()) pieces.back().second.pop_back();
          if (++i >= lines.size()) {
            error = Error(fileName, lineNo, "hex data continues past the end of the file");
            return false;
          }
          data += Trim(lines[i]);
          pieces.emplace_back(static_cast<int>(i) + 1, std::string(Trim(lines[i])));
        }
      }
      if (!ParseData(data, op, problem)) {
        int badAt = lineNo;
        for (auto& [pieceLine, piece] : pieces) {
          std::string_view bytesText = piece;
          if (!bytesText.empty() && bytesText.back() == '\\') bytesText.remove_suffix(1);
          std::vector<win::BYTE> ignored;
          std::string pieceProblem;
          if (!ParseBytes(bytesText, ignored, pieceProblem)) {
            badAt = pieceLine;
            problem = pieceProblem;
            break;
          }
        }
        error = Error(fileName, badAt, problem);
        return false;
      }
      if (op.kind == Op::Kind::SetValue) {
        if (keyIsRoot) {
          error = Error(fileName, lineNo, "a root key holds no values");
          return false;
        }
      }
      if (!keyDeleted) ops.push_back(std::move(op));  // values of a deleted key mean nothing
      continue;
    }
    error = Error(fileName, lineNo, "unexpected text '" + Excerpt(line) + "'");
    return false;
  }
  if (!headerSeen) {
    error = fileName + ": empty file (expected the header '" + std::string(kHeader) + "')";
    return false;
  }
  return true;
}

// ---- Writing -------------------------------------------------------------------------------

namespace {

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// The text of a REG_SZ when "..." gives back exactly these bytes, else nothing.
std::optional<std::string> PlainString(const std::vector<win::BYTE>& data) {
  if (data.size() < 2 || data.size() % 2 != 0) return std::nullopt;
  std::u16string wide;
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
    wide.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  }
  if (wide.back() != u'\0') return std::nullopt;
  wide.pop_back();
  if (wide.find_first_of(u"\0\r\n", 0, 3) != std::u16string::npos) return std::nullopt;
  std::string text = win::Utf16ToUtf8(wide);
  if (RegValue::Sz(text).data != data) return std::nullopt;  // not well-formed UTF-16
  return text;
}

std::string ValueLine(const std::string& name, const RegValue& value, std::string_view eol) {
  std::string line = (name.empty() ? std::string("@") : Quote(name)) + "=";
  if (value.type == win::REG_SZ) {
    if (auto text = PlainString(value.data)) return line + Quote(*text) + std::string(eol);
  }
  char buf[32];
  if (value.type == win::REG_DWORD && value.data.size() == 4) {
    const auto& d = value.data;
    unsigned v = d[0] | (d[1] << 8) | (d[2] << 16) | (static_cast<unsigned>(d[3]) << 24);
    std::snprintf(buf, sizeof buf, "dword:%08x", v);
    return line + buf + std::string(eol);
  }
  if (value.type == win::REG_BINARY) {
    line += "hex:";
  } else {
    std::snprintf(buf, sizeof buf, "hex(%x):", value.type);
    line += buf;
  }
  std::size_t column = line.size();
  for (std::size_t i = 0; i < value.data.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%02x", value.data[i]);
    line += buf;
    column += 2;
    if (i + 1 < value.data.size()) {
      line += ',';
      ++column;
      if (column >= kWrapColumn) {
        line += "\\";
        line += eol;
        line += "  ";
        column = 2;
      }
    }
  }
  return line + std::string(eol);
}

}  // namespace

std::string Write(const std::vector<Key>& keys, const Encoding& encoding,
                  const std::vector<std::string>& deletedKeys) {
  const std::string_view eol = encoding.crlf ? "\r\n" : "\n";
  std::string text = std::string(kHeader) + std::string(eol) + std::string(eol);
  for (const auto& path : deletedKeys)
    text += "[-" + path + "]" + std::string(eol) + std::string(eol);
  for (const auto& key : keys) {
    text += "[" + key.path + "]" + std::string(eol);
    for (const auto& [name, value] : key.values) text += ValueLine(name, value, eol);
    text += eol;
  }
  return Encode(text, encoding);
}

}  // namespace sim::regfile

// ---- Patching ------------------------------------------------------------------------------

namespace sim::regfile {

namespace {

// What a file gives when loaded on a registry without keys: each key (by its path without case)
// with its values.
struct ModelKey {
  std::string path;
  std::vector<std::pair<std::string, RegValue>> values;  // in order, names kept as written
};
struct Model {
  std::map<std::string, ModelKey> keys;  // lower-case canonical path -> key
  std::vector<std::string> order;        // the keys as they first appeared
};

bool Canonical(std::string_view path, std::vector<std::string>& parts, std::string& canon) {
  if (!SplitRegistryPath(path, parts)) return false;
  canon.clear();
  for (const auto& part : parts) canon += (canon.empty() ? "" : "\\") + Lower(part);
  return true;
}

bool InSubtree(std::string_view key, std::string_view root) {
  return key.size() >= root.size() && key.substr(0, root.size()) == root &&
         (key.size() == root.size() || key[root.size()] == '\\');
}

std::string ParentOf(const std::string& canon) {
  const std::size_t cut = canon.rfind('\\');
  return cut == std::string::npos ? std::string() : canon.substr(0, cut);
}

bool IsRoot(const std::string& canon) {
  return canon.find('\\') == std::string::npos;
}

ModelKey& Create(Model& model, const std::vector<std::string>& parts) {
  std::string canon = Lower(parts[0]);
  std::string path = parts[0];
  ModelKey* key = nullptr;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    canon += "\\" + Lower(parts[i]);
    path += "\\" + parts[i];
    auto [it, inserted] = model.keys.try_emplace(canon, ModelKey{path, {}});
    if (inserted) model.order.push_back(canon);
    key = &it->second;
    path = key->path;  // a key keeps the case it was made with
  }
  return *key;
}

void RemoveSubtree(Model& model, const std::string& canon) {
  for (auto it = model.keys.lower_bound(canon);
       it != model.keys.end() && it->first.compare(0, canon.size(), canon) == 0;) {
    it = InSubtree(it->first, canon) ? model.keys.erase(it) : std::next(it);
  }
}

void SetValue(ModelKey& key, const std::string& name, const RegValue& value) {
  for (auto& [have, data] : key.values) {
    if (IEquals(have, name)) {
      data = value;
      return;
    }
  }
  key.values.emplace_back(name, value);
}

void DeleteValue(ModelKey& key, const std::string& name) {
  auto& values = key.values;
  values.erase(std::remove_if(values.begin(), values.end(),
                              [&](const auto& v) { return IEquals(v.first, name); }),
               values.end());
}

bool Apply(Model& model, std::string_view text) {
  std::vector<Op> ops;
  std::string error;
  if (!Parse(text, "registry.reg", ops, error)) return false;
  for (const Op& op : ops) {
    std::vector<std::string> parts;
    std::string canon;
    if (!Canonical(op.path, parts, canon)) return false;
    const bool root = parts.size() < 2;
    switch (op.kind) {
      case Op::Kind::Key:
        if (!root) Create(model, parts);
        break;
      case Op::Kind::DeleteKey:
        RemoveSubtree(model, canon);
        break;
      case Op::Kind::SetValue:
        if (!root) SetValue(Create(model, parts), op.name, op.value);
        break;
      case Op::Kind::DeleteValue:
        if (auto it = model.keys.find(canon); it != model.keys.end())
          DeleteValue(it->second, op.name);
        break;
    }
  }
  return true;
}

const RegValue* FindValue(const ModelKey& key, const std::string& name) {
  for (const auto& [have, data] : key.values) {
    if (IEquals(have, name)) return &data;
  }
  return nullptr;
}

bool SameKeys(const Model& a, const Model& b) {
  if (a.keys.size() != b.keys.size()) return false;
  for (const auto& [canon, key] : a.keys) {
    auto it = b.keys.find(canon);
    // Names keep the case they were made with and values their order, as an export shows them.
    if (it == b.keys.end() || it->second.path != key.path || it->second.values != key.values)
      return false;
  }
  return true;
}

// What turns the registry `before` into `after`.
struct Delta {
  // The highest keys that went, each with its subtree: path without case, path as it was.
  std::vector<std::pair<std::string, std::string>> removed;
  std::vector<std::string> added;  // new keys, in the order of `after`
  struct Change {
    std::string key;
    std::vector<std::pair<std::string, RegValue>> set;
    std::vector<std::string> deleted;
  };
  std::vector<Change> changed;
  bool Empty() const { return removed.empty() && added.empty() && changed.empty(); }
};

Delta Diff(const Model& before, const Model& after) {
  Delta delta;
  for (const std::string& canon : before.order) {
    if (after.keys.count(canon) != 0) continue;
    const std::string parent = ParentOf(canon);
    if (IsRoot(parent) || after.keys.count(parent) != 0)
      delta.removed.emplace_back(canon, before.keys.at(canon).path);
  }
  for (const std::string& canon : after.order) {
    const ModelKey& now = after.keys.at(canon);
    auto was = before.keys.find(canon);
    if (was == before.keys.end()) {
      delta.added.push_back(canon);
      continue;
    }
    Delta::Change change{canon, {}, {}};
    for (const auto& [name, value] : now.values) {
      const RegValue* old = FindValue(was->second, name);
      if (old == nullptr || !(*old == value)) change.set.emplace_back(name, value);
    }
    for (const auto& [name, value] : was->second.values) {
      if (FindValue(now, name) == nullptr) change.deleted.push_back(name);
    }
    if (!change.set.empty() || !change.deleted.empty()) delta.changed.push_back(std::move(change));
  }
  return delta;
}

void ApplyDelta(Model& model, const Delta& delta, const Model& after) {
  for (const auto& [canon, path] : delta.removed) RemoveSubtree(model, canon);
  auto create = [&](const std::string& canon) -> ModelKey& {
    std::vector<std::string> parts;
    std::string ignored;
    Canonical(after.keys.at(canon).path, parts, ignored);
    return Create(model, parts);
  };
  for (const auto& canon : delta.added) {
    ModelKey& key = create(canon);
    for (const auto& [name, value] : after.keys.at(canon).values) SetValue(key, name, value);
  }
  for (const auto& change : delta.changed) {
    ModelKey& key = create(change.key);
    for (const auto& [name, value] : change.set) SetValue(key, name, value);
    for (const auto& name : change.deleted) DeleteValue(key, name);
  }
}

// The lines of a value, without their line ends.
std::vector<std::string> ValueLines(const std::string& name, const RegValue& value) {
  std::vector<std::string> lines;
  const std::string text = ValueLine(name, value, "\n");
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string DeletionLine(const std::string& name) {
  return (name.empty() ? std::string("@") : Quote(name)) + "=-";
}

// A decoded file as lines, edited in place: lines removed or rewritten, new lines after a line.
class Editor {
 public:
  enum class Kind { Other, Key, DeleteKey, Value };
  struct Line {
    std::string text;  // without '\n'; a CR of a CR LF line end stays
    Kind kind = Kind::Other;
    std::string key;       // Key, DeleteKey: its path; Value: its key's (empty after a deletion)
    std::string name;      // Value: its name
    std::size_t last = 0;  // Value: the index of its last line (continued hex data)
    bool removed = false;
    std::vector<std::string> after;  // new lines, without line ends
  };

  // False when a line cannot be read as the format reads it.
  bool Read(std::string_view text) {
    crlf_ = text.find("\r\n") != std::string_view::npos;
    if (text.empty()) {
      lines_.push_back(Line{std::string(kHeader), Kind::Other, "", "", 0, false, {}});
      lines_.push_back(Line{});
      return true;
    }
    if (text.back() == '\n') text.remove_suffix(1);
    for (std::size_t start = 0; start <= text.size();) {
      std::size_t end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size();
      Line line;
      line.text = std::string(text.substr(start, end - start));
      lines_.push_back(std::move(line));
      start = end + 1;
    }
    std::string block;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      Line& line = lines_[i];
      const std::string_view t = Trim(line.text);
      if (t.size() >= 2 && t.front() == '[' && t.back() == ']') {
        const bool deletion = t[1] == '-';
        std::vector<std::string> parts;
        if (!Canonical(t.substr(deletion ? 2 : 1, t.size() - (deletion ? 3 : 2)), parts, line.key))
          return false;
        line.kind = deletion ? Kind::DeleteKey : Kind::Key;
        block = deletion ? std::string() : line.key;
        continue;
      }
      if (t.empty() || (t.front() != '"' && t.front() != '@')) continue;
      line.kind = Kind::Value;
      line.key = block;
      if (t.front() == '"') {
        std::size_t pos = 0;
        std::string problem;
        if (!ParseQuoted(t, pos, line.name, problem)) return false;
      }
      line.last = i;
      while (!Trim(lines_[line.last].text).empty() && Trim(lines_[line.last].text).back() == '\\' &&
             line.last + 1 < lines_.size()) {
        ++line.last;
      }
      i = line.last;
    }
    return true;
  }

  std::size_t Size() const { return lines_.size(); }
  Line& At(std::size_t i) { return lines_[i]; }

  // The last line of the block a key line starts (the key line when it has no values).
  std::size_t BlockEnd(std::size_t keyLine) const {
    std::size_t end = keyLine;
    for (std::size_t i = keyLine + 1; i < lines_.size(); ++i) {
      if (lines_[i].kind == Kind::Key || lines_[i].kind == Kind::DeleteKey) break;
      if (lines_[i].kind == Kind::Value) end = i = lines_[i].last;
    }
    return end;
  }

  // Whether a "[-KEY]" line after `index` deletes `key`.
  bool DeletedAfter(const std::string& key, std::size_t index) const {
    for (std::size_t i = index + 1; i < lines_.size(); ++i) {
      if (lines_[i].kind == Kind::DeleteKey && InSubtree(key, lines_[i].key)) return true;
    }
    return false;
  }

  // Removes a key's block: its key line, values and what lies between them, and the blank lines
  // right after it.
  void RemoveBlock(std::size_t keyLine) {
    const std::size_t end = BlockEnd(keyLine);
    for (std::size_t i = keyLine; i <= end; ++i) lines_[i].removed = true;
    for (std::size_t i = end + 1; i < lines_.size() && Trim(lines_[i].text).empty(); ++i)
      lines_[i].removed = true;
  }

  void Insert(std::size_t afterLine, const std::vector<std::string>& lines) {
    auto& to = lines_[afterLine].after;
    to.insert(to.end(), lines.begin(), lines.end());
  }
  void Append(const std::vector<std::string>& lines) {
    tail_.insert(tail_.end(), lines.begin(), lines.end());
  }

  std::string Text() const {
    const std::string cr = crlf_ ? "\r" : "";
    std::string out;
    for (const Line& line : lines_) {
      if (!line.removed) out += line.text + "\n";
      for (const auto& added : line.after) out += added + cr + "\n";
    }
    for (const auto& added : tail_) out += added + cr + "\n";
    return out;
  }

  bool Crlf() const { return crlf_; }

 private:
  std::vector<Line> lines_;
  std::vector<std::string> tail_;
  bool crlf_ = false;
};

std::vector<std::string> BlockLines(const std::string& path,
                                    const std::vector<std::pair<std::string, RegValue>>& values,
                                    const std::vector<std::string>& deleted = {}) {
  std::vector<std::string> lines = {"", "[" + path + "]"};
  for (const auto& [name, value] : values) {
    for (auto& line : ValueLines(name, value)) lines.push_back(std::move(line));
  }
  for (const auto& name : deleted) lines.push_back(DeletionLine(name));
  return lines;
}

// Every edit where it belongs; false when one cannot be placed.
bool EditInPlace(Editor& file, const Delta& delta, const Model& after,
                 const std::function<bool(const std::string&)>& builtIn) {
  using Kind = Editor::Kind;
  auto keyLines = [&](const std::string& root) {
    std::vector<std::size_t> found;
    for (std::size_t i = 0; i < file.Size(); ++i) {
      if (file.At(i).kind == Kind::Key && !file.At(i).removed && InSubtree(file.At(i).key, root))
        found.push_back(i);
    }
    return found;
  };

  for (const auto& [gone, gonePath] : delta.removed) {
    const std::vector<std::size_t> blocks = keyLines(gone);
    for (std::size_t k : blocks) file.RemoveBlock(k);
    // A key that only a removed block made stays with an empty block of its own.
    const std::string parent = ParentOf(gone);
    if (!blocks.empty() && !IsRoot(parent) && after.keys.count(parent) != 0 &&
        keyLines(parent).empty() && !builtIn(after.keys.at(parent).path)) {
      file.Insert(blocks.front(), {"[" + after.keys.at(parent).path + "]", ""});
    }
    if (builtIn(gonePath)) file.Append({"", "[-" + gonePath + "]"});
  }

  std::map<std::string, std::size_t> placed;  // new keys: the line they follow
  auto placeNew = [&](const std::string& canon) -> std::optional<std::size_t> {
    for (std::string parent = ParentOf(canon); !IsRoot(parent); parent = ParentOf(parent)) {
      std::optional<std::size_t> at;
      for (std::size_t k : keyLines(parent)) at = std::max(at.value_or(0), file.BlockEnd(k));
      for (const auto& [key, line] : placed) {
        if (InSubtree(key, parent)) at = std::max(at.value_or(0), line);
      }
      if (at) {
        if (file.DeletedAfter(canon, *at)) return std::nullopt;
        return at;
      }
    }
    return std::nullopt;
  };
  auto addBlock = [&](const std::string& canon, const std::vector<std::string>& lines) {
    if (auto at = placeNew(canon)) {
      file.Insert(*at, lines);
      placed[canon] = *at;
    } else {
      file.Append(lines);
    }
  };

  for (const auto& change : delta.changed) {
    std::optional<std::size_t> block;
    for (std::size_t k : keyLines(change.key)) {
      if (file.At(k).key == change.key && !file.DeletedAfter(change.key, k)) block = k;
    }
    if (!block) {
      addBlock(change.key, BlockLines(after.keys.at(change.key).path, change.set, change.deleted));
      continue;
    }
    const std::size_t end = file.BlockEnd(*block);
    auto valueLinesOf = [&](const std::string& name) {
      std::vector<std::size_t> found;
      for (std::size_t i = *block + 1; i <= end; ++i) {
        const auto& line = file.At(i);
        if (line.kind == Kind::Value && !line.removed && IEquals(line.name, name))
          found.push_back(i);
      }
      return found;
    };
    std::vector<std::string> appended;
    for (const auto& [name, value] : change.set) {
      std::vector<std::string> lines = ValueLines(name, value);
      const auto found = valueLinesOf(name);
      if (found.empty()) {
        appended.insert(appended.end(), lines.begin(), lines.end());
        continue;
      }
      auto& line = file.At(found.back());
      for (std::size_t i = found.back() + 1; i <= line.last; ++i) file.At(i).removed = true;
      line.text = lines.front() + (file.Crlf() ? "\r" : "");
      file.Insert(line.last, std::vector<std::string>(lines.begin() + 1, lines.end()));
    }
    for (const auto& name : change.deleted) {
      const auto found = valueLinesOf(name);
      for (std::size_t i : found) {
        for (std::size_t k = i; k <= file.At(i).last; ++k) file.At(k).removed = true;
      }
      // Set elsewhere in the file too, or not in this block: the deletion is written out.
      bool elsewhere = found.empty();
      for (std::size_t i = 0; i < file.Size() && !elsewhere; ++i) {
        const auto& line = file.At(i);
        elsewhere = line.kind == Kind::Value && !line.removed && line.key == change.key &&
                    IEquals(line.name, name);
      }
      if (elsewhere) appended.push_back(DeletionLine(name));
    }
    if (!appended.empty()) file.Insert(end, appended);
  }

  for (const std::string& canon : delta.added) {
    const ModelKey& key = after.keys.at(canon);
    addBlock(canon, BlockLines(key.path, key.values));
  }
  return true;
}

// Every edit at the end of the file, as the format allows: always right, and what is left when
// an edit in place does not give the registry it should.
void EditAtEnd(Editor& file, const Delta& delta, const Model& after) {
  for (const auto& [canon, path] : delta.removed) file.Append({"", "[-" + path + "]"});
  for (const auto& change : delta.changed) {
    file.Append(BlockLines(after.keys.at(change.key).path, change.set, change.deleted));
  }
  for (const auto& canon : delta.added) {
    const ModelKey& key = after.keys.at(canon);
    file.Append(BlockLines(key.path, key.values));
  }
}

}  // namespace

std::string Patch(std::string_view text, std::string_view before, std::string_view after,
                  const std::function<bool(const std::string& path)>& builtIn) {
  Model was, now, original;
  const bool crlf = text.find("\r\n") != std::string_view::npos;
  auto whole = [&] {
    std::string out;
    for (char c : after) {
      if (c == '\n' && crlf) out += '\r';
      out += c;
    }
    return out;
  };
  if (!Apply(was, before) || !Apply(now, after) || (!text.empty() && !Apply(original, text)))
    return whole();
  const Delta delta = Diff(was, now);
  if (delta.Empty()) return std::string(text);
  Model expected = original;
  ApplyDelta(expected, delta, now);
  auto gives = [&](const std::string& patched) {
    Model model;
    return Apply(model, patched) && SameKeys(model, expected);
  };
  {
    Editor file;
    if (file.Read(text) && EditInPlace(file, delta, now, builtIn)) {
      std::string patched = file.Text();
      if (gives(patched)) return patched;
    }
  }
  Editor file;
  if (file.Read(text)) {
    EditAtEnd(file, delta, now);
    std::string patched = file.Text();
    if (gives(patched)) return patched;
  }
  return whole();
}

}  // namespace sim::regfile
