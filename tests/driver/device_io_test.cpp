/*
 * Checks DeviceIoControl and the opening of device names against a simulated driver on a simulated
 * machine. The fixture makes the driver present and gives it known answer words; the tests open a
 * handle, send control codes, and compare the answer bytes, the returned count and the last error.
 * Further tests remove the driver under an open handle, inject faults, and add a second device to
 * show that several can be opened side by side.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sim/devices/device_io.h"
#include "sim/files/filesystem.h"
#include "sim/kernel/faults.h"
#include "sim/kernel/machine.h"
#include "sim/substitutes/zentra_pm_driver.h"
#include "win/device_io.h"
#include "win/files.h"
#include "win/security.h"
#include "win/sync.h"

namespace {

using namespace win;

// The device type goes in from bit 16, the access from bit 14, the function from bit 2 and the
// method in the lowest bits: 0x22 << 16 plus 0x950 << 2 gives 0x222540.
constexpr DWORD kInformation =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x950, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORD kBayRecord = 0x222544;

class DeviceIoTest : public ::testing::Test {
 protected:
  // The members are already built when this body runs, so the driver reference declared further
  // down can be used. The words put a nonzero value at byte 1 of each answer, which the tests look
  // for.
  DeviceIoTest() {
    driver.SetPresent(true);
    sim::ZentraPmWords words;
    words.information = 0x100;
    words.bayRecord[1] = 0x05;
    driver.SetWords(words);
  }

  // The caller owns the handle and wraps it in a ScopedHandle unless the open is expected to fail.
  HANDLE Open(DWORD access = GENERIC_READ) {
    return CreateFile("\\\\.\\ZentraPmDrv", access, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                      nullptr);
  }

  sim::Machine machine;
  sim::ProcessScope scope{machine};
  sim::ZentraPmDriver& driver = machine.Area<sim::ZentraPmDriver>();
};

TEST_F(DeviceIoTest, ControlCodesAreBuiltFromTheirParts) {
  EXPECT_EQ(kInformation, 0x222540u);
  EXPECT_EQ(CTL_CODE(FILE_DEVICE_UNKNOWN, 0x9A8, METHOD_BUFFERED, FILE_ANY_ACCESS), 0x2226A0u);
  // Covers the access field, which is 0 in the other codes: 1 << 14 is 0x4000 and 1 << 2 is 4,
  // which added to 0x220000 make 0x224004.
  EXPECT_EQ(CTL_CODE(0x22, 1, 0, FILE_READ_ACCESS), 0x00224004u);
}

TEST_F(DeviceIoTest, AnswerSizesAndBytesReturned) {
  ScopedHandle device(Open());
  ASSERT_TRUE(device.IsValid());
  const DWORD input = 0;

  // A larger buffer takes the 4-byte answer and says so.
  unsigned char big[16];
  // The fill shows which bytes the call wrote: the four of the answer change and byte 4 keeps
  // 0xCC.
  std::memset(big, 0xCC, sizeof big);
  DWORD returned = 99;
  SetLastError(1234);
  ASSERT_TRUE(
      DeviceIoControl(device.Get(), kInformation, &input, 4, big, sizeof big, &returned, nullptr));
  EXPECT_EQ(returned, 4u);
  // The word 0x100 is stored low byte first as 00 01 00 00, so byte 1 holds the 1.
  EXPECT_EQ(big[1], 0x01);
  EXPECT_EQ(big[4], 0xCC);
  EXPECT_EQ(GetLastError(), 1234u);  // success leaves the last error alone

  // A buffer too small: nothing written, nothing returned.
  unsigned char small[3] = {0xCC, 0xCC, 0xCC};
  returned = 99;
  EXPECT_FALSE(DeviceIoControl(device.Get(), kInformation, &input, 4, small, sizeof small,
                               &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // The count is reset from 99 to 0 on failure, so a caller cannot take an old count for a new
  // answer.
  EXPECT_EQ(returned, 0u);
  EXPECT_EQ(small[1], 0xCC);

  // The bay record needs all 32 bytes.
  const DWORD bayInput = 8;
  unsigned char record[32] = {};
  EXPECT_FALSE(
      DeviceIoControl(device.Get(), kBayRecord, &bayInput, 4, record, 31, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  ASSERT_TRUE(
      DeviceIoControl(device.Get(), kBayRecord, &bayInput, 4, record, 32, &returned, nullptr));
  EXPECT_EQ(returned, 32u);
  EXPECT_EQ(record[1], 0x05);
}

TEST_F(DeviceIoTest, BadArgumentsFailWithWindowsErrors) {
  ScopedHandle device(Open());
  // Opening with no access rights still gives a valid handle; the rights matter only for codes
  // that ask for them.
  ScopedHandle noAccess(Open(0));
  ASSERT_TRUE(device.IsValid());
  ASSERT_TRUE(noAccess.IsValid());
  const DWORD input = 0;
  DWORD out = 0;
  DWORD returned = 0;
  ScopedHandle file(CreateFile("C:\\ProgramData\\x.txt", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               CREATE_ALWAYS, 0, nullptr));
  ASSERT_TRUE(file.IsValid());
  // The driver does not know this code, but it asks for read access. The two rows using it show
  // that access is checked first: without it the error is access denied, with it an invalid
  // function.
  const DWORD needsRead = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x900, METHOD_BUFFERED, FILE_READ_ACCESS);

  struct Case {
    const char* name;
    HANDLE handle;
    DWORD code;
    const void* in;
    DWORD inSize;
    void* outBuffer;
    DWORD outSize;
    DWORD* returnedPtr;
    DWORD error;
  };
  // The bay record row also offers just 4 of the 32 output bytes, yet it expects the parameter
  // error, so the input is judged before the output size.
  const Case cases[] = {
      {"not a handle", reinterpret_cast<HANDLE>(0x7777), kInformation, &input, 4, &out, 4,
       &returned, ERROR_INVALID_HANDLE},
      {"a file", file.Get(), kInformation, &input, 4, &out, 4, &returned, ERROR_INVALID_FUNCTION},
      {"unknown code", device.Get(), 0x222000, &input, 4, &out, 4, &returned,
       ERROR_INVALID_FUNCTION},
      {"short input", device.Get(), kInformation, &input, 2, &out, 4, &returned,
       ERROR_INVALID_PARAMETER},
      {"input the code does not take", device.Get(), kBayRecord, &input, 4, &out, 4, &returned,
       ERROR_INVALID_PARAMETER},
      {"null output with a size", device.Get(), kInformation, &input, 4, nullptr, 4, &returned,
       ERROR_NOACCESS},
      {"null input with a size", device.Get(), kInformation, nullptr, 4, &out, 4, &returned,
       ERROR_NOACCESS},
      {"no bytes-returned", device.Get(), kInformation, &input, 4, &out, 4, nullptr,
       ERROR_INVALID_PARAMETER},
      {"read access needed", noAccess.Get(), needsRead, &input, 4, &out, 4, &returned,
       ERROR_ACCESS_DENIED},
      {"read access held", device.Get(), needsRead, &input, 4, &out, 4, &returned,
       ERROR_INVALID_FUNCTION},
  };
  for (const Case& c : cases) {
    // The rows share these variables, so they are reset each time; otherwise a value left by one
    // row could pass or fail the next.
    out = 0x5A5A5A5A;
    returned = 99;
    SetLastError(0);
    EXPECT_FALSE(DeviceIoControl(c.handle, c.code, c.in, c.inSize, c.outBuffer, c.outSize,
                                 c.returnedPtr, nullptr))
        << c.name;
    EXPECT_EQ(GetLastError(), c.error) << c.name;
    EXPECT_EQ(out, 0x5A5A5A5Au) << c.name;
    // One row passes no count pointer, so there is nothing to compare.
    if (c.returnedPtr != nullptr) {
      EXPECT_EQ(returned, 0u) << c.name;
    }
  }
  // Any access is enough for the driver's own codes.
  EXPECT_TRUE(
      DeviceIoControl(noAccess.Get(), kInformation, &input, 4, &out, 4, &returned, nullptr));
}

TEST_F(DeviceIoTest, DriverGoneWhileAHandleIsOpen) {
  ScopedHandle device(Open());
  ASSERT_TRUE(device.IsValid());
  // An open handle outlives the driver, but its calls now report a disconnected device, while a
  // new open no longer finds the name.
  driver.SetPresent(false);
  const DWORD input = 0;
  DWORD out = 0;
  DWORD returned = 0;
  EXPECT_FALSE(DeviceIoControl(device.Get(), kInformation, &input, 4, &out, 4, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(Open(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(DeviceIoTest, InjectedFaultsNameDeviceCodeAndInput) {
  ScopedHandle device(Open());
  const DWORD input = 0;
  DWORD out = 0;
  DWORD returned = 0;
  // The text is the device name, the code, and the input as eight hex digits. The final 1 limits
  // the fault to one call, so the same request succeeds the second time.
  machine.faults().Inject("DeviceIoControl", "ZentraPmDrv 0x222540 0x00000000", ERROR_GEN_FAILURE,
                          1);
  EXPECT_FALSE(DeviceIoControl(device.Get(), kInformation, &input, 4, &out, 4, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
  EXPECT_TRUE(DeviceIoControl(device.Get(), kInformation, &input, 4, &out, 4, &returned, nullptr));
  // Opening can fail too.
  machine.faults().Inject("CreateFile", "ZentraPmDrv", ERROR_ACCESS_DENIED, 1);
  EXPECT_EQ(Open(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

// A device of another area: the driver's opener passes other names on.
class EchoDevice : public sim::DeviceObject {
 public:
  EchoDevice() : DeviceObject("Echo") {}
  // Copies as much of the input as fits and reports ERROR_MORE_DATA when some is left over. With 6
  // bytes in and room for 4, it returns 4 bytes and that error.
  DWORD Control(DWORD, const BYTE* in, DWORD inSize, BYTE* outBuffer, DWORD outSize,
                DWORD& returnedBytes) override {
    returnedBytes = inSize < outSize ? inSize : outSize;
    // Skips the copy when there is nothing to move, as the pointers may then be null, which memcpy
    // does not allow.
    if (returnedBytes > 0) std::memcpy(outBuffer, in, returnedBytes);
    return inSize > outSize ? ERROR_MORE_DATA : ERROR_SUCCESS;
  }
};

TEST_F(DeviceIoTest, OtherDevicesKeepTheirOpenersAndPartialAnswers) {
  // The opener ignores the access and error arguments and makes a new device object for each open.
  sim::AddDevice(machine.files(), "Echo",
                 [](DWORD, DWORD&) { return std::make_shared<EchoDevice>(); });
  // Added as "Echo" and opened as "ECHO", so device names match without regard to case.
  ScopedHandle echo(CreateFile("\\\\.\\ECHO", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(echo.IsValid());
  ScopedHandle device(Open());
  EXPECT_TRUE(device.IsValid());
  EXPECT_EQ(CreateFile("\\\\.\\Nothing", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  const char text[] = "abcdef";
  char out[4] = {};
  DWORD returned = 0;
  // The call fails but still delivers data and a count of 4, unlike the too-small buffer of the
  // other driver, which gets neither.
  EXPECT_FALSE(DeviceIoControl(echo.Get(), 1, text, 6, out, 4, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  EXPECT_EQ(returned, 4u);
  // The length is given because the four bytes fill the buffer and leave no terminator.
  EXPECT_EQ(std::string(out, 4), "abcd");
}

}  // namespace
