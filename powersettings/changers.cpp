#include "powersettings/changers.h"

#include "devices/auto_odd_disabling_config.h"
#include "kelvo/brightness_levels.h"
#include "service/os_version.h"

namespace {

struct ModePercents {
  win::DWORD min;
  win::DWORD max;
};

// The position in the table is the mode, and each row holds the minimum and then the maximum
// percentage.
constexpr ModePercents kPattern1[] = {{100, 100}, {5, 100}, {33, 50}, {5, 33}};
constexpr ModePercents kPattern2[] = {{100, 100}, {5, 100}, {5, 50}, {5, 5}};

// Mode 2 catches every pair that fits no other mode, so the conversion can lose detail: 100/50
// reads as mode 2, which Pattern1 writes back as 33/50. The pair 5/33 is mode 3 in Pattern1 but
// mode 2 in Pattern2, where mode 3 needs 5/5.
win::DWORD ModeOf(win::DWORD minPercent, win::DWORD maxPercent, win::DWORD mode3Max) {
  if (minPercent == 100) return maxPercent == 100 ? 0 : 2;
  if (minPercent == 5) {
    if (maxPercent == 100) return 1;
    if (maxPercent == mode3Max) return 3;
  }
  return 2;
}

// Taking the array by reference with its size makes the compiler refuse a table without exactly
// four rows, which the check against 4 relies on.
bool PercentsOf(const ModePercents (&table)[4], win::DWORD index, win::DWORD& minPercent,
                win::DWORD& maxPercent) {
  if (index >= 4) return false;
  minPercent = table[index].min;
  maxPercent = table[index].max;
  return true;
}

void FillSteps(CSettingItemArray<CIndexItem>& items, win::DWORD count) {
  for (win::DWORD step = 0; step < count; ++step) {
    items.Add(std::make_unique<CResourceIndexItem>(kIdsBrightnessStep, step, step));
  }
}

}  // namespace

win::DWORD CCpuSpeedChangerPattern1::ToIndex(win::DWORD minPercent, win::DWORD maxPercent) {
  return ModeOf(minPercent, maxPercent, kPattern1[3].max);
}

bool CCpuSpeedChangerPattern1::ToValues(win::DWORD index, win::DWORD& minPercent,
                                        win::DWORD& maxPercent) {
  return PercentsOf(kPattern1, index, minPercent, maxPercent);
}

win::DWORD CCpuSpeedChangerPattern2::ToIndex(win::DWORD minPercent, win::DWORD maxPercent) {
  return ModeOf(minPercent, maxPercent, kPattern2[3].max);
}

bool CCpuSpeedChangerPattern2::ToValues(win::DWORD index, win::DWORD& minPercent,
                                        win::DWORD& maxPercent) {
  return PercentsOf(kPattern2, index, minPercent, maxPercent);
}

std::unique_ptr<CCpuSpeedChanger> CreateCpuSpeedChanger() {
  const win::OSVERSIONINFOEX& v = COSVersion::Instance().VersionInfo();
  // The workstation test applies to major version 6 only. Version 6.1 gives Pattern2 on a client
  // and Pattern1 on a server, while any version above 6 gives Pattern2 on both.
  const bool pattern2 = v.dwPlatformId == win::VER_PLATFORM_WIN32_NT &&
                        (v.dwMajorVersion > 6 || (v.dwMajorVersion == 6 && v.dwMinorVersion != 0 &&
                                                  v.wProductType == win::VER_NT_WORKSTATION));
  if (pattern2) return std::make_unique<CCpuSpeedChangerPattern2>();
  return std::make_unique<CCpuSpeedChangerPattern1>();
}

// ---- Brightness ---------------------------------------------------------------------------------

void C8StepsBrightnessChanger::FillItems(CSettingItemArray<CIndexItem>& items) {
  FillSteps(items, 8);
}

// Rounds down to a step: 65 gives (65 - 30) / 10 = 3, which IndexToPercent turns into 60. The test
// for values below 40 also keeps the unsigned subtraction from wrapping under 30, and the one for
// values above 100 keeps the result within the eight steps.
win::DWORD C8StepsBrightnessChanger::PercentToIndex(win::DWORD percent) {
  if (percent == 100) return 7;
  if (percent > 100) return 6;
  if (percent < 40) return 0;
  return (percent - 30) / 10;
}

win::DWORD C8StepsBrightnessChanger::IndexToPercent(win::DWORD index) {
  if (index > 7) return 30;
  return 30 + 10 * index;
}

void C16StepsBrightnessChanger::FillItems(CSettingItemArray<CIndexItem>& items) {
  FillSteps(items, 16);
}

// Steps 1 to 13 lie 5 percent apart, from 25 to 85, and the last two stand at 90 and 100.
// Searching from the top finds the highest step not above the value: 87 gives step 13, or 85
// percent.
win::DWORD C16StepsBrightnessChanger::PercentToIndex(win::DWORD percent) {
  if (percent == 100) return 15;
  if (percent >= 90) return 14;
  for (win::DWORD step = 13; step >= 1; --step) {
    if (percent >= 20 + 5 * step) return step;
  }
  return 0;
}

win::DWORD C16StepsBrightnessChanger::IndexToPercent(win::DWORD index) {
  if (index == 15) return 100;
  if (index == 14) return 90;
  if (index >= 1 && index <= 13) return 20 + 5 * index;
  return 20;
}

void CWmiBrightnessChanger::FillItems(CSettingItemArray<CIndexItem>& items) {
  FillSteps(items, static_cast<win::DWORD>(ProcessBrightnessLevels().wmiLevels.size()));
}

win::DWORD CWmiBrightnessChanger::PercentToIndex(win::DWORD percent) {
  const auto& levels = ProcessBrightnessLevels().wmiLevels;
  // The comparison sees i before it is decremented, so the body runs from the last index down to
  // 1, and not at all for an empty list. Index 0 is the answer left over. With levels 0, 40 and
  // 100, a value of 70 gives index 1. The search relies on ascending levels.
  for (std::size_t i = levels.size(); i-- > 1;) {
    if (percent >= levels[i]) return static_cast<win::DWORD>(i);
  }
  return 0;
}

win::DWORD CWmiBrightnessChanger::IndexToPercent(win::DWORD index) {
  const auto& levels = ProcessBrightnessLevels().wmiLevels;
  if (levels.empty()) return 0;
  // An index past the end gives the highest level.
  return levels[index < levels.size() ? index : levels.size() - 1];
}

std::unique_ptr<CBrightnessChanger> CreateBrightnessChanger() {
  BrightnessLevels& levels = ProcessBrightnessLevels();
  // The firmware's count is asked until it has answered once.
  if (levels.firmwareLevelCount == 0)
    levels.firmwareLevelCount = ReadFirmwareBrightnessLevelCount();
  // The display's own levels, asked of WMI until it has some.
  if (levels.wmiLevels.empty()) FillWmiLevelTable();
  const auto n = static_cast<win::DWORD>(levels.wmiLevels.size());
  const win::DWORD l = levels.firmwareLevelCount;
  const win::DWORD ipm = CIPMInfo::Instance().informationWord;
  // The display's own levels are used when their number is one more than the firmware's count, or
  // whatever their number when the driver's flag is set and the firmware reports 255. For example,
  // a count of 15 with 16 levels chooses them, while 15 with 11 levels falls through to the
  // 16-step changer.
  if (n != 0 && (((ipm & kIpmBrightnessLevels) != 0 && l == 255) || n == l + 1)) {
    return std::make_unique<CWmiBrightnessChanger>();
  }
  if (l == 15) return std::make_unique<C16StepsBrightnessChanger>();
  return std::make_unique<C8StepsBrightnessChanger>();
}
