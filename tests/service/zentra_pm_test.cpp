/*
 * Checks how Type2 values in the registry become ZentraPMFlags. Decoding is tested alone first,
 * then through a reader of the capability key and a watcher of the notification key. The watcher
 * remembers the word it finds when it is built, and its event signals a later write. ReadChanges
 * then returns the flags of the bits that differ and takes the new word as the next baseline, so
 * the order of writes, waits and reads matters.
 */
#include <gtest/gtest.h>

#include "probes/zentra_pm_svc.h"
#include "tests/service/service_test_util.h"

namespace {

constexpr const char* kCapability =
    "HKLM\\SYSTEM\\CurrentControlSet\\Services\\ZENTRAPMSVC\\Parameters\\Capability";
constexpr const char* kNotification =
    "HKLM\\SYSTEM\\CurrentControlSet\\Services\\ZENTRAPMSVC\\Parameters\\Notification";

TEST(ZentraPMFlags, DecodesTheElevenBits) {
  ZentraPMFlags only23;
  only23.bit23 = 1;
  EXPECT_EQ(ZentraPMFlags::FromType2(0x00800000), only23);

  ZentraPMFlags ten;
  // bit10or11 is derived and has no bit of its own: it is set when bit 10, bit 11 or both are set.
  // The eleven flags therefore come from ten bits.
  ten.bit10 = ten.bit10or11 = 1;
  EXPECT_EQ(ZentraPMFlags::FromType2(1u << 10), ten);

  ZentraPMFlags both = ten;
  both.bit11 = 1;
  EXPECT_EQ(ZentraPMFlags::FromType2((1u << 10) | (1u << 11)), both);

  const ZentraPMFlags all = ZentraPMFlags::FromType2(0xFFFFFFFFu);
  for (win::DWORD f : {all.bit4, all.bit5, all.bit6, all.bit7, all.bit10, all.bit11, all.bit10or11,
                       all.bit15, all.bit18, all.bit19, all.bit23}) {
    EXPECT_EQ(f, 1u);
  }
  // The mask clears the ten decoded positions and sets the other 22, none of which may influence a
  // flag.
  EXPECT_EQ(
      ZentraPMFlags::FromType2(~((1u << 4) | (1u << 5) | (1u << 6) | (1u << 7) | (1u << 10) |
                                 (1u << 11) | (1u << 15) | (1u << 18) | (1u << 19) | (1u << 23))),
      ZentraPMFlags{});
}

class ZentraPM : public quivel_test::QuivelMachine {};

TEST_F(ZentraPM, CapabilityNeedsADwordType2) {
  // The default laptop has the capability; start from a machine without it.
  machine.registry().DeleteValue(kCapability, "Type2");
  sim::ProcessScope scope(machine);
  EXPECT_EQ(CKelvoZentraPMSvc().ReadCapability(), ZentraPMFlags{});
  // The text is 0x00800000 in decimal, which would set bit 23 if strings were converted.
  machine.registry().SetString(kCapability, "Type2", "8388608");
  EXPECT_EQ(CKelvoZentraPMSvc().ReadCapability(), ZentraPMFlags{});
  machine.registry().SetDword(kCapability, "Type2", 0x00800000);
  CKelvoZentraPMSvc reader;
  EXPECT_EQ(reader.ReadCapability().bit23, 1u);
  EXPECT_EQ(reader.rawType2(), 0x00800000u);
}

// Four bytes are not yet a number: a "Type2" of another type gives no flags, to the reader and to
// the watcher alike, even when its bytes would read as set bits.
TEST_F(ZentraPM, AType2ThatIsNotADwordGivesNoFlagsWhateverItsSize) {
  // Read as a little-endian number, the binary bytes would be 0x00800030, with bits 4, 5 and 23
  // set. An empty result therefore proves that the type was checked.
  const std::pair<const char*, sim::RegValue> cases[] = {
      {"binary", sim::RegValue::Binary({0x30, 0x00, 0x80, 0x00})},
      {"one character", sim::RegValue::Sz("\x30")},
      {"expandable text", sim::RegValue::Sz("\x30", win::REG_EXPAND_SZ)},
  };
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(machine.registry().SetValue(kCapability, "Type2", value));
    // The watcher arms itself just when this value exists. Without it, the wait below would time
    // out.
    machine.registry().SetDword(kNotification, "", 1);
    machine.registry().SetDword(kNotification, "Type2", 0);
    sim::ProcessScope scope(machine);
    EXPECT_EQ(CKelvoZentraPMSvc().ReadCapability(), ZentraPMFlags{});
    CKelvoZentraPMSvcEvent watcher;
    ASSERT_TRUE(machine.registry().SetValue(kNotification, "Type2", value));
    // The write is still signalled, as any change of the key is; the type is looked at when the
    // value is read.
    ASSERT_EQ(win::WaitForSingleObject(watcher.changeEvent(), 0), win::WAIT_OBJECT_0);
    EXPECT_EQ(watcher.ReadChanges(), ZentraPMFlags{});
  }
}

TEST_F(ZentraPM, WatcherReportsTheBitsChangedSinceItWasArmed) {
  machine.registry().SetDword(kNotification, "", 1);
  machine.registry().SetDword(kNotification, "Type2", 1u << 4);
  sim::ProcessScope scope(machine);
  CKelvoZentraPMSvcEvent watcher;
  EXPECT_EQ(win::WaitForSingleObject(watcher.changeEvent(), 0), win::WAIT_TIMEOUT);

  machine.registry().SetDword(kNotification, "Type2", (1u << 5) | (1u << 4));
  // Two writes before one read are reported together. The baseline 0x10 becomes 0x830, so the
  // difference is 0x820: bits 5 and 11, while bit 4 stays out because it did not change.
  machine.registry().SetDword(kNotification, "Type2", (1u << 5) | (1u << 4) | (1u << 11));
  ASSERT_EQ(win::WaitForSingleObject(watcher.changeEvent(), 0), win::WAIT_OBJECT_0);
  ZentraPMFlags expected;
  expected.bit5 = expected.bit11 = expected.bit10or11 = 1;
  EXPECT_EQ(watcher.ReadChanges(), expected);

  // Re-armed against the new baseline.
  machine.registry().SetDword(kNotification, "Type2", (1u << 4) | (1u << 11));
  ASSERT_EQ(win::WaitForSingleObject(watcher.changeEvent(), 0), win::WAIT_OBJECT_0);
  ZentraPMFlags second;
  second.bit5 = 1;
  EXPECT_EQ(watcher.ReadChanges(), second);
}

TEST_F(ZentraPM, WatcherWithoutANotificationWordArmsNothing) {
  machine.registry().SetDword(kNotification, "Type2", 1);
  sim::ProcessScope scope(machine);
  CKelvoZentraPMSvcEvent watcher;
  machine.registry().SetDword(kNotification, "Type2", 0xFF);
  EXPECT_EQ(win::WaitForSingleObject(watcher.changeEvent(), 0), win::WAIT_TIMEOUT);
  // Reading an unarmed watcher is allowed and yields no flags.
  EXPECT_EQ(watcher.ReadChanges(), ZentraPMFlags{});
}

}  // namespace
