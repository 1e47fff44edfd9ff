// The KELVORT version block and manifest.
#include <gtest/gtest.h>

#include <string>

#include "resources/kelvort.h"

namespace {

// These tests compare the version block and manifest with the product's fixed names, languages and
// rights, and call the library's entry function with each of the four notices. Dotted turns the
// four numeric version parts into the form of the text fields, so the two copies of each version
// can be compared. Occurrences counts a fragment in the manifest text, which is searched as plain
// text and not parsed as XML.
std::string Dotted(const std::array<win::WORD, 4>& parts) {
  return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." +
         std::to_string(parts[2]) + "." + std::to_string(parts[3]);
}

std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

TEST(KelvortVersion, BlockNamesTheProductInSimplifiedChinese) {
  const win::VersionInfo* version = win::FindVersion(KelvortResources(), 2052);
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(win::FindVersion(KelvortResources(), 1033), nullptr);

  EXPECT_EQ(version->fileType, 2u);                            // a library
  EXPECT_EQ(version->fileOs, 0x00040004u);                     // Windows NT, 32-bit
  // A flag bit counts only where the mask marks it as valid, so the two are combined before the
  // test.
  EXPECT_EQ(version->fileFlags & version->fileFlagsMask, 0u);  // a release build
  EXPECT_EQ(version->translationLanguage, 2052);
  EXPECT_EQ(version->translationCodePage, 1200);
  // The key is the language and the code page as four hex digits each: 2052 is 0x0804 and 1200 is
  // 0x04b0.
  EXPECT_EQ(version->StringBlockKey(), "080404b0");

  struct Field {
    const char* name;
    std::string value;
  };
  // The two version texts are derived from the numeric parts, so raising one without the other
  // fails here.
  const Field fields[] = {
      {"CompanyName", "Varnel"},
      {"ProductName", "Kelvo"},
      {"InternalName", "KELVORT"},
      {"OriginalFilename", "KELVORT.DLL"},
      {"FileVersion", Dotted(version->fileVersion)},
      {"ProductVersion", Dotted(version->productVersion)},
  };
  for (const Field& field : fields) {
    const std::string* value = version->FindField(field.name);
    ASSERT_NE(value, nullptr) << field.name;
    EXPECT_EQ(*value, field.value) << field.name;
  }
  for (const char* name : {"FileDescription", "LegalCopyright"}) {
    ASSERT_NE(version->FindField(name), nullptr) << name;
    EXPECT_FALSE(version->FindField(name)->empty()) << name;
  }
}

TEST(KelvortManifest, RequestsTheCallersRightsInNeutralEnglish) {
  const win::ManifestResource* manifest =
      win::FindManifest(KelvortResources(), win::MANIFEST_ID_ISOLATION_AWARE);
  ASSERT_NE(manifest, nullptr);
  EXPECT_EQ(manifest->language, 1033);
  // A count of one also rules out a separate closing tag, which would repeat the name.
  EXPECT_EQ(Occurrences(manifest->text, "requestedExecutionLevel"), 1u);
  EXPECT_EQ(Occurrences(manifest->text, "level=\"asInvoker\""), 1u);
  EXPECT_EQ(Occurrences(manifest->text, "uiAccess=\"false\""), 1u);
  // An XML declaration is valid only at the very start, without even a blank before it.
  EXPECT_EQ(manifest->text.rfind("<?xml", 0), 0u);
  EXPECT_NE(manifest->text.find("</assembly>"), std::string::npos);
}

TEST(KelvortEntry, ReportsSuccessForEveryNotice) {
  // Process detach, process attach, thread attach, thread detach.
  for (win::DWORD reason : {0u, 1u, 2u, 3u}) {
    // On Windows a false return at process attach makes loading the library fail.
    EXPECT_EQ(kelvort::DllEntry(nullptr, reason, nullptr), win::TRUE) << reason;
  }
}

}  // namespace
