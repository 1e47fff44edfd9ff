// The security-software inventory: the folders of the products Windows Security Center lists,
// written for the Quivel driver, on a laptop whose products the test chooses.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/security_software.h"
#include "service/quivel_srv_main.h"
#include "sim/com/security_center.h"
#include "sim/com/wmi.h"
#include "sim/kernel/faults.h"
#include "sim/kernel/machine.h"
#include "sim/modules/modules.h"
#include "sim/profiles/profile.h"
#include "sim/registry/registry.h"
#include "sim/services/services.h"
#include "win/registry.h"
#include "win/wmi.h"

namespace {

using sim::SecurityCenter;
using Kind = sim::SecurityCenter::Kind;

constexpr const char* kImage = "C:\\Program Files\\Varnel\\Quivel\\QuivelSrv.exe";
// The inventory writes one value per folder under this key. The folder is the value's name and its
// data is 1.
constexpr const char* kList = "HKLM\\System\\CurrentControlSet\\services\\Quivel\\QuivelList";

// Each test registers products, runs one or more inventories in a simulated service process, then
// compares the whole list and often the classes asked. Whole-list comparison catches unwanted
// values as well as missing ones, so SetUp must leave the list empty and the Security Center
// without products.
class SecurityInventory : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(sim::LoadProfile(machine, sim::ResolveProfile("default"), error)) << error;
    machine.RegisterProgram("QuivelSrv.exe", [] { return QuivelSrvMain(); });
    // Installed, as the product's installer does it (its driver key holds the list), and stopped
    // again: the inventory runs on its own here.
    sim::ProcessSpec installer;
    installer.imagePath = kImage;
    // The path contains spaces, so it is quoted to keep it apart from the switch.
    installer.commandLine = std::string("\"") + kImage + "\" /inst";
    ASSERT_EQ(machine.RunProcess(installer, [] { return QuivelSrvMain(); }), 0u);
    machine.Settle();
    ASSERT_EQ(machine.services().Stop("Varnel Quivel"), 0u);
    machine.Settle();
    // Asked() reads this record, so calls made while the service was installed and running must
    // not be in it.
    machine.modules().ClearCalls();
    // Start from a Security Center without products; each test registers its own.
    for (const Kind kind : SecurityCenter::kKinds) {
      for (const auto& product : center().Products(kind)) center().Remove(kind, product.id);
    }
  }

  SecurityCenter& center() { return machine.Area<SecurityCenter>(); }

  // Passing nullopt gives a product that lacks that path, which the inventory records under the
  // empty name.
  void AddProduct(Kind kind, const std::string& name, std::optional<std::string> productExe,
                  std::optional<std::string> reportingExe) {
    SecurityCenter::Product product;
    product.displayName = name;
    product.pathToSignedProductExe = std::move(productExe);
    product.pathToSignedReportingExe = std::move(reportingExe);
    // Add returns the product's id, and 0 means it was not added.
    ASSERT_NE(center().Add(kind, product), 0);
  }

  // One inventory on a thread of the service's process, under its account.
  void RunInventory(sim::Account account = sim::Account::LocalService) {
    // The account matters because the registry checks its rights: LocalService can write to the
    // list but not create it under the driver's key. The process ends with the scope, so the tests
    // read the results from the machine afterwards.
    sim::ProcessSpec service;
    service.imagePath = kImage;
    service.sessionId = 0;
    service.account = account;
    service.startedByServiceManager = true;
    sim::ProcessScope scope(machine, service);
    RunSecurityInventory();
  }

  // The list's values with their data.
  std::map<std::string, win::DWORD> List() {
    std::map<std::string, win::DWORD> values;
    for (const auto& name : machine.registry().ValueNames(kList)) {
      // A value that cannot be read as a DWORD shows up as 0xBAD and fails the comparison instead
      // of going unnoticed.
      values[name] = machine.registry().GetDword(kList, name).value_or(0xBAD);
    }
    return values;
  }

  // The classes asked, in order.
  std::vector<std::string> Asked() {
    std::vector<std::string> asked;
    for (const auto& call : machine.modules().Calls()) {
      // The record also holds calls to other libraries, so only those made to the Security Center
      // namespace count.
      if (call.library == SecurityCenter::kNamespace) asked.push_back(call.function);
    }
    return asked;
  }

  sim::Machine machine;
};

// Comparisons with Asked() depend on the order, so this also fixes the sequence in which the
// classes are queried.
const std::vector<std::string> kAllClasses = {"AntiVirusProduct", "AntiSpywareProduct",
                                              "FirewallProduct"};

TEST_F(SecurityInventory, EachProductsFoldersAreRecordedInLowerCaseWithTheirBackslash) {
  // Two programs of one product in one folder, written in different cases, give one value.
  AddProduct(Kind::AntiVirus, "Brannock", "C:\\PROGRAM FILES\\BRANNOCK\\BTS.EXE",
             "C:\\Program Files\\Brannock\\report.exe");
  // The missing reporting path is what adds the empty name to the expected list.
  AddProduct(Kind::AntiSpyware, "Spyhound", "D:\\Tools\\Spyhound\\bin\\hound.exe", std::nullopt);
  AddProduct(Kind::Firewall, "Wall", "C:\\Wall\\wall.exe", "C:\\Wall\\Reports\\r.exe");
  RunInventory();
  // Six path properties give five values. Both Brannock paths are cut after their last backslash
  // and lowered to the same name, so they share one value.
  EXPECT_EQ(List(), (std::map<std::string, win::DWORD>{{"c:\\program files\\brannock\\", 1},
                                                       {"d:\\tools\\spyhound\\bin\\", 1},
                                                       {"", 1},
                                                       {"c:\\wall\\", 1},
                                                       {"c:\\wall\\reports\\", 1}}));
  EXPECT_EQ(Asked(), kAllClasses);
}

TEST_F(SecurityInventory, FoldersBeyondAsciiAreInLowerCaseAsWindowsWritesIt) {
  // One folder written with a capital and a small umlaut: one value, all in lower case.
  AddProduct(Kind::AntiVirus, "Ärger", "C:\\Programme\\ÄRGER Schutz\\scan.exe",
             "C:\\Programme\\ärger Schutz\\bericht.exe");
  AddProduct(Kind::Firewall, "Σοφία", "C:\\ΣΟΦΊΑ\\τείχος.exe", std::nullopt);
  RunInventory();
  EXPECT_EQ(List(), (std::map<std::string, win::DWORD>{
                        {"c:\\programme\\ärger schutz\\", 1}, {"c:\\σοφία\\", 1}, {"", 1}}));
}

TEST_F(SecurityInventory, AProductWithoutPathsSetsTheDefaultValue) {
  // Two missing paths here and two from the linked product all fall on the same empty name, so one
  // value remains.
  AddProduct(Kind::Firewall, "Quiet wall", std::nullopt, std::nullopt);
  // A path without a folder (a protocol link) gives no folder either.
  AddProduct(Kind::AntiVirus, "Linked", "windowsdefender://", std::nullopt);
  RunInventory();
  EXPECT_EQ(List(), (std::map<std::string, win::DWORD>{{"", 1}}));
  // In the registry the empty name is a key's default value, so this looks at that value directly
  // and checks its type too.
  const auto defaultValue = machine.registry().GetValue(kList, "");
  ASSERT_TRUE(defaultValue.has_value());
  EXPECT_EQ(defaultValue->type, win::REG_DWORD);
}

TEST_F(SecurityInventory, WithoutSecurityCenterTheKeyIsCreatedAndNothingElseHappens) {
  AddProduct(Kind::AntiVirus, "Brannock", "C:\\Brannock\\bts.exe", std::nullopt);
  // The product stays registered but cannot be reached, so its folder must not appear in the list.
  center().SetPresent(false);
  // An older value shows that a run that finds nothing neither clears nor rewrites the list.
  ASSERT_TRUE(machine.registry().SetDword(kList, "e:\\old suite\\", 1));
  RunInventory();
  EXPECT_EQ(List(), (std::map<std::string, win::DWORD>{{"e:\\old suite\\", 1}}));
  EXPECT_TRUE(Asked().empty());

  // Where the key is missing it is made (by an account that may make it there).
  ASSERT_TRUE(machine.registry().DeleteKeyTree(kList));
  // LocalService has no right to create a key under the driver's key, so this run needs the
  // stronger account.
  RunInventory(sim::Account::LocalSystem);
  EXPECT_TRUE(machine.registry().KeyExists(kList));
  EXPECT_TRUE(List().empty());
}

TEST_F(SecurityInventory, TheServicesAccountMayFillTheListTheInstallerMade) {
  AddProduct(Kind::AntiVirus, "Brannock", "C:\\Brannock\\bts.exe", "C:\\Brannock\\r.exe");
  RunInventory(sim::Account::LocalService);
  // Both programs lie in one folder and neither path is missing, so there is one value and no
  // empty name.
  EXPECT_EQ(List(), (std::map<std::string, win::DWORD>{{"c:\\brannock\\", 1}}));
  // The account gets the list and nothing more: the driver's own key stays closed to it.
  sim::ProcessSpec service;
  service.imagePath = kImage;
  service.sessionId = 0;
  service.account = sim::Account::LocalService;
  sim::ProcessScope scope(machine, service);
  win::HKEY driverKey = nullptr;
  // Asks for write access to the parent of the list. Success would mean that the grant was made
  // one level too high.
  EXPECT_EQ(
      win::RegOpenKeyEx(win::HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\services\\Quivel", 0,
                        win::KEY_WRITE, &driverKey),
      static_cast<win::LSTATUS>(win::ERROR_ACCESS_DENIED));
  // Reached with a handle only if the open unexpectedly succeeded.
  if (driverKey != nullptr) win::RegCloseKey(driverKey);
}

TEST_F(SecurityInventory, InstallingTheDriverAgainGrantsTheListOnce) {
  sim::ProcessSpec installer;
  installer.imagePath = kImage;
  // SetUp has already installed everything once, so this run meets a list that carries the grant.
  installer.commandLine = std::string("\"") + kImage + "\" /driverinstonly";
  ASSERT_EQ(machine.RunProcess(installer, [] { return QuivelSrvMain(); }), 0u);
  const auto security = machine.registry().GetKeySecurity(kList);
  ASSERT_TRUE(security.has_value());
  // S-1-5-19 is the well-known SID of LocalService. A count of 1 shows that the second
  // installation did not append another entry for it.
  const auto grants = std::count_if(security->dacl.begin(), security->dacl.end(),
                                    [](const win::Ace& ace) { return ace.sid == "S-1-5-19"; });
  EXPECT_EQ(grants, 1);
}

TEST_F(SecurityInventory, ValuesAlreadyPresentStayAndTheListOnlyGrows) {
  ASSERT_TRUE(machine.registry().SetDword(kList, "e:\\old suite\\", 1));
  // Starts at 0 and is expected to be 1 later: a folder found again has its data written anew,
  // while the old suite's value is not touched.
  ASSERT_TRUE(machine.registry().SetDword(kList, "c:\\brannock\\", 0));
  AddProduct(Kind::AntiVirus, "Brannock", "C:\\Brannock\\bts.exe", std::nullopt);
  RunInventory();
  // The folder recorded by the first run must outlast its product, because a run adds values and
  // never removes them.
  center().Remove(Kind::AntiVirus, 1);
  AddProduct(Kind::AntiVirus, "Newer", "C:\\Newer\\n.exe", std::nullopt);
  RunInventory();
  EXPECT_EQ(List(),
            (std::map<std::string, win::DWORD>{
                {"e:\\old suite\\", 1}, {"c:\\brannock\\", 1}, {"c:\\newer\\", 1}, {"", 1}}));
}

TEST_F(SecurityInventory, AnErrorWhileWalkingAClassKeepsWhatWasFoundAndTheNextClassIsAsked) {
  AddProduct(Kind::AntiVirus, "First", "C:\\First\\f.exe", "C:\\First\\Report\\r.exe");
  AddProduct(Kind::AntiVirus, "Second", "C:\\Second\\s.exe", std::nullopt);
  AddProduct(Kind::AntiSpyware, "Hound", "C:\\Hound\\h.exe", std::nullopt);
  // The second product never arrives; the class still counts as asked.
  machine.faults().Inject("IEnumWbemClassObject::Next", "AntiVirusProduct",
                          static_cast<win::DWORD>(win::WBEM_E_FAILED), 1, 1);
  // The fault lets one call to Next pass and fails the following one. The first product gives both
  // of its folders, the second is lost with its folder, and the spyware product adds its own
  // folder and the empty name.
  RunInventory();
  EXPECT_EQ(List(),
            (std::map<std::string, win::DWORD>{
                {"c:\\first\\", 1}, {"c:\\first\\report\\", 1}, {"c:\\hound\\", 1}, {"", 1}}));
  EXPECT_EQ(Asked(), kAllClasses);
}

TEST_F(SecurityInventory, AFailedPropertyReadEndsTheWalkWithTheFoldersBeforeIt) {
  AddProduct(Kind::AntiVirus, "First", "C:\\First\\f.exe", "C:\\First\\Report\\r.exe");
  AddProduct(Kind::AntiVirus, "Second", "C:\\Second\\s.exe", std::nullopt);
  machine.faults().Inject("IWbemClassObject::Get", "AntiVirusProduct.pathToSignedReportingExe[1]",
                          static_cast<win::DWORD>(win::WBEM_E_FAILED));
  RunInventory();
  // The walk stops at the first product's reporting path, so neither the Report folder nor the
  // second product appears. There is no empty name either, because a failed read is not treated as
  // a missing path.
  EXPECT_EQ(List(), (std::map<std::string, win::DWORD>{{"c:\\first\\", 1}}));
}

TEST_F(SecurityInventory, AClassThatCannotBeAskedStopsTheInventoryButItsFindingsAreWritten) {
  AddProduct(Kind::AntiVirus, "First", "C:\\First\\f.exe", std::nullopt);
  AddProduct(Kind::Firewall, "Wall", "C:\\Wall\\w.exe", std::nullopt);
  // The function and target say where the fault strikes, and asked lists the queries that got
  // through before it.
  struct Case {
    const char* function;
    const char* target;
    std::vector<std::string> asked;
  };
  const Case cases[] = {
      // The second class's query is refused: the firewalls are not asked.
      {"IWbemServices::CreateInstanceEnum", "AntiSpywareProduct", {"AntiVirusProduct"}},
      // The second connection fails.
      {"IWbemLocator::ConnectServer", "SecurityCenter2", {"AntiVirusProduct"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    // The list only grows, so values left by the first case would hide a run of the second that
    // wrote nothing.
    for (const auto& name : machine.registry().ValueNames(kList)) {
      machine.registry().DeleteValue(kList, name);
    }
    machine.modules().ClearCalls();
    // Without this the first case's fault would still be active and could stop the second case
    // before its own fault does.
    machine.faults().Clear();
    // The first fault names the second class, so it can strike at once. Every connection has the
    // same target, so one must be let through for the antivirus class before the next fails.
    const int after = std::string(c.function) == "IWbemLocator::ConnectServer" ? 1 : 0;
    machine.faults().Inject(c.function, c.target, static_cast<win::DWORD>(win::WBEM_E_FAILED), -1,
                            after);
    RunInventory();
    EXPECT_EQ(Asked(), c.asked);
    // The antivirus folder and the empty name for its missing reporting path are kept, and the
    // wall is absent because its class was never reached.
    EXPECT_EQ(List(), (std::map<std::string, win::DWORD>{{"c:\\first\\", 1}, {"", 1}}));
  }
}

TEST_F(SecurityInventory, AListThatCannotBeOpenedIsLeftAsItWas) {
  AddProduct(Kind::AntiVirus, "First", "C:\\First\\f.exe", std::nullopt);
  machine.faults().Inject("RegCreateKeyEx", "QuivelList", win::ERROR_ACCESS_DENIED);
  RunInventory();
  EXPECT_TRUE(List().empty());
  // A failed open of the list does not keep the classes from being asked. Their findings just have
  // nowhere to go.
  EXPECT_EQ(Asked(), kAllClasses);
}

// A product registered by a provider whose class lacks a path property altogether (the property
// is not found, rather than null): it has no path there, and the walk goes on to the next
// product and the next class.
TEST_F(SecurityInventory, AProductWithoutAPathPropertyHasNoPathThereAndTheWalkGoesOn) {
  struct Case {
    const char* name;
    bool productProperty, reportingProperty;  // the class has the property
    std::map<std::string, win::DWORD> expected;
  };
  const Case cases[] = {
      {"no product path",
       false,
       true,
       {{"", 1}, {"c:\\first\\report\\", 1}, {"c:\\second\\", 1}, {"c:\\hound\\", 1}}},
      {"no reporting path",
       true,
       false,
       {{"c:\\first\\", 1}, {"", 1}, {"c:\\second\\", 1}, {"c:\\hound\\", 1}}},
      {"neither path", false, false, {{"", 1}, {"c:\\hound\\", 1}}},
  };
  AddProduct(Kind::AntiSpyware, "Hound", "C:\\Hound\\h.exe", "C:\\Hound\\h.exe");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::WmiProviderClass cls;
    cls.name = "AntiVirusProduct";
    cls.declared = {{"displayName", win::CIM_STRING}};
    if (c.productProperty) cls.declared.emplace_back("pathToSignedProductExe", win::CIM_STRING);
    if (c.reportingProperty) cls.declared.emplace_back("pathToSignedReportingExe", win::CIM_STRING);
    cls.keys = {"displayName"};
    const bool productProperty = c.productProperty;
    const bool reportingProperty = c.reportingProperty;
    cls.instances = [productProperty, reportingProperty] {
      auto product = [&](int id, const char* name, const char* exe, const char* report) {
        sim::WmiInstance instance;
        instance.id = id;
        instance.properties = {{"displayName", sim::WmiValue::String(name)}};
        if (productProperty) {
          instance.properties.emplace_back("pathToSignedProductExe", sim::WmiValue::String(exe));
        }
        if (reportingProperty) {
          instance.properties.emplace_back("pathToSignedReportingExe",
                                           sim::WmiValue::String(report));
        }
        return instance;
      };
      return std::vector<sim::WmiInstance>{
          product(1, "First", "C:\\First\\f.exe", "C:\\First\\Report\\r.exe"),
          product(2, "Second", "C:\\Second\\s.exe", "C:\\Second\\s.exe")};
    };
    ASSERT_TRUE(machine.Area<sim::Wmi>().RegisterProvider(SecurityCenter::kNamespace, cls));
    for (const auto& name : machine.registry().ValueNames(kList)) {
      machine.registry().DeleteValue(kList, name);
    }
    machine.modules().ClearCalls();
    RunInventory();
    EXPECT_EQ(List(), c.expected);
    EXPECT_EQ(Asked(), (std::vector<std::string>{"AntiSpywareProduct", "FirewallProduct"}))
        << "the classes after it are asked";
  }
}

// FolderOf works on text alone, so this needs neither the fixture nor a machine.
TEST(SecurityInventoryFolders, AFolderIsTheTextUpToItsLastBackslash) {
  // The last backslash is kept, so a path that already ends in one comes back unchanged. Forward
  // slashes do not count: the protocol link has no folder, just like a bare file name or an empty
  // path. The inventory records such a result under the empty name.
  const std::pair<std::string, std::string> cases[] = {
      {"C:\\Program Files\\Suite\\app.exe", "C:\\Program Files\\Suite\\"},
      {"C:\\Suite\\", "C:\\Suite\\"},
      {"\\\\server\\share\\scan.exe", "\\\\server\\share\\"},
      {"app.exe", ""},
      {"windowsdefender://", ""},
      {"", ""},
  };
  // Printing the path tells which case failed, as all of them share this one check.
  for (const auto& [path, folder] : cases) EXPECT_EQ(FolderOf(path), folder) << path;
}

}  // namespace
