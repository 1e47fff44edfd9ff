/*
 * Checks the conversion between SDDL text and SecurityDescriptor, and the access check run over
 * the result. It needs no fixture or simulated machine: text is parsed, and the descriptor is then
 * compared field by field, written back, or passed to AccessCheck with a list of SIDs and a
 * generic mapping. The access table depends on the parser, so a parsing fault stops it at the
 * ASSERT before any check is made.
 */
#include <gtest/gtest.h>

#include "win/error.h"
#include "win/security.h"
#include "win/sync.h"

namespace {

using namespace win;

TEST(SecurityTest, ParsesAndWritesSddl) {
  SecurityDescriptor sd;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptor(
      "O:BAD:P(A;OICI;GA;;;SY)(A;CI;0x00100000;;;BU)(D;;WD;;;WD)", sd));
  EXPECT_EQ(sd.owner, "S-1-5-32-544");
  EXPECT_EQ(sd.daclControl, SE_DACL_PROTECTED);
  ASSERT_TRUE(sd.daclPresent);
  ASSERT_EQ(sd.dacl.size(), 3u);
  EXPECT_EQ(sd.dacl[0], (Ace{ACCESS_ALLOWED_ACE_TYPE, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE,
                             GENERIC_ALL, "S-1-5-18"}));
  EXPECT_EQ(sd.dacl[1].mask, SYNCHRONIZE);
  EXPECT_EQ(sd.dacl[1].sid, "S-1-5-32-545");
  EXPECT_EQ(sd.dacl[2].type, ACCESS_DENIED_ACE_TYPE);
  SecurityDescriptor again;
  // The comparison is between descriptors because the text may change on the way: GA is written
  // back as 0x10000000.
  ASSERT_TRUE(
      ConvertStringSecurityDescriptorToSecurityDescriptor(SecurityDescriptorToString(sd), again));
  EXPECT_EQ(again, sd);
}

TEST(SecurityTest, KeepsTheGroupAndTheDaclFlags) {
  struct Case {
    const char* sddl;
    const char* group;
    WORD control;
    const char* written;
  } cases[] = {
      {"O:BAG:SYD:PAI(A;CI;KA;;;SY)", "S-1-5-18", SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED,
       "O:BAG:SYD:PAI(A;CI;0x000f003f;;;SY)"},
      {"G:S-1-5-21-7-8-9-513D:ARAI", "S-1-5-21-7-8-9-513",
       SE_DACL_AUTO_INHERIT_REQ | SE_DACL_AUTO_INHERITED, "G:S-1-5-21-7-8-9-513D:ARAI"},
      {"D:(A;;GA;;;S-1-15-2-1)", "", 0, "D:(A;;0x10000000;;;S-1-15-2-1)"},
  };
  for (const auto& c : cases) {
    SecurityDescriptor sd;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptor(c.sddl, sd)) << c.sddl;
    EXPECT_EQ(sd.group, c.group) << c.sddl;
    EXPECT_EQ(sd.daclControl, c.control) << c.sddl;
    EXPECT_EQ(SecurityDescriptorToString(sd), c.written);
  }
}

TEST(SecurityTest, RefusesMalformedSddl) {
  // Among these are an unknown SID alias, an ACE one field short, an unknown ACE type, a missing
  // closing parenthesis and unknown flags.
  for (const char* bad :
       {"D:(A;;GA;;;XX)", "D:(A;;GA;;)", "D:(Q;;GA;;;SY)", "Z:BA", "D:(A;;GA;;;SY",
        "D:(A;ZZ;GA;;;SY)", "D:NO_ACCESS_CONTROL", "D:X(A;;GA;;;SY)"}) {
    SecurityDescriptor sd;
    // Clears the error so that the code read below can only come from this call.
    SetLastError(0);
    EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptor(bad, sd)) << bad;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << bad;
  }
}

TEST(SecurityTest, AccessCheckTable) {
  const GenericMapping events{READ_CONTROL | 1, READ_CONTROL | EVENT_MODIFY_STATE,
                              READ_CONTROL | SYNCHRONIZE, EVENT_ALL_ACCESS};
  const std::vector<std::string> user = {"S-1-5-21-1", "S-1-1-0", "S-1-5-32-545"};
  // Every desired bit must be granted: SYNCHRONIZE alone does not satisfy EVENT_ALL_ACCESS. An
  // earlier deny beats a later allow, an empty DACL grants nothing by itself, the owner still gets
  // READ_CONTROL, and an inherit-only entry does not count.
  struct Case {
    const char* sddl;
    DWORD desired;
    bool granted;
  } cases[] = {
      {"D:(A;;0x00100000;;;BU)", SYNCHRONIZE, true},
      {"D:(A;;0x00100000;;;BU)", EVENT_MODIFY_STATE, false},
      {"D:(A;;0x00100000;;;BU)", EVENT_ALL_ACCESS, false},
      {"D:(A;;0x00100000;;;BU)", GENERIC_EXECUTE, false},  // execute also maps to READ_CONTROL
      {"D:(A;;GA;;;WD)", EVENT_ALL_ACCESS, true},
      {"D:(D;;0x00100000;;;WD)(A;;GA;;;WD)", SYNCHRONIZE, false},
      {"D:", SYNCHRONIZE, false},
      {"", SYNCHRONIZE, true},  // no DACL at all
      {"O:S-1-5-21-1D:", READ_CONTROL, true},
      {"D:(A;IO;GA;;;WD)", SYNCHRONIZE, false},
  };
  for (const auto& c : cases) {
    SecurityDescriptor sd;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptor(c.sddl, sd)) << c.sddl;
    DWORD granted = 0;
    EXPECT_EQ(AccessCheck(sd, user, c.desired, events, granted), c.granted) << c.sddl;
  }
}

}  // namespace
