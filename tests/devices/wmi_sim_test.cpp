// WMI of the simulated machine through the win/ layer: connection, enumeration, queries, typed
// properties, failures, and its machine.ini sections.
#include <gtest/gtest.h>

#include "sim/com/com.h"
#include "sim/com/wmi.h"
#include "sim/kernel/faults.h"
#include "sim/kernel/machine.h"
#include "sim/profiles/ini.h"
#include "win/com.h"
#include "win/wmi.h"

namespace {

using namespace win;

struct WmiTest : ::testing::Test {
  sim::Machine machine;
  sim::ProcessScope scope{machine};
  ScopedComInit com;
  sim::Wmi& wmi() { return machine.Area<sim::Wmi>(); }

  void SetUp() override {
    sim::WmiInstance e;
    e.properties = {{"Drive", sim::WmiValue::String("E:")},
                    {"MediaLoaded", sim::WmiValue::Boolean(true)},
                    {"PNPDeviceID", sim::WmiValue::String("SCSI\\CDROM\\1")},
                    {"BytesPerSector", sim::WmiValue::Uint32(2048)},
                    {"Offset", sim::WmiValue::Sint32(-3)}};
    ASSERT_EQ(wmi().AddInstance(sim::Wmi::kCimV2, "Win32_CDROMDrive", e), 1);
    sim::WmiInstance f;
    f.properties = {{"Drive", sim::WmiValue::String("F:")},
                    {"MediaLoaded", sim::WmiValue::Boolean(false)}};
    ASSERT_EQ(wmi().AddInstance(sim::Wmi::kCimV2, "Win32_CDROMDrive", f), 2);
  }

  static ComPtr<IWbemServices> Connect(const char* resource = "\\\\.\\root\\cimv2") {
    ComPtr<IWbemLocator> locator;
    EXPECT_EQ(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                               reinterpret_cast<void**>(locator.Put())),
              S_OK);
    ComPtr<IWbemServices> services;
    if (locator) {
      locator->ConnectServer(resource, nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                             services.Put());
    }
    return services;
  }

  // The "Drive" of every object a query returns, one Next at a time.
  static std::vector<std::string> Drives(IEnumWbemClassObject* e) {
    std::vector<std::string> drives;
    for (;;) {
      ComPtr<IWbemClassObject> object;
      ULONG returned = 0;
      const HRESULT hr = e->Next(WBEM_INFINITE, 1, object.Put(), &returned);
      if (returned == 0) {
        EXPECT_EQ(hr, WBEM_S_FALSE);
        break;
      }
      EXPECT_EQ(hr, WBEM_S_NO_ERROR);
      VARIANT v;
      EXPECT_EQ(object->Get("Drive", 0, &v, nullptr, nullptr), WBEM_S_NO_ERROR);
      drives.push_back(v.vt == VT_BSTR ? std::string(v.bstrVal)
                                       : std::string("<").append(std::to_string(v.vt)).append(">"));
    }
    return drives;
  }
};

TEST_F(WmiTest, InstancesComeInOrderAndTheEnumeratorEndsWithFalse) {
  auto services = Connect();
  ASSERT_TRUE(services);
  ComPtr<IEnumWbemClassObject> e;
  ASSERT_EQ(
      services->CreateInstanceEnum("win32_cdromdrive", WBEM_FLAG_FORWARD_ONLY, nullptr, e.Put()),
      WBEM_S_NO_ERROR);
  // Asking for more than there are returns what there is, with WBEM_S_FALSE.
  IWbemClassObject* objects[3] = {};
  ULONG returned = 9;
  EXPECT_EQ(e->Next(0, 3, objects, &returned), WBEM_S_FALSE);
  EXPECT_EQ(returned, 2u);
  for (ULONG i = 0; i < returned; ++i) objects[i]->Release();
  EXPECT_EQ(e->Next(WBEM_INFINITE, 1, objects, &returned), WBEM_S_FALSE);
  EXPECT_EQ(returned, 0u);
  e.Reset();
  services.Reset();
  EXPECT_EQ(wmi().LiveObjects(), 0);
  EXPECT_EQ(wmi().Queries(), std::vector<std::string>{"root\\cimv2 win32_cdromdrive"});
}

TEST_F(WmiTest, PropertiesComeWithTheirTypesAndNullWhenUnset) {
  auto services = Connect();
  ComPtr<IEnumWbemClassObject> e;
  ASSERT_EQ(services->ExecQuery("WQL", "SELECT * FROM Win32_CDROMDrive WHERE Drive = 'E:'", 0,
                                nullptr, e.Put()),
            WBEM_S_NO_ERROR);
  ComPtr<IWbemClassObject> object;
  ULONG returned = 0;
  ASSERT_EQ(e->Next(WBEM_INFINITE, 1, object.Put(), &returned), WBEM_S_NO_ERROR);
  struct Case {
    const char* property;
    VARTYPE vt;
    CIMTYPE type;
  } cases[] = {{"Drive", VT_BSTR, CIM_STRING},
               {"MediaLoaded", VT_BOOL, CIM_BOOLEAN},
               {"BytesPerSector", VT_UI4, CIM_UINT32},
               {"Offset", VT_I4, CIM_SINT32},
               {"Caption", VT_NULL, CIM_STRING}};  // declared by the class, never set
  for (const auto& c : cases) {
    VARIANT v;
    CIMTYPE type = 0;
    ASSERT_EQ(object->Get(c.property, 0, &v, &type, nullptr), WBEM_S_NO_ERROR) << c.property;
    EXPECT_EQ(v.vt, c.vt) << c.property;
    EXPECT_EQ(type, c.type) << c.property;
  }
  VARIANT v;
  object->Get("MediaLoaded", 0, &v, nullptr, nullptr);
  EXPECT_EQ(v.boolVal, VARIANT_TRUE);
  object->Get("BytesPerSector", 0, &v, nullptr, nullptr);
  EXPECT_EQ(v.ullVal, 2048u);
  object->Get("Offset", 0, &v, nullptr, nullptr);
  EXPECT_EQ(v.llVal, -3);
  EXPECT_EQ(object->Get("NoSuchProperty", 0, &v, nullptr, nullptr), WBEM_E_NOT_FOUND);
}

TEST_F(WmiTest, QueriesSelectByOneConditionAndNameOnlyKnownProperties) {
  auto services = Connect();
  struct Case {
    const char* query;
    HRESULT result;
    std::vector<std::string> drives;
  } cases[] = {
      {"SELECT * FROM Win32_CDROMDrive", WBEM_S_NO_ERROR, {"E:", "F:"}},
      {"select Drive from Win32_CDROMDrive where MediaLoaded = false", WBEM_S_NO_ERROR, {"F:"}},
      {"SELECT Drive, PNPDeviceID FROM Win32_CDROMDrive WHERE PNPDeviceID = 'scsi\\\\cdrom\\\\1'",
       WBEM_S_NO_ERROR,
       {"E:"}},
      {"SELECT * FROM Win32_CDROMDrive WHERE BytesPerSector = 2048", WBEM_S_NO_ERROR, {"E:"}},
      {"SELECT * FROM Win32_CDROMDrive WHERE Caption = 'x'", WBEM_S_NO_ERROR, {}},  // null
      {"SELECT * FROM Win32_IDEControllerDevice", WBEM_S_NO_ERROR, {}},
      {"SELECT * FROM Win32_NoSuchClass", WBEM_E_INVALID_CLASS, {}},
      {"SELECT Bogus FROM Win32_CDROMDrive", WBEM_E_INVALID_QUERY, {}},
      {"SELECT * FROM Win32_CDROMDrive WHERE Drive = 'E:", WBEM_E_INVALID_QUERY, {}},
      {"SELECT * FROM Win32_CDROMDrive WHERE Drive", WBEM_E_INVALID_QUERY, {}},
      {"DELETE FROM Win32_CDROMDrive", WBEM_E_INVALID_QUERY, {}},
  };
  for (const auto& c : cases) {
    ComPtr<IEnumWbemClassObject> e;
    ASSERT_EQ(services->ExecQuery("WQL", c.query, 0, nullptr, e.Put()), c.result) << c.query;
    if (e) {
      EXPECT_EQ(Drives(e.Get()), c.drives) << c.query;
    }
  }
  ComPtr<IEnumWbemClassObject> e;
  EXPECT_EQ(services->ExecQuery("SQL", "SELECT * FROM Win32_CDROMDrive", 0, nullptr, e.Put()),
            WBEM_E_INVALID_QUERY_TYPE);
}

TEST_F(WmiTest, AnEnumerationSeesTheInstancesOfItsMoment) {
  auto services = Connect();
  ComPtr<IEnumWbemClassObject> e;
  ASSERT_EQ(services->CreateInstanceEnum("Win32_CDROMDrive", 0, nullptr, e.Put()), S_OK);
  ASSERT_TRUE(wmi().SetMediaLoaded("f:", true));
  ASSERT_TRUE(wmi().RemoveInstance(sim::Wmi::kCimV2, "Win32_CDROMDrive", 1));
  EXPECT_EQ(Drives(e.Get()), (std::vector<std::string>{"E:", "F:"}));
  ComPtr<IEnumWbemClassObject> later;
  services->ExecQuery("WQL", "SELECT * FROM Win32_CDROMDrive WHERE MediaLoaded = TRUE", 0, nullptr,
                      later.Put());
  EXPECT_EQ(Drives(later.Get()), std::vector<std::string>{"F:"});
  EXPECT_FALSE(wmi().SetMediaLoaded("Z:", true));
}

TEST_F(WmiTest, ConnectingNeedsComAndAKnownLocalNamespace) {
  EXPECT_TRUE(Connect("root\\cimv2"));
  EXPECT_TRUE(Connect("\\\\ORLAMOOR\\ROOT\\WMI"));
  EXPECT_TRUE(Connect("//./root/SecurityCenter2"));
  ComPtr<IWbemLocator> locator;
  CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                   reinterpret_cast<void**>(locator.Put()));
  ComPtr<IWbemServices> services;
  for (const char* bad : {"root\\nothere", "\\\\OTHERPC\\root\\cimv2"}) {
    EXPECT_EQ(
        locator->ConnectServer(bad, nullptr, nullptr, nullptr, 0, nullptr, nullptr, services.Put()),
        WBEM_E_INVALID_NAMESPACE)
        << bad;
  }
  EXPECT_EQ(locator->ConnectServer("root\\cimv2", "admin", "secret", nullptr, 0, nullptr, nullptr,
                                   services.Put()),
            WBEM_E_INVALID_PARAMETER);
  void* other = nullptr;
  EXPECT_EQ(
      CoCreateInstance(IID_IWbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator, &other),
      REGDB_E_CLASSNOTREG);

  // A thread without COM gets nothing, and the machine notes the violation.
  locator.Reset();
  CoUninitialize();
  void* raw = nullptr;
  EXPECT_EQ(
      CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator, &raw),
      CO_E_NOTINITIALIZED);
  EXPECT_EQ(raw, nullptr);
  EXPECT_FALSE(machine.com().Violations().empty());
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);  // for the fixture's own CoUninitialize
}

TEST_F(WmiTest, InjectedFaultsFailTheirCall) {
  auto services = Connect();
  machine.faults().Inject("IWbemServices::ExecQuery", "Win32_CDROMDrive",
                          static_cast<DWORD>(WBEM_E_FAILED));
  ComPtr<IEnumWbemClassObject> e;
  EXPECT_EQ(services->ExecQuery("WQL", "SELECT * FROM Win32_CDROMDrive", 0, nullptr, e.Put()),
            WBEM_E_FAILED);
  EXPECT_EQ(services->CreateInstanceEnum("Win32_CDROMDrive", 0, nullptr, e.Put()), S_OK);

  // A property of the second instance only.
  machine.faults().Inject("IWbemClassObject::Get", "Win32_CDROMDrive.Drive[2]",
                          ERROR_ACCESS_DENIED);
  IWbemClassObject* objects[2] = {};
  ULONG returned = 0;
  ASSERT_EQ(e->Next(WBEM_INFINITE, 2, objects, &returned), WBEM_S_NO_ERROR);
  VARIANT v;
  EXPECT_EQ(objects[0]->Get("Drive", 0, &v, nullptr, nullptr), S_OK);
  EXPECT_EQ(objects[1]->Get("Drive", 0, &v, nullptr, nullptr),
            HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
  EXPECT_EQ(objects[1]->Get("MediaLoaded", 0, &v, nullptr, nullptr), S_OK);
  objects[0]->Release();
  objects[1]->Release();

  machine.faults().Inject("IWbemLocator::ConnectServer", "cimv2",
                          static_cast<DWORD>(WBEM_E_ACCESS_DENIED), 1);
  EXPECT_FALSE(Connect());
  EXPECT_TRUE(Connect());
}

TEST_F(WmiTest, ProfileSectionsRoundTripAndBadValuesAreRefused) {
  const char* text =
      "[wmi.cimv2.Win32_CDROMDrive.3]\n"
      "Drive = G:\n"
      "MediaLoaded = false\n"
      "PNPDeviceID = null\n"
      "Status = string:null\n"
      "Speed = uint64:12345678901\n"
      "Slot = sint32:null\n"
      "[wmi.cimv2.Win32_SCSIControllerDevice.1]\n"
      "Dependent = \\\\X\\root\\cimv2:Win32_PnPEntity.DeviceID=\"SCSI\\\\CDROM\\\\1\"\n"
      "[wmi.wmi.MSAcpi_ThermalZoneTemperature.1]\n"
      "CurrentTemperature = uint32:3000\n";
  sim::Ini ini;
  std::string error;
  ASSERT_TRUE(ini.Parse(text, error)) << error;
  ASSERT_TRUE(wmi().LoadIni(ini, error)) << error;
  // Loading replaces what the machine had.
  auto drives = wmi().Instances(sim::Wmi::kCimV2, "Win32_CDROMDrive");
  ASSERT_EQ(drives.size(), 1u);
  EXPECT_EQ(drives[0].id, 3);
  EXPECT_TRUE(drives[0].Find("PNPDeviceID")->IsNull());
  EXPECT_EQ(drives[0].Find("Status")->value.bstrVal, "null");
  EXPECT_EQ(drives[0].Find("Speed")->value.ullVal, 12345678901u);
  EXPECT_TRUE(drives[0].Find("Slot")->IsNull());
  EXPECT_EQ(drives[0].Find("Slot")->type, CIM_SINT32);

  sim::Ini saved;
  wmi().SaveIni(saved);
  sim::Machine other;
  ASSERT_TRUE(other.Area<sim::Wmi>().LoadIni(saved, error)) << error << "\n" << saved.Write();
  EXPECT_EQ(other.Area<sim::Wmi>().Dump(), wmi().Dump());
  EXPECT_NE(wmi().Dump().find("root\\wmi\n  MSAcpi_ThermalZoneTemperature (1)"), std::string::npos);

  struct Bad {
    const char* text;
    const char* problem;
  } bad[] = {
      {"[wmi.cimv2.Win32_CDROMDrive.1]\nMediaLoaded = maybe\n",
       "machine.ini:2: bad value 'maybe' for MediaLoaded"},
      {"[wmi.cimv2.Win32_CDROMDrive.1]\nMediaLoaded = uint32:1\n",
       "machine.ini:2: property MediaLoaded of Win32_CDROMDrive is boolean, not uint32"},
      {"[wmi.cimv2.X.1]\nN = uint32:4294967296\n", "machine.ini:2: bad value"},
      {"[wmi.cimv2.X.1]\nN = sint32:-1x\n", "machine.ini:2: bad value"},
      {"[wmi.cimv2.Win32_CDROMDrive]\nDrive = E:\n", "machine.ini:1: a WMI section must look"},
      {"[wmi.cimv2.Win32_CDROMDrive.0]\n", "machine.ini:1: WMI instances are numbered from 1"},
      {"[wmi.cimv2.Win32_CDROMDrive.x]\n", "machine.ini:1:"},
      {"[wmi.cimv2.Bad-Name.1]\n", "machine.ini:1: bad WMI class name"},
      {"[wmi.cimv2.X.1]\nN = uint32:1\n[wmi.cimv2.X.2]\nN = true\n", "machine.ini:4: bad value"},
  };
  for (const auto& b : bad) {
    sim::Ini badIni;
    ASSERT_TRUE(badIni.Parse(b.text, error)) << b.text;
    error.clear();
    EXPECT_FALSE(wmi().LoadIni(badIni, error)) << b.text;
    EXPECT_EQ(error.rfind(b.problem, 0), 0u) << error;
  }
  // Nothing of a refused profile reached the machine.
  EXPECT_EQ(wmi().Instances(sim::Wmi::kCimV2, "Win32_CDROMDrive").size(), 1u);
}

}  // namespace
