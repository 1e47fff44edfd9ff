/*
 * Supplies the SMBIOS table that programs read through GetSystemFirmwareTable. The table is either
 * a block of raw bytes set directly or one built on each read from a small identity of vendor,
 * version and brand. Raw bytes take precedence while they are set, and setting an identity
 * discards them. Both live under one mutex, and readers receive copies.
 */
#include "sim/devices/firmware_tables.h"

#include <algorithm>
#include <cstring>

#include "sim/kernel/faults.h"
#include "sim/kernel/machine.h"
#include "sim/profiles/ini.h"
#include "win/error.h"
#include "win/firmware_table.h"

namespace sim {

namespace {

// Writes the string set that follows an SMBIOS structure: each text with its terminator, then one
// more zero. {"A", "B"} gives 41 00 42 00 00; an empty set still needs two zeros. Structures refer
// to these texts by position, counting from 1.
void AppendStrings(std::vector<win::BYTE>& out, const std::vector<std::string>& texts) {
  for (const std::string& text : texts) {
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
  }
  if (texts.empty()) out.push_back(0);
  out.push_back(0);
}

}  // namespace

// With vendor "AB" and version "1" the structures take 24+6, 27+4 and 4+2 bytes, so the table is
// 67 bytes long and the result 75 with its 8-byte header.
std::vector<win::BYTE> FirmwareTables::BuildRaw(const SmbiosIdentity& identity) {
  std::vector<win::BYTE> table;
  // Type 0, BIOS information: vendor (string 1), version (string 2), characteristics at 10.
  std::vector<win::BYTE> bios(0x18, 0);
  bios[0] = 0;
  bios[1] = 0x18;
  bios[4] = 1;
  bios[5] = 2;
  bios[9] = 0x3F;
  // The brand fills the top 16 bits, which little-endian storage puts at offsets 16 and 17 of the
  // structure: 0x1234 is stored as 34 12. The cast must come before the shift, since a WORD would
  // be promoted to an int too narrow for 48 bits.
  const win::ULONGLONG characteristics =
      (static_cast<win::ULONGLONG>(identity.brand) << 48) | 0x000000000B8B9880ull;
  std::memcpy(&bios[10], &characteristics, sizeof characteristics);
  table.insert(table.end(), bios.begin(), bios.end());
  AppendStrings(table, {identity.biosVendor, identity.biosVersion});
  // Type 1, system information: manufacturer only.
  std::vector<win::BYTE> system(0x1B, 0);
  system[0] = 1;
  system[1] = 0x1B;
  // Handle 1; the BIOS structure has handle 0 and the end marker 2, so each is distinct.
  system[2] = 1;
  system[4] = 1;
  table.insert(table.end(), system.begin(), system.end());
  AppendStrings(table, {identity.biosVendor});
  // Type 127, end of table.
  table.insert(table.end(), {127, 4, 2, 0});
  AppendStrings(table, {});

  // The header: calling method, SMBIOS 3.4, DMI revision, then the table's length.
  const auto length = static_cast<win::DWORD>(table.size());
  std::vector<win::BYTE> raw;
  raw.reserve(8 + table.size());
  for (const win::BYTE b : {0, 3, 4, 0}) raw.push_back(b);
  // The length is stored low byte first and does not count the header.
  for (int shift = 0; shift < 32; shift += 8)
    raw.push_back(static_cast<win::BYTE>(length >> shift));
  for (const win::BYTE b : table) raw.push_back(b);
  return raw;
}

std::optional<std::vector<win::BYTE>> FirmwareTables::RawSmbios() const {
  std::lock_guard lock(mu_);
  if (raw_) return raw_;
  if (identity_) return BuildRaw(*identity_);
  return std::nullopt;
}

void FirmwareTables::SetIdentity(const SmbiosIdentity& identity) {
  std::lock_guard lock(mu_);
  identity_ = identity;
  raw_.reset();
}

std::optional<SmbiosIdentity> FirmwareTables::Identity() const {
  std::lock_guard lock(mu_);
  return identity_;
}

void FirmwareTables::SetRawSmbios(std::vector<win::BYTE> raw) {
  std::lock_guard lock(mu_);
  // The identity stays as it was, so Identity and SaveIni still report it while RawSmbios returns
  // these bytes.
  raw_ = std::move(raw);
}

void FirmwareTables::ClearSmbios() {
  std::lock_guard lock(mu_);
  identity_.reset();
  raw_.reset();
}

bool FirmwareTables::LoadIni(const Ini& ini, std::string& error) {
  const IniSection* section = ini.Find("smbios");
  // Without the section, the current tables are left as they are.
  if (section == nullptr) return true;
  SmbiosIdentity identity;
  for (const IniEntry& entry : section->entries) {
    if (IEquals(entry.key, "bios_vendor")) {
      identity.biosVendor = entry.value;
    } else if (IEquals(entry.key, "bios_version")) {
      identity.biosVersion = entry.value;
    } else if (IEquals(entry.key, "brand")) {
      unsigned long long value = 0;
      if (!IniUnsigned(ini, entry, 0xFFFF, value, error)) return false;
      identity.brand = static_cast<win::WORD>(value);
    } else {
      error = IniError(
          ini, entry.line,
          "unknown key '" + entry.key + "' in [smbios] (bios_vendor, bios_version, brand)");
      return false;
    }
  }
  // Reached only when all entries were valid, so a bad section changes nothing. Keys left out keep
  // the defaults of SmbiosIdentity.
  SetIdentity(identity);
  return true;
}

void FirmwareTables::SaveIni(Ini& ini) const {
  // Identity takes the lock itself and returns a copy, so the mutex must not be held here.
  const auto identity = Identity();
  if (!identity) return;
  IniSection& section = ini.Add("smbios");
  section.Set("bios_vendor", identity->biosVendor);
  section.Set("bios_version", identity->biosVersion);
  section.Set("brand", std::to_string(identity->brand));
}

}  // namespace sim

namespace win {

UINT GetSystemFirmwareTable(DWORD provider, DWORD tableId, void* buffer, DWORD size) {
  if (auto fault = sim::Fault("GetSystemFirmwareTable")) {
    SetLastError(*fault);
    return 0;
  }
  if (provider != FIRMWARE_PROVIDER_RSMB) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return 0;
  }
  // This is a private copy, so the size reported and the bytes copied below belong to the same
  // table.
  const auto raw = sim::Machine::Current().Area<sim::FirmwareTables>().RawSmbios();
  if (!raw || tableId != 0) {
    SetLastError(ERROR_NOT_FOUND);
    return 0;
  }
  const auto needed = static_cast<UINT>(raw->size());
  // A null buffer is a size query whatever size says. The needed size is returned here as on
  // success, so callers must compare it with their own: a 75-byte table and a size of 74 return 75
  // with nothing copied.
  if (buffer == nullptr || size < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return needed;
  }
  std::memcpy(buffer, raw->data(), raw->size());
  SetLastError(ERROR_SUCCESS);
  return needed;
}

}  // namespace win
