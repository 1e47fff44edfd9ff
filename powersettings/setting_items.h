// Setting items: one selectable entry or one numeric value of a Windows power setting, as a
// user interface or a policy converter sees it. Items never hold a scheme: the setting that
// owns them passes it in. Every Windows call goes through a power-scheme binding made for it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "powerscheme/kelvo_ext_dll.h"
#include "win/types.h"

// String resources of the hosting program for the unit texts and the product's own entries.
inline constexpr win::UINT kIdsMinutesZero = 400;
inline constexpr win::UINT kIdsMinutesMany = 754;
inline constexpr win::UINT kIdsMinuteOne = 755;
inline constexpr win::UINT kIdsBrightnessStep = 321;
inline constexpr win::UINT kIdsCpuSpeedMaximum = 341;

// The hosting program's string resource `id`; empty when it has none.
std::string LoadResourceText(win::UINT id);

class CSettingItem {
 public:
  CSettingItem() = default;
  virtual ~CSettingItem() = default;
  CSettingItem(const CSettingItem&) = delete;
  CSettingItem& operator=(const CSettingItem&) = delete;

  virtual bool IsValid() = 0;
  virtual std::string GetText() = 0;
};

class CIndexItem : public CSettingItem {
 public:
  virtual win::DWORD GetIndex() = 0;
  virtual win::DWORD GetValue() = 0;
};

// An entry of a Windows enumerated setting: text and value read from Windows.
class CRegularIndexItem : public CIndexItem {
 public:
  CRegularIndexItem(const CGuid& subgroup, const CGuid& setting, win::LONG index)
      : subgroup_(subgroup), setting_(setting), index_(index) {}

  bool IsValid() override { return !GetText().empty(); }
  std::string GetText() override;
  win::DWORD GetIndex() override { return static_cast<win::DWORD>(index_); }
  // The entry's value when Windows keeps it as a DWORD, else 0.
  win::DWORD GetValue() override;

 private:
  CGuid subgroup_;
  CGuid setting_;
  win::LONG index_ = 0;
};

// An entry this system defines, with its text from a string resource.
class CResourceIndexItem : public CIndexItem {
 public:
  CResourceIndexItem(win::UINT resourceId, win::DWORD index, win::DWORD value)
      : resourceId_(resourceId), index_(index), value_(value) {}

  bool IsValid() override { return true; }
  std::string GetText() override { return LoadResourceText(resourceId_); }
  win::DWORD GetIndex() override { return index_; }
  win::DWORD GetValue() override { return value_; }

 private:
  win::UINT resourceId_ = 0;
  win::DWORD index_ = 0;
  win::DWORD value_ = 0;
};

class CInvalidIndexItem : public CIndexItem {
 public:
  bool IsValid() override { return false; }
  std::string GetText() override { return {}; }
  win::DWORD GetIndex() override { return 0; }
  win::DWORD GetValue() override { return 0; }
};

class CValueItem : public CSettingItem {
 public:
  virtual win::DWORD GetValue() = 0;
  virtual void SetValue(win::DWORD value) = 0;
  virtual win::DWORD GetMaxValue() = 0;
  virtual win::DWORD GetMinValue() = 0;
  virtual win::DWORD GetIncrement() = 0;
  virtual std::string GetUnitText(win::DWORD value) = 0;
  virtual std::string FormatValue(win::DWORD value) = 0;
  virtual bool ReadDCValue(const CGuid& scheme) = 0;
  virtual bool ReadACValue(const CGuid& scheme) = 0;
  virtual bool WriteDCValue(const CGuid& scheme) = 0;
  virtual bool WriteACValue(const CGuid& scheme) = 0;
};

// A number of a Windows value setting, in the unit Windows stores (seconds, percent).
class CRegularValueItem : public CValueItem {
 public:
  CRegularValueItem(const CGuid& subgroup, const CGuid& setting)
      : subgroup_(subgroup), setting_(setting) {}

  bool IsValid() override { return !GetText().empty(); }
  std::string GetText() override { return FormatValue(value_); }
  win::DWORD GetValue() override { return value_; }
  void SetValue(win::DWORD value) override { value_ = value; }
  win::DWORD GetMaxValue() override;
  win::DWORD GetMinValue() override;
  win::DWORD GetIncrement() override;
  std::string GetUnitText(win::DWORD value) override;
  std::string FormatValue(win::DWORD value) override;
  bool ReadDCValue(const CGuid& scheme) override { return Read(false, scheme); }
  bool ReadACValue(const CGuid& scheme) override { return Read(true, scheme); }
  // A write refused by group policy counts as done.
  bool WriteDCValue(const CGuid& scheme) override { return Write(false, scheme); }
  bool WriteACValue(const CGuid& scheme) override { return Write(true, scheme); }

 private:
  bool Read(bool ac, const CGuid& scheme);
  bool Write(bool ac, const CGuid& scheme);

  CGuid subgroup_;
  CGuid setting_;
  win::DWORD value_ = 0;
};

// A seconds-based value shown in minutes.
class CMinuteItem : public CValueItem {
 public:
  explicit CMinuteItem(std::unique_ptr<CRegularValueItem> seconds) : seconds_(std::move(seconds)) {}

  bool IsValid() override { return seconds_->IsValid(); }
  std::string GetText() override;
  win::DWORD GetValue() override { return seconds_->GetValue() / 60; }
  void SetValue(win::DWORD value) override { seconds_->SetValue(value * 60); }
  win::DWORD GetMaxValue() override { return seconds_->GetMaxValue() / 60; }
  win::DWORD GetMinValue() override { return seconds_->GetMinValue() / 60; }
  win::DWORD GetIncrement() override { return seconds_->GetIncrement() / 60; }
  std::string GetUnitText(win::DWORD value) override;
  std::string FormatValue(win::DWORD value) override;
  bool ReadDCValue(const CGuid& scheme) override { return seconds_->ReadDCValue(scheme); }
  bool ReadACValue(const CGuid& scheme) override { return seconds_->ReadACValue(scheme); }
  bool WriteDCValue(const CGuid& scheme) override { return seconds_->WriteDCValue(scheme); }
  bool WriteACValue(const CGuid& scheme) override { return seconds_->WriteACValue(scheme); }

 private:
  std::unique_ptr<CRegularValueItem> seconds_;
};

class CInvalidValueItem : public CValueItem {
 public:
  bool IsValid() override { return false; }
  std::string GetText() override { return {}; }
  win::DWORD GetValue() override { return 0; }
  void SetValue(win::DWORD) override {}
  win::DWORD GetMaxValue() override { return 0; }
  win::DWORD GetMinValue() override { return 0; }
  win::DWORD GetIncrement() override { return 0; }
  std::string GetUnitText(win::DWORD) override { return {}; }
  std::string FormatValue(win::DWORD) override { return {}; }
  bool ReadDCValue(const CGuid&) override { return false; }
  bool ReadACValue(const CGuid&) override { return false; }
  bool WriteDCValue(const CGuid&) override { return false; }
  bool WriteACValue(const CGuid&) override { return false; }
};

// An owning list of items in insertion order; a position is the item's index for its setting.
template <class T>
class CSettingItemArray {
 public:
  CSettingItemArray() = default;
  CSettingItemArray(const CSettingItemArray&) = delete;
  CSettingItemArray& operator=(const CSettingItemArray&) = delete;

  void Add(std::unique_ptr<T> item) { items_.push_back(std::move(item)); }
  std::size_t GetCount() const { return items_.size(); }
  T* GetAt(std::size_t i) const { return i < items_.size() ? items_[i].get() : nullptr; }
  // Takes the item out of the list and hands it to the caller.
  std::unique_ptr<T> RemoveAt(std::size_t i) {
    if (i >= items_.size()) return nullptr;
    auto item = std::move(items_[i]);
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(i));
    return item;
  }

 private:
  std::vector<std::unique_ptr<T>> items_;
};

// A new value item for a setting: shown in minutes when inMinutes is 1.
std::unique_ptr<CValueItem> CreateValueItem(const CGuid& subgroup, const CGuid& setting,
                                            win::DWORD inMinutes);
// The process's answers meaning "no entry" and "no value", made at first use.
CIndexItem* GetInvalidIndexItem();
CValueItem* GetInvalidValueItem();
