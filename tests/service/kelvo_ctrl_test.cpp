// The Kelvo control object as the service builds it: the scheme limits of the product data key,
// with their defaults, and the install folder read through the 64-bit registry view.
#include "kelvo/kelvo_ctrl.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kelvo/intel_turbo_boost.h"
#include "kelvo/vendor_ext_dlls.h"
#include "sim/profiles/profile.h"
#include "tests/service/service_test_util.h"
#include "win/com.h"

namespace {

// The service is a 32-bit program: its default view of HKLM\SOFTWARE is Wow6432Node.
constexpr const char* kDataKey32 = "HKLM\\SOFTWARE\\Wow6432Node\\Varnel\\KELVOV\\Data";
constexpr const char* kPathKey64 = "HKLM\\SOFTWARE\\Varnel\\Quivel\\Path";
constexpr const char* kPathKey32 = "HKLM\\SOFTWARE\\Wow6432Node\\Varnel\\Quivel\\Path";

struct LimitCase {
  const char* name;
  bool dataKey;
  std::optional<win::DWORD> schemes, nameLength, hintLength;  // nothing: value missing
  win::DWORD expectSchemes, expectNameLength, expectHintLength;
};

class KelvoCtrlLimits : public quivel_test::QuivelMachine,
                        public ::testing::WithParamInterface<LimitCase> {};

TEST_P(KelvoCtrlLimits, ComeFromTheDataKeyOrTheirDefaults) {
  const LimitCase& c = GetParam();
  machine.registry().DeleteKeyTree("HKLM\\SOFTWARE\\Varnel\\KELVOV");
  machine.registry().DeleteKeyTree("HKLM\\SOFTWARE\\Wow6432Node\\Varnel\\KELVOV");
  if (c.dataKey) {
    ASSERT_TRUE(machine.registry().SetDword(kDataKey32, "Other", 1));
    if (c.schemes) machine.registry().SetDword(kDataKey32, "MaxNumOfScheme", *c.schemes);
    if (c.nameLength) machine.registry().SetDword(kDataKey32, "MaxLenOfSchemeName", *c.nameLength);
    if (c.hintLength) machine.registry().SetDword(kDataKey32, "MaxLenOfSchemeHint", *c.hintLength);
  }
  sim::ProcessScope scope(machine);
  CKelvoCtrl kelvo;
  EXPECT_EQ(kelvo.maxNumOfScheme(), c.expectSchemes);
  EXPECT_EQ(kelvo.maxLenOfSchemeName(), c.expectNameLength);
  EXPECT_EQ(kelvo.maxLenOfSchemeHint(), c.expectHintLength);
}

INSTANTIATE_TEST_SUITE_P(Cases, KelvoCtrlLimits,
                         ::testing::Values(LimitCase{"NoDataKey", false, {}, {}, {}, 50, 32, 255},
                                           LimitCase{"NoValues", true, {}, {}, {}, 50, 32, 255},
                                           LimitCase{"Zeros", true, 0u, 0u, 0u, 50, 32, 255},
                                           LimitCase{"Stored", true, 7u, 9u, 11u, 7, 9, 11},
                                           LimitCase{"SomeStored", true, 20u, std::nullopt, 0u, 20,
                                                     32, 255}),
                         [](const auto& param) { return std::string(param.param.name); });

using quivel_test::QuivelMachine;

TEST_F(QuivelMachine, KelvoCtrlReadsTheInstallFolderThroughThe64BitView) {
  ASSERT_TRUE(machine.registry().SetString(kPathKey64, "", "D:\\Apps\\Quivel"));
  ASSERT_TRUE(machine.registry().SetString(kPathKey32, "", "C:\\Wrong\\Quivel"));
  sim::ProcessScope scope(machine);
  CKelvoCtrl kelvo;
  EXPECT_EQ(kelvo.installFolder(), "D:\\Apps\\Quivel");
}

// What Initialize records of the vendor pieces, as the service (session 0) sees each laptop.
struct VendorCase {
  const char* profile;
  win::DWORD lcdLevels, autoOdd, turbo;
};

class KelvoCtrlVendor : public ::testing::TestWithParam<VendorCase> {};

TEST_P(KelvoCtrlVendor, InitializeRecordsTheVendorPiecesOfTheLaptop) {
  const VendorCase& c = GetParam();
  sim::Machine machine;
  std::string error;
  ASSERT_TRUE(sim::LoadProfile(machine, sim::ResolveProfile(c.profile), error)) << error;
  sim::ProcessSpec service;
  service.sessionId = 0;
  sim::ProcessScope scope(machine, service);
  win::ScopedComInit com;
  CKelvoCtrl kelvo;
  EXPECT_EQ(kelvo.turboBoost(), nullptr);
  kelvo.Initialize();
  ASSERT_NE(kelvo.lcdDriver(), nullptr);
  EXPECT_EQ(kelvo.lcdDriver()->supportedLevelCount(), c.lcdLevels);
  EXPECT_EQ(kelvo.autoOddCapability(), c.autoOdd);
  EXPECT_EQ(kelvo.turboCapability(), c.turbo);
  ASSERT_NE(kelvo.turboBoost(), nullptr);
  EXPECT_EQ(kelvo.turboBoost()->GetArchitecture(), kTurboNoControl) << "inside the service";
  EXPECT_EQ(kelvo.processorPerformance(), nullptr) << "only on Windows 2000 and older";
}

INSTANTIATE_TEST_SUITE_P(Laptops, KelvoCtrlVendor,
                         ::testing::Values(VendorCase{"default", 0, 0, 0},
                                           VendorCase{"turbo-optimus", 11, 0, 1},
                                           VendorCase{"older-prpc", 6, 1, 1}),
                         [](const auto& param) {
                           std::string name = param.param.profile;
                           std::erase(name, '-');
                           return name;
                         });

}  // namespace
