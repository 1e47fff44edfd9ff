// The product's scheme records with their id table, and the power-policy interface over ids and
// whole policy records.
#include <string>
#include <vector>

#include "powerscheme/kelvo_ext_dll.h"
#include "powerscheme/kelvo_scheme_registry.h"
#include "sim/kernel/faults.h"
#include "tests/powerscheme/power_fixture.h"
#include "win/registry.h"

namespace {

using power_test::kBalanced;
using power_test::kHighPerformance;
using power_test::kPowerSaver;
using win::DWORD;

// A 32-bit process reaches the product's keys in the 32-bit view.
const std::string kRecords = "HKLM\\SOFTWARE\\Wow6432Node\\Varnel\\KELVOV\\PowerSchemes";
// A well-formed GUID that belongs to no scheme of the default store, so a record under it looks
// like the leftover of a deleted scheme.
const char* kStrayGuid = "0BADF00D-0000-4000-8000-000000000001";

// Records are written straight into the registry, which lets a test set up states the table would
// not produce itself, such as duplicate ids or malformed names. The table is reached through
// Instance(), while the machine and its registry are new for each test, so the expectations hold
// only if look-ups answer from the current registry.
class KelvoSchemes : public power_test::PowerMachine {
 protected:
  void Record(const win::GUID& scheme, DWORD id) { Record(win::GuidToString(scheme), id); }
  // Takes any key name, not just a GUID, and creates the record without asking whether a scheme of
  // that name exists.
  void Record(const std::string& name, DWORD id) {
    machine.registry().SetDword(kRecords + "\\" + name, "SchemeID", id);
  }
  bool HasRecord(const std::string& name) {
    return machine.registry().KeyExists(kRecords + "\\" + name);
  }
  const CPowerSchemeTable& table() { return CPowerSchemeTable::Instance(); }
};

// Both directions of the look-up have their own answer for "none": g_NoSchemeGuid for an id and
// kNoSchemeId for a GUID. NewId stores the record as well as returning the id, which is why the
// later look-ups find it.
TEST_F(KelvoSchemes, WithoutRecordsNoIdHasASchemeAndTheFirstNewIdIsTen) {
  EXPECT_EQ(table().GuidFromId(10), g_NoSchemeGuid);
  EXPECT_EQ(table().IdFromGuid(CGuid(kBalanced)), kNoSchemeId);
  EXPECT_EQ(table().NewId(CGuid(kPowerSaver)), 10u);
  // Stored as a number under the GUID in upper case, in the view of the process.
  EXPECT_EQ(
      machine.registry().GetDword(kRecords + "\\" + win::GuidToString(kPowerSaver), "SchemeID"),
      10u);
  EXPECT_EQ(table().GuidFromId(10), CGuid(kPowerSaver));
  EXPECT_EQ(table().IdFromGuid(CGuid(kPowerSaver)), 10u);
}

TEST_F(KelvoSchemes, NewIdsFillTheLowestGapFromTen) {
  Record(kBalanced, 10);
  Record(kHighPerformance, 11);
  Record(kPowerSaver, 13);
  CGuid copy;
  const CKelvoExtDllPmpiForVista power;
  // The three schemes of the store already hold records, so a fourth scheme has to exist before it
  // can take an id. With 10, 11 and 13 in use it gets 12, not 14.
  ASSERT_EQ(power.DuplicateScheme(CGuid(kBalanced), copy), 0u);
  EXPECT_EQ(table().NewId(copy), 12u);
}

// Deleting a key during an enumeration by index moves the following keys down one place. A walk
// that stepped on regardless would miss the record after the deleted one, here Balanced's.
TEST_F(KelvoSchemes, RecordsOfGoneSchemesAreDeletedAndTheWalkStillSeesTheRest) {
  // Key names enumerate in upper-case order: the stray record comes before Balanced's.
  Record(kStrayGuid, 12);
  Record("not a guid", 14);
  Record(kBalanced, 10);
  // One look-up for id 10 clears out the stale records too, although they hold other ids.
  EXPECT_EQ(table().GuidFromId(10), CGuid(kBalanced));
  EXPECT_FALSE(HasRecord(kStrayGuid));
  EXPECT_FALSE(HasRecord("not a guid"));
  EXPECT_TRUE(HasRecord(win::GuidToString(kBalanced)));
  EXPECT_EQ(table().GuidFromId(12), g_NoSchemeGuid);
}

// The two directions must agree: once id 10 belongs to the later record, the earlier scheme counts
// as having no id, even though its record still says 10.
TEST_F(KelvoSchemes, OfTwoRecordsWithOneIdTheLaterWins) {
  Record(kBalanced, 10);         // 381B...
  Record(kHighPerformance, 10);  // 8C5E..., enumerated later
  EXPECT_EQ(table().GuidFromId(10), CGuid(kHighPerformance));
  EXPECT_EQ(table().IdFromGuid(CGuid(kBalanced)), kNoSchemeId);
}

TEST_F(KelvoSchemes, ARecordWithoutANumericIdHasNoId) {
  machine.registry().SetString(kRecords + "\\" + win::GuidToString(kBalanced), "SchemeID", "10");
  EXPECT_EQ(table().IdFromGuid(CGuid(kBalanced)), kNoSchemeId);
  EXPECT_EQ(table().GuidFromId(10), g_NoSchemeGuid);
}

// A new id is the lowest free one from ten on, whatever the records around it hold.
TEST_F(KelvoSchemes, ANewIdIsTheLowestFreeIdFromTen) {
  struct Case {
    std::vector<DWORD> taken;
    DWORD expected;
  };
  const Case cases[] = {{{}, 10},
                        {{10}, 11},
                        {{11}, 10},
                        {{10, 12}, 11},
                        {{10, 11}, 12},
                        {{3, 9}, 10},
                        {{10, 11, 12, 14}, 13}};
  for (const Case& c : cases) {
    // Drops the records of the previous case. The schemes copied for it stay in the store, but
    // without a record they occupy no id.
    machine.registry().DeleteKeyTree(kRecords);
    // Each taken id stands for a scheme of its own.
    std::string taken;
    // A record whose scheme does not exist is deleted by a look-up, which would free the id this
    // case wants taken. Hence each id gets a real copy of Balanced.
    for (const DWORD id : c.taken) {
      CGuid copy;
      ASSERT_EQ(CKelvoExtDllPmpiForVista().DuplicateScheme(CGuid(kBalanced), copy), 0u);
      Record(copy.value(), id);
      taken += std::to_string(id) + " ";
    }
    SCOPED_TRACE("taken: " + taken);
    CGuid fresh;
    ASSERT_EQ(CKelvoExtDllPmpiForVista().DuplicateScheme(CGuid(kBalanced), fresh), 0u);
    EXPECT_EQ(table().NewId(fresh), c.expected);
    // The id must lead back to the same scheme, so the number returned and the record stored are
    // both checked.
    EXPECT_EQ(table().GuidFromId(c.expected), fresh);
  }
}

// Only a REG_DWORD is an id: four bytes of another type are none.
TEST_F(KelvoSchemes, OnlyADwordValueIsAnId) {
  const std::string record = kRecords + "\\" + win::GuidToString(kBalanced);
  // The three values hold the same four bytes: as UTF-16, "\n" and its terminator are 0A 00 00 00,
  // just like the number 10. Only the type tells them apart, so a reader that checked the size
  // alone would accept them all.
  const std::pair<sim::RegValue, DWORD> cases[] = {
      {sim::RegValue::Dword(10), 10},
      {sim::RegValue::Binary({10, 0, 0, 0}), kNoSchemeId},
      {sim::RegValue::Sz("\n"), kNoSchemeId},
  };
  for (const auto& [value, id] : cases) {
    SCOPED_TRACE(value.type);
    ASSERT_TRUE(machine.registry().SetValue(record, "SchemeID", value));
    EXPECT_EQ(table().IdFromGuid(CGuid(kBalanced)), id);
  }
}

TEST_F(KelvoSchemes, AFailedStoreLeavesNoRecordAndNoId) {
  // Injected without a count, the fault stays in force until Clear().
  machine.faults().Inject("RegCreateKeyEx", "PowerSchemes", win::ERROR_ACCESS_DENIED);
  EXPECT_EQ(table().NewId(CGuid(kBalanced)), kNoSchemeId);
  machine.faults().Clear();
  EXPECT_FALSE(HasRecord(win::GuidToString(kBalanced)));
}

// The clean-up after a failed write depends on who made the key: one that NewId has just created
// is removed again, while one that was there before must survive with its other values.
TEST_F(KelvoSchemes, AnIdThatCannotBeWrittenLeavesNoNewRecordAndAnOldOneAsItWas) {
  machine.faults().Inject("RegSetValueEx", "PowerSchemes", win::ERROR_ACCESS_DENIED);
  EXPECT_EQ(table().NewId(CGuid(kBalanced)), kNoSchemeId);
  EXPECT_FALSE(HasRecord(win::GuidToString(kBalanced)));

  // A record another component made, without an id yet, keeps what it holds.
  const std::string other = kRecords + "\\" + win::GuidToString(kPowerSaver);
  machine.registry().SetString(other, "DISP_BRTNESS_AC", "5");
  EXPECT_EQ(table().NewId(CGuid(kPowerSaver)), kNoSchemeId);
  machine.faults().Clear();
  EXPECT_EQ(machine.registry().GetString(other, "DISP_BRTNESS_AC"), "5");
  // The failed attempts reserved nothing, so the first id is still free.
  EXPECT_EQ(table().NewId(CGuid(kBalanced)), 10u);
}

// ---- The power-policy interface -------------------------------------------------------------

class Pmpi : public KelvoSchemes {
 protected:
  // The base set-up comes first because it loads the profile and opens the process scope in which
  // the interface object is then created.
  void SetUp() override {
    KelvoSchemes::SetUp();
    pmpi = std::make_unique<CKelvoExtDllPmpiForVista>();
  }
  // Releases the interface while the process scope still exists; the scope is a fixture member and
  // goes only when the fixture is destroyed.
  void TearDown() override { pmpi.reset(); }
  std::unique_ptr<CKelvoExtDllPmpiForVista> pmpi;
};

// A missing record is not a failure here: the call returns 1 and reports the all-ones id. A return
// of 0 is kept for an active scheme that cannot be read.
TEST_F(Pmpi, TheActiveSchemeWithoutARecordHasNoIdYetIsRead) {
  DWORD id = 0;
  EXPECT_EQ(pmpi->GetActivePwrScheme(&id), 1u);
  EXPECT_EQ(id, 4294967295u);
  Record(kBalanced, 11);
  EXPECT_EQ(pmpi->GetActivePwrScheme(&id), 1u);
  EXPECT_EQ(id, 11u);
}

TEST_F(Pmpi, AWriteWithoutASchemeCreatesACopyOfBalancedUnderTheNextIdAndReadsBack) {
  // Occupies the first id, so the scheme created below must get 11.
  Record(kPowerSaver, 10);
  win::POWER_POLICY policy{};
  policy.user.VideoTimeoutAc = 300;
  policy.user.VideoTimeoutDc = 120;
  policy.user.SpindownTimeoutAc = 1200;
  policy.user.SpindownTimeoutDc = 600;
  // The two power lines take different routes. On mains, Sleep after 1800 seconds is followed by
  // hibernation through DozeS4TimeoutAc. On battery the idle action is itself Hibernate, so its
  // 900 seconds are stored as the hibernate timeout and the standby timeout becomes 0.
  policy.user.IdleAc.Action = win::PowerActionSleep;
  policy.user.IdleTimeoutAc = 1800;
  policy.mach.DozeS4TimeoutAc = 3600;
  policy.user.IdleDc.Action = win::PowerActionHibernate;
  policy.user.IdleTimeoutDc = 900;
  policy.user.ThrottlePolicyAc = 0;  // none: full speed
  policy.user.ThrottlePolicyDc = 3;  // adaptive
  // With no scheme behind the id passed in, the write creates one and returns the new id through
  // the same variable.
  DWORD id = kNoSchemeId;
  ASSERT_EQ(pmpi->WritePwrScheme(&id, u"Kelvo Quiet", u"Quiet on battery", &policy), 1u);
  EXPECT_EQ(id, 11u);

  const CGuid scheme = table().GuidFromId(11);
  ASSERT_FALSE(scheme == g_NoSchemeGuid);
  EXPECT_EQ(table().IdFromGuid(scheme), 11u);
  EXPECT_EQ(store().SchemeName(scheme.value()), "Kelvo Quiet");
  EXPECT_EQ(Read(scheme.value(), win::GUID_SLEEP_SUBGROUP, win::GUID_HIBERNATE_TIMEOUT, false),
            900u);
  EXPECT_EQ(Read(scheme.value(), win::GUID_SLEEP_SUBGROUP, win::GUID_STANDBY_TIMEOUT, false), 0u);

  win::POWER_POLICY back{};
  ASSERT_EQ(pmpi->ReadPwrScheme(11, &back), 1u);
  EXPECT_EQ(back.user.VideoTimeoutAc, 300u);
  EXPECT_EQ(back.user.VideoTimeoutDc, 120u);
  EXPECT_EQ(back.user.SpindownTimeoutDc, 600u);
  EXPECT_EQ(back.user.IdleAc.Action, win::PowerActionSleep);
  EXPECT_EQ(back.user.IdleTimeoutAc, 1800u);
  EXPECT_EQ(back.mach.DozeS4TimeoutAc, 3600u);
  // The action is not stored as such but worked out from the timeouts: standby 0 with hibernate
  // 900 reads back as Hibernate after 900 seconds, and DozeS4TimeoutDc stays 0.
  EXPECT_EQ(back.user.IdleDc.Action, win::PowerActionHibernate);
  EXPECT_EQ(back.user.IdleTimeoutDc, 900u);
  EXPECT_EQ(back.mach.DozeS4TimeoutDc, 0u);
  EXPECT_EQ(back.user.ThrottlePolicyAc, 0);
  EXPECT_EQ(back.user.ThrottlePolicyDc, 3);

  // A second write under the same id changes that scheme and makes no other.
  policy.user.VideoTimeoutAc = 600;
  ASSERT_EQ(pmpi->WritePwrScheme(&id, u"Kelvo Quiet", u"", &policy), 1u);
  EXPECT_EQ(id, 11u);
  // A further scheme would have taken 12, the next free id.
  EXPECT_EQ(table().GuidFromId(12), g_NoSchemeGuid);
  ASSERT_EQ(pmpi->ReadPwrScheme(11, &back), 1u);
  EXPECT_EQ(back.user.VideoTimeoutAc, 600u);
}

// A new scheme stands for an id; when the id cannot be recorded, the copy of Balanced made for
// it goes again, the write fails, and the caller keeps the id it had.
TEST_F(Pmpi, ANewSchemeWhoseIdCannotBeRecordedIsDeletedAndTheWriteFails) {
  struct Case {
    const char* name;
    const char* function;
  };
  const Case cases[] = {
      {"the record cannot be made", "RegCreateKeyEx"},
      {"the id cannot be written", "RegSetValueEx"},
  };
  // The list of schemes before any attempt; after each failed write the store must match it
  // exactly.
  const std::vector<win::GUID> before = store().Schemes();
  win::POWER_POLICY policy{};
  policy.user.VideoTimeoutAc = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    machine.faults().Inject(c.function, "KELVOV\\PowerSchemes", win::ERROR_ACCESS_DENIED);
    // Empties the call log so that the changes collected below belong to this case alone.
    machine.modules().ClearCalls();
    // No scheme has id 77, so the write takes the path that creates one. The number also shows
    // whether a failed call touched the caller's variable.
    DWORD id = 77;
    EXPECT_EQ(pmpi->WritePwrScheme(&id, u"Kelvo Quiet", u"", &policy), 0u);
    machine.faults().Clear();
    EXPECT_EQ(id, 77u);
    EXPECT_EQ(store().Schemes(), before);
    EXPECT_TRUE(machine.registry().SubKeys(kRecords).empty());
    // The copy was made and deleted again; nothing was written into it.
    std::vector<std::string> changes;
    for (const auto& call : machine.modules().Calls()) {
      if (call.library == "POWRPROF.DLL") changes.push_back(call.function);
    }
    // Order and completeness both count: a setting written before the id was recorded would appear
    // between the two calls.
    EXPECT_EQ(changes, (std::vector<std::string>{"PowerDuplicateScheme", "PowerDeleteScheme"}));
  }
  // With the registry writable again, the first new scheme takes the first id.
  DWORD id = 77;
  ASSERT_EQ(pmpi->WritePwrScheme(&id, u"Kelvo Quiet", u"", &policy), 1u);
  EXPECT_EQ(id, 10u);
}

// Activating an id with a policy writes the policy first: when that fails, nothing is
// activated and the call fails.
TEST_F(Pmpi, AnActivationWhosePolicyCannotBeWrittenActivatesNothing) {
  Record(kPowerSaver, 10);
  win::POWER_POLICY policy{};
  // Starts from the scheme's own policy, so the attempted write differs from it only in the video
  // timeout.
  ASSERT_EQ(pmpi->ReadPwrScheme(10, &policy), 1u);
  policy.user.VideoTimeoutAc = 420;
  // The first write of the policy fails; later calls would go through.
  machine.faults().Inject("PowerSchemeWrite", win::GuidToString(kPowerSaver),
                          win::ERROR_ACCESS_DENIED, 1);
  EXPECT_EQ(pmpi->SetActivePwrScheme(10, nullptr, &policy), 0u);
  win::GUID active{};
  ASSERT_EQ(store().GetActive(active), 0u);
  // Balanced is the scheme active from the start, so finding it here shows that the activation was
  // never made.
  EXPECT_EQ(active, kBalanced);
  // Without a policy the id is activated as it is.
  EXPECT_EQ(pmpi->SetActivePwrScheme(10, nullptr, nullptr), 1u);
  ASSERT_EQ(store().GetActive(active), 0u);
  EXPECT_EQ(active, kPowerSaver);
}

// When Windows cannot say which scheme is active, there is no active id to report.
TEST_F(Pmpi, AnActiveSchemeThatCannotBeReadGivesNoId) {
  // Gives the active scheme an id, so the failure below cannot come from a missing record.
  Record(kBalanced, 11);
  ASSERT_TRUE(machine.registry().DeleteValue(sim::kPowerSchemesKey, "ActivePowerScheme"));
  DWORD id = 1234;
  EXPECT_EQ(pmpi->GetActivePwrScheme(&id), 0u);
  EXPECT_EQ(id, 1234u);
}

// The schemes exist, but without records id 10 leads to none of them. Each operation has to
// resolve the id first and fail there, the key look-up with a null handle and the others with 0.
TEST_F(Pmpi, IdOperationsWithoutASchemeFail) {
  win::POWER_POLICY policy{};
  win::MACHINE_PROCESSOR_POWER_POLICY processor{};
  char16_t name[8];
  EXPECT_EQ(pmpi->ReadPwrScheme(10, &policy), 0u);
  EXPECT_EQ(pmpi->DeletePwrScheme(10), 0u);
  EXPECT_EQ(pmpi->ReadProcessorPwrScheme(10, &processor), 0u);
  EXPECT_EQ(pmpi->WriteProcessorPwrScheme(10, &processor), 0u);
  EXPECT_EQ(pmpi->GetPwrSchemeName(10, name, 8), 0u);
  EXPECT_EQ(pmpi->SetPwrSchemeName(10, u"x"), 0u);
  EXPECT_EQ(pmpi->OpenSchemeKey(10, win::KEY_READ), nullptr);
}

TEST_F(Pmpi, TheSchemeKeyIsOpenedButNeverCreated) {
  Record(kBalanced, 10);
  // The key comes back open and belongs to the caller, who has to close it.
  win::HKEY key = pmpi->OpenSchemeKey(10, win::KEY_READ);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(win::RegReadDword(key, "SchemeID").value_or(0), 10u);
  win::RegCloseKey(key);
}

// An id without a scheme is not an error when activating: the policy goes to whichever scheme is
// active and the call returns 1. High performance is made active first so that the target cannot
// be mistaken for the default.
TEST_F(Pmpi, SettingAnIdWithoutASchemeReappliesThePolicyToTheActiveScheme) {
  store().SetActive(&kHighPerformance);
  win::POWER_POLICY policy{};
  ASSERT_EQ(pmpi->ReadPwrScheme(10, &policy), 0u);
  policy.user.VideoTimeoutAc = 420;
  EXPECT_EQ(pmpi->SetActivePwrScheme(77, nullptr, &policy), 1u);
  EXPECT_EQ(
      Read(kHighPerformance, win::GUID_VIDEO_SUBGROUP, win::GUID_VIDEO_POWERDOWN_TIMEOUT, true),
      420u);
  win::GUID active{};
  ASSERT_EQ(store().GetActive(active), 0u);
  EXPECT_EQ(active, kHighPerformance);

  Record(kPowerSaver, 12);
  EXPECT_EQ(pmpi->SetActivePwrScheme(12, nullptr, nullptr), 1u);
  ASSERT_EQ(store().GetActive(active), 0u);
  EXPECT_EQ(active, kPowerSaver);
  // Activating the "no scheme" GUID also succeeds and leaves the active scheme alone.
  EXPECT_EQ(pmpi->SetActiveSchemeGuid(g_NoSchemeGuid), 1u);
  ASSERT_EQ(store().GetActive(active), 0u);
  EXPECT_EQ(active, kPowerSaver);
}

// Collects what the enumeration callback receives. The default stopAfter is far above the number
// of schemes, so the callback ends the walk only when a test lowers it.
struct Seen {
  std::vector<DWORD> ids;
  std::vector<std::u16string> names;
  std::vector<DWORD> sizes;
  DWORD stopAfter = 100;
};

TEST_F(Pmpi, EnumerationSkipsSchemesWithoutRecordsAndStopsWhenTheCallbackSaysSo) {
  Record(kHighPerformance, 10);
  Record(kPowerSaver, 11);
  // Static because the callback is a plain function pointer: a lambda that captured anything would
  // not convert to one. Being static it outlives the test body, so it is reset before each use.
  static Seen seen;
  seen = Seen{};
  auto callback = [](DWORD id, DWORD nameBytes, const char16_t* name, DWORD descriptionBytes,
                     const char16_t*, const win::POWER_POLICY* policy, DWORD context) -> win::BYTE {
    seen.ids.push_back(id);
    seen.names.emplace_back(name);
    seen.sizes.push_back(nameBytes);
    seen.sizes.push_back(descriptionBytes);
    EXPECT_NE(policy, nullptr);
    EXPECT_EQ(context, 0x1234u);
    // Nonzero asks for the next scheme and 0 ends the walk. With stopAfter at 1, the first call
    // already returns 0, as 1 < 1 is false.
    return seen.ids.size() < seen.stopAfter ? 1 : 0;
  };
  EXPECT_EQ(pmpi->EnumPwrSchemes(callback, 0x1234), 1u);
  ASSERT_EQ(seen.ids.size(), 2u);
  // The sum of 10 and 11 accepts either order, since the order of enumeration is not promised.
  EXPECT_EQ(seen.ids[0] + seen.ids[1], 21u);
  // Sizes are in bytes and count the whole buffer, not the text: 1024 bytes for the name and 1024
  // for the description, for each of the two schemes.
  EXPECT_EQ(seen.sizes, (std::vector<DWORD>{1024, 1024, 1024, 1024}));
  for (std::size_t i = 0; i < 2; ++i) {
    const CGuid scheme = table().GuidFromId(seen.ids[i]);
    EXPECT_EQ(win::Utf16ToUtf8(seen.names[i]), store().SchemeName(scheme.value()));
  }

  seen = Seen{};
  seen.stopAfter = 1;
  // Stopping early still counts as success.
  EXPECT_EQ(pmpi->EnumPwrSchemes(callback, 0x1234), 1u);
  EXPECT_EQ(seen.ids.size(), 1u);
}

TEST_F(Pmpi, EnumerationHandsOutBuffersOfTheSizeItAnnounces) {
  Record(kPowerSaver, 10);
  static std::vector<std::u16string> buffers;
  buffers.clear();
  auto callback = [](DWORD, DWORD nameBytes, const char16_t* name, DWORD descriptionBytes,
                     const char16_t* description, const win::POWER_POLICY*, DWORD) -> win::BYTE {
    // A caller may read all it was told the buffer holds.
    buffers.emplace_back(name, nameBytes / sizeof(char16_t));
    buffers.emplace_back(description, descriptionBytes / sizeof(char16_t));
    return 1;
  };
  ASSERT_EQ(pmpi->EnumPwrSchemes(callback, 0), 1u);
  // Only one scheme has a record, so the callback ran once and added its name and its description.
  ASSERT_EQ(buffers.size(), 2u);
  const std::u16string name = win::Utf8ToUtf16(store().SchemeName(kPowerSaver));
  ASSERT_FALSE(name.empty());
  for (const std::u16string& buffer : buffers) {
    ASSERT_EQ(buffer.size(), 512u);
    // From the first zero on, no other character may follow. Leftovers in the tail would otherwise
    // reach a caller that copies the full announced size.
    EXPECT_EQ(buffer.find_first_not_of(u'\0', buffer.find(u'\0')), std::u16string::npos)
        << "the text, then zeros to the end";
  }
  EXPECT_EQ(buffers[0].substr(0, name.size() + 1), name + u'\0');
}

TEST_F(Pmpi, TheProcessorProbeNeverTouchesTheRecord) {
  win::MACHINE_PROCESSOR_POWER_POLICY policy{};
  // An arbitrary mark, there to show whether the call writes to the record.
  policy.ProcessorPolicyAc.DynamicThrottle = 0xAB;
  // Id 1 has no record either, yet reading it succeeds and changes nothing, unlike id 10, for
  // which the same read fails without a record.
  EXPECT_EQ(pmpi->ReadProcessorPwrScheme(1, &policy), 1u);
  EXPECT_EQ(policy.ProcessorPolicyAc.DynamicThrottle, 0xAB);

  Record(kBalanced, 10);
  policy.ProcessorPolicyAc.DynamicThrottle = 2;  // degrade: mode 3
  policy.ProcessorPolicyDc.DynamicThrottle = 1;  // constant: mode 2
  ASSERT_EQ(pmpi->WriteProcessorPwrScheme(10, &policy), 1u);
  win::MACHINE_PROCESSOR_POWER_POLICY back{};
  ASSERT_EQ(pmpi->ReadProcessorPwrScheme(10, &back), 1u);
  EXPECT_EQ(back.ProcessorPolicyAc.DynamicThrottle, 2);
  EXPECT_EQ(back.ProcessorPolicyDc.DynamicThrottle, 1);
}

// Deleting a scheme leaves its record behind; the next look-up finds that the scheme is gone,
// removes the record and so frees the id for the next new scheme.
TEST_F(Pmpi, ADeletedSchemeKeepsItsRecordUntilTheNextLookUpFreesItsId) {
  win::POWER_POLICY policy{};
  DWORD id = kNoSchemeId;
  ASSERT_EQ(pmpi->WritePwrScheme(&id, u"Temporary", u"", &policy), 1u);
  ASSERT_EQ(id, 10u);
  // Has to be read before the deletion, because afterwards the id no longer leads to a GUID.
  const std::string name = table().GuidFromId(10).ToString();
  EXPECT_EQ(pmpi->DeletePwrScheme(10), 1u);
  EXPECT_TRUE(HasRecord(name));
  EXPECT_EQ(table().GuidFromId(10), g_NoSchemeGuid);
  EXPECT_FALSE(HasRecord(name));
  id = kNoSchemeId;
  ASSERT_EQ(pmpi->WritePwrScheme(&id, u"Again", u"", &policy), 1u);
  EXPECT_EQ(id, 10u);
}

TEST_F(Pmpi, ALongSchemeNameIsCutToTheBuffer) {
  Record(kBalanced, 10);
  ASSERT_EQ(pmpi->SetPwrSchemeName(10, u"A rather long scheme name"), 1u);
  // Two characters longer than the size passed below, so that a write past the announced end shows
  // up.
  char16_t buffer[10];
  std::fill(std::begin(buffer), std::end(buffer), u'#');
  ASSERT_EQ(pmpi->GetPwrSchemeName(10, buffer, 8), 1u);
  // A size of 8 leaves room for seven characters and the terminator at index 7; index 8 must still
  // hold its filler.
  EXPECT_EQ(std::u16string(buffer), u"A rathe");
  EXPECT_EQ(buffer[8], u'#');
}

// One reading fills both the mains and the battery field with the value of the current source: on
// battery both power-button actions are 2, although mains is set to 3.
TEST_F(Pmpi, TheGlobalPolicyReadsTheSideOfThePowerSourceAndAnUnknownSourceReadsMains) {
  Write(kBalanced, win::GUID_SYSTEM_BUTTON_SUBGROUP, win::GUID_POWERBUTTON_ACTION, true, 3);
  Write(kBalanced, win::GUID_SYSTEM_BUTTON_SUBGROUP, win::GUID_POWERBUTTON_ACTION, false, 2);
  Write(kBalanced, win::NO_SUBGROUP_GUID, win::GUID_LOCK_CONSOLE_ON_WAKE, true, 0);
  Write(kBalanced, win::NO_SUBGROUP_GUID, win::GUID_LOCK_CONSOLE_ON_WAKE, false, 1);
  struct Case {
    win::BYTE line;
    int powerAction;
    bool passwordBit;
  } cases[] = {{win::AC_LINE_ONLINE, 3, false},
               {win::AC_LINE_OFFLINE, 2, true},
               {win::AC_LINE_UNKNOWN, 3, false}};
  for (const Case& c : cases) {
    ASSERT_TRUE(machine.power().SetAcLine(c.line));
    win::GLOBAL_POWER_POLICY global{};
    // The password bit starts out set, so the mains case passes only if the read clears it; the
    // other bit must come through untouched.
    global.user.GlobalFlags = win::EnablePasswordLogon | 0x1;
    ASSERT_EQ(pmpi->ReadGlobalPwrPolicy(&global), 1u) << int(c.line);
    EXPECT_EQ(global.user.PowerButtonAc.Action, c.powerAction) << int(c.line);
    EXPECT_EQ(global.user.PowerButtonDc.Action, c.powerAction) << int(c.line);
    EXPECT_EQ((global.user.GlobalFlags & win::EnablePasswordLogon) != 0, c.passwordBit);
    EXPECT_EQ(global.user.GlobalFlags & 0x1, 0x1u) << "other flags stay";
  }
}

}  // namespace
