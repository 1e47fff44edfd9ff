// Power settings: one Windows power setting (subgroup and setting GUID) as seen in one scheme.
// The scheme is attached after construction: a real scheme, the none GUID (a null scheme for
// Windows) or the no-scheme GUID, in which case the setting answers from AC and DC values it
// caches, so that a caller can fill it first and write it to a scheme later.
#pragma once

#include <memory>

#include "powerscheme/kelvo_ext_dll.h"
#include "powersettings/setting_items.h"
#include "win/types.h"

class CPowerSetting {
 public:
  CPowerSetting() = default;
  virtual ~CPowerSetting() = default;
  CPowerSetting(const CPowerSetting&) = delete;
  CPowerSetting& operator=(const CPowerSetting&) = delete;

  virtual void SetScheme(const CGuid& scheme) = 0;
  virtual bool IsAvailable() = 0;
};

class CIndexPowerSetting : public CPowerSetting {
 public:
  virtual bool CanWriteAC() = 0;
  virtual bool CanWriteDC() = 0;
  virtual CSettingItemArray<CIndexItem>& GetItems() = 0;
  // The current entry, or the process-wide invalid entry; owned by the setting.
  virtual CIndexItem* GetDCItem() = 0;
  virtual CIndexItem* GetACItem() = 0;
  virtual bool WriteDC(win::DWORD index) = 0;
  virtual bool WriteAC(win::DWORD index) = 0;
  virtual bool WriteDCByValue(win::DWORD value) = 0;
  virtual bool WriteACByValue(win::DWORD value) = 0;
  virtual void RemoveItemByValue(win::DWORD value) = 0;
  virtual bool FindIndexByValue(win::DWORD value, win::DWORD& index) = 0;
  virtual void SetCachedAC(win::DWORD index) = 0;
  virtual void SetCachedDC(win::DWORD index) = 0;
  virtual bool Apply() = 0;
  virtual void CopyCachedTo(CIndexPowerSetting& other) = 0;
};

class CValuePowerSetting : public CPowerSetting {
 public:
  virtual bool CanWriteAC() = 0;
  virtual bool CanWriteDC() = 0;
  virtual CValueItem* GetItem() = 0;
  virtual CValueItem* GetDCItem() = 0;
  virtual CValueItem* GetACItem() = 0;
  virtual bool WriteDC(win::DWORD value) = 0;
  virtual bool WriteAC(win::DWORD value) = 0;
  virtual void SetCachedAC(win::DWORD value) = 0;
  virtual void SetCachedDC(win::DWORD value) = 0;
  virtual bool Apply() = 0;
  virtual void CopyCachedTo(CValuePowerSetting& other) = 0;
};

// Whether one power line of a setting may be written: true when the library cannot be loaded,
// false when it lacks the check.
bool CanWritePowerLine(win::POWER_DATA_ACCESSOR access, const CGuid& setting);
// Shown and known to Windows: the attribute word is not exactly 1 (hidden) and the setting's
// friendly name can be read.
bool IsSettingShown(const CGuid& subgroup, const CGuid& setting);

class CRegularIndexPowerSetting : public CIndexPowerSetting {
 public:
  // Reads the entries from Windows until the first one without a text.
  CRegularIndexPowerSetting(const CGuid& subgroup, const CGuid& setting);

  void SetScheme(const CGuid& scheme) override { scheme_ = scheme; }
  bool IsAvailable() override;
  bool CanWriteAC() override;
  bool CanWriteDC() override;
  CSettingItemArray<CIndexItem>& GetItems() override { return items_; }
  CIndexItem* GetDCItem() override { return GetItem(false); }
  CIndexItem* GetACItem() override { return GetItem(true); }
  bool WriteDC(win::DWORD index) override { return Write(false, index); }
  bool WriteAC(win::DWORD index) override { return Write(true, index); }
  bool WriteDCByValue(win::DWORD value) override;
  bool WriteACByValue(win::DWORD value) override;
  void RemoveItemByValue(win::DWORD value) override;
  bool FindIndexByValue(win::DWORD value, win::DWORD& index) override;
  void SetCachedAC(win::DWORD index) override { cachedAc_ = index; }
  void SetCachedDC(win::DWORD index) override { cachedDc_ = index; }
  bool Apply() override;
  void CopyCachedTo(CIndexPowerSetting& other) override;

  const CGuid& scheme() const { return scheme_; }

 private:
  CIndexItem* GetItem(bool ac);
  bool Write(bool ac, win::DWORD index);

  CGuid subgroup_;
  CGuid setting_;
  CGuid scheme_;
  win::DWORD cachedAc_ = 0;
  win::DWORD cachedDc_ = 0;
  CSettingItemArray<CIndexItem> items_;
};

class CRegularValuePowerSetting : public CValuePowerSetting {
 public:
  CRegularValuePowerSetting(const CGuid& subgroup, const CGuid& setting, win::DWORD inMinutes);

  void SetScheme(const CGuid& scheme) override { scheme_ = scheme; }
  bool IsAvailable() override { return IsSettingShown(subgroup_, setting_); }
  bool CanWriteAC() override;
  bool CanWriteDC() override;
  CValueItem* GetItem() override { return item_.get(); }
  CValueItem* GetDCItem() override { return Get(false); }
  CValueItem* GetACItem() override { return Get(true); }
  bool WriteDC(win::DWORD value) override;
  bool WriteAC(win::DWORD value) override;
  void SetCachedAC(win::DWORD value) override { cachedAc_ = value; }
  void SetCachedDC(win::DWORD value) override { cachedDc_ = value; }
  bool Apply() override;
  void CopyCachedTo(CValuePowerSetting& other) override;

 private:
  CValueItem* Get(bool ac);

  CGuid scheme_;
  CGuid subgroup_;
  CGuid setting_;
  // How the item was made (1: in minutes); the item itself answers in its unit.
  [[maybe_unused]] win::DWORD inMinutes_ = 0;
  std::unique_ptr<CValueItem> item_;
  win::DWORD cachedAc_ = 0;
  win::DWORD cachedDc_ = 0;
};
