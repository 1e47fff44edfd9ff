// Registry semantics the system relies on: the two views of HKLM\SOFTWARE, value types and the
// buffer-size rules, change notifications.
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tests/conformance/platform.h"
#include "win/process.h"
#include "win/registry.h"
#include "win/sync.h"

namespace conformance {
namespace {

using namespace win;

// Several cases spell this path out in their own literals, also below Wow6432Node. Change them
// together with this constant, or Clean will miss the keys they make.
constexpr const char* kRoot = "SOFTWARE\\QuivelConformance";
constexpr LSTATUS kOk = ERROR_SUCCESS;

// A failed query also counts as "not WOW64", since both the call and its answer must be true.
bool IsWow64() {
  BOOL wow64 = FALSE;
  return IsWow64Process(GetCurrentProcess(), &wow64) && wow64;
}

// Cases start and end without the test keys in either view.
class RegistryTest : public ConformanceTest {
 protected:
  // Cleaning before the case as well as after it removes keys left by a run that was broken off
  // before TearDown.
  void SetUp() override { Clean(); }
  void TearDown() override { Clean(); }
  static void Clean() {
    // The two views hold separate keys under the same path, so each one is opened and deleted on
    // its own.
    for (DWORD view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY}) {
      ScopedKey root;
      if (root.Open(HKEY_LOCAL_MACHINE, kRoot, KEY_ALL_ACCESS | view) != kOk) continue;
      // With no subkey name this empties the key but leaves the key itself. It has to come first,
      // because RegDeleteKeyEx refuses a key that still has subkeys.
      RegDeleteTree(root.Get(), nullptr);
      // Closes the handle before the delete; a deleted key lingers until its last handle is
      // closed, and creating it again in the meantime would fail.
      root.Reset();
      RegDeleteKeyEx(HKEY_LOCAL_MACHINE, kRoot, view, 0);
    }
  }
  static bool Exists(const char* path, DWORD view) {
    ScopedKey key;
    // Any failure to open counts as absent, so a false result does not tell a missing key from a
    // refused one.
    return key.Open(HKEY_LOCAL_MACHINE, path, KEY_READ | view) == kOk;
  }
  // A key of the test root in the 64-bit view, opened for everything.
  static ScopedKey Root() {
    ScopedKey key;
    // EXPECT and not ASSERT, because ASSERT leaves the function with a bare return, which a
    // function that returns a key cannot have.
    EXPECT_EQ(key.Create(HKEY_LOCAL_MACHINE, kRoot, KEY_ALL_ACCESS | KEY_WOW64_64KEY), kOk);
    return key;
  }
};

TEST_F(RegistryTest, The32BitViewIsStoredUnderWow6432Node) {
  ScopedKey key;
  // The key is made once, through the 32-bit view, and then looked for along three routes: its
  // real place below Wow6432Node, the plain path in the same view, and the plain path in the
  // 64-bit view, where it must not appear.
  ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\QuivelConformance\\Views",
                       KEY_ALL_ACCESS | KEY_WOW64_32KEY),
            kOk);
  EXPECT_TRUE(Exists("SOFTWARE\\Wow6432Node\\QuivelConformance\\Views", KEY_WOW64_64KEY));
  EXPECT_TRUE(Exists("SOFTWARE\\QuivelConformance\\Views", KEY_WOW64_32KEY));
  EXPECT_FALSE(Exists("SOFTWARE\\QuivelConformance\\Views", KEY_WOW64_64KEY));
}

TEST_F(RegistryTest, WithoutAFlagTheProcessBitnessChoosesTheView) {
  ScopedKey key;
  ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\QuivelConformance\\Default", KEY_ALL_ACCESS),
            kOk);
  // Looks at the real storage place through the 64-bit view, so the answer does not depend on the
  // bitness of the process that asks.
  const bool in32 = Exists("SOFTWARE\\Wow6432Node\\QuivelConformance\\Default", KEY_WOW64_64KEY);
  EXPECT_EQ(in32, IsWow64()) << "a 32-bit process on 64-bit Windows works in the 32-bit view";
}

TEST_F(RegistryTest, BothViewFlagsAreRefused) {
  if (UnderWine()) {
    GTEST_SKIP() << "Wine 8 opens the key when both KEY_WOW64_32KEY and KEY_WOW64_64KEY are "
                    "given; Windows fails with ERROR_INVALID_PARAMETER "
                    "(learn.microsoft.com/windows/win32/winprog64/"
                    "accessing-an-alternate-registry-view)";
  }
  HKEY key = reinterpret_cast<HKEY>(std::uintptr_t{1});
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE", 0,
                         KEY_READ | KEY_WOW64_32KEY | KEY_WOW64_64KEY, &key),
            static_cast<LSTATUS>(ERROR_INVALID_PARAMETER));
}

TEST_F(RegistryTest, AViewFlagIsNotInheritedByChildKeys) {
  if (!IsWow64()) {
    GTEST_SKIP() << "only a 32-bit process on 64-bit Windows is redirected; in a 64-bit process a "
                    "child key opened without a flag lies below its parent in either reading "
                    "(learn.microsoft.com/windows/win32/winprog64/"
                    "accessing-an-alternate-registry-view)";
  }
  if (UnderWine()) {
    GTEST_SKIP() << "Wine 8 puts a 32-bit process's child key, opened without a view flag "
                    "through a 64-bit-view handle, in the 64-bit view; Windows redirects it, as "
                    "the flag must be given on each child operation "
                    "(learn.microsoft.com/windows/win32/winprog64/"
                    "accessing-an-alternate-registry-view)";
  }
  // A 64-bit view handle, then a child opened through it without a flag: the redirector sends
  // the child to the 32-bit view.
  ScopedKey root = Root();
  ScopedKey child;
  // The parent handle is in the 64-bit view, but this call carries no view flag of its own. Clean
  // visits both views, so the child is removed wherever it lands.
  ASSERT_EQ(child.Create(root.Get(), "Child", KEY_ALL_ACCESS), kOk);
  EXPECT_TRUE(Exists("SOFTWARE\\Wow6432Node\\QuivelConformance\\Child", KEY_WOW64_64KEY));
  EXPECT_FALSE(Exists("SOFTWARE\\QuivelConformance\\Child", KEY_WOW64_64KEY));
  ScopedKey explicit64;
  // The same parent with the flag repeated on the child operation: now the child stays in the
  // 64-bit view.
  ASSERT_EQ(explicit64.Create(root.Get(), "Explicit", KEY_ALL_ACCESS | KEY_WOW64_64KEY), kOk);
  EXPECT_TRUE(Exists("SOFTWARE\\QuivelConformance\\Explicit", KEY_WOW64_64KEY));
}

TEST_F(RegistryTest, ValuesKeepTheirTypeAndBytes) {
  ScopedKey root = Root();
  // Starts with a zero byte and ends with 0xFF, so handling the data as text would cut or change
  // it.
  const std::vector<BYTE> binary = {0, 1, 2, 0xFF};
  const ULONGLONG qword = 0x0102030405060708ull;
  ASSERT_EQ(RegWriteDword(root.Get(), "Dword", 0x12345678), kOk);
  // The text is given as UTF-8 and stored as UTF-16. The dash takes three bytes and the é two, yet
  // each becomes one unit: 16 bytes of UTF-8 turn into 13 units, the 13 in the size table below.
  ASSERT_EQ(RegWriteString(root.Get(), "Sz", "Quivel \xE2\x80\x94 caf\xC3\xA9"), kOk);
  ASSERT_EQ(RegWriteString(root.Get(), "Expand", "%SystemRoot%\\x", REG_EXPAND_SZ), kOk);
  ASSERT_EQ(RegWriteMultiString(root.Get(), "Multi", {"a", "bc"}), kOk);
  ASSERT_EQ(RegSetValueEx(root.Get(), "Binary", 0, REG_BINARY, binary.data(), 4), kOk);
  ASSERT_EQ(RegSetValueEx(root.Get(), "Qword", 0, REG_QWORD, reinterpret_cast<const BYTE*>(&qword),
                          sizeof qword),
            kOk);

  struct Expected {
    const char* name;
    DWORD type;
    DWORD size;
  };
  // The multi-string counts "a" with its terminator as 2 units, "bc" with its own as 3, and 1 more
  // unit to end the list: 6 units, 12 bytes.
  const Expected cases[] = {
      {"Dword", REG_DWORD, 4},
      {"Sz", REG_SZ, 2 * (13 + 1)},  // UTF-16 with its terminator
      {"Expand", REG_EXPAND_SZ, 2 * (14 + 1)},
      {"Multi", REG_MULTI_SZ, 2 * (2 + 3 + 1)},
      {"Binary", REG_BINARY, 4},
      {"Qword", REG_QWORD, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DWORD type = 0, size = 0;
    // A null data pointer together with a size pointer asks only for type and size, and succeeds;
    // compare the case below where a real buffer has size 0.
    ASSERT_EQ(RegQueryValueEx(root.Get(), c.name, nullptr, &type, nullptr, &size), kOk)
        << "a size-only query";
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(size, c.size);
  }
  EXPECT_EQ(RegReadDword(root.Get(), "Dword"), 0x12345678u);
  EXPECT_EQ(RegReadString(root.Get(), "Sz"), "Quivel \xE2\x80\x94 caf\xC3\xA9");
  EXPECT_EQ(RegReadString(root.Get(), "Expand"), "%SystemRoot%\\x") << "stored unexpanded";
  EXPECT_EQ(RegReadMultiString(root.Get(), "Multi"), (std::vector<std::string>{"a", "bc"}));
  // The readers return an optional, so a value of the wrong type comes back as no value, not as
  // its first four bytes.
  EXPECT_EQ(RegReadDword(root.Get(), "Sz"), std::nullopt) << "another type is not a DWORD";
}

TEST_F(RegistryTest, ASmallBufferGetsMoreDataAndTheSizeNeeded) {
  ScopedKey root = Root();
  ASSERT_EQ(RegWriteString(root.Get(), "Text", "abcdef"), kOk);
  BYTE small[4] = {};
  // The size is read and written by the call: it goes in as the room in the buffer, 4, and comes
  // out as the room needed. "abcdef" needs 6 units and a terminator, 7 times 2 or 14 bytes.
  DWORD type = 0, size = sizeof small;
  EXPECT_EQ(RegQueryValueEx(root.Get(), "Text", nullptr, &type, small, &size),
            static_cast<LSTATUS>(ERROR_MORE_DATA));
  EXPECT_EQ(size, 14u);
  EXPECT_EQ(type, REG_SZ) << "the type is reported whenever the value exists";

  BYTE exact[14] = {};
  size = sizeof exact;
  ASSERT_EQ(RegQueryValueEx(root.Get(), "Text", nullptr, nullptr, exact, &size), kOk);
  EXPECT_EQ(size, 14u);
  // The u"" literal has its own terminator, so comparing 14 bytes checks the stored terminator
  // too.
  EXPECT_EQ(std::memcmp(exact, u"abcdef", 14), 0);

  size = 0;
  EXPECT_EQ(RegQueryValueEx(root.Get(), "Missing", nullptr, nullptr, nullptr, &size),
            static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
}

TEST_F(RegistryTest, ABufferOfSizeZeroGetsMoreDataUnlessTheValueIsEmpty) {
  // A buffer given with a size of 0 is a buffer too small for any data, not a size query.
  ScopedKey root = Root();
  ASSERT_EQ(RegWriteDword(root.Get(), "Dword", 0x12345678), kOk);
  // Null data is allowed here because the length is 0; the value exists with a type and no bytes.
  ASSERT_EQ(RegSetValueEx(root.Get(), "Empty", 0, REG_BINARY, nullptr, 0), kOk);
  // A filler that differs from every byte of 0x12345678, so even a partial write into the buffer
  // would be seen.
  BYTE sentinel[4] = {0xA5, 0xA5, 0xA5, 0xA5};
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueEx(root.Get(), "Dword", nullptr, nullptr, sentinel, &size),
            static_cast<LSTATUS>(ERROR_MORE_DATA));
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(sentinel[0], 0xA5) << "nothing is written into a buffer of no bytes";

  size = 0;
  DWORD type = 0;
  // The value has no bytes, so even a buffer of size 0 holds all of it and the query succeeds
  // where the DWORD's failed.
  EXPECT_EQ(RegQueryValueEx(root.Get(), "Empty", nullptr, &type, sentinel, &size), kOk);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(type, REG_BINARY);
  EXPECT_EQ(sentinel[0], 0xA5);
}

TEST_F(RegistryTest, EnumerationReportsMoreDataForALongName) {
  ScopedKey root = Root();
  ScopedKey child;
  ASSERT_EQ(child.Create(root.Get(), "LongerName", KEY_ALL_ACCESS | KEY_WOW64_64KEY), kOk);
  // Room for 3 characters and a terminator, while "LongerName" needs 10 and a terminator.
  char name[4] = {};
  DWORD nameSize = sizeof name;
  EXPECT_EQ(RegEnumKeyEx(root.Get(), 0, name, &nameSize, nullptr, nullptr, nullptr, nullptr),
            static_cast<LSTATUS>(ERROR_MORE_DATA));
  char full[32] = {};
  // The size is an in and out argument, so it must be set to the full buffer again before each
  // call; after a success it holds the name's length, 10, which would be too small for the same
  // name with its terminator.
  nameSize = sizeof full;
  ASSERT_EQ(RegEnumKeyEx(root.Get(), 0, full, &nameSize, nullptr, nullptr, nullptr, nullptr), kOk);
  EXPECT_EQ(nameSize, 10u) << "the length without the terminator";
  EXPECT_STREQ(full, "LongerName");
  nameSize = sizeof full;
  // The root has a single subkey, so index 1 is already past the end, which is how an enumeration
  // learns that it is done.
  EXPECT_EQ(RegEnumKeyEx(root.Get(), 1, full, &nameSize, nullptr, nullptr, nullptr, nullptr),
            static_cast<LSTATUS>(ERROR_NO_MORE_ITEMS));
}

TEST_F(RegistryTest, ANotificationFiresOnceForAMatchingChange) {
  ScopedKey root = Root();
  // A manual-reset event, not signalled at first. Waiting on it does not clear it, so each wait
  // below only looks at its state.
  ScopedHandle event(CreateEvent(nullptr, TRUE, FALSE, nullptr));
  // Watches only the values of this one key: the subtree flag is FALSE and the filter takes value
  // changes, not names. The last TRUE makes the call return at once and report through the event.
  ASSERT_EQ(
      RegNotifyChangeKeyValue(root.Get(), FALSE, REG_NOTIFY_CHANGE_LAST_SET, event.Get(), TRUE),
      kOk);
  ScopedKey child;
  ASSERT_EQ(child.Create(root.Get(), "Child", KEY_ALL_ACCESS | KEY_WOW64_64KEY), kOk);
  EXPECT_EQ(WaitForSingleObject(event.Get(), 0), WAIT_TIMEOUT) << "a new subkey is not a value";
  ASSERT_EQ(RegWriteDword(child.Get(), "Below", 1), kOk);
  EXPECT_EQ(WaitForSingleObject(event.Get(), 0), WAIT_TIMEOUT) << "the subtree is not watched";
  ASSERT_EQ(RegWriteDword(root.Get(), "Here", 1), kOk);
  // Allows up to a second for the signal to arrive, whereas the waits that expect silence only
  // look at the present state.
  EXPECT_EQ(WaitForSingleObject(event.Get(), 1000), WAIT_OBJECT_0);

  // The event stays signalled until it is reset, so without this the last wait would see the first
  // notification again.
  ResetEvent(event.Get());
  ASSERT_EQ(RegWriteDword(root.Get(), "Again", 1), kOk);
  EXPECT_EQ(WaitForSingleObject(event.Get(), 0), WAIT_TIMEOUT) << "a notification is one-shot";
}

TEST_F(RegistryTest, ASubtreeNotificationSeesNamesBelow) {
  ScopedKey root = Root();
  ScopedHandle event(CreateEvent(nullptr, TRUE, FALSE, nullptr));
  ASSERT_EQ(RegNotifyChangeKeyValue(root.Get(), TRUE, REG_NOTIFY_CHANGE_NAME, event.Get(), TRUE),
            kOk);
  ScopedKey child;
  ASSERT_EQ(child.Create(root.Get(), "A", KEY_ALL_ACCESS | KEY_WOW64_64KEY), kOk);
  EXPECT_EQ(WaitForSingleObject(event.Get(), 1000), WAIT_OBJECT_0);

  ResetEvent(event.Get());
  // A notification serves one change, so it is asked for again. The reset comes first: in the
  // other order, a change between the two calls would have its signal wiped out.
  ASSERT_EQ(RegNotifyChangeKeyValue(root.Get(), TRUE, REG_NOTIFY_CHANGE_NAME, event.Get(), TRUE),
            kOk);
  ScopedKey grandChild;
  // Made two levels below the watched key, so only the subtree flag can bring this change to the
  // event; "A" was a direct child.
  ASSERT_EQ(grandChild.Create(child.Get(), "B", KEY_ALL_ACCESS | KEY_WOW64_64KEY), kOk);
  EXPECT_EQ(WaitForSingleObject(event.Get(), 1000), WAIT_OBJECT_0);
}

TEST_F(RegistryTest, ClosingTheWatchedKeySignalsTheEvent) {
  ScopedKey root = Root();
  ScopedHandle event(CreateEvent(nullptr, TRUE, FALSE, nullptr));
  ASSERT_EQ(
      RegNotifyChangeKeyValue(root.Get(), FALSE, REG_NOTIFY_CHANGE_LAST_SET, event.Get(), TRUE),
      kOk);
  // Closes only the key. The event has its own handle and outlives it, so the signal can still be
  // waited for.
  root.Reset();
  EXPECT_EQ(WaitForSingleObject(event.Get(), 1000), WAIT_OBJECT_0);
}

TEST_F(RegistryTest, NamesMatchWithoutCaseBeyondAscii) {
  ScopedKey root = Root();
  ScopedKey key;
  ASSERT_EQ(key.Create(root.Get(), "\xC3\xA4rger", KEY_ALL_ACCESS | KEY_WOW64_64KEY),
            kOk);                                                                        // ärger
  ASSERT_EQ(key.Create(root.Get(), "\xC4\xB1", KEY_ALL_ACCESS | KEY_WOW64_64KEY), kOk);  // ı
  ScopedKey folded;
  // Looks for the key by its capital letters: Ä is the bytes C3 84 and ä is C3 A4, so a match
  // needs case folding on characters and not on bytes or ASCII alone.
  EXPECT_EQ(folded.Open(root.Get(), "\xC3\x84RGER", KEY_READ | KEY_WOW64_64KEY), kOk) << "ÄRGER";
  ScopedKey dotless;
  EXPECT_EQ(dotless.Open(root.Get(), "I", KEY_READ | KEY_WOW64_64KEY),
            static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND))
      << "the dotless i has no capital of its own";

  // The literal is split before the "e" because a hex escape takes every hex digit that follows
  // it: "\x9Fe" would be read as one escape.
  ASSERT_EQ(RegWriteDword(root.Get(),
                          "Gr\xC3\xB6\xC3\x9F"
                          "e",
                          7),
            kOk);  // Größe
  // Ö matches ö, while ß is the same two bytes in both spellings and has to match itself.
  EXPECT_EQ(RegReadDword(root.Get(),
                         "GR\xC3\x96\xC3\x9F"
                         "E"),
            std::optional<DWORD>(7));
  EXPECT_EQ(RegReadDword(root.Get(), "GR\xC3\x96SSE"), std::nullopt) << "ß is not SS";
}

TEST_F(RegistryTest, SubkeysListInTheOrderOfTheirUpperCaseNames) {
  if (UnderWine()) {
    GTEST_SKIP() << "Wine 8 lists subkeys in the order of their lower-case names (\"_b\" before "
                    "\"alpha\"); Windows keeps a key's subkeys sorted by their upper-case names "
                    "in the hive's subkey index and enumerates them in that order";
  }
  ScopedKey root = Root();
  // Made in an order that is neither the expected one nor its reverse. "_b" is the telling name:
  // 0x5F lies after the capitals A to Z but before the small letters, so upper-case and lower-case
  // sorting put it in different places.
  for (const char* name : {"\xC3\xA4rger", "_b", "Zeta", "alpha"}) {  // ärger
    ScopedKey key;
    ASSERT_EQ(key.Create(root.Get(), name, KEY_ALL_ACCESS | KEY_WOW64_64KEY), kOk) << name;
  }
  // A (0x41), Z (0x5A), _ (0x5F), Ä (0xC4).
  std::vector<std::string> names;
  for (DWORD i = 0;; ++i) {
    char name[256] = {};
    // Set anew on each pass, because the call replaces it with the length of the name it returned.
    DWORD size = sizeof name;
    const LSTATUS status =
        RegEnumKeyEx(root.Get(), i, name, &size, nullptr, nullptr, nullptr, nullptr);
    if (status != kOk) {
      EXPECT_EQ(status, static_cast<LSTATUS>(ERROR_NO_MORE_ITEMS));
      break;
    }
    // The size is now the length without the terminator, so the string gets exactly the name.
    names.emplace_back(name, size);
  }
  // Only the sorting uses capitals; the names come back spelled as they were created.
  const std::vector<std::string> expected = {"alpha", "Zeta", "_b", "\xC3\xA4rger"};
  EXPECT_EQ(names, expected);
}

}  // namespace
}  // namespace conformance
