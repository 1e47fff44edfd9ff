// The bay optical drive: detection, the shared block, and its lifetime.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "devices/swapnook_drive.h"
#include "devices/wmi_devices.h"
#include "engine/service_objects.h"
#include "optical_fixture.h"
#include "sim/profiles/ini.h"
#include "sim/profiles/profile.h"
#include "win/file_mapping.h"
#include "win/sync.h"

namespace {

using namespace win;

using SwapnookDriveTest = OpticalFixture;

// Checks how a CSwapnookDrive turns WMI drive records, storage-controller associations and the
// driver stacks of the device tree into two numbers, bay drive present and disc loaded. A typical
// test fills the simulated machine, constructs the object, which detects while it is being built,
// and compares the pair that Ask returns. The pair lives in a named eight-byte block guarded by a
// named mutex, so objects alive together in one session share one result. A test that wants a new
// detection must therefore let earlier objects die first or call Refresh.
struct Answer {
  DWORD present;
  DWORD media;
  friend bool operator==(const Answer&, const Answer&) = default;
};
std::ostream& operator<<(std::ostream& out, const Answer& a) {
  return out << "{present " << a.present << ", media " << a.media << "}";
}
// Makes two separate calls, so the pair is not one snapshot: a Refresh on another thread could
// fall between them. A temporary passed in dies at the end of the full expression, giving up its
// hold on the block.
Answer Ask(const CSwapnookDrive& drive) {
  return {drive.IsDrivePresent(), drive.IsMediaLoaded()};
}

// One drive of a table row. Bus::None adds no controller association, and an empty stack keeps the
// drive out of the device tree.
struct DriveSpec {
  std::string letter;
  std::string id;
  bool media;
  Bus bus;
  std::vector<std::string> stack;
};

// The first drive that qualifies as a bay drive settles both numbers. E: with a disc ahead of an
// empty F: gives {1, 1}, while an empty E: ahead of a loaded F: gives {1, 0}, because the walk
// stops at E:. To qualify, a drive needs a matching controller association and a stack that is not
// known to be plain; a drive missing from the device tree still counts.
TEST_F(SwapnookDriveTest, TheBayDriveAndItsDiscAreFoundAmongTheDrives) {
  const auto& bay = kBayStack;
  struct Case {
    const char* what;
    std::vector<DriveSpec> drives;
    Answer answer;
  } cases[] = {
      {"no optical drive", {}, {0, 0}},
      {"bay drive, empty tray", {{"E:", kSataId, false, Bus::Scsi, bay}}, {1, 0}},
      {"bay drive with a disc", {{"E:", kSataId, true, Bus::Scsi, bay}}, {1, 1}},
      {"disc, then an empty bay drive",
       {{"E:", kSataId, true, Bus::Scsi, bay}, {"F:", kSataId2, false, Bus::Scsi, bay}},
       {1, 1}},
      {"the walk ends at an empty bay drive",
       {{"E:", kSataId, false, Bus::Scsi, bay}, {"F:", kSataId2, true, Bus::Scsi, bay}},
       {1, 0}},
      {"IDE bay drive", {{"E:", kIdeId, true, Bus::Ide, bay}}, {1, 1}},
      {"SCSI id found only among the IDE dependents",
       {{"E:", kSataId, true, Bus::Ide, bay}},
       {1, 1}},
      {"USB drive with a disc", {{"F:", kUsbId, true, Bus::None, kUsbStack}}, {0, 0}},
      {"only SCSI ids are looked for among the SCSI dependents",
       {{"F:", kUsbId, true, Bus::Scsi, kUsbStack}},
       {0, 0}},
      {"internal drive with a plain stack",
       {{"E:", kSataId, true, Bus::Scsi, kPlainStack}},
       {0, 0}},
      {"plain internal drive, then a bay drive",
       {{"D:", kSataId2, true, Bus::Scsi, kPlainStack}, {"E:", kSataId, true, Bus::Scsi, bay}},
       {1, 1}},
      {"on a controller, unknown to the device tree",
       {{"E:", kSataId, true, Bus::Scsi, {}}},
       {1, 1}},
      {"no controller association", {{"E:", kSataId, true, Bus::None, bay}}, {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new machine for each row, so that WMI records, device-tree entries and the named block of
    // one row cannot leak into the next.
    sim::Machine m;
    sim::ProcessScope s(m);
    ScopedComInit init;
    // The fixture's helpers act on the current machine's areas.
    sim::Wmi& w = m.Area<sim::Wmi>();
    for (const auto& d : c.drives) {
      sim::WmiInstance drive;
      drive.properties = {{"Drive", sim::WmiValue::String(d.letter)},
                          {"MediaLoaded", sim::WmiValue::Boolean(d.media)},
                          {"PNPDeviceID", sim::WmiValue::String(d.id)}};
      ASSERT_NE(w.AddInstance(sim::Wmi::kCimV2, "Win32_CDROMDrive", drive), 0);
      if (d.bus != Bus::None) {
        sim::WmiInstance association;
        association.properties = {
            {"Dependent", sim::WmiValue::String(ObjectPath(d.id), CIM_REFERENCE)}};
        // The class follows the row's bus and not the form of the id, which lets a row file a SCSI
        // id under IDE or a USB id under SCSI.
        w.AddInstance(
            sim::Wmi::kCimV2,
            d.bus == Bus::Ide ? "Win32_IDEControllerDevice" : "Win32_SCSIControllerDevice",
            association);
      }
      if (!d.stack.empty()) {
        sim::CdromDrive device;
        device.instanceId = d.id;
        device.stack = d.stack;
        ASSERT_NE(m.Area<sim::DeviceTree>().AddCdromDrive(device), 0);
      }
    }
    CSwapnookDrive drive;
    EXPECT_EQ(Ask(drive), c.answer);
    EXPECT_EQ(w.LiveObjects(), 0);
  }
}

// A drive on a storage controller is the bay drive unless its device's stack is plain: a stack
// that holds the ACPI driver or the USB mass-storage driver makes it one.
TEST_F(SwapnookDriveTest, TheStackOfTheDriveOnTheControllerDecidesWhetherItIsTheBayDrive) {
  struct Case {
    const char* what;
    std::vector<std::string> stack;
    Answer answer;
  } cases[] = {
      {"ACPI", {"\\Driver\\cdrom", "\\Driver\\ACPI", "\\Driver\\storahci"}, {1, 1}},
      {"USB mass storage", {"\\Driver\\cdrom", "\\Driver\\USBSTOR"}, {1, 1}},
      {"both", {"\\Driver\\ACPI", "\\Driver\\USBSTOR"}, {1, 1}},
      {"plain", {"\\Driver\\cdrom", "\\Driver\\storahci"}, {0, 0}},
      {"a name that only starts alike", {"\\Driver\\cdrom", "\\Driver\\ACP"}, {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sim::Machine m;
    sim::ProcessScope s(m);
    ScopedComInit init;
    sim::WmiInstance drive;
    drive.properties = {{"Drive", sim::WmiValue::String("E:")},
                        {"MediaLoaded", sim::WmiValue::Boolean(true)},
                        {"PNPDeviceID", sim::WmiValue::String(kSataId)}};
    ASSERT_NE(m.Area<sim::Wmi>().AddInstance(sim::Wmi::kCimV2, "Win32_CDROMDrive", drive), 0);
    sim::WmiInstance association;
    association.properties = {
        {"Dependent", sim::WmiValue::String(ObjectPath(kSataId), CIM_REFERENCE)}};
    ASSERT_NE(
        m.Area<sim::Wmi>().AddInstance(sim::Wmi::kCimV2, "Win32_SCSIControllerDevice", association),
        0);
    sim::CdromDrive device;
    device.instanceId = kSataId;
    device.stack = c.stack;
    ASSERT_NE(m.Area<sim::DeviceTree>().AddCdromDrive(device), 0);
    CSwapnookDrive bay;
    EXPECT_EQ(Ask(bay), c.answer);
  }
}

// The single injected failure costs the walk the association it was about to deliver. Had the bay
// drive's come first, the drive would have looked like one without a controller and the answer
// would be {0, 0}.
TEST_F(SwapnookDriveTest, OneFailedWmiStepDoesNotHideTheBayDrive) {
  // The first association (the system disk's) fails to arrive; the bay drive's follows it.
  Associate(Bus::Scsi, kSataId2);
  AddDrive("E:", kSataId, true, Bus::Scsi, kBayStack);
  machine.faults().Inject("IEnumWbemClassObject::Next", "Win32_SCSIControllerDevice",
                          static_cast<DWORD>(WBEM_E_FAILED), 1);
  CSwapnookDrive drive;
  EXPECT_EQ(Ask(drive), (Answer{1, 1}));
}

// Looks at the per-drive records behind the two numbers. The three drives separate the two
// conditions: F: is on a controller but has a plain stack, G: has a stack that is not plain but no
// controller, and only E: meets both.
TEST_F(SwapnookDriveTest, ReadsOfOneDriveRecordTheControllerThatHoldsIt) {
  AddDrive("E:", kSataId, true, Bus::Scsi, kBayStack);
  AddDrive("F:", kIdeId, false, Bus::Ide, kPlainStack);
  AddDrive("G:", kUsbId, true, Bus::None, kUsbStack);
  CSwapnookDrive drive;
  drive.EnumerateOpticalDrives();
  ASSERT_EQ(drive.drives.size(), 3u);
  EXPECT_TRUE(drive.drives[0].valid);
  EXPECT_EQ(drive.drives[0].drive, "E:");
  EXPECT_EQ(drive.drives[0].deviceId, WithoutBackslashes(kSataId));
  EXPECT_TRUE(drive.drives[0].mediaLoaded);
  EXPECT_TRUE(drive.drives[0].onStorageController);
  EXPECT_TRUE(drive.drives[1].onStorageController);
  EXPECT_FALSE(drive.drives[1].mediaLoaded);
  EXPECT_FALSE(drive.drives[2].onStorageController);
  EXPECT_FALSE(CSwapnookDrive::HasPlainDriverStack(WithoutBackslashes(kSataId)));
  EXPECT_TRUE(CSwapnookDrive::HasPlainDriverStack(WithoutBackslashes(kIdeId)));
  EXPECT_FALSE(CSwapnookDrive::HasPlainDriverStack(WithoutBackslashes(kUsbId)));
}

// A drive needs readable MediaLoaded, Drive and PNPDeviceID values to be valid. Each row breaks
// one of them, by a failing Get or by a stored null, and the answer drops to {0, 0} although the
// association and the bay stack are in place.
TEST_F(SwapnookDriveTest, ADriveWhosePropertiesCannotBeReadIsNeverABayDrive) {
  struct Case {
    const char* what;
    const char* property;
    bool nullValue;
  } cases[] = {{"MediaLoaded fails", "MediaLoaded", false},
               {"Drive fails", "Drive", false},
               {"Drive is null", "Drive", true},
               {"PNPDeviceID fails", "PNPDeviceID", false},
               {"PNPDeviceID is null", "PNPDeviceID", true}};
  AddDrive("E:", kSataId, true, Bus::Scsi, kBayStack);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    machine.faults().Clear();
    const std::string property = c.property;
    // Restore the drive, then break the one property.
    wmi().SetProperty(sim::Wmi::kCimV2, "Win32_CDROMDrive", 1, "Drive",
                      sim::WmiValue::String("E:"));
    // Drive and PNPDeviceID are the two properties a row may overwrite with null, so they are
    // written back. MediaLoaded is broken by a fault alone, and Clear has lifted that.
    wmi().SetProperty(sim::Wmi::kCimV2, "Win32_CDROMDrive", 1, "PNPDeviceID",
                      sim::WmiValue::String(kSataId));
    if (c.nullValue) {
      wmi().SetProperty(sim::Wmi::kCimV2, "Win32_CDROMDrive", 1, property,
                        sim::WmiValue::Null(CIM_STRING));
    } else {
      machine.faults().Inject("IWbemClassObject::Get", "Win32_CDROMDrive." + property,
                              static_cast<DWORD>(WBEM_E_FAILED));
    }
    CSwapnookDrive drive;
    EXPECT_EQ(Ask(drive), (Answer{0, 0}));
    drive.EnumerateOpticalDrives();
    ASSERT_EQ(drive.drives.size(), 1u);  // kept, but not valid
    EXPECT_FALSE(drive.drives[0].valid);
    EXPECT_FALSE(drive.drives[0].onStorageController);
  }
}

// The stack check rules a drive out only on proof: a plain stack that was read gives {0, 0}, while
// a stack property or a device list that cannot be read leaves the drive counted. Each Ask below
// uses a temporary object, so each one detects anew.
TEST_F(SwapnookDriveTest, FailedDevicePropertyReadsCountTheDriveAsABayDrive) {
  // A plain stack that cannot be read does not make the drive internal.
  sim::CdromDrive device;
  device.instanceId = kSataId;
  device.stack = kPlainStack;
  device.failProperties = {"stack"};
  tree().AddCdromDrive(device);
  sim::WmiInstance record;
  record.properties = {{"Drive", sim::WmiValue::String("E:")},
                       {"MediaLoaded", sim::WmiValue::Boolean(true)},
                       {"PNPDeviceID", sim::WmiValue::String(kSataId)}};
  wmi().AddInstance(sim::Wmi::kCimV2, "Win32_CDROMDrive", record);
  Associate(Bus::Scsi, kSataId);
  EXPECT_EQ(Ask(CSwapnookDrive()), (Answer{1, 1}));

  tree().RemoveCdromDrive(1);
  device.failProperties.clear();
  tree().AddCdromDrive(device);
  EXPECT_EQ(Ask(CSwapnookDrive()), (Answer{0, 0}));
  // The plain stack is still in the tree, yet without a device list it cannot be looked up, so the
  // answer flips back from {0, 0} to {1, 1}.
  machine.faults().Inject("SetupDiGetClassDevs", "", ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(Ask(CSwapnookDrive()), (Answer{1, 1}));
}

// Follows the block through its life: the first object creates and fills it, later ones read it,
// Refresh rewrites it, and the end of the last holder removes it. The WMI query log shows which of
// these steps really detect.
TEST_F(SwapnookDriveTest, ASecondObjectReadsTheFirstResultWithoutAskingWmi) {
  AddDrive("E:", kSataId, true, Bus::Scsi, kBayStack);
  auto first = std::make_unique<CSwapnookDrive>();
  EXPECT_EQ(Ask(*first), (Answer{1, 1}));
  EXPECT_FALSE(wmi().Queries().empty());

  // The disc comes out; an object made while the first lives still sees the stored words.
  ASSERT_TRUE(wmi().SetMediaLoaded("E:", false));
  wmi().ClearQueries();
  {
    CSwapnookDrive second;
    EXPECT_EQ(Ask(second), (Answer{1, 1}));
    EXPECT_TRUE(wmi().Queries().empty());
    // Another process of the same session shares the block too.
    sim::ProcessSpec startInfo;
    const DWORD seen = machine.RunProcess(startInfo, [] {
      ScopedComInit init;
      CSwapnookDrive other;
      // Packs both answers into one return value, tens for the drive and units for the disc, so 1
      // and 1 give 11.
      return other.IsDrivePresent() * 10 + other.IsMediaLoaded();
    });
    EXPECT_EQ(seen, 11u);
    EXPECT_TRUE(wmi().Queries().empty());
    // Refresh detects again and rewrites the words for everyone.
    first->Refresh();
    EXPECT_EQ(Ask(second), (Answer{1, 0}));
    ASSERT_TRUE(wmi().SetMediaLoaded("E:", true));
  }
  first.reset();

  // With no holder left the next object creates the block anew and detects afresh.
  ASSERT_TRUE(wmi().SetMediaLoaded("E:", false));
  wmi().ClearQueries();
  CSwapnookDrive fresh;
  EXPECT_EQ(Ask(fresh), (Answer{1, 0}));
  // The answer {1, 0} equals the words last stored, so the log is what proves a new detection. Its
  // first entry also shows that the drives are enumerated before the controller classes.
  EXPECT_EQ(wmi().Queries().front(), "root\\cimv2 Win32_CDROMDrive");
}

// The object here stays alive with {1, 1} stored while the machine has already lost the disc. A
// process in session 0 that shared the block would return 11; 10 shows that it has a block of its
// own, filled by its own detection.
TEST_F(SwapnookDriveTest, AnotherSessionDetectsForItself) {
  AddDrive("E:", kSataId, true, Bus::Scsi, kBayStack);
  CSwapnookDrive here;
  ASSERT_EQ(Ask(here), (Answer{1, 1}));
  wmi().SetMediaLoaded("E:", false);
  sim::ProcessSpec service;
  service.sessionId = 0;
  service.account = sim::Account::LocalSystem;
  const DWORD seen = machine.RunProcess(service, [] {
    ScopedComInit init;
    CSwapnookDrive drive;
    return drive.IsDrivePresent() * 10 + drive.IsMediaLoaded();
  });
  EXPECT_EQ(seen, 10u);
}

TEST_F(SwapnookDriveTest, TheBlockIsEightBytesOfTwoWordsUnderItsNames) {
  AddDrive("E:", kSataId, true, Bus::Scsi, kBayStack);
  CSwapnookDrive drive;
  HANDLE mapping = OpenFileMapping(FILE_MAP_READ, FALSE, kSwapnookMappingName);
  ASSERT_NE(mapping, nullptr);
  // A nine-byte view has to fail and an eight-byte one to succeed, which pins the block at exactly
  // two DWORDs.
  EXPECT_EQ(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 9), nullptr);
  const void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 8);
  ASSERT_NE(view, nullptr);
  DWORD words[2] = {};
  std::memcpy(words, view, sizeof words);
  // Both words are 1 here, so this does not tell them apart; the test of the writers reads {1, 0}
  // and settles that presence comes first.
  EXPECT_EQ(words[0], 1u);
  EXPECT_EQ(words[1], 1u);
  UnmapViewOfFile(view);
  CloseHandle(mapping);

  // Readers wait for the lock: while another thread holds it, a read does not finish.
  HANDLE lock = OpenMutex(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, kSwapnookMutexName);
  ASSERT_NE(lock, nullptr);
  // A Windows mutex lets its owning thread take it again, so a read on this thread would go
  // straight through. That is why the read below runs on another thread.
  ASSERT_EQ(WaitForSingleObject(lock, 0), WAIT_OBJECT_0);
  struct Reader {
    CSwapnookDrive* drive;
    DWORD value = 7;
  } reader{&drive};
  HANDLE thread = CreateThread(
      nullptr, 0,
      [](void* p) -> DWORD {
        auto* r = static_cast<Reader*>(p);
        r->value = r->drive->IsMediaLoaded();
        return 0;
      },
      &reader, 0, nullptr);
  machine.Settle();
  EXPECT_EQ(reader.value, 7u);
  // Has to precede the endless wait; with the lock still held, this thread and the reader would
  // block each other for good.
  ReleaseMutex(lock);
  WaitForSingleObject(thread, INFINITE);
  EXPECT_EQ(reader.value, 1u);
  CloseHandle(thread);
  CloseHandle(lock);
}

TEST_F(SwapnookDriveTest, WritersWaitForTheLockLikeReaders) {
  AddDrive("E:", kSataId, true, Bus::Scsi, kBayStack);
  CSwapnookDrive drive;
  ASSERT_EQ(Ask(drive), (Answer{1, 1}));
  HANDLE mapping = OpenFileMapping(FILE_MAP_READ, FALSE, kSwapnookMappingName);
  ASSERT_NE(mapping, nullptr);
  const void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 8);
  ASSERT_NE(view, nullptr);
  auto words = [&] {
    DWORD w[2] = {};
    std::memcpy(w, view, sizeof w);
    return Answer{w[0], w[1]};
  };

  // The disc comes out; a refresh on another thread must wait while the lock is held.
  ASSERT_TRUE(wmi().SetMediaLoaded("E:", false));
  HANDLE lock = OpenMutex(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, kSwapnookMutexName);
  ASSERT_NE(lock, nullptr);
  ASSERT_EQ(WaitForSingleObject(lock, 0), WAIT_OBJECT_0);
  HANDLE thread = CreateThread(
      nullptr, 0,
      [](void* p) -> DWORD {
        // A new thread has no COM of its own, and detection without COM finds no drive, which
        // would store {0, 0} instead of {1, 0}.
        ScopedComInit init;
        static_cast<CSwapnookDrive*>(p)->Refresh();
        return 0;
      },
      &drive, 0, nullptr);
  machine.Settle();
  EXPECT_EQ(words(), (Answer{1, 1})) << "written while the lock was held";
  ReleaseMutex(lock);
  WaitForSingleObject(thread, INFINITE);
  EXPECT_EQ(words(), (Answer{1, 0}));
  CloseHandle(thread);
  CloseHandle(lock);
  UnmapViewOfFile(view);
  CloseHandle(mapping);
}

TEST_F(SwapnookDriveTest, FailuresAnswerNoDriveAndNoDiscButALockThatCannotBeMadeDoesNot) {
  AddDrive("E:", kSataId, true, Bus::Scsi, kBayStack);
  struct Case {
    const char* function;
    const char* target;
    DWORD error;
    Answer expected;
  } cases[] = {
      // The lock only orders the accesses: without it the drive is still looked for.
      {"CreateMutex", "Kelvo_SyncMutex", ERROR_NOT_ENOUGH_MEMORY, {1, 1}},
      {"CreateFileMapping", "Kelvo_FileMapping", ERROR_NOT_ENOUGH_MEMORY, {0, 0}},
      {"IWbemLocator::ConnectServer", "", static_cast<DWORD>(WBEM_E_FAILED), {0, 0}},
      {"IWbemServices::CreateInstanceEnum",
       "Win32_CDROMDrive",
       static_cast<DWORD>(WBEM_E_FAILED),
       {0, 0}},
      {"IEnumWbemClassObject::Next", "Win32_CDROMDrive", static_cast<DWORD>(WBEM_E_FAILED), {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.function);
    machine.faults().Inject(c.function, c.target, c.error);
    CSwapnookDrive drive;
    EXPECT_EQ(Ask(drive), c.expected);
    machine.faults().Clear();
  }
  // The same drive is found once nothing fails.
  EXPECT_EQ(Ask(CSwapnookDrive()), (Answer{1, 1}));
  EXPECT_EQ(wmi().LiveObjects(), 0);
}

sim::ProcessSpec ServiceSpec() {
  sim::ProcessSpec service;
  service.sessionId = 0;
  service.account = sim::Account::LocalService;
  return service;
}

// The service's answer, from a process of its own in session 0, given the time it needs.
DWORD ServiceSees(sim::Machine& machine) {
  DWORD seen = 99;
  auto service = machine.StartProcess(ServiceSpec(), [&] {
    ScopedComInit init;
    CSwapnookDrive drive;
    seen = drive.IsDrivePresent() * 10 + drive.IsMediaLoaded();
    return DWORD{0};
  });
  EXPECT_TRUE(machine.RunUntil([&] { return service->exited; }, sim::Minutes(1)));
  return seen;
}

TEST_F(SwapnookDriveTest, ALockHeldPastItsBoundIsNotWaitedForLonger) {
  AddDrive("E:", kSataId, true, Bus::Scsi, kBayStack);
  // A program of the service side holds the lock and never lets it go.
  sim::ProcessSpec holderSpec;
  holderSpec.sessionId = 0;
  holderSpec.account = sim::Account::LocalSystem;
  std::atomic<bool> holding{false};
  auto holder = machine.StartProcess(holderSpec, [&]() -> DWORD {
    SecurityDescriptor serviceSide;
    ConvertStringSecurityDescriptorToSecurityDescriptor(kServiceMutexSddl, serviceSide);
    const SECURITY_ATTRIBUTES sa{&serviceSide, FALSE};
    ScopedHandle lock(CreateMutex(&sa, TRUE, kSwapnookMutexName));
    holding = lock.IsValid();
    Sleep(INFINITE);
    return 0;
  });
  machine.Settle();
  ASSERT_TRUE(holding);
  const sim::Ticks before = machine.Now();
  EXPECT_EQ(ServiceSees(machine), 11u);
  // Made, filled (two words and one per bay drive twice) and read twice: one bound each.
  EXPECT_LE(machine.Now() - before, sim::Ms(8 * kSwapnookLockWaitMs));
  EXPECT_GE(machine.Now() - before, sim::Ms(kSwapnookLockWaitMs));
  machine.EndProcess(holder, 0);
}

TEST_F(SwapnookDriveTest, NamesAnotherAccountHoldsNeverHideTheDisc) {
  AddDrive("E:", kSataId, true, Bus::Scsi, kBayStack);
  // A user's process in the service's session takes both names first: a lock open to everyone,
  // held for ever, and a block open to everyone that says no drive, no disc.
  sim::ProcessSpec squatterSpec;
  squatterSpec.sessionId = 0;
  squatterSpec.account = sim::Account::User;
  std::atomic<bool> squatting{false};
  auto squatter = machine.StartProcess(squatterSpec, [&]() -> DWORD {
    SecurityDescriptor everyone;
    ConvertStringSecurityDescriptorToSecurityDescriptor("D:(A;;GA;;;WD)", everyone);
    const SECURITY_ATTRIBUTES sa{&everyone, FALSE};
    ScopedHandle lock(CreateMutex(&sa, TRUE, kSwapnookMutexName));
    ScopedHandle block(
        CreateFileMapping(INVALID_HANDLE_VALUE, &sa, PAGE_READWRITE, 0, 8, kSwapnookMappingName));
    squatting = lock.IsValid() && block.IsValid();
    Sleep(INFINITE);
    return 0;
  });
  machine.Settle();
  ASSERT_TRUE(squatting);
  const sim::Ticks before = machine.Now();
  EXPECT_EQ(ServiceSees(machine), 11u) << "the service looked for itself";
  EXPECT_EQ(machine.Now(), before) << "and waited on nothing of the user's";
  machine.EndProcess(squatter, 0);

  // A user's lock the service may not even open changes nothing either.
  auto closed = machine.StartProcess(squatterSpec, [&]() -> DWORD {
    ScopedHandle lock(CreateMutex(nullptr, TRUE, kSwapnookMutexName));
    Sleep(INFINITE);
    return 0;
  });
  machine.Settle();
  EXPECT_EQ(ServiceSees(machine), 11u);
  machine.EndProcess(closed, 0);
}

TEST_F(SwapnookDriveTest, AThreadWithoutComFindsNoDrive) {
  AddDrive("E:", kSataId, true, Bus::Scsi, kBayStack);
  CoUninitialize();
  EXPECT_EQ(Ask(CSwapnookDrive()), (Answer{0, 0}));
  // Puts back the COM state that the test started with.
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
}

// The optical-drive profiles, loaded as the simulator loads them.
void LoadOpticalProfile(sim::Machine& m, const std::string& name) {
  std::string error;
  const std::string dir = sim::ResolveProfile(name);
  // A failed ASSERT returns from this helper alone; the calling test runs on with whatever was
  // loaded.
  ASSERT_TRUE(sim::LoadProfile(m, dir, error)) << error;
  std::ifstream in(dir + "/machine.ini");
  std::stringstream text;
  text << in.rdbuf();
  sim::Ini ini;
  ASSERT_TRUE(ini.Parse(text.str(), error)) << error;
  ASSERT_TRUE(m.Area<sim::Wmi>().LoadIni(ini, error)) << error;
  ASSERT_TRUE(m.Area<sim::DeviceTree>().LoadIni(ini, error)) << error;
}

TEST(OpticalProfiles, TheBayProfileHasADiscInTheTrayAndTheUsbProfileNoBayDrive) {
  struct Case {
    const char* profile;
    Answer answer;
  } cases[] = {{"default", {0, 0}}, {"bay-optical", {1, 1}}, {"usb-optical", {0, 0}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    sim::Machine m;
    LoadOpticalProfile(m, c.profile);
    sim::ProcessScope s(m);
    ScopedComInit init;
    EXPECT_EQ(Ask(CSwapnookDrive()), c.answer);
  }
  // Ejecting the disc of the bay profile empties the tray.
  sim::Machine m;
  LoadOpticalProfile(m, "bay-optical");
  sim::ProcessScope s(m);
  ScopedComInit init;
  ASSERT_TRUE(m.Area<sim::Wmi>().SetMediaLoaded("E:", false));
  EXPECT_EQ(Ask(CSwapnookDrive()), (Answer{1, 0}));
}

}  // namespace
