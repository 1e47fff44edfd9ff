// Kernel waits of the simulated machine: satisfying a wait, completing it, blocking a thread in
// it (and moving the clock when nothing else can run), signalling objects and arming timers.
#include "sim/kernel/machine.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>

#include "sim/kernel/machine_impl.h"

namespace sim {

using kernel_internal::Fatal;
using kernel_internal::tlsThread;

// ---- Waits ------------------------------------------------------------------------------------

static std::optional<DWORD> TrySatisfy(WaitBlock& wait) {
  if (wait.objects.empty()) return std::nullopt;
  if (wait.waitAll) {
    for (auto& o : wait.objects) {
      if (!o->IsSignaled(wait.thread)) return std::nullopt;
    }
    bool abandoned = false;
    for (auto& o : wait.objects) abandoned = o->Acquire(wait.thread) || abandoned;
    return abandoned ? win::WAIT_ABANDONED_0 : win::WAIT_OBJECT_0;
  }
  for (std::size_t i = 0; i < wait.objects.size(); ++i) {
    if (wait.objects[i]->IsSignaled(wait.thread)) {
      bool abandoned = wait.objects[i]->Acquire(wait.thread);
      return (abandoned ? win::WAIT_ABANDONED_0 : win::WAIT_OBJECT_0) + static_cast<DWORD>(i);
    }
  }
  return std::nullopt;
}

bool Machine::TrySatisfyLocked(WaitBlock& wait) {
  auto r = TrySatisfy(wait);
  if (!r) return false;
  CompleteLocked(wait, *r);
  return true;
}

void Machine::CompleteLocked(WaitBlock& wait, DWORD result) {
  wait.done = true;
  wait.result = result;
  for (auto& o : wait.objects) {
    auto& ws = o->waiters;
    ws.erase(std::remove(ws.begin(), ws.end(), &wait), ws.end());
  }
  timedWaits_.erase(&wait);
  if (wait.thread != nullptr) {
    if (wait.thread->blocked) {
      wait.thread->blocked = false;
      ++runnable_;
    }
    wait.thread->wake.notify_one();
  }
}

void Machine::SignalLocked(KObject& object) {
  // A satisfied wait leaves the list, so the waiters are gone through on a copy; a single one,
  // the usual case, needs none.
  if (object.waiters.size() == 1) {
    WaitBlock* w = object.waiters.front();
    if (!w->done) TrySatisfyLocked(*w);
    return;
  }
  auto waiters = object.waiters;
  for (WaitBlock* w : waiters) {
    if (!w->done) TrySatisfyLocked(*w);
  }
}

DWORD Machine::BlockLocked(std::unique_lock<std::mutex>& lock, WaitBlock& wait) {
  SimThread* self = tlsThread;
  if (self == nullptr) Fatal("a blocking Windows call was made outside a simulated thread");
  if (self->terminating) {
    if (std::uncaught_exceptions() > 0) return win::WAIT_FAILED;
    throw ThreadTerminated{};
  }
  wait.thread = self;
  if (auto r = TrySatisfy(wait)) return *r;
  if (wait.deadline && *wait.deadline <= now_) return win::WAIT_TIMEOUT;
  if (!self->blockHooks.empty()) {
    auto hooks = std::move(self->blockHooks);
    self->blockHooks.clear();
    for (auto& hook : hooks) hook();
  }
  for (auto& o : wait.objects) o->waiters.push_back(&wait);
  if (wait.deadline) timedWaits_.insert(&wait);
  self->blocked = true;
  self->wait = &wait;
  if (self->foreground) idleForeground_.insert(self);
  --runnable_;
  RunnableDroppedLocked();
  while (!wait.done) {
    if (self->foreground && !realTime_ && runnable_ == 0) {
      if (auto next = NextDeadlineLocked()) {
        if (*next > now_) now_ = *next;
        FireDueLocked();
        continue;
      }
      if (endStuckForeground_ && self->process != nullptr) {
        // Nothing in the machine can end this wait, and nothing outside it will act.
        self->process->endedStuck = true;
        self->terminating = true;
        wait.terminated = true;
        CompleteLocked(wait, win::WAIT_FAILED);
        continue;
      }
    }
    self->wake.wait(lock);
    ++self->process->wakeUps;
  }
  if (self->foreground) idleForeground_.erase(self);
  self->wait = nullptr;
  if (wait.terminated) {
    if (std::uncaught_exceptions() > 0) return win::WAIT_FAILED;
    throw ThreadTerminated{};
  }
  return wait.result;
}

void Machine::ArmTimerLocked(const std::shared_ptr<TimerObject>& timer) {
  // The same object has the same owner: compared without taking a reference to each timer.
  const bool known = std::any_of(timers_.begin(), timers_.end(), [&](const auto& w) {
    return !w.owner_before(timer) && !timer.owner_before(w);
  });
  if (!known) timers_.push_back(timer);
  FireDueLocked();
}

}  // namespace sim
