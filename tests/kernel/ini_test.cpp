/*
 * Checks the parser for sectioned key and value text, and the readers that turn an entry into a
 * number or a flag. Parse fills an Ini or fails with one message that carries the line number;
 * Find and FindAll then look entries up. Parse has to succeed first, because the tests dereference
 * what Find returns without a null check.
 */
#include <gtest/gtest.h>

#include "sim/profiles/ini.h"

namespace {

TEST(IniTest, ReadsSectionsInOrderWithLineNumbers) {
  sim::Ini ini;
  std::string error;
  ASSERT_TRUE(ini.Parse(
      "; a laptop\n[os]\nmajor = 10\n\n[monitor.1]\nname=Panel\n[monitor.2]\nname = TV \n", error));
  ASSERT_EQ(ini.sections.size(), 3u);
  EXPECT_EQ(ini.Find("OS")->Find("MAJOR")->value, "10");
  EXPECT_EQ(ini.Find("os")->Find("major")->line, 3);
  // The prefix matches both monitor sections, and index 1 is the second in the text, so the order
  // of the input is kept.
  EXPECT_EQ(ini.FindAll("monitor.").size(), 2u);
  EXPECT_EQ(ini.FindAll("monitor.")[1]->Find("name")->value, "TV");
  sim::Ini again;
  ASSERT_TRUE(again.Parse(ini.Write(), error));
  // Both sides are output of Write, so the comment and uneven spacing of the input need not
  // survive.
  EXPECT_EQ(again.Write(), ini.Write());
}

TEST(IniTest, NamesTheLineAndTheProblem) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"[os]\nmajor\n", "machine.ini:2: expected 'key = value', got 'major'"},
      {"major = 1\n", "machine.ini:1: 'major = 1' is outside any [section]"},
      {"[os\n", "machine.ini:1: a section header must look like [name]"},
      {"[os]\n[os]\n", "machine.ini:2: section [os] appears twice"},
      {"[os]\na=1\nA=2\n", "machine.ini:3: key 'A' appears twice in [os]"},
  };
  for (const auto& c : cases) {
    sim::Ini ini;
    std::string error;
    EXPECT_FALSE(ini.Parse(c.text, error));
    EXPECT_EQ(error, c.error);
  }
}

TEST(IniTest, NumberAndFlagReaders) {
  sim::Ini ini;
  std::string error;
  ASSERT_TRUE(ini.Parse("[p]\nbattery = 80\nbig = 300\nhex = 0x10000100\nflag = yes\nbad = maybe\n",
                        error));
  const auto& s = *ini.Find("p");
  unsigned long long v = 0;
  EXPECT_TRUE(sim::IniUnsigned(ini, *s.Find("battery"), 255, v, error));
  EXPECT_EQ(v, 80u);
  EXPECT_TRUE(sim::IniUnsigned(ini, *s.Find("hex"), 0xFFFFFFFF, v, error));
  EXPECT_EQ(v, 0x10000100u);
  EXPECT_FALSE(sim::IniUnsigned(ini, *s.Find("big"), 255, v, error));
  EXPECT_EQ(error, "machine.ini:3: bad value '300' for big (expected a number from 0 to 255)");
  bool b = false;
  EXPECT_TRUE(sim::IniBool(ini, *s.Find("flag"), b, error));
  EXPECT_TRUE(b);
  EXPECT_FALSE(sim::IniBool(ini, *s.Find("bad"), b, error));
}

}  // namespace
