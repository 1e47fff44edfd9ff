// Change notifications of registry keys (RegNotifyChangeKeyValue).
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>

#include "sim/kernel/machine.h"
#include "sim/registry/registry.h"
#include "win/registry.h"
#include "win/sync.h"

namespace {

using namespace win;

// Arms change notifications on a registry key and checks when their event becomes signalled. The
// fixture seeds the key, enters a 64-bit process and offers Arm to register and Fired to poll, so
// a typical test arms, makes one change and polls. Changes come either through the API or directly
// through reg, and both count. The event is manual-reset and stays signalled, so a test that looks
// for a second signal has to reset it in between.
constexpr LSTATUS kOk = ERROR_SUCCESS;
// The physical path, for use with reg. The API calls open SOFTWARE\\Varnel, which is the same key
// only because the fixture's process is 64-bit.
constexpr const char* kKey = "HKLM\\SOFTWARE\\Varnel";

sim::ProcessSpec Spec64() {
  sim::ProcessSpec startInfo;
  startInfo.is32Bit = false;
  return startInfo;
}

// Members are declared in order of dependence: the scope needs the machine, and key and event are
// handles of the scope's process. Destruction runs backwards, so both are closed before the
// process scope ends.
struct RegistryNotifyTest : ::testing::Test {
  // The members below are already initialised when this body runs, so reg can be used. The key
  // must exist beforehand, because Arm opens it and does not create it.
  RegistryNotifyTest() {
    reg.SetDword(kKey, "Level", 1);
    reg.SetDword(std::string(kKey) + "\\Child", "Level", 1);
  }

  // Opens the watched key and arms a notification on a fresh manual-reset event.
  void Arm(bool subtree, DWORD filter) {
    ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Varnel", KEY_ALL_ACCESS), kOk);
    // Each call brings a new, unsignalled event, so a signal from an earlier registration cannot
    // be mistaken for this one.
    event.Reset(CreateEvent(nullptr, TRUE, FALSE, nullptr));
    ASSERT_EQ(RegNotifyChangeKeyValue(key.Get(), subtree, filter, event.Get(), TRUE), kOk);
  }
  // A timeout of 0 only polls. As the event is manual-reset, asking does not clear it, and
  // repeated calls give the same answer.
  bool Fired() { return WaitForSingleObject(event.Get(), 0) == WAIT_OBJECT_0; }

  sim::Machine machine;
  sim::Registry& reg = machine.registry();
  sim::ProcessScope scope{machine, Spec64()};
  ScopedKey key;
  ScopedHandle event;
};

struct ChangeCase {
  const char* change;
  // Makes the change straight in the store, after the registration is armed.
  std::function<void(sim::Registry&)> act;
  DWORD filter;
  bool subtree;
  bool fires;
};

TEST_F(RegistryNotifyTest, FiresOnlyForChangesThatMatchFilterAndScope) {
  const std::string child = std::string(kKey) + "\\Child";
  auto setValue = [](sim::Registry& r) { r.SetDword(kKey, "Level", 2); };
  // Deleting a value counts as a last-set change, like setting one; the name filter is for subkeys
  // being added or deleted.
  auto deleteValue = [](sim::Registry& r) { r.DeleteValue(kKey, "Level"); };
  auto addKey = [](sim::Registry& r) { r.CreateKey(std::string(kKey) + "\\New"); };
  auto deleteKey = [child](sim::Registry& r) { r.DeleteKeyTree(child); };
  auto setChildValue = [child](sim::Registry& r) { r.SetDword(child, "Level", 2); };
  auto addGrandchild = [child](sim::Registry& r) { r.CreateKey(child + "\\Deep"); };
  auto setSecurity = [](sim::Registry& r) { r.SetKeySecurity(kKey, SecurityDescriptor{}); };
  // A sibling of the watched key. Its case uses both filters and the subtree flag, so only the
  // location can keep it from firing.
  auto elsewhere = [](sim::Registry& r) { r.SetDword("HKLM\\SOFTWARE\\Other", "Level", 2); };
  const DWORD name = REG_NOTIFY_CHANGE_NAME, last = REG_NOTIFY_CHANGE_LAST_SET;
  const ChangeCase cases[] = {
      {"value set", setValue, last, false, true},
      {"value set, name filter", setValue, name, false, false},
      {"value deleted", deleteValue, last, false, true},
      {"subkey added", addKey, name, false, true},
      {"subkey added, last-set filter", addKey, last, false, false},
      {"subkey deleted", deleteKey, name, false, true},
      {"value set in a subkey", setChildValue, last, false, false},
      {"value set in a subkey, subtree", setChildValue, last, true, true},
      {"key added below a subkey", addGrandchild, name, false, false},
      {"key added below a subkey, subtree", addGrandchild, name, true, true},
      {"security set", setSecurity, REG_NOTIFY_CHANGE_SECURITY, false, true},
      {"security set, last-set filter", setSecurity, last, false, false},
      {"another key", elsewhere, name | last, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    // Restores the same starting state for every case, since some delete the child or the value.
    // It has to happen before Arm, or the rebuilding itself would set off the notification.
    reg.DeleteKeyTree(kKey);
    reg.SetDword(kKey, "Level", 1);
    reg.SetDword(child, "Level", 1);
    Arm(c.subtree, c.filter);
    c.act(reg);
    EXPECT_EQ(Fired(), c.fires);
  }
}

TEST_F(RegistryNotifyTest, NotificationIsOneShot) {
  Arm(false, REG_NOTIFY_CHANGE_LAST_SET);
  ASSERT_EQ(RegWriteDword(key.Get(), "Level", 2), kOk);
  EXPECT_TRUE(Fired());
  // Without the reset the event would still be signalled from the first change, and the next check
  // could not show that nothing new arrived.
  ResetEvent(event.Get());
  ASSERT_EQ(RegWriteDword(key.Get(), "Level", 3), kOk);
  EXPECT_FALSE(Fired()) << "a second change needs a new registration";

  // Registering again on the same handle and event is enough to hear of the next change.
  ASSERT_EQ(
      RegNotifyChangeKeyValue(key.Get(), FALSE, REG_NOTIFY_CHANGE_LAST_SET, event.Get(), TRUE),
      kOk);
  ASSERT_EQ(RegWriteDword(key.Get(), "Level", 4), kOk);
  EXPECT_TRUE(Fired());
}

TEST_F(RegistryNotifyTest, ClosingTheHandleSignalsThePendingNotification) {
  Arm(true, REG_NOTIFY_CHANGE_NAME);
  EXPECT_FALSE(Fired());
  // Closing signals the event although nothing in the key changed, so a waiter has to allow for
  // waking without a change.
  key.Reset();
  EXPECT_TRUE(Fired());
  ResetEvent(event.Get());
  // A new subkey matches the filter that was armed, so silence here means that the registration is
  // gone.
  reg.CreateKey(std::string(kKey) + "\\Later");
  EXPECT_FALSE(Fired()) << "the registration went with the handle";
}

TEST_F(RegistryNotifyTest, DeletingTheWatchedKeySignals) {
  Arm(false, REG_NOTIFY_CHANGE_LAST_SET);
  // The filter asks only for value changes, yet the loss of the watched key itself signals.
  reg.DeleteKeyTree(kKey);
  EXPECT_TRUE(Fired());
}

TEST_F(RegistryNotifyTest, ChangeFromAnotherProcessWakesAWaitingThread) {
  Arm(true, REG_NOTIFY_CHANGE_LAST_SET);
  sim::ProcessSpec startInfo = Spec64();
  // A 32-bit writer would reach Wow6432Node by default, so it needs the 64-bit flag below to touch
  // the watched tree.
  startInfo.is32Bit = true;
  auto writer = machine.StartProcess(startInfo, []() -> DWORD {
    ScopedKey k;  // through the 64-bit view, to the watched key
    if (LSTATUS s = k.Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Varnel\\Child",
                           KEY_SET_VALUE | KEY_WOW64_64KEY)) {
      return s;
    }
    return static_cast<DWORD>(RegWriteDword(k.Get(), "Level", 9));
  });
  // The write goes to Child, so it is the subtree flag given to Arm that lets this wait end.
  EXPECT_EQ(WaitForSingleObject(event.Get(), INFINITE), WAIT_OBJECT_0);
  ASSERT_TRUE(machine.RunUntil([&] { return writer->exited; }, sim::Seconds(1)));
  EXPECT_EQ(writer->ExitCode(), ERROR_SUCCESS);
}

TEST_F(RegistryNotifyTest, SynchronousCallReturnsAtTheChange) {
  // The notify right alone is enough to wait for changes.
  ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Varnel", KEY_NOTIFY), kOk);
  struct Shared {
    HKEY key;
    // Starts at a value the call is not expected to return, which distinguishes a call still
    // blocked from one that has finished.
    std::atomic<LSTATUS> status{-1};
  } shared{key.Get()};
  ScopedHandle thread(CreateThread(
      nullptr, 0,
      [](void* p) -> DWORD {
        auto* s = static_cast<Shared*>(p);
        // With no event and the last argument FALSE the call blocks its thread until a change
        // comes, and so needs a thread of its own.
        s->status =
            RegNotifyChangeKeyValue(s->key, FALSE, REG_NOTIFY_CHANGE_LAST_SET, nullptr, FALSE);
        return 0;
      },
      &shared, 0, nullptr));
  // Lets the thread reach its blocking call first. A change made earlier would be missed, and the
  // thread would go on waiting.
  machine.Settle();
  EXPECT_EQ(shared.status, -1) << "still waiting";
  reg.SetDword(kKey, "Level", 5);
  machine.Settle();
  EXPECT_EQ(shared.status, kOk);
}

TEST_F(RegistryNotifyTest, ARegistrationEndsWithItsThreadUnlessThreadAgnostic) {
  ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Varnel", KEY_NOTIFY), kOk);
  struct Case {
    DWORD extra;
    bool firesAtThreadEnd;
    bool firesAtChange;
  } cases[] = {
      {0, true, false},                           // the thread's end signals it, and it is over
      {REG_NOTIFY_THREAD_AGNOSTIC, false, true},  // it outlives the thread
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    struct Shared {
      HKEY key;
      HANDLE event;
      DWORD filter;
      std::atomic<LSTATUS> status{-1};
    } shared{key.Get(), CreateEvent(nullptr, TRUE, FALSE, nullptr),
             REG_NOTIFY_CHANGE_LAST_SET | c.extra};
    // Owns the event for this pass; shared only lends it to the thread.
    ScopedHandle armed(shared.event);
    ScopedHandle thread(CreateThread(
        nullptr, 0,
        [](void* p) -> DWORD {
          auto* s = static_cast<Shared*>(p);
          s->status = RegNotifyChangeKeyValue(s->key, FALSE, s->filter, s->event, TRUE);
          return 0;
        },
        &shared, 0, nullptr));
    // Waits for the thread to end, not just for the registration, because the end of the thread is
    // what the next check is about.
    ASSERT_EQ(WaitForSingleObject(thread.Get(), INFINITE), WAIT_OBJECT_0);
    ASSERT_EQ(shared.status, kOk);
    EXPECT_EQ(WaitForSingleObject(armed.Get(), 0) == WAIT_OBJECT_0, c.firesAtThreadEnd);
    // Clears the signal of the thread's end, so the last check sees the change alone.
    ResetEvent(armed.Get());
    // The second pass writes the 7 that is already there and still expects a signal: setting a
    // value counts as a change even with equal data.
    reg.SetDword(kKey, "Level", 7);
    machine.Settle();
    EXPECT_EQ(WaitForSingleObject(armed.Get(), 0) == WAIT_OBJECT_0, c.firesAtChange);
  }
}

TEST_F(RegistryNotifyTest, BadArgumentsAreRefused) {
  ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Varnel", KEY_READ), kOk);
  ScopedHandle ev(CreateEvent(nullptr, TRUE, FALSE, nullptr));
  // A filter of 0 would watch nothing. The next call uses a bit outside the accepted filters and
  // fails alike.
  EXPECT_EQ(RegNotifyChangeKeyValue(key.Get(), FALSE, 0, ev.Get(), TRUE),
            static_cast<LSTATUS>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(RegNotifyChangeKeyValue(key.Get(), FALSE, 0x40, ev.Get(), TRUE),
            static_cast<LSTATUS>(ERROR_INVALID_PARAMETER));
  // An asynchronous registration needs an event to signal.
  EXPECT_EQ(RegNotifyChangeKeyValue(key.Get(), FALSE, REG_NOTIFY_CHANGE_NAME, nullptr, TRUE),
            static_cast<LSTATUS>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(RegNotifyChangeKeyValue(key.Get(), FALSE, REG_NOTIFY_CHANGE_NAME,
                                    reinterpret_cast<HANDLE>(0x5550), TRUE),
            static_cast<LSTATUS>(ERROR_INVALID_HANDLE));
  // A real handle, but not to an event, is refused with the same status as a made-up one.
  ScopedHandle mutex(CreateMutex(nullptr, FALSE, nullptr));
  EXPECT_EQ(RegNotifyChangeKeyValue(key.Get(), FALSE, REG_NOTIFY_CHANGE_NAME, mutex.Get(), TRUE),
            static_cast<LSTATUS>(ERROR_INVALID_HANDLE));

  ScopedKey noNotify;
  // The key opens without the notify right, so the refusal comes from the registration, not from
  // the open.
  ASSERT_EQ(noNotify.Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Varnel", KEY_QUERY_VALUE), kOk);
  EXPECT_EQ(RegNotifyChangeKeyValue(noNotify.Get(), FALSE, REG_NOTIFY_CHANGE_NAME, ev.Get(), TRUE),
            static_cast<LSTATUS>(ERROR_ACCESS_DENIED));
}

TEST_F(RegistryNotifyTest, PredefinedRootCanBeWatched) {
  event.Reset(CreateEvent(nullptr, TRUE, FALSE, nullptr));
  // No key is opened here: the predefined handle itself carries the registration, with the subtree
  // flag covering the hive.
  ASSERT_EQ(RegNotifyChangeKeyValue(HKEY_CURRENT_USER, TRUE, REG_NOTIFY_CHANGE_LAST_SET,
                                    event.Get(), TRUE),
            kOk);
  // A change in another root must stay unheard. The same write below HKCU then signals, although
  // the key did not exist when the watch began.
  reg.SetDword("HKLM\\SOFTWARE\\Varnel", "Level", 8);
  EXPECT_FALSE(Fired());
  reg.SetDword("HKCU\\Software\\Varnel", "Level", 8);
  EXPECT_TRUE(Fired());
}

}  // namespace
