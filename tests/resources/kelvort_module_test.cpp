// KELVORT as the product library loads it: a data file served by the module loader.
#include <gtest/gtest.h>

#include "resources/kelvort.h"
#include "sim/kernel/machine.h"
#include "sim/modules/modules.h"
#include "win/error.h"
#include "win/modules.h"
#include "win/resource.h"

namespace {

// Each test gets its own simulated machine, where the KELVORT table is registered as a module and
// then installed at this path. The test opens the path as a data file and looks strings and
// dialogs up through the returned handle. Successful lookups are compared with known values or
// with a direct read of the same table, failed ones with the last error and an output that must
// stay unchanged.
constexpr const char* kPath = "C:\\Program Files\\Varnel\\Kelvo\\KELVORT.DLL";

struct KelvortModuleTest : ::testing::Test {
  sim::Machine machine;
  void SetUp() override {
    sim::Substitute library;
    library.name = "KELVORT";
    library.resources = &KelvortResources();
    // Register comes before Install, because Install names the module by the string it was
    // registered under.
    machine.modules().Register(library);
    ASSERT_TRUE(machine.modules().Install(kPath, "KELVORT"));
  }
};

TEST_F(KelvortModuleTest, StringsAndDialogsResolveThroughTheLoadedModule) {
  sim::ProcessScope scope(machine);
  win::HMODULE module = win::LoadLibraryEx(kPath, nullptr, win::LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(module, nullptr) << win::GetLastError();
  std::string text, direct;
  ASSERT_TRUE(win::LoadModuleString(module, 1111, kelvort::kLanguage, text));
  EXPECT_EQ(text, "Segoe UI");
  // The same string is read once straight from the table and once through the handle, so the
  // loader's path is checked without repeating the text here.
  ASSERT_TRUE(win::FindString(KelvortResources(), 57344, kelvort::kLanguage, direct));
  ASSERT_TRUE(win::LoadModuleString(module, 57344, kelvort::kLanguage, text));
  EXPECT_EQ(text, direct);
  const win::DialogTemplate* dialog = win::FindModuleDialog(module, 100, kelvort::kLanguage);
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->id, 100u);
}

TEST_F(KelvortModuleTest, AbsentResourcesAreReportedAbsentAndLeaveTheOutputAlone) {
  sim::ProcessScope scope(machine);
  win::HMODULE module = win::LoadLibraryEx(kPath, nullptr, win::LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(module, nullptr);
  // 408 and 605 lie in gaps of the numbering, so the name itself is missing. 300 exists, but not
  // in 1033, so only the language is missing and the error differs.
  struct Case {
    win::UINT id;
    win::WORD language;
    win::DWORD error;
  } cases[] = {
      {408, kelvort::kLanguage, win::ERROR_RESOURCE_NAME_NOT_FOUND},
      {605, kelvort::kLanguage, win::ERROR_RESOURCE_NAME_NOT_FOUND},
      {300, 1033, win::ERROR_RESOURCE_LANG_NOT_FOUND},
  };
  for (const auto& c : cases) {
    std::string text = "untouched";
    EXPECT_FALSE(win::LoadModuleString(module, c.id, c.language, text)) << c.id;
    EXPECT_EQ(win::GetLastError(), c.error) << c.id;
    EXPECT_EQ(text, "untouched");
  }
  EXPECT_EQ(win::FindModuleDialog(module, 99, kelvort::kLanguage), nullptr);
  EXPECT_EQ(win::GetLastError(), win::ERROR_RESOURCE_NAME_NOT_FOUND);
  std::string text;
  // The number and language are valid here, so the made-up handle is the only reason left for the
  // failure, and it has an error code of its own.
  EXPECT_FALSE(win::LoadModuleString(reinterpret_cast<win::HMODULE>(std::uintptr_t{0x1230}), 300,
                                     kelvort::kLanguage, text));
  EXPECT_EQ(win::GetLastError(), win::ERROR_RESOURCE_DATA_NOT_FOUND);
}

}  // namespace
