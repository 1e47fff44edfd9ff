// Named page-file sections: sharing by name within a session, lifetime, views, bad arguments.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "sim/kernel/faults.h"
#include "sim/kernel/machine.h"
#include "win/file_mapping.h"
#include "win/sync.h"

namespace {

using namespace win;

// Creates, opens and maps sections kept in the page file of a simulated machine that is new for
// each test. RunProcess starts further processes with a chosen session or account, so that one
// process's names and rights can be checked against another's. The sections belong to the machine
// and outlast the call that made them for as long as a handle or a view refers to them, which is
// why the tests close what they open. A successful create tells through GetLastError whether the
// section is new, so that value is read before another call can replace it.
struct FileMappingTest : ::testing::Test {
  sim::Machine machine;
  // Built from machine and therefore declared after it. Members are destroyed in reverse order, so
  // the scope ends while the machine still exists.
  sim::ProcessScope scope{machine};

  // INVALID_HANDLE_VALUE asks for the page file instead of a file on disk. The size fills only the
  // low half of the 64-bit maximum, so 4 GiB and more need the full call. Being static, it can be
  // called from the lambdas that run as other processes.
  static HANDLE Create(const char* name, DWORD size = 8, DWORD protect = PAGE_READWRITE) {
    return CreateFileMapping(INVALID_HANDLE_VALUE, nullptr, protect, 0, size, name);
  }
};

TEST_F(FileMappingTest, ASecondCreateOpensTheExistingSectionAndSharesItsBytes) {
  HANDLE first = Create("Shared", 8);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  // The second size is ignored: the section keeps the size it was made with.
  HANDLE second = Create("Shared", 0x20000);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);

  // A length of 0 maps from the offset to the end of the section, here the same 8 bytes that the
  // second view asks for by number.
  auto* a = static_cast<DWORD*>(MapViewOfFile(first, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  auto* b = static_cast<DWORD*>(MapViewOfFile(second, FILE_MAP_READ, 0, 0, 8));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a[0], 0u);  // page-file sections start as zeros
  EXPECT_EQ(a[1], 0u);
  a[1] = 0x1234;
  EXPECT_EQ(b[1], 0x1234u);
  // Nine bytes would fit the 0x20000 of the second create, so the refusal shows that the first
  // size still holds.
  EXPECT_EQ(MapViewOfFile(second, FILE_MAP_READ, 0, 0, 9), nullptr);  // beyond its 8 bytes
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

  EXPECT_TRUE(UnmapViewOfFile(a));
  EXPECT_TRUE(UnmapViewOfFile(b));
  EXPECT_TRUE(CloseHandle(first));
  EXPECT_TRUE(CloseHandle(second));
}

TEST_F(FileMappingTest, TheSectionGoesWithItsLastHandleButAViewKeepsIt) {
  HANDLE h = Create("Lifetime");
  auto* view = static_cast<BYTE*>(MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  ASSERT_NE(view, nullptr);
  view[0] = 7;
  ASSERT_TRUE(CloseHandle(h));

  // The view still refers to the section, so the name still opens it.
  HANDLE again = OpenFileMapping(FILE_MAP_READ, FALSE, "Lifetime");
  ASSERT_NE(again, nullptr);
  auto* seen = static_cast<BYTE*>(MapViewOfFile(again, FILE_MAP_READ, 0, 0, 0));
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(seen[0], 7);
  EXPECT_TRUE(UnmapViewOfFile(seen));
  EXPECT_TRUE(UnmapViewOfFile(view));
  // With both views gone this handle is the last reference, and closing it removes the name.
  EXPECT_TRUE(CloseHandle(again));

  EXPECT_EQ(OpenFileMapping(FILE_MAP_READ, FALSE, "Lifetime"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // Made anew, it starts from zeros.
  HANDLE fresh = Create("Lifetime");
  // A section that had survived would be opened instead and give ERROR_ALREADY_EXISTS.
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  auto* zero = static_cast<BYTE*>(MapViewOfFile(fresh, FILE_MAP_READ, 0, 0, 0));
  ASSERT_NE(zero, nullptr);
  EXPECT_EQ(zero[0], 0);
  EXPECT_TRUE(UnmapViewOfFile(zero));
  // The address no longer begins a view, so a second unmap is an error and not a silent success.
  EXPECT_FALSE(UnmapViewOfFile(zero));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
  CloseHandle(fresh);
}

TEST_F(FileMappingTest, NamesAreSharedWithinASessionAndGlobalNamesAcrossSessions) {
  HANDLE local = Create("Block");
  HANDLE global = Create("Global\\Block");
  ASSERT_NE(local, nullptr);
  ASSERT_NE(global, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);  // another namespace, another section

  // Returns 1 when a process in the given session finds the name already taken. The error is saved
  // before CloseHandle can change it. Closing the handle also matters to the later calls: a
  // section that a probe made itself is gone before the next probe runs.
  auto existing = [](DWORD session, const char* name) {
    sim::ProcessSpec startInfo;
    startInfo.sessionId = session;
    return sim::Machine::Current().RunProcess(startInfo, [name] {
      HANDLE h = Create(name);
      const DWORD error = GetLastError();
      CloseHandle(h);
      return error == ERROR_ALREADY_EXISTS ? 1u : 0u;
    });
  };
  EXPECT_EQ(existing(1, "Block"), 1u);          // the same session
  EXPECT_EQ(existing(2, "Block"), 0u);          // another session has its own
  EXPECT_EQ(existing(2, "Global\\Block"), 1u);  // the global name is one for all
  // The prefix means the session's own names, like a bare name. The Block that the earlier probe
  // made in session 2 was closed again, so this one is new.
  EXPECT_EQ(existing(2, "Local\\Block"), 0u);
  CloseHandle(local);
  CloseHandle(global);
}

TEST_F(FileMappingTest, AGlobalSectionOutsideSessionZeroNeedsTheCreateGlobalPrivilege) {
  // A refusal takes three things together: a plain user, a session other than 0 and a global name.
  // The first two rows have all three and show that the case of the prefix does not matter; each
  // later row changes at least one and succeeds.
  struct Case {
    sim::Account account;
    DWORD session;
    const char* name;
    DWORD error;
  } cases[] = {
      {sim::Account::User, 1, "Global\\Made", ERROR_ACCESS_DENIED},
      {sim::Account::User, 1, "global\\Made", ERROR_ACCESS_DENIED},
      {sim::Account::User, 1, "Local\\Made", ERROR_SUCCESS},
      {sim::Account::User, 1, "Made", ERROR_SUCCESS},
      {sim::Account::User, 0, "Global\\Made", ERROR_SUCCESS},
      {sim::Account::Administrator, 1, "Global\\Made", ERROR_SUCCESS},
      {sim::Account::LocalService, 0, "Global\\Made", ERROR_SUCCESS},
      {sim::Account::LocalSystem, 1, "Global\\Made", ERROR_SUCCESS},
  };
  for (const auto& c : cases) {
    sim::ProcessSpec startInfo;
    startInfo.account = c.account;
    startInfo.sessionId = c.session;
    const DWORD error = machine.RunProcess(startInfo, [&c] {
      HANDLE h = Create(c.name);
      // Only a null handle has its error reported, since a successful create may leave
      // ERROR_ALREADY_EXISTS behind.
      const DWORD e = h == nullptr ? GetLastError() : ERROR_SUCCESS;
      CloseHandle(h);
      return e;
    });
    EXPECT_EQ(error, c.error) << c.name << " in session " << c.session;
  }
  // A user may open a global section that a service made for it, as the access list allows.
  SecurityDescriptor everyone;
  // The list holds one entry, which allows (A) generic all access (GA) to everyone (WD).
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptor("D:(A;;GA;;;WD)", everyone));
  SECURITY_ATTRIBUTES sa;
  sa.lpSecurityDescriptor = &everyone;
  HANDLE made = CreateFileMapping(INVALID_HANDLE_VALUE, &sa, PAGE_READWRITE, 0, 8, "Global\\Open");
  ASSERT_NE(made, nullptr);
  sim::ProcessSpec user;
  user.account = sim::Account::User;
  EXPECT_EQ(machine.RunProcess(user,
                               [] {
                                 // The create finds the section made above and opens it. A null
                                 // handle is turned into 0 below, so a refusal cannot pass for the
                                 // expected code.
                                 HANDLE h = Create("Global\\Open");
                                 const DWORD e = GetLastError();
                                 CloseHandle(h);
                                 return h != nullptr ? e : 0u;
                               }),
            ERROR_ALREADY_EXISTS);
  CloseHandle(made);
}

TEST_F(FileMappingTest, AnEndedProcessLeavesNoSectionBehind) {
  sim::ProcessSpec startInfo;
  machine.RunProcess(startInfo, [] {
    HANDLE h = Create("Forgotten");
    // Neither unmapped nor closed: the process's end takes both.
    return MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, 0) != nullptr ? 0u : 1u;
  });
  // Either the handle or the view would have kept the name alive, so both must have gone with the
  // process.
  EXPECT_EQ(OpenFileMapping(FILE_MAP_READ, FALSE, "Forgotten"), nullptr);
  HANDLE h = Create("Forgotten");
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  CloseHandle(h);
}

TEST_F(FileMappingTest, BadRequestsAreRefusedWithTheirErrors) {
  HANDLE mutex = CreateMutex(nullptr, FALSE, "Taken");
  HANDLE readOnly = Create("ReadOnly", 8, PAGE_READONLY);
  // 0x20000 bytes are two units of 64 KiB, the step that view offsets must keep. 0x1000 is off
  // that step, 0x10000 starts the second unit, and 0x20000 is aligned but leaves no byte to map.
  HANDLE big = Create("Big", 0x20000);
  // Any value other than INVALID_HANDLE_VALUE asks for a section over a file. This one is only
  // passed along, not opened or closed.
  HANDLE file = reinterpret_cast<HANDLE>(std::uintptr_t{0x40});
  // Each call returns true when the request was granted, which brings handles and view pointers
  // under one signature.
  struct Case {
    const char* what;
    std::function<bool()> call;
    DWORD error;
  } cases[] = {
      {"size 0", [&] { return Create("Empty", 0) != nullptr; }, ERROR_INVALID_PARAMETER},
      {"over a file",
       [&] { return CreateFileMapping(file, nullptr, PAGE_READWRITE, 0, 8, "OnFile") != nullptr; },
       ERROR_INVALID_PARAMETER},
      {"protection", [&] { return Create("Exec", 8, 0x40) != nullptr; }, ERROR_INVALID_PARAMETER},
      {"too large",
       [&] {
         // A high half of 1 with a low half of 0 asks for 1 * 2^32 bytes, or 4 GiB.
         return CreateFileMapping(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 1, 0, "Huge") !=
                nullptr;
       },
       ERROR_NOT_ENOUGH_MEMORY},
      {"name of a mutex", [&] { return Create("Taken") != nullptr; }, ERROR_INVALID_HANDLE},
      {"open a mutex", [&] { return OpenFileMapping(FILE_MAP_READ, FALSE, "Taken") != nullptr; },
       ERROR_INVALID_HANDLE},
      {"view of a mutex", [&] { return MapViewOfFile(mutex, FILE_MAP_READ, 0, 0, 0) != nullptr; },
       ERROR_INVALID_HANDLE},
      {"write view of a read-only section",
       [&] { return MapViewOfFile(readOnly, FILE_MAP_WRITE, 0, 0, 0) != nullptr; },
       ERROR_ACCESS_DENIED},
      {"unaligned offset",
       [&] { return MapViewOfFile(big, FILE_MAP_READ, 0, 0x1000, 0) != nullptr; },
       ERROR_MAPPED_ALIGNMENT},
      {"offset past the end",
       [&] { return MapViewOfFile(big, FILE_MAP_READ, 0, 0x20000, 0) != nullptr; },
       ERROR_ACCESS_DENIED},
  };
  for (const auto& c : cases) {
    // Neighbouring cases expect the same code, so an error left over from one could satisfy the
    // next.
    SetLastError(0);
    EXPECT_FALSE(c.call()) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
  // A view at an aligned offset sees that part of the section.
  auto* whole = static_cast<BYTE*>(MapViewOfFile(big, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  auto* part = static_cast<BYTE*>(MapViewOfFile(big, FILE_MAP_READ, 0, 0x10000, 0));
  ASSERT_NE(part, nullptr);
  // Byte 0x10000 of the whole view is byte 0 of the part, which starts at that offset.
  whole[0x10000] = 9;
  EXPECT_EQ(part[0], 9);
  UnmapViewOfFile(whole);
  UnmapViewOfFile(part);
  CloseHandle(mutex);
  CloseHandle(readOnly);
  CloseHandle(big);
}

TEST_F(FileMappingTest, InjectedFaultsFailTheNamedCall) {
  // The fault is given the start of the section's name and a count of 1, so the first create meets
  // it and the second, with the same name, goes through.
  machine.faults().Inject("CreateFileMapping", "Kelvo_", ERROR_ACCESS_DENIED, 1);
  EXPECT_EQ(Create("Kelvo_Block"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  HANDLE h = Create("Kelvo_Block");
  ASSERT_NE(h, nullptr);
  CloseHandle(h);
}

}  // namespace
