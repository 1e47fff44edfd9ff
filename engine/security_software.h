// The security-software inventory made when Windows is about to shut down: the folders of the
// installed antivirus, antispyware and firewall products, as Windows Security Center lists them,
// recorded under the Quivel driver's service key for the driver to read.
#pragma once

#include <string>
#include <vector>

// Under HKEY_LOCAL_MACHINE: one REG_DWORD value of 1 per folder, named by the folder in lower
// case (the full path with its trailing backslash). The list only grows.
inline constexpr const char* kQuivelListKey =
    "System\\CurrentControlSet\\services\\Quivel\\QuivelList";

class CSecuritySoftware {
 public:
  virtual ~CSecuritySoftware() = default;

  // Collects the folders of the three product classes, each class asked only when the one before
  // could be asked, and writes whatever was collected. Initialises COM on the calling thread for
  // its duration. Every failure is silent.
  void Run();

  // Appends the folders of every instance of `className` in root\SecurityCenter2 (each product's
  // signed product exe, then its signed reporting exe). True when the namespace was reached and
  // the class was asked for its instances, even when it has none or the walk broke off.
  bool QueryClass(const char* className);

  // Creates or opens the output key and sets a value for each collected folder, in order.
  void WriteList() const;

  const std::vector<std::string>& Folders() const { return folders_; }

 private:
  std::vector<std::string> folders_;
};

// The folder part of a path: the text up to and including its last backslash, empty when it has
// none.
std::string FolderOf(const std::string& path);

// One inventory, as the pre-shutdown control makes it.
void RunSecurityInventory();
