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
#include "sim/registry/reg_file_lines.h"
#include "sim/registry/registry.h"
#include "win/registry.h"

namespace sim::regfile {

namespace {

constexpr std::size_t kWrapColumn = 77;  // a hex line is cut after the byte that reaches this

// ---- Text decoding -------------------------------------------------------------------------

void AppendUtf8(std::string& out, char32_t c) {
  // The value picks the length: up to 7 bits take one byte, 11 bits two, 16 bits three, the rest
  // four. U+00E9 becomes C3 A9 and U+1F600 becomes F0 9F 98 80. Surrogates are not looked for
  // here, because DecodeUtf16Le joins or refuses them before it calls.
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
    // A high surrogate needs a low one in the next two bytes; the pair is joined and the loop
    // skips the extra unit. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A high one
    // at the end of the text, or a low one on its own, fails.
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

// Checks in place, since UTF-8 is also the form Parse works in. The lead byte gives the number of
// continuation bytes and the first bits, the rest are shifted in six at a time: C3 A9 gives (3 <<
// 6) | 0x29 = 0xE9.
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
    // With extra = 2 at i = 5 the last byte read is text[7], so a size of 7 or less is refused
    // before the loop could read past the end.
    if (i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    // kMin is indexed by the number of continuation bytes and refuses a form longer than the value
    // needs: C0 80 works out to 0, below 0x80.
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

}  // namespace

// ---- Parsing -------------------------------------------------------------------------------

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // The carriage return is dropped at the back, which is how CR LF endings are handled after Parse
  // splits at the line feed.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

namespace {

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
  // The digit limit also bounds the result: callers pass 2 for a byte and 8 for a 32-bit number,
  // so their narrowing casts lose nothing.
  if (s.empty() || s.size() > maxDigits) return false;
  out = 0;
  for (char c : s) {
    int d = HexDigit(c);
    if (d < 0) return false;
    out = (out << 4) | static_cast<unsigned>(d);
  }
  return true;
}

}  // namespace

bool ParseQuoted(std::string_view s, std::size_t& pos, std::string& out, std::string& problem) {
  out.clear();
  // Steps over the opening quote, then copies up to the first unescaped one: the file text
  // "C:\\Dir" gives C:\Dir. A backslash as the last character leaves the loop and is reported as a
  // missing quote.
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

namespace {

// An empty list is valid and gives a value without data. "01,02," gives two bytes; "01,,02" fails,
// because ParseHex refuses the empty item in the middle.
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
    // The digits are a number, not bytes in file order: dword:0000000a is 10, which
    // RegValue::Dword stores as 0A 00 00 00.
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
    // Plain hex: leaves the type at REG_BINARY. A longer form must hold a number in brackets,
    // itself in hex: hex(b): gives type 11. The size test keeps at least one digit between the
    // brackets. A word such as hexa: lands here too and is refused.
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
    // A missing ':' has been refused by now, so colon + 1 is a real position. The byte count is
    // not checked against the type, so a REG_DWORD of three bytes survives a round trip.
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

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

namespace {

// The text of a REG_SZ when "..." gives back exactly these bytes, else nothing.
std::optional<std::string> PlainString(const std::vector<win::BYTE>& data) {
  // 61 00 00 00 gives the text a. Data with an odd size, no final zero, a zero inside or a line
  // break gives nothing, and ValueLine then writes the bytes in hex.
  if (data.size() < 2 || data.size() % 2 != 0) return std::nullopt;
  std::u16string wide;
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
    wide.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  }
  if (wide.back() != u'\0') return std::nullopt;
  wide.pop_back();
  // The length 3 is passed because the set begins with a zero character, which would otherwise end
  // it at once.
  if (wide.find_first_of(u"\0\r\n", 0, 3) != std::u16string::npos) return std::nullopt;
  std::string text = win::Utf16ToUtf8(wide);
  if (RegValue::Sz(text).data != data) return std::nullopt;  // not well-formed UTF-16
  return text;
}

}  // namespace

// The tests on type and size fall through to hex, so a REG_DWORD without exactly four bytes is
// written as hex(4): with the bytes it has.
std::string ValueLine(const std::string& name, const RegValue& value, std::string_view eol) {
  std::string line = (name.empty() ? std::string("@") : Quote(name)) + "=";
  if (value.type == win::REG_SZ) {
    if (auto text = PlainString(value.data)) return line + Quote(*text) + std::string(eol);
  }
  char buf[32];
  if (value.type == win::REG_DWORD && value.data.size() == 4) {
    const auto& d = value.data;
    // The lowest byte lies first: 0A 00 00 00 gives dword:0000000a. The top byte is cast before
    // the shift, since shifting it as a signed int could overflow.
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
      // A byte with its comma takes 3 columns. After "@=hex:" (6) the line is cut behind byte 24,
      // at 6 + 72 = 78; a continuation starts at 2 and is cut behind byte 25, at 77. No cut
      // follows the last byte, so the file never promises a line that does not come.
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
