// Files as system code sees them: paths, CreateFile dispositions, reading and writing, share
// modes, folders, known folders.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/files/filesystem.h"
#include "sim/kernel/faults.h"
#include "sim/kernel/machine.h"
#include "win/files.h"
#include "win/process.h"
#include "win/sync.h"

namespace {

using namespace win;

// Checks the simulated Windows file calls against the results, error codes and file contents that
// Windows code expects. Calls run inside a simulated process, because account, bitness and current
// directory affect how a path resolves. The tests mostly prepare or inspect the disk through
// machine.files() and exercise the Win32 calls in between, so the two views check each other. Last
// error is read straight after the call it belongs to, before another call can replace it. The
// spec built here defaults to a 32-bit administrator process whose image lies in the program's
// folder, and later tests vary the account and bitness.
sim::ProcessSpec StartInfo(sim::Account account = sim::Account::Administrator,
                           bool is32Bit = true) {
  sim::ProcessSpec startInfo;
  startInfo.imagePath = "C:\\Program Files\\Varnel\\Quivel\\QuivelSrv.exe";
  startInfo.account = account;
  startInfo.is32Bit = is32Bit;
  return startInfo;
}

// The seven-byte buffer makes longer content take several reads, so the file position has to
// advance properly between them. A failed read ends the loop just as the end of the file does, so
// callers compare the returned text.
std::string ReadAll(HANDLE file) {
  std::string out;
  char buffer[7];
  DWORD read = 0;
  while (ReadFile(file, buffer, sizeof buffer, &read, nullptr) && read != 0) {
    out.append(buffer, read);
  }
  return out;
}

// A short write counts as failure even when the call itself succeeds. After a false result from
// WriteFile the caller can still read its last error.
bool Write(HANDLE file, const std::string& bytes) {
  DWORD written = 0;
  return WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
         written == bytes.size();
}

// The machine is declared before the scope because members are built in that order and the scope
// needs a live machine; destruction runs the other way round. Through the scope, calls in the test
// body act as the process from StartInfo().
struct FilesTest : ::testing::Test {
  sim::Machine machine;
  sim::ProcessScope scope{machine, StartInfo()};
  void SetUp() override {
    machine.files().WriteFile("C:\\Program Files\\Varnel\\Quivel\\Quivel.sys", "driver");
  }
};

// All spellings must reach the one driver file, whether they differ in case, slashes, doubled
// separators or dot segments. Surplus parent steps stop at the drive root, so C:\..\..\Program
// Files is the same as C:\Program Files.
TEST_F(FilesTest, PathsAreCaseInsensitiveAcceptForwardSlashesAndNeverClimbAboveTheRoot) {
  const char* spellings[] = {
      "C:\\Program Files\\Varnel\\Quivel\\Quivel.sys",
      "c:/program files/VARNEL/quivel/QUIVEL.SYS",
      "C:\\Program Files\\Varnel\\..\\Varnel\\.\\Quivel\\Quivel.sys",
      "C:\\..\\..\\Program Files\\Varnel\\Quivel\\Quivel.sys",
      "C:\\Program Files\\Varnel\\Quivel\\\\Quivel.sys",
      "\\\\?\\C:\\Program Files\\Varnel\\Quivel\\Quivel.sys",
      "Quivel.sys",  // the current directory is the program's folder
      "..\\Quivel\\Quivel.sys",
  };
  for (const char* path : spellings) {
    SCOPED_TRACE(path);
    ScopedHandle file(
        CreateFile(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(file.IsValid()) << GetLastError();
    EXPECT_EQ(ReadAll(file.Get()), "driver");
  }
  // Names keep the case they were created with.
  EXPECT_EQ(machine.files().List("c:\\program files\\varnel"), std::vector<std::string>{"Quivel"});
}

TEST_F(FilesTest, AFileIsFoundByNameInTheOrderAWalkOfTheDrivesMeetsIt) {
  auto& files = machine.files();
  EXPECT_EQ(files.FindFile("KLVQUIV.log"), "");
  files.AddDrive('D');
  ASSERT_TRUE(files.WriteFile("D:\\Logs\\klvquiv.LOG", "d"));
  ASSERT_TRUE(files.WriteFile("C:\\Users\\Orla\\KLVQUIV.log", "users"));
  ASSERT_TRUE(files.WriteFile("C:\\ProgramData\\Other\\KLVQUIV.log", "programdata"));
  ASSERT_TRUE(files.CreateDirectories("C:\\Alpha\\KLVQUIV.log"));  // a folder of that name
  EXPECT_EQ(files.FindFile("KLVQUIV.log"), "C:\\ProgramData\\Other\\KLVQUIV.log");
  ASSERT_TRUE(files.Remove("C:\\ProgramData\\Other"));
  EXPECT_EQ(files.FindFile("klvquiv.log"), "C:\\Users\\Orla\\KLVQUIV.log");
  ASSERT_TRUE(files.Remove("C:\\Users\\Orla\\KLVQUIV.log"));
  EXPECT_EQ(files.FindFile("KLVQUIV.log"), "D:\\Logs\\klvquiv.LOG");
}

// A missing last name gives a file error, while a missing folder, a file used as a folder or an
// unknown drive gives a path error. Both calls must agree on each row, so opening and querying
// share the same path rules.
TEST_F(FilesTest, BadPathsFailWithTheirWindowsErrors) {
  const struct {
    const char* path;
    DWORD error;
  } cases[] = {
      {"C:\\Program Files\\Varnel\\missing.txt", ERROR_FILE_NOT_FOUND},
      {"C:\\Program Files\\Missing\\file.txt", ERROR_PATH_NOT_FOUND},
      {"C:\\Program Files\\Varnel\\Quivel\\Quivel.sys\\inside.txt", ERROR_PATH_NOT_FOUND},
      {"Z:\\file.txt", ERROR_PATH_NOT_FOUND},
      {"C:\\Program Files\\a<b.txt", ERROR_INVALID_NAME},
      {"C:\\Program Files\\*.txt", ERROR_INVALID_NAME},
      {"\\\\server\\share\\file.txt", ERROR_BAD_NETPATH},
      {"", ERROR_PATH_NOT_FOUND},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Clearing the error first keeps a code left by the previous row from satisfying the check.
    SetLastError(0);
    EXPECT_EQ(CreateFile(c.path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_EQ(GetFileAttributes(c.path), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), c.error);
  }
  // The path has 3 + 300 = 303 characters, more than MAX_PATH's 260, and its single name is also
  // too long.
  const std::string tooLong = "C:\\" + std::string(300, 'a');
  EXPECT_EQ(GetFileAttributes(tooLong.c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
}

// Each disposition is tried with and without an existing file. CREATE_ALWAYS and OPEN_ALWAYS
// succeed on an existing file yet set ERROR_ALREADY_EXISTS, which is how a caller learns that the
// file was there before.
TEST_F(FilesTest, DispositionsCreateOpenAndTruncateAsWindowsDoes) {
  const struct {
    DWORD disposition;
    bool exists;
    bool opens;
    DWORD lastError;
    const char* contentAfter;  // null: the file does not exist afterwards
  } cases[] = {
      {CREATE_NEW, true, false, ERROR_FILE_EXISTS, "old"},
      {CREATE_NEW, false, true, ERROR_SUCCESS, ""},
      {CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, ""},
      {CREATE_ALWAYS, false, true, ERROR_SUCCESS, ""},
      {OPEN_EXISTING, true, true, ERROR_SUCCESS, "old"},
      {OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
      {OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, "old"},
      {OPEN_ALWAYS, false, true, ERROR_SUCCESS, ""},
      {TRUNCATE_EXISTING, true, true, ERROR_SUCCESS, ""},
      {TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
  };
  const std::string path = "C:\\ProgramData\\data.txt";
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "disposition " << c.disposition << " exists " << c.exists);
    // Every row starts from a known state, since the row before may have left the file behind.
    machine.files().Remove(path);
    if (c.exists) machine.files().WriteFile(path, "old");
    // The odd starting value shows that a successful open also writes the last error: rows
    // expecting ERROR_SUCCESS would otherwise still see 12345.
    SetLastError(12345);
    HANDLE file = CreateFile(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, c.disposition,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_EQ(file != INVALID_HANDLE_VALUE, c.opens);
    EXPECT_EQ(GetLastError(), c.lastError);
    // The handle was opened with no sharing, so it must be closed before the next row can remove
    // or reopen the file.
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    const auto content = machine.files().ReadFile(path);
    ASSERT_EQ(content.has_value(), c.contentAfter != nullptr);
    if (content) {
      EXPECT_EQ(*content, c.contentAfter);
    }
  }
  // A missing folder on the way fails every disposition the same way.
  for (DWORD disposition = CREATE_NEW; disposition <= TRUNCATE_EXISTING; ++disposition) {
    EXPECT_EQ(CreateFile("C:\\ProgramData\\Missing\\data.txt", GENERIC_WRITE, 0, nullptr,
                         disposition, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  }
  // Zero lies just below CREATE_NEW, the lowest disposition, and is refused as a bad parameter
  // even though the path itself is good.
  EXPECT_EQ(CreateFile(path.c_str(), GENERIC_READ, 0, nullptr, 0, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(FilesTest, BytesAreWrittenAndReadBackExactlyWithTheirLineEndings) {
  ScopedHandle file(CreateFile("C:\\ProgramData\\log.txt", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               CREATE_ALWAYS, 0, nullptr));
  ASSERT_TRUE(file.IsValid());
  // The explicit length keeps the embedded zero byte, at which a plain C string would end. The
  // count is 5 for "one\r\n", 4 for "two\n", 5 for "three", 1 for the zero and 4 for "four", 19 in
  // all.
  const std::string bytes = std::string("one\r\ntwo\nthree\0four", 19);
  ASSERT_TRUE(Write(file.Get(), bytes));
  EXPECT_EQ(machine.files().ReadFile("C:\\ProgramData\\log.txt"), bytes);

  // Four back from the end of 19 bytes is position 15, just after the zero byte.
  EXPECT_EQ(SetFilePointer(file.Get(), -4, nullptr, FILE_END), 15u);
  EXPECT_EQ(ReadAll(file.Get()), "four");
  // Reading at the end succeeds with nothing read.
  char c = 0;
  // The count starts at 99 so that the zero below must have been written by the call.
  DWORD read = 99;
  EXPECT_TRUE(ReadFile(file.Get(), &c, 1, &read, nullptr));
  EXPECT_EQ(read, 0u);

  // A seek before the start fails and leaves the position where it was.
  EXPECT_EQ(SetFilePointer(file.Get(), -100, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
  // A zero move from the current position reads the position without changing it. It is still 19,
  // where the last read ended, although the seek before asked for 19 - 100.
  LARGE_INTEGER position{};
  EXPECT_TRUE(SetFilePointerEx(file.Get(), LARGE_INTEGER{}, &position, FILE_CURRENT));
  EXPECT_EQ(position.QuadPart, 19);

  // Writing past the end fills the gap with zero bytes.
  EXPECT_EQ(SetFilePointer(file.Get(), 2, nullptr, FILE_END), 21u);
  // The seek to 19 + 2 = 21 does not lengthen the file by itself. Writing one byte there makes the
  // size 22, with zeros at positions 19 and 20.
  ASSERT_TRUE(Write(file.Get(), "X"));
  LARGE_INTEGER size{};
  EXPECT_TRUE(GetFileSizeEx(file.Get(), &size));
  EXPECT_EQ(size.QuadPart, 22);
  // The high half starts nonzero to prove that GetFileSize fills it in for a small file too.
  DWORD high = 7;
  EXPECT_EQ(GetFileSize(file.Get(), &high), 22u);
  EXPECT_EQ(high, 0u);
  EXPECT_EQ(machine.files().ReadFile("C:\\ProgramData\\log.txt"), bytes + std::string("\0\0X", 3));

  // SetEndOfFile cuts at the current position, so the seek to 3 decides that only "one" remains.
  EXPECT_EQ(SetFilePointer(file.Get(), 3, nullptr, FILE_BEGIN), 3u);
  EXPECT_TRUE(SetEndOfFile(file.Get()));
  EXPECT_TRUE(FlushFileBuffers(file.Get()));
  EXPECT_EQ(machine.files().ReadFile("C:\\ProgramData\\log.txt"), "one");
}

// With append access alone, the write ignores the file position: the seek to the start must not
// let "second" overwrite "first". OPEN_ALWAYS keeps the existing text, which CREATE_ALWAYS would
// have emptied.
TEST_F(FilesTest, AppendOnlyAccessAlwaysWritesAtTheEnd) {
  machine.files().WriteFile("C:\\ProgramData\\log.txt", "first\r\n");
  ScopedHandle file(CreateFile("C:\\ProgramData\\log.txt", FILE_APPEND_DATA, FILE_SHARE_READ,
                               nullptr, OPEN_ALWAYS, 0, nullptr));
  ASSERT_TRUE(file.IsValid());
  SetFilePointer(file.Get(), 0, nullptr, FILE_BEGIN);
  ASSERT_TRUE(Write(file.Get(), "second\r\n"));
  EXPECT_EQ(machine.files().ReadFile("C:\\ProgramData\\log.txt"), "first\r\nsecond\r\n");
}

TEST_F(FilesTest, HandlesAreFileObjectsOfTheProcessWithTheRightsAskedFor) {
  ScopedHandle readOnly(CreateFile("C:\\ProgramData\\a.txt", GENERIC_READ, FILE_SHARE_READ, nullptr,
                                   CREATE_NEW, 0, nullptr));
  ASSERT_TRUE(readOnly.IsValid());
  {
    // LookupLocked needs the machine's lock to be held by the caller. The inner block lets it go
    // before the next file calls.
    auto lock = machine.Lock();
    DWORD granted = 0;
    auto object = machine.LookupLocked(scope.process(), readOnly.Get(), granted);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->kind(), sim::KObject::Kind::File);
  }
  EXPECT_FALSE(Write(readOnly.Get(), "x"));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // Flushing needs write access just as writing does, so the read-only handle is refused here too.
  EXPECT_FALSE(FlushFileBuffers(readOnly.Get()));

  // Take() gives up ownership, so the wrapper does not close the handle a second time. The raw
  // value stays at hand to show that a closed handle is refused.
  HANDLE raw = readOnly.Take();
  EXPECT_TRUE(CloseHandle(raw));
  char c;
  DWORD read = 0;
  EXPECT_FALSE(ReadFile(raw, &c, 1, &read, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// Sharing is checked both ways: a new open must be allowed by the handles already there, and must
// itself allow the access they hold. The writer shares reading only, so a second writer fails
// although it offers to share everything.
TEST_F(FilesTest, ShareModesRefuseConflictingOpensUntilTheHandleCloses) {
  const char* path = "C:\\ProgramData\\shared.txt";
  HANDLE writer = CreateFile(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  // Readers that let the writer go on are fine; a second writer or a reader that does not
  // share writing is refused.
  ScopedHandle reader(CreateFile(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, 0, nullptr));
  EXPECT_TRUE(reader.IsValid());
  EXPECT_EQ(CreateFile(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(CreateFile(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  // Neither open handle shares deletion, so the file can't be deleted while they exist.
  EXPECT_FALSE(DeleteFile(path));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);

  // Both handles must go, because the next open shares nothing and would clash with either of
  // them.
  CloseHandle(writer);
  reader.Reset();
  ScopedHandle second(CreateFile(path, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  EXPECT_TRUE(second.IsValid());
  // This handle shares nothing either, so it has to be closed before the deletion can succeed.
  second.Reset();
  EXPECT_TRUE(DeleteFile(path));
  EXPECT_FALSE(machine.files().Exists(path));
}

TEST_F(FilesTest, HandlesOpenWhenTheProcessEndsAreReleased) {
  const std::string path = "C:\\ProgramData\\held.txt";
  sim::ProcessSpec other = StartInfo();
  machine.RunProcess(other, [&] {
    // The handle is dropped on purpose and shares nothing. The open after the process has ended
    // can succeed only if that end closed it.
    CreateFile(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    return DWORD{0};
  });
  ScopedHandle file(CreateFile(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  EXPECT_TRUE(file.IsValid()) << GetLastError();
}

// CreateDirectory makes one level only, so a missing parent is an error. A name already taken
// gives the same error whether a folder or a file holds it, and case makes no difference.
TEST_F(FilesTest, FoldersAreCreatedListedAndRemovedWithWindowsErrors) {
  EXPECT_TRUE(CreateDirectory("C:\\ProgramData\\Varnel", nullptr));
  EXPECT_FALSE(CreateDirectory("C:\\ProgramData\\varnel", nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_FALSE(CreateDirectory("C:\\ProgramData\\Missing\\Quivel", nullptr));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_FALSE(CreateDirectory("C:\\Program Files\\Varnel\\Quivel\\Quivel.sys", nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);

  EXPECT_NE(GetFileAttributes("C:\\ProgramData\\Varnel") & FILE_ATTRIBUTE_DIRECTORY, 0u);
  EXPECT_EQ(
      GetFileAttributes("C:\\Program Files\\Varnel\\Quivel\\Quivel.sys") & FILE_ATTRIBUTE_DIRECTORY,
      0u);
  EXPECT_TRUE(PathFileExists("C:\\ProgramData\\Varnel"));
  EXPECT_FALSE(PathFileExists("C:\\ProgramData\\Other"));

  // A folder is not opened as a file, nor deleted as one.
  EXPECT_EQ(
      CreateFile("C:\\ProgramData\\Varnel", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
      INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFile open a folder; the same open without it was
  // refused just above.
  ScopedHandle folder(CreateFile("C:\\ProgramData\\Varnel", GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  EXPECT_TRUE(folder.IsValid());
  // With the handle closed, the refusal that follows comes from the target being a folder and not
  // from sharing.
  folder.Reset();
  EXPECT_FALSE(DeleteFile("C:\\ProgramData\\Varnel"));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

  // A folder must be empty before it can be removed. The file is then deleted as A.TXT, which also
  // shows that deletion ignores case.
  machine.files().WriteFile("C:\\ProgramData\\Varnel\\a.txt", "a");
  EXPECT_FALSE(RemoveDirectory("C:\\ProgramData\\Varnel"));
  EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
  EXPECT_TRUE(DeleteFile("C:\\ProgramData\\Varnel\\A.TXT"));
  EXPECT_TRUE(RemoveDirectory("C:\\ProgramData\\Varnel"));
  EXPECT_FALSE(machine.files().Exists("C:\\ProgramData\\Varnel"));
}

// The attribute blocks both an open for writing and a deletion, and the final read shows that the
// refused calls left the content alone.
TEST_F(FilesTest, ReadOnlyFilesRefuseWritingAndDeletion) {
  machine.files().WriteFile("C:\\ProgramData\\fixed.txt", "fixed");
  machine.files().SetAttributes("C:\\ProgramData\\fixed.txt", FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(GetFileAttributes("C:\\ProgramData\\fixed.txt"), FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(CreateFile("C:\\ProgramData\\fixed.txt", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                       nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(DeleteFile("C:\\ProgramData\\fixed.txt"));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(machine.files().ReadFile("C:\\ProgramData\\fixed.txt"), "fixed");
}

// Unlike CreateDirectory, one call makes both Varnel and Quivel below ProgramData. The error is
// the return value, not the last error, and a relative path is refused instead of being resolved
// against the current directory.
TEST_F(FilesTest, ShCreateDirectoryCreatesEveryMissingFolder) {
  EXPECT_EQ(SHCreateDirectory(nullptr, "C:\\ProgramData\\Varnel\\Quivel"),
            static_cast<int>(ERROR_SUCCESS));
  EXPECT_TRUE(machine.files().IsDirectory("C:\\ProgramData\\Varnel\\Quivel"));
  EXPECT_EQ(SHCreateDirectory(nullptr, "C:\\ProgramData\\Varnel\\Quivel"),
            static_cast<int>(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(SHCreateDirectory(nullptr, "C:\\Program Files\\Varnel\\Quivel\\Quivel.sys\\x"),
            static_cast<int>(ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(SHCreateDirectory(nullptr, "relative\\folder"), static_cast<int>(ERROR_BAD_PATHNAME));
}

TEST_F(FilesTest, CurrentDirectoryResolvesRelativeNames) {
  char buffer[MAX_PATH];
  // The result is the length without the terminating zero: 3 for the drive and root, 13 + 1 + 6 +
  // 1 for the two parent names with their separators, and 6 for the last, 30 in all.
  EXPECT_EQ(GetCurrentDirectory(MAX_PATH, buffer), 30u);
  EXPECT_STREQ(buffer, "C:\\Program Files\\Varnel\\Quivel");
  // Changing the directory moves what a bare name refers to, so here.txt lands in ProgramData and
  // not in the program's folder.
  EXPECT_TRUE(SetCurrentDirectory("c:\\programdata"));
  ScopedHandle file(CreateFile("here.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
  EXPECT_TRUE(file.IsValid());
  EXPECT_TRUE(machine.files().Exists("C:\\ProgramData\\here.txt"));
  EXPECT_FALSE(SetCurrentDirectory("C:\\Nowhere"));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// The account decides the per-user folders, while common data stays the same for every account
// tried. Bitness decides CSIDL_PROGRAM_FILES, but CSIDL_SYSTEM still names System32 for a 32-bit
// process.
TEST(KnownFolders, DependOnTheAccountAndTheProcessKind) {
  const struct {
    sim::Account account;
    bool is32Bit;
    int folder;
    const char* expected;
  } cases[] = {
      {sim::Account::LocalService, true, CSIDL_LOCAL_APPDATA,
       "C:\\Windows\\ServiceProfiles\\LocalService\\AppData\\Local"},
      {sim::Account::LocalSystem, false, CSIDL_LOCAL_APPDATA,
       "C:\\Windows\\System32\\config\\systemprofile\\AppData\\Local"},
      {sim::Account::User, true, CSIDL_LOCAL_APPDATA, "C:\\Users\\Orla\\AppData\\Local"},
      {sim::Account::Administrator, false, CSIDL_APPDATA, "C:\\Users\\Orla\\AppData\\Roaming"},
      {sim::Account::LocalService, true, CSIDL_COMMON_APPDATA, "C:\\ProgramData"},
      {sim::Account::User, true, CSIDL_COMMON_APPDATA, "C:\\ProgramData"},
      {sim::Account::User, true, CSIDL_SYSTEM, "C:\\Windows\\System32"},
      {sim::Account::User, false, CSIDL_SYSTEM, "C:\\Windows\\System32"},
      {sim::Account::User, true, CSIDL_PROGRAM_FILES, "C:\\Program Files (x86)"},
      {sim::Account::User, false, CSIDL_PROGRAM_FILES, "C:\\Program Files"},
      {sim::Account::User, false, CSIDL_PROGRAM_FILESX86, "C:\\Program Files (x86)"},
  };
  sim::Machine machine;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    // A new scope for each row puts the calls in a process with that row's account and bitness. It
    // ends with the row, before the next one begins.
    sim::ProcessScope scope(machine, StartInfo(c.account, c.is32Bit));
    char path[MAX_PATH] = "unchanged";
    EXPECT_EQ(SHGetFolderPath(nullptr, c.folder, nullptr, SHGFP_TYPE_CURRENT, path), S_OK);
    EXPECT_STREQ(path, c.expected);
    char special[MAX_PATH];
    EXPECT_TRUE(SHGetSpecialFolderPath(nullptr, special, c.folder, FALSE));
    EXPECT_STREQ(special, c.expected);
  }
  sim::ProcessScope scope(machine, StartInfo(sim::Account::LocalService));
  std::string known;
  EXPECT_EQ(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, known), S_OK);
  EXPECT_EQ(known, "C:\\Windows\\ServiceProfiles\\LocalService\\AppData\\Local");
  // An identifier that matches no known folder gives E_INVALIDARG, both here and for the number
  // 0x7777 below.
  EXPECT_EQ(SHGetKnownFolderPath(GUID{}, 0, nullptr, known), E_INVALIDARG);
  char path[MAX_PATH];
  EXPECT_EQ(SHGetFolderPath(nullptr, 0x7777, nullptr, 0, path), E_INVALIDARG);
}

TEST(KnownFolders, AMissingFolderIsReportedOrCreatedOnRequest) {
  sim::Machine machine;
  sim::ProcessScope scope(machine, StartInfo(sim::Account::LocalService));
  // Removing AppData takes the Local folder below it away as well, so the folder asked for no
  // longer exists.
  machine.files().Remove("C:\\Windows\\ServiceProfiles\\LocalService\\AppData");
  char path[MAX_PATH];
  EXPECT_FALSE(SHGetSpecialFolderPath(nullptr, path, CSIDL_LOCAL_APPDATA, FALSE));
  EXPECT_EQ(SHGetFolderPath(nullptr, CSIDL_LOCAL_APPDATA, nullptr, 0, path),
            HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  // The create flag is combined with the folder number in one argument. This call comes last
  // because it restores both missing levels and would spoil the failing checks before it.
  EXPECT_EQ(SHGetFolderPath(nullptr, CSIDL_LOCAL_APPDATA | CSIDL_FLAG_CREATE, nullptr, 0, path),
            S_OK);
  EXPECT_TRUE(
      machine.files().IsDirectory("C:\\Windows\\ServiceProfiles\\LocalService\\AppData\\Local"));
}

// A fault applies to one named call and to targets containing the given text, whatever its case:
// "klvquiv.log" matches KLVQUIV.log but not other.log.
TEST_F(FilesTest, InjectedFaultsFailTheMatchingCallsOnly) {
  machine.faults().Inject("CreateFile", "klvquiv.log", ERROR_ACCESS_DENIED, 1);
  EXPECT_EQ(CreateFile("C:\\ProgramData\\KLVQUIV.log", GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0,
                       nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // The fault strikes before the disposition takes effect, so OPEN_ALWAYS leaves no empty file
  // behind.
  EXPECT_FALSE(machine.files().Exists("C:\\ProgramData\\KLVQUIV.log"));
  ScopedHandle other(
      CreateFile("C:\\ProgramData\\other.log", GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr));
  EXPECT_TRUE(other.IsValid());
  // The fault was given a count of 1 and is used up by the first open, so the same call now
  // succeeds.
  ScopedHandle again(CreateFile("C:\\ProgramData\\KLVQUIV.log", GENERIC_WRITE, 0, nullptr,
                                OPEN_ALWAYS, 0, nullptr));
  EXPECT_TRUE(again.IsValid());

  machine.faults().Inject("WriteFile", "KLVQUIV", ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_FALSE(Write(again.Get(), "line\r\n"));
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(machine.files().ReadFile("C:\\ProgramData\\KLVQUIV.log"), "");

  // The text is compared with the folder's resolved path, not with its number. The fault also
  // reaches SHGetSpecialFolderPath, though it names SHGetFolderPath, while the system folder does
  // not match and still succeeds.
  machine.faults().Inject("SHGetFolderPath", "ProgramData", ERROR_PATH_NOT_FOUND);
  char path[MAX_PATH];
  EXPECT_FALSE(SHGetSpecialFolderPath(nullptr, path, CSIDL_COMMON_APPDATA, FALSE));
  EXPECT_TRUE(SHGetSpecialFolderPath(nullptr, path, CSIDL_SYSTEM, FALSE));
}

TEST_F(FilesTest, DeviceNamesGoToTheDeviceOpener) {
  EXPECT_EQ(CreateFile("\\\\.\\ZentraPmDrv", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  std::string opened;
  machine.files().SetDeviceOpener(
      [&](const std::string& name, DWORD, DWORD& error) -> std::shared_ptr<sim::KObject> {
        opened = name;
        if (name != "ZentraPmDrv") {
          error = ERROR_FILE_NOT_FOUND;
          return nullptr;
        }
        // A bare object of the File kind is enough for a valid handle but has no content, so
        // reading from it gives ERROR_INVALID_FUNCTION.
        return std::make_shared<sim::KObject>(sim::KObject::Kind::File);
      });
  ScopedHandle device(
      CreateFile("\\\\.\\ZentraPmDrv", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  EXPECT_TRUE(device.IsValid());
  EXPECT_EQ(opened, "ZentraPmDrv");
  char c;
  DWORD read = 0;
  EXPECT_FALSE(ReadFile(device.Get(), &c, 1, &read, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
}

// What a process reading `path` gets: the file's bytes, or "error N".
std::string Contents(sim::Machine& machine, const sim::ProcessSpec& startInfo, const char* path) {
  std::string out;
  machine.RunProcess(startInfo, [&] {
    ScopedHandle file(
        CreateFile(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    // The error must be read here, inside the process whose call failed, because the code after
    // RunProcess runs outside it.
    out = file.IsValid() ? ReadAll(file.Get()) : "error " + std::to_string(GetLastError());
    return 0u;
  });
  return out;
}

// Files placed through machine.files() land exactly where they are named, so the different texts
// show which folder each process really reached. The drivers\etc and spool files exist only under
// System32, so a redirected read of them would fail.
TEST(Wow64Redirection, ThirtyTwoBitProcessesOnSixtyFourBitWindowsReachSysWow64) {
  sim::Machine machine;
  machine.files().WriteFile("C:\\Windows\\System32\\x.txt", "64-bit");
  machine.files().WriteFile("C:\\Windows\\SysWOW64\\x.txt", "32-bit");
  machine.files().WriteFile("C:\\Windows\\System32\\drivers\\etc\\hosts", "shared");
  machine.files().WriteFile("C:\\Windows\\System32\\spool\\queue", "shared too");
  struct Case {
    const char* path;
    const char* of32;  // what a 32-bit process reads
    const char* of64;  // what a 64-bit process reads
  };
  // Redirection works on the normalised path, so case, slashes and dot segments can't avoid it.
  // Sysnative leads a 32-bit process to the real System32, while a 64-bit process finds no such
  // folder and gets error 3, ERROR_PATH_NOT_FOUND.
  const Case cases[] = {
      {"C:\\Windows\\System32\\x.txt", "32-bit", "64-bit"},
      {"c:/windows/system32/X.TXT", "32-bit", "64-bit"},
      {"C:\\Windows\\System32\\..\\System32\\x.txt", "32-bit", "64-bit"},
      {"C:\\Windows\\SysWOW64\\x.txt", "32-bit", "32-bit"},
      {"C:\\Windows\\Sysnative\\x.txt", "64-bit", "error 3"},
      {"C:\\Windows\\System32\\drivers\\etc\\hosts", "shared", "shared"},
      {"C:\\Windows\\System32\\spool\\queue", "shared too", "shared too"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Contents(machine, StartInfo(sim::Account::Administrator, true), c.path), c.of32);
    EXPECT_EQ(Contents(machine, StartInfo(sim::Account::Administrator, false), c.path), c.of64);
  }
  // A folder made through System32 by a 32-bit process is made in SysWOW64.
  machine.RunProcess(StartInfo(), [&] {
    EXPECT_TRUE(CreateDirectory("C:\\Windows\\System32\\Made", nullptr));
    return 0u;
  });
  // Both places are checked, since finding the folder in SysWOW64 alone would not rule out a
  // second one in System32.
  EXPECT_TRUE(machine.files().IsDirectory("C:\\Windows\\SysWOW64\\Made"));
  EXPECT_FALSE(machine.files().Exists("C:\\Windows\\System32\\Made"));
}

TEST(Wow64Redirection, ThirtyTwoBitWindowsHasNoRedirection) {
  sim::Machine machine;
  // The architecture is changed before any process runs. StartInfo() is still 32-bit, so only the
  // kind of Windows differs from the test above: System32 is read directly and Sysnative does not
  // exist.
  machine.os.architecture = PROCESSOR_ARCHITECTURE_INTEL;
  machine.files().WriteFile("C:\\Windows\\System32\\x.txt", "the only one");
  EXPECT_EQ(Contents(machine, StartInfo(), "C:\\Windows\\System32\\x.txt"), "the only one");
  EXPECT_EQ(Contents(machine, StartInfo(), "C:\\Windows\\Sysnative\\x.txt"), "error 3");
}

}  // namespace
