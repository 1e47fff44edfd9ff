#include "powerscheme/kelvo_scheme_registry.h"

#include <unordered_map>

#include "powerscheme/environments_of_file_path.h"
#include "win/process.h"
#include "win/registry.h"
#include "win/sync.h"

namespace {

constexpr win::LSTATUS kOk = static_cast<win::LSTATUS>(win::ERROR_SUCCESS);
// KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE.
constexpr win::DWORD kRecordCreateAccess = 0x2001F;

std::string RecordPath(const CGuid& scheme) {
  return std::string(kKelvoPowerSchemesKey).append("\\").append(scheme.ToString());
}

// The id table as the registry holds it at this moment: later records replace earlier ones
// with the same id.
std::unordered_map<win::DWORD, CGuid> BuildTable() {
  // The 17 is a starting number of hash buckets, not a limit on the schemes.
  std::unordered_map<win::DWORD, CGuid> table(17);
  CGuidArray records;
  const CRegistryOfVista& registry = CRegistryOfVista::Instance();
  registry.EnumerateRecords(records);
  for (std::size_t i = 0; i < records.GetCount(); ++i) {
    const CGuid& scheme = records.GetAt(i);
    // Records without a readable id all share the key kNoSchemeId, so just the last of them stays
    // in the table. IdFromGuid gives kNoSchemeId for each of them, whether it is found or not.
    table.insert_or_assign(registry.GetSchemeID(scheme), scheme);
  }
  return table;
}

}  // namespace

CRegistryOfVista& CRegistryOfVista::Instance() {
  return win::ProcessSingleton<CRegistryOfVista>();
}

void CRegistryOfVista::EnumerateRecords(CGuidArray& out) const {
  win::ScopedKey root;
  // If the root key cannot be opened, the array stays as it was. BuildTable then yields an empty
  // table and every id counts as unknown.
  if (root.Open(win::HKEY_LOCAL_MACHINE, kKelvoPowerSchemesKey, win::KEY_ENUMERATE_SUB_KEYS) !=
      kOk) {
    return;
  }
  // Orphans are deleted after the walk, so that deleting one does not shift the records still
  // to be visited. They go by the name they have: a name that is not a GUID text cannot be
  // found again through the GUID it reads as.
  std::vector<std::string> orphans;
  for (win::DWORD index = 0;; ++index) {
    char name[win::REG_MAX_KEY_NAME + 1] = {};
    // Set anew in each round, because RegEnumKeyEx replaces the buffer size with the length of the
    // name it returned.
    win::DWORD size = sizeof(name);
    if (win::RegEnumKeyEx(root.Get(), index, name, &size, nullptr, nullptr, nullptr, nullptr) !=
        kOk) {
      break;
    }
    const std::string keyName(name, size);
    CGuid scheme;
    scheme.FromString(keyName);
    if (SystemSchemeExists(scheme)) {
      out.Add(scheme);
    } else {
      orphans.push_back(keyName);
    }
  }
  root.Reset();
  for (const std::string& orphan : orphans) DeleteRecordNamed(orphan);
}

win::DWORD CRegistryOfVista::GetSchemeID(const CGuid& scheme) const {
  win::ScopedKey key;
  if (key.Open(win::HKEY_LOCAL_MACHINE, RecordPath(scheme).c_str(), win::KEY_READ) != kOk) {
    return kNoSchemeId;
  }
  win::DWORD value = 0;
  win::DWORD type = 0;
  win::DWORD size = sizeof(value);
  // The size limits the read to four bytes, so a longer value makes the query fail. The type check
  // then rejects a value of another type that happens to fit.
  if (win::RegQueryValueEx(key.Get(), "SchemeID", nullptr, &type,
                           reinterpret_cast<win::BYTE*>(&value), &size) != kOk ||
      type != win::REG_DWORD) {
    return kNoSchemeId;
  }
  return value;
}

bool CRegistryOfVista::SetSchemeID(const CGuid& scheme, win::DWORD id) const {
  win::SECURITY_ATTRIBUTES sa{};
  sa.bInheritHandle = win::TRUE;
  win::HKEY raw = nullptr;
  win::DWORD disposition = 0;
  if (win::RegCreateKeyEx(win::HKEY_LOCAL_MACHINE, RecordPath(scheme).c_str(), 0, nullptr,
                          win::REG_OPTION_NON_VOLATILE, kRecordCreateAccess, &sa, &raw,
                          &disposition) != kOk) {
    return false;
  }
  win::ScopedKey key(raw);
  if (win::RegSetValueEx(key.Get(), "SchemeID", 0, win::REG_DWORD,
                         reinterpret_cast<const win::BYTE*>(&id), sizeof(id)) == kOk) {
    return true;
  }
  // A record made here without its id would stand for no scheme: it goes again. One that was
  // there before belongs to whoever made it and stays as it was.
  key.Reset();
  if (disposition == win::REG_CREATED_NEW_KEY) DeleteRecord(scheme);
  return false;
}

bool CRegistryOfVista::SystemSchemeExists(const CGuid& scheme) const {
  const std::string path =
      std::string(kWindowsPowerSchemesKey).append("\\").append(scheme.ToString());
  win::ScopedKey key;
  return key.Open(win::HKEY_LOCAL_MACHINE, path.c_str(), win::KEY_READ) == kOk;
}

bool CRegistryOfVista::DeleteRecord(const CGuid& scheme) const {
  return DeleteRecordNamed(scheme.ToString());
}

bool CRegistryOfVista::DeleteRecordNamed(const std::string& name) const {
  win::ScopedKey root;
  if (root.Open(win::HKEY_LOCAL_MACHINE, kKelvoPowerSchemesKey, win::KEY_WRITE) != kOk) {
    return false;
  }
  // The view of the open: no view flag either way. A record with subkeys stays.
  return win::RegDeleteKeyEx(root.Get(), name.c_str(), 0, 0) == kOk;
}

std::string CRegistryOfVista::GetInstallPath() const {
  // The leading :: picks the free function; without it the method would call itself.
  return ::GetInstallPath();
}

CPowerSchemeTable& CPowerSchemeTable::Instance() {
  return win::ProcessSingleton<CPowerSchemeTable>();
}

CGuid CPowerSchemeTable::GuidFromId(win::DWORD id) const {
  const auto table = BuildTable();
  const auto found = table.find(id);
  return found != table.end() ? found->second : g_NoSchemeGuid;
}

// The table is keyed by id, so finding a GUID means going through the entries one by one.
win::DWORD CPowerSchemeTable::IdFromGuid(const CGuid& scheme) const {
  for (const auto& [id, guid] : BuildTable()) {
    if (guid == scheme) return id;
  }
  return kNoSchemeId;
}

// The scheme must already exist in Windows, or the next look-up would delete the new record as an
// orphan; WritePwrScheme therefore duplicates the scheme first. Gaps are filled: with 10, 11 and
// 13 taken, the result is 12. Each id tried reads the registry again.
win::DWORD CPowerSchemeTable::NewId(const CGuid& scheme) const {
  win::DWORD id = kFirstSchemeId;
  while (!(GuidFromId(id) == g_NoSchemeGuid)) ++id;
  return CRegistryOfVista::Instance().SetSchemeID(scheme, id) ? id : kNoSchemeId;
}
