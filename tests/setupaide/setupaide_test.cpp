// SetupAide as the product's installer calls it: loaded by name into a 32-bit installer process,
// its exports found by their decorated names and ordinals, their results and the events they log.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "setupaide/setupaide.h"
#include "sim/com/wmi.h"
#include "sim/devices/firmware_tables.h"
#include "sim/devices/storage.h"
#include "sim/kernel/faults.h"
#include "sim/kernel/machine.h"
#include "sim/modules/modules.h"
#include "sim/power/power_capabilities.h"
#include "sim/profiles/profile.h"
#include "sim/registry/registry.h"
#include "sim/services/services.h"
#include "sim/substitutes/zentra_pm_driver.h"
#include "win/com.h"
#include "win/error.h"
#include "win/files.h"
#include "win/modules.h"
#include "win/registry.h"

namespace {

using win::DWORD;

// Ends in a backslash, so file names are appended directly.
constexpr const char* kSetupFolder = "C:\\Windows\\Temp\\QuivelSetup\\";
// Written without a hive, as the permission exports take it; checks made through
// machine.registry() put HKLM in front.
constexpr const char* kQuivelKey = "SOFTWARE\\Varnel\\Quivel";

// Gives each test its own simulated machine with SetupAide installed in the setup folder. Tests
// call an export inside a short-lived installer process and afterwards look at the result, the
// registry and the logged events from outside. Machine state, including the event log, carries
// over between the calls of one test.
class SetupAideTest : public ::testing::Test {
 protected:
  // The profile is loaded first because the library is registered and installed on the machine it
  // sets up. An ASSERT here leaves only this function, but as a fatal failure during SetUp it
  // makes gtest skip the test body.
  void Load(const char* profile) {
    std::string error;
    ASSERT_TRUE(sim::LoadProfile(machine, sim::ResolveProfile(profile), error)) << error;
    sim::Substitute library;
    library.name = "SetupAide";
    std::size_t count = 0;
    const setupaide::ExportEntry* entries = setupaide::Exports(count);
    // The names, ordinals and addresses come from SetupAide's own export table, so a new export is
    // available to the tests without a change here.
    for (std::size_t i = 0; i < count; ++i) {
      library.exports.push_back({entries[i].name, entries[i].ordinal, entries[i].proc});
    }
    machine.modules().Register(library);
    ASSERT_TRUE(
        machine.modules().Install(std::string(kSetupFolder) + "SetupAide.dll", "SetupAide"));
    ASSERT_TRUE(
        machine.modules().Install(std::string(kSetupFolder) + "EventLogger.dll", "EventLogger"));
  }

  void SetUp() override {
    Load("fresh-windows");
    // Results are written at level 3: the installer's machines log them.
    SetLogLevel(3);
  }

  void SetLogLevel(DWORD level) {
    // Both views: a 32-bit process reads the 32-bit one on a 64-bit Windows, the only one on a
    // 32-bit Windows.
    for (const char* key : {"HKLM\\SOFTWARE\\Wow6432Node\\VARNEL\\KELVOV\\Settings",
                            "HKLM\\SOFTWARE\\VARNEL\\KELVOV\\Settings"}) {
      ASSERT_TRUE(machine.registry().SetDword(key, "LogLevel", level));
    }
  }

  // Runs `body` in a 32-bit installer process that has loaded SetupAide.
  template <class Body>
  void AsInstaller(Body body, sim::Account account = sim::Account::Administrator,
                   std::map<std::string, std::string> environment = {}) {
    sim::ProcessSpec setup;
    setup.imagePath = std::string(kSetupFolder) + "setup.exe";
    setup.account = account;
    setup.is32Bit = true;
    setup.environment = std::move(environment);
    // The body captures the caller's locals by reference, and callers read their results as soon
    // as this returns, so the process has to be finished by then.
    machine.RunProcess(setup, [&] {
      win::HMODULE library =
          win::LoadLibrary((std::string(kSetupFolder) + "SetupAide.dll").c_str());
      // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda returns an
      // exit code. When loading fails the body is skipped and the caller's result keeps its
      // starting value.
      EXPECT_NE(library, nullptr);
      if (library != nullptr) {
        body(library);
        win::FreeLibrary(library);
      }
      return 0u;
    });
  }

  template <class F>
  static F* Export(win::HMODULE library, const char* name) {
    auto proc = win::GetProcAddress(library, name);
    EXPECT_NE(proc, nullptr) << name;
    // Nothing checks F against the real export, so the caller has to give the exact signature,
    // calling convention included.
    return reinterpret_cast<F*>(proc);
  }

  DWORD Permission(const char* exportName, const char* account, const char* key,
                   sim::Account as = sim::Account::Administrator) {
    // 99 is none of the results the tests expect, so it shows that the export was not reached.
    DWORD result = 99;
    AsInstaller(
        [&](win::HMODULE library) {
          using Fn = DWORD(const char*, const char*);
          result = Export<Fn>(library, exportName)(account, key);
        },
        as);
    return result;
  }

  // The texts of the events logged so far, each with its event level first ("4 [SETAIDE]-...").
  std::vector<std::string> Events() {
    std::vector<std::string> out;
    for (const auto& call : machine.modules().Calls()) {
      // The second argument is the event level and the third the text. The list grows until
      // ClearCalls, so a test that compares the whole list has to count the events of its earlier
      // calls or clear them first.
      if (call.function == "MyEventWrite" && call.arguments.size() == 3) {
        out.push_back(call.arguments[1] + " " + call.arguments[2]);
      }
    }
    return out;
  }

  // Plays the product's service: LocalService in session 0, writing to the 64-bit view. It opens
  // the Settings subkey and not the Quivel key itself, so it succeeds only if a grant on Quivel
  // reaches the keys below. Returns the error of the open, or else that of the write.
  win::LSTATUS ServiceWrites() {
    // Differs from both success and access denied, the two outcomes the tests expect.
    win::LSTATUS status = -1;
    sim::ProcessSpec setup;
    setup.imagePath = "C:\\Program Files\\Varnel\\Quivel\\QuivelSrv.exe";
    setup.account = sim::Account::LocalService;
    setup.sessionId = 0;
    machine.RunProcess(setup, [&] {
      win::ScopedKey key;
      status = key.Open(win::HKEY_LOCAL_MACHINE, "SOFTWARE\\Varnel\\Quivel\\Settings",
                        win::KEY_SET_VALUE | win::KEY_WOW64_64KEY);
      if (status == 0) status = win::RegWriteDword(key.Get(), "IsEnabled", 0);
      return 0u;
    });
    return status;
  }

  sim::Machine machine;
};

// Looks up each entry of the export table twice, by name and by ordinal, and expects the same
// address from both.
TEST_F(SetupAideTest, EveryExportIsFoundByItsDecoratedNameAndItsOrdinal) {
  std::size_t count = 0;
  const setupaide::ExportEntry* entries = setupaide::Exports(count);
  AsInstaller([&](win::HMODULE library) {
    for (std::size_t i = 0; i < count; ++i) {
      SCOPED_TRACE(entries[i].name);
      EXPECT_EQ(win::GetProcAddress(library, entries[i].name),
                win::GetProcAddress(library, win::ProcOrdinal(entries[i].ordinal)));
    }
    EXPECT_EQ(win::GetProcAddress(library, "RegSetAccessPermission"), nullptr)
        << "only the decorated name is exported";
  });
}

// Runs the service's write before and after the grant: denied first, then 0. The second grant
// spells the account in lower case, which has to resolve to the same SID for the existing entry to
// be recognised.
TEST_F(SetupAideTest, TheGrantLetsTheServiceWriteItsSettingsAndASecondCallWritesNothing) {
  EXPECT_EQ(ServiceWrites(), static_cast<win::LSTATUS>(win::ERROR_ACCESS_DENIED));
  EXPECT_EQ(Permission("_RegSetAccessPermissionTo64Key@8", "LOCAL SERVICE", kQuivelKey), 0u);
  EXPECT_EQ(ServiceWrites(), 0);

  const auto sd = machine.registry().GetKeySecurity("HKLM\\SOFTWARE\\Varnel\\Quivel");
  ASSERT_TRUE(sd);
  ASSERT_GE(sd->dacl.size(), 2u);
  // S-1-5-19 is the SID of LocalService. The two inherit flags are what carry the entry down to
  // the Settings subkey that ServiceWrites opens.
  EXPECT_EQ(sd->dacl.front(), (win::Ace{win::ACCESS_ALLOWED_ACE_TYPE,
                                        win::OBJECT_INHERIT_ACE | win::CONTAINER_INHERIT_ACE,
                                        win::KEY_WRITE, "S-1-5-19"}))
      << "the new entry comes first";
  // Starts at 1 to pass over the new entry. The remaining ones must still be marked as inherited;
  // a grant that wrote them back as explicit entries would lose that flag.
  for (std::size_t i = 1; i < sd->dacl.size(); ++i) {
    EXPECT_NE(sd->dacl[i].flags & win::INHERITED_ACE, 0) << "the others stay as they were";
  }

  // Taken after the first grant, so that only a write by the second one can change it.
  const auto version = machine.registry().Version("HKLM\\SOFTWARE\\Varnel\\Quivel");
  EXPECT_EQ(Permission("_RegSetAccessPermissionTo64Key@8", "local service", kQuivelKey), 0u);
  EXPECT_EQ(machine.registry().Version("HKLM\\SOFTWARE\\Varnel\\Quivel"), version)
      << "nothing rewritten";
  // One line from the first call and two from the second, which logs the key again and then finds
  // the permission in place.
  const std::vector<std::string> expected = {
      "4 [SETAIDE]-RegSetAccessPermissionTo64Key regkey [SOFTWARE\\Varnel\\Quivel]",
      "4 [SETAIDE]-RegSetAccessPermissionTo64Key regkey [SOFTWARE\\Varnel\\Quivel]",
      "4 [SETAIDE]-Registry permission already set for SOFTWARE\\Varnel\\Quivel."};
  EXPECT_EQ(Events(), expected);
}

// The caller names the key without Wow6432Node, and the entry has to appear under Wow6432Node,
// where a 32-bit process is redirected.
TEST_F(SetupAideTest, TheThirtyTwoBitExportGrantsInTheThirtyTwoBitView) {
  // Created first because a grant does not create its key: a missing one gives error 2, as the
  // next test shows.
  ASSERT_TRUE(machine.registry().CreateKey("HKLM\\SOFTWARE\\Wow6432Node\\Varnel\\KELVOV"));
  EXPECT_EQ(Permission("_RegSetAccessPermission@8", "users", "SOFTWARE\\Varnel\\KELVOV"), 0u);
  const auto sd = machine.registry().GetKeySecurity("HKLM\\SOFTWARE\\Wow6432Node\\Varnel\\KELVOV");
  ASSERT_TRUE(sd);
  // S-1-5-32-545 is the built-in Users group, asked for here as "users".
  EXPECT_EQ(sd->dacl.front().sid, "S-1-5-32-545");
  EXPECT_EQ(sd->dacl.front().mask, win::KEY_WRITE);
}

// Only an entry that already gives the account write access makes the grant needless: an entry
// of the same account with other rights still gets the write entry put before it.
TEST_F(SetupAideTest, AnEntryOfTheAccountWithOtherRightsStillGetsTheGrant) {
  const std::string key = "HKLM\\SOFTWARE\\Varnel\\Quivel";
  win::SecurityDescriptor sd;
  sd.daclPresent = true;
  sd.dacl = {
      win::Ace{win::ACCESS_ALLOWED_ACE_TYPE, win::CONTAINER_INHERIT_ACE, win::KEY_READ, "S-1-5-19"},
      win::Ace{win::ACCESS_ALLOWED_ACE_TYPE, win::CONTAINER_INHERIT_ACE, win::KEY_ALL_ACCESS,
               "S-1-5-32-544"}};
  ASSERT_TRUE(machine.registry().SetKeySecurity(key, sd));
  EXPECT_EQ(Permission("_RegSetAccessPermissionTo64Key@8", "LOCAL SERVICE", kQuivelKey), 0u);
  const auto granted = machine.registry().GetKeySecurity(key);
  ASSERT_TRUE(granted);
  ASSERT_FALSE(granted->dacl.empty());
  EXPECT_EQ(granted->dacl.front().sid, "S-1-5-19");
  EXPECT_EQ(granted->dacl.front().mask, win::KEY_WRITE);
  EXPECT_NE(std::find(granted->dacl.begin(), granted->dacl.end(), sd.dacl.front()),
            granted->dacl.end())
      << "the account's read entry stays";
  EXPECT_EQ(ServiceWrites(), 0);
}

// Each case fails at a different point: the account name (1), a key that does not exist (2, file
// not found) and a key the caller may not open (5, access denied). The returned number also stands
// in brackets at the end of the event.
TEST_F(SetupAideTest, UnknownAccountsMissingKeysAndUsersWithoutRightsGetTheirErrorNumber) {
  struct Case {
    const char* account;
    const char* key;
    sim::Account as;
    DWORD expected;
    const char* event;
  };
  const Case cases[] = {
      {"Benutzer", kQuivelKey, sim::Account::Administrator, 1,
       "1 [SETAIDE]-Error occurred in setting registry permission. Could not resolve user name. "
       "(1)"},
      {"Users", "SOFTWARE\\Varnel\\Nowhere", sim::Account::Administrator, 2,
       "1 [SETAIDE]-Error occurred in setting registry permission. Could not open the registry. "
       "(2)"},
      {"Users", kQuivelKey, sim::Account::User, 5,
       "1 [SETAIDE]-Error occurred in setting registry permission. Could not open the registry. "
       "(5)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.account);
    // Cleared for each case, so the two events are the line that names the key and then the
    // failure.
    machine.modules().ClearCalls();
    EXPECT_EQ(Permission("_RegSetAccessPermissionTo64Key@8", c.account, c.key, c.as), c.expected);
    ASSERT_EQ(Events().size(), 2u);
    EXPECT_EQ(Events()[1], c.event);
  }
  // The service is still shut out, so none of the failed calls left a grant behind on the Quivel
  // key.
  EXPECT_EQ(ServiceWrites(), static_cast<win::LSTATUS>(win::ERROR_ACCESS_DENIED));
}

TEST_F(SetupAideTest, MemoryThatCannotBeHadIsAFailureAndChangesNothing) {
  struct Case {
    int after;  // allocations let through first
    DWORD expected;
    const char* event;
  };
  const Case cases[] = {
      {0, win::ERROR_NOT_ENOUGH_MEMORY,
       "1 [SETAIDE]-Error occurred in setting registry permission. Could not allocate buffer. "
       "(8)"},
      {1, 1,
       "1 [SETAIDE]-Error occurred in setting registry permission. Could not allocate memory for "
       "the new ACL. (1)"},
  };
  const auto version = machine.registry().Version("HKLM\\SOFTWARE\\Varnel\\Quivel");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.after);
    machine.modules().ClearCalls();
    machine.faults().Inject("LocalAlloc", "", win::ERROR_NOT_ENOUGH_MEMORY, 1, c.after);
    EXPECT_EQ(Permission("_RegSetAccessPermissionTo64Key@8", "LOCAL SERVICE", kQuivelKey),
              c.expected);
    machine.faults().Clear();
    ASSERT_EQ(Events().size(), 2u);
    EXPECT_EQ(Events()[1], c.event);
  }
  EXPECT_EQ(machine.registry().Version("HKLM\\SOFTWARE\\Varnel\\Quivel"), version);
  EXPECT_EQ(ServiceWrites(), static_cast<win::LSTATUS>(win::ERROR_ACCESS_DENIED));
}

TEST_F(SetupAideTest, OnlyThePlainPathsOfTheProductsKeysAreOpenedToAnAccount) {
  const auto rootBefore = machine.registry().GetKeySecurity("HKLM");
  const auto softwareBefore = machine.registry().GetKeySecurity("HKLM\\SOFTWARE");
  ASSERT_TRUE(rootBefore && softwareBefore);
  for (const char* refused :
       {"", "\\", "SOFTWARE", "SOFTWARE\\Microsoft", "SYSTEM\\CurrentControlSet\\Services",
        "SOFTWARE\\Varnel\\..\\Microsoft", "\\SOFTWARE\\Varnel", "SOFTWARE\\Varnel\\",
        "SOFTWARE\\\\Varnel", "SOFTWARE\\Wow6432Node\\Varnel", "SOFTWARE\\Varnelx",
        "Varnel\\Quivel"}) {
    SCOPED_TRACE(refused);
    for (const char* exportName :
         {"_RegSetAccessPermission@8", "_RegSetAccessPermissionTo64Key@8"}) {
      machine.modules().ClearCalls();
      EXPECT_EQ(Permission(exportName, "Users", refused), win::ERROR_INVALID_PARAMETER);
      ASSERT_EQ(Events().size(), 2u);
      EXPECT_EQ(Events()[1],
                std::string("1 [SETAIDE]-Error occurred in setting registry permission. Refused "
                            "key path [") +
                    refused + "]: only the product's keys below SOFTWARE\\Varnel are opened. (87)");
    }
  }
  EXPECT_EQ(machine.registry().GetKeySecurity("HKLM"), rootBefore);
  EXPECT_EQ(machine.registry().GetKeySecurity("HKLM\\SOFTWARE"), softwareBefore);
  // The maker's key and anything below it, in any case.
  EXPECT_EQ(Permission("_RegSetAccessPermission@8", "Users", "software\\varnel"), 0u);
  EXPECT_EQ(Permission("_RegSetAccessPermissionTo64Key@8", "LOCAL SERVICE", kQuivelKey), 0u);
}

// The same failing call is made at both log levels and returns 1 each time, so logging does not
// affect the result. At level 1 the line that names the key, an event of level 4, is dropped and
// the failure, of level 1, stays.
TEST_F(SetupAideTest, ALogLevelOfZeroSilencesEveryMessageAndOneKeepsOnlyFailures) {
  SetLogLevel(0);
  EXPECT_EQ(Permission("_RegSetAccessPermissionTo64Key@8", "Nobody", kQuivelKey), 1u);
  EXPECT_TRUE(Events().empty());
  SetLogLevel(1);
  EXPECT_EQ(Permission("_RegSetAccessPermissionTo64Key@8", "Nobody", kQuivelKey), 1u);
  // Needs no ClearCalls before it, since the call at level 0 logged nothing.
  EXPECT_EQ(Events(), std::vector<std::string>{
                          "1 [SETAIDE]-Error occurred in setting registry permission. Could not "
                          "resolve user name. (1)"});
}

// The cases run in order on one machine, so each starts from the service the one before left
// behind. The second finds the driver already running, and the third has to change the image path
// of an existing service from the 64-bit to the 32-bit file.
TEST_F(SetupAideTest, TheDriverServiceIsInstalledForTheMachinesArchitectureAndRemoved) {
  using StartFn = int();
  using RemoveFn = DWORD();
  struct Case {
    const char* architecture;  // empty: a 32-bit Windows (no WOW64)
    int expected;
    const char* image;
  };
  const Case cases[] = {
      {"AMD64", 1, "System32\\drivers\\Olpwr64v.sys"},
      {"amd64", 1, "System32\\drivers\\Olpwr64v.sys"},  // again: already running
      {"x86", 1, "System32\\drivers\\Olpwr32v.sys"},
      {"ARM64", -2, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.architecture);
    int result = 99;
    // Windows sets PROCESSOR_ARCHITEW6432 for a 32-bit process on a 64-bit system and puts the
    // native architecture in it. The amd64 case shows that letter case does not matter.
    AsInstaller([&](win::HMODULE library) { result = Export<StartFn>(library, "StartOlpwrSys")(); },
                sim::Account::Administrator, {{"PROCESSOR_ARCHITEW6432", c.architecture}});
    EXPECT_EQ(result, c.expected);
    // ARM64 has no driver image and returns -2. The service of the x86 case still exists then, so
    // the registry is not checked.
    if (c.image != nullptr) {
      EXPECT_EQ(machine.registry().GetString("HKLM\\SYSTEM\\CurrentControlSet\\Services\\OLPWRIF",
                                             "ImagePath"),
                c.image);
      const auto info = machine.services().Find("OLPWRIF");
      ASSERT_TRUE(info);
      EXPECT_EQ(info->status.dwCurrentState, win::SERVICE_RUNNING);
    }
  }

  DWORD removed = 0;
  AsInstaller(
      [&](win::HMODULE library) { removed = Export<RemoveFn>(library, "RemoveOlpwrSys")(); });
  // 1 means success here, and the service's registry key has to be gone as well.
  EXPECT_EQ(removed, 1u);
  EXPECT_FALSE(machine.registry().KeyExists("HKLM\\SYSTEM\\CurrentControlSet\\Services\\OLPWRIF"));
  AsInstaller(
      [&](win::HMODULE library) { removed = Export<RemoveFn>(library, "RemoveOlpwrSys")(); });
  EXPECT_EQ(removed, 1u) << "nothing to remove is success too";

  // An ordinary user may not install a driver.
  int result = 99;
  AsInstaller([&](win::HMODULE library) { result = Export<StartFn>(library, "StartOlpwrSys")(); },
              sim::Account::User);
  // 0 marks a failed installation, as opposed to -2 for an architecture without a driver.
  EXPECT_EQ(result, 0);
  const auto events = Events();
  // Searched for in the whole log, which still holds the events of every earlier call in this
  // test.
  EXPECT_NE(
      std::find(events.begin(), events.end(), "1 [SETAIDE]-CreateStartService return false (1)"),
      events.end());
}

TEST_F(SetupAideTest, OnA32BitWindowsTheDriverIsNotInstalled) {
  // Changed after SetUp has loaded the profile, so it applies to the installer process started
  // below.
  machine.os.architecture = win::PROCESSOR_ARCHITECTURE_INTEL;
  int result = 99;
  AsInstaller([&](win::HMODULE library) {
    result = reinterpret_cast<int (*)()>(win::GetProcAddress(library, "StartOlpwrSys"))();
  });
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(machine.registry().KeyExists("HKLM\\SYSTEM\\CurrentControlSet\\Services\\OLPWRIF"));
  ASSERT_FALSE(Events().empty());
  // The refusal is logged at level 4 like an ordinary result, not as a level 1 failure.
  EXPECT_EQ(Events().back(), "4 [SETAIDE]-StartOlpwrSys return 0");
}

// The export blocks until the state reads IMAGE_STATE_COMPLETE, so the test changes the registry
// while the installer waits. The values have 24, 13 and 20 characters: the first is longer than
// the awaited text and the second shorter, so neither a longer nor a shorter value may pass for
// it.
TEST_F(SetupAideTest, ConfirmImageStateWaitsForSetupToCompleteThroughShorterAndLongerStates) {
  const std::string state = "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Setup\\State";
  ASSERT_TRUE(machine.registry().SetString(state, "ImageState", "IMAGE_STATE_UNDEPLOYABLE"));
  DWORD result = 99;
  sim::ProcessSpec setup;
  setup.imagePath = std::string(kSetupFolder) + "setup.exe";
  setup.is32Bit = true;
  // StartProcess and not RunProcess, since this process cannot finish until the test has written
  // the final state. Its body writes to result by reference, so result has to outlive it.
  auto installer = machine.StartProcess(setup, [&] {
    win::HMODULE library = win::LoadLibrary((std::string(kSetupFolder) + "SetupAide.dll").c_str());
    result = reinterpret_cast<DWORD (*)()>(win::GetProcAddress(library, "ConfirmImageState"))();
    return 0u;
  });
  machine.Settle();
  // 99 is the starting value; it is replaced only when the export returns.
  EXPECT_EQ(result, 99u) << "still waiting";
  ASSERT_TRUE(machine.registry().SetString(state, "ImageState", "IMAGE_STATE_X"));
  machine.Settle();
  EXPECT_EQ(result, 99u);
  ASSERT_TRUE(machine.registry().SetString(state, "ImageState", "IMAGE_STATE_COMPLETE"));
  machine.Settle();
  EXPECT_EQ(result, 1u);
  ASSERT_FALSE(Events().empty());
  EXPECT_EQ(Events().back(), "4 [SETAIDE]-ConfirmImageState IMAGE_STATE_COMPLETE");
}

TEST_F(SetupAideTest, TheDriverQueriesReadThePowerManagementDriver) {
  using QueryFn = win::BOOL();
  auto ask = [&](const char* name) {
    win::BOOL result = 99;
    AsInstaller([&](win::HMODULE library) { result = Export<QueryFn>(library, name)(); });
    return result;
  };
  machine.modules().ClearCalls();
  // The default laptop's driver reports Quivel as available.
  EXPECT_EQ(ask("_IsQuivelSupportSystem@0"), machine.Area<sim::ZentraPmDriver>().Present() ? 1 : 0);
  // With the driver gone, both queries answer 0 and log exactly one event each, a level 1 failure.
  // The log is cleared before each query so that the whole list can be compared.
  machine.Area<sim::ZentraPmDriver>().SetPresent(false);
  machine.modules().ClearCalls();
  EXPECT_EQ(ask("_IsWakeOnGrabCapable@0"), 0);
  EXPECT_EQ(Events(), std::vector<std::string>{"1 [SETAIDE]-IsWakeOnGrabCapable return false (1)"});
  machine.modules().ClearCalls();
  EXPECT_EQ(ask("_IsQuivelSupportSystem@0"), 0);
  EXPECT_EQ(Events(),
            std::vector<std::string>{"1 [SETAIDE]-IsQuivelSupportSystem return false (1)"});
}

// What each driver query reads of the driver's word: Quivel needs bit 8 and the value 1 in bits
// 28 to 30 (bit 31 is not among them), smart charging a word that is not negative, wake on grab
// bit 7. A reply shorter than the word is no reply.
TEST_F(SetupAideTest, EachDriverQueryReadsItsOwnBitsOfTheWord) {
  using QueryFn = win::BOOL();
  auto& driver = machine.Area<sim::ZentraPmDriver>();
  ASSERT_TRUE(driver.Present());
  struct Case {
    const char* name;
    const char* query;
    DWORD sim::ZentraPmWords::*word;
    DWORD value;
    win::BOOL expected;
  };
  using Words = sim::ZentraPmWords;
  const Case cases[] = {
      {"Quivel", "_IsQuivelSupportSystem@0", &Words::quivel, 0x10000100, 1},
      {"Quivel with bit 31", "_IsQuivelSupportSystem@0", &Words::quivel, 0x90000100, 1},
      {"Quivel of version 2", "_IsQuivelSupportSystem@0", &Words::quivel, 0x20000100, 0},
      {"Quivel without bit 8", "_IsQuivelSupportSystem@0", &Words::quivel, 0x10000000, 0},
      {"smart charge", "_IsSmartChargeSupportSystem@0", &Words::smartCharge, 0x7FFFFFFF, 1},
      {"no smart charge", "_IsSmartChargeSupportSystem@0", &Words::smartCharge, 0x80000000, 0},
      {"wake on grab", "_IsWakeOnGrabCapable@0", &Words::wakeOnGrab, 0x80, 1},
      {"wake on grab, other bits", "_IsWakeOnGrabCapable@0", &Words::wakeOnGrab, 0xFF7F, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Words words = driver.Words();
    words.*c.word = c.value;
    driver.SetWords(words);
    win::BOOL result = 99;
    AsInstaller([&](win::HMODULE library) { result = Export<QueryFn>(library, c.query)(); });
    EXPECT_EQ(result, c.expected);
  }

  Words words = driver.Words();
  words.quivel = 0x10000100;
  driver.SetWords(words);
  driver.SetReplyBytes(sim::zentrapm::kQuivelWord, 2);
  machine.modules().ClearCalls();
  win::BOOL result = 99;
  AsInstaller([&](win::HMODULE library) {
    result = Export<QueryFn>(library, "_IsQuivelSupportSystem@0")();
  });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(Events(),
            std::vector<std::string>{"4 [SETAIDE]-IsQuivelSupportSystem return false (2)"});
}

TEST_F(SetupAideTest, ConnectedStandbyIsReadFromThePowerCapabilities) {
  using QueryFn = win::BOOL();
  for (bool standby : {true, false}) {
    SCOPED_TRACE(standby);
    // Switched on the same machine, so the second round also shows that the export reads the
    // setting afresh and keeps no earlier answer.
    machine.Area<sim::PowerCapabilities>().SetConnectedStandby(standby);
    machine.modules().ClearCalls();
    win::BOOL result = 99;
    AsInstaller([&](win::HMODULE library) {
      result = Export<QueryFn>(library, "_IsConnectedStandbySystem@0")();
    });
    EXPECT_EQ(result, standby ? 1 : 0);
    ASSERT_FALSE(Events().empty());
    EXPECT_EQ(Events().back(), std::string("4 [SETAIDE]-IsConnectedStandbySystem return ") +
                                   (standby ? "TRUE" : "FALSE"));
  }
}

TEST_F(SetupAideTest, TheBrandNumberComesFromTheFirstLongEnoughBiosStructure) {
  using BrandFn = DWORD();
  auto brand = [&] {
    DWORD result = 99;
    AsInstaller(
        [&](win::HMODULE library) { result = Export<BrandFn>(library, "GetSystemBrandID")(); });
    return result;
  };
  // This first call reads the loaded profile's firmware tables; the later ones replace them step
  // by step.
  EXPECT_EQ(brand(), 1443u) << "the profile's [smbios] brand";
  sim::SmbiosIdentity identity;
  identity.brand = 0xFFFF;
  machine.Area<sim::FirmwareTables>().SetIdentity(identity);
  // 0xFFFF & 0x7FF = 0x7FF = 2047, so the bits above the lowest 11 are dropped.
  EXPECT_EQ(brand(), 2047u) << "masked to 11 bits";

  // A BIOS structure of 16 bytes has no characteristics to read: no brand.
  std::vector<win::BYTE> table = {0, 0x10, 0, 0, 1, 2, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0};
  table.insert(table.end(), {'V', 0, 0});
  // The fifth byte carries the table's length, 16 + 3 = 19 here. It is a single byte, so a table
  // of 256 bytes or more would not fit.
  std::vector<win::BYTE> raw = {0, 3, 4, 0, static_cast<win::BYTE>(table.size()), 0, 0, 0};
  raw.insert(raw.end(), table.begin(), table.end());
  machine.Area<sim::FirmwareTables>().SetRawSmbios(raw);
  EXPECT_EQ(brand(), 0u);
  machine.Area<sim::FirmwareTables>().ClearSmbios();
  EXPECT_EQ(brand(), 0u) << "no table at all";
}

// The buffer starts out full of 'x', so zeros after the eight characters of the build id can only
// have been written by the export. The result is 1 for a filled buffer and 0 for a failure.
TEST_F(SetupAideTest, TheBiosVersionGivesTheBuildIdAndTheFamily) {
  using BuildIdFn = DWORD SETUPAIDE_STDCALL(char*, DWORD);
  using BlackFn = win::BOOL SETUPAIDE_STDCALL();
  std::vector<char> buffer(16, 'x');
  DWORD filled = 99;
  win::BOOL black = 99;
  AsInstaller([&](win::HMODULE library) {
    // Initialises COM on the thread that makes both calls; COM initialisation counts per thread,
    // and the second process below goes without it.
    win::ScopedComInit com;
    filled = Export<BuildIdFn>(library, "_GetBiosBuildID@8")(buffer.data(), 16);
    black = Export<BlackFn>(library, "_IsEnergyColorBlack@0")();
  });
  EXPECT_EQ(filled, 1u);
  EXPECT_EQ(std::string(buffer.data(), 8), "N1ET48WW");
  // Compared by explicit length, because a string built from a plain char pointer would stop at
  // the first zero.
  EXPECT_EQ(std::string(buffer.data() + 8, 8), std::string(8, '\0')) << "the rest is zeroed";
  EXPECT_EQ(black, 1) << "N1 is the first black family of this build";
  const auto events = Events();
  EXPECT_NE(std::find(events.begin(), events.end(), "4 [SETAIDE]-IsEnergyColorBlack return 1 (5)"),
            events.end());

  // Without COM on the thread nothing can be asked.
  AsInstaller([&](win::HMODULE library) {
    filled = Export<BuildIdFn>(library, "_GetBiosBuildID@8")(buffer.data(), 16);
  });
  EXPECT_EQ(filled, 0u);
}

// The black energy colour belongs to the two families named by the first two characters of the
// BIOS version, exactly as written.
TEST_F(SetupAideTest, TheBlackEnergyColourBelongsToTheTwoFamiliesOfTheBiosVersion) {
  using BlackFn = win::BOOL SETUPAIDE_STDCALL();
  const std::pair<const char*, win::BOOL> cases[] = {
      {"N1ET48WW (1.25)", 1},
      {"R0ET11WW (1.02)", 1},
      {"R1ET11WW (1.02)", 0},
      {"r0ET11WW (1.02)", 0},
      {"N", 0},
      {"", 0},
  };
  for (const auto& [version, black] : cases) {
    SCOPED_TRACE(version);
    ASSERT_TRUE(machine.Area<sim::Wmi>().SetProperty(
        sim::Wmi::kCimV2, "Win32_BIOS", 1, "SMBIOSBIOSVersion", sim::WmiValue::String(version)));
    win::BOOL result = 99;
    AsInstaller([&](win::HMODULE library) {
      win::ScopedComInit com;
      result = Export<BlackFn>(library, "_IsEnergyColorBlack@0")();
    });
    EXPECT_EQ(result, black);
  }
}

// The laptop's disks and drives for one case of the solid-state check.
struct DriveCase {
  const char* name;
  std::vector<sim::Disk> disks;
  std::vector<sim::Volume> volumes;
  win::BOOL expected;
  const char* event;  // the last event logged
};

// The defaults describe a fixed SATA disk, so a case names only what differs from that.
sim::Disk MakeDisk(int number, sim::DiskMedia media, sim::DiskBus bus = sim::DiskBus::Sata,
                   bool removable = false) {
  sim::Disk disk;
  disk.number = number;
  disk.media = media;
  disk.bus = bus;
  disk.removable = removable;
  return disk;
}

// Leaves the drive type at 0 and gives only the disk. A volume on a removable disk made this way
// still does not count as a fixed drive in the cases below.
sim::Volume OnDisk(char letter, int disk) {
  return sim::Volume{letter, disk, 0};
}

// The closing event of a check that answers 1; kHdd goes with 0.
constexpr const char* kNoHdd =
    "4 [SETAIDE]-CheckPhysicalDrivesByAtaCommand success. Internal HDD does not exist.";
constexpr const char* kHdd =
    "4 [SETAIDE]-CheckPhysicalDrivesByAtaCommand success. Internal HDD exist.";

// Adds a storage layout of the test's choosing and one call of the solid-state check.
class SolidStateTest : public SetupAideTest {
 protected:
  void Arrange(const std::vector<sim::Disk>& disks, const std::vector<sim::Volume>& volumes) {
    auto& storage = machine.Area<sim::Storage>();
    // Removes the disks and volumes of the profile or of the case before, which would otherwise be
    // checked too. Disks go in before the volumes that refer to them by number.
    storage.Clear();
    for (const auto& disk : disks) ASSERT_TRUE(storage.SetDisk(disk));
    for (const auto& volume : volumes) ASSERT_TRUE(storage.SetVolume(volume));
  }

  win::BOOL Ask(sim::Account account = sim::Account::Administrator) {
    using QueryFn = win::BOOL SETUPAIDE_STDCALL();
    win::BOOL result = 99;
    // Cleared before the call, so the last event belongs to this check and not to an earlier one.
    machine.modules().ClearCalls();
    AsInstaller(
        [&](win::HMODULE library) {
          result = Export<QueryFn>(library, "_HasOnlySsdInInternalDrive@0")();
        },
        account);
    return result;
  }
};

// A single fixed drive on an HDD turns the answer to 0, whether it is the system or the data
// drive: with C on an SSD and D on an HDD the result is 0. Drives that are not fixed are left out,
// so an HDD behind a USB stick does no harm. When no fixed drive remains the answer is 0 as well,
// not 1.
TEST_F(SolidStateTest, EveryFixedDriveMustLieOnADiskThatTakesTrim) {
  using sim::DiskBus;
  using sim::DiskMedia;
  const DriveCase cases[] = {
      {"one internal SSD", {MakeDisk(0, DiskMedia::Ssd)}, {OnDisk('C', 0)}, 1, kNoHdd},
      {"one HDD", {MakeDisk(0, DiskMedia::Hdd)}, {OnDisk('C', 0)}, 0, kHdd},
      {"SSD system drive, HDD data drive",
       {MakeDisk(0, DiskMedia::Ssd, DiskBus::Nvme), MakeDisk(1, DiskMedia::Hdd)},
       {OnDisk('C', 0), OnDisk('D', 1)},
       0,
       kHdd},
      {"HDD system drive, SSD data drive",
       {MakeDisk(0, DiskMedia::Hdd), MakeDisk(1, DiskMedia::Ssd)},
       {OnDisk('C', 0), OnDisk('D', 1)},
       0,
       kHdd},
      {"two SSDs, two drives on the second",
       {MakeDisk(0, DiskMedia::Ssd), MakeDisk(1, DiskMedia::Ssd)},
       {OnDisk('C', 0), OnDisk('D', 1), OnDisk('E', 1)},
       1,
       kNoHdd},
      {"a removable stick is no fixed drive",
       {MakeDisk(0, DiskMedia::Ssd), MakeDisk(1, DiskMedia::Hdd, DiskBus::Usb, true)},
       {OnDisk('C', 0), OnDisk('E', 1)},
       1,
       kNoHdd},
      {"optical and network drives are not looked at",
       {MakeDisk(0, DiskMedia::Ssd)},
       {OnDisk('C', 0), sim::Volume{'E', std::nullopt, win::DRIVE_CDROM},
        sim::Volume{'Z', std::nullopt, win::DRIVE_REMOTE}},
       1,
       kNoHdd},
      {"no fixed drive at all",
       {MakeDisk(0, DiskMedia::Ssd, DiskBus::Usb, true)},
       {OnDisk('E', 0)},
       0,
       kHdd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Arrange(c.disks, c.volumes);
    EXPECT_EQ(Ask(), c.expected);
    ASSERT_FALSE(Events().empty());
    EXPECT_EQ(Events().back(), c.event);
  }
}

// A completed check of this layout would give 0 because D lies on an HDD, yet each failure gives
// 1. The number in the event's brackets is not the drive, since the last three faults all concern
// D: it is 0 when a volume does not open and 1 when the disk behind it cannot be found or opened.
TEST_F(SolidStateTest, ACheckThatCannotBeMadeAnswersOne) {
  using sim::DiskMedia;
  struct Case {
    const char* name;
    const char* function;
    const char* target;
    sim::Account account;
    const char* event;
  };
  const Case cases[] = {
      {"no list of drives", "GetLogicalDriveStrings", "", sim::Account::Administrator,
       "1 [SETAIDE]-CheckPhysicalDrivesByAtaCommand failed to get logical drivers. (21)"},
      {"a user may not open a volume", nullptr, nullptr, sim::Account::User,
       "1 [SETAIDE]-CheckPhysicalDrivesByAtaCommand return false[0]"},
      {"the second drive's volume does not open", "CreateFile", "\\\\.\\D:",
       sim::Account::Administrator, "1 [SETAIDE]-CheckPhysicalDrivesByAtaCommand return false[0]"},
      {"the physical drive does not open", "CreateFile", "PhysicalDrive1",
       sim::Account::Administrator, "1 [SETAIDE]-CheckPhysicalDrivesByAtaCommand return false[1]"},
      {"the volume does not name its disk", "DeviceIoControl", "D: 0x560000",
       sim::Account::Administrator, "1 [SETAIDE]-CheckPhysicalDrivesByAtaCommand return false[1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both disks rotate: an answer of 1 can only come from the failed check.
    Arrange({MakeDisk(0, DiskMedia::Ssd), MakeDisk(1, DiskMedia::Hdd)},
            {OnDisk('C', 0), OnDisk('D', 1)});
    // Faults stay on the machine until cleared, so one left from the case before could stop this
    // check earlier.
    machine.faults().Clear();
    if (c.function != nullptr) {
      // ERROR_NOT_READY is 21, the number that ends the event of the first case. The case without
      // a function gets no fault and fails through its account alone.
      machine.faults().Inject(c.function, c.target, win::ERROR_NOT_READY);
    }
    EXPECT_EQ(Ask(c.account), 1);
    ASSERT_FALSE(Events().empty());
    EXPECT_EQ(Events().back(), c.event);
  }
}

// Unlike the failures above, a failed TRIM query does not end the check: the drive takes over the
// answer of the one before it, and the first drive has only "no TRIM" to fall back on.
TEST_F(SolidStateTest, AFailedTrimQueryRepeatsThePreviousDrivesAnswer) {
  using sim::DiskMedia;
  // First drive: no answer counts as no TRIM.
  Arrange({MakeDisk(0, DiskMedia::Ssd)}, {OnDisk('C', 0)});
  machine.faults().Inject("DeviceIoControl", "PhysicalDrive0 0x2D1400", win::ERROR_NOT_READY);
  // Disk 0 is an SSD, so without the fault this would be 1.
  EXPECT_EQ(Ask(), 0);
  EXPECT_EQ(Events().back(), kHdd);
  // Later drives: the answer of the one before, whatever the disk really is.
  Arrange({MakeDisk(0, DiskMedia::Ssd), MakeDisk(1, DiskMedia::Hdd)},
          {OnDisk('C', 0), OnDisk('D', 1)});
  machine.faults().Clear();
  // Only the second disk's query fails. C gets its 1 from the SSD, D repeats it although its disk
  // is an HDD, and the whole check answers 1.
  machine.faults().Inject("DeviceIoControl", "PhysicalDrive1 0x2D1400", win::ERROR_NOT_READY);
  EXPECT_EQ(Ask(), 1);
  EXPECT_EQ(Events().back(), kNoHdd);
}

}  // namespace
