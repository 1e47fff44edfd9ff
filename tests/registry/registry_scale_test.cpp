// Large registries: many values in one key, deep nesting and its limit, change versions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/kernel/machine.h"
#include "sim/registry/registry.h"
#include "win/error.h"
#include "win/registry.h"

namespace {

constexpr const char* kHeader = "Windows Registry Editor Version 5.00\n\n";

// A key path of `depth` levels below HKEY_LOCAL_MACHINE: SOFTWARE\K2\K3...
std::string NestedPath(std::size_t depth) {
  std::string path = "HKEY_LOCAL_MACHINE\\SOFTWARE";
  // SOFTWARE counts as level 1, so the loop starts at 2: a depth of 3 gives
  // HKEY_LOCAL_MACHINE\SOFTWARE\K2\K3, and a depth of 1 adds nothing.
  for (std::size_t i = 2; i <= depth; ++i) path += "\\K" + std::to_string(i);
  return path;
}

TEST(RegistryScaleTest, AKeyWithManyValuesFindsEachByNameWithoutCase) {
  std::string file = std::string(kHeader) + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Many]\n";
  constexpr int kValues = 40000;
  for (int i = 0; i < kValues; ++i) {
    // The data is the last digit of the number in the name. A .reg file writes a dword in
    // hexadecimal, and a single digit reads the same in both bases, so Value20007 must come back
    // as 7.
    file += "\"Value" + std::to_string(i) + "\"=dword:" + std::to_string(i % 10) + "\n";
  }
  sim::Machine machine;
  auto& reg = machine.registry();
  std::string error;
  ASSERT_TRUE(reg.LoadRegFile(file, error)) << error;
  const std::string key = "HKLM\\SOFTWARE\\Many";
  EXPECT_EQ(reg.ValueNames(key).size(), static_cast<std::size_t>(kValues));
  EXPECT_EQ(reg.GetDword(key, "value0"), 0u);
  EXPECT_EQ(reg.GetDword(key, "VALUE20007"), 7u);
  EXPECT_EQ(reg.GetDword(key, "Value39999"), 9u);
  EXPECT_FALSE(reg.GetValue(key, "Value40000"));

  // Deleting one keeps the others where they were found, in creation order.
  ASSERT_TRUE(reg.DeleteValue(key, "VALUE100"));
  EXPECT_FALSE(reg.GetValue(key, "Value100"));
  EXPECT_EQ(reg.GetDword(key, "Value101"), 1u);
  EXPECT_EQ(reg.GetDword(key, "Value39999"), 9u);
  auto names = reg.ValueNames(key);
  ASSERT_EQ(names.size(), static_cast<std::size_t>(kValues - 1));
  // With Value100 gone, everything after it moves up one place: index 99 still holds Value99 and
  // index 100 now holds Value101.
  EXPECT_EQ(names[99], "Value99");
  EXPECT_EQ(names[100], "Value101");
  ASSERT_TRUE(reg.SetDword(key, "value101", 5));  // an existing one, whatever its case
  // An unchanged count shows that the write replaced the data of Value101 and did not add a second
  // value that differs only in case.
  EXPECT_EQ(reg.ValueNames(key).size(), static_cast<std::size_t>(kValues - 1));
  EXPECT_EQ(reg.GetDword(key, "Value101"), 5u);
}

TEST(RegistryScaleTest, ValuesStayFoundAcrossTheIndexThreshold) {
  sim::Machine machine;
  auto& reg = machine.registry();
  const std::string key = "HKLM\\SOFTWARE\\Few";
  // Values are added and removed one call at a time here, not loaded from a file. No CreateKey
  // comes first, so the writes also rely on SetDword making the key.
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(reg.SetDword(key, std::string("V").append(std::to_string(i)), i));
  for (int i = 0; i < 20; i += 2)
    ASSERT_TRUE(reg.DeleteValue(key, std::string("v").append(std::to_string(i))));
  for (int i = 0; i < 20; ++i) {
    // The even numbers were deleted under a lower-case name and must be gone, while the odd ones
    // keep their own number: V4 gives nothing, V5 gives 5.
    EXPECT_EQ(reg.GetDword(key, std::string("V").append(std::to_string(i))),
              i % 2 == 0 ? std::nullopt : std::optional<win::DWORD>(i))
        << i;
  }
  EXPECT_EQ(reg.ValueNames(key).front(), "V1");
}

TEST(RegistryScaleTest, KeysNestUpTo512LevelsAndNoDeeper) {
  struct Case {
    std::size_t depth;
    bool loads;
  };
  for (const Case& c : {Case{512, true}, Case{513, false}}) {
    sim::Machine machine;
    auto& reg = machine.registry();
    const std::string file = std::string(kHeader) + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Before]\n\n[" +
                             NestedPath(c.depth) + "]\n\"Deep\"=dword:00000001\n";
    std::string error;
    EXPECT_EQ(reg.LoadRegFile(file, error), c.loads) << c.depth;
    EXPECT_EQ(reg.GetDword(NestedPath(c.depth), "Deep").has_value(), c.loads);
    if (!c.loads) {
      EXPECT_EQ(error, "registry.reg:5: key nested 513 levels deep (at most 512)");
      EXPECT_FALSE(reg.KeyExists("HKLM\\SOFTWARE\\Before")) << "a refused file changes nothing";
      // Creating a key directly has the same limit as loading a file: 513 levels fail, and 512
      // still succeed on the same machine after both refusals.
      EXPECT_FALSE(reg.CreateKey(NestedPath(c.depth)));
      EXPECT_TRUE(reg.CreateKey(NestedPath(c.depth - 1)));
    }
  }
}

TEST(RegistryScaleTest, CreatingAKeyBelowTheDeepestLevelFails) {
  sim::Machine machine;
  // Stops one level short of the limit, so that one more key reaches 512 and must be created,
  // while two more would reach 513 and must be refused.
  ASSERT_TRUE(machine.registry().CreateKey(NestedPath(511)));
  sim::ProcessScope scope(machine);
  // The API takes the root as a handle, so its name and the backslash after it are cut off,
  // leaving SOFTWARE\K2 and so on down to K511.
  const std::string below = NestedPath(511).substr(std::string("HKEY_LOCAL_MACHINE\\").size());
  for (const auto& [subKey, status] :
       {std::pair{below + "\\Last", win::ERROR_SUCCESS},
        std::pair{below + "\\Last\\TooDeep", win::ERROR_INVALID_PARAMETER}}) {
    win::HKEY key = nullptr;
    EXPECT_EQ(
        win::RegCreateKeyEx(win::HKEY_LOCAL_MACHINE, subKey.c_str(), 0, nullptr, 0,
                            win::KEY_ALL_ACCESS | win::KEY_WOW64_64KEY, nullptr, &key, nullptr),
        static_cast<win::LSTATUS>(status))
        << subKey.size();
    // The handle was set to null before the call, so this closes it only when the call gave one.
    if (key != nullptr) win::RegCloseKey(key);
  }
}

TEST(RegistryScaleTest, AKeysVersionGrowsWithChangesInsideItOnly) {
  sim::Machine machine;
  auto& reg = machine.registry();
  ASSERT_TRUE(reg.CreateKey("HKLM\\SOFTWARE\\Watched\\Child"));
  ASSERT_TRUE(reg.CreateKey("HKLM\\SOFTWARE\\Other"));
  const std::string watched = "HKLM\\SOFTWARE\\Watched";
  auto version = reg.Version(watched);
  // Zero is what a missing key reports, as the end of this test checks, so an existing key must
  // start above it.
  EXPECT_GT(version, 0u);
  ASSERT_TRUE(reg.SetDword("HKLM\\SOFTWARE\\Other", "X", 1));
  EXPECT_EQ(reg.Version(watched), version) << "a sibling's change";
  ASSERT_TRUE(reg.SetDword("HKLM\\SOFTWARE\\Watched\\Child", "X", 1));
  EXPECT_GT(reg.Version(watched), version) << "a value below it";
  // Read again so that the deletion is measured on its own. Against the first number, the write to
  // the child would already satisfy the next check.
  version = reg.Version(watched);
  ASSERT_TRUE(reg.DeleteKeyTree("HKLM\\SOFTWARE\\Watched\\Child"));
  EXPECT_GT(reg.Version(watched), version) << "a subkey deleted";
  EXPECT_EQ(reg.Version("HKLM\\SOFTWARE\\Watched\\Child"), 0u);
  EXPECT_EQ(reg.Version("HKLM\\SOFTWARE\\Missing"), 0u);
}

}  // namespace
