// Known folders, appending to files (the logs are appended line by line), and what a new file
// or folder inherits from its folder's access list.
#include <cstdint>
#include <string>
#include <vector>

#include "tests/conformance/platform.h"
#include "win/files.h"
#include "win/process.h"
#include "win/security.h"

namespace conformance {
namespace {

using namespace win;

using FilesTest = ConformanceTest;

// A failed query also counts as false, since wow64 is looked at only after the call succeeds.
bool IsWow64() {
  BOOL wow64 = FALSE;
  return IsWow64Process(GetCurrentProcess(), &wow64) && wow64;
}

// INVALID_FILE_ATTRIBUTES has all bits set, the directory bit among them, so it must be ruled out
// first or a missing path would pass for a folder.
bool IsFolder(const std::string& path) {
  const DWORD attributes = GetFileAttributes(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

TEST_F(FilesTest, KnownFoldersAgreeInBothForms) {
  struct Case {
    int csidl;
    GUID id;
    // Only the end of the path is fixed, because the drive may differ. It is compared without
    // case, so "\windows" accepts C:\Windows.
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
    // The two forms must agree to the letter, case included. Only the comparison with the tail
    // further down ignores case.
    EXPECT_EQ(byId, byNumber);
    const std::string path = byNumber;
    // Keeps the subtraction on the next line from wrapping round when the path is shorter than the
    // tail.
    ASSERT_GE(path.size(), std::string(c.tail).size());
    std::string tail = path.substr(path.size() - std::string(c.tail).size());
    // The cast to unsigned char matters: tolower is undefined for negative values, which a plain
    // char can hold for bytes above 0x7F.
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
  // Compares two truths: in a 32-bit process on 64-bit Windows the folders are equal and IsWow64
  // is true, in a 64-bit process they differ and it is false. Either mismatch fails.
  EXPECT_EQ(std::string(programFiles) == programFilesX86, IsWow64())
      << "a 32-bit process sees the x86 folder as its program folder";
}

TEST_F(FilesTest, AnUnknownFolderNumberIsRefused) {
  char path[MAX_PATH] = {};
  EXPECT_EQ(SHGetFolderPath(nullptr, 0x7F, nullptr, SHGFP_TYPE_CURRENT, path), E_INVALIDARG);
}

TEST_F(FilesTest, TheDriveListHandsOutItsSizeBeforeItsRoots) {
  // The size counts every root with its null plus one final null. With C: alone that is 4 + 1 = 5,
  // hence more than 4.
  const DWORD needed = GetLogicalDriveStrings(0, nullptr);
  ASSERT_GT(needed, 4u) << "at least C:\\ and the final null";
  // The filler makes any write visible, and the eight characters beyond the needed size would show
  // one that runs past the end.
  std::string buffer(needed + 8, 'x');
  // One character short: the size again, nothing written.
  EXPECT_EQ(GetLogicalDriveStrings(needed - 1, buffer.data()), needed);
  EXPECT_EQ(buffer, std::string(needed + 8, 'x'));
  // Room for all: the characters without the final null.
  ASSERT_EQ(GetLogicalDriveStrings(needed, buffer.data()), needed - 1);
  // The last two characters are the null of the last root and the null that ends the list. With
  // one drive, needed is 5 and they sit at 4 and 3.
  EXPECT_EQ(buffer[needed - 1], '\0');
  EXPECT_EQ(buffer[needed - 2], '\0');
  std::string letters;
  // Each root takes four characters, three and a null, so a step of 4 lands on the next root or on
  // the final null that ends the loop.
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
  // The string is sized by the first call and keeps the nulls between the roots. find searches its
  // whole length, so the roots after the first null are seen too.
  std::string roots(GetLogicalDriveStrings(0, nullptr), '\0');
  ASSERT_GT(GetLogicalDriveStrings(static_cast<DWORD>(roots.size()), roots.data()), 0u);
  char missing = 0;
  // Stops at the first letter from B to Y that is not in the list; missing stays 0 when all of
  // them are taken.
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
    // Takes away what an interrupted run may have left. CreateDirectory then fails harmlessly if
    // the folder is still there, so its result is not checked and IsFolder decides.
    DeleteFile(file_.c_str());
    CreateDirectory(folder_.c_str(), nullptr);
    ASSERT_TRUE(IsFolder(folder_));
  }
  void TearDown() override {
    // The file has to go first, since RemoveDirectory removes only an empty folder. A case that
    // makes other files here must delete them itself.
    DeleteFile(file_.c_str());
    RemoveDirectory(folder_.c_str());
  }

  // Opens (or creates) the file for writing and writes `text` at its end, as a log does.
  void Append(const std::string& text) {
    ScopedHandle file(CreateFile(file_.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                 OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(file.IsValid()) << GetLastError();
    // OPEN_ALWAYS keeps the old content but the pointer starts at 0, so without this move a second
    // Append would write over the first.
    EXPECT_NE(SetFilePointer(file.Get(), 0, nullptr, FILE_END), INVALID_SET_FILE_POINTER);
    DWORD written = 0;
    ASSERT_TRUE(
        WriteFile(file.Get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr));
    EXPECT_EQ(written, text.size());
  }

  // Reads at most 256 bytes, so longer files come back cut. A failed open or read gives "?", which
  // sets it apart from an empty file.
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
    // Share mode 0 lets nobody else open the file, so this handle must close at the end of the
    // block or the second open would fail.
    ScopedHandle created(CreateFile(file_.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(created.IsValid());
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  }
  ScopedHandle opened(CreateFile(file_.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(opened.IsValid());
  // The open succeeds in both cases; only the last error tells a new file from an existing one.
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
}

TEST_F(AppendTest, WritesAtTheEndKeepWhatWasThere) {
  Append("first\r\n");
  Append("second\r\n");
  EXPECT_EQ(Contents(), "first\r\nsecond\r\n");
}

TEST_F(AppendTest, AppendOnlyAccessWritesAtTheEndWhereverThePointerIs) {
  Append("one");
  // FILE_APPEND_DATA without FILE_WRITE_DATA makes the system place each write at the end of the
  // file.
  ScopedHandle file(CreateFile(file_.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(file.IsValid()) << GetLastError();
  // Moves the pointer to the start on purpose. If the write followed it, "two" would replace "one"
  // and the file would hold only "two".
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
  // The file was created under its upper-case name, so finding it here needs case folding for a
  // letter outside ASCII.
  EXPECT_NE(GetFileAttributes(lower.c_str()), INVALID_FILE_ATTRIBUTES);
  {
    ScopedHandle file(CreateFile(dotless.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(file.IsValid()) << GetLastError();
  }
  // Unicode's upper case of dotless ı is a plain I, but the file system does not treat the two as
  // one name, so I.log must not be found.
  EXPECT_EQ(GetFileAttributes((folder_ + "\\I.log").c_str()), INVALID_FILE_ATTRIBUTES);
  // Deleting by the other spelling removes the file made as ÄRGER.log. Both files have to go here,
  // because TearDown deletes only append.log and cannot remove a folder that still holds
  // something.
  EXPECT_TRUE(DeleteFile(lower.c_str()));
  EXPECT_TRUE(DeleteFile(dotless.c_str()));
}

// Initialization files as the profile functions read them, in a scratch file of the folder.
class ProfileTest : public AppendTest {
 protected:
  // Append adds to what is there, so the old file is deleted first and each call leaves exactly
  // these bytes.
  void Write(const std::string& bytes) {
    DeleteFile(file_.c_str());
    Append(bytes);
  }
  // The buffer is fixed at 64, so size must not be larger. The returned length leaves out the
  // final null, and the check holds it against the text actually written.
  std::string String(const char* section, const char* key, const char* fallback = "none",
                     DWORD size = 64) {
    char buffer[64] = {};
    const DWORD length =
        GetPrivateProfileString(section, key, fallback, buffer, size, file_.c_str());
    EXPECT_EQ(length, std::string(buffer).size());
    return buffer;
  }
  // The default of 42 tells a missing key from a value that is not a number, which reads as 0.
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
    // The number comes from the digits that start the value: "3 ; on" gives 3, "first" and "\"9"
    // give 0, and a key that is not found gives the default 42.
    UINT number;
  } cases[] = {
      {"Status", "1", 1},    {"STATUS", "1", 1},      {"Quoted", "7", 7},     {"Single", "8", 8},
      {"Open", "\"9", 0},    {"Note", "3 ; on", 3},   {"Hidden", "none", 42}, {"Spaced", "4", 4},
      {"twice", "first", 0}, {"Missing", "none", 42},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // The section is asked for in lower case here and in upper case on the next line, though the
    // file writes it in mixed case. Of the two lines named Twice the first one counts.
    EXPECT_EQ(String("lidclosebeep", c.key), c.text);
    EXPECT_EQ(Int("LIDCLOSEBEEP", c.key), c.number);
  }
  // Status is 1 in the first section and 0 here, so a search that ran past or ignored the section
  // would be noticed.
  EXPECT_EQ(Int("Other", "Status"), 0u);
  EXPECT_EQ(String("Nowhere", "Status"), "none");
  EXPECT_EQ(String("LidCloseBeep", "Missing", "blank   "), "blank")
      << "the default's trailing blanks go";
}

TEST_F(ProfileTest, TheByteOrderMarkChoosesTheEncoding) {
  const std::string ini = "[LidCloseBeep]\r\nStatus=1\r\nName=\xC3\x84rger\r\n";  // Ärger
  std::string utf16 = "\xFF\xFE";
  for (const char16_t unit : Utf8ToUtf16(ini)) {
    // Low byte first, to match the mark FF FE: Ä is U+00C4 and becomes C4 00.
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
  // The size counts bytes and includes the final null. Size 4 leaves three bytes, C3 84 for Ä and
  // 72 for r; size 2 leaves one, half of Ä, so nothing is returned.
  EXPECT_EQ(String("LidCloseBeep", "Name", "none", 4), "\xC3\x84r");
  EXPECT_EQ(String("LidCloseBeep", "Name", "none", 2), "") << "never half a character";
  char untouched[4] = {'x', 'x', 'x', 'x'};
  // With size 0 there is no room even for a null, so the buffer must stay as it was.
  EXPECT_EQ(GetPrivateProfileString("LidCloseBeep", "Name", "none", untouched, 0, file_.c_str()),
            0u);
  EXPECT_EQ(untouched[0], 'x');

  DeleteFile(file_.c_str());
  // Cleared so that the error checked below can only come from the read that follows, not from an
  // earlier call.
  SetLastError(0);
  EXPECT_EQ(String("LidCloseBeep", "Name"), "none");
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Int("LidCloseBeep", "Name"), 42u);
  char buffer[8] = {};
  // The file is still missing here, yet the error expected is the one about the parameter, so the
  // null key has to be refused before the file is looked for.
  EXPECT_EQ(
      GetPrivateProfileString("LidCloseBeep", nullptr, "", buffer, sizeof buffer, file_.c_str()),
      0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << "the lists of names are not offered";
}

TEST_F(AppendTest, AnOpenFileTellsItsSizeItsOneNameAndWhichFileItIs) {
  Append("first\r\n");
  // Every call opens the file anew and closes it on return, so two results come from separate
  // handles. EXPECT is used because the ASSERT macros return void and cannot stand in a lambda
  // that returns a value.
  auto info = [&](DWORD flags) {
    ScopedHandle file(CreateFile(file_.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, flags, nullptr));
    BY_HANDLE_FILE_INFORMATION out;
    EXPECT_TRUE(file.IsValid());
    EXPECT_TRUE(GetFileInformationByHandle(file.Get(), &out)) << GetLastError();
    return out;
  };
  const BY_HANDLE_FILE_INFORMATION plain = info(FILE_ATTRIBUTE_NORMAL);
  // Five letters and the two characters of the line end make 7.
  EXPECT_EQ(plain.nFileSizeLow, 7u);
  EXPECT_EQ(plain.nFileSizeHigh, 0u);
  EXPECT_EQ(plain.nNumberOfLinks, 1u);
  EXPECT_EQ(plain.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT), 0u);
  // The flag would open a link itself instead of its target. On a plain file it changes nothing,
  // so the volume serial number and both halves of the index must name the same file.
  const BY_HANDLE_FILE_INFORMATION again = info(FILE_FLAG_OPEN_REPARSE_POINT);
  EXPECT_EQ(again.nFileIndexLow, plain.nFileIndexLow);
  EXPECT_EQ(again.nFileIndexHigh, plain.nFileIndexHigh);
  EXPECT_EQ(again.dwVolumeSerialNumber, plain.dwVolumeSerialNumber);

  BY_HANDLE_FILE_INFORMATION untouched;
  // A marker value: finding 77 afterwards shows that a failed call leaves the caller's structure
  // alone.
  untouched.nNumberOfLinks = 77;
  EXPECT_FALSE(
      GetFileInformationByHandle(reinterpret_cast<HANDLE>(std::uintptr_t{0x7770}), &untouched));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(untouched.nNumberOfLinks, 77u);
}

// A scratch folder under ProgramData with a protected access list of its own; what is made in
// it shows what it passes on.
class InheritanceTest : public ConformanceTest {
 protected:
  // SYSTEM and the administrators: everything, everywhere. Users: create files and folders
  // (container-only, as ProgramData has it). Authenticated users: read files (object-only).
  // CREATOR OWNER: everything, for what is made below (inherit-only).
  static constexpr const char* kFolderSddl =
      "D:P(A;OICI;0x001f01ff;;;SY)(A;OICI;0x001f01ff;;;BA)(A;CI;0x00000116;;;BU)"
      "(A;OI;0x00120089;;;AU)(A;OICIIO;0x10000000;;;CO)";

  void SetUp() override {
    std::string root;
    ASSERT_EQ(SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, root), S_OK);
    folder_ = root + "\\QuivelInheritance";
    // The folder must not exist yet: CreateDirectory fails on an existing one, and the descriptor
    // applies only to a folder it creates.
    Clean();
    SecurityDescriptor sd;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptor(kFolderSddl, sd));
    SECURITY_ATTRIBUTES sa;
    sa.lpSecurityDescriptor = &sd;
    ASSERT_TRUE(CreateDirectory(folder_.c_str(), &sa)) << GetLastError();
    const SecurityDescriptor kept = Read(folder_);
    // The users' entry serves as the probe for whether the given list was kept. If it is gone, the
    // assertion below fails the case anywhere but under Wine, where the case is skipped instead.
    if (!Has(kept, CONTAINER_INHERIT_ACE, 0x116, std::string(SID_BUILTIN_USERS))) {
      ASSERT_TRUE(UnderWine()) << "the folder lost its own access list: "
                               << SecurityDescriptorToString(kept);
      GTEST_SKIP() << "Wine 8 keeps no access list of its own for a file or folder here: it "
                      "answers one made from the Unix permissions ("
                   << SecurityDescriptorToString(kept)
                   << "), so inheritance cannot be seen; Windows keeps the descriptor given and "
                      "passes its inheritable entries on "
                      "(learn.microsoft.com/windows/win32/secauthz/ace-inheritance-rules)";
    }
  }
  void TearDown() override { Clean(); }

  // Tries each name both as a file and as a folder and ignores the call that does not fit. A case
  // that makes something under a new name must add it to this list, or the folder stays behind and
  // the next SetUp fails to create it.
  void Clean() {
    for (const char* name : {"\\file.txt", "\\sub", "\\own", "\\guarded", "\\merged.txt"}) {
      const std::string path = folder_ + name;
      DeleteFile(path.c_str());
      RemoveDirectory(path.c_str());
    }
    RemoveDirectory(folder_.c_str());
  }

  // The owner is read along with the list because the cases compare it with the entry that
  // replaces CREATOR OWNER.
  SecurityDescriptor Read(const std::string& path) {
    SecurityDescriptor sd;
    EXPECT_EQ(GetNamedSecurityInfo(path.c_str(), SE_FILE_OBJECT,
                                   OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, sd),
              ERROR_SUCCESS)
        << path;
    return sd;
  }

  // Flags and mask must match exactly, so an entry with one inheritance flag more or less does not
  // count.
  static bool Has(const SecurityDescriptor& sd, BYTE flags, DWORD mask, const std::string& sid) {
    for (const Ace& ace : sd.dacl) {
      if (ace.type == ACCESS_ALLOWED_ACE_TYPE && ace.flags == flags && ace.mask == mask &&
          ace.sid == sid) {
        return true;
      }
    }
    return false;
  }
  // Looser than Has: one entry of whatever type, flags or mask is enough, which suits checks that
  // a SID is absent altogether.
  static bool Names(const SecurityDescriptor& sd, const std::string& sid) {
    for (const Ace& ace : sd.dacl) {
      if (ace.sid == sid) return true;
    }
    return false;
  }

  std::string folder_;
};

TEST_F(InheritanceTest, AFolderReceivesContainerEntriesAndCarriesObjectOnesInheritOnly) {
  const std::string sub = folder_ + "\\sub";
  ASSERT_TRUE(CreateDirectory(sub.c_str(), nullptr)) << GetLastError();
  const SecurityDescriptor sd = Read(sub);
  SCOPED_TRACE(SecurityDescriptorToString(sd));
  ASSERT_FALSE(sd.owner.empty());
  const std::string users(SID_BUILTIN_USERS), authenticated(SID_AUTHENTICATED_USERS);
  EXPECT_TRUE(Has(sd, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE | INHERITED_ACE, 0x1F01FF,
                  std::string(SID_LOCAL_SYSTEM)));
  EXPECT_TRUE(Has(sd, CONTAINER_INHERIT_ACE | INHERITED_ACE, 0x116, users))
      << "a container-only entry reaches the folder and goes on to folders only";
  EXPECT_TRUE(
      Has(sd, OBJECT_INHERIT_ACE | INHERIT_ONLY_ACE | INHERITED_ACE, 0x120089, authenticated))
      << "an object-only entry sits on the folder for its files, without effect there";
  // The one CREATOR OWNER entry arrives as two. This one takes effect on the folder itself, names
  // the owner and has GENERIC_ALL mapped to the file rights 0x1F01FF; the other, checked next,
  // keeps the generic mask and is inherit-only.
  EXPECT_TRUE(Has(sd, INHERITED_ACE, 0x1F01FF, sd.owner)) << "CREATOR OWNER becomes the creator";
  EXPECT_TRUE(Has(sd, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE | INHERIT_ONLY_ACE | INHERITED_ACE,
                  GENERIC_ALL, std::string(SID_CREATOR_OWNER)))
      << "and stays CREATOR OWNER for what is made below";
}

TEST_F(InheritanceTest, AFileReceivesObjectEntriesOnly) {
  const std::string file = folder_ + "\\file.txt";
  {
    ScopedHandle made(CreateFile(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(made.IsValid()) << GetLastError();
  }
  const SecurityDescriptor sd = Read(file);
  SCOPED_TRACE(SecurityDescriptorToString(sd));
  ASSERT_FALSE(sd.owner.empty());
  // Nothing can be made below a file, so the object and container flags are dropped and
  // INHERITED_ACE alone remains.
  EXPECT_TRUE(Has(sd, INHERITED_ACE, 0x1F01FF, std::string(SID_LOCAL_SYSTEM)));
  EXPECT_TRUE(Has(sd, INHERITED_ACE, 0x120089, std::string(SID_AUTHENTICATED_USERS)));
  EXPECT_TRUE(Has(sd, INHERITED_ACE, 0x1F01FF, sd.owner));
  EXPECT_FALSE(Names(sd, std::string(SID_BUILTIN_USERS)))
      << "the container-only entry does not reach a file: users may not write it";
  EXPECT_FALSE(Names(sd, std::string(SID_CREATOR_OWNER)));
}

TEST_F(InheritanceTest, AGivenDescriptorIsMergedWithTheFoldersEntriesUnlessProtected) {
  SecurityDescriptor own;
  // Without P after "D:" the list is open to inheritance, so the folder's entries are added to its
  // single one.
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptor("D:(A;;0x001f01ff;;;LS)", own));
  SECURITY_ATTRIBUTES sa;
  sa.lpSecurityDescriptor = &own;
  const std::string merged = folder_ + "\\own";
  ASSERT_TRUE(CreateDirectory(merged.c_str(), &sa)) << GetLastError();
  const SecurityDescriptor sd = Read(merged);
  SCOPED_TRACE(SecurityDescriptorToString(sd));
  ASSERT_FALSE(sd.dacl.empty());
  // Entries given explicitly stand before inherited ones, so the order in the list is part of what
  // is checked.
  EXPECT_EQ(sd.dacl[0].sid, std::string(SID_LOCAL_SERVICE)) << "its own entry comes first";
  EXPECT_TRUE(Has(sd, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE | INHERITED_ACE, 0x1F01FF,
                  std::string(SID_LOCAL_SYSTEM)));
  EXPECT_FALSE(sd.Protected());

  SecurityDescriptor guarded;
  ASSERT_TRUE(
      ConvertStringSecurityDescriptorToSecurityDescriptor("D:P(A;;0x001f01ff;;;BA)", guarded));
  // The same structure is used again and now points at the second descriptor. It holds only a
  // pointer, so the descriptor must outlive the call.
  sa.lpSecurityDescriptor = &guarded;
  const std::string alone = folder_ + "\\guarded";
  ASSERT_TRUE(CreateDirectory(alone.c_str(), &sa)) << GetLastError();
  const SecurityDescriptor protectedSd = Read(alone);
  SCOPED_TRACE(SecurityDescriptorToString(protectedSd));
  EXPECT_TRUE(protectedSd.Protected());
  // Exactly one entry shows that none of the parent's five came through; an inherited one would
  // raise the count.
  ASSERT_EQ(protectedSd.dacl.size(), 1u) << "a protected list takes nothing from its folder";
  EXPECT_EQ(protectedSd.dacl[0].sid, std::string(SID_BUILTIN_ADMINISTRATORS));
}

}  // namespace
}  // namespace conformance
