// Changers: between the CPU speed modes and brightness steps the product offers and the
// percentages Windows stores.
#pragma once

#include <memory>

#include "powersettings/setting_items.h"
#include "win/types.h"

class CCpuSpeedChanger {
 public:
  CCpuSpeedChanger() = default;
  virtual ~CCpuSpeedChanger() = default;
  CCpuSpeedChanger(const CCpuSpeedChanger&) = delete;
  CCpuSpeedChanger& operator=(const CCpuSpeedChanger&) = delete;

  // The mode of a pair of processor throttle percentages.
  virtual win::DWORD ToIndex(win::DWORD minPercent, win::DWORD maxPercent) = 0;
  // The percentages of a mode; false (outputs untouched) for a mode outside 0-3.
  virtual bool ToValues(win::DWORD index, win::DWORD& minPercent, win::DWORD& maxPercent) = 0;
};

// Windows Vista and servers of version 6.x.
class CCpuSpeedChangerPattern1 : public CCpuSpeedChanger {
 public:
  win::DWORD ToIndex(win::DWORD minPercent, win::DWORD maxPercent) override;
  bool ToValues(win::DWORD index, win::DWORD& minPercent, win::DWORD& maxPercent) override;
};

// Windows 7 and later client systems.
class CCpuSpeedChangerPattern2 : public CCpuSpeedChanger {
 public:
  win::DWORD ToIndex(win::DWORD minPercent, win::DWORD maxPercent) override;
  bool ToValues(win::DWORD index, win::DWORD& minPercent, win::DWORD& maxPercent) override;
};

std::unique_ptr<CCpuSpeedChanger> CreateCpuSpeedChanger();

class CBrightnessChanger {
 public:
  CBrightnessChanger() = default;
  virtual ~CBrightnessChanger() = default;
  CBrightnessChanger(const CBrightnessChanger&) = delete;
  CBrightnessChanger& operator=(const CBrightnessChanger&) = delete;

  // One entry per step (resource 321, index = value = step).
  virtual void FillItems(CSettingItemArray<CIndexItem>& items) = 0;
  virtual win::DWORD PercentToIndex(win::DWORD percent) = 0;
  virtual win::DWORD IndexToPercent(win::DWORD index) = 0;
};

class C8StepsBrightnessChanger : public CBrightnessChanger {
 public:
  void FillItems(CSettingItemArray<CIndexItem>& items) override;
  win::DWORD PercentToIndex(win::DWORD percent) override;
  win::DWORD IndexToPercent(win::DWORD index) override;
};

class C16StepsBrightnessChanger : public CBrightnessChanger {
 public:
  void FillItems(CSettingItemArray<CIndexItem>& items) override;
  win::DWORD PercentToIndex(win::DWORD percent) override;
  win::DWORD IndexToPercent(win::DWORD index) override;
};

// Over the display's own brightness levels (ascending percentages).
class CWmiBrightnessChanger : public CBrightnessChanger {
 public:
  void FillItems(CSettingItemArray<CIndexItem>& items) override;
  win::DWORD PercentToIndex(win::DWORD percent) override;
  win::DWORD IndexToPercent(win::DWORD index) override;
};

std::unique_ptr<CBrightnessChanger> CreateBrightnessChanger();
