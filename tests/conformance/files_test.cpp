// Known folders and appending to files (the logs are appended line by line).
#include <string>

#include "tests/conformance/platform.h"
#include "win/files.h"
#include "win/process.h"

namespace conformance {
namespace {

using namespace win;

using FilesTest = ConformanceTest;

bool IsWow64() {
  BOOL wow64 = FALSE;
  return IsWow64Process(GetCurrentProcess(), &wow64) && wow64;
}

bool IsFolder(const std::string& path) {
  const DWORD attributes = GetFileAttributes(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

TEST_F(FilesTest, KnownFoldersAgreeInBothForms) {
  struct Case {
    int csidl;
    GUID id;
    const char* tail;
  };
  const Case cases[] = {
      {CSIDL_COMMON_APPDATA, FOLDERID_ProgramData, "\\ProgramData"},
      {CSIDL_WINDOWS, FOLDERID_Windows, "\\windows"},
      {CSIDL_PROGRAM_FILESX86, FOLDERID_ProgramFilesX86, "\\Program Files (x86)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tail);
    char byNumber[MAX_PATH] = {};
    ASSERT_EQ(SHGetFolderPath(nullptr, c.csidl, nullptr, SHGFP_TYPE_CURRENT, byNumber), S_OK);
    std::string byId;
    ASSERT_EQ(SHGetKnownFolderPath(c.id, 0, nullptr, byId), S_OK);
    EXPECT_EQ(byId, byNumber);
    const std::string path = byNumber;
    ASSERT_GE(path.size(), std::string(c.tail).size());
    std::string tail = path.substr(path.size() - std::string(c.tail).size());
    for (auto& ch : tail) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::string expected = c.tail;
    for (auto& ch : expected) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(tail, expected) << path;
    EXPECT_TRUE(IsFolder(path)) << path;
  }
}

TEST_F(FilesTest, ProgramFilesFollowsTheProcessBitness) {
  char programFiles[MAX_PATH] = {};
  char programFilesX86[MAX_PATH] = {};
  ASSERT_EQ(
      SHGetFolderPath(nullptr, CSIDL_PROGRAM_FILES, nullptr, SHGFP_TYPE_CURRENT, programFiles),
      S_OK);
  ASSERT_EQ(SHGetFolderPath(nullptr, CSIDL_PROGRAM_FILESX86, nullptr, SHGFP_TYPE_CURRENT,
                            programFilesX86),
            S_OK);
  EXPECT_EQ(std::string(programFiles) == programFilesX86, IsWow64())
      << "a 32-bit process sees the x86 folder as its program folder";
}

TEST_F(FilesTest, AnUnknownFolderNumberIsRefused) {
  char path[MAX_PATH] = {};
  EXPECT_EQ(SHGetFolderPath(nullptr, 0x7F, nullptr, SHGFP_TYPE_CURRENT, path), E_INVALIDARG);
}

TEST_F(FilesTest, TheDriveListHandsOutItsSizeBeforeItsRoots) {
  const DWORD needed = GetLogicalDriveStrings(0, nullptr);
  ASSERT_GT(needed, 4u) << "at least C:\\ and the final null";
  std::string buffer(needed + 8, 'x');
  // One character short: the size again, nothing written.
  EXPECT_EQ(GetLogicalDriveStrings(needed - 1, buffer.data()), needed);
  EXPECT_EQ(buffer, std::string(needed + 8, 'x'));
  // Room for all: the characters without the final null.
  ASSERT_EQ(GetLogicalDriveStrings(needed, buffer.data()), needed - 1);
  EXPECT_EQ(buffer[needed - 1], '\0');
  EXPECT_EQ(buffer[needed - 2], '\0');
  std::string letters;
  for (std::size_t at = 0; buffer[at] != '\0'; at += 4) {
    const std::string root(buffer.data() + at);
    ASSERT_EQ(root.size(), 3u) << root;
    EXPECT_EQ(root.substr(1), ":\\");
    letters += root[0];
  }
  EXPECT_NE(letters.find('C'), std::string::npos) << letters;
}

TEST_F(FilesTest, TheSystemDriveIsFixedAndAMissingDriveHasNoRoot) {
  EXPECT_EQ(GetDriveType("C:\\"), DRIVE_FIXED);
  std::string roots(GetLogicalDriveStrings(0, nullptr), '\0');
  ASSERT_GT(GetLogicalDriveStrings(static_cast<DWORD>(roots.size()), roots.data()), 0u);
  char missing = 0;
  for (char letter = 'B'; letter <= 'Y' && missing == 0; ++letter) {
    if (roots.find(std::string(1, letter) + ":\\") == std::string::npos) missing = letter;
  }
  ASSERT_NE(missing, 0) << "every letter is taken";
  const std::string root = std::string(1, missing) + ":\\";
  EXPECT_EQ(GetDriveType(root.c_str()), DRIVE_NO_ROOT_DIR) << root;
}

// A scratch folder under ProgramData, removed with what it holds.
class AppendTest : public ConformanceTest {
 protected:
  void SetUp() override {
    std::string root;
    ASSERT_EQ(SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, root), S_OK);
    folder_ = root + "\\QuivelConformance";
    file_ = folder_ + "\\append.log";
    DeleteFile(file_.c_str());
    CreateDirectory(folder_.c_str(), nullptr);
    ASSERT_TRUE(IsFolder(folder_));
  }
  void TearDown() override {
    DeleteFile(file_.c_str());
    RemoveDirectory(folder_.c_str());
  }

  // Opens (or creates) the file for writing and writes `text` at its end, as a log does.
  void Append(const std::string& text) {
    ScopedHandle file(CreateFile(file_.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                 OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(file.IsValid()) << GetLastError();
    EXPECT_NE(SetFilePointer(file.Get(), 0, nullptr, FILE_END), INVALID_SET_FILE_POINTER);
    DWORD written = 0;
    ASSERT_TRUE(
        WriteFile(file.Get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr));
    EXPECT_EQ(written, text.size());
  }

  std::string Contents() {
    ScopedHandle file(CreateFile(file_.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    char buffer[256] = {};
    DWORD read = 0;
    if (!file.IsValid() || !ReadFile(file.Get(), buffer, sizeof buffer, &read, nullptr)) return "?";
    return std::string(buffer, read);
  }

  std::string folder_;
  std::string file_;
};

TEST_F(AppendTest, OpenAlwaysCreatesOnceAndReportsAnExistingFile) {
  {
    ScopedHandle created(CreateFile(file_.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(created.IsValid());
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  }
  ScopedHandle opened(CreateFile(file_.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(opened.IsValid());
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
}

TEST_F(AppendTest, WritesAtTheEndKeepWhatWasThere) {
  Append("first\r\n");
  Append("second\r\n");
  EXPECT_EQ(Contents(), "first\r\nsecond\r\n");
}

TEST_F(AppendTest, AppendOnlyAccessWritesAtTheEndWhereverThePointerIs) {
  Append("one");
  ScopedHandle file(CreateFile(file_.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(file.IsValid()) << GetLastError();
  SetFilePointer(file.Get(), 0, nullptr, FILE_BEGIN);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(file.Get(), "two", 3, &written, nullptr));
  file.Reset();
  EXPECT_EQ(Contents(), "onetwo");
}

TEST_F(AppendTest, FileNamesMatchWithoutCaseBeyondAscii) {
  const std::string upper = folder_ + "\\\xC3\x84RGER.log";  // ÄRGER.log
  const std::string lower = folder_ + "\\\xC3\xA4rger.LOG";  // ärger.LOG
  const std::string dotless = folder_ + "\\\xC4\xB1.log";    // ı.log
  {
    ScopedHandle file(CreateFile(upper.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(file.IsValid()) << GetLastError();
  }
  EXPECT_NE(GetFileAttributes(lower.c_str()), INVALID_FILE_ATTRIBUTES);
  {
    ScopedHandle file(CreateFile(dotless.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(file.IsValid()) << GetLastError();
  }
  EXPECT_EQ(GetFileAttributes((folder_ + "\\I.log").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_TRUE(DeleteFile(lower.c_str()));
  EXPECT_TRUE(DeleteFile(dotless.c_str()));
}

// Initialization files as the profile functions read them, in a scratch file of the folder.
class ProfileTest : public AppendTest {
 protected:
  void Write(const std::string& bytes) {
    DeleteFile(file_.c_str());
    Append(bytes);
  }
  std::string String(const char* section, const char* key, const char* fallback = "none",
                     DWORD size = 64) {
    char buffer[64] = {};
    const DWORD length =
        GetPrivateProfileString(section, key, fallback, buffer, size, file_.c_str());
    EXPECT_EQ(length, std::string(buffer).size());
    return buffer;
  }
  UINT Int(const char* section, const char* key) {
    return GetPrivateProfileInt(section, key, 42, file_.c_str());
  }
};

TEST_F(ProfileTest, ValuesAreTrimmedUnquotedAndFoundWithoutCase) {
  Write(
      "; the lid-close beep\r\n"
      "[LidCloseBeep]\r\n"
      "Status=1\r\n"
      "Quoted=\"7\"\r\n"
      "Single='8'\r\n"
      "Open=\"9\r\n"
      "Note=3 ; on\r\n"
      ";Hidden=5\r\n"
      "  Spaced  =  4  \r\n"
      "Twice=first\r\n"
      "Twice=second\r\n"
      "[Other]\r\n"
      "Status=0\r\n");
  struct Case {
    const char* key;
    const char* text;
    UINT number;
  } cases[] = {
      {"Status", "1", 1},    {"STATUS", "1", 1},      {"Quoted", "7", 7},     {"Single", "8", 8},
      {"Open", "\"9", 0},    {"Note", "3 ; on", 3},   {"Hidden", "none", 42}, {"Spaced", "4", 4},
      {"twice", "first", 0}, {"Missing", "none", 42},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(String("lidclosebeep", c.key), c.text);
    EXPECT_EQ(Int("LIDCLOSEBEEP", c.key), c.number);
  }
  EXPECT_EQ(Int("Other", "Status"), 0u);
  EXPECT_EQ(String("Nowhere", "Status"), "none");
  EXPECT_EQ(String("LidCloseBeep", "Missing", "blank   "), "blank")
      << "the default's trailing blanks go";
}

TEST_F(ProfileTest, TheByteOrderMarkChoosesTheEncoding) {
  const std::string ini = "[LidCloseBeep]\r\nStatus=1\r\nName=\xC3\x84rger\r\n";  // Ärger
  std::string utf16 = "\xFF\xFE";
  for (const char16_t unit : Utf8ToUtf16(ini)) {
    utf16.push_back(static_cast<char>(unit & 0xFF));
    utf16.push_back(static_cast<char>(unit >> 8));
  }
  for (const std::string& file : {utf16, "\xEF\xBB\xBF" + ini}) {
    Write(file);
    EXPECT_EQ(Int("LidCloseBeep", "Status"), 1u);
    EXPECT_EQ(String("LidCloseBeep", "Name"), "\xC3\x84rger");
  }
}

TEST_F(ProfileTest, ALongValueIsCutAtACharacterAndAMissingFileGivesTheDefault) {
  Write("\xEF\xBB\xBF[LidCloseBeep]\r\nName=\xC3\x84rger\r\n");
  EXPECT_EQ(String("LidCloseBeep", "Name", "none", 4), "\xC3\x84r");
  EXPECT_EQ(String("LidCloseBeep", "Name", "none", 2), "") << "never half a character";
  char untouched[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(GetPrivateProfileString("LidCloseBeep", "Name", "none", untouched, 0, file_.c_str()),
            0u);
  EXPECT_EQ(untouched[0], 'x');

  DeleteFile(file_.c_str());
  SetLastError(0);
  EXPECT_EQ(String("LidCloseBeep", "Name"), "none");
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Int("LidCloseBeep", "Name"), 42u);
  char buffer[8] = {};
  EXPECT_EQ(
      GetPrivateProfileString("LidCloseBeep", nullptr, "", buffer, sizeof buffer, file_.c_str()),
      0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << "the lists of names are not offered";
}

}  // namespace
}  // namespace conformance
