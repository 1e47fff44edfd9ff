// The power-policy interface over scheme ids and whole policy records, on the GUID-based power
// functions: ids become GUIDs through the product's scheme table, records become single
// settings through the subgroups of a scheme view.
#include <algorithm>
#include <array>
#include <string>

#include "powerscheme/kelvo_ext_dll.h"
#include "powerscheme/kelvo_scheme_registry.h"
#include "powersettings/advanced_settings.h"
#include "win/power.h"
#include "win/registry.h"

namespace {

// The methods below test this only against 0 and then return their own 1 or 0, so the number
// itself never reaches their callers.
constexpr win::DWORD kStepFailed = win::ERROR_INVALID_PARAMETER;
constexpr win::DWORD kEnumTextBytes = 1024;

// The text of a read buffer into `capacity` caller's characters: zero-filled, and never past
// them (a longer text is cut and stays terminated).
void CopyTerminated(const CByteArray& bytes, char16_t* out, std::size_t capacity) {
  std::fill_n(out, capacity, u'\0');
  const std::u16string text = win::Utf8ToUtf16(BytesToString(bytes));
  std::copy_n(text.begin(), std::min(text.size(), capacity - 1), out);
}

// A null text turns into an empty string, because building a string view from a null pointer is
// undefined. A null name or description given to WritePwrScheme or SetPwrSchemeName is therefore
// written as an empty text.
std::string WideToUtf8(const char16_t* text) {
  if (text == nullptr) return {};
  return win::Utf16ToUtf8(std::u16string_view(text));
}

// Each step builds a fresh view of the scheme; 0, or 87 when any subgroup failed (what was
// read or written by the others stays).
win::DWORD ReadSchemePolicy(const CGuid& scheme, win::POWER_POLICY& policy) {
  CAdvancedSettings settings;
  settings.SetScheme(scheme);
  bool ok = settings.GetDisplay().ReadSchemePolicy(policy);
  // The call stands before "&& ok" so that it runs even after an earlier failure. With the
  // operands swapped, the first failing subgroup would keep the remaining ones from being read.
  ok = settings.GetHardDisk().ReadSchemePolicy(policy) && ok;
  ok = settings.GetSleep().ReadSchemePolicyAC(policy) && ok;
  ok = settings.GetSleep().ReadSchemePolicyDC(policy) && ok;
  ok = settings.GetProcessor().ReadSchemePolicy(policy) && ok;
  return ok ? 0 : kStepFailed;
}

// This only stores the values in the scheme. Windows takes changes to the active scheme into use
// when that scheme is set active again, which is why SetActivePwrScheme calls this first and
// activates afterwards.
win::DWORD WriteSchemePolicy(const CGuid& scheme, const win::POWER_POLICY& policy) {
  CAdvancedSettings settings;
  settings.SetScheme(scheme);
  bool ok = settings.GetDisplay().WriteSchemePolicy(policy);
  ok = settings.GetHardDisk().WriteSchemePolicy(policy) && ok;
  ok = settings.GetSleep().WriteSchemePolicyAC(policy) && ok;
  ok = settings.GetSleep().WriteSchemePolicyDC(policy) && ok;
  ok = settings.GetProcessor().WriteSchemePolicy(policy) && ok;
  return ok ? 0 : kStepFailed;
}

// Fills the button and lid actions, then the battery part, then the password flag. The record is
// changed in place, so on failure it may hold the parts that were read before.
win::DWORD ReadGlobalPolicy(const CGuid& scheme, win::GLOBAL_POWER_POLICY& global) {
  // Only on battery (0) are the DC values read; an unknown power source reads AC.
  win::SYSTEM_POWER_STATUS status{};
  status.ACLineStatus = win::AC_LINE_UNKNOWN;
  if (win::GetSystemPowerStatus(&status) == win::FALSE) status.ACLineStatus = win::AC_LINE_UNKNOWN;
  const bool ac = status.ACLineStatus != win::AC_LINE_OFFLINE;

  CAdvancedSettings settings;
  settings.SetScheme(scheme);
  CPowerButtonAndLid& buttons = settings.GetPowerButtonAndLid();
  // One reading of the power source decides for the buttons, the lid and the console lock alike,
  // so they cannot come from different sources within a call. The battery part is read without
  // this choice.
  auto item = [ac](CIndexPowerSetting& setting) {
    return ac ? setting.GetACItem() : setting.GetDCItem();
  };
  bool ok = FillButtonActions(item(buttons.powerButton), item(buttons.sleepButton),
                              item(buttons.lidClose), global);
  ok = settings.GetBattery().ReadGlobalPolicy(global) && ok;

  CIndexItem* lock = item(settings.GetAdditional().consoleLock);
  // Without a valid lock item the function leaves before touching the flags, and the caller's
  // EnablePasswordLogon bit stays as it was.
  if (!lock->IsValid()) return kStepFailed;
  // The bit is cleared first so that one left in the caller's record cannot survive a lock value
  // of 0. The other flags are kept.
  global.user.GlobalFlags &= ~win::EnablePasswordLogon;
  if (lock->GetValue() != 0) global.user.GlobalFlags |= win::EnablePasswordLogon;
  return ok ? 0 : kStepFailed;
}

// Gives g_NoSchemeGuid for an id the table does not hold. Callers must test for it before using
// the GUID, and they differ in their answer: most fail, while SetActivePwrScheme falls back to the
// active scheme.
CGuid SchemeOfId(win::DWORD id) {
  return CPowerSchemeTable::Instance().GuidFromId(id);
}

}  // namespace

// Opens the product's own record of the scheme, not the key Windows keeps for it. The caller owns
// the returned key and has to close it; null means an unknown id or a failed open.
win::HKEY CKelvoExtDllPmpiForVista::OpenSchemeKey(win::DWORD id, win::DWORD access) {
  const CGuid scheme = SchemeOfId(id);
  if (scheme == g_NoSchemeGuid) return nullptr;
  const std::string path =
      std::string(kKelvoPowerSchemesKey).append("\\").append(scheme.ToString());
  win::HKEY key = nullptr;
  if (win::RegOpenKeyEx(win::HKEY_LOCAL_MACHINE, path.c_str(), 0, access, &key) !=
      static_cast<win::LSTATUS>(win::ERROR_SUCCESS)) {
    return nullptr;
  }
  return key;
}

// The results turn round here: the helpers report success as 0, while the public methods report it
// as 1. The same flip ends most methods below.
win::DWORD CKelvoExtDllPmpiForVista::ReadGlobalPwrPolicy(win::GLOBAL_POWER_POLICY* global) {
  if (global == nullptr) return 0;
  CGuid active;
  if (GetActiveScheme(active) != 0) return 0;
  return ReadGlobalPolicy(active, *global) == 0 ? 1 : 0;
}

// The record is written into the settings shared by all schemes, not into the active one alone. A
// result of 0 means that at least one part failed; other parts may still have been written.
win::DWORD CKelvoExtDllPmpiForVista::WriteGlobalPwrPolicy(const win::GLOBAL_POWER_POLICY* global) {
  if (global == nullptr) return 0;
  CGlobalPowerSettings settings(*global);
  return settings.Write() ? 1 : 0;
}

// An active scheme without a record still counts as success, and *id then becomes kNoSchemeId. A
// null id merely asks whether the active scheme can be read.
win::DWORD CKelvoExtDllPmpiForVista::GetActivePwrScheme(win::DWORD* id) {
  CGuid active;
  if (GetActiveScheme(active) != 0) return 0;
  if (id != nullptr) *id = CPowerSchemeTable::Instance().IdFromGuid(active);
  return 1;
}

win::DWORD CKelvoExtDllPmpiForVista::SetActiveSchemeGuid(CGuid scheme) {
  // The parameter is a copy, so it can double as the output here: g_NoSchemeGuid is replaced by
  // the active scheme, which is then set active again. For a real GUID the short circuit skips
  // that query.
  if (scheme == g_NoSchemeGuid && GetActiveScheme(scheme) != 0) return 0;
  return SetActiveScheme(scheme) == 0 ? 1 : 0;
}

// The global record is ignored. An unknown id means the active scheme, so a policy passed with it
// is written into that scheme. If the policy write fails, the scheme is not activated, though the
// values already stored remain.
win::DWORD CKelvoExtDllPmpiForVista::SetActivePwrScheme(win::DWORD id,
                                                        const win::GLOBAL_POWER_POLICY*,
                                                        const win::POWER_POLICY* policy) {
  CGuid scheme = SchemeOfId(id);
  if (scheme == g_NoSchemeGuid && GetActiveScheme(scheme) != 0) return 0;
  if (policy != nullptr && WriteSchemePolicy(scheme, *policy) != 0) return 0;
  return SetActiveScheme(scheme) == 0 ? 1 : 0;
}

win::DWORD CKelvoExtDllPmpiForVista::ReadPwrScheme(win::DWORD id, win::POWER_POLICY* policy) {
  if (policy == nullptr) return 0;
  const CGuid scheme = SchemeOfId(id);
  if (scheme == g_NoSchemeGuid) return 0;
  return ReadSchemePolicy(scheme, *policy) == 0 ? 1 : 0;
}

// The scheme policy is read first, so a failure there leaves *global untouched. If the global part
// fails instead, *policy has already been filled.
win::DWORD CKelvoExtDllPmpiForVista::GetCurrentPowerPolicies(win::GLOBAL_POWER_POLICY* global,
                                                             win::POWER_POLICY* policy) {
  if (global == nullptr || policy == nullptr) return 0;
  CGuid active;
  if (GetActiveScheme(active) != 0) return 0;
  if (ReadSchemePolicy(active, *policy) != 0) return 0;
  return ReadGlobalPolicy(active, *global) == 0 ? 1 : 0;
}

// *id is both input and output. A known id has its scheme overwritten in place; an unknown one
// leads to a new scheme, whose id is chosen here and not taken from the caller. With only 10 and
// 11 in use, passing 500 creates a scheme and sets *id to 12.
win::DWORD CKelvoExtDllPmpiForVista::WritePwrScheme(win::DWORD* id, const char16_t* name,
                                                    const char16_t* description,
                                                    const win::POWER_POLICY* policy) {
  if (id == nullptr || policy == nullptr) return 0;
  const CPowerSchemeTable& table = CPowerSchemeTable::Instance();
  CGuid scheme = table.GuidFromId(*id);
  if (scheme == g_NoSchemeGuid) {
    // A new scheme: a copy of Balanced under the lowest free id.
    CGuid copy;
    if (DuplicateScheme(CGuid(win::GUID_TYPICAL_POWER_SAVINGS), copy) != 0) return 0;
    // Without a stored id the copy could not be reached through this interface, so it is deleted
    // again.
    if (table.NewId(copy) == kNoSchemeId) {
      DeleteScheme(copy);
      return 0;
    }
    scheme = copy;
    *id = table.IdFromGuid(scheme);
  }
  // Nothing is undone from here on: if this or a later write fails, the result is 0 but a newly
  // made scheme, its record and the new *id remain.
  if (WriteSchemePolicy(scheme, *policy) != 0) return 0;
  // Both texts are attempted before either result is examined, so a failed name does not hold back
  // the description.
  const win::DWORD okName = WriteFriendlyName(scheme, StringToBytes(WideToUtf8(name)));
  const win::DWORD okDescription = WriteDescription(scheme, StringToBytes(WideToUtf8(description)));
  return okName == 0 && okDescription == 0 ? 1 : 0;
}

win::DWORD CKelvoExtDllPmpiForVista::EnumPwrSchemes(PwrSchemesEnumProc callback,
                                                    win::DWORD context) {
  if (callback == nullptr) return 0;
  const CPowerSchemeTable& table = CPowerSchemeTable::Instance();
  for (win::DWORD index = 0;; ++index) {
    CByteArray buffer;
    if (EnumerateSchemes(index, buffer) != 0) return 1;
    CGuid scheme;
    std::copy_n(buffer.begin(), sizeof(win::GUID), reinterpret_cast<win::BYTE*>(&scheme.value()));
    const win::DWORD id = table.IdFromGuid(scheme);
    if (id == kNoSchemeId) continue;
    CByteArray name;
    CByteArray description;
    win::POWER_POLICY policy{};
    if (ReadFriendlyName(scheme, g_NoneGuid, g_NoneGuid, name) != 0 ||
        ReadDescription(scheme, description) != 0 || ReadSchemePolicy(scheme, policy) != 0) {
      return 0;
    }
    // The callback is told the buffers' size and may read all of it.
    std::array<char16_t, kEnumTextBytes / sizeof(char16_t)> nameText;
    std::array<char16_t, kEnumTextBytes / sizeof(char16_t)> descriptionText;
    CopyTerminated(name, nameText.data(), nameText.size());
    CopyTerminated(description, descriptionText.data(), descriptionText.size());
    if (callback(id, kEnumTextBytes, nameText.data(), kEnumTextBytes, descriptionText.data(),
                 &policy, context) == 0) {
      return 1;
    }
  }
}

// Only the Windows scheme is deleted here. The product's record is dropped by the next table
// look-up, which finds that its scheme no longer exists.
win::DWORD CKelvoExtDllPmpiForVista::DeletePwrScheme(win::DWORD id) {
  const CGuid scheme = SchemeOfId(id);
  if (scheme == g_NoSchemeGuid) return 0;
  return DeleteScheme(scheme) == 0 ? 1 : 0;
}

win::DWORD CKelvoExtDllPmpiForVista::ReadProcessorPwrScheme(
    win::DWORD id, win::MACHINE_PROCESSOR_POWER_POLICY* policy) {
  // Id 1 only asks whether the processor settings can be shown.
  if (id == 1) {
    CProcessor probe;
    CGuid active;
    if (GetActiveScheme(active) == 0) probe.SetScheme(active);
    return probe.IsAvailable() ? 1 : 0;
  }
  if (policy == nullptr) return 0;
  const CGuid scheme = SchemeOfId(id);
  if (scheme == g_NoSchemeGuid) return 0;
  CProcessor processor;
  processor.SetScheme(scheme);
  return processor.ReadProcessorPolicy(*policy) ? 1 : 0;
}

// Id 1 has no special meaning when writing; it is looked up like any other. The scheme is not
// activated afterwards.
win::DWORD CKelvoExtDllPmpiForVista::WriteProcessorPwrScheme(
    win::DWORD id, const win::MACHINE_PROCESSOR_POWER_POLICY* policy) {
  if (policy == nullptr) return 0;
  const CGuid scheme = SchemeOfId(id);
  if (scheme == g_NoSchemeGuid) return 0;
  CProcessor processor;
  processor.SetScheme(scheme);
  return processor.WriteProcessorPolicy(*policy) ? 1 : 0;
}

win::DWORD CKelvoExtDllPmpiForVista::GetPwrSchemeName(win::DWORD id, char16_t* out,
                                                      win::DWORD capacity) {
  if (out == nullptr || capacity == 0) return 0;
  const CGuid scheme = SchemeOfId(id);
  if (scheme == g_NoSchemeGuid) return 0;
  CByteArray name;
  if (ReadFriendlyName(scheme, g_NoneGuid, g_NoneGuid, name) != 0) return 0;
  CopyTerminated(name, out, capacity);
  return 1;
}

win::DWORD CKelvoExtDllPmpiForVista::SetPwrSchemeName(win::DWORD id, const char16_t* name) {
  const CGuid scheme = SchemeOfId(id);
  if (scheme == g_NoSchemeGuid) return 0;
  return WriteFriendlyName(scheme, StringToBytes(WideToUtf8(name))) == 0 ? 1 : 0;
}
