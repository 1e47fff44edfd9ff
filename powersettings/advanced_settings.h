// The working view of one power scheme, with its subgroups made at first use, and the
// global-policy record written into the settings every scheme shares.
#pragma once

#include <array>
#include <memory>

#include "powersettings/subgroups.h"
#include "win/powrprof.h"

class CAdvancedSettings {
 public:
  // Bound to the none GUID until told otherwise.
  CAdvancedSettings();
  virtual ~CAdvancedSettings() = default;
  CAdvancedSettings(const CAdvancedSettings&) = delete;
  CAdvancedSettings& operator=(const CAdvancedSettings&) = delete;

  // Binds the view and every subgroup made so far.
  void SetScheme(const CGuid& scheme);
  // The active scheme; the all-zero GUID when it cannot be read.
  void SetSchemeToActive();
  // Makes the bound scheme the active one, so that Windows applies its values: true on success
  // and when the power library cannot be loaded, false when it lacks the function.
  bool Activate();
  // The scheme the product's fast-resume feature works on ("ChangedPowerScheme").
  void BindToBriskenScheme();

  const CGuid& scheme() const { return scheme_; }

  CAdditional& GetAdditional() { return Get<CAdditional>(2); }
  CHardDisk& GetHardDisk() { return Get<CHardDisk>(3); }
  CSleep& GetSleep() { return Get<CSleep>(5); }
  CPowerButtonAndLid& GetPowerButtonAndLid() { return Get<CPowerButtonAndLid>(7); }
  CProcessor& GetProcessor() { return Get<CProcessor>(9); }
  CDisplay& GetDisplay() { return Get<CDisplay>(11); }
  CBattery& GetBattery() { return Get<CBattery>(13); }
  CGfxPowerSettings& GetGfxPowerSettings() { return Get<CGfxPowerSettings>(15); }

 private:
  // Slot numbers count from 1.
  template <class T>
  T& Get(std::size_t slot) {
    std::unique_ptr<CSubGroup>& group = slots_[slot - 1];
    if (!group) {
      auto made = std::make_unique<T>();
      made->SetScheme(scheme_);
      group = std::move(made);
    }
    return static_cast<T&>(*group);
  }

  CGuid scheme_;
  std::array<std::unique_ptr<CSubGroup>, 16> slots_;
};

// One GLOBAL_POWER_POLICY record, written into the settings of every scheme.
class CGlobalPowerSettings {
 public:
  explicit CGlobalPowerSettings(const win::GLOBAL_POWER_POLICY& policy) : policy_(policy) {}
  virtual ~CGlobalPowerSettings() = default;

  // Console lock, buttons and lid, the product's fast-resume lid actions and the battery
  // alarms; true when the console lock, button and battery parts all succeeded (each part runs
  // whatever the others did).
  bool Write();

 private:
  win::GLOBAL_POWER_POLICY policy_;
};
