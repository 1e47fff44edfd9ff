// The storage-controller associations read through WMI.
#include <gtest/gtest.h>

#include "devices/wmi_devices.h"
#include "optical_fixture.h"
#include "win/process.h"
#include "win/sync.h"

namespace {

using namespace win;

using WmiDevicesTest = OpticalFixture;

// Checks the two sets of storage-controller associations, CSCSIDevices and CIDEDevices, which
// Enumerate fills from WMI and Contains searches. Enumerate replaces the old contents with one
// element per association it received, in order, and strips the backslashes from its text;
// Contains then looks for an id, stripped in the same way, inside those texts. Failures show up as
// invalid elements or as a shorter or empty set. The last test covers ConnectWmi, which likewise
// needs COM on the calling thread.
TEST_F(WmiDevicesTest, ReferencesCompareWithDeviceIdsOnceBackslashesAreGone) {
  Associate(Bus::Scsi, kSataId);
  CSCSIDevices scsi;
  scsi.Enumerate();
  ASSERT_EQ(scsi.devices.size(), 1u);
  EXPECT_TRUE(scsi.devices[0].valid);
  EXPECT_EQ(scsi.devices[0].dependent.find('\\'), std::string::npos);
  EXPECT_TRUE(scsi.Contains(WithoutBackslashes(kSataId)));
  EXPECT_FALSE(scsi.Contains(WithoutBackslashes(kSataId2)));
  // Without IDE controllers the IDE set is empty and finds nothing.
  CIDEDevices ide;
  ide.Enumerate();
  EXPECT_TRUE(ide.devices.empty());
  EXPECT_FALSE(ide.Contains(WithoutBackslashes(kSataId)));
  // A substring search needs an element to search, so the empty id fails here and matches in the
  // SCSI set below.
  EXPECT_FALSE(ide.Contains(""));
  // An empty id is in every element's text.
  EXPECT_TRUE(scsi.Contains(""));
  EXPECT_EQ(wmi().LiveObjects(), 0);
}

TEST_F(WmiDevicesTest, AnUnreadableDependentStillTakesItsPlace) {
  Associate(Bus::Ide, kIdeId);
  sim::WmiInstance nullDependent;
  nullDependent.properties = {{"Dependent", sim::WmiValue::Null(CIM_REFERENCE)}};
  wmi().AddInstance(sim::Wmi::kCimV2, "Win32_IDEControllerDevice", nullDependent);
  Associate(Bus::Ide, kSataId);
  // The [1] picks the first instance, so the reads of the other two succeed.
  machine.faults().Inject("IWbemClassObject::Get", "Win32_IDEControllerDevice.Dependent[1]",
                          static_cast<DWORD>(WBEM_E_FAILED));

  CIDEDevices ide;
  ide.Enumerate();
  // Three associations give three elements, whether or not their text could be read. The valid
  // flag tells a failed Get (false) from a null value (true, with empty text).
  ASSERT_EQ(ide.devices.size(), 3u);
  EXPECT_FALSE(ide.devices[0].valid);  // the read failed
  EXPECT_EQ(ide.devices[0].dependent, "");
  EXPECT_TRUE(ide.devices[1].valid);  // read, but no text in it
  EXPECT_EQ(ide.devices[1].dependent, "");
  EXPECT_TRUE(ide.devices[2].valid);
  EXPECT_FALSE(ide.Contains(WithoutBackslashes(kIdeId)));
  EXPECT_TRUE(ide.Contains(WithoutBackslashes(kSataId)));
}

TEST_F(WmiDevicesTest, WmiFailuresGiveAnEmptyOrPartialSet) {
  Associate(Bus::Scsi, kSataId);
  Associate(Bus::Scsi, kSataId2);
  struct Case {
    const char* function;
    const char* target;
    DWORD error;
    // How many of the two SCSI associations remain. The last row breaks the IDE class, which the
    // SCSI set does not read, so both stay.
    std::size_t left;
  } cases[] = {
      {"CoInitializeSecurity", "", static_cast<DWORD>(E_OUTOFMEMORY), 0},
      {"CoCreateInstance", "", static_cast<DWORD>(REGDB_E_CLASSNOTREG), 0},
      {"IWbemLocator::ConnectServer", "root\\cimv2", static_cast<DWORD>(WBEM_E_ACCESS_DENIED), 0},
      {"CoSetProxyBlanket", "", static_cast<DWORD>(E_FAIL), 0},
      {"IWbemServices::CreateInstanceEnum", "Win32_SCSIControllerDevice",
       static_cast<DWORD>(WBEM_E_FAILED), 0},
      {"IEnumWbemClassObject::Next", "Win32_SCSIControllerDevice",
       static_cast<DWORD>(WBEM_E_FAILED), 0},
      {"IWbemServices::CreateInstanceEnum", "Win32_IDEControllerDevice",
       static_cast<DWORD>(WBEM_E_FAILED), 2},
  };
  CSCSIDevices scsi;
  for (const auto& c : cases) {
    scsi.devices.resize(5);  // whatever was there goes
    machine.faults().Inject(c.function, c.target, c.error);
    scsi.Enumerate();
    EXPECT_EQ(scsi.devices.size(), c.left) << c.function;
    machine.faults().Clear();
  }
  // A Next that fails is skipped and the walk goes on: only the object it lost is missing.
  machine.faults().Inject("IEnumWbemClassObject::Next", "Win32_SCSIControllerDevice",
                          static_cast<DWORD>(WBEM_E_FAILED), 1);
  scsi.Enumerate();
  ASSERT_EQ(scsi.devices.size(), 1u);
  EXPECT_TRUE(scsi.Contains(WithoutBackslashes(kSataId2)));
  // Failures that keep coming end the walk; a run of them shorter than the bound does not.
  Associate(Bus::Scsi, kIdeId);
  // With three objects, failures one to three lose them and four to seven hit the end of the walk.
  // The next call reports the end, so the bound of eight is not reached.
  machine.faults().Inject("IEnumWbemClassObject::Next", "Win32_SCSIControllerDevice",
                          static_cast<DWORD>(WBEM_E_FAILED), 7);
  scsi.Enumerate();
  EXPECT_TRUE(scsi.devices.empty()) << "seven failures lose all three objects";
  machine.faults().Clear();
  for (int i = 0; i < 50; ++i) Associate(Bus::Scsi, kUsbId);
  // Of 53 objects, eight lost one by one would leave 45; an empty set shows that the walk stopped
  // at the eighth failure.
  machine.faults().Inject("IEnumWbemClassObject::Next", "Win32_SCSIControllerDevice",
                          static_cast<DWORD>(WBEM_E_FAILED), 8);
  scsi.Enumerate();
  EXPECT_TRUE(scsi.devices.empty()) << "eight in a row end the walk before the rest";
  machine.faults().Clear();
  scsi.Enumerate();
  EXPECT_EQ(scsi.devices.size(), 53u);
  EXPECT_EQ(wmi().LiveObjects(), 0);
}

// Only failures that come one after another end the walk: failures spread among objects that do
// arrive lose their own objects and nothing more, however many they are in all.
TEST_F(WmiDevicesTest, FailuresBetweenArrivingObjectsNeverAddUpToTheBound) {
  for (int i = 0; i < 30; ++i) Associate(Bus::Scsi, kSataId);
  // Ten failed calls, each followed by one that succeeds.
  machine.faults().Inject("IEnumWbemClassObject::Next", "Win32_SCSIControllerDevice",
                          static_cast<DWORD>(WBEM_E_FAILED), 1);
  for (int i = 1; i < 10; ++i) {
    machine.faults().Inject("IEnumWbemClassObject::Next", "Win32_SCSIControllerDevice",
                            static_cast<DWORD>(WBEM_E_FAILED), 1, 1);
  }
  CSCSIDevices scsi;
  scsi.Enumerate();
  EXPECT_EQ(scsi.devices.size(), 20u);
  EXPECT_EQ(wmi().LiveObjects(), 0);
}

TEST_F(WmiDevicesTest, ConnectionSetsProcessSecurityOnceAndNeedsCom) {
  // Security set earlier by the process is no obstacle.
  ASSERT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_CONNECT,
                                 RPC_C_IMP_LEVEL_IDENTIFY, nullptr, EOAC_NONE, nullptr),
            S_OK);
  EXPECT_TRUE(ConnectWmi());
  // The level set first is still in force, so ConnectWmi did not replace it.
  EXPECT_EQ(machine.com().SecurityOf(GetCurrentProcessId())->impLevel, RPC_C_IMP_LEVEL_IDENTIFY);

  Associate(Bus::Scsi, kSataId);
  // The thread can produce neither this 2 nor the 9 used for the exit code, so a result that was
  // not written would be noticed.
  DWORD gotServices = 2;
  HANDLE thread = CreateThread(
      nullptr, 0,
      [](void* out) -> DWORD {
        // This thread never initialised COM.
        *static_cast<DWORD*>(out) = ConnectWmi() ? 1 : 0;
        CSCSIDevices scsi;
        scsi.Enumerate();
        return static_cast<DWORD>(scsi.devices.size());
      },
      &gotServices, 0, nullptr);
  WaitForSingleObject(thread, INFINITE);
  DWORD left = 9;
  GetExitCodeThread(thread, &left);
  CloseHandle(thread);
  EXPECT_EQ(gotServices, 0u);
  EXPECT_EQ(left, 0u);
  EXPECT_EQ(wmi().LiveObjects(), 0);
}

}  // namespace
