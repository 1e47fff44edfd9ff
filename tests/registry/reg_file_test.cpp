// registry.reg: reading the "reg export" format, writing it as Windows does, and the round trip.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "sim/kernel/machine.h"
#include "sim/registry/registry.h"
#include "win/registry.h"

namespace {

using sim::RegValue;
using win::BYTE;

// Writes the byte-order mark, then each UTF-16 unit with its low byte first. A character outside
// the basic plane becomes two units, and so four bytes.
std::string Utf16File(const std::string& utf8) {
  std::u16string wide = win::Utf8ToUtf16(utf8);
  std::string bytes = "\xFF\xFE";
  for (char16_t c : wide) {
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>(c >> 8);
  }
  return bytes;
}

// Skips the first two bytes without looking at them, so the caller must check the mark. An odd
// last byte is dropped.
std::string FromUtf16File(const std::string& bytes) {
  std::u16string wide;
  for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
    // The casts to unsigned char matter where char is signed: the low byte AC of U+20AC would
    // otherwise extend to FFFFFFAC and overwrite the high byte 20.
    wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                         (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  }
  return win::Utf16ToUtf8(wide);
}

// Every value form the format has.
const char* const kSample =
    "Windows Registry Editor Version 5.00\r\n"
    "\r\n"
    "; the product's own key\r\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Varnel\\Quivel]\r\n"
    "@=\"Quivel power manager\"\r\n"
    "\"InstallDir\"=\"C:\\\\Program Files\\\\Varnel\\\\Quivel\\\\\"\r\n"
    "\"Quote\"=\"say \\\"hi\\\"\"\r\n"
    "\"Level\"=dword:0000000a\r\n"
    "\"Blob\"=hex:00,01,fe,\\\r\n"
    "  ff\r\n"
    "\"LogPath\"=hex(2):25,00,54,00,45,00,4d,00,50,00,25,00,00,00\r\n"
    "\"Names\"=hex(7):61,00,00,00,62,00,00,00,00,00\r\n"
    "\"Big\"=hex(b):01,00,00,00,02,00,00,00\r\n"
    "\"Nothing\"=hex(0):\r\n"
    "\"Grüße\"=\"€ sign\"\r\n"
    "\r\n"
    "[HKEY_CURRENT_USER\\Software\\Varnel]\r\n"
    "\"Seen\"=dword:00000001\r\n";

// Holds the values kSample must give, whatever encoding it was read in. The file spells root keys
// in full while the lookups use the short HKLM, so both must reach the same key.
void ExpectSample(const sim::Registry& reg) {
  const std::string key = "HKLM\\SOFTWARE\\Wow6432Node\\Varnel\\Quivel";
  EXPECT_EQ(reg.GetString(key, ""), "Quivel power manager");
  EXPECT_EQ(reg.GetString(key, "InstallDir"), "C:\\Program Files\\Varnel\\Quivel\\");
  EXPECT_EQ(reg.GetString(key, "Quote"), "say \"hi\"");
  EXPECT_EQ(reg.GetDword(key, "Level"), 10u);
  // The data is split by a backslash at the line end, and the byte on the continuation line
  // belongs to the same value.
  EXPECT_EQ(reg.GetValue(key, "Blob"), RegValue::Binary({0x00, 0x01, 0xfe, 0xff}));
  EXPECT_EQ(reg.GetValue(key, "LogPath"), RegValue::Sz("%TEMP%", win::REG_EXPAND_SZ));
  // The bytes are UTF-16LE: 61 00 is "a", 00 00 ends it, 62 00 is "b", 00 00 ends that, and the
  // last 00 00 ends the list.
  EXPECT_EQ(reg.GetValue(key, "Names"), RegValue::MultiSz({"a", "b"}));
  // Little-endian: the first four bytes give the low half, 1, and the next four the high half, 2.
  EXPECT_EQ(reg.GetValue(key, "Big"), RegValue::Qword(0x0000000200000001ull));
  // The outer parentheses keep the macro from taking the comma inside the braces as an argument
  // separator.
  EXPECT_EQ(reg.GetValue(key, "Nothing"), (RegValue{win::REG_NONE, {}}));
  // The file has a capital G in this name, so value names must be found without regard to case.
  EXPECT_EQ(reg.GetString(key, "grüße"), "€ sign");
  EXPECT_EQ(
      reg.GetDword("HKEY_USERS\\" + std::string(sim::kInteractiveUserSid) + "\\Software\\Varnel",
                   "Seen"),
      1u)
      << "HKEY_CURRENT_USER is the interactive user's hive";
}

TEST(RegFileTest, ReadsEveryValueFormInEachEncoding) {
  const std::pair<const char*, std::string> files[] = {
      {"UTF-8", kSample},
      {"UTF-8 with BOM", std::string("\xEF\xBB\xBF") + kSample},
      {"UTF-16LE with BOM", Utf16File(kSample)},
  };
  for (const auto& [encoding, bytes] : files) {
    // Failures inside ExpectSample would otherwise not tell which encoding was being read.
    SCOPED_TRACE(encoding);
    // A new machine for each encoding, so that values from the previous pass cannot satisfy the
    // checks.
    sim::Machine machine;
    std::string error;
    ASSERT_TRUE(machine.registry().LoadRegFile(bytes, error)) << error;
    EXPECT_EQ(error, "");
    ExpectSample(machine.registry());
  }
}

// Deleting a key takes its subkeys along, and value lines under a deletion header are skipped, so
// "Ignored" does not bring the key back. Deleting a key that was never there is not an error.
TEST(RegFileTest, DeletionsRemoveKeysAndValues) {
  sim::Machine machine;
  auto& reg = machine.registry();
  reg.SetDword("HKLM\\SOFTWARE\\Old\\Sub", "x", 1);
  reg.SetDword("HKLM\\SOFTWARE\\Keep", "Gone", 1);
  reg.SetDword("HKLM\\SOFTWARE\\Keep", "Stays", 1);
  std::string error;
  ASSERT_TRUE(
      reg.LoadRegFile("Windows Registry Editor Version 5.00\n\n"
                      "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Old]\n"
                      "\"Ignored\"=dword:00000001\n"
                      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Keep]\n"
                      "\"Gone\"=-\n"
                      "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\NeverThere]\n",
                      error))
      << error;
  EXPECT_FALSE(reg.KeyExists("HKLM\\SOFTWARE\\Old"));
  EXPECT_EQ(reg.ValueNames("HKLM\\SOFTWARE\\Keep"), std::vector<std::string>{"Stays"});
}

struct BadFile {
  const char* text;
  const char* error;
};

TEST(RegFileTest, MalformedFileIsRefusedWithFileLineAndProblemAndChangesNothing) {
  const std::string header =
      "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\V]\n";
  const BadFile cases[] = {
      {"REGEDIT4\n", "profile.reg:1: expected the header"},
      {"", "profile.reg: empty file"},
      {"Windows Registry Editor Version 5.00\n\"x\"=dword:1\n",
       "profile.reg:2: value line before any [key] line"},
      {"\"Level\"=dword:1234567890\n", "profile.reg:4: bad dword"},
      {"\"Level\"=dword:xyz\n", "profile.reg:4: bad dword"},
      {"\"Level\"=hex:01,zz\n", "profile.reg:4: bad byte 'zz'"},
      {"\"Level\"=hex:01,,02\n", "profile.reg:4: bad byte ''"},
      {"\"Level\"=hex(q):01\n", "profile.reg:4: bad hex value type"},
      {"\"Level\"=hex:01,\\", "profile.reg:4: hex data continues past the end"},
      {"\"Level\"=hex:01,02,\\\n  03,04,\\\n  05,zz\n", "profile.reg:6: bad byte 'zz'"},
      {"\"Level\"=hex(7):q1,02,\\\n  03\n", "profile.reg:4: bad byte 'q1'"},
      {"\"Level\"=\"open\n", "profile.reg:4: missing closing quote"},
      {"\"Level\"=\"C:\\Quivel\"\n", "profile.reg:4: bad escape '\\Q'"},
      {"\"Level\"=\"a\" b\n", "profile.reg:4: unexpected text after the closing quote"},
      {"\"Level\"=word:1\n", "profile.reg:4: unknown value data"},
      {"\"Level\" dword:1\n", "profile.reg:4: expected '='"},
      {"\"Level=dword:1\n", "profile.reg:4: value name: missing closing quote"},
      {"\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\n", "profile.reg:6: key line without closing ']'"},
      {"[HKEY_NOWHERE\\SOFTWARE]\n", "profile.reg:4: bad key path"},
      {"[HKEY_LOCAL_MACHINE\\A\\\\B]\n", "profile.reg:4: bad key path"},
      {"[-HKEY_LOCAL_MACHINE]\n", "profile.reg:4: a root key cannot be deleted"},
      {"[HKEY_LOCAL_MACHINE]\n\"x\"=dword:1\n", "profile.reg:5: a root key holds no values"},
      {"garbage\n", "profile.reg:4: unexpected text 'garbage'"},
      {"\"ok\"=dword:1\n\"bad\"=\"\xC3\x28\"\n", "profile.reg:5: invalid UTF-8"},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    // Cases that test the header itself, or an empty file, are used as they are. Every other case
    // gets the valid header in front.
    if (text.rfind("REGEDIT4", 0) != 0 && !text.empty() && text.rfind("Windows", 0) != 0) {
      text = header + text;
    }
    SCOPED_TRACE(text);
    sim::Machine machine;
    std::string before = machine.registry().ExportRegFile(false);
    std::string error;
    // The third argument is the file name used in messages. Calls that leave it out report
    // "registry.reg".
    EXPECT_FALSE(machine.registry().LoadRegFile(text, error, "profile.reg"));
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    EXPECT_EQ(machine.registry().ExportRegFile(false), before) << "nothing was merged";
  }
}

TEST(RegFileTest, BadUtf16IsRefused) {
  sim::Machine machine;
  std::string error;
  std::string file = Utf16File("Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\X]\n");
  std::string lone = file + std::string("\x00\xD8", 2);  // a high surrogate without its pair
  EXPECT_FALSE(machine.registry().LoadRegFile(lone, error));
  EXPECT_EQ(error, "registry.reg:4: invalid UTF-16 text");
  // One extra byte leaves half a UTF-16 unit. That concerns the file as a whole, so the message
  // has no line number.
  EXPECT_FALSE(machine.registry().LoadRegFile(file + "x", error));
  EXPECT_EQ(error, "registry.reg: odd number of bytes in a UTF-16 file");
  // A zero character in a key name: its UTF-8 export could not be read back, so it is refused.
  const std::string zero =
      Utf16File(std::string("Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\X") +
                '\0' + "Y]\n");
  EXPECT_FALSE(machine.registry().LoadRegFile(zero, error));
  EXPECT_EQ(error, "registry.reg:3: a zero character in the text");
  // The same text with its byte-order mark lost is named for what it is, not shown as bytes.
  EXPECT_FALSE(machine.registry().LoadRegFile(file.substr(2), error));
  EXPECT_EQ(error,
            "registry.reg: UTF-16 text without its byte-order mark (save it as UTF-16LE with the "
            "mark, or as UTF-8)");
}

TEST(RegFileTest, ExportIsWrittenAsWindowsWritesIt) {
  sim::Machine machine;
  auto& reg = machine.registry();
  // Clears the trees a new machine starts with, so that the expected text stays short. The export
  // must then record these removals as deletion lines.
  reg.DeleteKeyTree("HKLM\\SOFTWARE");
  reg.DeleteKeyTree("HKLM\\SYSTEM");
  // Creates SOFTWARE again on the way down. That is why the export deletes only its Wow6432Node
  // child, but deletes SYSTEM whole.
  reg.SetString("HKLM\\SOFTWARE\\Varnel", "", "C:\\Quivel \"x\"");
  reg.SetDword("HKLM\\SOFTWARE\\Varnel", "Level", 10);
  reg.SetValue("HKLM\\SOFTWARE\\Varnel", "Names", RegValue::MultiSz({"a"}));
  std::string bytes = reg.ExportRegFile();
  // The decoder below starts at the third byte, so the mark must be there before the text is
  // compared.
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
  // Deletions come before the keys, and SOFTWARE has a section although it holds no values. The
  // one-item list takes six bytes: "a", its terminator and the closing zero, two bytes each.
  EXPECT_EQ(FromUtf16File(bytes),
            "Windows Registry Editor Version 5.00\r\n"
            "\r\n"
            // The keys a new machine has and this one no longer has: loading the file into
            // a new machine gives this registry.
            "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node]\r\n"
            "\r\n"
            "[-HKEY_LOCAL_MACHINE\\SYSTEM]\r\n"
            "\r\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE]\r\n"
            "\r\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Varnel]\r\n"
            "@=\"C:\\\\Quivel \\\"x\\\"\"\r\n"
            "\"Level\"=dword:0000000a\r\n"
            "\"Names\"=hex(7):61,00,00,00,00,00\r\n"
            "\r\n");
}

TEST(RegFileTest, LongHexDataIsCutAtEightyColumns) {
  sim::Machine machine;
  auto& reg = machine.registry();
  std::vector<BYTE> blob(300);
  // The cast wraps at 256, so the last 44 bytes repeat 0 to 43 and every byte value occurs at
  // least once.
  for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<BYTE>(i);
  reg.SetValue("HKLM\\SOFTWARE\\Varnel", "Blob", RegValue::Binary(blob));
  // Exported as UTF-8 so that lines can be split and measured as plain chars.
  std::string text = reg.ExportRegFile(false);
  std::istringstream lines(text);
  int continued = 0;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_LE(line.size(), 80u) << line;
    // A backslash as the last character also means the UTF-8 form ends its lines with LF alone;
    // with CR LF, getline would leave a CR there.
    if (!line.empty() && line.back() == '\\') ++continued;
  }
  // 300 bytes need 600 digits and 299 commas. At 80 columns that is at least 12 lines, of which 11
  // or more continue.
  EXPECT_GT(continued, 10);
  sim::Machine again;
  std::string error;
  ASSERT_TRUE(again.registry().LoadRegFile(text, error)) << error;
  EXPECT_EQ(again.registry().GetValue("HKLM\\SOFTWARE\\Varnel", "Blob"), RegValue::Binary(blob));
}

TEST(RegFileTest, LoadExportLoadGivesTheSameRegistry) {
  sim::Machine first;
  auto& reg = first.registry();
  std::string error;
  ASSERT_TRUE(reg.LoadRegFile(kSample, error)) << error;
  // Values the "..." form cannot carry must survive too.
  const std::string odd = "HKLM\\SOFTWARE\\Odd";
  // Two bytes with no terminator. The quoted form implies one, so reading it back would give four
  // bytes.
  reg.SetValue(odd, "NoTerminator", RegValue{win::REG_SZ, {'a', 0}});
  // Three bytes are one and a half UTF-16 units, which no text can express.
  reg.SetValue(odd, "OddLength", RegValue{win::REG_SZ, {'a', 0, 0}});
  reg.SetValue(odd, "Embedded", RegValue{win::REG_SZ, {'a', 0, 0, 0, 'b', 0, 0, 0}});
  // Line breaks inside quotes would split the value over several lines of the file.
  reg.SetValue(odd, "Lines", RegValue::Sz("one\r\ntwo"));
  // No data at all, which must stay distinct from an empty string that has its terminator.
  reg.SetValue(odd, "Empty", RegValue{win::REG_SZ, {}});
  // A dword of two bytes, while the dword: form always stands for four.
  reg.SetValue(odd, "ShortDword", RegValue{win::REG_DWORD, {1, 2}});
  reg.SetValue(odd, "Custom", RegValue{0x12345, {9}});
  // A lone high surrogate (D800) has no valid UTF-8 form, so it must not pass through text.
  reg.SetValue(odd, "Lone", RegValue{win::REG_SZ, {0x00, 0xD8, 0, 0}});
  // Neither key holds a value, so they survive only if the export writes empty keys as well.
  reg.CreateKey("HKLM\\SOFTWARE\\Empty\\Leaf");

  for (bool utf16 : {true, false}) {
    SCOPED_TRACE(utf16 ? "UTF-16" : "UTF-8");
    std::string exported = reg.ExportRegFile(utf16);
    sim::Machine second;
    ASSERT_TRUE(second.registry().LoadRegFile(exported, error)) << error;
    // Export, load and export again must give identical text, which also fixes the order of keys
    // and values.
    EXPECT_EQ(second.registry().ExportRegFile(utf16), exported);
    // The dumps cover both the machine's tree and the users' tree, where the sample's
    // HKEY_CURRENT_USER values are stored.
    EXPECT_EQ(second.registry().Dump("HKLM"), reg.Dump("HKLM"));
    EXPECT_EQ(second.registry().Dump("HKU"), reg.Dump("HKU"));
    EXPECT_EQ(second.registry().GetValue(odd, "Lone"), (RegValue{win::REG_SZ, {0x00, 0xD8, 0, 0}}));
  }
}

TEST(RegFileTest, DumpListsKeysAndReadableValues) {
  sim::Machine machine;
  auto& reg = machine.registry();
  reg.SetString("HKLM\\SOFTWARE\\Varnel", "", "text");
  reg.SetDword("HKLM\\SOFTWARE\\Varnel", "Level", 10);
  reg.SetValue("HKLM\\SOFTWARE\\Varnel", "Names", RegValue::MultiSz({"a", "b"}));
  reg.SetValue("HKLM\\SOFTWARE\\Varnel", "Blob", RegValue::Binary({1, 0xab}));
  reg.SetValue("HKLM\\SOFTWARE\\Varnel", "Big", RegValue::Qword(5));
  reg.SetString("HKLM\\SOFTWARE\\Varnel\\Sub", "Path", "%TEMP%\\x", win::REG_EXPAND_SZ);
  // The path is given in lower case, but the output has the full root name and the stored
  // spelling. Values appear in the order they were set, and subkeys follow their parent.
  EXPECT_EQ(reg.Dump("hklm\\software\\varnel"),
            "HKEY_LOCAL_MACHINE\\SOFTWARE\\Varnel\n"
            "  @=sz:\"text\"\n"
            "  \"Level\"=dword:10 (0x0000000a)\n"
            "  \"Names\"=multi_sz:[\"a\", \"b\"]\n"
            "  \"Blob\"=binary:01 ab\n"
            "  \"Big\"=qword:5 (0x0000000000000005)\n"
            "HKEY_LOCAL_MACHINE\\SOFTWARE\\Varnel\\Sub\n"
            "  \"Path\"=expand_sz:\"%TEMP%\\\\x\"\n");
  // A missing key gives one line that repeats the path as it was passed in, without expanding
  // HKLM.
  EXPECT_EQ(reg.Dump("HKLM\\Nowhere"), "HKLM\\Nowhere (no such key)\n");
}

}  // namespace
