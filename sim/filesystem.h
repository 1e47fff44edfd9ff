// The machine's files (control side). Paths are Windows paths ("C:\Program Files\Varnel").
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace sim {

class Machine;
class Ini;

class FileSystem {
 public:
  explicit FileSystem(Machine& machine);
  ~FileSystem();

  bool Exists(const std::string& path) const;
  bool IsDirectory(const std::string& path) const;
  // Creates the parent folders as needed.
  bool WriteFile(const std::string& path, const std::string& bytes);
  std::optional<std::string> ReadFile(const std::string& path) const;
  bool CreateDirectories(const std::string& path);
  bool Remove(const std::string& path);

  bool LoadIni(const Ini&, std::string&) { return true; }
  void SaveIni(Ini&) const {}

 private:
  Machine& machine_;
};

}  // namespace sim
