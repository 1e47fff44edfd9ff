// Event Tracing for Windows, the writing side: a provider registers, writes an event without
// data and unregisters; missing pointers are refused.
#include "win/etw.h"
#include "tests/conformance/platform.h"
#include "win/error.h"

namespace conformance {
namespace {

using namespace win;

using EtwTest = ConformanceTest;

constexpr GUID kProvider = {
    0x3B1C2F4E, 0x0D1A, 0x4C55, {0x9E, 0x21, 0x6A, 0x77, 0x10, 0x42, 0x5C, 0x01}};

TEST_F(EtwTest, AProviderWritesAnEventWithoutDataBetweenRegisterAndUnregister) {
  REGHANDLE handle = 0;
  ASSERT_EQ(EventRegister(&kProvider, nullptr, nullptr, &handle), ERROR_SUCCESS);
  EXPECT_NE(handle, 0u);
  const EVENT_DESCRIPTOR descriptor{};
  EXPECT_EQ(EventWrite(handle, &descriptor, 0, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(EventUnregister(handle), ERROR_SUCCESS);
}

TEST_F(EtwTest, MissingPointersAreRefused) {
  REGHANDLE handle = 0;
  EXPECT_EQ(EventRegister(nullptr, nullptr, nullptr, &handle), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(EventRegister(&kProvider, nullptr, nullptr, nullptr), ERROR_INVALID_PARAMETER);
  ASSERT_EQ(EventRegister(&kProvider, nullptr, nullptr, &handle), ERROR_SUCCESS);
  EXPECT_EQ(EventWrite(handle, nullptr, 0, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(EventUnregister(handle), ERROR_SUCCESS);
}

}  // namespace
}  // namespace conformance
