// The folders the service uses: its install folder, the machine-wide output folder (the log)
// and the account's local data folder. Read once per process; folders the service creates are
// opened to the local Users group so that programs in the user's account can use them.
#pragma once

#include <string>

inline constexpr const char* kQuivelPathKey = "SOFTWARE\\Varnel\\Quivel\\Path";
inline constexpr const char* kQuivelProductFolder = "Varnel\\Quivel";

class CEnvironmentsOfFilePath {
 public:
  CEnvironmentsOfFilePath();
  virtual ~CEnvironmentsOfFilePath() = default;
  CEnvironmentsOfFilePath(const CEnvironmentsOfFilePath&) = delete;
  CEnvironmentsOfFilePath& operator=(const CEnvironmentsOfFilePath&) = delete;

  static CEnvironmentsOfFilePath& Instance();

  std::string installFolder() const { return installFolder_; }
  std::string outputFolder() const { return outputFolder_; }
  std::string localDataFolder() const { return localDataFolder_; }

 private:
  std::string installFolder_;
  std::string outputFolder_;
  std::string localDataFolder_;
};

// A fresh read of the install folder; empty unless the value is a terminated string of at most
// 260 characters.
std::string GetInstallPath();

// Marks the folder's access entries for the Users group as inherited by files and subfolders.
// True when the folder's access list was rewritten.
bool GrantUsersInheritance(const std::string& folder);
