/*
 * Ties a set of lazily made subgroups to one scheme GUID and writes a global policy record through
 * such a view. Rebinding the view passes the GUID on to the subgroups that exist.
 * CGlobalPowerSettings::Write binds its view to ALL_POWERSCHEMES_GUID, so that one write per
 * setting reaches every scheme.
 */
#include "powersettings/advanced_settings.h"

#include "probes/brisken_config.h"

CAdvancedSettings::CAdvancedSettings() {
  SetScheme(g_NoneGuid);
}

void CAdvancedSettings::SetScheme(const CGuid& scheme) {
  scheme_ = scheme;
  for (auto& group : slots_) {
    // Empty slots need nothing here, because Get binds a subgroup to the current scheme_ when it
    // makes it.
    if (group) group->SetScheme(scheme);
  }
}

void CAdvancedSettings::SetSchemeToActive() {
  CGuid active;
  const CKelvoExtDllPmpiForVista power;
  if (power.module() == nullptr || power.GetActiveScheme(active) != 0) active = CGuid();
  SetScheme(active);
}

bool CAdvancedSettings::Activate() {
  const CKelvoExtDllPmpiForVista power;
  if (power.module() == nullptr) return true;
  win::PowerSetActiveSchemeFn fn = nullptr;
  if (power.Resolve("PowerSetActiveScheme", fn) != 0) return false;
  return fn(nullptr, GuidArg(scheme_)) == 0;
}

void CAdvancedSettings::BindToBriskenScheme() {
  CGuid scheme;
  scheme.FromString(ReadChangedPowerScheme());
  SetScheme(scheme);
  GetPowerButtonAndLid().lidClose.SetBriskenScheme(true);
}

bool CGlobalPowerSettings::Write() {
  CAdvancedSettings settings;
  settings.SetScheme(CGuid(win::ALL_POWERSCHEMES_GUID));

  const win::DWORD lock = (policy_.user.GlobalFlags & win::EnablePasswordLogon) != 0 ? 1 : 0;
  CRegularIndexPowerSetting& consoleLock = settings.GetAdditional().consoleLock;
  const bool okAc = consoleLock.WriteACByValue(lock);
  const bool okDc = consoleLock.WriteDCByValue(lock);
  // The two results are joined only after both writes, so a failed AC write does not prevent the
  // DC write.
  const bool okLock = okAc && okDc;

  const bool okButtons = settings.GetPowerButtonAndLid().WriteGlobalPolicy(policy_);

  // The product's own lid actions follow the record; their outcome does not count.
  CBriskenConfig().ApplyGlobalPolicy(policy_);

  const bool okBattery = settings.GetBattery().WriteGlobalPolicy(policy_);
  return okLock && okButtons && okBattery;
}
