/*
 * Keeps the machine's registered security products and shows them through WMI as three classes of
 * one namespace. The products lie in one list per kind, guarded together with the presence flag by
 * a single mutex. Apply registers a provider for each class whose callback reads the lists anew at
 * every enumeration, so adding or removing a product needs no new registration, while a change of
 * presence does go through Apply. Apply takes the mutex itself, so callers must have released it.
 * Loading builds new lists aside and swaps them in once the whole profile has parsed.
 */
#include "sim/com/security_center.h"

#include <algorithm>
#include <sstream>

#include "sim/com/wmi.h"
#include "sim/kernel/machine.h"
#include "sim/modules/modules.h"
#include "sim/profiles/ini.h"
#include "win/wmi.h"

namespace sim {

namespace {

// The enumerators count up from 0 and index the arrays of three lists; a new kind needs those
// arrays enlarged as well.
std::size_t Index(SecurityCenter::Kind kind) {
  return static_cast<std::size_t>(kind);
}

// An absent text becomes a null that still has the string type, while an empty but present text
// stays an empty string.
WmiValue TextOrNull(const std::optional<std::string>& text) {
  return text ? WmiValue::String(*text) : WmiValue::Null(win::CIM_STRING);
}

}  // namespace

const char* SecurityCenter::ClassName(Kind kind) {
  switch (kind) {
    case Kind::AntiVirus:
      return "AntiVirusProduct";
    case Kind::AntiSpyware:
      return "AntiSpywareProduct";
    case Kind::Firewall:
      return "FirewallProduct";
  }
  return "";
}

const char* SecurityCenter::Word(Kind kind) {
  switch (kind) {
    case Kind::AntiVirus:
      return "antivirus";
    case Kind::AntiSpyware:
      return "antispyware";
    case Kind::Firewall:
      return "firewall";
  }
  return "";
}

std::optional<SecurityCenter::Kind> SecurityCenter::KindOfWord(std::string_view word) {
  for (const Kind kind : kKinds) {
    if (IEquals(word, Word(kind))) return kind;
  }
  return std::nullopt;
}

SecurityCenter::SecurityCenter(Machine& machine) : machine_(machine) {}

// Call without holding the mutex, because Present locks it. When the machine has no Security
// Center only the namespace goes; the product lists stay as they are.
bool SecurityCenter::Apply() {
  auto& wmi = machine_.Area<Wmi>();
  const bool present = Present();
  if (!present) {
    wmi.RemoveNamespace(kNamespace);
    return true;
  }
  wmi.AddNamespace(kNamespace);
  // The callback outlives this call, so it captures the machine and looks the area up again each
  // time it runs.
  Machine* machine = &machine_;
  bool ok = true;
  for (const Kind kind : kKinds) {
    WmiProviderClass cls;
    cls.name = ClassName(kind);
    cls.declared = {{"displayName", win::CIM_STRING},
                    {"instanceGuid", win::CIM_STRING},
                    {"pathToSignedProductExe", win::CIM_STRING},
                    {"pathToSignedReportingExe", win::CIM_STRING},
                    {"productState", win::CIM_UINT32}};
    cls.keys = {"instanceGuid"};
    cls.instances = [machine, kind] {
      machine->modules().RecordCall(kNamespace, ClassName(kind), {});
      std::vector<WmiInstance> instances;
      // Products returns a copy, so the mutex is not held while the instances are built.
      for (const Product& product : machine->Area<SecurityCenter>().Products(kind)) {
        WmiInstance instance;
        instance.id = product.id;
        instance.properties = {
            {"displayName", WmiValue::String(product.displayName)},
            {"instanceGuid", TextOrNull(product.instanceGuid)},
            {"pathToSignedProductExe", TextOrNull(product.pathToSignedProductExe)},
            {"pathToSignedReportingExe", TextOrNull(product.pathToSignedReportingExe)},
            {"productState", WmiValue::Uint32(product.productState)}};
        instances.push_back(std::move(instance));
      }
      return instances;
    };
    // The registration stands to the left of && so that it runs for every kind; the other way
    // round, one failure would skip the classes after it.
    ok = wmi.RegisterProvider(kNamespace, std::move(cls)) && ok;
  }
  return ok;
}

void SecurityCenter::SetPresent(bool present) {
  {
    std::lock_guard lock(mu_);
    present_ = present;
  }
  Apply();
}

bool SecurityCenter::Present() const {
  std::lock_guard lock(mu_);
  return present_;
}

// An id of 0 asks for a number one above the highest in use: with 1 and 4 taken the new product
// gets 5, not 2. Numbers need only be unique within a kind.
int SecurityCenter::Add(Kind kind, Product product) {
  if (product.displayName.empty() || product.id < 0 || product.id > kProductIdMax) return 0;
  std::lock_guard lock(mu_);
  auto& list = products_[Index(kind)];
  int maxId = 0;
  for (const Product& p : list) {
    // Stored ids start at 1, so a request with id 0 never matches here and goes on to be numbered
    // below.
    if (p.id == product.id) return 0;
    maxId = std::max(maxId, p.id);
  }
  if (product.id == 0) {
    if (maxId >= kProductIdMax) return 0;
    product.id = maxId + 1;
  }
  list.push_back(std::move(product));
  // The id is read from the list because the product itself has just been moved away.
  return list.back().id;
}

bool SecurityCenter::Remove(Kind kind, int id) {
  std::lock_guard lock(mu_);
  auto& list = products_[Index(kind)];
  const auto it =
      std::find_if(list.begin(), list.end(), [id](const Product& p) { return p.id == id; });
  if (it == list.end()) return false;
  list.erase(it);
  return true;
}

std::vector<SecurityCenter::Product> SecurityCenter::Products(Kind kind) const {
  std::lock_guard lock(mu_);
  return products_[Index(kind)];
}

std::string SecurityCenter::Dump() const {
  std::lock_guard lock(mu_);
  std::ostringstream out;
  out << kNamespace << (present_ ? "" : " (absent)") << "\n";
  // Quotes mark a text that is present, so an empty path prints as "" and an absent one as null.
  auto text = [](const std::optional<std::string>& value) {
    return value ? std::string("\"") + *value + "\"" : std::string("null");
  };
  for (const Kind kind : kKinds) {
    for (const Product& p : products_[Index(kind)]) {
      out << "  " << ClassName(kind) << " " << p.id << ": \"" << p.displayName << "\" product "
          << text(p.pathToSignedProductExe) << " reporting " << text(p.pathToSignedReportingExe)
          << " state " << p.productState << "\n";
    }
  }
  return out.str();
}

// Works on local variables until the last section has been checked, so an error in a section
// returns with the current products and presence untouched.
bool SecurityCenter::LoadIni(const Ini& ini, std::string& error) {
  bool present = true;
  if (const IniSection* section = ini.Find("securitycenter")) {
    for (const IniEntry& entry : section->entries) {
      if (!IEquals(entry.key, "present")) {
        error = IniError(ini, entry.line,
                         std::string("unknown key '") + entry.key + "' in [securitycenter]");
        return false;
      }
      if (!IniBool(ini, entry, present, error)) return false;
    }
  }
  std::vector<Product> loaded[3];
  for (const Kind kind : kKinds) {
    // The dot belongs to the prefix, so cutting the prefix off leaves the bare number:
    // "antivirus.12" gives "12".
    const std::string prefix = std::string(Word(kind)) + ".";
    for (const IniSection* s : ini.FindAll(prefix)) {
      unsigned long long n = 0;
      // The number is dressed up as an entry so that IniUnsigned can parse it and report errors at
      // the section's line.
      IniEntry number{"product number", s->name.substr(prefix.size()), s->line};
      if (!IniUnsigned(ini, number, kProductIdMax, n, error)) return false;
      // Zero is refused because Add uses it to mean "choose a number".
      if (n == 0) {
        error = IniError(ini, s->line,
                         std::string("security products are numbered from 1: [") + prefix + "1]");
        return false;
      }
      Product product;
      product.id = static_cast<int>(n);
      // Compared only within the kind: [antivirus.1] and [firewall.1] can stand side by side.
      for (const Product& earlier : loaded[Index(kind)]) {
        if (earlier.id == product.id) {
          error = IniError(ini, s->line, std::string("[") + s->name + "] repeats a product number");
          return false;
        }
      }
      for (const IniEntry& e : s->entries) {
        if (IEquals(e.key, "displayName")) {
          product.displayName = e.value;
        } else if (IEquals(e.key, "instanceGuid")) {
          product.instanceGuid = e.value;
        } else if (IEquals(e.key, "pathToSignedProductExe")) {
          product.pathToSignedProductExe = e.value;
        } else if (IEquals(e.key, "pathToSignedReportingExe")) {
          product.pathToSignedReportingExe = e.value;
        } else if (IEquals(e.key, "productState")) {
          unsigned long long state = 0;
          // The bound keeps the cast to 32 bits below from losing anything.
          if (!IniUnsigned(ini, e, 0xFFFFFFFFull, state, error)) return false;
          product.productState = static_cast<std::uint32_t>(state);
        } else {
          error = IniError(ini, e.line,
                           std::string("unknown key '") + e.key + "' in [" + s->name +
                               "] (expected displayName, instanceGuid, pathToSignedProductExe, "
                               "pathToSignedReportingExe, productState)");
          return false;
        }
      }
      if (product.displayName.empty()) {
        error = IniError(ini, s->line, std::string("[") + s->name + "] needs a displayName");
        return false;
      }
      if (!present) {
        error = IniError(ini, s->line,
                         std::string("[") + s->name +
                             "] is a security product, but [securitycenter] says the "
                             "machine has no Security Center");
        return false;
      }
      loaded[Index(kind)].push_back(std::move(product));
    }
  }
  {
    // Presence and all three lists change under one lock, so a concurrent enumeration cannot copy
    // a list halfway through the swap.
    std::lock_guard lock(mu_);
    present_ = present;
    for (std::size_t i = 0; i < 3; ++i) products_[i] = std::move(loaded[i]);
  }
  if (!Apply()) {
    const IniSection* section = ini.Find("securitycenter");
    error = IniError(ini, section != nullptr ? section->line : 1,
                     "the Security Center's classes cannot be offered: root\\SecurityCenter2 "
                     "already has classes of their names");
    return false;
  }
  return true;
}

void SecurityCenter::SaveIni(Ini& ini) const {
  std::lock_guard lock(mu_);
  if (!present_) ini.Add("securitycenter").Set("present", "0");
  for (const Kind kind : kKinds) {
    for (const Product& p : products_[Index(kind)]) {
      // The id goes into the section name, so numbers survive saving and loading: firewall product
      // 2 is written as [firewall.2].
      IniSection& section = ini.Add(std::string(Word(kind)) + "." + std::to_string(p.id));
      section.Set("displayName", p.displayName);
      // An absent optional is left out rather than written empty, because an empty entry would
      // load back as a present, empty text.
      if (p.instanceGuid) section.Set("instanceGuid", *p.instanceGuid);
      if (p.pathToSignedProductExe)
        section.Set("pathToSignedProductExe", *p.pathToSignedProductExe);
      if (p.pathToSignedReportingExe)
        section.Set("pathToSignedReportingExe", *p.pathToSignedReportingExe);
      section.Set("productState", std::to_string(p.productState));
    }
  }
}

}  // namespace sim
