// Display settings of the primary display: walking its modes, the mode in use, and a change
// that is only tested.
#include <vector>

#include "tests/conformance/platform.h"
#include "win/display.h"

namespace conformance {
namespace {

using namespace win;

using DisplayTest = ConformanceTest;

// Copies modes by rising index until the call returns FALSE. The limit of 100000 ends the walk
// even if FALSE never comes.
std::vector<DEVMODE> AllModes() {
  std::vector<DEVMODE> modes;
  DEVMODE mode;
  for (DWORD index = 0; index < 100000 && EnumDisplaySettingsEx(nullptr, index, &mode, 0) != FALSE;
       ++index) {
    modes.push_back(mode);
  }
  return modes;
}

TEST_F(DisplayTest, ModesAreWalkedFromZeroUntilFalsePastTheLast) {
  const std::vector<DEVMODE> modes = AllModes();
  ASSERT_FALSE(modes.empty());
  DEVMODE mode;
  // The size is the first index past the end: after 40 modes, 0 to 39, this asks for 40.
  EXPECT_EQ(EnumDisplaySettingsEx(nullptr, static_cast<DWORD>(modes.size()), &mode, 0), FALSE);
  for (const DEVMODE& m : modes) {
    EXPECT_GT(m.dmPelsWidth, 0u);
    EXPECT_GT(m.dmPelsHeight, 0u);
    EXPECT_GT(m.dmBitsPerPel, 0u);
  }
}

TEST_F(DisplayTest, TheCurrentModeIsReportedWithItsFields) {
  DEVMODE current;
  ASSERT_NE(EnumDisplaySettingsEx(nullptr, ENUM_CURRENT_SETTINGS, &current, 0), FALSE);
  EXPECT_GT(current.dmPelsWidth, 0u);
  EXPECT_GT(current.dmPelsHeight, 0u);
  const DWORD fields = DM_PELSWIDTH | DM_PELSHEIGHT | DM_BITSPERPEL;
  // Masking first lets the driver report further fields without failing the comparison.
  EXPECT_EQ(current.dmFields & fields, fields);
}

TEST_F(DisplayTest, TestingTheCurrentModeSucceedsAndAModeNobodyHasIsRefused) {
  DEVMODE current;
  ASSERT_NE(EnumDisplaySettingsEx(nullptr, ENUM_CURRENT_SETTINGS, &current, 0), FALSE);
  DEVMODE same = current;
  // dmFields names the members that the call takes into account, so the rest of the copied mode
  // plays no part.
  same.dmFields = DM_PELSWIDTH | DM_PELSHEIGHT | DM_BITSPERPEL;
  // CDS_TEST has the mode checked without applying it, so the display keeps its settings during
  // the run.
  EXPECT_EQ(ChangeDisplaySettingsEx(nullptr, &same, nullptr, CDS_TEST, nullptr),
            DISP_CHANGE_SUCCESSFUL);

  DEVMODE odd = current;
  odd.dmPelsWidth = 12345;
  odd.dmPelsHeight = 77;
  odd.dmFields = DM_PELSWIDTH | DM_PELSHEIGHT;
  EXPECT_EQ(ChangeDisplaySettingsEx(nullptr, &odd, nullptr, CDS_TEST, nullptr),
            DISP_CHANGE_BADMODE);
  // Reads the mode in use again to show that neither the accepted nor the refused test changed the
  // resolution.
  DEVMODE after;
  ASSERT_NE(EnumDisplaySettingsEx(nullptr, ENUM_CURRENT_SETTINGS, &after, 0), FALSE);
  EXPECT_EQ(after.dmPelsWidth, current.dmPelsWidth);
  EXPECT_EQ(after.dmPelsHeight, current.dmPelsHeight);
}

}  // namespace
}  // namespace conformance
