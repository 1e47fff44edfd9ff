// WMI beyond reading simple properties: fetching a class by name, calling a method on an
// instance with input parameters, and the integer and array properties of the display's
// brightness classes in root\wmi.
#include "win/wmi.h"
#include "tests/conformance/platform.h"
#include "win/com.h"

namespace conformance {
namespace {

using namespace win;

class WmiTest : public ConformanceTest {
 protected:
  // Failures are recorded with EXPECT because ASSERT cannot be used in a function that returns a
  // value. The caller therefore has to assert the returned pointer, which is empty when either
  // step failed.
  ComPtr<IWbemServices> Connect(const char* resource) {
    ComPtr<IWbemLocator> locator;
    EXPECT_EQ(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                               reinterpret_cast<void**>(locator.Put())),
              S_OK);
    ComPtr<IWbemServices> services;
    if (locator) {
      EXPECT_EQ(locator->ConnectServer(resource, nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                                       services.Put()),
                WBEM_S_NO_ERROR);
    }
    return services;
  }
  // Gives an empty pointer for a refused enumeration, a failed Next and a class without instances
  // alike. Next reports the last case with WBEM_S_FALSE, which is a success code, so FAILED alone
  // would miss it and returned is checked too.
  static ComPtr<IWbemClassObject> First(IWbemServices* services, const char* className) {
    ComPtr<IEnumWbemClassObject> instances;
    ComPtr<IWbemClassObject> first;
    if (FAILED(services->CreateInstanceEnum(className, WBEM_FLAG_FORWARD_ONLY, nullptr,
                                            instances.Put()))) {
      return first;
    }
    ULONG returned = 0;
    if (FAILED(instances->Next(WBEM_INFINITE, 1, first.Put(), &returned)) || returned == 0) {
      first.Reset();
    }
    return first;
  }

  void SetUp() override {
    if (UnderWineWow64()) {
      GTEST_SKIP() << "Wine's WoW64 mode does not load wbemprox.dll: no WMI for a 32-bit program";
    }
  }

  // Belongs to the fixture, so the interface pointers local to a test body are released before it
  // is destroyed.
  ScopedComInit com_;
};

TEST_F(WmiTest, FetchingAMissingClassOrMethodFindsNothing) {
  ASSERT_TRUE(com_.Succeeded());
  auto services = Connect("root\\cimv2");
  ASSERT_TRUE(services);
  ComPtr<IWbemClassObject> object;
  // This class has neither a definition nor an instance, so the answer is the same under Wine and
  // the check can stand before the skip.
  EXPECT_EQ(services->GetObject("Win32_NoSuchClass", 0, nullptr, object.Put(), nullptr),
            WBEM_E_NOT_FOUND);
  EXPECT_FALSE(object);
  if (UnderWine()) {
    GTEST_SKIP() << "Wine 8 answers GetObject of a class name with its first instance, and "
                    "WBEM_E_NOT_FOUND when the class has none (no optical drive here)";
  }

  // A class that exists: its definition answers its name and knows no such method.
  ASSERT_EQ(services->GetObject("Win32_CDROMDrive", 0, nullptr, object.Put(), nullptr),
            WBEM_S_NO_ERROR);
  VARIANT name;
  ASSERT_EQ(object->Get("__CLASS", 0, &name, nullptr, nullptr), WBEM_S_NO_ERROR);
  EXPECT_EQ(name.vt, VT_BSTR);
  EXPECT_EQ(name.bstrVal, "Win32_CDROMDrive");
  ComPtr<IWbemClassObject> in;
  EXPECT_EQ(object->GetMethod("NoSuchMethod", 0, in.Put(), nullptr), WBEM_E_NOT_FOUND);
  EXPECT_FALSE(in);
}

TEST_F(WmiTest, CallingAMissingMethodOrAMethodOfAMissingClassFails) {
  ASSERT_TRUE(com_.Succeeded());
  auto services = Connect("root\\cimv2");
  ASSERT_TRUE(services);
  // The class exists, so the error singles out the method. An unknown class gives
  // WBEM_E_INVALID_CLASS below instead, before any method is looked for.
  EXPECT_EQ(services->ExecMethod("Win32_CDROMDrive", "NoSuchMethod", 0, nullptr, nullptr, nullptr,
                                 nullptr),
            WBEM_E_INVALID_METHOD);
  if (UnderWine()) {
    GTEST_SKIP() << "Wine 8's ExecMethod reads a null class table for a class it does not know "
                    "(a page fault in wbemprox)";
  }
  EXPECT_EQ(services->ExecMethod("Win32_NoSuchClass", "Run", 0, nullptr, nullptr, nullptr, nullptr),
            WBEM_E_INVALID_CLASS);
}

TEST_F(WmiTest, TheDisplaysBrightnessIsReadAsIntegersAndSetThroughItsMethod) {
  ASSERT_TRUE(com_.Succeeded());
  auto services = Connect("\\\\.\\root\\wmi");
  ASSERT_TRUE(services);
  auto brightness = First(services.Get(), "WmiMonitorBrightness");
  auto methods = First(services.Get(), "WmiMonitorBrightnessMethods");
  // Missing classes are excused under Wine only. Elsewhere they fall through to the two assertions
  // and fail the test.
  if (UnderWine() && (!brightness || !methods)) {
    GTEST_SKIP() << "Wine 8 has no root\\wmi monitor brightness classes";
  }
  ASSERT_TRUE(brightness);
  ASSERT_TRUE(methods);

  VARIANT count;
  CIMTYPE type = 0;
  ASSERT_EQ(brightness->Get("Levels", 0, &count, &type, nullptr), WBEM_S_NO_ERROR);
  EXPECT_EQ(type, CIM_UINT32);
  // Integers are read through ullVal whatever their vt, here and for the one-byte
  // CurrentBrightness below.
  ASSERT_EQ(count.vt, VT_UI4);
  VARIANT levels;
  ASSERT_EQ(brightness->Get("Level", 0, &levels, &type, nullptr), WBEM_S_NO_ERROR);
  EXPECT_EQ(type, CIM_UINT8 | CIM_FLAG_ARRAY);
  ASSERT_EQ(levels.vt, VT_ARRAY | VT_UI1);
  ASSERT_EQ(levels.arrayVal.size(), count.ullVal);
  // With a single level, front and back would be the same and there would be no other level to
  // switch to.
  ASSERT_GE(levels.arrayVal.size(), 2u);
  VARIANT current;
  ASSERT_EQ(brightness->Get("CurrentBrightness", 0, &current, &type, nullptr), WBEM_S_NO_ERROR);
  EXPECT_EQ(type, CIM_UINT8);
  EXPECT_EQ(current.vt, VT_UI1);

  // Set the level that is not the current one, through the method's input parameters.
  const LONGLONG wanted = static_cast<ULONGLONG>(levels.arrayVal.front()) == current.ullVal
                              ? levels.arrayVal.back()
                              : levels.arrayVal.front();
  ComPtr<IWbemClassObject> definition;
  ASSERT_EQ(
      services->GetObject("WmiMonitorBrightnessMethods", 0, nullptr, definition.Put(), nullptr),
      WBEM_S_NO_ERROR);
  ComPtr<IWbemClassObject> signature;
  // GetMethod hands out a class that describes the input parameters. It is not filled in itself:
  // SpawnInstance makes the object that takes the values.
  ASSERT_EQ(definition->GetMethod("WmiSetBrightness", 0, signature.Put(), nullptr),
            WBEM_S_NO_ERROR);
  ASSERT_TRUE(signature);
  ComPtr<IWbemClassObject> in;
  ASSERT_EQ(signature->SpawnInstance(0, in.Put()), WBEM_S_NO_ERROR);
  VARIANT text;
  text.vt = VT_BSTR;
  text.bstrVal = "bright";
  // The refused values are tried before the real ones: a string does not fit an integer parameter,
  // and Put on an instance does not add a name that its class lacks.
  EXPECT_EQ(in->Put("Brightness", 0, &text, 0), WBEM_E_TYPE_MISMATCH);
  EXPECT_EQ(in->Put("NoSuchParameter", 0, &text, 0), WBEM_E_NOT_FOUND);
  VARIANT percent;
  percent.vt = VT_UI1;
  percent.ullVal = static_cast<ULONGLONG>(wanted);
  VARIANT timeout;
  timeout.vt = VT_UI4;
  // All 32 bits set, the largest value a VT_UI4 can carry.
  timeout.ullVal = 0xFFFFFFFF;
  ASSERT_EQ(in->Put("Brightness", 0, &percent, 0), WBEM_S_NO_ERROR);
  ASSERT_EQ(in->Put("Timeout", 0, &timeout, 0), WBEM_S_NO_ERROR);
  VARIANT path;
  // The relative path holds the class and the key, which is what ExecMethod needs to address this
  // one instance rather than the class.
  ASSERT_EQ(methods->Get("__RELPATH", 0, &path, nullptr, nullptr), WBEM_S_NO_ERROR);
  ASSERT_EQ(path.vt, VT_BSTR);
  // rfind from position 0 can match only at the start, so this is a prefix test. The instance name
  // after the quote differs between machines.
  EXPECT_EQ(path.bstrVal.rfind("WmiMonitorBrightnessMethods.InstanceName=\"", 0), 0u)
      << path.bstrVal;
  ASSERT_EQ(services->ExecMethod(path.bstrVal.c_str(), "WmiSetBrightness", 0, nullptr, in.Get(),
                                 nullptr, nullptr),
            WBEM_S_NO_ERROR);

  // The object fetched earlier is a snapshot and would still show the old brightness.
  brightness = First(services.Get(), "WmiMonitorBrightness");
  ASSERT_TRUE(brightness);
  ASSERT_EQ(brightness->Get("CurrentBrightness", 0, &current, nullptr, nullptr), WBEM_S_NO_ERROR);
  EXPECT_EQ(current.ullVal, static_cast<ULONGLONG>(wanted));

  // The instance is found again by its path; another instance name is not.
  ComPtr<IWbemClassObject> again;
  EXPECT_EQ(services->GetObject(path.bstrVal.c_str(), 0, nullptr, again.Put(), nullptr),
            WBEM_S_NO_ERROR);
  // The literal reaches WMI as NO\\SUCH_0, in which the doubled backslash stands for one. The same
  // valid parameters are passed as before, so only the instance name can cause the failure.
  EXPECT_EQ(services->ExecMethod("WmiMonitorBrightnessMethods.InstanceName=\"NO\\\\SUCH_0\"",
                                 "WmiSetBrightness", 0, nullptr, in.Get(), nullptr, nullptr),
            WBEM_E_NOT_FOUND);
}

TEST_F(WmiTest, SecurityProductsAreWalkedForwardWithTheirPathsAsTextOrNull) {
  ASSERT_TRUE(com_.Succeeded());
  // Connect is not used here: its EXPECT would record a missing namespace as a failure before the
  // skip is reached.
  ComPtr<IWbemLocator> locator;
  ASSERT_EQ(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                             reinterpret_cast<void**>(locator.Put())),
            S_OK);
  ComPtr<IWbemServices> services;
  const HRESULT connected = locator->ConnectServer("\\\\.\\root\\SecurityCenter2", nullptr, nullptr,
                                                   nullptr, 0, nullptr, nullptr, services.Put());
  if (UnderWine() && FAILED(connected)) {
    GTEST_SKIP() << "Wine 8 has no Security Center namespace (0x" << std::hex << connected << ")";
  }
  ASSERT_EQ(connected, WBEM_S_NO_ERROR);
  // Counted over all three classes, since a machine may have a product in one and none in the
  // others.
  int products = 0;
  for (const char* className : {"AntiVirusProduct", "AntiSpywareProduct", "FirewallProduct"}) {
    SCOPED_TRACE(className);
    ComPtr<IEnumWbemClassObject> instances;
    ASSERT_EQ(
        services->CreateInstanceEnum(className, WBEM_FLAG_FORWARD_ONLY, nullptr, instances.Put()),
        WBEM_S_NO_ERROR);
    // One at a time until the end, which answers WBEM_S_FALSE with nothing returned.
    for (;;) {
      // Declared inside the loop, so each product is released before the next call and the check
      // for an empty pointer at the end is not answered by an earlier product.
      ComPtr<IWbemClassObject> product;
      ULONG returned = 0;
      const HRESULT hr = instances->Next(WBEM_INFINITE, 1, product.Put(), &returned);
      // An error leaves the test here. Going round again after one might never reach WBEM_S_FALSE.
      ASSERT_TRUE(hr == WBEM_S_NO_ERROR || hr == WBEM_S_FALSE) << std::hex << hr;
      if (hr == WBEM_S_FALSE) {
        EXPECT_EQ(returned, 0u);
        EXPECT_FALSE(product);
        break;
      }
      ASSERT_EQ(returned, 1u);
      ++products;
      for (const char* property : {"pathToSignedProductExe", "pathToSignedReportingExe"}) {
        VARIANT path;
        CIMTYPE type = 0;
        ASSERT_EQ(product->Get(property, 0, &path, &type, nullptr), WBEM_S_NO_ERROR) << property;
        // The declared type stays CIM_STRING when the value is null; only vt tells the two apart.
        EXPECT_EQ(type, CIM_STRING);
        EXPECT_TRUE(path.vt == VT_BSTR || path.vt == VT_NULL) << path.vt;
      }
    }
  }
  // The simulated laptop lists one; a real machine may list none.
  if (!UnderWine()) {
    EXPECT_GE(products, 1);
  }
}

}  // namespace
}  // namespace conformance
