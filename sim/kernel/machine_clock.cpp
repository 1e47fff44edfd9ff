// The simulated machine's clock: virtual time and the calendar, settling, advancing time and
// the clock thread that follows the wall clock.
#include "sim/kernel/machine.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/kernel/machine_impl.h"

namespace sim {

using kernel_internal::Fatal;
using kernel_internal::tlsThread;

namespace {

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so a leap day falls at the end of its year and January and
  // February belong to the year before. 1970-01-01 becomes y 1969, era 4, yoe 369, doy 306 and doe
  // 135080, which the last line brings to 0.
  y -= m <= 2;
  // Division truncates towards zero; taking off 399 first rounds negative years down, which keeps
  // yoe within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

// ---- Clock ------------------------------------------------------------------------------------

Ticks Machine::Now() const {
  // Takes mu_ itself, so code that already holds the lock must read now_ directly.
  std::lock_guard lock(mu_);
  return now_;
}

win::SYSTEMTIME Machine::LocalTime() const {
  // One reading serves both the seconds and the milliseconds, so they can't come from different
  // moments.
  Ticks now = Now();
  return CivilTime(epochSeconds_ + now / kTicksPerSecond,
                   static_cast<unsigned>((now / kTicksPerMs) % 1000));
}

win::SYSTEMTIME Machine::SystemTime() const {
  Ticks now = Now();
  // epochSeconds_ is local civil time at tick 0, so UTC takes the offset off: with an offset of 60
  // minutes it is 3600 seconds earlier.
  return CivilTime(epochSeconds_ - std::int64_t{utcOffsetMinutes_} * 60 + now / kTicksPerSecond,
                   static_cast<unsigned>((now / kTicksPerMs) % 1000));
}

// Ticks are 100 ns, the unit of a FILETIME, so `when` is added unscaled to the UTC start counted
// from 1601.
std::uint64_t Machine::FileTimeAt(Ticks when) const {
  constexpr std::int64_t kSecondsFrom1601To1970 = 11644473600;
  const std::int64_t seconds =
      epochSeconds_ - std::int64_t{utcOffsetMinutes_} * 60 + kSecondsFrom1601To1970;
  return static_cast<std::uint64_t>(seconds * kTicksPerSecond + when);
}

std::int64_t UnixSeconds(std::int64_t year, unsigned month, unsigned day, unsigned hour,
                         unsigned minute, unsigned second) {
  return DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

win::SYSTEMTIME CivilTime(std::int64_t unixSeconds, unsigned milliseconds) {
  std::int64_t days = unixSeconds / 86400;
  std::int64_t secs = unixSeconds % 86400;
  // The remainder takes the sign of the dividend: -1 gives day 0 and second -1, corrected here to
  // day -1 and second 86399, which is 1969-12-31 23:59:59.
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  // The inverse of DaysFromCivil: days from 0000-03-01, split into eras of 400 years.
  std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp counts months from March as 0. A doy of 306 gives mp 10, hence d 1 and m 1, and the year
  // moves on by one below.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
  win::SYSTEMTIME st;
  st.wYear = static_cast<win::WORD>(y);
  st.wMonth = static_cast<win::WORD>(m);
  st.wDay = static_cast<win::WORD>(d);
  // Adding 11 keeps the sum positive for days before 1970: day -1 gives 10 % 7 = 3, a Wednesday.
  st.wDayOfWeek = static_cast<win::WORD>((((days % 7) + 11) % 7));  // 1970-01-01: a Thursday
  st.wHour = static_cast<win::WORD>(secs / 3600);
  st.wMinute = static_cast<win::WORD>((secs / 60) % 60);
  st.wSecond = static_cast<win::WORD>(secs % 60);
  st.wMilliseconds = static_cast<win::WORD>(milliseconds);
  return st;
}

// The environment is read on the first call only. Text that is no positive number leaves the
// default of 30 seconds.
std::chrono::seconds Machine::StallLimit() {
  static const std::chrono::seconds limit = [] {
    if (const char* text = std::getenv("QUIVEL_STALL_LIMIT_S")) {
      const long seconds = std::strtol(text, nullptr, 10);
      if (seconds > 0) return std::chrono::seconds(seconds);
    }
    return std::chrono::seconds(30);
  }();
  return limit;
}

std::string Machine::RunnableThreadsLocked(const SimThread* self) const {
  std::vector<const SimThread*> running;  // in the order they started
  for (const auto& [raw, t] : threads_) {
    if (t.get() == self || t->object->ended || t->blocked || t->suspended) continue;
    running.push_back(t.get());
  }
  // threads_ is keyed by pointer and its order means nothing; ids come from a rising counter.
  std::sort(running.begin(), running.end(),
            [](const SimThread* a, const SimThread* b) { return a->id < b->id; });
  std::string names;
  for (const SimThread* t : running) {
    if (!names.empty()) names += ", ";
    names += "thread " + std::to_string(t->id) + " of " +
             (t->process ? t->process->startInfo.imagePath + " (process " +
                               std::to_string(t->process->id) + ")"
                         : std::string("no process"));
  }
  return names.empty() ? "none" : names;
}

// Waits until no thread but the caller can run. The lock is released during the wait, so kernel
// state may have changed on return.
void Machine::SettleLocked(std::unique_lock<std::mutex>& lock, const SimThread* self) {
  // Letting the others run is a yield too: what waits for this thread to block goes now.
  if (self != nullptr && self == tlsThread && !tlsThread->blockHooks.empty()) {
    // The list is emptied before the hooks run, so a hook may register another one. They run with
    // the kernel lock held and must not take it.
    auto hooks = std::move(tlsThread->blockHooks);
    tlsThread->blockHooks.clear();
    for (auto& hook : hooks) hook();
  }
  // A thread that never blocks would keep the caller here for good; give up loudly instead,
  // naming the threads still running.
  if (cv_.wait_for(lock, StallLimit(),
                   [&] { return runnable_ <= ((self != nullptr && !self->blocked) ? 1 : 0); })) {
    return;
  }
  Fatal(("the machine did not settle within " + std::to_string(StallLimit().count()) +
         " s of real time; threads that never blocked: " + RunnableThreadsLocked(self))
            .c_str());
}

void Machine::Settle() {
  auto lock = Lock();
  SettleLocked(lock, tlsThread);
}

// Call after lowering runnable_. Above 1 no settling caller can be satisfied; at 0 the foreground
// threads waiting in BlockLocked are woken too, since one of them has to move the clock.
void Machine::RunnableDroppedLocked() {
  if (runnable_ > 1) return;
  cv_.notify_all();
  if (runnable_ == 0) {
    for (SimThread* t : idleForeground_) t->wake.notify_one();
  }
}

// The result may lie at or before now_, so callers must not set the clock back to it.
std::optional<Ticks> Machine::NextDeadlineLocked() const {
  std::optional<Ticks> next;
  auto consider = [&](Ticks t) {
    if (!next || t < *next) next = t;
  };
  for (const auto& weak : timers_) {
    if (auto t = weak.lock(); t && t->dueAt) consider(*t->dueAt);
  }
  for (const WaitBlock* w : timedWaits_) {
    if (!w->done && w->deadline) consider(*w->deadline);
  }
  return next;
}

// Passes repeat until nothing fires, so a periodic timer catches up one period a pass: due at 100
// with period 50 and now_ at 210, it fires for 100, 150 and 200 and is left due at 250.
void Machine::FireDueLocked() {
  for (;;) {
    bool fired = false;
    std::vector<std::shared_ptr<TimerObject>> due;
    for (auto it = timers_.begin(); it != timers_.end();) {
      auto t = it->lock();
      // Dead and disarmed timers leave the list here; ArmTimerLocked puts a timer back when it is
      // armed again.
      if (!t || !t->dueAt) {
        it = timers_.erase(it);
        continue;
      }
      if (*t->dueAt <= now_) due.push_back(t);
      ++it;
    }
    // Sorting takes a buffer from the heap even for one element; there is mostly none or one.
    if (due.size() > 1) {
      std::stable_sort(due.begin(), due.end(),
                       [](const auto& a, const auto& b) { return *a->dueAt < *b->dueAt; });
    }
    for (auto& t : due) {
      if (t->period > 0) {
        *t->dueAt += t->period;
      } else {
        t->dueAt.reset();
      }
      // Timers signal before timeouts are gathered, so a wait whose timer and deadline fall on the
      // same tick is satisfied rather than timed out.
      t->signaled = true;
      SignalLocked(*t);
      fired = true;
    }
    // Gathered first because CompleteLocked erases from timedWaits_.
    std::vector<WaitBlock*> expired;
    for (WaitBlock* w : timedWaits_) {
      if (!w->done && w->deadline && *w->deadline <= now_) expired.push_back(w);
    }
    if (expired.size() > 1) {
      std::stable_sort(expired.begin(), expired.end(), [](const WaitBlock* a, const WaitBlock* b) {
        return *a->deadline < *b->deadline;
      });
    }
    for (WaitBlock* w : expired) {
      if (!w->done) {
        CompleteLocked(*w, win::WAIT_TIMEOUT);
        fired = true;
      }
    }
    if (!fired) break;
  }
}

// Goes from deadline to deadline and settles at each, so woken threads run at their own time and
// may set new deadlines. A thread sleeping 30 ticks over and over wakes at 30, 60 and 90 on the
// way to 100.
void Machine::AdvanceTo(Ticks when) {
  auto lock = Lock();
  SimThread* self = tlsThread;
  for (;;) {
    SettleLocked(lock, self);
    auto next = NextDeadlineLocked();
    if (!next || *next > when) break;
    if (*next > now_) now_ = *next;
    FireDueLocked();
  }
  if (now_ < when) now_ = when;
  FireDueLocked();
  SettleLocked(lock, self);
}

void Machine::Advance(Ticks span) {
  AdvanceTo(Now() + span);
}

bool Machine::RunUntil(const std::function<bool()>& done, Ticks limit) {
  const Ticks end = Now() + limit;
  for (;;) {
    Settle();
    // Called without the kernel lock, so the condition may use the machine's locking methods.
    if (done()) return true;
    std::optional<Ticks> next;
    {
      auto lock = Lock();
      next = NextDeadlineLocked();
    }
    // No deadline is left within the limit, so the rest of the span passes in one step and the
    // condition gets a last check.
    if (!next || *next > end) {
      AdvanceTo(end);
      return done();
    }
    AdvanceTo(std::max(*next, Now()));
  }
}

void Machine::UseRealTime(bool on) {
  if (on == realTime_) return;
  if (on) {
    {
      auto lock = Lock();
      realTime_ = true;
      stopClock_ = false;
    }
    // Started after the flags are set, or the loop could see an old stopClock_ and return at once.
    clockThread_ = std::thread([this] { RealTimeLoop(); });
  } else {
    {
      auto lock = Lock();
      stopClock_ = true;
      realTime_ = false;
    }
    cv_.notify_all();
    // Joined with the lock released, because RealTimeLoop needs it to see stopClock_.
    if (clockThread_.joinable()) clockThread_.join();
  }
}

void Machine::RealTimeLoop() {
  const auto start = std::chrono::steady_clock::now();
  const Ticks base = Now();
  for (;;) {
    {
      auto lock = Lock();
      cv_.wait_for(lock, std::chrono::milliseconds(5), [&] { return stopClock_; });
      if (stopClock_) return;
    }
    // Measured from the start rather than added up per round, so late wake-ups don't accumulate.
    auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - start);
    Ticks target = base + elapsed.count() * 10;
    auto lock = Lock();
    // AdvanceTo may have put the clock ahead of the wall clock; it then stands until the wall
    // clock catches up.
    if (target > now_) now_ = target;
    FireDueLocked();
  }
}

}  // namespace sim
