// Scenario commands of the power schemes: switching and changing schemes as the user's control
// panel does, the store as "powercfg /q" shows it, and expectations on a setting's index.
#include "sim/power/power_schemes.h"
#include "tools/simulator.h"

namespace tools {

namespace {

constexpr const char* kSchemeUsage =
    "usage: power scheme active SCHEME | power set SCHEME SUBGROUP SETTING ac|dc VALUE "
    "(names or GUIDs) | power cut [DURATION]";

// A setting's index: a 32-bit number, decimal or 0x-hexadecimal.
bool ParseIndex(const std::string& text, DWORD& out) {
  unsigned long long v = 0;
  if (!Simulator::ParseNumber(text, v)) return false;
  out = static_cast<DWORD>(v);
  return true;
}

}  // namespace

// Resolves three consecutive words, starting at a[first], to a scheme, a subgroup and a setting.
// The caller must have checked that all three words are there. The outputs are written only after
// all three lookups succeed, so a failure leaves the caller's GUIDs as they were.
bool Simulator::FindSetting(Args a, std::size_t first, win::GUID& scheme, win::GUID& subgroup,
                            win::GUID& setting) {
  auto& store = machine_->Area<sim::PowerSchemes>();
  const auto s = store.FindScheme(a[first]);
  if (!s) return Bad("no power scheme '" + a[first] + "'");
  const auto g = store.FindSubgroup(a[first + 1]);
  if (!g) return Bad("no power-setting subgroup '" + a[first + 1] + "'");
  // The setting is looked up inside the subgroup just found, so the subgroup has to be resolved
  // first.
  const auto t = store.FindSetting(*g, a[first + 2]);
  if (!t) return Bad("no power setting '" + a[first + 2] + "' in that subgroup");
  scheme = *s;
  subgroup = *g;
  setting = *t;
  return true;
}

bool Simulator::CmdPowerScheme(Args a) {
  // "power cut" gets its whole word list handed on, "cut" included, before the scheme store is
  // touched.
  if (!a.empty() && a[0] == "cut") return CmdPowerCut(a);
  auto& store = machine_->Area<sim::PowerSchemes>();
  if (a.size() == 3 && a[0] == "scheme" && a[1] == "active") {
    const auto scheme = store.FindScheme(a[2]);
    if (!scheme) return Bad("no power scheme '" + a[2] + "'");
    const DWORD status = store.SetActive(&*scheme);
    if (status != 0)
      return Bad("power scheme active: refused with error " + std::to_string(status));
    machine_->Settle();
    return true;
  }
  // In "power set S G T ac 30", a[1] to a[3] name the setting, a[4] is the power source and a[5]
  // the value, six words in all.
  if (a.size() == 6 && a[0] == "set" && (a[4] == "ac" || a[4] == "dc")) {
    win::GUID scheme, subgroup, setting;
    if (!FindSetting(a, 1, scheme, subgroup, setting)) return false;
    DWORD value = 0;
    if (!ParseIndex(a[5], value)) return Bad("power set: bad value '" + a[5] + "'");
    const DWORD status = store.WriteIndex(a[4] == "ac", &scheme, &subgroup, &setting, value);
    if (status != 0) return Bad("power set: refused with error " + std::to_string(status));
    // The control panel applies what it wrote: a change of the active scheme takes effect.
    win::GUID active;
    // A write to a scheme that is not the active one stays in the store. Activating the active
    // scheme again is what applies the new index.
    if (store.GetActive(active) == 0 && active == scheme) store.SetActive(&active);
    machine_->Settle();
    return true;
  }
  return Bad(kSchemeUsage);
}

// The word "schemes" is a[0], so one word means every scheme, which Dump takes as a null pointer.
bool Simulator::DumpSchemes(Args a) {
  auto& store = machine_->Area<sim::PowerSchemes>();
  if (a.size() == 1) {
    const std::string text = store.Dump(nullptr);
    Note(text.empty() ? "(no power schemes)" : text);
    return true;
  }
  if (a.size() != 2) return Bad("usage: dump schemes [SCHEME]");
  const auto scheme = store.FindScheme(a[1]);
  if (!scheme) return Bad("no power scheme '" + a[1] + "'");
  Note(store.Dump(&*scheme));
  return true;
}

bool Simulator::ExpectScheme(Args a) {
  // expect scheme SCHEME SUBGROUP SETTING ac|dc VALUE
  if (a.size() != 6 || (a[4] != "ac" && a[4] != "dc")) {
    return Bad("usage: expect scheme SCHEME SUBGROUP SETTING ac|dc VALUE");
  }
  // Words that name nothing are reported through Bad, as a malformed command. Fail is kept for a
  // setting that exists but cannot be read or has another index.
  win::GUID scheme, subgroup, setting;
  if (!FindSetting(a, 1, scheme, subgroup, setting)) return false;
  DWORD want = 0;
  if (!ParseIndex(a[5], want)) return Bad("expect scheme: bad value '" + a[5] + "'");
  DWORD have = 0;
  const DWORD status = machine_->Area<sim::PowerSchemes>().ReadIndex(a[4] == "ac", &scheme,
                                                                     &subgroup, &setting, have);
  if (status != 0) return Fail("the setting cannot be read (error " + std::to_string(status) + ")");
  // The indexes are compared as numbers, so an expected 0x1E matches a stored 30. The message
  // shows the stored index in decimal and the expected one as the scenario wrote it.
  if (have != want) {
    return Fail(a[4] + " index of " + a[3] + " is " + std::to_string(have) + ", not " + a[5]);
  }
  return true;
}

}  // namespace tools
