// WMI of the simulated machine through the win/ layer: connection, enumeration, queries, typed
// properties, failures, and its machine.ini sections.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sim/com/com.h"
#include "sim/com/wmi.h"
#include "sim/kernel/faults.h"
#include "sim/kernel/machine.h"
#include "sim/modules/modules.h"
#include "sim/power/panel_brightness.h"
#include "sim/power/power.h"
#include "sim/power/power_schemes.h"
#include "sim/profiles/ini.h"
#include "sim/profiles/profile.h"
#include "win/com.h"
#include "win/wmi.h"

namespace {

using namespace win;

// Drives the simulated machine's WMI through the COM-style calls a Windows program makes: locator,
// services, enumerator, object, property. The fixture stores two optical drives before each test,
// E: with a fuller set of properties as instance 1 and F: with just two as instance 2, and several
// tests rely on those numbers and gaps. Connect and Drives carry the usual path from a connection
// to a list of letters. Further tests cover injected faults, loading and saving through
// machine.ini, and panel brightness, where a WMI method call changes the panel and the active
// power scheme.
struct WmiTest : ::testing::Test {
  sim::Machine machine;
  // Members are built in this order and destroyed in reverse: COM is closed while its process
  // still exists, and the process leaves before the machine goes.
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

  // Returns an empty pointer when ConnectServer fails and reports nothing, so a test can expect
  // that failure itself. Only a failing creation of the locator is recorded as a test failure
  // here. The locator is released on return, so the services pointer must work without it.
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
      // Leaves the loop on zero objects whatever the result code was, so an enumerator that fails
      // cannot keep it running for ever. The code is then checked to be the plain end,
      // WBEM_S_FALSE.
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
  // The class name is given in lower case: classes are found regardless of case, while the query
  // log keeps the caller's spelling, as the last check shows.
  ASSERT_EQ(
      services->CreateInstanceEnum("win32_cdromdrive", WBEM_FLAG_FORWARD_ONLY, nullptr, e.Put()),
      WBEM_S_NO_ERROR);
  // Asking for more than there are returns what there is, with WBEM_S_FALSE.
  IWbemClassObject* objects[3] = {};
  ULONG returned = 9;
  EXPECT_EQ(e->Next(0, 3, objects, &returned), WBEM_S_FALSE);
  EXPECT_EQ(returned, 2u);
  // Next hands out references that the caller owns. Each must be released, or LiveObjects would
  // not come back to 0.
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
  // Get reports two types: the VARIANT's, which turns to VT_NULL for an unset value, and the CIM
  // type of the declaration, which stays CIM_STRING for Caption even then.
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
  // VARIANT_TRUE is -1, not 1, so a comparison with 1 or with true would fail.
  EXPECT_EQ(v.boolVal, VARIANT_TRUE);
  object->Get("BytesPerSector", 0, &v, nullptr, nullptr);
  EXPECT_EQ(v.ullVal, 2048u);
  object->Get("Offset", 0, &v, nullptr, nullptr);
  EXPECT_EQ(v.llVal, -3);
  // A property the class does not declare is an error, unlike the declared but unset Caption,
  // which succeeds with a null.
  EXPECT_EQ(object->Get("NoSuchProperty", 0, &v, nullptr, nullptr), WBEM_E_NOT_FOUND);
}

// An unknown class is an error, while a known class without instances gives an empty list.
// Comparing a null property selects nothing. In the row with the device id, four backslashes in
// the source are two in the query text and one in the value after WQL unescaping, and the value
// matches the stored id despite its lower case.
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
    // A refused query leaves the pointer empty, so there is nothing to walk.
    if (e) {
      EXPECT_EQ(Drives(e.Get()), c.drives) << c.query;
    }
  }
  ComPtr<IEnumWbemClassObject> e;
  EXPECT_EQ(services->ExecQuery("SQL", "SELECT * FROM Win32_CDROMDrive", 0, nullptr, e.Put()),
            WBEM_E_INVALID_QUERY_TYPE);
}

// An enumerator keeps the instances of the time it was created: removing E: afterwards does not
// take it from the list, while a query made later no longer finds it and sees F: with its new
// disc.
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
  // A dot and ORLAMOOR passed above as the local machine; another computer's name gets the same
  // error as a namespace that does not exist.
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
  // The class id is what gets looked up: passing the interface id in its place finds no registered
  // class.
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
  // A Win32 error code given to the fault comes back as an HRESULT, 5 as 0x80070005, while the
  // WBEM code above arrives unchanged.
  EXPECT_EQ(objects[1]->Get("Drive", 0, &v, nullptr, nullptr),
            HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
  EXPECT_EQ(objects[1]->Get("MediaLoaded", 0, &v, nullptr, nullptr), S_OK);
  objects[0]->Release();
  objects[1]->Release();

  // Lasts for one call: the first Connect fails and the second gets through.
  machine.faults().Inject("IWbemLocator::ConnectServer", "cimv2",
                          static_cast<DWORD>(WBEM_E_ACCESS_DENIED), 1);
  EXPECT_FALSE(Connect());
  EXPECT_TRUE(Connect());
}

TEST_F(WmiTest, ProfileSectionsRoundTripAndBadValuesAreRefused) {
  // The values show how types are written. A bare null is a null, string:null is the four-letter
  // text, and sint32:null is a null that keeps its type. 12345678901 does not fit in 32 bits, so a
  // loader that narrowed uint64 would be caught.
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
  // The number comes from the section name and is not counted anew, so the only drive left has id
  // 3.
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

  // Each problem is the start of the expected message; rfind at position 0 tests for that prefix,
  // so the rest of a message may vary. 4294967296 is one above the largest uint32. For class X the
  // first instance makes N a uint32, so true in the second is a bad value.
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

// ---- The panel's brightness classes ----------------------------------------------------------

struct PanelWmiTest : WmiTest {
  sim::PanelWmiBrightness& panel() { return machine.Area<sim::PanelWmiBrightness>(); }
  // Four backslashes in the C++ literal are two in the path, which stand for one in the instance
  // name.
  static constexpr const char* kPath =
      "WmiMonitorBrightnessMethods.InstanceName=\"DISPLAY\\\\LGD05E5\\\\4&1a2b3c4d&0&UID265988_0\"";

  // CurrentBrightness of the first WmiMonitorBrightness, or -1.
  static long long Current(IWbemServices* services) {
    ComPtr<IEnumWbemClassObject> e;
    if (FAILED(services->CreateInstanceEnum("WmiMonitorBrightness", 0, nullptr, e.Put()))) {
      return -1;
    }
    ComPtr<IWbemClassObject> object;
    ULONG returned = 0;
    VARIANT v;
    // An empty enumeration, a failed read and a value that is not VT_UI1 all end in -1. The value
    // itself is unsigned, so -1 cannot be mistaken for a brightness.
    if (e->Next(WBEM_INFINITE, 1, object.Put(), &returned) != WBEM_S_NO_ERROR ||
        FAILED(object->Get("CurrentBrightness", 0, &v, nullptr, nullptr)) || v.vt != VT_UI1) {
      return -1;
    }
    return static_cast<long long>(v.ullVal);
  }
  // WmiSetBrightness on `path` with the time-out as Windows callers pass a uint32 (VT_I4 -1)
  // and the brightness when given.
  static HRESULT Set(IWbemServices* services, const char* path, std::optional<ULONGLONG> percent) {
    // Follows the WMI way to call a method with inputs: fetch the class definition, take the
    // method's input signature, spawn an instance of it and fill that in. With no percent,
    // Brightness stays unset, so a call with a missing argument can be tried. The method's own
    // result is returned unchecked, since refusals are among the expected outcomes.
    ComPtr<IWbemClassObject> definition;
    ComPtr<IWbemClassObject> signature;
    ComPtr<IWbemClassObject> in;
    EXPECT_EQ(
        services->GetObject("WmiMonitorBrightnessMethods", 0, nullptr, definition.Put(), nullptr),
        WBEM_S_NO_ERROR);
    if (!definition) return E_FAIL;
    EXPECT_EQ(definition->GetMethod("WmiSetBrightness", 0, signature.Put(), nullptr),
              WBEM_S_NO_ERROR);
    if (!signature) return E_FAIL;
    EXPECT_EQ(signature->SpawnInstance(0, in.Put()), WBEM_S_NO_ERROR);
    VARIANT timeout;
    // As a signed 32-bit value, -1 has the bits of 4294967295, the number that the panel is later
    // seen to receive.
    timeout.vt = VT_I4;
    timeout.llVal = -1;
    EXPECT_EQ(in->Put("Timeout", 0, &timeout, 0), WBEM_S_NO_ERROR);
    if (percent) {
      VARIANT v;
      v.vt = VT_UI1;
      v.ullVal = *percent;
      EXPECT_EQ(in->Put("Brightness", 0, &v, 0), WBEM_S_NO_ERROR);
    }
    return services->ExecMethod(path, "WmiSetBrightness", 0, nullptr, in.Get(), nullptr, nullptr);
  }
};

// One services pointer is used throughout: the classes appear with Enable and vanish with Disable
// without a new connection.
TEST_F(PanelWmiTest, TheClassesFollowThePanelAndAreGoneWithoutIt) {
  auto services = Connect("root\\wmi");
  ASSERT_TRUE(services);
  ComPtr<IEnumWbemClassObject> e;
  EXPECT_EQ(services->CreateInstanceEnum("WmiMonitorBrightness", 0, nullptr, e.Put()),
            WBEM_E_INVALID_CLASS);

  ASSERT_TRUE(panel().Enable({10, 40, 70, 100}, 55));
  EXPECT_EQ(Current(services.Get()), 40);  // the level at or below what it was given
  ASSERT_TRUE(panel().SetOwn(100));
  EXPECT_EQ(Current(services.Get()), 100);
  // A query names the class as an enumeration does.
  ASSERT_EQ(
      services->ExecQuery("WQL", "SELECT Levels FROM WmiMonitorBrightness WHERE Active = TRUE", 0,
                          nullptr, e.Put()),
      WBEM_S_NO_ERROR);
  ComPtr<IWbemClassObject> object;
  ULONG returned = 0;
  ASSERT_EQ(e->Next(WBEM_INFINITE, 1, object.Put(), &returned), WBEM_S_NO_ERROR);
  VARIANT count;
  ASSERT_EQ(object->Get("Levels", 0, &count, nullptr, nullptr), WBEM_S_NO_ERROR);
  // Levels is the number of steps, four, not the list of percentages.
  EXPECT_EQ(count.ullVal, 4u);

  // Levels must be ascending percentages.
  EXPECT_FALSE(panel().Enable({10, 10}, 10));
  // Refused for going above 100, as the repeated 10 is refused for not rising. The check that
  // follows shows that a refusal leaves the earlier levels in place.
  EXPECT_FALSE(panel().Enable({50, 101}, 50));
  EXPECT_EQ(panel().Levels(), (std::vector<std::uint8_t>{10, 40, 70, 100}));

  panel().Disable();
  EXPECT_EQ(services->CreateInstanceEnum("WmiMonitorBrightnessMethods", 0, nullptr, e.Put()),
            WBEM_E_INVALID_CLASS);
  // No input object is passed, yet the missing class is the error reported.
  EXPECT_EQ(services->ExecMethod(kPath, "WmiSetBrightness", 0, nullptr, nullptr, nullptr, nullptr),
            WBEM_E_INVALID_CLASS);
}

TEST_F(PanelWmiTest, WmiSetBrightnessTakesALevelOfThePanelAndRefusesWhatItCannotShow) {
  auto services = Connect("root\\wmi");
  ASSERT_TRUE(services);
  ASSERT_TRUE(panel().Enable({10, 40, 70, 100}, 40));
  struct Case {
    const char* path;
    std::optional<ULONGLONG> percent;
    HRESULT result;
    // The panel keeps its state from row to row, so a refused call must show the level of the row
    // before. Accepted values go to the highest level not above them, 69 to 40, and a value below
    // the lowest level goes to that one, 5 to 10. 101 is refused instead of being cut to 100.
    long long after;
  } cases[] = {
      {kPath, 69, WBEM_S_NO_ERROR, 40},
      {kPath, 5, WBEM_S_NO_ERROR, 10},
      {kPath, 100, WBEM_S_NO_ERROR, 100},
      {kPath, 101, WBEM_E_INVALID_PARAMETER, 100},
      {kPath, std::nullopt, WBEM_E_INVALID_METHOD_PARAMETERS, 100},
      {"WmiMonitorBrightnessMethods", 10, WBEM_E_INVALID_OBJECT_PATH, 100},
      {"WmiMonitorBrightnessMethods.InstanceName=\"OTHER_0\"", 10, WBEM_E_NOT_FOUND, 100},
      {"WmiMonitorBrightnessMethods.InstanceName=\"open", 10, WBEM_E_INVALID_OBJECT_PATH, 100},
      // The single key may go without its name, and the path may name the namespace.
      {"WmiMonitorBrightnessMethods=\"DISPLAY\\\\LGD05E5\\\\4&1a2b3c4d&0&UID265988_0\"", 70,
       WBEM_S_NO_ERROR, 70},
      {"\\\\.\\root\\wmi:WmiMonitorBrightnessMethods.InstanceName="
       "\"DISPLAY\\\\LGD05E5\\\\4&1a2b3c4d&0&UID265988_0\"",
       10, WBEM_S_NO_ERROR, 10},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Set(services.Get(), c.path, c.percent), c.result) << c.path;
    EXPECT_EQ(Current(services.Get()), c.after) << c.path;
  }
  // Each call reached the panel with its arguments, the time-out as the unsigned value.
  std::vector<std::string> last;
  int made = 0;
  for (const auto& call : machine.modules().Calls()) {
    if (call.library != "root\\wmi" ||
        call.function != "WmiMonitorBrightnessMethods.WmiSetBrightness") {
      continue;
    }
    ++made;
    last = call.arguments;
  }
  EXPECT_EQ(made, 8);  // a path that cannot be read or names another display never reaches it
  // The last row asked for 10 with the signed -1 as time-out; both arrive as the decimal text of
  // unsigned values.
  EXPECT_EQ(last, (std::vector<std::string>{"4294967295", "10"}));

  // A panel that is present but has no levels cannot take a brightness, and its error differs from
  // that of a missing class.
  ASSERT_TRUE(panel().Enable({}, 30));
  EXPECT_EQ(Set(services.Get(), kPath, 30), WBEM_E_NOT_SUPPORTED);
}

TEST_F(PanelWmiTest, OnWindows7AndLaterTheMethodWritesTheActiveSchemesSettingForThePowerSource) {
  std::string error;
  ASSERT_TRUE(sim::LoadProfile(machine, sim::ResolveProfile("default"), error)) << error;
  ASSERT_TRUE(panel().Enable({0, 20, 40, 60, 80, 100}, 100));
  auto services = Connect("root\\wmi");
  ASSERT_TRUE(services);
  // Reads the brightness setting stored in the active scheme, for mains power or for battery as ac
  // says. The store's functions return 0 for success.
  auto scheme = [&](bool ac) {
    auto& store = machine.Area<sim::PowerSchemes>();
    GUID active{};
    EXPECT_EQ(store.GetActive(active), 0u);
    DWORD v = 0;
    EXPECT_EQ(store.ReadIndex(ac, &active, &GUID_VIDEO_SUBGROUP,
                              &GUID_DEVICE_POWER_POLICY_VIDEO_BRIGHTNESS, v),
              0u);
    return v;
  };
  EXPECT_EQ(Current(services.Get()), static_cast<long long>(scheme(true)));
  // 65 is no level of this panel, so what gets stored is the 60 below it.
  ASSERT_EQ(Set(services.Get(), kPath, 65), WBEM_S_NO_ERROR);
  EXPECT_EQ(scheme(true), 60u);
  ASSERT_TRUE(machine.power().SetAcLine(AC_LINE_OFFLINE));
  ASSERT_EQ(Set(services.Get(), kPath, 20), WBEM_S_NO_ERROR);
  EXPECT_EQ(scheme(false), 20u);
  // The mains value survives the change made on battery: the two settings are kept apart, and the
  // power source at the time of the call picks which one is written.
  EXPECT_EQ(scheme(true), 60u);
  EXPECT_EQ(Current(services.Get()), 20);
}

}  // namespace
