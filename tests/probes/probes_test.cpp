/*
 * Checks what a 32-bit service finds out about its laptop: the shock sensor, Intel Smart Connect,
 * fast-flash standby and the conditions for Brisken. Each test arranges registry values, files and
 * driver words on a simulated machine and then runs the probe through InService, which gives it a
 * new service process. Objects that live as long as the process are thus built anew on each call,
 * while the registry, files and consoles stay and can be inspected afterwards. Driver words come
 * from globals that FakeDriver hands out. SetUp clears these and TearDown takes the fake driver
 * away, so no test depends on another.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

#include "kelvo/config_keys.h"
#include "probes/brisken_config.h"
#include "probes/issc_config.h"
#include "probes/sensor_dll.h"
#include "sim/files/filesystem.h"
#include "sim/kernel/faults.h"
#include "sim/kernel/machine.h"
#include "sim/modules/modules.h"
#include "sim/power/power_schemes.h"
#include "sim/profiles/ini.h"
#include "sim/profiles/profile.h"
#include "sim/registry/registry.h"
#include "sim/substitutes/sensor.h"
#include "sim/substitutes/zentra_pm_driver.h"
#include "sim/ui/consoles.h"
#include "sim/ui/desktops.h"
#include "win/files.h"
#include "win/modules.h"
#include "win/power.h"
#include "win/powrprof.h"
#include "win/process.h"

namespace {

using win::DWORD;

// A 32-bit process on 64-bit Windows has its writes to HKLM\SOFTWARE sent to Wow6432Node. The
// tests address both places by full path, so they can tell what an installer left from what the
// service wrote.
constexpr const char* kHklm64 = "HKLM\\SOFTWARE\\";
constexpr const char* kHklm32 = "HKLM\\SOFTWARE\\Wow6432Node\\";
// Where the service's product readers find a Brisken value, and where its writers put one
// (a 32-bit process on 64-bit Windows 10).
const std::string kBriskenRead = std::string(kHklm64) + "Varnel\\KELVOV\\ConfKeys\\Data\\Brisken";
// A value here takes precedence over the one of the same name at kBriskenRead, which counts only
// while this one is absent. Several tests delete this tree to bring the other value back into
// play.
const std::string kBriskenWritten =
    std::string(kHklm32) + "Varnel\\KELVOV\\ConfKeys\\Data\\Brisken";
// The Type2 value under this key is a set of bits shared by two probes: bits 4 and 5 decide about
// Brisken, bits 18 and 19 about Smart Connect.
const std::string kCapability =
    "HKLM\\SYSTEM\\CurrentControlSet\\Services\\ZENTRAPMSVC\\Parameters\\Capability";

// The driver words the probes see, per test.
DWORD gIsctWord = 0;
DWORD gIffsWord = 0;
// Counts requests before looking at their code, so one with an unknown code counts too.
int gDriverCalls = 0;
// Answers the two word requests the probes make and expects an input of 0 with each. For any other
// code it returns false and leaves the output untouched, as a failed driver call.
bool FakeDriver(DWORD code, DWORD input, DWORD& output) {
  ++gDriverCalls;
  EXPECT_EQ(input, 0u);
  if (code == kDriverIsctWord)
    output = gIsctWord;
  else if (code == kDriverIffsWord)
    output = gIffsWord;
  else
    return false;
  return true;
}

class Probes : public ::testing::Test {
 protected:
  // The profile is loaded first and then stripped, since loading it would bring the removed values
  // back. What remains is a laptop without product settings, solid-state drive or shock sensor, to
  // which each test adds what it needs.
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(sim::LoadProfile(machine, sim::ResolveProfile("default"), error)) << error;
    machine.registry().DeleteKeyTree(std::string(kHklm64) + "Varnel\\KELVOV");
    machine.registry().DeleteKeyTree(std::string(kHklm32) + "Varnel\\KELVOV");
    // The default laptop declares a solid-state first drive; these tests start from none.
    machine.registry().DeleteValue("HKLM\\SOFTWARE\\Varnel\\Quivel\\Setup", "PhisicalDrive0IsSSD");
    gIsctWord = gIffsWord = 0;
    gDriverCalls = 0;
    // Replaces the way the probes reach the driver. The setting belongs to the whole test program
    // and not to the simulated machine.
    SetDriverWordQuery(&FakeDriver);
    machine.Area<sim::Sensor>().Uninstall();
  }
  // Without this, the query would stay installed for whatever runs after this fixture.
  void TearDown() override { SetDriverWordQuery(nullptr); }

  // The service's process: local service in session 0.
  static sim::ProcessSpec Service() {
    sim::ProcessSpec startInfo;
    startInfo.imagePath = "C:\\Program Files\\Varnel\\Quivel\\QuivelSrv.exe";
    startInfo.sessionId = 0;
    startInfo.account = sim::Account::LocalService;
    startInfo.startedByServiceManager = true;
    return startInfo;
  }
  // Runs the body in a new service process and returns its result. The result is formed before the
  // scope ends, and the process is gone when the caller gets it. Plain values can be passed out
  // this way, but nothing that belongs to the process, such as a handle or a reference to one of
  // its objects.
  template <class F>
  auto InService(F body) {
    sim::ProcessScope scope(machine, Service());
    return body();
  }
  // Turns on the mode in which the probes report features as present without asking the machine.
  // SetUp deletes this tree, so the call belongs in the test itself.
  void Nls() {
    machine.registry().SetString(std::string(kHklm32) + "Varnel\\KELVOV\\Data\\NLS", "", "1");
  }
  // Replaces the whole value, so bits from an earlier call do not linger.
  void Capability(DWORD type2) { machine.registry().SetDword(kCapability, "Type2", type2); }

  sim::Machine machine;
};

// ---- Shock sensor -------------------------------------------------------------------------------

TEST_F(Probes, SensorLibraryIsBoundFromTheSystemFolderOnly) {
  // The library lies beside the service's own program, with a status that would mean enabled. An
  // answer of 0 and false therefore shows that this folder is not searched.
  ASSERT_TRUE(machine.modules().Install("C:\\Program Files\\Varnel\\Quivel\\Sensor.dll", "Sensor"));
  machine.Area<sim::Sensor>().SetStatus(7);
  EXPECT_EQ(InService([] {
              // Read into a variable first, because the order in which the arguments of make_pair
              // are evaluated is not fixed and the binding should come before the status.
              const DWORD bound = GetSensorDll().bound;
              return std::make_pair(bound, IsShocksafeEnabled());
            }),
            std::make_pair(DWORD{0}, false));

  ASSERT_TRUE(machine.Area<sim::Sensor>().Install());
  EXPECT_EQ(InService([] {
              const DWORD bound = GetSensorDll().bound;
              return std::make_pair(bound, IsShocksafeEnabled());
            }),
            std::make_pair(DWORD{1}, true));
}

TEST_F(Probes, TheThirtyTwoBitServiceFindsTheSensorLibraryWhereWow64LeadsItsSystemFolder) {
  machine.Area<sim::Sensor>().SetStatus(7);
  // Each call starts a new process, so the library is looked up afresh and an earlier result
  // cannot be returned again.
  auto bound = [&] { return InService([] { return GetSensorDll().bound; }); };
  // A 64-bit library in System32 is not the 32-bit service's: its System32 is SysWOW64.
  ASSERT_TRUE(machine.modules().Install("C:\\Windows\\System32\\Sensor.dll", "Sensor"));
  EXPECT_EQ(bound(), 0u);
  // Removed before the real installation, so that the binding that follows can come only from
  // SysWOW64.
  ASSERT_TRUE(machine.files().Remove("C:\\Windows\\System32\\Sensor.dll"));
  ASSERT_TRUE(machine.Area<sim::Sensor>().Install());
  EXPECT_TRUE(machine.files().Exists("C:\\Windows\\SysWOW64\\Sensor.dll"));
  EXPECT_EQ(bound(), 1u);
  // On 32-bit Windows the system folder is System32 itself.
  ASSERT_TRUE(machine.Area<sim::Sensor>().Uninstall());
  // Install picks its folder by the architecture. The change comes after Uninstall, so that the
  // copy in SysWOW64 is removed while the machine still counts as 64-bit.
  machine.os.architecture = win::PROCESSOR_ARCHITECTURE_INTEL;
  ASSERT_TRUE(machine.Area<sim::Sensor>().Install());
  EXPECT_TRUE(machine.files().Exists("C:\\Windows\\System32\\Sensor.dll"));
  EXPECT_EQ(bound(), 1u);
}

TEST_F(Probes, ShockStatusEightNineAndTenMeanNotEnabled) {
  ASSERT_TRUE(machine.Area<sim::Sensor>().Install());
  // Only 8, 9 and 10 mean not enabled. Their neighbours 7 and 11 are listed along with 0 and 12 to
  // show that other numbers count as enabled.
  const std::pair<DWORD, bool> cases[] = {{7, true},  {11, true},  {0, true}, {8, false},
                                          {9, false}, {10, false}, {12, true}};
  // All statuses are tried in one process: the library is bound once, but the status is asked for
  // again on each call.
  InService([&] {
    ASSERT_EQ(GetSensorDll().bound, 1u);
    for (const auto& [status, enabled] : cases) {
      machine.Area<sim::Sensor>().SetStatus(status);
      EXPECT_EQ(IsShocksafeEnabled(), enabled) << "status " << status;
    }
    // Status 7 alone would mean enabled, so the false below is due to the failing call.
    machine.Area<sim::Sensor>().SetStatus(7);
    machine.Area<sim::Sensor>().SetAnswers(false);
    EXPECT_FALSE(IsShocksafeEnabled()) << "a failing status call";
  });
}

TEST_F(Probes, LibraryLackingAnExportIsNotBoundButStillAskedForTheStatus) {
  // Lets the failed binding report itself on the debug console, which is examined after the
  // process has ended.
  machine.registry().SetDword(kBriskenRead + "\\Debug", "Debug", 1);
  ASSERT_TRUE(
      machine.Area<sim::Sensor>().Install(sim::SensorLibraryWithout("ShockproofGetVersion")));
  machine.Area<sim::Sensor>().SetStatus(11);
  // Leaves only the calls the probe makes, so that their number can be checked.
  machine.modules().ClearCalls();
  DWORD pid = 0;
  InService([&] {
    // Taken inside the process, since the console is matched to it by this number later.
    pid = win::GetCurrentProcessId();
    EXPECT_EQ(GetSensorDll().bound, 0u);
    EXPECT_TRUE(IsShocksafeEnabled());
  });
  // Exactly one call reached the library, the one for the status. A missing version export makes
  // bound 0 but does not stop the question that IsShocksafeEnabled needs answered.
  ASSERT_EQ(machine.modules().Calls().size(), 1u);
  EXPECT_EQ(machine.modules().Calls()[0].function, "ShockproofGetShockStatus");
  const auto consoles = machine.Area<sim::Consoles>().All();
  ASSERT_EQ(consoles.size(), 1u);
  EXPECT_EQ(consoles[0].processId, pid);
  EXPECT_NE(consoles[0].output.find("   Load Sensor Dll Failed  0\n"), std::string::npos);

  // Without the status export nothing can be asked.
  ASSERT_TRUE(
      machine.Area<sim::Sensor>().Install(sim::SensorLibraryWithout("ShockproofGetShockStatus")));
  EXPECT_FALSE(InService([] { return IsShocksafeEnabled(); }));
}

// A shock-sensor library that another part of the process has already loaded is that part's:
// the binding counts as failed, and the status is not asked of it.
TEST_F(Probes, ASensorLibraryAlreadyLoadedInTheProcessIsNotBound) {
  ASSERT_TRUE(machine.Area<sim::Sensor>().Install());
  machine.Area<sim::Sensor>().SetStatus(7);
  machine.modules().ClearCalls();
  InService([] {
    // Loaded before the probe's first look, in the same process. The order matters: the probe must
    // find the module already there.
    const win::HMODULE other =
        win::LoadLibraryEx(kSensorDllName, nullptr, win::LOAD_LIBRARY_SEARCH_SYSTEM32);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(GetSensorDll().bound, 0u);
    EXPECT_FALSE(IsShocksafeEnabled());
    // The module is still loaded under the same handle, so the failed binding has not released a
    // library it does not own.
    EXPECT_EQ(win::GetModuleHandle(kSensorDllName), other);
  });
  EXPECT_TRUE(machine.modules().Calls().empty());
}

TEST_F(Probes, SensorSectionOfMachineIniInstallsTheLibraryAndSetsTheStatus) {
  sim::Ini ini;
  std::string error;
  // Parsing checks the form of the text only; LoadIni then gives the section its meaning and
  // applies it to the machine.
  ASSERT_TRUE(ini.Parse("[sensor]\ninstalled = 1\nstatus = 9\n", error)) << error;
  auto& sensor = machine.Area<sim::Sensor>();
  ASSERT_TRUE(sensor.LoadIni(ini, error)) << error;
  EXPECT_TRUE(sensor.Installed());
  EXPECT_EQ(sensor.Status(), 9u);
  // Follows from the status 9 in the text, although the library is installed.
  EXPECT_FALSE(InService([] { return IsShocksafeEnabled(); }));

  // Saves the sensor and loads the result into a second machine, to show that both settings
  // survive the trip.
  sim::Ini saved;
  sensor.SaveIni(saved);
  sim::Machine other;
  ASSERT_TRUE(other.Area<sim::Sensor>().LoadIni(saved, error)) << error;
  EXPECT_TRUE(other.Area<sim::Sensor>().Installed());
  EXPECT_EQ(other.Area<sim::Sensor>().Status(), 9u);

  // A status that is not a number, an unknown library variant and an unknown key. The text itself
  // parses in each case, so it is LoadIni that has to refuse it.
  for (const char* bad : {"[sensor]\nstatus = x\n", "[sensor]\nvariant = Nope\ninstalled = 1\n",
                          "[sensor]\ncolour = red\n"}) {
    sim::Ini badIni;
    ASSERT_TRUE(badIni.Parse(bad, error));
    // Emptied so that the message checked below must come from LoadIni.
    error.clear();
    EXPECT_FALSE(sensor.LoadIni(badIni, error)) << bad;
    EXPECT_NE(error.find("machine.ini:"), std::string::npos) << error;
  }
  EXPECT_EQ(sensor.Status(), 9u) << "a bad section changes nothing";
}

// ---- Intel Smart Connect ------------------------------------------------------------------------

TEST_F(Probes, PeriodicWakeCountsOnlyAsANonzeroDword) {
  // Lies in the 64-bit part of the registry, although the service asking for it is a 32-bit
  // process.
  const std::string key = "HKLM\\SOFTWARE\\Intel\\Intel Smart Connect Technology\\Always Updated";
  std::string logPath;
  EXPECT_FALSE(InService([&] {
    // The path is taken inside the process because the log lies in the profile of the account the
    // service runs under. The text is copied out and used after the process has ended.
    logPath = CISSCLogger::Instance().path();
    return CISSCConfig().IsPeriodicWakeEnabled();
  }));
  // A text of "1" does not count: the type has to match as well as the value.
  machine.registry().SetString(key, "PeriodicWakeEnabled", "1");
  EXPECT_FALSE(InService([] { return CISSCConfig().IsPeriodicWakeEnabled(); }));
  machine.registry().SetDword(key, "PeriodicWakeEnabled", 0);
  EXPECT_FALSE(InService([] { return CISSCConfig().IsPeriodicWakeEnabled(); }));
  // None of the negative answers above may leave a log behind; only finding the feature enabled
  // writes a line.
  EXPECT_FALSE(machine.files().Exists(logPath));

  machine.registry().SetDword(key, "PeriodicWakeEnabled", 1);
  EXPECT_TRUE(InService([] { return CISSCConfig().IsPeriodicWakeEnabled(); }));
  EXPECT_EQ(logPath,
            "C:\\Windows\\ServiceProfiles\\LocalService\\AppData\\Local\\Varnel\\Quivel\\ISSC.log");
  const std::string log = machine.files().ReadFile(logPath).value_or("");
  // The time in the line varies, but its width does not. Comparing lengths with a sample line,
  // together with the search below, shows that the log consists of exactly one line.
  EXPECT_EQ(log.size(),
            std::string("2000/01/01 00:00:00: Always Updated of iSCT is enabled.\r\n").size())
      << log;
  EXPECT_NE(log.find(": Always Updated of iSCT is enabled.\r\n"), std::string::npos) << log;
}

TEST_F(Probes, IsscLogWaitsForItsMutexWithinItsBoundOnly) {
  // Another program of the service side holds the log's mutex for a while; a line waits for it
  // at most its bound, then goes in without it.
  struct Case {
    // How long the other program keeps the mutex, and below it how much time the write should take
    // as a result. A hold of 300 ms is waited out in full; one of 5000 ms is cut off at
    // kIsctLogLockWaitMs.
    DWORD heldMs;
    sim::Ticks writtenAt;
  };
  const Case cases[] = {{300, sim::Ms(300)}, {5000, sim::Ms(kIsctLogLockWaitMs)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.heldMs);
    InService([&] {
      // The holder has the same account and session as the service, so the mutex name leads both
      // to the same object.
      sim::ProcessSpec holder = Service();
      holder.imagePath = "C:\\Program Files\\Intel\\iSCT\\Agent.exe";
      auto agent = machine.StartProcess(holder, [&] {
        // Created already owned, so there is no moment in which the service could get in first.
        win::ScopedHandle mutex(win::CreateMutex(nullptr, win::TRUE, kIsctLogMutexName));
        win::Sleep(c.heldMs);
        win::ReleaseMutex(mutex.Get());
        // Keeps the holder alive after the release. Were it to end, its exit would be one more
        // event during the write being timed.
        win::Sleep(win::INFINITE);
        return DWORD{0};
      });
      // Lets the holder run until it sleeps with the mutex in hand. Without this, the write could
      // start before the mutex is taken and would not wait at all.
      machine.Settle();
      const sim::Ticks before = machine.Now();
      const std::string path = CISSCLogger::Instance().path();
      // The files outlast each case, so the log of the previous one has to go before its content
      // is compared as a whole.
      machine.files().Remove(path);
      CISSCLogger::Instance().Write("line %d", 1);
      // The clock is simulated and moves only with the waits, so the time can be compared exactly.
      EXPECT_EQ(machine.Now() - before, c.writtenAt);
      // The clock has not moved since the write returned, so the local time now gives the stamp
      // the line should carry.
      const win::SYSTEMTIME t = machine.LocalTime();
      char stamp[96];
      std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d: line 1\r\n", t.wYear,
                    t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
      EXPECT_EQ(machine.files().ReadFile(path).value_or(""), stamp);
      machine.EndProcess(agent, 0);
    });
  }
}

TEST_F(Probes, IsscLogNeitherWaitsOnNorHoldsAUsersMutexOfItsName) {
  // An ordinary user in the first interactive session, whereas the service runs in session 0.
  sim::ProcessSpec user;
  user.account = sim::Account::User;
  user.sessionId = 1;
  auto squatter = machine.StartProcess(user, [] {
    win::SecurityDescriptor everyone;
    // This descriptor grants everyone full access, so permissions cannot be what keeps the service
    // from opening the mutex.
    win::ConvertStringSecurityDescriptorToSecurityDescriptor("D:(A;;GA;;;WD)", everyone);
    const win::SECURITY_ATTRIBUTES sa{&everyone, win::FALSE};
    // The Global prefix makes the name visible in every session. Without it, the mutex would exist
    // only in session 1 and could not meet the service's.
    const std::string name = std::string("Global\\") + kIsctLogMutexName;
    win::ScopedHandle mutex(win::CreateMutex(&sa, win::TRUE, name.c_str()));
    win::Sleep(win::INFINITE);
    return DWORD{0};
  });
  machine.Settle();
  InService([&] {
    const sim::Ticks before = machine.Now();
    CISSCLogger::Instance().Write("line");
    // The user's mutex is never released, so a service that waited on it would lose the full
    // kIsctLogLockWaitMs. No time passes at all, and the line is written nevertheless.
    EXPECT_EQ(machine.Now(), before);
    EXPECT_NE(machine.files().ReadFile(CISSCLogger::Instance().path()).value_or("").find(": line"),
              std::string::npos);
  });
  machine.EndProcess(squatter, 0);
}

TEST_F(Probes, IsscLogOverOneMebibyteStartsAgainAndOneOfExactlyThatSizeGrows) {
  InService([&] {
    const std::string path = CISSCLogger::Instance().path();
    // The limit is exceeded only above 1,048,576 bytes. A log of exactly that size is still
    // appended to, even though it ends up larger.
    const std::string exact(1'048'576, 'x');  // exactly 1 MiB
    ASSERT_TRUE(machine.files().WriteFile(path, exact));
    CISSCLogger::Instance().Write("appended");
    const std::string line = machine.files().ReadFile(path).value_or("").substr(exact.size());
    EXPECT_EQ(machine.files().ReadFile(path).value_or("").substr(0, exact.size()), exact);
    EXPECT_NE(line.find(": appended\r\n"), std::string::npos) << line;

    // One byte more, 1,048,577, and the next write discards the old content.
    ASSERT_TRUE(machine.files().WriteFile(path, exact + "y"));
    CISSCLogger::Instance().Write("restarted");
    const std::string restarted = machine.files().ReadFile(path).value_or("");
    // Stamp, separator and line end have the same width in both lines, so they differ only by
    // their messages: "restarted" has nine letters and "appended" eight, which makes the new log
    // one byte longer than the earlier line.
    EXPECT_EQ(restarted.size(),
              line.size() - std::string("appended").size() + std::string("restarted").size());
    EXPECT_NE(restarted.find(": restarted\r\n"), std::string::npos);
  });
}

TEST_F(Probes, ProbeSupportNeedsWindows7TheCapabilityBitsAndAFirmwareFlag) {
  constexpr DWORD kBits18And19 = (1u << 18) | (1u << 19);
  // Each row is a Windows version, a capability and two driver words, followed by the expected
  // answers. The fourth row fails on the words alone: 0x2 lacks bit 0 and 0x2F lacks bit 4, though
  // other bits are set. Each of the last three has good words but fails one earlier condition: a
  // missing bit 19, Windows 6.0, or a server edition.
  struct Case {
    DWORD major, minor;
    win::BYTE product;
    DWORD type2, isct, iffs;
    bool supported;
    DWORD firmware;
  } cases[] = {
      {10, 0, win::VER_NT_WORKSTATION, kBits18And19, 1, 0, true, 1},
      {6, 1, win::VER_NT_WORKSTATION, kBits18And19, 1, 0, true, 1},
      {10, 0, win::VER_NT_WORKSTATION, kBits18And19, 0, 0x10, true, 0},  // iFFS supported
      {10, 0, win::VER_NT_WORKSTATION, kBits18And19, 0x2, 0x2F, false, 0},
      {10, 0, win::VER_NT_WORKSTATION, 1u << 18, 1, 0x10, false, 0},
      {6, 0, win::VER_NT_WORKSTATION, kBits18And19, 1, 0x10, false, 0},
      {6, 1, win::VER_NT_SERVER, kBits18And19, 1, 0x10, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.major << "." << c.minor << " type2 " << c.type2 << " isct "
                                    << c.isct << " iffs " << c.iffs);
    machine.os.major = c.major;
    machine.os.minor = c.minor;
    machine.os.productType = c.product;
    Capability(c.type2);
    gIsctWord = c.isct;
    gIffsWord = c.iffs;
    InService([&] {
      CISSCConfig config;
      EXPECT_EQ(config.ProbeSupport(), c.supported);
      // Tells which word gave the support: it is 0 in the third row, where only fast-flash standby
      // is supported. It also stays 0 in the last three rows despite a word of 1, so the word
      // counts only once the other conditions are met.
      EXPECT_EQ(config.firmwareEnabled, c.firmware);
    });
  }
}

TEST_F(Probes, NlsModeAnswersWithoutAskingTheDriver) {
  Nls();
  InService([] {
    EXPECT_TRUE(CISSCConfig().ProbeSupport());
    const CIFFSConfig& iffs = GetIFFSConfig();
    EXPECT_EQ(iffs.supported, 1u);
    EXPECT_EQ(iffs.secondFlag, 1u);
    EXPECT_EQ(iffs.enabled, 1u);
    // This mode sets the three flags but makes up no values to go with them.
    EXPECT_EQ(iffs.valueA, 0u);
  });
  // The driver words are 0 here, so the answers cannot have come from the driver, and it is not
  // asked either.
  EXPECT_EQ(gDriverCalls, 0);
}

TEST_F(Probes, IffsWordIsDecodedOnlyWhenBit4IsSet) {
  gIffsWord = 0xFFFFFFEFu;  // everything but bit 4
  InService([] {
    const CIFFSConfig& iffs = GetIFFSConfig();
    // One sum covers all five fields, which are unsigned, so it is 0 when each of them is.
    EXPECT_EQ(iffs.supported + iffs.secondFlag + iffs.enabled + iffs.valueA + iffs.valueB, 0u);
  });
  // The word splits into three parts. The low byte 0x31 has bits 0, 4 and 5 set; bits 8 to 23 give
  // value A, 0x1234; the top byte 0xDA without bit 31 gives value B, 0x5A.
  gIffsWord = 0xDA123431u;  // bit 31 is not part of value B
  InService([] {
    const CIFFSConfig& iffs = GetIFFSConfig();
    EXPECT_EQ(iffs.supported, 1u);
    EXPECT_EQ(iffs.secondFlag, 1u);
    EXPECT_EQ(iffs.enabled, 1u);
    EXPECT_EQ(iffs.valueA, 0x1234u);
    EXPECT_EQ(iffs.valueB, 0x5Au);
  });
  // Takes effect in the next process, which reads the word anew; without an answer nothing is
  // supported.
  SetDriverWordQuery(nullptr);  // no driver
  InService([] { EXPECT_EQ(GetIFFSConfig().supported, 0u); });
}

// ---- Brisken ------------------------------------------------------------------------------------

TEST_F(Probes, BriskenIsSwitchedOffOnAnUnprotectedSpinningDisk) {
  const std::string setup = std::string(kHklm64) + "Varnel\\Quivel\\Setup";
  // Brisken stays on if the first drive is solid-state, if the shock protection is enabled, or if
  // disabledShocksafe permits doing without it. Status 8 in the second row stands for a sensor
  // that is installed but switched off.
  struct Case {
    const char* name;
    DWORD ssd;
    bool sensor;
    DWORD status;
    DWORD disabledShocksafe;
    DWORD expected;
  } cases[] = {
      {"no protection", 0, false, 7, 0, 0},
      {"protection switched off", 0, true, 8, 0, 0},
      {"protection allowed to be missing", 0, false, 7, 1, 1},
      {"protection enabled", 0, true, 7, 0, 1},
      {"solid-state drive", 1, false, 7, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A case that ends with Brisken off leaves a 0 here, which would outrank the 1 set below and
    // decide the next case.
    machine.registry().DeleteKeyTree(std::string(kHklm32) + "Varnel\\KELVOV");
    machine.registry().SetDword(kBriskenRead, "EnableBrisken", 1);
    machine.registry().SetDword(kBriskenRead, "DisabledShocksafe", c.disabledShocksafe);
    machine.registry().SetDword(setup, "PhisicalDrive0IsSSD", c.ssd);
    if (c.sensor)
      ASSERT_TRUE(machine.Area<sim::Sensor>().Install());
    else
      machine.Area<sim::Sensor>().Uninstall();
    machine.Area<sim::Sensor>().SetStatus(c.status);
    EXPECT_EQ(InService([] { return CBriskenConfig().IsBriskenEnabled(); }), c.expected);
    // Empty when the service has written nothing, which is different from a written 0.
    const auto written = machine.registry().GetDword(kBriskenWritten, "EnableBrisken");
    if (c.expected == 0) {
      EXPECT_EQ(written, std::optional<DWORD>(0));
      // The switch it wrote is what the next look reads, whatever the installer's value says.
      machine.Area<sim::Sensor>().Install();
      // The protection is now in order, and yet Brisken stays off: once written, the 0 is not
      // taken back when the reason for it goes away.
      machine.Area<sim::Sensor>().SetStatus(7);
      EXPECT_EQ(InService([] { return CBriskenConfig().IsBriskenEnabled(); }), 0u);
    } else {
      EXPECT_FALSE(written.has_value()) << "nothing is written while Brisken stays on";
    }
  }
  // The last case left a solid-state drive and no value from the service, so the 0 set here is the
  // only reason for this answer.
  machine.registry().SetDword(kBriskenRead, "EnableBrisken", 0);
  EXPECT_EQ(InService([] { return CBriskenConfig().IsBriskenEnabled(); }), 0u);
}

TEST_F(Probes, CarriedLidActionsKeepTheirNamesAndTellWhetherBothDoNothing) {
  InService([] {
    // AC goes first: each write stores its own side and then works out IsOrigLidCloseDoNothing
    // from both sides. With AC 2 and DC 0 the flag is 0.
    WritePostCarryActionAC(2);
    WritePostCarryActionDC(0);
  });
  const auto names = machine.registry().ValueNames(kBriskenWritten);
  // The two names differ in the case of one letter. The registry ignores case when looking up a
  // value, so the spelling is checked in the list of stored names.
  EXPECT_NE(std::find(names.begin(), names.end(), "PostCarryactionAC"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "PostCarryActionDC"), names.end());
  EXPECT_EQ(machine.registry().GetDword(kBriskenWritten, "PostCarryactionAC"), 2u);
  EXPECT_EQ(machine.registry().GetDword(kBriskenWritten, "IsOrigLidCloseDoNothing"), 0u)
      << "the DC write reads back the AC action written before it";

  // In a new process, AC 0 meets the DC 0 stored earlier, which makes the flag 1. The DC write of
  // 3 that follows takes it back to 0.
  InService([] { WritePostCarryActionAC(0); });
  EXPECT_EQ(machine.registry().GetDword(kBriskenWritten, "IsOrigLidCloseDoNothing"), 1u);
  InService([] { WritePostCarryActionDC(3); });
  EXPECT_EQ(machine.registry().GetDword(kBriskenWritten, "IsOrigLidCloseDoNothing"), 0u);

  // Without a value of its own, the one the installer left in the 64-bit view counts.
  machine.registry().DeleteKeyTree(std::string(kHklm32) + "Varnel\\KELVOV");
  // AC now exists only as the installer's value. The DC write of 0 finds the 1 there and gives
  // flag 0; after it is changed to 0, the same write gives 1.
  machine.registry().SetDword(kBriskenRead, "PostCarryactionAC", 1);
  InService([] { WritePostCarryActionDC(0); });
  EXPECT_EQ(machine.registry().GetDword(kBriskenWritten, "IsOrigLidCloseDoNothing"), 0u);
  machine.registry().SetDword(kBriskenRead, "PostCarryactionAC", 0);
  InService([] { WritePostCarryActionDC(0); });
  EXPECT_EQ(machine.registry().GetDword(kBriskenWritten, "IsOrigLidCloseDoNothing"), 1u);
}

TEST_F(Probes, FailedFlagWriteReachesTheDebugConsole) {
  machine.registry().SetDword(kBriskenRead + "\\Debug", "Debug", 1);
  // Registry writes fail from here on, so the console has to be switched on before this line.
  machine.faults().Inject("RegSetValueEx", "", win::ERROR_ACCESS_DENIED);
  DWORD pid = 0;
  InService([&] {
    pid = win::GetCurrentProcessId();
    WritePostCarryActionAC(0);
  });
  const auto console = machine.Area<sim::Consoles>().All();
  ASSERT_EQ(console.size(), 1u);
  EXPECT_EQ(console[0].processId, pid);
  EXPECT_EQ(console[0].columns, 150);
  EXPECT_EQ(console[0].rows, 100);
  // "MM-DD-YYYY  hh:mm:ss   message  value"
  const std::string& out = console[0].output;
  // Guards the positions used below, since substr throws when it starts beyond the end.
  ASSERT_GE(out.size(), 23u);
  // The two dashes of the date sit at positions 2 and 5, and the two blanks after it at 10 and 11.
  // The digits depend on the clock and are not compared.
  EXPECT_EQ(out.substr(2, 1) + out.substr(5, 1) + out.substr(10, 2), "--  ");
  // The date, two blanks and an eight-character time take up 20 characters. Comparing everything
  // after them also shows that there is just one line: the failed write of the action itself is
  // not reported.
  EXPECT_EQ(out.substr(20), "   Writing registry for IsOrigLidCloseDoNothing  1\n");
}

TEST_F(Probes, DebugOffOpensNoConsole) {
  machine.registry().SetDword(kBriskenRead + "\\Debug", "Debug", 0);
  InService([] {
    // The last argument asks for a line on the console, but the Debug value has to permit it as
    // well. This half of the test has the request without the permission, the one below the
    // permission without the request.
    CBriskenLogger::Instance().Write("Load Sensor Dll Failed", 0, true);
    EXPECT_EQ(win::GetStdHandle(win::STD_OUTPUT_HANDLE), nullptr);
  });
  machine.registry().SetDword(kBriskenRead + "\\Debug", "Debug", 1);
  InService([] { CBriskenLogger::Instance().Write("quiet", 0, false); });
  EXPECT_TRUE(machine.Area<sim::Consoles>().All().empty());
}

// The debug console is for a "Debug" value of exactly 1.
TEST_F(Probes, OnlyADebugValueOfOneOpensTheConsole) {
  // The 1 comes last because a console stays listed after its process has ended and would be
  // counted for the values after it.
  for (const DWORD debug : {0u, 2u, 0xFFFFFFFFu, 1u}) {
    SCOPED_TRACE(debug);
    machine.registry().SetDword(kBriskenRead + "\\Debug", "Debug", debug);
    InService([] { CBriskenLogger::Instance().Write("Load Sensor Dll Failed", 0, true); });
    EXPECT_EQ(machine.Area<sim::Consoles>().All().size(), debug == 1 ? 1u : 0u);
  }
}

// Brisken is possible when the Zentra PM service's capability has bits 4 and 5, both.
TEST_F(Probes, TheZentraPmServiceMakesBriskenPossibleOnlyWithBothOfItsBits) {
  // The last case has every bit except the two that matter, so testing for a nonzero capability
  // would not do.
  const std::pair<DWORD, DWORD> cases[] = {{0, 0},
                                           {1u << 4, 0},
                                           {1u << 5, 0},
                                           {(1u << 4) | (1u << 5), 1},
                                           {~((1u << 4) | (1u << 5)), 0}};
  for (const auto& [type2, capable] : cases) {
    SCOPED_TRACE(type2);
    Capability(type2);
    EXPECT_EQ(InService([] {
                CBriskenConfig config;
                // The fields are filled by Collect, so it has to run before one is read.
                config.Collect();
                return config.zentraPmBriskenCapable;
              }),
              capable);
  }
}

TEST_F(Probes, CollectReadsTheMachineFacts) {
  machine.Area<sim::ZentraPmDriver>().SetPresent(false);
  InService([] {
    CBriskenConfig config;
    config.Collect();
    // All five facts in one sum: 0 means that none was found.
    EXPECT_EQ(config.connectionManagerInstalled + config.shockProtectionInstalled +
                  config.driverPresent + config.zentraPmBriskenCapable + config.firstDriveIsSsd,
              0u);
  });
  machine.Area<sim::ZentraPmDriver>().SetPresent(true);
  InService([] {
    CBriskenConfig config;
    config.Collect();
    EXPECT_EQ(config.driverPresent, 1u) << "the default laptop's driver answers its open";
  });

  // The key's existence is enough for the connection manager to count as installed; it holds no
  // values.
  machine.registry().CreateKey(std::string(kHklm32) + "Varnel\\Linkhaven\\Install");
  ASSERT_TRUE(machine.Area<sim::Sensor>().Install());
  Capability((1u << 4) | (1u << 5));
  machine.registry().SetDword(std::string(kHklm64) + "Varnel\\Quivel\\Setup", "PhisicalDrive0IsSSD",
                              1);
  // Takes over the opening of devices: one name succeeds and any other is reported as not found.
  // So driverPresent becomes 1 only if the probe asks for exactly this name.
  machine.files().SetDeviceOpener(
      [](const std::string& name, DWORD, DWORD& error) -> std::shared_ptr<sim::KObject> {
        if (name != "ZentraPmDrv") {
          error = win::ERROR_FILE_NOT_FOUND;
          return nullptr;
        }
        // The probe needs nothing more than a successful open, so an event object serves as well
        // as a device.
        return std::make_shared<sim::EventObject>(true, false);
      });
  InService([] {
    CBriskenConfig config;
    config.Collect();
    EXPECT_EQ(config.connectionManagerInstalled, 1u);
    EXPECT_EQ(config.shockProtectionInstalled, 1u);
    EXPECT_EQ(config.driverPresent, 1u);
    EXPECT_EQ(config.zentraPmBriskenCapable, 1u);
    EXPECT_EQ(config.firstDriveIsSsd, 1u);
  });
}

TEST_F(Probes, NlsModeSetsEveryCollectFlagButTheSolidStateOne) {
  Nls();
  // Bit 4 alone would not make Brisken possible, so the 1 expected for it below is due to the
  // mode.
  Capability(1u << 4);
  InService([] {
    CBriskenConfig config;
    config.Collect();
    EXPECT_EQ(config.connectionManagerInstalled, 1u);
    EXPECT_EQ(config.shockProtectionInstalled, 1u);
    EXPECT_EQ(config.driverPresent, 1u);
    EXPECT_EQ(config.zentraPmBriskenCapable, 1u);
    EXPECT_EQ(config.firstDriveIsSsd, 0u);
  });
}

// Makes a record that is zero apart from the two lid actions, given as mains and then battery.
win::GLOBAL_POWER_POLICY LidPolicy(DWORD ac, DWORD dc) {
  win::GLOBAL_POWER_POLICY policy{};
  policy.user.LidCloseAc.Action = static_cast<win::POWER_ACTION>(ac);
  policy.user.LidCloseDc.Action = static_cast<win::POWER_ACTION>(dc);
  return policy;
}

TEST_F(Probes, ApplyGlobalPolicyCarriesDoNothingActionsOnlyWhileBriskenIsOn) {
  // With a solid-state drive, the rule about unprotected disks cannot switch Brisken off and
  // interfere here.
  machine.registry().SetDword(std::string(kHklm64) + "Varnel\\Quivel\\Setup", "PhisicalDrive0IsSSD",
                              1);
  // There is no EnableBrisken value yet, so Brisken is off and even a policy of doing nothing on
  // both sides leaves no trace.
  InService([] { CBriskenConfig().ApplyGlobalPolicy(LidPolicy(0, 0)); });
  EXPECT_FALSE(machine.registry().GetDword(kBriskenWritten, "PostCarryactionAC").has_value());

  machine.registry().SetDword(kBriskenRead, "EnableBrisken", 1);
  // The installer's DC action. It is there to show which DC value the flag is worked out from.
  machine.registry().SetDword(kBriskenRead, "PostCarryActionDC", 2);
  // AC 0 means do nothing and is carried; DC 1 is a real action and is left to Windows. The flag
  // is 0 because the DC side still reads as the installer's 2.
  InService([] { CBriskenConfig().ApplyGlobalPolicy(LidPolicy(0, 1)); });
  EXPECT_EQ(machine.registry().GetDword(kBriskenWritten, "PostCarryactionAC"), 0u);
  EXPECT_FALSE(machine.registry().GetDword(kBriskenWritten, "PostCarryActionDC").has_value());
  EXPECT_EQ(machine.registry().GetDword(kBriskenWritten, "IsOrigLidCloseDoNothing"), 0u);
}

// With Intel Fast Flash Standby on, a policy lid action of fast-flash standby is the product's
// to carry out: on that side the Brisken scheme itself does nothing (its first entry) and the
// product keeps the index of the fast-flash entry. The other side stays as it was.
TEST_F(Probes, ApplyGlobalPolicyCarriesTheFastFlashLidActionOfItsOwnSide) {
  const std::string lidEntries = std::string(sim::kPowerSettingsKey) + "\\" +
                                 sim::SchemeKeyName(win::GUID_SYSTEM_BUTTON_SUBGROUP) + "\\" +
                                 sim::SchemeKeyName(win::GUID_LIDCLOSE_ACTION) + "\\PossibleValues";
  // The new entry has index 4, while its value is kLidActionIffs. Schemes and the carried actions
  // hold the index, policy records the value, and the test relies on the two being different.
  machine.registry().SetString(lidEntries + "\\4", "FriendlyName", "Fast flash standby");
  machine.registry().SetDword(lidEntries + "\\4", "Value", kLidActionIffs);
  machine.registry().SetDword(std::string(kHklm64) + "Varnel\\Quivel\\Setup", "PhisicalDrive0IsSSD",
                              1);
  machine.registry().SetDword(kBriskenRead, "EnableBrisken", 1);
  // The Brisken scheme is the active one, whose lid action the product otherwise answers for.
  const win::GUID scheme = win::GUID_TYPICAL_POWER_SAVINGS;
  // This text is how the product knows which scheme is the Brisken one.
  machine.registry().SetString(kBriskenWritten, "ChangedPowerScheme", win::GuidToString(scheme));
  gIffsWord = (1u << 4) | 1u;  // supported and enabled
  auto& store = machine.Area<sim::PowerSchemes>();
  // Reads the scheme from the machine's store, without needing a process. The 99 is no valid
  // entry, so a read that failed cannot pass for 0 or 1.
  auto lid = [&](bool ac) {
    DWORD index = 99;
    EXPECT_EQ(store.ReadIndex(ac, &scheme, &win::GUID_SYSTEM_BUTTON_SUBGROUP,
                              &win::GUID_LIDCLOSE_ACTION, index),
              0u);
    return index;
  };
  struct Case {
    const char* name;
    DWORD ac, dc;
  };
  // The 2 on the other side is neither doing nothing nor fast-flash standby, so that side must be
  // left alone entirely.
  const Case cases[] = {{"mains", kLidActionIffs, 2},
                        {"battery", 2, kLidActionIffs},
                        {"both", kLidActionIffs, kLidActionIffs}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both sides start at 1, which differs from the 0 the product writes, so an untouched side can
    // be recognised.
    for (bool ac : {true, false}) {
      ASSERT_EQ(store.WriteIndex(ac, &scheme, &win::GUID_SYSTEM_BUTTON_SUBGROUP,
                                 &win::GUID_LIDCLOSE_ACTION, 1),
                0u);
    }
    // Removes what the previous case carried, so that a value found later was written by this one.
    machine.registry().DeleteValue(kBriskenWritten, "PostCarryactionAC");
    machine.registry().DeleteValue(kBriskenWritten, "PostCarryActionDC");
    DWORD changed = 0;
    InService([&] {
      CBriskenConfig().ApplyGlobalPolicy(LidPolicy(c.ac, c.dc));
      // Read in the same process as the call before it, since the action object and its mark go
      // away with the process.
      changed = GetBriskenAction().lidActionChanged;
    });
    EXPECT_EQ(changed, 1u) << "the Brisken scheme's own lid action changed";
    const std::pair<bool, const char*> sides[] = {{true, "PostCarryactionAC"},
                                                  {false, "PostCarryActionDC"}};
    for (const auto& [ac, carried] : sides) {
      const bool iffs = (ac ? c.ac : c.dc) == kLidActionIffs;
      EXPECT_EQ(lid(ac), iffs ? 0u : 1u) << carried;
      // The side with the fast-flash action keeps 4, the entry's index, and not the action's value
      // from the policy. The other side has no value at all.
      EXPECT_EQ(machine.registry().GetDword(kBriskenWritten, carried),
                iffs ? std::optional<DWORD>(4) : std::nullopt)
          << carried;
    }
  }
}

TEST_F(Probes, ChangedPowerSchemeIsReadAsText) {
  // A missing value gives an empty text and is not an error.
  EXPECT_EQ(InService([] { return ReadChangedPowerScheme(); }), "");
  machine.registry().SetString(kBriskenWritten, "ChangedPowerScheme",
                               "381B4222-F694-41F0-9685-FF5BB260DF2E");
  EXPECT_EQ(InService([] { return ReadChangedPowerScheme(); }),
            "381B4222-F694-41F0-9685-FF5BB260DF2E");
}

TEST_F(Probes, BriskenActionMakesItsEventsAndTheDummyDesktop) {
  InService([&] {
    // The first request creates the object, along with its events and its desktop; the later
    // checks look for what this left behind.
    CBriskenAction& action = GetBriskenAction();
    EXPECT_EQ(action.dummyDesktop().previousDesktopName(), "Default");
    EXPECT_NE(action.dummyDesktop().desktop(), nullptr);
    // The window station is named after the logon session of the local service account, whose
    // identifier in Windows is 0x3e5. The desktop belongs there because the service has no
    // interactive station.
    EXPECT_TRUE(machine.Area<sim::Desktops>().Exists("Service-0x0-3e5$", kDummyDesktopName));
    for (const char* name : {"BriskenTerminate", "BriskenConfigChange", "BriskenDisabledEvent",
                             "AcProfileChangeNotifyEvent"}) {
      // Opening succeeds only for an existing event, so it does not create the one it is looking
      // for. The right to wait is all that the next check needs.
      win::ScopedHandle event(win::OpenEvent(win::SYNCHRONIZE, win::FALSE, name));
      ASSERT_TRUE(event.IsValid()) << name;
      // A wait of zero just looks: a timeout means that the event starts out unsignalled, so
      // nobody waiting on it is woken at once.
      EXPECT_EQ(win::WaitForSingleObject(event.Get(), 0), win::WAIT_TIMEOUT) << name;
    }
  });
  EXPECT_TRUE(machine.Area<sim::Desktops>().Current().empty()) << "closed at process exit";
  // This record of creations remains after the desktop is closed, and it shows that exactly one
  // was made.
  EXPECT_EQ(machine.Area<sim::Desktops>().Created(),
            (std::vector<std::string>{std::string("Service-0x0-3e5$\\") + kDummyDesktopName}));

  // A desktop that cannot be created leaves a null handle, and the object is still usable for the
  // query.
  machine.faults().Inject("CreateDesktop", kDummyDesktopName, win::ERROR_ACCESS_DENIED);
  InService([] { EXPECT_EQ(GetBriskenAction().dummyDesktop().desktop(), nullptr); });
}

}  // namespace
