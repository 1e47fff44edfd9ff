// The module loader: search order, exports, load counts, data files, bad libraries.
#include <gtest/gtest.h>

#include <string>

#include "sim/files/filesystem.h"
#include "sim/kernel/faults.h"
#include "sim/kernel/machine.h"
#include "sim/modules/modules.h"
#include "win/modules.h"
#include "win/process.h"
#include "win/resource.h"

namespace {

using namespace win;

// Both libraries export their function as "Answer", so the number returned, 1 or 2, tells which
// copy was loaded.
int AppAnswer() {
  return 1;
}
int SystemAnswer() {
  return 2;
}
int Twice(int value) {
  return value * 2;
}

using AnswerProc = int (*)();
using TwiceProc = int (*)(int);

constexpr char kAppFolder[] = "C:\\Program Files\\Varnel\\App";

struct ModulesTest : ::testing::Test {
  sim::Machine machine;
  // The substitute holds the address of this table and ResourcesOf hands the same address back, so
  // the table has to stay in place while modules use it.
  win::ResourceTable resources;

  void SetUp() override {
    sim::Substitute app;
    app.name = "APPLIB";
    // Each export has a name, an ordinal and a procedure. The decorated "_Twice@4" is kept as it
    // is, because lookups compare the whole name.
    app.exports = {{"Answer", 1, sim::AsProc(&AppAnswer)}, {"_Twice@4", 2, sim::AsProc(&Twice)}};
    machine.modules().Register(app);
    sim::Substitute system;
    system.name = "SYSLIB";
    system.exports = {{"Answer", 1, sim::AsProc(&SystemAnswer)}};
    machine.modules().Register(system);
    resources.AddString(100, LANG_ID_ENGLISH_US, "text");
    sim::Substitute data;
    data.name = "DATALIB";
    data.resources = &resources;
    machine.modules().Register(data);

    // Register says what a library contains, Install says in which file it is found. One
    // registered library can therefore stand behind several files, as SYSLIB does below.
    machine.modules().Install(std::string(kAppFolder) + "\\Shared.dll", "APPLIB");
    // A system library is in both system folders, for 64-bit and for 32-bit processes.
    for (const char* folder : {"C:\\Windows\\System32\\", "C:\\Windows\\SysWOW64\\"}) {
      machine.modules().Install(std::string(folder) + "Shared.dll", "SYSLIB");
      machine.modules().Install(std::string(folder) + "SysOnly.dll", "SYSLIB");
    }
    machine.modules().Install(std::string(kAppFolder) + "\\Texts.dll", "DATALIB");
    // Garbage.dll names no library at all, and Unknown.dll names one that was not registered. Both
    // files exist, so loading them gives ERROR_BAD_EXE_FORMAT and not ERROR_MOD_NOT_FOUND.
    machine.files().WriteFile(std::string(kAppFolder) + "\\Garbage.dll", "MZ\x90\x00 not ours");
    machine.modules().Install(std::string(kAppFolder) + "\\Unknown.dll", "NOSUCHLIB");
  }

  sim::ProcessSpec StartInfo() {
    sim::ProcessSpec startInfo;
    startInfo.imagePath = std::string(kAppFolder) + "\\App.exe";
    return startInfo;
  }

  // Gives -1 when the export is missing, which can't be mistaken for the 1 or 2 of a real answer.
  int CallAnswer(HMODULE module) {
    auto answer = reinterpret_cast<AnswerProc>(GetProcAddress(module, "Answer"));
    return answer != nullptr ? answer() : -1;
  }
};

TEST_F(ModulesTest, BareNamesFollowTheSearchOrderTheCallerAsksFor) {
  sim::ProcessScope scope(machine, StartInfo());
  const struct {
    const char* name;
    DWORD flags;
    int answer;  // which copy was loaded; 0: none
    DWORD error;
  } cases[] = {
      {"Shared.dll", 0, 1, 0},                             // application folder first
      {"shared", 0, 1, 0},                                 // ".dll" is added
      {"Shared.dll", LOAD_LIBRARY_SEARCH_SYSTEM32, 2, 0},  // only the system folder
      {"SysOnly.dll", 0, 2, 0},                            // found further down the order
      {"Shared.dll", LOAD_LIBRARY_SEARCH_APPLICATION_DIR, 1, 0},
      {"Absent.dll", 0, 0, ERROR_MOD_NOT_FOUND},
      {"C:\\Windows\\System32\\Shared.dll", 0, 2, 0},
      {"C:\\Windows\\System32\\Absent.dll", 0, 0, ERROR_MOD_NOT_FOUND},
      {"C:\\No Folder\\Shared.dll", 0, 0, ERROR_MOD_NOT_FOUND},
      {"Garbage.dll", 0, 0, ERROR_BAD_EXE_FORMAT},
      {"Unknown.dll", 0, 0, ERROR_BAD_EXE_FORMAT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared first so that an error left by the previous case can't pass for this one's.
    SetLastError(0);
    HMODULE module = LoadLibraryEx(c.name, nullptr, c.flags);
    if (c.answer == 0) {
      EXPECT_EQ(module, nullptr);
      EXPECT_EQ(GetLastError(), c.error);
      continue;
    }
    ASSERT_NE(module, nullptr) << GetLastError();
    EXPECT_EQ(CallAnswer(module), c.answer);
    // A module that stays loaded can answer a later load by its bare name, as the load count test
    // shows. Each case therefore unloads its own copy before the next one searches.
    EXPECT_TRUE(FreeLibrary(module));
  }
}

TEST_F(ModulesTest, ExportsAreFoundByExactNameOrByOrdinal) {
  sim::ProcessScope scope(machine, StartInfo());
  HMODULE module = LoadLibrary("Shared.dll");
  ASSERT_NE(module, nullptr);
  auto twice = reinterpret_cast<TwiceProc>(GetProcAddress(module, "_Twice@4"));
  ASSERT_NE(twice, nullptr);
  EXPECT_EQ(twice(21), 42);
  // An ordinal travels in the argument that otherwise holds the name. Ordinal 2 must lead to the
  // very same procedure as "_Twice@4".
  EXPECT_EQ(reinterpret_cast<TwiceProc>(GetProcAddress(module, ProcOrdinal(2))), twice);
  EXPECT_EQ(reinterpret_cast<AnswerProc>(GetProcAddress(module, ProcOrdinal(1)))(), 1);

  // "answer" differs only in case and "Twice" only lacks its decoration, so neither is matched
  // loosely.
  for (const char* missing : {"answer", "Twice", "Missing"}) {
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(module, missing), nullptr) << missing;
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  }
  EXPECT_EQ(GetProcAddress(module, ProcOrdinal(9)), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
}

TEST_F(ModulesTest, EachLoadCountsUntilItsFreeLibrary) {
  sim::ProcessScope scope(machine, StartInfo());
  // The first load uses the full path and the second a bare name in other letter case. Both must
  // reach one module with a count of 2, not two entries.
  HMODULE first = LoadLibrary((std::string(kAppFolder) + "\\Shared.dll").c_str());
  HMODULE second = LoadLibrary("SHARED.DLL");  // the loaded module, by its bare name
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(second, first);
  EXPECT_EQ(sim::LoadedModuleHandle("shared.dll"), first);
  const auto loaded = machine.modules().Loaded(scope.process().id);
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].count, 2);
  EXPECT_EQ(loaded[0].path, std::string(kAppFolder) + "\\Shared.dll");

  // The count goes from 2 to 1 here and the module keeps working. The second FreeLibrary takes it
  // to 0, and from then on the old handle is refused in every call below.
  EXPECT_TRUE(FreeLibrary(first));
  EXPECT_EQ(CallAnswer(first), 1);  // still loaded once
  EXPECT_TRUE(FreeLibrary(first));
  EXPECT_TRUE(machine.modules().Loaded(scope.process().id).empty());
  EXPECT_EQ(GetProcAddress(first, "Answer"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(FreeLibrary(first));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(ModulesTest, ModulesBelongToTheProcessThatLoadedThem) {
  sim::ProcessScope scope(machine, StartInfo());
  HMODULE mine = LoadLibrary("Shared.dll");
  ASSERT_NE(mine, nullptr);
  DWORD otherId = 0;
  // The second process runs while the first is still open. Inside the lambda it is the current
  // one, so a handle loaded by the first finds nothing, and neither does a lookup by name.
  machine.RunProcess(StartInfo(), [&] {
    otherId = sim::CurrentProcess().id;
    EXPECT_EQ(GetProcAddress(mine, "Answer"), nullptr);
    EXPECT_EQ(sim::LoadedModuleHandle("Shared.dll"), nullptr);
    return DWORD{0};
  });
  // The ended process has no modules left, and its run has not touched the count of the first one.
  EXPECT_TRUE(machine.modules().Loaded(otherId).empty());
  EXPECT_EQ(machine.modules().Loaded(scope.process().id).size(), 1u);
}

TEST_F(ModulesTest, ADataFileServesResourcesOnly) {
  sim::ProcessScope scope(machine, StartInfo());
  // Loaded as a data file, the module gives access to its resources but is not listed as a loaded
  // module by name.
  HMODULE texts = LoadLibraryEx("Texts.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(texts, nullptr);
  EXPECT_EQ(machine.modules().ResourcesOf(texts), &resources);
  EXPECT_EQ(GetProcAddress(texts, "Answer"), nullptr);
  EXPECT_EQ(sim::LoadedModuleHandle("Texts.dll"), nullptr);
  // An ordinary library registered without resources gives null, the same as a handle that was
  // freed.
  EXPECT_EQ(machine.modules().ResourcesOf(LoadLibrary("Shared.dll")), nullptr);
  EXPECT_TRUE(FreeLibrary(texts));
  EXPECT_EQ(machine.modules().ResourcesOf(texts), nullptr);
}

TEST_F(ModulesTest, AReplacedSubstituteServesNewLoadsOnly) {
  sim::ProcessScope scope(machine, StartInfo());
  HMODULE before = LoadLibrary("Shared.dll");
  sim::Substitute broken;
  broken.name = "APPLIB";  // the same library without its exports
  // Registering a name again replaces the library for later loads. A module that is already loaded
  // keeps the exports it was loaded with.
  machine.modules().Register(broken);
  EXPECT_EQ(CallAnswer(before), 1);
  // Must come before the next load. While the old module is loaded, its bare name would lead back
  // to it, with the old exports.
  FreeLibrary(before);
  HMODULE after = LoadLibrary("Shared.dll");
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(GetProcAddress(after, "Answer"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
}

TEST_F(ModulesTest, InjectedFaultsFailTheMatchingCall) {
  sim::ProcessScope scope(machine, StartInfo());
  // The last argument limits the fault to one call, so the second load succeeds. "Shared" is
  // enough to match "Shared.dll".
  machine.faults().Inject("LoadLibrary", "Shared", ERROR_DLL_INIT_FAILED, 1);
  EXPECT_EQ(LoadLibrary("Shared.dll"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_DLL_INIT_FAILED);
  HMODULE module = LoadLibrary("Shared.dll");
  ASSERT_NE(module, nullptr);
  // The fault is tied to one export name, so another export of the same module is still found.
  machine.faults().Inject("GetProcAddress", "Answer", ERROR_PROC_NOT_FOUND);
  EXPECT_EQ(GetProcAddress(module, "Answer"), nullptr);
  EXPECT_NE(GetProcAddress(module, "_Twice@4"), nullptr);
}

TEST(LibraryFiles, NameTheirSubstituteOnTheFirstLine) {
  EXPECT_EQ(sim::SubstituteNamed(sim::LibraryFileContent("KLVTR32V")), "KLVTR32V");
  // Blanks after the name and all later lines are ignored. The marker without a name, as in the
  // next check, names nothing.
  EXPECT_EQ(sim::SubstituteNamed("SIMLIB KLVTR32V  \nrest"), "KLVTR32V");
  EXPECT_EQ(sim::SubstituteNamed("SIMLIB \r\n"), std::nullopt);
  EXPECT_EQ(sim::SubstituteNamed("MZ"), std::nullopt);
  EXPECT_EQ(sim::SubstituteNamed(""), std::nullopt);
}

TEST_F(ModulesTest, ThirtyTwoBitProcessesLoadTheSystemFoldersLibrariesFromSysWow64) {
  // The two files share a name but hold different libraries, so the answer shows which folder was
  // really opened.
  machine.modules().Install("C:\\Windows\\SysWOW64\\Wow.dll", "APPLIB");  // answers 1
  machine.modules().Install("C:\\Windows\\System32\\Wow.dll", "SYSLIB");  // answers 2
  struct Case {
    bool is32Bit;
    const char* name;
    int answer;
    const char* path;  // the module's file
  };
  // For a 32-bit process System32 leads to SysWOW64, and Sysnative is its way to the real
  // System32. The path reported is the folder actually used: asking for System32\Wow.dll gives
  // answer 1 and a SysWOW64 path.
  const Case cases[] = {
      {true, "Wow.dll", 1, "C:\\Windows\\SysWOW64\\Wow.dll"},
      {true, "C:\\Windows\\System32\\Wow.dll", 1, "C:\\Windows\\SysWOW64\\Wow.dll"},
      {true, "C:\\Windows\\Sysnative\\Wow.dll", 2, "C:\\Windows\\System32\\Wow.dll"},
      {false, "Wow.dll", 2, "C:\\Windows\\System32\\Wow.dll"},
      {false, "C:\\Windows\\System32\\Wow.dll", 2, "C:\\Windows\\System32\\Wow.dll"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.is32Bit ? " 32-bit" : " 64-bit"));
    sim::ProcessSpec startInfo = StartInfo();
    startInfo.is32Bit = c.is32Bit;
    machine.RunProcess(startInfo, [&] {
      HMODULE module = LoadLibraryEx(c.name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
      // An ASSERT would return without a value, which a lambda returning a number can't do. The
      // check is therefore an EXPECT followed by a return of its own.
      EXPECT_NE(module, nullptr) << GetLastError();
      if (module == nullptr) return 0u;
      EXPECT_EQ(CallAnswer(module), c.answer);
      char path[MAX_PATH] = {};
      const DWORD length = GetModuleFileName(module, path, MAX_PATH);
      // Building the string from the returned length also checks that the length leaves out the
      // terminating null.
      EXPECT_EQ(std::string(path, length), c.path);
      FreeLibrary(module);
      return 0u;
    });
  }
}

}  // namespace
