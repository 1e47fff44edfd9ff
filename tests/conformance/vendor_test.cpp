// A vendor's COM class that the machine does not have: creating it is refused as a class that
// is not registered, whatever interface is asked for.
#include "win/vendor.h"
#include "tests/conformance/platform.h"
#include "win/com.h"
#include "win/wmi.h"

namespace conformance {
namespace {

using namespace win;

using VendorTest = ConformanceTest;

TEST_F(VendorTest, AGraphicsDriversClassThatIsNotInstalledIsNotRegistered) {
  ScopedComInit com;
  ASSERT_TRUE(com.Succeeded());
  void* object = reinterpret_cast<void*>(1);
  EXPECT_EQ(CoCreateInstance(CLSID_IntelGraphicsControl, nullptr,
                             CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER, IID_IIntelGraphicsControl,
                             &object),
            REGDB_E_CLASSNOTREG);
  EXPECT_EQ(object, nullptr);
}

}  // namespace
}  // namespace conformance
