// Windows Security Center as WMI shows it: the namespace root\SecurityCenter2 with the classes
// "AntiVirusProduct", "AntiSpywareProduct" and "FirewallProduct", one instance per registered
// security product. Server editions of Windows have no Security Center: there the namespace does
// not exist and a connection to it fails with WBEM_E_INVALID_NAMESPACE.
//
// machine.ini:
//   [securitycenter]
//   present = 1              ; the namespace exists (0: it does not, as on a server edition);
//                            ; without the section it exists
//   [antivirus.1]            ; antivirus.N, antispyware.N, firewall.N: one product each,
//                            ; enumerated in the order of the sections
//   displayName = Windows Defender
//   instanceGuid = {D68DDC3A-831F-4FAE-9E44-DA132C1ACF46}    ; the instance's key (optional)
//   pathToSignedProductExe = windowsdefender://             ; as written; absent: null
//   pathToSignedReportingExe = %ProgramFiles%\Windows Defender\MsMpeng.exe
//   productState = 397568    ; uint32 (decimal or 0x hexadecimal), 0 when absent
//
// Every enumeration of the three classes is recorded as a library call of
// "root\SecurityCenter2" ("AntiVirusProduct()"). Failures are made with the machine's faults
// (IWbemServices::CreateInstanceEnum on a class name, IEnumWbemClassObject::Next on the class
// being walked).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sim {

class Machine;
class Ini;

class SecurityCenter {
 public:
  explicit SecurityCenter(Machine& machine);
  SecurityCenter(const SecurityCenter&) = delete;
  SecurityCenter& operator=(const SecurityCenter&) = delete;

  static constexpr const char* kNamespace = "root\\SecurityCenter2";
  static constexpr int kProductIdMax = 999;

  enum class Kind { AntiVirus, AntiSpyware, Firewall };
  static constexpr Kind kKinds[] = {Kind::AntiVirus, Kind::AntiSpyware, Kind::Firewall};
  // "AntiVirusProduct", "AntiSpywareProduct", "FirewallProduct".
  static const char* ClassName(Kind kind);
  // "antivirus", "antispyware", "firewall": the machine.ini section and the scenario word.
  static const char* Word(Kind kind);
  static std::optional<Kind> KindOfWord(std::string_view word);

  struct Product {
    int id = 0;  // unique within its kind; 0 on Add takes the next free number
    std::string displayName;
    std::optional<std::string> instanceGuid;
    std::optional<std::string> pathToSignedProductExe;
    std::optional<std::string> pathToSignedReportingExe;
    std::uint32_t productState = 0;
  };

  // The namespace appears or goes (its products are kept for when it comes back).
  void SetPresent(bool present);
  bool Present() const;
  // Adds a product at the end of its kind; returns its id, or 0 for an empty display name, an
  // id out of range or already taken.
  int Add(Kind kind, Product product);
  bool Remove(Kind kind, int id);
  std::vector<Product> Products(Kind kind) const;

  // One line per product under the namespace's state.
  std::string Dump() const;

  // Profile: [securitycenter] and the [antivirus.N], [antispyware.N], [firewall.N] sections.
  // Loading replaces every product; a bad section changes nothing.
  bool LoadIni(const Ini& ini, std::string& error);
  void SaveIni(Ini& ini) const;

 private:
  // Offers the three classes in the namespace (again, after the WMI area was reloaded) and makes
  // the namespace exist or not; false when the namespace already has static classes of their
  // names.
  bool Apply();

  Machine& machine_;
  mutable std::mutex mu_;
  bool present_ = true;
  std::vector<Product> products_[3];
};

}  // namespace sim
