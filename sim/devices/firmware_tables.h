// The machine's raw firmware tables: the SMBIOS table behind GetSystemFirmwareTable('RSMB').
// A profile describes it in [smbios] (the BIOS vendor and version texts and the brand number the
// maker keeps in bits 48 to 63 of the BIOS characteristics); a test can hand it any bytes.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "win/types.h"

namespace sim {

class Machine;
class Ini;

struct SmbiosIdentity {
  std::string biosVendor = "Orlamoor";
  std::string biosVersion = "N1ET48WW (1.25)";
  win::WORD brand = 0;
};

class FirmwareTables {
 public:
  explicit FirmwareTables(Machine& machine) : machine_(machine) {}

  // The raw table (8-byte header, then the structures); nullopt: the machine has none.
  std::optional<std::vector<win::BYTE>> RawSmbios() const;
  void SetIdentity(const SmbiosIdentity& identity);
  std::optional<SmbiosIdentity> Identity() const;
  // Any bytes, as they are (a damaged table for a test).
  void SetRawSmbios(std::vector<win::BYTE> raw);
  void ClearSmbios();

  // Profile: [smbios] with bios_vendor, bios_version and brand.
  bool LoadIni(const Ini& ini, std::string& error);
  void SaveIni(Ini& ini) const;

  // The raw table of an identity: the BIOS structure (type 0), a system structure (type 1) and
  // the end structure (type 127).
  static std::vector<win::BYTE> BuildRaw(const SmbiosIdentity& identity);

 private:
  Machine& machine_;
  mutable std::mutex mu_;
  std::optional<SmbiosIdentity> identity_;
  std::optional<std::vector<win::BYTE>> raw_;
};

}  // namespace sim
