// Windows Security Center of the simulated laptop: its products as WMI instances of
// root\SecurityCenter2, its machine.ini sections, and the namespace going away.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/com/security_center.h"
#include "sim/kernel/machine.h"
#include "sim/modules/modules.h"
#include "sim/profiles/ini.h"
#include "sim/profiles/profile.h"
#include "win/com.h"
#include "win/wmi.h"

namespace {

using namespace win;
using sim::SecurityCenter;

// Feeds ini text to the simulated Security Center and reads the products back through WMI, through
// its own accessors and from a saved ini. Load parses the text and passes it on; Connect and
// Enumerate then go the way of a WMI client, from locator to namespace to instances to properties.
// COM must be initialised on the thread before connecting. In this sample antivirus.2 stands
// before antivirus.1, so file order and number order can be told apart, and some keys are left out
// to show what a missing value looks like.
constexpr const char* kProducts = R"(
[antivirus.2]
displayName = Brannock Total Security
instanceGuid = {0C7F3B9A-6E21-4D58-A0B4-71E9C2D35F86}
pathToSignedProductExe = C:\PROGRAM FILES\BRANNOCK\BTSCONSOLE.EXE
pathToSignedReportingExe = C:\Program Files\Brannock\btsreport.exe
productState = 0x41000

[antivirus.1]
displayName = Windows Defender
pathToSignedProductExe = windowsdefender://

[firewall.1]
displayName = Brannock Firewall
)";

struct SecurityCenterTest : ::testing::Test {
  sim::Machine machine;
  sim::ProcessScope scope{machine};
  ScopedComInit com;

  SecurityCenter& center() { return machine.Area<SecurityCenter>(); }

  // Parsing and loading report through the same text, and a text that does not parse never reaches
  // the Security Center.
  bool Load(const std::string& text, std::string& error) {
    sim::Ini ini;
    return ini.Parse(text, error) && center().LoadIni(ini, error);
  }

  // The result is returned unchecked so that tests can expect a missing namespace; in that case
  // services stays empty. The locator is released on return, while the connection holds its own
  // reference.
  HRESULT Connect(ComPtr<IWbemServices>& services) {
    ComPtr<IWbemLocator> locator;
    HRESULT hr = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_IWbemLocator, reinterpret_cast<void**>(locator.Put()));
    if (FAILED(hr)) return hr;
    return locator->ConnectServer("\\\\.\\root\\SecurityCenter2", nullptr, nullptr, nullptr, 0,
                                  nullptr, nullptr, services.Put());
  }

  // Each instance's properties as "name=value" texts, in enumeration order.
  std::vector<std::string> Enumerate(const char* className) {
    ComPtr<IWbemServices> services;
    EXPECT_EQ(Connect(services), WBEM_S_NO_ERROR);
    std::vector<std::string> rows;
    // A failed expectation does not end the function, so an empty pointer has to be caught here.
    if (!services) return rows;
    ComPtr<IEnumWbemClassObject> instances;
    EXPECT_EQ(
        services->CreateInstanceEnum(className, WBEM_FLAG_FORWARD_ONLY, nullptr, instances.Put()),
        WBEM_S_NO_ERROR);
    for (;;) {
      // A fresh pointer in each round releases the previous object.
      ComPtr<IWbemClassObject> object;
      ULONG returned = 0;
      // Next reports the end with a success code, so FAILED alone would not stop the loop; a
      // returned count of 0 does.
      if (!instances || FAILED(instances->Next(WBEM_INFINITE, 1, object.Put(), &returned)) ||
          returned == 0) {
        break;
      }
      std::string row;
      for (const char* name :
           {"displayName", "pathToSignedProductExe", "pathToSignedReportingExe", "productState"}) {
        VARIANT value;
        CIMTYPE type = 0;
        EXPECT_EQ(object->Get(name, 0, &value, &type, nullptr), WBEM_S_NO_ERROR) << name;
        row += std::string(row.empty() ? "" : " ") + name + "=";
        // A property that was not given comes back as null. It is written out as a word, so it
        // differs visibly from an empty text.
        if (value.vt == VT_NULL) {
          row += "null";
        } else if (value.vt == VT_BSTR) {
          EXPECT_EQ(type, CIM_STRING);
          row += value.bstrVal;
        } else {
          EXPECT_EQ(value.vt, VT_UI4);
          EXPECT_EQ(type, CIM_UINT32);
          row += std::to_string(value.ullVal);
        }
      }
      rows.push_back(row);
    }
    return rows;
  }
};

TEST_F(SecurityCenterTest, ProductsAreInstancesOfTheirClassInTheOrderOfTheirSections) {
  std::string error;
  ASSERT_TRUE(Load(kProducts, error)) << error;
  // Brannock comes first although its number is 2, so the order is that of the file. The
  // hexadecimal state 0x41000 is 4 * 65536 + 4096 = 266240. For Defender, the omitted path reads
  // as null but the omitted state as 0.
  EXPECT_EQ(Enumerate("AntiVirusProduct"),
            (std::vector<std::string>{
                "displayName=Brannock Total Security "
                "pathToSignedProductExe=C:\\PROGRAM FILES\\BRANNOCK\\BTSCONSOLE.EXE "
                "pathToSignedReportingExe=C:\\Program Files\\Brannock\\btsreport.exe "
                "productState=266240",
                "displayName=Windows Defender pathToSignedProductExe=windowsdefender:// "
                "pathToSignedReportingExe=null productState=0"}));
  // A class without products is still there: enumerating it succeeds and yields nothing.
  EXPECT_TRUE(Enumerate("AntiSpywareProduct").empty());
  EXPECT_EQ(Enumerate("FirewallProduct"),
            (std::vector<std::string>{"displayName=Brannock Firewall pathToSignedProductExe=null "
                                      "pathToSignedReportingExe=null productState=0"}));
  // Each enumeration shows as a call of the namespace.
  std::vector<std::string> calls;
  // The enumeration without results is recorded too, so three calls of Enumerate give three
  // entries.
  for (const auto& call : machine.modules().Calls()) {
    calls.push_back(call.library + "!" + call.function);
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"root\\SecurityCenter2!AntiVirusProduct",
                                             "root\\SecurityCenter2!AntiSpywareProduct",
                                             "root\\SecurityCenter2!FirewallProduct"}));
}

TEST_F(SecurityCenterTest, WithoutSecurityCenterTheNamespaceIsMissingUntilItComesBack) {
  std::string error;
  // Absence alone is a valid text; it is refused only together with product sections, as the cases
  // of the next test show.
  ASSERT_TRUE(Load(std::string("[securitycenter]\npresent = 0\n"), error)) << error;
  ComPtr<IWbemServices> services;
  EXPECT_EQ(Connect(services), WBEM_E_INVALID_NAMESPACE);
  EXPECT_FALSE(services);

  // Products added meanwhile are there when it comes back.
  SecurityCenter::Product product;
  product.displayName = "Kestrel AV";
  product.pathToSignedProductExe = "C:\\Kestrel\\kav.exe";
  // Adding works while the namespace is missing, because presence governs the connection and not
  // the stored products.
  ASSERT_EQ(center().Add(SecurityCenter::Kind::AntiVirus, product), 1);
  center().SetPresent(true);
  EXPECT_EQ(Enumerate("AntiVirusProduct"),
            (std::vector<std::string>{"displayName=Kestrel AV "
                                      "pathToSignedProductExe=C:\\Kestrel\\kav.exe "
                                      "pathToSignedReportingExe=null productState=0"}));
  center().SetPresent(false);
  // The earlier enumeration used a connection of its own, so services has been empty throughout.
  EXPECT_EQ(Connect(services), WBEM_E_INVALID_NAMESPACE);
}

TEST_F(SecurityCenterTest, BadSectionsAreRefusedWithTheirLineAndChangeNothing) {
  std::string error;
  // Gives the Security Center contents that the failing texts below could damage.
  ASSERT_TRUE(Load(kProducts, error)) << error;
  // A wrong key or value is reported at its own line, a faulty section at its heading. 4294967296
  // is 2^32, one more than a 32-bit state can hold. The numbers 1 and 01 are equal once read, so
  // the second section counts as a repeat.
  const std::pair<const char*, const char*> cases[] = {
      {"[antivirus.1]\npathToSignedProductExe = C:\\a.exe\n",
       "machine.ini:1: [antivirus.1] needs a displayName"},
      {"[firewall.1]\ndisplayName = W\nvendor = x\n", "machine.ini:3: unknown key 'vendor'"},
      {"[antispyware.1]\ndisplayName = S\nproductState = 4294967296\n",
       "machine.ini:3: bad value '4294967296' for productState"},
      {"[antivirus.0]\ndisplayName = A\n", "machine.ini:1: security products are numbered from 1"},
      {"[antivirus.x]\ndisplayName = A\n", "machine.ini:1: bad value 'x'"},
      {"[antivirus.1]\ndisplayName = A\n[antivirus.01]\ndisplayName = B\n",
       "machine.ini:3: [antivirus.01] repeats a product number"},
      {"[securitycenter]\npresent = maybe\n", "machine.ini:2: bad value 'maybe'"},
      {"[securitycenter]\nhidden = 1\n", "machine.ini:2: unknown key 'hidden'"},
      {"[securitycenter]\npresent = 0\n[firewall.1]\ndisplayName = W\n",
       "machine.ini:3: [firewall.1] is a security product, but [securitycenter] says the machine "
       "has no Security Center"},
  };
  for (const auto& [text, problem] : cases) {
    error.clear();
    EXPECT_FALSE(Load(text, error)) << text;
    // Finding the text at position 0 makes this a prefix check, so a message may go on after the
    // expected part.
    EXPECT_EQ(error.rfind(problem, 0), 0u) << error;
  }
  // Still the two products loaded first, although some refused texts began with a valid section: a
  // text is taken as a whole or not at all.
  EXPECT_EQ(center().Products(SecurityCenter::Kind::AntiVirus).size(), 2u);
  EXPECT_TRUE(center().Present());
}

TEST_F(SecurityCenterTest, TheProductsAreSavedAsTheyWereRead) {
  std::string error;
  ASSERT_TRUE(Load(kProducts, error)) << error;
  sim::Ini saved;
  center().SaveIni(saved);
  // A second machine starts without these products, so whatever it holds afterwards came from the
  // saved ini.
  sim::Machine other;
  ASSERT_TRUE(other.Area<SecurityCenter>().LoadIni(saved, error)) << error;
  sim::Ini again;
  other.Area<SecurityCenter>().SaveIni(again);
  // Saving what was loaded from a save must give the same text. The dumps are compared as well, so
  // a value lost in the first save would show.
  EXPECT_EQ(again.Write(), saved.Write());
  EXPECT_EQ(other.Area<SecurityCenter>().Dump(), center().Dump());

  // An absent Security Center is kept too.
  center().SetPresent(false);
  sim::Ini absent;
  center().SaveIni(absent);
  ASSERT_NE(absent.Find("securitycenter"), nullptr);
  // Absence has to be written out, or a reload would bring the Security Center back.
  EXPECT_EQ(absent.Find("securitycenter")->Find("present")->value, "0");
}

// Uses no fixture, since each profile needs a machine of its own that nothing has changed yet.
TEST(SecurityCenterProfiles, TheServerEditionHasNoSecurityCenterAndTheDefaultLaptopHasProducts) {
  sim::Machine server;
  std::string error;
  ASSERT_TRUE(sim::LoadProfile(server, sim::ResolveProfile("win8server"), error)) << error;
  EXPECT_FALSE(server.Area<SecurityCenter>().Present());
  sim::Machine laptop;
  ASSERT_TRUE(sim::LoadProfile(laptop, sim::ResolveProfile("default"), error)) << error;
  EXPECT_TRUE(laptop.Area<SecurityCenter>().Present());
  EXPECT_EQ(laptop.Area<SecurityCenter>().Products(SecurityCenter::Kind::AntiVirus).size(), 2u);
}

}  // namespace
