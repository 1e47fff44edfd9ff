#include "engine/suspend_lid_record.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "engine/quivel_config.h"
#include "engine/state_record.h"
#include "powersettings/advanced_settings.h"

namespace {

struct Entry {
  CGuid scheme;
  bool ac = true;
  win::DWORD value = 0;
};

std::string Text(const Entry& e) {
  return e.scheme.ToString() + (e.ac ? " AC " : " DC ") + std::to_string(e.value);
}

bool Parse(const std::string& text, Entry& out) {
  std::istringstream in(text);
  std::string guid, line, value, rest;
  if (!(in >> guid >> line >> value) || (in >> rest)) return false;
  if (line != "AC" && line != "DC") return false;
  if (value.empty() || value.size() > 9 ||
      value.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  win::GUID parsed{};
  if (!win::GuidFromString(guid, parsed)) return false;
  out.scheme = CGuid(parsed);
  out.ac = line == "AC";
  out.value = static_cast<win::DWORD>(std::strtoul(value.c_str(), nullptr, 10));
  return true;
}

// The entries that read as entries; `unread` counts the others.
std::vector<Entry> Load(std::size_t* unread = nullptr) {
  std::vector<Entry> entries;
  std::size_t others = 0;
  for (const std::string& text : LoadStateList(kSuspendLidActionValue)) {
    Entry e;
    if (Parse(text, e)) {
      entries.push_back(e);
    } else {
      ++others;
    }
  }
  if (unread != nullptr) *unread = others;
  return entries;
}

void Save(const std::vector<Entry>& entries) {
  std::vector<std::string> texts;
  for (const Entry& e : entries) texts.push_back(Text(e));
  SaveStateList(kSuspendLidActionValue, texts);
}

bool Same(const Entry& a, const Entry& b) {
  return a.scheme == b.scheme && a.ac == b.ac;
}

}  // namespace

void RecordSuspendLidAction(win::DWORD value) {
  CAdvancedSettings settings;
  settings.SetSchemeToActive();
  if (settings.scheme() == CGuid()) return;  // no active scheme to write either
  CLidCloseActionPowerSetting& lid = settings.GetPowerButtonAndLid().lidClose;
  std::vector<Entry> entries = Load();
  const std::size_t before = entries.size();
  for (const bool ac : {true, false}) {
    CIndexItem* item = ac ? lid.GetACItem() : lid.GetDCItem();
    if (item->GetValue() == value) continue;
    const Entry e{settings.scheme(), ac, value};
    if (std::none_of(entries.begin(), entries.end(), [&](const Entry& x) { return Same(x, e); })) {
      entries.push_back(e);
    }
  }
  if (entries.size() != before) Save(entries);
}

void RestoreSuspendLidAction(win::DWORD restore) {
  std::size_t unread = 0;
  const std::vector<Entry> entries = Load(&unread);
  if (entries.empty() && unread == 0) return;
  std::vector<Entry> failed;
  bool written = false;
  for (const Entry& e : entries) {
    CAdvancedSettings settings;
    settings.SetScheme(e.scheme);
    CLidCloseActionPowerSetting& lid = settings.GetPowerButtonAndLid().lidClose;
    CIndexItem* item = e.ac ? lid.GetACItem() : lid.GetDCItem();
    // Anything else is the user's choice since (or the scheme is gone).
    if (!item->IsValid() || item->GetValue() != e.value) continue;
    if (e.ac ? lid.WriteACByValue(restore) : lid.WriteDCByValue(restore)) {
      written = true;
    } else {
      LogLidActionNotWritten(e.ac);
      failed.push_back(e);
    }
  }
  Save(failed);
  if (!written) return;
  CAdvancedSettings active;
  active.SetSchemeToActive();
  active.Activate();
}

void ForgetSuspendLidAction(const CGuid& scheme) {
  std::vector<Entry> entries = Load();
  const std::size_t before = entries.size();
  if (scheme == g_NoneGuid) {
    entries.clear();
  } else {
    std::erase_if(entries, [&](const Entry& e) { return e.scheme == scheme; });
  }
  if (entries.size() != before) Save(entries);
}
