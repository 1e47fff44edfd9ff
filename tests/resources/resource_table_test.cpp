// The resource table of the Windows layer: adding resources and finding them by number and
// language.
#include <gtest/gtest.h>

#include "win/resource.h"

namespace {

using win::DialogControl;
using win::DialogTemplate;
using win::ResourceTable;

// Small tables are built by hand here to pin down the rules of the resource table itself, apart
// from any product data. A string or dialog is stored under its number and language together, and
// a lookup needs both to match exactly. An addition that breaks a rule returns false and leaves
// earlier entries as they were. The tests therefore make a refused addition first and then look at
// what the table still holds. Control and DialogWith fill in just the fields these rules depend
// on.
constexpr win::WORD kChinese = win::LANG_ID_CHINESE_SIMPLIFIED_PRC;
constexpr win::WORD kEnglish = win::LANG_ID_ENGLISH_US;

// Only number, class and style are set. The remaining fields keep their defaults, since the checks
// below do not look at them.
DialogControl Control(win::DWORD id, std::string_view className, win::DWORD style) {
  DialogControl control;
  control.id = id;
  control.className = std::string(className);
  control.style = style;
  return control;
}

DialogTemplate DialogWith(win::UINT id, win::WORD language, std::vector<DialogControl> controls) {
  DialogTemplate dialog;
  dialog.id = id;
  dialog.language = language;
  // The list was passed by value, so it can be moved into the dialog without touching the caller's
  // controls.
  dialog.controls = std::move(controls);
  return dialog;
}

TEST(ResourceTable, StringIsFoundOnlyUnderItsNumberAndLanguage) {
  ResourceTable table;
  ASSERT_TRUE(table.AddString(400, kChinese, "剩余"));
  ASSERT_TRUE(table.AddString(400, kEnglish, "Remaining"));

  std::string text;
  ASSERT_TRUE(win::FindString(table, 400, kChinese, text));
  EXPECT_EQ(text, "剩余");
  ASSERT_TRUE(win::FindString(table, 400, kEnglish, text));
  EXPECT_EQ(text, "Remaining");

  // The last successful lookup left "Remaining" in text, so a fresh marker is needed to show that
  // the failing calls write nothing.
  text = "untouched";
  EXPECT_FALSE(win::FindString(table, 401, kChinese, text));
  // The neutral language is no wildcard, and 0x0404, another regional form of Chinese, does not
  // lead to the 0x0804 string.
  EXPECT_FALSE(win::FindString(table, 400, win::LANG_ID_NEUTRAL, text));
  EXPECT_FALSE(win::FindString(table, 400, 0x0404, text));
  EXPECT_EQ(text, "untouched");

  EXPECT_EQ(win::CountStrings(table, kChinese), 1u);
  EXPECT_EQ(win::CountStrings(table, 0x0404), 0u);
}

TEST(ResourceTable, RejectedStringsLeaveTheTableAsItWas) {
  ResourceTable table;
  ASSERT_TRUE(table.AddString(7, kChinese, "first"));
  EXPECT_FALSE(table.AddString(7, kChinese, "second"));          // same number and language
  EXPECT_FALSE(table.AddString(0x10000, kChinese, "too high"));  // beyond the 16-bit blocks
  EXPECT_FALSE(table.AddString(8, kChinese, ""));                // would read as absent
  // The highest allowed number is accepted, which together with the refused 0x10000 tests both
  // sides of the limit.
  EXPECT_TRUE(table.AddString(win::STRING_ID_MAX, kChinese, "highest"));

  std::string text;
  ASSERT_TRUE(win::FindString(table, 7, kChinese, text));
  EXPECT_EQ(text, "first");
  EXPECT_FALSE(win::FindString(table, 8, kChinese, text));
  // Just 7 and the highest number remain, so none of the three refused strings was stored.
  EXPECT_EQ(table.Strings().size(), 2u);
}

TEST(ResourceTable, DialogIsFoundOnlyUnderItsNumberAndLanguage) {
  ResourceTable table;
  ASSERT_TRUE(table.AddDialog(DialogWith(100, kChinese, {})));
  ASSERT_TRUE(table.AddDialog(DialogWith(100, kEnglish, {})));

  const DialogTemplate* dialog = win::FindDialog(table, 100, kChinese);
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->language, kChinese);
  // Both dialogs have number 100, so the language alone decides which one is returned.
  EXPECT_EQ(win::FindDialog(table, 100, kEnglish)->language, kEnglish);
  EXPECT_EQ(win::FindDialog(table, 101, kChinese), nullptr);
  EXPECT_EQ(win::FindDialog(table, 100, win::LANG_ID_NEUTRAL), nullptr);
}

TEST(ResourceTable, MalformedOrRepeatedDialogsAreRejected) {
  ResourceTable table;
  ASSERT_TRUE(table.AddDialog(DialogWith(5, kChinese, {Control(1, win::WC_BUTTON, 0)})));
  EXPECT_FALSE(table.AddDialog(DialogWith(5, kChinese, {})));
  // Dialog number 0 is refused.
  EXPECT_FALSE(table.AddDialog(DialogWith(0, kChinese, {})));
  // Control numbers must be unique within a dialog, even when the classes differ as they do here.
  EXPECT_FALSE(table.AddDialog(
      DialogWith(6, kChinese, {Control(1, win::WC_BUTTON, 0), Control(1, win::WC_STATIC, 0)})));
  // Labels nobody addresses may share the unnumbered id.
  EXPECT_TRUE(table.AddDialog(DialogWith(
      7, kChinese,
      {Control(win::IDC_STATIC, win::WC_STATIC, 0), Control(win::IDC_STATIC, win::WC_STATIC, 0)})));

  // Dialogs 5 and 7 were accepted, and the three refused ones added nothing.
  EXPECT_EQ(table.Dialogs().size(), 2u);
  ASSERT_NE(win::FindDialog(table, 5, kChinese), nullptr);
  // The refused second dialog 5 had no controls, so a count of one shows that the first was not
  // replaced.
  EXPECT_EQ(win::FindDialog(table, 5, kChinese)->controls.size(), 1u);
  EXPECT_EQ(win::FindDialog(table, 6, kChinese), nullptr);
  // Dialog 7 holds two controls with this id, yet the search returns null: the unnumbered id names
  // no particular control.
  EXPECT_EQ(win::FindDialog(table, 7, kChinese)->FindControl(win::IDC_STATIC), nullptr);
}

TEST(ResourceTable, FindControlAnswersByNumber) {
  // FindControl works on the dialog alone, so this one is never added to a table.
  const DialogTemplate dialog = DialogWith(
      9, kChinese,
      {Control(310, win::WC_STATIC, win::SS_ICON), Control(win::IDOK, win::WC_BUTTON, 0)});
  ASSERT_NE(dialog.FindControl(win::IDOK), nullptr);
  EXPECT_EQ(dialog.FindControl(win::IDOK)->className, "Button");
  EXPECT_EQ(dialog.FindControl(310)->className, "Static");
  EXPECT_EQ(dialog.FindControl(win::IDCANCEL), nullptr);
}

TEST(ResourceTable, ControlKindFollowsClassAndStyle) {
  struct Case {
    std::string_view className;
    win::DWORD style;
    win::ControlKind kind;
  };
  // Real controls carry these general window bits beside their type, so KindOf has to look past
  // them to the type bits.
  const win::DWORD child = win::WS_CHILD | win::WS_VISIBLE | win::WS_TABSTOP;
  // The class has to be considered along with the style, because type values repeat between
  // classes. In the Windows headers BS_AUTOCHECKBOX and SS_ICON are both 3, which means a check
  // box on a button and an icon on a static control. A type or class without a kind of its own
  // gives Other.
  const Case cases[] = {
      {win::WC_BUTTON, child | win::BS_PUSHBUTTON, win::ControlKind::Button},
      {win::WC_BUTTON, child | win::BS_DEFPUSHBUTTON, win::ControlKind::DefaultButton},
      {win::WC_BUTTON, child | win::BS_AUTOCHECKBOX, win::ControlKind::CheckBox},
      {win::WC_BUTTON, child | 0x7, win::ControlKind::Other},  // group box
      {win::WC_STATIC, child | win::SS_LEFT, win::ControlKind::Text},
      {win::WC_STATIC, child | win::SS_CENTER, win::ControlKind::Text},
      {win::WC_STATIC, child | win::SS_ICON, win::ControlKind::Icon},
      {win::WC_STATIC, child | win::SS_BITMAP | win::SS_CENTERIMAGE, win::ControlKind::Picture},
      {win::WC_STATIC, child | win::SS_WHITERECT, win::ControlKind::Rectangle},
      {win::WC_STATIC, child | 0x12, win::ControlKind::Other},  // etched frame
      {win::WC_LINK, child, win::ControlKind::Link},
      {"Edit", child, win::ControlKind::Other},
  };
  for (const Case& c : cases) {
    // The trace adds class and style to a failure message, since the comparison by itself would
    // not tell which row failed.
    SCOPED_TRACE(std::string(c.className) + " " + std::to_string(c.style));
    EXPECT_EQ(win::KindOf(Control(1, c.className, c.style)), c.kind);
  }
}

TEST(ResourceTable, VersionBlockAndManifestAreFoundByLanguageAndNumber) {
  ResourceTable table;
  // An empty table answers with null, so callers must test the pointer before using it.
  EXPECT_EQ(win::FindVersion(table, kChinese), nullptr);
  EXPECT_EQ(win::FindManifest(table, win::MANIFEST_ID_ISOLATION_AWARE), nullptr);

  win::VersionInfo version;
  version.language = kChinese;
  version.translationLanguage = kChinese;
  version.translationCodePage = win::CODE_PAGE_UNICODE;
  version.strings = {{"ProductName", "Kelvo"}};
  ASSERT_TRUE(table.SetVersion(version));
  // A second block for the same language is refused, even when it is identical to the first.
  EXPECT_FALSE(table.SetVersion(version));

  const win::VersionInfo* found = win::FindVersion(table, kChinese);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->StringBlockKey(), "080404b0");
  // ASSERT stops the test on null, which protects the dereference on the next line.
  ASSERT_NE(found->FindField("ProductName"), nullptr);
  EXPECT_EQ(*found->FindField("ProductName"), "Kelvo");
  // Field names are compared with their case, so "productname" does not find "ProductName".
  EXPECT_EQ(found->FindField("productname"), nullptr);
  EXPECT_EQ(win::FindVersion(table, kEnglish), nullptr);

  win::ManifestResource manifest;
  manifest.id = win::MANIFEST_ID_ISOLATION_AWARE;
  manifest.language = kEnglish;
  manifest.text = "<assembly/>";
  ASSERT_TRUE(table.SetManifest(manifest));
  EXPECT_FALSE(table.SetManifest(manifest));
  // A manifest is looked up by number alone, and its language plays no part in the call.
  ASSERT_NE(win::FindManifest(table, win::MANIFEST_ID_ISOLATION_AWARE), nullptr);
  EXPECT_EQ(win::FindManifest(table, win::MANIFEST_ID_PROCESS), nullptr);
}

}  // namespace
