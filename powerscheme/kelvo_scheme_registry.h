// The product's own records of the power schemes it manages: one key per scheme under
// "SOFTWARE\Varnel\KELVOV\PowerSchemes", named by the scheme's GUID, holding its scheme id and
// the product's extra settings. The id table between ids and GUIDs is built afresh from the
// registry at every look-up; nothing is cached between calls.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "powerscheme/kelvo_ext_dll.h"
#include "win/types.h"

inline constexpr const char* kKelvoPowerSchemesKey = "SOFTWARE\\Varnel\\KELVOV\\PowerSchemes";
inline constexpr const char* kWindowsPowerSchemesKey =
    "SYSTEM\\CurrentControlSet\\Control\\Power\\User\\PowerSchemes";
// The id of no scheme; ids the service hands out start at kFirstSchemeId.
inline constexpr win::DWORD kNoSchemeId = 0xFFFFFFFF;
inline constexpr win::DWORD kFirstSchemeId = 10;

// An owning array of GUIDs.
class CGuidArray {
 public:
  CGuidArray() = default;
  virtual ~CGuidArray() = default;
  CGuidArray(const CGuidArray&) = delete;
  CGuidArray& operator=(const CGuidArray&) = delete;

  void Add(const CGuid& guid) { items_.push_back(std::make_unique<CGuid>(guid)); }
  std::size_t GetCount() const { return items_.size(); }
  const CGuid& GetAt(std::size_t index) const { return *items_[index]; }

 private:
  std::vector<std::unique_ptr<CGuid>> items_;
};

class CRegistryOfVista {
 public:
  CRegistryOfVista() = default;
  virtual ~CRegistryOfVista() = default;
  CRegistryOfVista(const CRegistryOfVista&) = delete;
  CRegistryOfVista& operator=(const CRegistryOfVista&) = delete;

  static CRegistryOfVista& Instance();

  // Appends the GUID of every record whose Windows scheme still exists; the records of schemes
  // that are gone are deleted, once every record has been visited.
  void EnumerateRecords(CGuidArray& out) const;
  // The record's "SchemeID"; kNoSchemeId when there is no record or no such REG_DWORD value.
  win::DWORD GetSchemeID(const CGuid& scheme) const;
  // Creates the record when needed and stores its id; true when the value was written.
  bool SetSchemeID(const CGuid& scheme, win::DWORD id) const;
  // Windows keeps a scheme of this GUID.
  bool SystemSchemeExists(const CGuid& scheme) const;
  // Deletes a record without subkeys of its own.
  bool DeleteRecord(const CGuid& scheme) const;
  std::string GetInstallPath() const;

 private:
  bool DeleteRecordNamed(const std::string& name) const;
};

class CPowerSchemeTable {
 public:
  CPowerSchemeTable() = default;
  virtual ~CPowerSchemeTable() = default;
  CPowerSchemeTable(const CPowerSchemeTable&) = delete;
  CPowerSchemeTable& operator=(const CPowerSchemeTable&) = delete;

  static CPowerSchemeTable& Instance();

  // The scheme of an id; g_NoSchemeGuid when no record holds it.
  CGuid GuidFromId(win::DWORD id) const;
  // The id of a scheme; kNoSchemeId when it has no record (or a record without an id).
  win::DWORD IdFromGuid(const CGuid& scheme) const;
  // Gives the scheme the lowest free id from kFirstSchemeId on; that id, or kNoSchemeId when
  // it cannot be stored.
  win::DWORD NewId(const CGuid& scheme) const;
};
