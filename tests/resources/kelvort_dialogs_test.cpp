// The KELVORT dialogs: frames, classes, titles, sizes and controls as the product's code uses
// them.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "resources/kelvort.h"

namespace {

using win::ControlKind;
using win::DialogTemplate;
using win::DWORD;
using win::UINT;

// Windows' language identifier for Simplified Chinese as used in China, 0x0804 in hexadecimal. The
// lookups and the language check of each dialog use it.
constexpr win::WORD kChinese = 2052;
constexpr DWORD kStatic = 0xFFFFFFFFu;  // a label the code never addresses

// Window and dialog style values as Windows defines them.
constexpr DWORD kFrame = 0x80000000u | 0x00C00000u | 0x80u | 0x48u;  // popup, caption, modal, shell
constexpr DWORD kSysMenu = 0x00080000u;
constexpr DWORD kVisible = 0x10000000u;
constexpr DWORD kDisabled = 0x08000000u;
constexpr DWORD kChild = 0x40000000u;

// An empty text and a null one ask for opposite things: "" requires the control to have no text at
// all, while nullptr requires some text without saying which.
struct ExpectedControl {
  DWORD id;
  ControlKind kind;
  const char* text;  // exact text; nullptr: a text of the product's wording, not empty
};

// The class, title, size and both style masks are compared for equality, so an extra style bit
// fails as surely as a missing one. The controls are compared by position, so their order here is
// part of what is expected.
struct ExpectedDialog {
  UINT id;
  const char* className;  // "" for the standard dialog class
  const char* title;
  int cx;
  int cy;
  DWORD style;
  DWORD exStyle;
  std::vector<ExpectedControl> controls;  // in tab order
};

constexpr auto Icon = ControlKind::Icon;
constexpr auto Text = ControlKind::Text;
constexpr auto Link = ControlKind::Link;
constexpr auto Check = ControlKind::CheckBox;
constexpr auto Default = ControlKind::DefaultButton;
constexpr auto Button = ControlKind::Button;
constexpr auto Rect = ControlKind::Rectangle;
constexpr auto Picture = ControlKind::Picture;

const char* const kHardware = "Varnel 硬件设置";
const char* const kDoNotShow = "不再显示该消息(&D)";
const char* const kReplacement = "<a>单击替换选件</a>。";

// The table is built on the first call and then shared by the tests that walk it. Ids identify the
// dialogs, so the order of the rows does not matter, but the order of the controls within a row
// does.
const std::vector<ExpectedDialog>& Expected() {
  // The last number before each control list is the extended style: 0x8 is WS_EX_TOPMOST and 0x80
  // is WS_EX_TOOLWINDOW, so 0x88 sets both. Dialog 100, for example, has the standard class,
  // measures 295 by 85, stays topmost and holds five controls, of which the text 301 may have any
  // wording but the check box 302 may not.
  static const std::vector<ExpectedDialog> dialogs = {
      {100,
       "",
       "Kelvo：视频播放",
       295,
       85,
       kFrame,
       0x8,
       {{300, Icon, ""},
        {301, Text, nullptr},
        {302, Check, "始终执行此操作(&A)"},
        {6, Default, "是(&Y)"},
        {7, Button, "否(&N)"}}},
      {101,
       "KelvoDlgCS09DockWarning",
       kHardware,
       285,
       120,
       kFrame,
       0x88,
       {{1, Default, "确定(&O)"},
        {2, Button, "取消(&C)"},
        {310, Icon, ""},
        {313, Text, nullptr},
        {311, Text, nullptr},
        {312, Check, kDoNotShow}}},
      {102,
       "KelvoDlgGPUWarning",
       "Kelvo",
       270,
       150,
       kFrame,
       0x8,
       {{350, Icon, ""},
        {353, Text, nullptr},
        {351, Link, nullptr},
        {352, Link, nullptr},
        {kStatic, Text, "按“是”继续。"},
        {6, Default, "是(&Y)"},
        {7, Button, "否(&N)"},
        {312, Check, kDoNotShow}}},
      {103,
       "KelvoDlgAlwaysOnUSB4Popup",
       kHardware,
       400,
       108,
       kFrame,
       0x88,
       {{2, Default, "否(&N)"},
        {1, Button, "是(&Y)"},
        {360, Icon, ""},
        {361, Text, nullptr},
        {362, Link, nullptr}}},
      {104,
       "KelvoDlgIncorrectACWarning",
       kHardware,
       350,
       120,
       kFrame,
       0x88,
       {{1, Default, "确定(&O)"},
        {310, Icon, ""},
        {313, Text, nullptr},
        {kStatic, Text, nullptr},
        {311, Link, nullptr},
        {312, Check, kDoNotShow}}},
      {105,
       "KelvoDlgWarningXSliceBattery",
       kHardware,
       286,
       190,
       kFrame,
       0x88,
       {{375, Rect, ""},
        {370, Icon, ""},
        {371, Text, nullptr},
        {372, Text, nullptr},
        {373, Picture, ""},
        {1, Default, "确定(&O)"}}},
      {106,
       "KelvoDlgBatteryHealthMode",
       "Kelvo",
       300,
       190,
       kFrame | kSysMenu,
       0x0,
       {{1, Default, "是(&Y)"},
        {2, Button, "否(&N)"},
        {350, Icon, ""},
        {313, Text, nullptr},
        {376, Text, nullptr},
        {377, Link, nullptr},
        {378, Check, nullptr}}},
      {107,
       "KelvoDlgWarningSliceBattery",
       kHardware,
       428,
       254,
       kFrame,
       0x88,
       {{375, Rect, ""},
        {380, Icon, ""},
        {381, Text, nullptr},
        {382, Text, nullptr},
        {383, Text, nullptr},
        {384, Text, nullptr},
        {385, Picture, ""},
        {1, Default, "确定(&O)"}}},
      {108,
       "",
       "Kelvo",
       285,
       90,
       kFrame,
       0x8,
       {{192, Default, "继续关机(&C)"}, {310, Icon, ""}, {kStatic, Text, nullptr}}},
      {109,
       "",
       "Kelvo",
       295,
       140,
       kFrame,
       0x8,
       {{192, Default, "继续关机(&C)"},
        {310, Icon, ""},
        {kStatic, Text, nullptr},
        {kStatic, Text, nullptr}}},
      {1001,
       "KelvoDlgWarningBatteryError",
       kHardware,
       300,
       205,
       kFrame,
       0x88,
       {{375, Rect, ""},
        {1, Default, "确定(&O)"},
        {310, Icon, ""},
        {1101, Text, ""},
        {1102, Text, ""},
        {1103, Text, ""},
        {1104, Text, ""},
        {1105, Text, ""},
        {1106, Text, ""},
        {311, Link, kReplacement}}},
      {1002,
       "KelvoDlgMobileInk",
       kHardware,
       300,
       205,
       kFrame,
       0x88,
       {{375, Rect, ""},
        {1, Default, "确定(&O)"},
        {310, Icon, ""},
        {313, Text, ""},
        {1101, Text, ""},
        {1102, Text, ""},
        {311, Link, kReplacement}}},
      {1003,
       "",
       "",
       300,
       200,
       0x80000000u | 0x48u,
       0x8,
       {{1025, Text, ""}, {1026, Text, ""}, {1027, Text, ""}, {1028, Picture, ""}}},
      {1010,
       "KelvoDlgAirplaneDetection",
       kHardware,
       246,
       135,
       kFrame | kSysMenu,
       0x88,
       {{1011, Icon, ""},
        {1012, Text, nullptr},
        {1013, Text, nullptr},
        {1014, Check, "请勿再次显示该消息(&D)"},
        {1015, Link, nullptr},
        {1016, Default, "是(&Y)"},
        {1017, Button, "否(&N)"}}},
  };
  return dialogs;
}

// Looks up one dialog in Chinese for the tests that need its contents. A missing dialog is
// recorded as a failure of the running test, and the caller still gets a valid reference, so the
// test can go on to its own checks.
const DialogTemplate& Dialog(UINT id) {
  const DialogTemplate* dialog = win::FindDialog(KelvortResources(), id, kChinese);
  if (dialog == nullptr) {
    ADD_FAILURE() << "dialog " << id << " missing";
    // Static because the function returns a reference, which has to stay valid after the call.
    static const DialogTemplate empty;
    return empty;
  }
  return *dialog;
}

TEST(KelvortDialogs, ExactlyTheFourteenDialogsExistInSimplifiedChinese) {
  // The table has fourteen rows with different ids. With the count equal and each row found below,
  // no further dialog can be present.
  EXPECT_EQ(KelvortResources().Dialogs().size(), 14u);
  for (const ExpectedDialog& expected : Expected()) {
    EXPECT_NE(win::FindDialog(KelvortResources(), expected.id, kChinese), nullptr) << expected.id;
    // Neutral, US English and Traditional Chinese. None of them may find a dialog, so the lookup
    // must match the language exactly and not fall back to the Chinese one.
    for (win::WORD language : {win::WORD{0}, win::WORD{1033}, win::WORD{1028}}) {
      EXPECT_EQ(win::FindDialog(KelvortResources(), expected.id, language), nullptr)
          << expected.id << " in " << language;
    }
  }
  // Mostly the numbers next to the ranges in use: 99 and 110 around 100 to 109, 1000 and 1004
  // around 1001 to 1003, 1009 and 1011 around 1010. The number 1011 is also a control in dialog
  // 1010, which must not make it a dialog.
  for (UINT id : {99u, 110u, 1000u, 1004u, 1009u, 1011u, 2000u}) {
    EXPECT_EQ(win::FindDialog(KelvortResources(), id, kChinese), nullptr) << id;
  }
}

TEST(KelvortDialogs, FramesMatchTheProductsExpectations) {
  for (const ExpectedDialog& expected : Expected()) {
    SCOPED_TRACE("dialog " + std::to_string(expected.id));
    const DialogTemplate& dialog = Dialog(expected.id);
    EXPECT_EQ(dialog.language, kChinese);
    EXPECT_EQ(dialog.className, expected.className);
    EXPECT_EQ(dialog.title, expected.title);
    EXPECT_EQ(dialog.cx, expected.cx);
    EXPECT_EQ(dialog.cy, expected.cy);
    // A failed comparison prints both masks in decimal, so the actual one is added in hexadecimal,
    // where the single style bits can be read off.
    EXPECT_EQ(dialog.style, expected.style) << std::hex << dialog.style;
    EXPECT_EQ(dialog.exStyle, expected.exStyle) << std::hex << dialog.exStyle;
    // Dialog units are derived from the font, so the sizes checked above would come out as
    // different pixel sizes with another face or point size.
    EXPECT_EQ(dialog.fontName, "MS Shell Dlg");
    EXPECT_EQ(dialog.fontPointSize, 8);
  }
}

TEST(KelvortDialogs, ControlsHaveTheirNumbersKindsAndTextsInTabOrder) {
  for (const ExpectedDialog& expected : Expected()) {
    SCOPED_TRACE("dialog " + std::to_string(expected.id));
    const DialogTemplate& dialog = Dialog(expected.id);
    // Fatal, because the loop below uses the same index in both lists and would read past the end
    // of a shorter one.
    ASSERT_EQ(dialog.controls.size(), expected.controls.size());
    for (std::size_t i = 0; i < expected.controls.size(); ++i) {
      const ExpectedControl& want = expected.controls[i];
      const win::DialogControl& have = dialog.controls[i];
      SCOPED_TRACE("control " + std::to_string(i) + " id " + std::to_string(want.id));
      // Comparing ids at the same index is what checks the tab order: two controls swapped in the
      // resource fail here even though both exist.
      EXPECT_EQ(have.id, want.id);
      EXPECT_EQ(win::KindOf(have), want.kind) << win::ControlKindName(win::KindOf(have));
      if (want.text != nullptr) {
        EXPECT_EQ(have.text, want.text);
      } else {
        // The table leaves this wording open, so the check catches a label that was left blank but
        // accepts any change of phrase.
        EXPECT_FALSE(have.text.empty());
      }
    }
  }
}

TEST(KelvortDialogs, StandardButtonsEndTheDialogWithTheirResults) {
  // The table writes button ids as plain numbers. Fixing the constants here ties the two together:
  // the 6 in dialog 100 is IDYES, and the 192 in dialogs 108 and 109 is IDSHUTDOWN.
  EXPECT_EQ(win::IDOK, 1);
  EXPECT_EQ(win::IDCANCEL, 2);
  EXPECT_EQ(win::IDYES, 6);
  EXPECT_EQ(win::IDNO, 7);
  EXPECT_EQ(kelvort::IDSHUTDOWN, 192);
  ASSERT_NE(Dialog(100).FindControl(win::IDYES), nullptr);
  EXPECT_EQ(Dialog(100).FindControl(win::IDYES)->text, "是(&Y)");
  ASSERT_NE(Dialog(108).FindControl(kelvort::IDSHUTDOWN), nullptr);
  EXPECT_EQ(win::KindOf(*Dialog(109).FindControl(kelvort::IDSHUTDOWN)), Default);
}

TEST(KelvortDialogs, EachDialogWithButtonsHasOneDefaultButton) {
  // Walks the resources themselves and not the table of expectations, so a dialog missing from the
  // table would be checked too. The first part of the key is the dialog's id.
  for (const auto& [key, dialog] : KelvortResources().Dialogs()) {
    int defaults = 0;
    int buttons = 0;
    for (const win::DialogControl& control : dialog.controls) {
      const ControlKind kind = win::KindOf(control);
      defaults += kind == Default ? 1 : 0;
      // A default button counts as a button as well. Dialog 108, with its single default button,
      // gives 1 and 1, and dialog 1003, which has no buttons, gives 0 and 0.
      buttons += (kind == Default || kind == Button) ? 1 : 0;
    }
    EXPECT_EQ(defaults, buttons == 0 ? 0 : 1) << "dialog " << key.first;
  }
}

TEST(KelvortDialogs, OnlyTheDockWarningsCancelButtonIsHiddenAndDisabled) {
  for (const auto& [key, dialog] : KelvortResources().Dialogs()) {
    for (const win::DialogControl& control : dialog.controls) {
      SCOPED_TRACE("dialog " + std::to_string(key.first) + " control " +
                   std::to_string(control.id));
      EXPECT_NE(control.style & kChild, 0u);
      // True for one control alone, the cancel button of dialog 101. The two comparisons below
      // work both ways: that button must be invisible and disabled, and the other controls must be
      // neither.
      const bool hidden = key.first == 101 && control.id == 2;
      EXPECT_EQ((control.style & kVisible) == 0, hidden);
      EXPECT_EQ((control.style & kDisabled) != 0, hidden);
    }
  }
}

TEST(KelvortDialogs, CentredHeadingsAndPicturesAreCentred) {
  // The alignment of a static control is a number held in the low style bits, not a flag of its
  // own, so it has to be masked out and compared whole. SS_CENTERIMAGE is a separate bit, for
  // which a test against zero is enough.
  EXPECT_EQ(Dialog(104).FindControl(313)->style & win::SS_TYPEMASK, win::SS_CENTER);
  EXPECT_EQ(Dialog(1002).FindControl(313)->style & win::SS_TYPEMASK, win::SS_CENTER);
  EXPECT_NE(Dialog(105).FindControl(373)->style & win::SS_CENTERIMAGE, 0u);
  EXPECT_NE(Dialog(1003).FindControl(1028)->style & win::SS_CENTERIMAGE, 0u);
}

TEST(KelvortDialogs, ControlsLieInsideTheirDialog) {
  for (const auto& [key, dialog] : KelvortResources().Dialogs()) {
    for (const win::DialogControl& control : dialog.controls) {
      SCOPED_TRACE("dialog " + std::to_string(key.first) + " control " +
                   std::to_string(control.id));
      EXPECT_GE(control.x, 0);
      EXPECT_GE(control.y, 0);
      EXPECT_GT(control.cx, 0);
      EXPECT_GT(control.cy, 0);
      // A control may touch the edge: the background of dialog 105 starts at 0 and is 286 wide in
      // a dialog of 286, which passes. One unit more would fail.
      EXPECT_LE(control.x + control.cx, dialog.cx);
      EXPECT_LE(control.y + control.cy, dialog.cy);
    }
  }
}

TEST(KelvortDialogs, WhiteBackgroundsSpanTheDialogsWidthFromTheTopLeft) {
  // These are the dialogs whose rows in the table hold the rectangle 375. Its height is left open
  // here; the test above only keeps it within the dialog.
  for (UINT id : {105u, 107u, 1001u, 1002u}) {
    const win::DialogControl* background = Dialog(id).FindControl(375);
    ASSERT_NE(background, nullptr) << id;
    EXPECT_EQ(background->x, 0) << id;
    EXPECT_EQ(background->y, 0) << id;
    EXPECT_EQ(background->cx, Dialog(id).cx) << id;
  }
}

TEST(KelvortDialogs, ButtonsAndCheckBoxesCarryAMnemonic) {
  // The whole text has to match, so it must end in an ampersand and one capital letter in
  // brackets, as in "是(&Y)". A lower-case letter or anything after the bracket fails. The
  // expression works on bytes, so the leading part also covers multi-byte characters.
  const std::regex mnemonic(R"(.*\(&[A-Z]\)$)");
  for (const auto& [key, dialog] : KelvortResources().Dialogs()) {
    for (const win::DialogControl& control : dialog.controls) {
      const ControlKind kind = win::KindOf(control);
      if (kind == Default || kind == Button || kind == Check) {
        EXPECT_TRUE(std::regex_match(control.text, mnemonic))
            << "dialog " << key.first << " control " << control.id << ": " << control.text;
      }
    }
  }
}

TEST(KelvortDialogs, LinkControlsHaveOneLinkPart) {
  for (const auto& [key, dialog] : KelvortResources().Dialogs()) {
    for (const win::DialogControl& control : dialog.controls) {
      if (win::KindOf(control) != Link) {
        continue;
      }
      const std::size_t open = control.text.find("<a>");
      const std::size_t close = control.text.find("</a>");
      SCOPED_TRACE("dialog " + std::to_string(key.first) + " control " +
                   std::to_string(control.id) + ": " + control.text);
      // Both positions have to be real before they are used: the value for "not found" is the
      // largest possible one, and adding to it below would wrap round.
      ASSERT_NE(open, std::string::npos);
      ASSERT_NE(close, std::string::npos);
      // The opening tag is three characters long, so an empty link would have its closing tag
      // exactly at open + 3. Requiring more demands at least one character of link text.
      EXPECT_GT(close, open + 3);
      // Searching on from just past the first opening tag finds a second one, if there is any.
      EXPECT_EQ(control.text.find("<a>", open + 1), std::string::npos);
    }
  }
}

TEST(KelvortDialogs, TheTwoModelSeriesLabelsNameDifferentModels) {
  // The table only asks that labels 383 and 384 are not empty, so the same text copied into both
  // would pass there and is caught here.
  EXPECT_NE(Dialog(107).FindControl(383)->text, Dialog(107).FindControl(384)->text);
}

}  // namespace
