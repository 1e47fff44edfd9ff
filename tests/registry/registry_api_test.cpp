// The registry as system code sees it through win/registry.h.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "sim/kernel/faults.h"
#include "sim/kernel/machine.h"
#include "sim/registry/registry.h"
#include "win/registry.h"

namespace {

using namespace win;

// Has the type the calls return, so that EXPECT_EQ compares like with like; the other codes are
// cast to it for the same reason.
constexpr LSTATUS kOk = ERROR_SUCCESS;

// Describes the process a test acts as. `is32Bit` decides its default view of SOFTWARE, and
// `account` decides which hive is its HKEY_CURRENT_USER.
sim::ProcessSpec StartInfo(bool is32Bit, sim::Account account = sim::Account::Administrator) {
  sim::ProcessSpec startInfo;
  startInfo.imagePath = "C:\\Program Files\\Varnel\\Quivel\\QuivelSrv.exe";
  startInfo.is32Bit = is32Bit;
  startInfo.account = account;
  return startInfo;
}

// Tests look at one registry from two sides. The win calls run inside a ProcessScope and see it as
// that process does, with views, rights and handles; `reg` takes physical paths, so Wow6432Node
// has to be spelt out there.
struct RegistryApiTest : ::testing::Test {
  sim::Machine machine;
  // Bound to a part of `machine`, so it has to stay declared after it.
  sim::Registry& reg = machine.registry();

  // Creates (or opens) a key with every right; fails the test on an error.
  static HKEY Create(HKEY parent, const char* subKey, DWORD access = KEY_ALL_ACCESS) {
    // The handle goes to the caller, who wraps it in a ScopedKey. EXPECT does not stop the test,
    // so after a failure the caller goes on with whatever is returned here.
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyEx(parent, subKey, 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr,
                             &key, nullptr),
              kOk)
        << subKey;
    return key;
  }
};

// ---- Views -------------------------------------------------------------------------------------

struct ViewCase {
  bool is32Bit;
  // Added to KEY_ALL_ACCESS when the key is created.
  DWORD flags;
  // Where the key has to turn up on the control side.
  const char* physical;
};

TEST_F(RegistryApiTest, SoftwareWritesLandInTheViewOfTheProcessOrTheFlag) {
  // A flag outweighs the kind of process: the 32-bit process with KEY_WOW64_64KEY writes to the
  // plain path, and the 64-bit one with KEY_WOW64_32KEY writes below Wow6432Node. Without a flag
  // the process's own view decides.
  const ViewCase cases[] = {
      {true, 0, "HKLM\\SOFTWARE\\Wow6432Node\\Varnel"},
      {true, KEY_WOW64_32KEY, "HKLM\\SOFTWARE\\Wow6432Node\\Varnel"},
      {true, KEY_WOW64_64KEY, "HKLM\\SOFTWARE\\Varnel"},
      {false, 0, "HKLM\\SOFTWARE\\Varnel"},
      {false, KEY_WOW64_32KEY, "HKLM\\SOFTWARE\\Wow6432Node\\Varnel"},
      {false, KEY_WOW64_64KEY, "HKLM\\SOFTWARE\\Varnel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.physical) + (c.is32Bit ? " 32-bit" : " 64-bit") + " flags " +
                 std::to_string(c.flags));
    // Clears both places, since a key left by the case before would spoil the count at the end of
    // the loop.
    reg.DeleteKeyTree("HKLM\\SOFTWARE\\Varnel");
    reg.DeleteKeyTree("HKLM\\SOFTWARE\\Wow6432Node\\Varnel");
    // Declared before the key, so the key is destroyed first, while its process is still the
    // current one.
    sim::ProcessScope scope(machine, StartInfo(c.is32Bit));
    ScopedKey key;
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Varnel", KEY_ALL_ACCESS | c.flags), kOk);
    ASSERT_EQ(RegWriteDword(key.Get(), "Level", 7), kOk);
    EXPECT_EQ(reg.GetDword(c.physical, "Level"), 7u);
    // For the first case SOFTWARE holds Wow6432Node and that holds Varnel: 1 + 1. For the third
    // SOFTWARE holds both and Wow6432Node nothing: 2 + 0. A write into both views would give 3.
    EXPECT_EQ(
        reg.SubKeys("HKLM\\SOFTWARE").size() + reg.SubKeys("HKLM\\SOFTWARE\\Wow6432Node").size(),
        2u)
        << "exactly one Varnel key (plus Wow6432Node itself)";
  }
}

TEST_F(RegistryApiTest, KeysOutsideSoftwareAreSharedByBothViews) {
  sim::ProcessScope scope(machine, StartInfo(true));
  ScopedKey key;
  ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\QuivelSrv",
                       KEY_ALL_ACCESS),
            kOk);
  // The 32-bit process created the key, yet it stands at the plain path, with no Wow6432Node in
  // it.
  EXPECT_TRUE(reg.KeyExists("HKLM\\SYSTEM\\CurrentControlSet\\Services\\QuivelSrv"));
}

TEST_F(RegistryApiTest, ASubkeyOpenedWithoutAViewFlagIsInTheCallersOwnView) {
  // A 32-bit process: its own view of SOFTWARE is Wow6432Node, whatever view the parent
  // handle was opened in; the flag has to be given again for each child.
  sim::ProcessScope scope(machine, StartInfo(true));
  ScopedKey software64;
  ASSERT_EQ(software64.Open(HKEY_LOCAL_MACHINE, "SOFTWARE", KEY_ALL_ACCESS | KEY_WOW64_64KEY), kOk);
  ScopedKey child;  // no flag of its own: the 32-bit process's view
  ASSERT_EQ(child.Create(software64.Get(), "Varnel", KEY_ALL_ACCESS), kOk);
  EXPECT_TRUE(reg.KeyExists("HKLM\\SOFTWARE\\Wow6432Node\\Varnel"));
  EXPECT_FALSE(reg.KeyExists("HKLM\\SOFTWARE\\Varnel"));
  ScopedKey flagged;
  ASSERT_EQ(flagged.Create(software64.Get(), "Varnel64", KEY_ALL_ACCESS | KEY_WOW64_64KEY), kOk);
  EXPECT_TRUE(reg.KeyExists("HKLM\\SOFTWARE\\Varnel64"));

  // HKLM opened in the 64-bit view, SOFTWARE below it without the flag: the 32-bit view.
  ScopedKey hklm64;
  ASSERT_EQ(hklm64.Open(HKEY_LOCAL_MACHINE, "", KEY_READ | KEY_WOW64_64KEY), kOk);
  ScopedKey viaRoot;
  // Varnel was created below Wow6432Node and Varnel64 only in the 64-bit view, so finding the one
  // and missing the other shows that this open used the 32-bit view although its parent handle was
  // opened with the 64-bit flag.
  ASSERT_EQ(viaRoot.Open(hklm64.Get(), "SOFTWARE\\Varnel", KEY_READ), kOk);
  EXPECT_EQ(viaRoot.Open(hklm64.Get(), "SOFTWARE\\Varnel64", KEY_READ),
            static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
  // A new handle to the key itself stays in the parent's view.
  ScopedKey same;
  ASSERT_EQ(same.Open(software64.Get(), "", KEY_READ), kOk);
  ScopedKey seen;
  // Needs the flag again, because Varnel64 is a child and not the key itself.
  EXPECT_EQ(seen.Open(same.Get(), "Varnel64", KEY_READ | KEY_WOW64_64KEY), kOk);
}

TEST_F(RegistryApiTest, A64BitProcessOpensChildrenInThe64BitViewWithoutAFlag) {
  sim::ProcessScope scope(machine, StartInfo(false));
  ScopedKey software32;
  ASSERT_EQ(software32.Open(HKEY_LOCAL_MACHINE, "SOFTWARE", KEY_ALL_ACCESS | KEY_WOW64_32KEY), kOk);
  ScopedKey child;
  ASSERT_EQ(child.Create(software32.Get(), "Varnel32", KEY_ALL_ACCESS), kOk);
  // The handle already stands in Wow6432Node, so its children are there too.
  EXPECT_TRUE(reg.KeyExists("HKLM\\SOFTWARE\\Wow6432Node\\Varnel32"));
  ScopedKey fromRoot;
  // From the root nothing has led into Wow6432Node yet, so the process's own 64-bit view applies.
  ASSERT_EQ(fromRoot.Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Varnel", KEY_ALL_ACCESS), kOk);
  EXPECT_TRUE(reg.KeyExists("HKLM\\SOFTWARE\\Varnel"));
}

TEST_F(RegistryApiTest, ALastWriteTimeIsAFileTimeInUtc) {
  // The clock starts at 09:00 local time an hour ahead of UTC; the key changes 90 s later.
  machine.SetEpoch(sim::UnixSeconds(2026, 1, 5, 9, 0, 0));
  machine.SetUtcOffsetMinutes(60);
  machine.Advance(sim::Seconds(90));
  sim::ProcessScope scope(machine, StartInfo(false));
  ScopedKey parent;
  ASSERT_EQ(parent.Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Varnel", KEY_ALL_ACCESS), kOk);
  ScopedKey child;
  ASSERT_EQ(child.Create(parent.Get(), "Quivel", KEY_ALL_ACCESS), kOk);
  // 09:00:00 local time less 60 minutes plus 90 seconds is 08:01:30 UTC. A FILETIME counts steps
  // of 100 ns from 1601, so the seconds between 1601 and 1970 are added before the sum is
  // multiplied by ten million.
  const std::uint64_t want =
      static_cast<std::uint64_t>(sim::UnixSeconds(2026, 1, 5, 8, 1, 30) + 11644473600LL) *
      10'000'000ULL;
  // Joins the two 32-bit halves. The high half has to be widened before the shift, since shifting
  // a 32-bit value by 32 is undefined.
  auto value = [](const FILETIME& ft) {
    return static_cast<std::uint64_t>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime;
  };
  FILETIME info{}, enumerated{};
  ASSERT_EQ(RegQueryInfoKey(child.Get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                            nullptr, nullptr, nullptr, nullptr, &info),
            kOk);
  EXPECT_EQ(value(info), want);
  char name[32];
  DWORD size = sizeof name;
  // The same key's time is asked for a second way, by listing its parent. Both calls have to give
  // the same moment.
  ASSERT_EQ(RegEnumKeyEx(parent.Get(), 0, name, &size, nullptr, nullptr, nullptr, &enumerated),
            kOk);
  EXPECT_EQ(value(enumerated), want);
}

TEST_F(RegistryApiTest, BothViewFlagsAtOnceAreRefused) {
  sim::ProcessScope scope(machine, StartInfo(true));
  // Starts as a value that is not null, so the check below shows that the refused call cleared it.
  HKEY key = reinterpret_cast<HKEY>(1);
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE", 0,
                         KEY_READ | KEY_WOW64_32KEY | KEY_WOW64_64KEY, &key),
            static_cast<LSTATUS>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(key, nullptr);
}

// ---- Names -------------------------------------------------------------------------------------

TEST_F(RegistryApiTest, NamesMatchWithoutCaseAndKeepTheirCreatedCase) {
  sim::ProcessScope scope(machine, StartInfo(false));
  ScopedKey key(Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Varnel\\Quivel"));
  ASSERT_EQ(RegWriteDword(key.Get(), "LidAction", 1), kOk);
  // Differs from the line before in case alone, so it overwrites 1 with 2 instead of adding a
  // second value.
  ASSERT_EQ(RegWriteDword(key.Get(), "LIDACTION", 2), kOk);  // the same value

  ScopedKey again;
  ASSERT_EQ(again.Open(HKEY_LOCAL_MACHINE, "software\\VARNEL\\quivel", KEY_READ), kOk);
  EXPECT_EQ(RegReadDword(again.Get(), "lidaction"), 2u);
  // One name is left, in the spelling of the first write.
  EXPECT_EQ(reg.ValueNames("HKLM\\SOFTWARE\\Varnel\\Quivel"),
            std::vector<std::string>{"LidAction"});
  EXPECT_EQ(reg.SubKeys("HKLM\\SOFTWARE\\VARNEL"), std::vector<std::string>{"Quivel"});

  DWORD disposition = 0;
  ScopedKey same;
  // Opening by another spelling must not rename the key: the list below still says "Varnel".
  ASSERT_EQ(same.Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\VARNEL", KEY_READ, &disposition), kOk);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  // The extra parentheses keep the macro from taking the comma between the braces as one between
  // its arguments.
  EXPECT_EQ(reg.SubKeys("HKLM\\SOFTWARE"), (std::vector<std::string>{"Varnel", "Wow6432Node"}));
}

TEST_F(RegistryApiTest, DefaultValueHasTheEmptyName) {
  sim::ProcessScope scope(machine, StartInfo(false));
  ScopedKey key(Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Varnel"));
  // A null name on writing and an empty one on reading mean the same value.
  ASSERT_EQ(RegWriteString(key.Get(), nullptr, "default text"), kOk);
  EXPECT_EQ(RegReadString(key.Get(), ""), "default text");
  EXPECT_EQ(reg.GetString("HKLM\\SOFTWARE\\Varnel", ""), "default text");
}

TEST_F(RegistryApiTest, CreateReportsNewOrExistingKeyAndMakesTheKeysOnTheWay) {
  sim::ProcessScope scope(machine, StartInfo(false));
  DWORD disposition = 0;
  ScopedKey key;
  // A and B do not exist yet and are made along with C. The disposition speaks of the last key in
  // the path.
  ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\A\\B\\C", KEY_READ, &disposition), kOk);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  EXPECT_TRUE(reg.KeyExists("HKLM\\SOFTWARE\\A\\B"));
  ScopedKey again;
  // One backslash at the end is ignored, so this is the same key and not a nameless child of it.
  ASSERT_EQ(again.Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\A\\B\\C\\", KEY_READ, &disposition), kOk);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
}

TEST_F(RegistryApiTest, BadKeyPathsAreRefused) {
  sim::ProcessScope scope(machine, StartInfo(false));
  HKEY key = nullptr;
  // A path may not begin with a backslash, even below a root key.
  EXPECT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "\\SOFTWARE", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                           &key, nullptr),
            static_cast<LSTATUS>(ERROR_BAD_PATHNAME));
  // An empty name in the middle is refused, unlike a backslash at the end.
  EXPECT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\\\A", 0, nullptr, 0, KEY_ALL_ACCESS,
                           nullptr, &key, nullptr),
            static_cast<LSTATUS>(ERROR_BAD_PATHNAME));
  // A key name may have 255 characters; this one has 256.
  std::string tooLong = "SOFTWARE\\" + std::string(256, 'x');
  EXPECT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, tooLong.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                           nullptr, &key, nullptr),
            static_cast<LSTATUS>(ERROR_INVALID_PARAMETER));
  // The last two paths began with a valid "SOFTWARE", so this makes sure that no part of a refused
  // path was created.
  EXPECT_EQ(reg.SubKeys("HKLM\\SOFTWARE"), std::vector<std::string>{"Wow6432Node"});
}

// ---- Values and buffers
// ---------------------------------------------------------------------------

TEST_F(RegistryApiTest, QueryValueFollowsTheCallersBufferSize) {
  sim::ProcessScope scope(machine, StartInfo(false));
  ScopedKey key(Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Varnel"));
  ASSERT_EQ(RegWriteString(key.Get(), "Path", "C:\\Quivel"), kOk);
  // "C:\Quivel" has 9 characters; with the terminator that is 10 units of 2 bytes, 20 bytes in
  // all.
  const DWORD needed = (9 + 1) * 2;  // UTF-16 with terminator

  DWORD type = 0, size = 0;
  // Without a data buffer the call succeeds and just reports type and size, which is how a caller
  // learns what to allocate.
  ASSERT_EQ(RegQueryValueEx(key.Get(), "Path", nullptr, &type, nullptr, &size), kOk);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(size, needed);

  // 19 bytes, one too few. The call fails but sets `size` to 20, so the caller can try again with
  // enough room.
  std::vector<BYTE> small(needed - 1, 0xCC);
  size = static_cast<DWORD>(small.size());
  EXPECT_EQ(RegQueryValueEx(key.Get(), "Path", nullptr, &type, small.data(), &size),
            static_cast<LSTATUS>(ERROR_MORE_DATA));
  EXPECT_EQ(size, needed);
  EXPECT_EQ(small, std::vector<BYTE>(needed - 1, 0xCC)) << "a failed read writes nothing";

  // 24 bytes, 4 more than needed: `size` comes back as 20, and the byte at index 20 keeps its
  // filler.
  std::vector<BYTE> exact(needed + 4, 0xCC);
  size = static_cast<DWORD>(exact.size());
  ASSERT_EQ(RegQueryValueEx(key.Get(), "Path", nullptr, &type, exact.data(), &size), kOk);
  EXPECT_EQ(size, needed);
  // The data is UTF-16 with the low byte first, so 'C' is followed by a zero byte.
  EXPECT_EQ(exact[0], 'C');
  EXPECT_EQ(exact[1], 0);
  EXPECT_EQ(exact[needed], 0xCC) << "nothing past the data";

  BYTE untouched[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  size = sizeof untouched;
  // A value no earlier call returned, so that it shows whether a failed lookup touches the
  // caller's variables.
  type = 99;
  EXPECT_EQ(RegQueryValueEx(key.Get(), "Missing", nullptr, &type, untouched, &size),
            static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(size, sizeof untouched);
  EXPECT_EQ(type, 99u);
  EXPECT_EQ(untouched[0], 1);

  // A data buffer without a size is refused, because the call could not know how much fits.
  EXPECT_EQ(RegQueryValueEx(key.Get(), "Path", nullptr, &type, untouched, nullptr),
            static_cast<LSTATUS>(ERROR_INVALID_PARAMETER));
}

TEST_F(RegistryApiTest, ValuesKeepTheirTypeAndBytes) {
  sim::ProcessScope scope(machine, StartInfo(false));
  ScopedKey key(Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Varnel"));
  const std::vector<BYTE> blob = {0, 1, 2, 0xFF};
  ASSERT_EQ(RegSetValueEx(key.Get(), "Blob", 0, REG_BINARY, blob.data(), 4), kOk);
  // A null pointer is fine when the length is 0. With a length of 4, as in the next call, it is an
  // error, and no value may be left behind.
  ASSERT_EQ(RegSetValueEx(key.Get(), "Empty", 0, REG_NONE, nullptr, 0), kOk);
  EXPECT_EQ(RegSetValueEx(key.Get(), "Bad", 0, REG_BINARY, nullptr, 4),
            static_cast<LSTATUS>(ERROR_NOACCESS));
  // Characters outside ASCII have to survive the way from UTF-8 to UTF-16 and back.
  ASSERT_EQ(RegWriteString(key.Get(), "Text", "Grüße €", REG_EXPAND_SZ), kOk);
  ASSERT_EQ(RegWriteMultiString(key.Get(), "List", {"one", "two"}), kOk);

  EXPECT_EQ(reg.GetValue("HKLM\\SOFTWARE\\Varnel", "Blob"), sim::RegValue::Binary(blob));
  EXPECT_EQ(reg.GetValue("HKLM\\SOFTWARE\\Varnel", "Empty"), (sim::RegValue{REG_NONE, {}}));
  EXPECT_FALSE(reg.GetValue("HKLM\\SOFTWARE\\Varnel", "Bad"));
  EXPECT_EQ(RegReadString(key.Get(), "Text"), "Grüße €");
  EXPECT_EQ(reg.GetValue("HKLM\\SOFTWARE\\Varnel", "Text")->type, REG_EXPAND_SZ);
  EXPECT_EQ(RegReadMultiString(key.Get(), "List"), (std::vector<std::string>{"one", "two"}));
  // "one" and "two" take 4 units each with their terminators, and one more unit ends the list: 9
  // units, 18 bytes.
  EXPECT_EQ(reg.GetValue("HKLM\\SOFTWARE\\Varnel", "List")->data.size(), (4 + 4 + 1) * 2u);
  EXPECT_FALSE(RegReadDword(key.Get(), "Text")) << "a string is not a dword";

  // Deleting ignores case too: "BLOB" removes "Blob", so the second call finds nothing.
  ASSERT_EQ(RegDeleteValue(key.Get(), "BLOB"), kOk);
  EXPECT_EQ(RegDeleteValue(key.Get(), "Blob"), static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
}

TEST_F(RegistryApiTest, ReadOnlyHandleRefusesWrites) {
  // Written from the control side, which needs no process and no handle.
  reg.SetDword("HKLM\\SOFTWARE\\Varnel", "Level", 3);
  sim::ProcessScope scope(machine, StartInfo(false));
  ScopedKey key;
  ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Varnel", KEY_READ), kOk);
  const auto denied = static_cast<LSTATUS>(ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegWriteDword(key.Get(), "Level", 4), denied);
  EXPECT_EQ(RegDeleteValue(key.Get(), "Level"), denied);
  HKEY child = nullptr;
  // What counts is the right of the parent handle to create subkeys; asking for every right on the
  // child does not help.
  EXPECT_EQ(
      RegCreateKeyEx(key.Get(), "Child", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &child, nullptr),
      denied);
  // An empty subkey name means the key of the handle itself.
  EXPECT_EQ(RegDeleteKey(key.Get(), ""), denied);
  EXPECT_EQ(RegReadDword(key.Get(), "Level"), 3u);
  EXPECT_FALSE(reg.KeyExists("HKLM\\SOFTWARE\\Varnel\\Child"));

  ScopedKey writeOnly;
  // The opposite case: KEY_SET_VALUE alone allows writing, but not reading, not even asking for
  // the size.
  ASSERT_EQ(writeOnly.Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Varnel", KEY_SET_VALUE), kOk);
  EXPECT_EQ(RegWriteDword(writeOnly.Get(), "Level", 5), kOk);
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueEx(writeOnly.Get(), "Level", nullptr, nullptr, nullptr, &size), denied);
}

// ---- Enumeration, deletion ---------------------------------------------------------------------

TEST_F(RegistryApiTest, EnumerationEndsWithNoMoreItems) {
  sim::ProcessScope scope(machine, StartInfo(false));
  ScopedKey key(Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Varnel"));
  // The names are created out of order on purpose of the checks below: subkeys come back sorted,
  // values in the order they were written.
  for (const char* name : {"beta", "_last", "Alpha", "gamma"}) ScopedKey(Create(key.Get(), name));
  for (const char* name : {"Zed", "Ann"}) ASSERT_EQ(RegWriteDword(key.Get(), name, 1), kOk);

  std::vector<std::string> keys;
  char name[32];
  for (DWORD i = 0;; ++i) {
    // Has to be set anew for each call: it goes in as the size of the buffer and comes back as the
    // length of the name, without the terminator.
    DWORD size = sizeof name;
    LSTATUS status = RegEnumKeyEx(key.Get(), i, name, &size, nullptr, nullptr, nullptr, nullptr);
    if (status == static_cast<LSTATUS>(ERROR_NO_MORE_ITEMS)) break;
    ASSERT_EQ(status, kOk);
    EXPECT_EQ(size, std::strlen(name));
    keys.push_back(name);
  }
  // The underscore stands after 'Z' but before 'a' in ASCII. Compared in upper case "_last"
  // therefore comes last; compared in lower case it would come first.
  EXPECT_EQ(keys, (std::vector<std::string>{"Alpha", "beta", "gamma", "_last"}))
      << "ordered as Windows orders names: upper case";

  std::vector<std::string> values;
  for (DWORD i = 0;; ++i) {
    // `dataSize` is replaced by each call just as `size` is, so both are set inside the loop.
    DWORD size = sizeof name, type = 0, data = 0, dataSize = sizeof data;
    LSTATUS status = RegEnumValue(key.Get(), i, name, &size, nullptr, &type,
                                  reinterpret_cast<BYTE*>(&data), &dataSize);
    if (status == static_cast<LSTATUS>(ERROR_NO_MORE_ITEMS)) break;
    ASSERT_EQ(status, kOk);
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(data, 1u);
    values.push_back(name);
  }
  EXPECT_EQ(values, (std::vector<std::string>{"Zed", "Ann"})) << "values in creation order";

  char tiny[5];  // "Alpha" needs 6 with its terminator
  DWORD size = sizeof tiny;
  EXPECT_EQ(RegEnumKeyEx(key.Get(), 0, tiny, &size, nullptr, nullptr, nullptr, nullptr),
            static_cast<LSTATUS>(ERROR_MORE_DATA));
  // Two bytes cannot hold a dword. As with a query, the call fails but reports the 4 bytes needed.
  BYTE data[2];
  DWORD dataSize = sizeof data;
  size = sizeof name;
  EXPECT_EQ(RegEnumValue(key.Get(), 0, name, &size, nullptr, nullptr, data, &dataSize),
            static_cast<LSTATUS>(ERROR_MORE_DATA));
  EXPECT_EQ(dataSize, 4u);
  // A value name buffer that holds "Zed" but not its terminator is too small as well.
  char three[3];
  size = sizeof three;
  EXPECT_EQ(RegEnumValue(key.Get(), 0, three, &size, nullptr, nullptr, nullptr, nullptr),
            static_cast<LSTATUS>(ERROR_MORE_DATA));
  // Three characters and the terminator fit exactly. The length returned is 3, so the terminator
  // is needed on the way in but not counted on the way out.
  char four[4];
  size = sizeof four;
  EXPECT_EQ(RegEnumValue(key.Get(), 0, four, &size, nullptr, nullptr, nullptr, nullptr), kOk);
  EXPECT_EQ(std::string(four), "Zed");
  EXPECT_EQ(size, 3u);

  // The longest names are counted in characters without terminator: 5 for "Alpha", 3 for "Zed". A
  // caller has to add one for its buffer. The longest value is counted in bytes, 4 for a dword.
  DWORD subKeys = 0, values2 = 0, maxName = 0, maxValueName = 0, maxValue = 0;
  ASSERT_EQ(RegQueryInfoKey(key.Get(), nullptr, nullptr, nullptr, &subKeys, &maxName, nullptr,
                            &values2, &maxValueName, &maxValue, nullptr, nullptr),
            kOk);
  EXPECT_EQ(subKeys, 4u);
  EXPECT_EQ(maxName, 5u);
  EXPECT_EQ(values2, 2u);
  EXPECT_EQ(maxValueName, 3u);
  EXPECT_EQ(maxValue, 4u);
}

TEST_F(RegistryApiTest, DeleteKeyIsRefusedWhileItHasSubkeys) {
  sim::ProcessScope scope(machine, StartInfo(false));
  // Creates three levels at once; the handle itself is not needed, as the deletions go by path.
  ScopedKey(Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Varnel\\Quivel\\Settings"));
  EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Varnel\\Quivel"),
            static_cast<LSTATUS>(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(reg.KeyExists("HKLM\\SOFTWARE\\Varnel\\Quivel\\Settings"));

  // From the bottom up it works: once Settings is gone, Quivel has no subkeys left and can go as
  // well.
  EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Varnel\\Quivel\\Settings"), kOk);
  // The process is 64-bit, so the flag names the view it would use anyway.
  EXPECT_EQ(RegDeleteKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Varnel\\Quivel", KEY_WOW64_64KEY, 0),
            kOk);
  EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Varnel\\Quivel"),
            static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(reg.KeyExists("HKLM\\SOFTWARE\\Varnel\\Quivel"));
  EXPECT_TRUE(reg.KeyExists("HKLM\\SOFTWARE\\Varnel"));
}

TEST_F(RegistryApiTest, DeleteKeyExChoosesTheView) {
  reg.CreateKey("HKLM\\SOFTWARE\\Varnel");
  reg.CreateKey("HKLM\\SOFTWARE\\Wow6432Node\\Varnel");
  sim::ProcessScope scope(machine, StartInfo(true));
  // The flag makes a 32-bit process reach the plain path; the key of the same name in its own view
  // stays.
  ASSERT_EQ(RegDeleteKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Varnel", KEY_WOW64_64KEY, 0), kOk);
  EXPECT_FALSE(reg.KeyExists("HKLM\\SOFTWARE\\Varnel"));
  EXPECT_TRUE(reg.KeyExists("HKLM\\SOFTWARE\\Wow6432Node\\Varnel"));
  // The same path without a flag now means the key below Wow6432Node.
  ASSERT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Varnel"), kOk);
  EXPECT_FALSE(reg.KeyExists("HKLM\\SOFTWARE\\Wow6432Node\\Varnel"));
}

TEST_F(RegistryApiTest, DeleteTreeRemovesEverythingBelow) {
  reg.SetDword("HKLM\\SOFTWARE\\Varnel\\Quivel\\Settings", "Level", 1);
  reg.SetDword("HKLM\\SOFTWARE\\Varnel", "Top", 1);
  sim::ProcessScope scope(machine, StartInfo(false));
  ScopedKey varnel;
  ASSERT_EQ(varnel.Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Varnel", KEY_ALL_ACCESS), kOk);
  ASSERT_EQ(RegDeleteTree(varnel.Get(), nullptr), kOk);  // empties, keeps the key
  EXPECT_TRUE(reg.KeyExists("HKLM\\SOFTWARE\\Varnel"));
  EXPECT_TRUE(reg.SubKeys("HKLM\\SOFTWARE\\Varnel").empty());
  EXPECT_TRUE(reg.ValueNames("HKLM\\SOFTWARE\\Varnel").empty());

  reg.CreateKey("HKLM\\SOFTWARE\\Varnel\\A\\B");
  // Given a subkey name, the call removes that key too, not just what is below it. `varnel` stays
  // open across this for the checks on a handle whose key is gone.
  ASSERT_EQ(RegDeleteTree(HKEY_LOCAL_MACHINE, "SOFTWARE\\Varnel"), kOk);
  EXPECT_FALSE(reg.KeyExists("HKLM\\SOFTWARE\\Varnel"));
  EXPECT_EQ(RegQueryInfoKey(varnel.Get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                            nullptr, nullptr, nullptr, nullptr, nullptr),
            static_cast<LSTATUS>(ERROR_KEY_DELETED))
      << "an open handle of a deleted key";
  EXPECT_EQ(RegWriteDword(varnel.Get(), "Level", 1), static_cast<LSTATUS>(ERROR_KEY_DELETED));
  EXPECT_FALSE(reg.KeyExists("HKLM\\SOFTWARE\\Varnel")) << "a write does not bring it back";
}

TEST_F(RegistryApiTest, AnOpenFindsWhatIsThereNowWhereverTheSamePathLedBefore) {
  // Every open below goes a way an earlier one went, after keys were added or removed.
  const char* path = "SOFTWARE\\Varnel\\Quivel\\Settings";
  sim::ProcessScope scope(machine, StartInfo(false));
  // Returns only the status and closes what it opened, so each call looks the path up afresh with
  // no handle left from the one before.
  const auto open = [&](DWORD access = KEY_READ) {
    HKEY key = nullptr;
    const LSTATUS status = RegOpenKeyEx(HKEY_LOCAL_MACHINE, path, 0, access, &key);
    if (status == kOk) RegCloseKey(key);
    return status;
  };
  const auto notFound = static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND);
  // Asked twice while the key is missing, so that a remembered miss would show up as a failure
  // after the key is created.
  EXPECT_EQ(open(), notFound);
  EXPECT_EQ(open(), notFound);
  ASSERT_TRUE(reg.CreateKey("HKLM\\SOFTWARE\\Varnel\\Quivel\\Settings"));
  EXPECT_EQ(open(), kOk);
  EXPECT_EQ(open(KEY_READ | KEY_WOW64_32KEY), notFound) << "the same path in the other view";
  EXPECT_TRUE(reg.KeyExists("HKLM\\SOFTWARE\\Varnel\\Quivel\\Settings"));
  // The reverse: the path was just found, and must not be found any more.
  ASSERT_EQ(RegDeleteTree(HKEY_LOCAL_MACHINE, "SOFTWARE\\Varnel"), kOk);
  EXPECT_EQ(open(), notFound);
  EXPECT_FALSE(reg.KeyExists("HKLM\\SOFTWARE\\Varnel\\Quivel\\Settings"));
  // Made again, in another case: the open reaches the new key.
  ScopedKey(Create(HKEY_LOCAL_MACHINE, "software\\VARNEL\\quivel\\SETTINGS"));
  // Written through the first spelling, while the key was made again in another. Reading 7 below
  // shows that both lead to one key.
  ASSERT_TRUE(reg.SetDword("HKLM\\SOFTWARE\\Varnel\\Quivel\\Settings", "Level", 7));
  ScopedKey settings;
  ASSERT_EQ(settings.Open(HKEY_LOCAL_MACHINE, path, KEY_READ), kOk);
  EXPECT_EQ(RegReadDword(settings.Get(), "Level"), std::optional<DWORD>(7));
  // While a fault is armed anywhere the path is worked out for it, and still leads there.
  machine.faults().Inject("RegQueryValueEx", "Elsewhere", ERROR_GEN_FAILURE);
  // The armed fault names another call and another target, so this open is not hit.
  EXPECT_EQ(open(), kOk);
  // The target is the end of the path, and the count of 1 makes the fault hit one open; the next
  // succeeds.
  machine.faults().Inject("RegOpenKeyEx", "Quivel\\Settings", ERROR_GEN_FAILURE, 1);
  EXPECT_EQ(open(), static_cast<LSTATUS>(ERROR_GEN_FAILURE));
  EXPECT_EQ(open(), kOk);
  // A path from a key that was deleted meanwhile.
  ScopedKey quivel;
  ASSERT_EQ(quivel.Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Varnel\\Quivel", KEY_READ), kOk);
  ScopedKey child;
  ASSERT_EQ(child.Open(quivel.Get(), "Settings", KEY_READ), kOk);
  // Lets go of the key so that the same ScopedKey can be used for the next try from the same
  // parent.
  child.Reset();
  // Takes Settings along with Quivel. The open below therefore reports that its starting key was
  // deleted, not that a child is missing.
  ASSERT_TRUE(reg.DeleteKeyTree("HKLM\\SOFTWARE\\Varnel\\Quivel"));
  EXPECT_EQ(child.Open(quivel.Get(), "Settings", KEY_READ),
            static_cast<LSTATUS>(ERROR_KEY_DELETED));
}

TEST_F(RegistryApiTest, RootsAndHivesCannotBeDeleted) {
  sim::ProcessScope scope(machine, StartInfo(false));
  ScopedKey(Create(HKEY_CURRENT_USER, "Software"));
  // An ordinary key directly below the root can go; the refusals that follow concern the root
  // itself.
  ASSERT_EQ(RegDeleteKey(HKEY_CURRENT_USER, "Software"), kOk);
  EXPECT_EQ(RegDeleteKey(HKEY_CURRENT_USER, ""), static_cast<LSTATUS>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, ""), static_cast<LSTATUS>(ERROR_ACCESS_DENIED));
  // Values directly in HKEY_LOCAL_MACHINE are refused as well, even to an administrator.
  EXPECT_EQ(RegWriteDword(HKEY_LOCAL_MACHINE, "x", 1), static_cast<LSTATUS>(ERROR_ACCESS_DENIED));
}

// ---- Handles ----------------------------------------------------------------------------------

TEST_F(RegistryApiTest, ClosedOrForeignHandlesAreInvalid) {
  reg.CreateKey("HKLM\\SOFTWARE\\Varnel");
  // A raw handle and not a ScopedKey, because the test closes it by hand and then goes on using
  // the closed value.
  HKEY mine = nullptr;
  {
    sim::ProcessScope scope(machine, StartInfo(false));
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Varnel", 0, KEY_READ, &mine), kOk);
    DWORD size = 0;
    // Runs as a second process that tries the first one's handle. It hands the status back as its
    // exit code, which is checked once it has ended.
    auto other = machine.StartProcess(StartInfo(false), [&]() -> DWORD {
      return static_cast<DWORD>(RegQueryValueEx(mine, "x", nullptr, nullptr, nullptr, &size));
    });
    ASSERT_TRUE(machine.RunUntil([&] { return other->exited; }, sim::Seconds(1)));
    EXPECT_EQ(other->ExitCode(), ERROR_INVALID_HANDLE) << "handles belong to one process";

    ASSERT_EQ(RegCloseKey(mine), kOk);
    EXPECT_EQ(RegCloseKey(mine), static_cast<LSTATUS>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(RegWriteDword(mine, "x", 1), static_cast<LSTATUS>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(RegCloseKey(nullptr), static_cast<LSTATUS>(ERROR_INVALID_HANDLE));
    // Closing a predefined root succeeds, though it was never opened.
    EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), kOk);
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyEx(reinterpret_cast<HKEY>(0x7777), "x", 0, KEY_READ, &key),
              static_cast<LSTATUS>(ERROR_INVALID_HANDLE));
  }
}

TEST_F(RegistryApiTest, CurrentUserIsTheHiveOfTheProcessUser) {
  sim::ProcessScope scope(machine, StartInfo(true, sim::Account::User));
  ScopedKey user;
  ASSERT_EQ(user.Create(HKEY_CURRENT_USER, "Software\\Varnel", KEY_ALL_ACCESS), kOk);
  ASSERT_EQ(RegWriteDword(user.Get(), "Who", 1), kOk);

  auto service = machine.StartProcess(StartInfo(true, sim::Account::LocalService), []() -> DWORD {
    ScopedKey key;
    // A status other than 0 ends the service's function and becomes its exit code, so the check
    // for ERROR_SUCCESS below covers each step in here.
    if (LSTATUS s = key.Create(HKEY_CURRENT_USER, "Software\\Varnel", KEY_ALL_ACCESS)) return s;
    if (RegReadDword(key.Get(), "Who")) return 99;  // must not see the user's value
    return static_cast<DWORD>(RegWriteDword(key.Get(), "Who", 2));
  });
  ASSERT_TRUE(machine.RunUntil([&] { return service->exited; }, sim::Seconds(1)));
  EXPECT_EQ(service->ExitCode(), ERROR_SUCCESS);

  // The control side reaches both hives by account SID. S-1-5-19 is that of LocalService, so the
  // two values called Who, 1 and 2, must stand side by side.
  const std::string userHive = "HKEY_USERS\\" + std::string(sim::kInteractiveUserSid);
  EXPECT_EQ(reg.GetDword(userHive + "\\Software\\Varnel", "Who"), 1u);
  EXPECT_EQ(reg.GetDword("HKU\\S-1-5-19\\Software\\Varnel", "Who"), 2u);
  EXPECT_EQ(reg.GetDword("HKCU\\Software\\Varnel", "Who"), 1u)
      << "HKCU on the control side is the interactive user";
  // The user's handle still reads 1 after the service wrote 2 under the same path.
  EXPECT_EQ(RegReadDword(user.Get(), "Who"), 1u);
}

TEST_F(RegistryApiTest, VolatileKeysAreNotSavedAndOnlyHoldVolatileKeys) {
  reg.CreateKey("HKLM\\SOFTWARE\\Varnel");
  sim::ProcessScope scope(machine, StartInfo(false));
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Varnel\\Session", 0, nullptr,
                           REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            kOk);
  // Takes over closing the raw handle, which goes on being used below.
  ScopedKey owned(key);
  ASSERT_EQ(RegWriteDword(key, "Running", 1), kOk);
  HKEY child = nullptr;
  // A lasting key below a volatile one would lose its parent at the next start, so the call is
  // refused.
  EXPECT_EQ(RegCreateKeyEx(key, "Child", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                           nullptr, &child, nullptr),
            static_cast<LSTATUS>(ERROR_CHILD_MUST_BE_VOLATILE));
  std::string exported = reg.ExportRegFile(false);
  // The lasting parent has to be in the export; otherwise the absence of "Session" would prove
  // nothing.
  EXPECT_NE(exported.find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Varnel]"), std::string::npos);
  EXPECT_EQ(exported.find("Session"), std::string::npos);
}

// ---- Security --------------------------------------------------------------------------------

TEST_F(RegistryApiTest, KeySecurityRoundTrips) {
  sim::ProcessScope scope(machine, StartInfo(false));
  ScopedKey key(Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Varnel"));
  SecurityDescriptor sd;
  ASSERT_EQ(RegGetKeySecurity(key.Get(), REG_DACL_SECURITY_INFORMATION, &sd), kOk);
  ASSERT_TRUE(sd.daclPresent);
  ASSERT_FALSE(sd.dacl.empty());
  for (const Ace& ace : sd.dacl) {
    EXPECT_NE(ace.flags & INHERITED_ACE, 0) << "a new key has only what it inherits";
  }
  // Copied now, because `sd` is overwritten by the later read.
  const std::vector<Ace> inherited = sd.dacl;

  SecurityDescriptor set;
  set.owner = std::string(SID_BUILTIN_ADMINISTRATORS);
  set.daclPresent = true;
  set.dacl = {
      {ACCESS_ALLOWED_ACE_TYPE, CONTAINER_INHERIT_ACE, KEY_READ, std::string(SID_BUILTIN_USERS)},
      {ACCESS_ALLOWED_ACE_TYPE, 0, KEY_ALL_ACCESS, std::string(SID_LOCAL_SYSTEM)}};
  // The flag picks the part of `set` that is written. Here that is the access list alone; the
  // owner follows in a call of its own below.
  ASSERT_EQ(RegSetKeySecurity(key.Get(), REG_DACL_SECURITY_INFORMATION, &set), kOk);
  ASSERT_EQ(RegGetKeySecurity(key.Get(),
                              REG_DACL_SECURITY_INFORMATION | REG_OWNER_SECURITY_INFORMATION, &sd),
            kOk);
  EXPECT_EQ(sd.owner, SID_BUILTIN_ADMINISTRATORS) << "an administrator's key";
  // The new entries replace only the key's own ones, of which it had none. What it inherits stays,
  // placed behind them.
  std::vector<Ace> expected = set.dacl;
  expected.insert(expected.end(), inherited.begin(), inherited.end());
  EXPECT_EQ(sd.dacl, expected) << "its own entries first, then the inherited ones";
  EXPECT_TRUE(sd.daclPresent);

  set.owner = std::string(SID_LOCAL_SYSTEM);
  ASSERT_EQ(RegSetKeySecurity(key.Get(), REG_OWNER_SECURITY_INFORMATION, &set), kOk);
  EXPECT_EQ(reg.GetKeySecurity("HKLM\\SOFTWARE\\Varnel")->owner, SID_LOCAL_SYSTEM);

  ScopedKey readOnly;
  ASSERT_EQ(readOnly.Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Varnel", KEY_READ), kOk);
  // KEY_READ allows reading the security but does not include the right to change it.
  EXPECT_EQ(RegSetKeySecurity(readOnly.Get(), REG_DACL_SECURITY_INFORMATION, &sd),
            static_cast<LSTATUS>(ERROR_ACCESS_DENIED));

  SECURITY_ATTRIBUTES sa;
  // At this point `set` holds the two entries from above and LocalSystem as owner; a key created
  // with it gets both parts at once.
  sa.lpSecurityDescriptor = &set;
  HKEY created = nullptr;
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Secured", 0, nullptr, 0, KEY_READ, &sa,
                           &created, nullptr),
            kOk);
  ScopedKey ownedCreated(created);
  ASSERT_EQ(RegGetKeySecurity(created,
                              REG_DACL_SECURITY_INFORMATION | REG_OWNER_SECURITY_INFORMATION, &sd),
            kOk);
  EXPECT_EQ(sd.owner, set.owner);
  // Has to stop the test if it fails, because the next check steps two entries into the list.
  ASSERT_GE(sd.dacl.size(), set.dacl.size());
  // Only the first two entries are compared, since inherited ones may follow.
  EXPECT_EQ(std::vector<Ace>(sd.dacl.begin(), sd.dacl.begin() + 2), set.dacl);
}

// ---- Faults -------------------------------------------------------------------------------------

TEST_F(RegistryApiTest, InjectedFaultsFailTheMatchingCallAndChangeNothing) {
  // The process below is 32-bit, so what it calls SOFTWARE\Varnel is this key.
  reg.SetDword("HKLM\\SOFTWARE\\Wow6432Node\\Varnel", "Level", 1);
  reg.SetDword("HKLM\\SOFTWARE\\Wow6432Node\\Varnel", "Other", 1);
  sim::ProcessScope scope(machine, StartInfo(true));
  auto& faults = machine.faults();

  // The last argument limits the fault to one call.
  faults.Inject("RegOpenKeyEx", "SOFTWARE\\Wow6432Node\\Varnel", ERROR_CANTOPEN, 1);
  ScopedKey key;
  EXPECT_EQ(key.Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Varnel", KEY_ALL_ACCESS),
            static_cast<LSTATUS>(ERROR_CANTOPEN))
      << "the target is the physical path";
  ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Varnel", KEY_ALL_ACCESS), kOk)
      << "the fault was used up";

  // For a value the target is the key's path with the value name after it, and its end is enough
  // to match. No count is given, so the fault stays armed, yet writing "Other" is not affected.
  faults.Inject("RegSetValueEx", "Varnel\\Level", ERROR_CANTWRITE);
  EXPECT_EQ(RegWriteDword(key.Get(), "Level", 2), static_cast<LSTATUS>(ERROR_CANTWRITE));
  EXPECT_EQ(RegWriteDword(key.Get(), "Other", 2), kOk);
  EXPECT_EQ(reg.GetDword("HKLM\\SOFTWARE\\Wow6432Node\\Varnel", "Level"), 1u);

  faults.Inject("RegQueryValueEx", "", ERROR_CANTREAD);
  // "Other" holds 2 by now, so a `value` still at 0 shows that the failed read wrote nothing.
  DWORD value = 0, size = sizeof value;
  EXPECT_EQ(
      RegQueryValueEx(key.Get(), "Other", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size),
      static_cast<LSTATUS>(ERROR_CANTREAD));
  EXPECT_EQ(value, 0u);

  // The target names the key that is to be created, not the parent whose handle is passed.
  faults.Inject("RegCreateKeyEx", "Varnel\\New", ERROR_ACCESS_DENIED);
  HKEY created = nullptr;
  EXPECT_EQ(
      RegCreateKeyEx(key.Get(), "New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &created, nullptr),
      static_cast<LSTATUS>(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(reg.KeyExists("HKLM\\SOFTWARE\\Wow6432Node\\Varnel\\New"));

  faults.Inject("RegEnumKeyEx", "Varnel", ERROR_GEN_FAILURE);
  char name[16];
  DWORD nameSize = sizeof name;
  // The key has no subkeys, so without the fault this would end with ERROR_NO_MORE_ITEMS; the code
  // checked for can only come from the fault.
  EXPECT_EQ(RegEnumKeyEx(key.Get(), 0, name, &nameSize, nullptr, nullptr, nullptr, nullptr),
            static_cast<LSTATUS>(ERROR_GEN_FAILURE));
}

}  // namespace
