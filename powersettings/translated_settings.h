// Enumerated settings that do not map one-to-one onto a Windows setting: the lid-close action
// (kept in the product's Brisken values for the active scheme while Brisken is on), the CPU
// speed (four modes, each a pair of processor throttle percentages) and the display brightness
// (a few steps, each a Windows percentage).
#pragma once

#include <memory>

#include "powersettings/changers.h"
#include "powersettings/power_settings.h"
#include "probes/brisken_config.h"

class CLidCloseActionPowerSetting : public CIndexPowerSetting {
 public:
  CLidCloseActionPowerSetting();

  void SetScheme(const CGuid& scheme) override;
  bool IsAvailable() override { return inner_.IsAvailable(); }
  bool CanWriteAC() override { return inner_.CanWriteAC(); }
  bool CanWriteDC() override { return inner_.CanWriteDC(); }
  CSettingItemArray<CIndexItem>& GetItems() override { return inner_.GetItems(); }
  CIndexItem* GetDCItem() override { return GetItem(false); }
  CIndexItem* GetACItem() override { return GetItem(true); }
  bool WriteDC(win::DWORD index) override { return WriteIndex(false, index); }
  bool WriteAC(win::DWORD index) override { return WriteIndex(true, index); }
  bool WriteDCByValue(win::DWORD value) override { return WriteValue(false, value); }
  bool WriteACByValue(win::DWORD value) override { return WriteValue(true, value); }
  void RemoveItemByValue(win::DWORD value) override { inner_.RemoveItemByValue(value); }
  bool FindIndexByValue(win::DWORD value, win::DWORD& index) override {
    return inner_.FindIndexByValue(value, index);
  }
  void SetCachedAC(win::DWORD index) override;
  void SetCachedDC(win::DWORD index) override;
  bool Apply() override;
  void CopyCachedTo(CIndexPowerSetting& other) override;

  // Set when this object describes the Brisken scheme itself: nothing is redirected then.
  void SetBriskenScheme(bool on) { briskenScheme_ = on ? 1 : 0; }

 private:
  // While Brisken is on, the active scheme's action lives in the product's own values.
  bool IsRedirected();
  CIndexItem* GetItem(bool ac);
  bool WriteIndex(bool ac, win::DWORD index);
  bool WriteValue(bool ac, win::DWORD value);
  // The write to Windows, skipped when the entry already holds the request.
  bool WriteThrough(bool ac, bool byValue, win::DWORD request);

  CGuid scheme_;
  std::unique_ptr<CBriskenConfig> brisken_;
  CRegularIndexPowerSetting inner_;
  win::DWORD cachedAc_ = 0;
  win::DWORD cachedDc_ = 0;
  win::DWORD briskenScheme_ = 0;
};

class CCpuSpeedPowerSetting : public CIndexPowerSetting {
 public:
  CCpuSpeedPowerSetting();

  void SetScheme(const CGuid& scheme) override;
  bool IsAvailable() override;
  bool CanWriteAC() override;
  bool CanWriteDC() override;
  CSettingItemArray<CIndexItem>& GetItems() override { return items_; }
  CIndexItem* GetDCItem() override { return GetItem(false); }
  CIndexItem* GetACItem() override { return GetItem(true); }
  bool WriteDC(win::DWORD index) override { return Write(false, index); }
  bool WriteAC(win::DWORD index) override { return Write(true, index); }
  bool WriteDCByValue(win::DWORD) override { return false; }
  bool WriteACByValue(win::DWORD) override { return false; }
  void RemoveItemByValue(win::DWORD) override {}
  bool FindIndexByValue(win::DWORD value, win::DWORD& index) override;
  void SetCachedAC(win::DWORD) override {}
  void SetCachedDC(win::DWORD) override {}
  bool Apply() override { return false; }
  void CopyCachedTo(CIndexPowerSetting&) override {}

  // The maximum processor throttle (percent) behind the modes.
  CRegularValuePowerSetting& maximumThrottle() { return *maximum_; }

 private:
  CIndexItem* GetItem(bool ac);
  bool Write(bool ac, win::DWORD index);

  std::unique_ptr<CRegularValuePowerSetting> minimum_;
  std::unique_ptr<CRegularValuePowerSetting> maximum_;
  CGuid scheme_;
  CSettingItemArray<CIndexItem> items_;
  std::unique_ptr<CCpuSpeedChanger> changer_;
};

class CBrightnessPowerSetting : public CIndexPowerSetting {
 public:
  CBrightnessPowerSetting();
  explicit CBrightnessPowerSetting(const CGuid& brightnessSetting);

  void SetScheme(const CGuid& scheme) override;
  bool IsAvailable() override { return inner_->IsAvailable(); }
  bool CanWriteAC() override { return inner_->CanWriteAC(); }
  bool CanWriteDC() override { return inner_->CanWriteDC(); }
  CSettingItemArray<CIndexItem>& GetItems() override { return items_; }
  CIndexItem* GetDCItem() override { return GetItem(false); }
  CIndexItem* GetACItem() override { return GetItem(true); }
  bool WriteDC(win::DWORD index) override;
  bool WriteAC(win::DWORD index) override;
  bool WriteDCByValue(win::DWORD) override { return false; }
  bool WriteACByValue(win::DWORD) override { return false; }
  void RemoveItemByValue(win::DWORD) override {}
  bool FindIndexByValue(win::DWORD value, win::DWORD& index) override;
  void SetCachedAC(win::DWORD) override {}
  void SetCachedDC(win::DWORD) override {}
  bool Apply() override { return false; }
  void CopyCachedTo(CIndexPowerSetting&) override {}

 private:
  CIndexItem* GetItem(bool ac);

  std::unique_ptr<CRegularValuePowerSetting> inner_;
  CGuid scheme_;
  CSettingItemArray<CIndexItem> items_;
  std::unique_ptr<CBrightnessChanger> changer_;
};
