// Scenario commands of Windows Security Center: its namespace and its security products.
#include <cstdlib>
#include <optional>
#include <string>

#include "sim/com/security_center.h"
#include "tools/simulator.h"

namespace tools {

// Tells the forms apart by word count and first word, and anything that matches none of them ends
// at the usage text. Changes go straight to the machine's SecurityCenter area.
bool Simulator::CmdSecurityCenter(Args a) {
  using sim::SecurityCenter;
  auto& center = machine_->Area<SecurityCenter>();
  constexpr const char* kUsage =
      "usage: securitycenter on|off | securitycenter add antivirus|antispyware|firewall NAME "
      "[PRODUCTEXE|null [REPORTINGEXE|null]] | securitycenter remove KIND N";
  if (a.size() == 1 && (a[0] == "on" || a[0] == "off")) {
    center.SetPresent(a[0] == "on");
    return true;
  }
  if (a.size() >= 3 && a.size() <= 5 && a[0] == "add") {
    const auto kind = SecurityCenter::KindOfWord(a[1]);
    if (!kind) return Bad(std::string("securitycenter add: unknown kind '") + a[1] + "'");
    SecurityCenter::Product product;
    product.displayName = a[2];
    // A missing word and the word "null" both leave the path unset, so `add antivirus X null
    // C:\r.exe` sets the reporting path alone.
    auto path = [&](std::size_t i) -> std::optional<std::string> {
      if (i >= a.size() || a[i] == "null") return std::nullopt;
      return a[i];
    };
    product.pathToSignedProductExe = path(3);
    product.pathToSignedReportingExe = path(4);
    const int id = center.Add(*kind, std::move(product));
    if (id == 0) return Bad("securitycenter add: a product needs a name");
    // Notes the id that `securitycenter remove` expects with the same kind.
    Note(std::string(SecurityCenter::ClassName(*kind)) + " " + std::to_string(id));
    return true;
  }
  if (a.size() == 3 && a[0] == "remove") {
    const auto kind = SecurityCenter::KindOfWord(a[1]);
    if (!kind) return Bad(std::string("securitycenter remove: unknown kind '") + a[1] + "'");
    char* end = nullptr;
    const long id = std::strtol(a[2].c_str(), &end, 10);
    // The checks run left to right, so Remove sees only a number that is complete and in range.
    // "12x" stops at the x and is refused; an empty word needs its own test, because strtol leaves
    // `end` on the terminator there too.
    if (a[2].empty() || *end != '\0' || id <= 0 || id > SecurityCenter::kProductIdMax ||
        !center.Remove(*kind, static_cast<int>(id))) {
      return Bad(std::string("securitycenter remove: no ") + a[1] + " product '" + a[2] + "'");
    }
    return true;
  }
  return Bad(kUsage);
}

bool Simulator::DumpSecurityCenter(Args a) {
  // False lets the caller try other dumps.
  if (a.size() != 1 || a[0] != "securitycenter") return false;
  Note(machine_->Area<sim::SecurityCenter>().Dump());
  return true;
}

}  // namespace tools
