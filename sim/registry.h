// The machine's registry (control side). Paths are physical and absolute, with the root spelled
// out or abbreviated: "HKEY_LOCAL_MACHINE\SOFTWARE\Wow6432Node\Varnel" or "HKLM\...".
// No view redirection happens here; win/registry.h applies the views.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "win/types.h"

namespace sim {

class Machine;
class Ini;

struct RegValue {
  win::DWORD type = 0;
  std::vector<win::BYTE> data;
};

class Registry {
 public:
  explicit Registry(Machine& machine);
  ~Registry();

  bool CreateKey(const std::string& path);
  bool KeyExists(const std::string& path) const;
  bool DeleteKeyTree(const std::string& path);
  std::vector<std::string> SubKeys(const std::string& path) const;
  std::vector<std::string> ValueNames(const std::string& path) const;

  // Setting a value creates the key when missing.
  bool SetValue(const std::string& path, const std::string& name, const RegValue& value);
  bool SetDword(const std::string& path, const std::string& name, win::DWORD value);
  // REG_SZ (or REG_EXPAND_SZ) stored as UTF-16LE with its terminator.
  bool SetString(const std::string& path, const std::string& name, const std::string& value,
                 win::DWORD type = 1);
  bool DeleteValue(const std::string& path, const std::string& name);
  std::optional<RegValue> GetValue(const std::string& path, const std::string& name) const;
  std::optional<win::DWORD> GetDword(const std::string& path, const std::string& name) const;
  std::optional<std::string> GetString(const std::string& path, const std::string& name) const;

  // Profile: registry.reg in the "reg export" format.
  bool LoadIni(const Ini&, std::string&) { return true; }
  void SaveIni(Ini&) const {}

 private:
  Machine& machine_;
};

}  // namespace sim
