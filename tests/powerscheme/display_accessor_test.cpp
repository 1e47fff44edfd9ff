/*
 * Checks the display accessor made by CDisplayAccessorFactory against a simulated display. A test
 * offers the machine a list of modes and a current one, reads or sets the refresh rate through the
 * accessor, and compares the result with the offered modes or with what machine.displays() holds.
 * The accessor is not handed the machine; the ProcessScope member ties its display calls to it, so
 * the scope has to be alive during them.
 */
#include "powersettings/display_accessor.h"

#include <gtest/gtest.h>

#include <vector>

#include "sim/kernel/faults.h"
#include "sim/kernel/machine.h"
#include "sim/power/displays.h"
#include "win/error.h"

namespace {

using win::DWORD;
using Mode = sim::DisplayMode;

class DisplayAccessorTest : public ::testing::Test {
 protected:
  void Offer(std::vector<Mode> modes, const Mode& current) {
    ASSERT_TRUE(machine.displays().SetModes(std::move(modes), current));
  }
  std::unique_ptr<CDisplayAccessor> accessor = CDisplayAccessorFactory().CreateAccessor();
  sim::Machine machine;
  // Declared after machine because it is built from it, and so it is also destroyed first.
  sim::ProcessScope scope{machine};
};

TEST_F(DisplayAccessorTest, TheAccessorOffersRefreshRateSelectionWithoutALibrary) {
  DWORD caps = 0;
  EXPECT_EQ(accessor->GetCapabilities(&caps), 0u);
  EXPECT_EQ(caps, kDisplayCapsRefreshRate);
  EXPECT_EQ(accessor->module(), nullptr);
  EXPECT_EQ(accessor->status(), 3u);
  for (DWORD value : {0u, 1u, 60u}) {
    EXPECT_EQ(accessor->Reserved1(value), 0u);
    EXPECT_EQ(accessor->Reserved5(value), 0u);
  }
}

TEST_F(DisplayAccessorTest, RatesCountOnlyModesAtTheCurrentSizeAndDepth) {
  struct Case {
    const char* name;
    std::vector<Mode> modes;
    win::BYTE hz60, hz50, hz40;
  } cases[] = {
      {"60 Hz only", {{1920, 1080, 32, 60}}, 60, 0, 0},
      {"all three", {{1920, 1080, 32, 40}, {1920, 1080, 32, 60}, {1920, 1080, 32, 50}}, 60, 50, 40},
      {"other rates do not count", {{1920, 1080, 32, 60}, {1920, 1080, 32, 48}}, 60, 0, 0},
      {"other sizes and depths do not count",
       {{1920, 1080, 32, 60}, {1280, 720, 32, 50}, {1920, 1080, 16, 40}, {1920, 1200, 32, 40}},
       60,
       0,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Offer(c.modes, {1920, 1080, 32, 60});
    // The 7s make sure that a rate without a matching mode is written as 0 rather than left alone.
    RefreshRates rates{7, 7, 7};
    ASSERT_EQ(accessor->GetRefreshRates(&rates), 0u);
    EXPECT_EQ(rates.hz60, c.hz60);
    EXPECT_EQ(rates.hz50, c.hz50);
    EXPECT_EQ(rates.hz40, c.hz40);
  }
}

TEST_F(DisplayAccessorTest, ARateTheDisplayHasIsAppliedAndStoredAnotherIsRefusedUnchanged) {
  Offer({{1920, 1080, 32, 60}, {1920, 1080, 32, 40}, {1280, 720, 32, 75}}, {1920, 1080, 32, 60});
  EXPECT_EQ(accessor->SetRefreshRate(75), win::ERROR_NOT_SUPPORTED);  // only at 1280x720
  EXPECT_EQ(machine.displays().CurrentMode(), (Mode{1920, 1080, 32, 60}));

  // Unlike 75, 40 exists at the current 1920x1080 and 32 bits, so the mode changes at once and is
  // kept in the registry as well.
  EXPECT_EQ(accessor->SetRefreshRate(40), 0u);
  EXPECT_EQ(machine.displays().CurrentMode(), (Mode{1920, 1080, 32, 40}));
  EXPECT_EQ(machine.displays().RegistryMode(), (Mode{1920, 1080, 32, 40}));
  DWORD hertz = 0;
  EXPECT_EQ(accessor->GetRefreshRate(&hertz), 0u);
  EXPECT_EQ(hertz, 40u);
}

TEST_F(DisplayAccessorTest, ACurrentModeThatCannotBeReadGivesItsErrorAndLeavesTheRecord) {
  machine.faults().Inject("EnumDisplaySettingsEx", "", win::ERROR_ACCESS_DENIED);
  // Values set beforehand show that a failed read writes nothing: 60, 40 and 99 must survive.
  RefreshRates rates{60, 0, 40};
  EXPECT_EQ(accessor->GetRefreshRates(&rates), win::ERROR_ACCESS_DENIED);
  EXPECT_EQ(rates.hz60, 60);
  EXPECT_EQ(rates.hz40, 40);
  DWORD hertz = 99;
  EXPECT_EQ(accessor->GetRefreshRate(&hertz), win::ERROR_ACCESS_DENIED);
  EXPECT_EQ(hertz, 99u);
  EXPECT_EQ(accessor->SetRefreshRate(60), win::ERROR_ACCESS_DENIED);
}

}  // namespace
