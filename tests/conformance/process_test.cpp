// Starting programs: command-line splitting and CreateProcess's errors; power requests; the
// system's message texts.
#include <string>
#include <utility>
#include <vector>

#include "tests/conformance/platform.h"
#include "win/power.h"
#include "win/process.h"
#include "win/process_create.h"
#include "win/ui.h"

// Singleton types with external linkage, beside the file-local ones below: their names sort
// before those of the local types, whatever order the names have in memory.
struct ASharedSingleton {
  // Stays 0 until CheckSingletons stores 42 here; reading 42 after the later rounds shows that no
  // second object was made.
  int value = 0;
};

namespace conformance {

struct ZSharedSingleton {
  int value = 0;
};

namespace {

// Each N makes a separate type, and the unnamed namespace gives them all internal linkage. The
// starting value is N, so an object handed out for the wrong type shows up as a wrong number.
template <int N>
struct LocalSingleton {
  int value = N;
};

using namespace win;

using ProcessTest = ConformanceTest;

TEST_F(ProcessTest, ACommandLineSplitsAsTheStartUpCodeDoes) {
  struct Case {
    const char* line;
    std::vector<std::string> args;
  };
  // The expected lists hold the program name too, as args[0]. In the sixth line the program sees
  // three backslashes and a quote, so n is 1: one backslash and a literal quote remain, and the
  // argument does not end there.
  const Case cases[] = {
      {"prog a  b\tc", {"prog", "a", "b", "c"}},
      {"\"C:\\Program Files\\x.exe\" /Sleep", {"C:\\Program Files\\x.exe", "/Sleep"}},
      {"C:\\dir\\\"odd\" x", {"C:\\dir\\odd", "x"}},  // the program takes no backslash rules
      {"p \"a b\" c", {"p", "a b", "c"}},
      {"p a\\\\\\\"b", {"p", "a\\\"b"}},     // 2n+1 backslashes: n and a literal quote
      {"p \"a\\\\\" b", {"p", "a\\", "b"}},  // 2n backslashes: n, the quote ends the group
      {"p a\\b\\\\c", {"p", "a\\b\\\\c"}},   // backslashes before no quote stay as they are
      {"p \"a\"\"b\"", {"p", "a\"b"}},       // "" inside a group is a quote
      {"p  ", {"p"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(CommandLineToArgs(c.line), c.args);
  }
}

// One object per type however the types are named: file-local types (internal linkage) and
// shared ones, whose names sort before and after the local ones, are asked for in turn, and each
// keeps its first object.
template <std::size_t... N>
void CheckSingletons(std::index_sequence<N...>) {
  // A braced list is evaluated from left to right, so the first requests come in a fixed order:
  // the A type, the local types by rising N, then the Z type. With 24 local types that makes 26
  // addresses, the local ones at indexes 1 to 24.
  std::vector<const void*> first{&ProcessSingleton<ASharedSingleton>(),
                                 &ProcessSingleton<LocalSingleton<N>>()...,
                                 &ProcessSingleton<ZSharedSingleton>()};
  // Written only after every type has its object, so the checks at the end also show that later
  // requests neither reset a value nor reach a neighbour's.
  ProcessSingleton<ASharedSingleton>().value = 42;
  ProcessSingleton<LocalSingleton<1>>().value = 11;
  for (int round = 0; round < 2; ++round) {
    // The shared types swap places here, so the A type is now asked for last and the Z type first.
    // That is why front is compared with back below, while the local types keep their indexes.
    const std::vector<const void*> again{&ProcessSingleton<ZSharedSingleton>(),
                                         &ProcessSingleton<LocalSingleton<N>>()...,
                                         &ProcessSingleton<ASharedSingleton>()};
    EXPECT_EQ(again.front(), first.back());
    EXPECT_EQ(again.back(), first.front());
    for (std::size_t i = 1; i + 1 < first.size(); ++i) EXPECT_EQ(again[i], first[i]) << i;
  }
  EXPECT_EQ(ProcessSingleton<ASharedSingleton>().value, 42);
  EXPECT_EQ(ProcessSingleton<LocalSingleton<1>>().value, 11);
  // Never written to, so it must still hold its N; a 42 or 11 here would mean that two types share
  // one object.
  EXPECT_EQ(ProcessSingleton<LocalSingleton<2>>().value, 2);
}

TEST_F(ProcessTest, AProcessSingletonStaysOnePerTypeAmongLocalAndSharedTypes) {
  CheckSingletons(std::make_index_sequence<24>());
}

TEST_F(ProcessTest, CreateProcessReportsWhyItCannotStart) {
  PROCESS_INFORMATION info;
  STARTUPINFO start;
  // With neither an application name nor a command line there is nothing to start, which is a
  // parameter error and not a missing file.
  EXPECT_FALSE(
      CreateProcess(nullptr, nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &start, &info));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(CreateProcess("C:\\Windows\\NoSuchProgram.exe", nullptr, nullptr, nullptr, FALSE, 0,
                             nullptr, nullptr, &start, &info));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // Here the folder itself is missing, which gives a different error from a missing file in a
  // folder that exists, as in the call before.
  EXPECT_FALSE(CreateProcess("C:\\NoSuchFolder\\x.exe", nullptr, nullptr, nullptr, FALSE, 0,
                             nullptr, nullptr, &start, &info));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST_F(ProcessTest, APowerRequestRefusesABadContextAndCountsEachSet) {
  REASON_CONTEXT noText;
  noText.SimpleReasonString = nullptr;
  EXPECT_EQ(PowerCreateRequest(&noText), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  REASON_CONTEXT otherVersion;
  // The text is valid this time, so the version is the only reason for refusal. The good request
  // further down leaves Version as constructed.
  otherVersion.Version = 7;
  otherVersion.SimpleReasonString = "x";
  EXPECT_EQ(PowerCreateRequest(&otherVersion), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  if (UnderWine()) {
    GTEST_SKIP() << "Wine 8's PowerCreateRequest is a stub that fails with "
                    "ERROR_CALL_NOT_IMPLEMENTED; Windows returns a request handle "
                    "(learn.microsoft.com/windows/win32/api/winbase/nf-winbase-powercreaterequest)";
  }
  REASON_CONTEXT reason;
  reason.SimpleReasonString = "conformance";
  ScopedHandle request(PowerCreateRequest(&reason));
  ASSERT_TRUE(request.IsValid()) << GetLastError();
  // Sets are counted, so two sets of the same type are matched by two clears, and each of the four
  // calls must succeed.
  EXPECT_TRUE(PowerSetRequest(request.Get(), PowerRequestSystemRequired));
  EXPECT_TRUE(PowerSetRequest(request.Get(), PowerRequestSystemRequired));
  EXPECT_TRUE(PowerClearRequest(request.Get(), PowerRequestSystemRequired));
  EXPECT_TRUE(PowerClearRequest(request.Get(), PowerRequestSystemRequired));
}

TEST_F(ProcessTest, SystemMessagesFillABufferOrAreAllocated) {
  const DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  const WORD language = MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT);
  char text[512] = {};
  const DWORD length =
      FormatMessage(flags, nullptr, ERROR_FILE_NOT_FOUND, language, text, sizeof text, nullptr);
  // Guards the next line, which steps back two characters from the end of the text.
  ASSERT_GT(length, 2u);
  EXPECT_EQ(std::string(text + length - 2), "\r\n");

  char* allocated = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer argument is really the address of a pointer,
  // hence the cast, and the size is only a minimum, so 0 will do. The system allocates the text
  // and the caller must release it with LocalFree.
  EXPECT_EQ(FormatMessage(flags | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, ERROR_FILE_NOT_FOUND,
                          language, reinterpret_cast<char*>(&allocated), 0, nullptr),
            length);
  ASSERT_NE(allocated, nullptr);
  EXPECT_STREQ(allocated, text);
  EXPECT_EQ(LocalFree(allocated), nullptr);

  char tiny[4] = {};
  // A text that does not fit gives 0 and an error, not a shortened text with its length.
  EXPECT_EQ(
      FormatMessage(flags, nullptr, ERROR_FILE_NOT_FOUND, language, tiny, sizeof tiny, nullptr),
      0u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(FormatMessage(flags, nullptr, 0x2A5A5, language, text, sizeof text, nullptr), 0u);
  EXPECT_EQ(GetLastError(), ERROR_MR_MID_NOT_FOUND);
}

TEST_F(ProcessTest, LocalMemoryIsFixedZeroFilledOnAskingAndRefusedWhenItCannotBeHad) {
  // LPTR asks for fixed, zero-filled memory, so the returned handle is itself the address and can
  // be read directly.
  auto* block = static_cast<unsigned char*>(LocalAlloc(LPTR, 64));
  ASSERT_NE(block, nullptr);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(block[i], 0) << i;
  EXPECT_EQ(LocalFree(block), nullptr);
  void* empty = LocalAlloc(LMEM_FIXED, 0);
  EXPECT_NE(empty, nullptr) << "a block of no bytes is still a block";
  LocalFree(empty);

  // Clears the error left by earlier calls, so the code checked below must come from this
  // allocation.
  SetLastError(0);
  // The size is 65535 bytes short of the largest size_t, more than any process can be given, so
  // the call has to fail by returning null.
  EXPECT_EQ(LocalAlloc(LPTR, static_cast<std::size_t>(-1) - 0xFFFF), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
}

}  // namespace
}  // namespace conformance
