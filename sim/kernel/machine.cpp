// The kernel of the simulated machine: clock, processes, threads, handles, waits.
#include "sim/kernel/machine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "base/path_name.h"
#include "sim/com/com.h"
#include "sim/devices/storage.h"
#include "sim/files/filesystem.h"
#include "sim/kernel/case_fold.h"
#include "sim/kernel/faults.h"
#include "sim/modules/modules.h"
#include "sim/power/displays.h"
#include "sim/power/power.h"
#include "sim/power/power_schemes.h"
#include "sim/registry/registry.h"
#include "sim/services/services.h"
#include "sim/substitutes/lullstop.h"
#include "sim/ui/ui.h"

namespace sim {

namespace {

thread_local SimThread* tlsThread = nullptr;
std::mutex gCurrentMu;  // orders the machines' construction and destruction
// Read by every layer call, without the lock: a reader holding it would see nothing more.
std::atomic<Machine*> gCurrent{nullptr};

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

[[noreturn]] void Fatal(const char* what) {
  std::fprintf(stderr, "simulated machine: %s\n", what);
  std::abort();
}

}  // namespace

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool IEquals(std::string_view a, std::string_view b) {
  return FoldedEquals(a, b);
}

// ---- Kernel objects -------------------------------------------------------------------------

win::GenericMapping EventObject::Mapping() const {
  return {win::READ_CONTROL | 0x0001, win::READ_CONTROL | win::EVENT_MODIFY_STATE,
          win::READ_CONTROL | win::SYNCHRONIZE, win::EVENT_ALL_ACCESS};
}

win::GenericMapping MutexObject::Mapping() const {
  return {win::READ_CONTROL | 0x0001, win::READ_CONTROL, win::READ_CONTROL | win::SYNCHRONIZE,
          win::MUTEX_ALL_ACCESS};
}

win::GenericMapping TimerObject::Mapping() const {
  return {win::READ_CONTROL | win::TIMER_QUERY_STATE, win::READ_CONTROL | win::TIMER_MODIFY_STATE,
          win::READ_CONTROL | win::SYNCHRONIZE, win::TIMER_ALL_ACCESS};
}

bool MutexObject::Acquire(SimThread* waiter) {
  if (owner == waiter) {
    ++recursion;
    return false;
  }
  owner = waiter;
  recursion = 1;
  if (waiter != nullptr) {
    waiter->owned.push_back(std::static_pointer_cast<MutexObject>(shared_from_this()));
  }
  bool wasAbandoned = abandoned;
  abandoned = false;
  return wasAbandoned;
}

// ---- Tokens -----------------------------------------------------------------------------------

std::vector<std::string> Token::Sids() const {
  std::vector<std::string> sids{user};
  sids.insert(sids.end(), groups.begin(), groups.end());
  return sids;
}

std::string Token::DefaultOwner() const {
  const std::string admins(win::SID_BUILTIN_ADMINISTRATORS);
  if (std::find(groups.begin(), groups.end(), admins) != groups.end()) return admins;
  return user;
}

bool Token::MayOwn(std::string_view sid) const {
  if (sid == user) return true;
  return sid == win::SID_BUILTIN_ADMINISTRATORS &&
         std::find(groups.begin(), groups.end(), std::string(sid)) != groups.end();
}

Token Token::For(Account account) {
  Token t;
  const std::string everyone(win::SID_EVERYONE), users(win::SID_BUILTIN_USERS),
      auth(win::SID_AUTHENTICATED_USERS), admins(win::SID_BUILTIN_ADMINISTRATORS),
      service(win::SID_SERVICE), interactive(win::SID_INTERACTIVE);
  switch (account) {
    case Account::LocalSystem:
      t.user = std::string(win::SID_LOCAL_SYSTEM);
      t.groups = {admins, everyone, auth};
      break;
    case Account::LocalService:
      t.user = std::string(win::SID_LOCAL_SERVICE);
      t.groups = {everyone, users, service, auth};
      break;
    case Account::NetworkService:
      t.user = std::string(win::SID_NETWORK_SERVICE);
      t.groups = {everyone, users, service, auth};
      break;
    case Account::Administrator:
      t.user = std::string(kInteractiveUserSid);
      t.groups = {admins, everyone, users, interactive, auth};
      break;
    case Account::User:
      t.user = std::string(kInteractiveUserSid);
      t.groups = {everyone, users, interactive, auth};
      break;
  }
  return t;
}

// ---- Process --------------------------------------------------------------------------------

std::string Process::Stdout() const {
  std::lock_guard lock(outMu_);
  return stdout_;
}

std::string Process::StdoutSince(std::size_t offset) const {
  std::lock_guard lock(outMu_);
  return offset < stdout_.size() ? stdout_.substr(offset) : std::string();
}

std::size_t Process::StdoutSize() const {
  std::lock_guard lock(outMu_);
  return stdout_.size();
}

void Process::AppendStdout(std::string_view text) {
  std::lock_guard lock(outMu_);
  stdout_.append(text);
}

DWORD Process::ExitCode() const {
  return object ? object->exitCode : win::STILL_ACTIVE;
}

Process& CurrentProcess() {
  SimThread* t = tlsThread;
  if (t == nullptr) Fatal("a Windows call was made outside a simulated process");
  return *t->process;
}

// ---- Machine ----------------------------------------------------------------------------------

Machine::Machine() {
  epochSeconds_ = UnixSeconds(2026, 1, 5, 9, 0, 0);
  environment = {{"SystemRoot", "C:\\Windows"},
                 {"windir", "C:\\Windows"},
                 {"SystemDrive", "C:"},
                 {"ProgramData", "C:\\ProgramData"},
                 {"ProgramFiles", "C:\\Program Files"},
                 {"ProgramFiles(x86)", "C:\\Program Files (x86)"},
                 {"ComSpec", "C:\\Windows\\System32\\cmd.exe"},
                 {"TEMP", "C:\\Windows\\Temp"}};
  faults_ = std::make_unique<Faults>(*this);
  registry_ = std::make_unique<Registry>(*this);
  files_ = std::make_unique<FileSystem>(*this);
  power_ = std::make_unique<Power>(*this);
  displays_ = std::make_unique<Displays>(*this);
  services_ = std::make_unique<ServiceManager>(*this);
  com_ = std::make_unique<Com>(*this);
  modules_ = std::make_unique<Modules>(*this);
  ui_ = std::make_unique<Ui>(*this);
  InstallStandardPrograms(*this);
  Area<PowerSchemes>().InstallLibrary();
  // The disks and drives answer their devices from the start: the default laptop's C: drive.
  Area<Storage>();
  std::lock_guard lock(gCurrentMu);
  previous_ = gCurrent;
  gCurrent = this;
}

Machine::~Machine() {
  UseRealTime(false);
  for (auto& p : Processes()) {
    if (!p->exited) EndProcess(p, 1);
  }
  ReapFinishedThreads();
  for (auto& [raw, t] : threads_) {
    if (t->host.joinable() && t->host.get_id() != std::this_thread::get_id()) t->host.join();
  }
  while (!areas_.empty()) {  // newest first
    const std::size_t slot = areas_.back().first;
    areaBySlot_[slot] = nullptr;
    if (slot < areaMade_.size()) areaMade_[slot].store(nullptr, std::memory_order_release);
    areas_.pop_back();
  }
  ui_.reset();
  modules_.reset();
  com_.reset();
  services_.reset();
  displays_.reset();
  power_.reset();
  files_.reset();
  registry_.reset();
  faults_.reset();
  std::lock_guard lock(gCurrentMu);
  if (gCurrent == this) gCurrent = previous_;
}

Machine& Machine::Current() {
  Machine* m = CurrentOrNull();
  if (m == nullptr) Fatal("no simulated machine exists");
  return *m;
}

Machine* Machine::CurrentOrNull() {
  return gCurrent;
}

SimThread* Machine::CurrentThread() {
  return tlsThread;
}

// ---- Clock ------------------------------------------------------------------------------------

Ticks Machine::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

win::SYSTEMTIME Machine::LocalTime() const {
  Ticks now = Now();
  return CivilTime(epochSeconds_ + now / kTicksPerSecond,
                   static_cast<unsigned>((now / kTicksPerMs) % 1000));
}

win::SYSTEMTIME Machine::SystemTime() const {
  Ticks now = Now();
  return CivilTime(epochSeconds_ - std::int64_t{utcOffsetMinutes_} * 60 + now / kTicksPerSecond,
                   static_cast<unsigned>((now / kTicksPerMs) % 1000));
}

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
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
  win::SYSTEMTIME st;
  st.wYear = static_cast<win::WORD>(y);
  st.wMonth = static_cast<win::WORD>(m);
  st.wDay = static_cast<win::WORD>(d);
  st.wDayOfWeek = static_cast<win::WORD>((((days % 7) + 11) % 7));  // 1970-01-01: a Thursday
  st.wHour = static_cast<win::WORD>(secs / 3600);
  st.wMinute = static_cast<win::WORD>((secs / 60) % 60);
  st.wSecond = static_cast<win::WORD>(secs % 60);
  st.wMilliseconds = static_cast<win::WORD>(milliseconds);
  return st;
}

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

void Machine::SettleLocked(std::unique_lock<std::mutex>& lock, const SimThread* self) {
  // Letting the others run is a yield too: what waits for this thread to block goes now.
  if (self != nullptr && self == tlsThread && !tlsThread->blockHooks.empty()) {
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

void Machine::RunnableDroppedLocked() {
  if (runnable_ > 1) return;
  cv_.notify_all();
  if (runnable_ == 0) {
    for (SimThread* t : idleForeground_) t->wake.notify_one();
  }
}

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

void Machine::FireDueLocked() {
  for (;;) {
    bool fired = false;
    std::vector<std::shared_ptr<TimerObject>> due;
    for (auto it = timers_.begin(); it != timers_.end();) {
      auto t = it->lock();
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
      t->signaled = true;
      SignalLocked(*t);
      fired = true;
    }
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
    if (done()) return true;
    std::optional<Ticks> next;
    {
      auto lock = Lock();
      next = NextDeadlineLocked();
    }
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
    clockThread_ = std::thread([this] { RealTimeLoop(); });
  } else {
    {
      auto lock = Lock();
      stopClock_ = true;
      realTime_ = false;
    }
    cv_.notify_all();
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
    auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - start);
    Ticks target = base + elapsed.count() * 10;
    auto lock = Lock();
    if (target > now_) now_ = target;
    FireDueLocked();
  }
}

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

// ---- Handles and names ----------------------------------------------------------------------

HANDLE Machine::AddHandleLocked(Process& process, std::shared_ptr<KObject> object, DWORD granted) {
  std::uintptr_t value = process.nextHandle;
  process.nextHandle += 4;
  process.handles[value] = HandleEntry{std::move(object), granted};
  return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<KObject> Machine::LookupLocked(Process& process, HANDLE handle,
                                               DWORD& granted) const {
  auto value = reinterpret_cast<std::uintptr_t>(handle);
  if (handle == reinterpret_cast<HANDLE>(~std::uintptr_t{0})) {  // the current process
    granted = 0x1FFFFF;
    return process.object;
  }
  if (handle == reinterpret_cast<HANDLE>(~std::uintptr_t{0} - 1)) {  // the current thread
    granted = 0x1FFFFF;
    return tlsThread ? tlsThread->object : nullptr;
  }
  auto it = process.handles.find(value);
  if (it == process.handles.end()) return nullptr;
  granted = it->second.granted;
  return it->second.object;
}

bool Machine::CloseHandleLocked(Process& process, HANDLE handle,
                                std::shared_ptr<KObject>& released) {
  auto it = process.handles.find(reinterpret_cast<std::uintptr_t>(handle));
  if (it == process.handles.end()) return false;
  released = std::move(it->second.object);
  process.handles.erase(it);
  return true;
}

std::string Machine::FullObjectName(const std::string& name, DWORD sessionId) const {
  constexpr std::string_view kGlobal = "Global\\";
  constexpr std::string_view kLocal = "Local\\";
  if (name.compare(0, kGlobal.size(), kGlobal) == 0)
    return "Global\\" + name.substr(kGlobal.size());
  std::string rest =
      name.compare(0, kLocal.size(), kLocal) == 0 ? name.substr(kLocal.size()) : name;
  // Session 0's local namespace is the global one.
  if (sessionId == 0) return "Global\\" + rest;
  return "Session\\" + std::to_string(sessionId) + "\\" + rest;
}

std::shared_ptr<KObject> Machine::FindNamedLocked(const std::string& fullName) {
  auto it = named_.find(fullName);
  if (it == named_.end()) return nullptr;
  auto obj = it->second.lock();
  if (!obj) named_.erase(it);
  return obj;
}

void Machine::AddNamedLocked(const std::string& fullName, const std::shared_ptr<KObject>& object) {
  object->name = fullName;
  named_[fullName] = object;
}

// ---- Threads ----------------------------------------------------------------------------------

SimThread* Machine::BindHostThread(const std::shared_ptr<Process>& process, bool foreground) {
  auto t = std::make_unique<SimThread>();
  SimThread* raw = t.get();
  auto lock = Lock();
  raw->id = nextId_ += 4;
  raw->process = process;
  raw->foreground = foreground;
  raw->object = std::make_shared<ThreadObject>();
  raw->object->id = raw->id;
  raw->object->thread = raw;
  raw->saved = tlsThread;
  process->threads.push_back(raw);
  ++runnable_;
  threads_.emplace(raw, std::move(t));
  tlsThread = raw;
  return raw;
}

void Machine::UnbindHostThread(SimThread* thread) {
  std::unique_ptr<SimThread> gone;
  auto lock = Lock();
  ThreadEndedLocked(thread, 0);
  tlsThread = thread->saved;
  if (auto it = threads_.find(thread); it != threads_.end()) {
    gone = std::move(it->second);
    threads_.erase(it);
  }
}

void Machine::ThreadEndedLocked(SimThread* thread, DWORD exitCode) {
  if (thread->object->ended) return;
  auto hooks = std::move(thread->exitHooks);
  thread->exitHooks.clear();
  for (auto& hook : thread->blockHooks) hooks.push_back(std::move(hook));
  thread->blockHooks.clear();
  for (auto& hook : hooks) hook();
  for (auto& weak : thread->owned) {
    if (auto m = weak.lock(); m && m->owner == thread) {
      m->owner = nullptr;
      m->recursion = 0;
      m->abandoned = true;
      SignalLocked(*m);
    }
  }
  thread->owned.clear();
  thread->object->ended = true;
  thread->object->exitCode = exitCode;
  thread->object->thread = nullptr;
  SignalLocked(*thread->object);
  auto& ts = thread->process->threads;
  ts.erase(std::remove(ts.begin(), ts.end(), thread), ts.end());
  if (!thread->blocked) --runnable_;
  thread->blocked = false;
  RunnableDroppedLocked();
  cv_.notify_all();  // EndProcess waits for its victims to end
}

void Machine::ReapFinishedThreads() {
  std::vector<std::unique_ptr<SimThread>> done;
  {
    auto lock = Lock();
    for (SimThread* t : finished_) {
      auto it = threads_.find(t);
      if (it == threads_.end()) continue;
      done.push_back(std::move(it->second));
      threads_.erase(it);
    }
    finished_.clear();
  }
  for (auto& t : done) {
    if (t->host.joinable()) t->host.join();
  }
}

std::shared_ptr<ThreadObject> Machine::StartThread(const std::shared_ptr<Process>& process,
                                                   std::function<DWORD()> body, bool suspended) {
  ReapFinishedThreads();
  auto t = std::make_unique<SimThread>();
  SimThread* raw = t.get();
  auto lock = Lock();
  raw->id = nextId_ += 4;
  raw->process = process;
  raw->object = std::make_shared<ThreadObject>();
  raw->object->id = raw->id;
  raw->object->thread = raw;
  raw->suspended = suspended;
  raw->blocked = suspended;
  // A thread made by a process that is ending ends at its first wait, like the others.
  raw->terminating = process->ending || process->exited;
  if (!suspended) ++runnable_;
  process->threads.push_back(raw);
  threads_.emplace(raw, std::move(t));
  auto object = raw->object;
  raw->host = std::thread([this, raw, body = std::move(body)]() mutable {
    tlsThread = raw;
    DWORD code = 0;
    bool run = true;
    {
      auto l = Lock();
      raw->wake.wait(l, [&] { return !raw->suspended || raw->terminating; });
      run = !raw->terminating;
    }
    if (run) {
      try {
        code = body();
      } catch (const ThreadTerminated&) {
        code = 1;
      }
    }
    // What the body holds goes now, while the thread is still the process's: joining a
    // finished thread then runs no code of the program.
    body = nullptr;
    auto l = Lock();
    if (raw->suspended) {  // ended before it ever ran
      raw->suspended = false;
    }
    ThreadEndedLocked(raw, code);
    tlsThread = nullptr;
    finished_.push_back(raw);
  });
  return object;
}

void Machine::ResumeThreadLocked(ThreadObject& thread) {
  SimThread* t = thread.thread;
  if (t == nullptr || !t->suspended) return;
  t->suspended = false;
  t->blocked = false;
  ++runnable_;
  t->wake.notify_one();
}

// ---- Processes --------------------------------------------------------------------------------

void Machine::RegisterProgram(const std::string& imageFileName, ProgramEntry entry) {
  auto lock = Lock();
  programs_[FoldName(imageFileName)] = std::move(entry);
}

const ProgramEntry* Machine::FindProgram(const std::string& imagePath) const {
  std::string path = imagePath;
  if (path.size() >= 2 && path.front() == '"') path = path.substr(1, path.find('"', 1) - 1);
  const std::string file = FoldName(base::FileNameOf(path));
  auto lock = Lock();
  auto it = programs_.find(file);
  return it == programs_.end() ? nullptr : &it->second;
}

std::shared_ptr<Process> Machine::NewProcess(const ProcessSpec& startInfo) {
  auto p = std::make_shared<Process>();
  p->startInfo = startInfo;
  p->token = Token::For(startInfo.account);
  p->tokenSids = p->token.Sids();
  p->commandLine =
      startInfo.commandLine.empty() ? "\"" + startInfo.imagePath + "\"" : startInfo.commandLine;
  p->object = std::make_shared<ProcessObject>();
  p->object->process = p;
  auto lock = Lock();
  p->id = nextId_ += 4;
  p->environment = environment;
  // The processor a process is built for, and on 64-bit Windows both program folders. WOW64
  // tells a 32-bit process there what the machine really is and gives it the 32-bit program
  // folder as its own.
  const bool os64 = os.architecture != win::PROCESSOR_ARCHITECTURE_INTEL;
  const char* native = os.architecture == win::PROCESSOR_ARCHITECTURE_ARM64 ? "ARM64" : "AMD64";
  p->environment["PROCESSOR_ARCHITECTURE"] = !os64 || startInfo.is32Bit ? "x86" : native;
  if (os64) {
    if (auto it = environment.find("ProgramFiles"); it != environment.end()) {
      p->environment["ProgramW6432"] = it->second;
    }
    if (startInfo.is32Bit) {
      p->environment["PROCESSOR_ARCHITEW6432"] = native;
      if (auto it = environment.find("ProgramFiles(x86)"); it != environment.end()) {
        p->environment["ProgramFiles"] = it->second;
      }
    }
  }
  for (const auto& [k, v] : startInfo.environment) p->environment[k] = v;
  processes_.push_back(p);
  launches_.Push(Launch(startInfo.imagePath, p->commandLine));
  return p;
}

std::shared_ptr<Process> Machine::StartProcess(const ProcessSpec& startInfo, ProgramEntry entry) {
  auto p = NewProcess(startInfo);
  StartThread(
      p,
      [this, p, entry = std::move(entry)]() -> DWORD {
        DWORD code = 1;
        try {
          code = entry();
        } catch (const ThreadTerminated&) {
          return 1;
        }
        EndProcess(p, code);
        return code;
      },
      false);
  return p;
}

DWORD Machine::RunProcess(const ProcessSpec& startInfo, const ProgramEntry& entry,
                          std::shared_ptr<Process>* started) {
  auto p = NewProcess(startInfo);
  if (started != nullptr) *started = p;
  SimThread* t = BindHostThread(p, true);
  DWORD code = kStuckExitCode;
  try {
    code = entry();
  } catch (const ThreadTerminated&) {
    // Ended from outside, or while it waited for what nothing could bring
    // (EndStuckForegroundRuns).
  }
  EndProcess(p, code);  // a process someone else ended keeps the exit code it was given
  UnbindHostThread(t);
  auto lock = Lock();
  return p->object->exitCode;
}

void Machine::EndStuckForegroundRuns(bool on) {
  auto lock = Lock();
  endStuckForeground_ = on;
}

void Machine::EndProcess(const std::shared_ptr<Process>& process, DWORD exitCode) {
  SimThread* self = tlsThread;
  {
    auto lock = Lock();
    if (process->exited || process->ending) return;
    process->ending = true;
    // Threads with a host of their own are waited for; a bound host thread ends with its scope.
    std::vector<std::shared_ptr<ThreadObject>> victims;
    for (SimThread* t : process->threads) {
      if (t == self) continue;
      t->terminating = true;
      if (t->suspended) ResumeThreadLocked(*t->object);
      if (t->blocked && t->wait != nullptr) {
        t->wait->terminated = true;
        CompleteLocked(*t->wait, win::WAIT_FAILED);
      }
      t->wake.notify_one();
      if (t->host.joinable()) victims.push_back(t->object);
    }
    cv_.wait(lock, [&] {
      return std::all_of(victims.begin(), victims.end(), [](const auto& o) { return o->ended; });
    });
  }
  SimThread* temp = nullptr;
  if (self == nullptr || self->process != process) temp = BindHostThread(process, true);
  for (;;) {
    std::shared_ptr<void> last;
    {
      std::lock_guard lock(process->singletonMu);
      if (process->singletons.empty()) break;
      last = std::move(process->singletons.back().second);
      process->singletons.pop_back();
    }
    last.reset();
  }
  if (temp != nullptr) UnbindHostThread(temp);
  std::map<std::uintptr_t, HandleEntry> handles;
  std::vector<std::shared_ptr<Process>> forgotten;  // released outside the kernel lock
  {
    auto lock = Lock();
    handles.swap(process->handles);
    process->exited = true;
    process->object->ended = true;
    process->object->exitCode = exitCode;
    SignalLocked(*process->object);
    cv_.notify_all();
    // Ended processes beyond the most recent ones are forgotten (their objects live on in the
    // handles that still refer to them).
    std::size_t ended = 0;
    for (const auto& p : processes_) ended += p->exited ? 1 : 0;
    for (auto it = processes_.begin(); ended > kEndedProcessesKept && it != processes_.end();) {
      if ((*it)->exited) {
        forgotten.push_back(std::move(*it));
        it = processes_.erase(it);
        --ended;
      } else {
        ++it;
      }
    }
  }
}

std::size_t Machine::ThreadCount() const {
  auto lock = Lock();
  return threads_.size();
}

std::vector<std::shared_ptr<Process>> Machine::Processes() const {
  auto lock = Lock();
  return processes_;
}

std::shared_ptr<Process> Machine::FindProcess(DWORD id) const {
  auto lock = Lock();
  for (const auto& p : processes_) {
    if (p->id == id) return p;
  }
  return nullptr;
}

std::vector<Machine::Launch> Machine::Launches() const {
  auto lock = Lock();
  return launches_.All();
}

std::vector<Machine::Launch> Machine::LaunchesSince(std::uint64_t& cursor) const {
  auto lock = Lock();
  return launches_.Since(cursor);
}

std::uint64_t Machine::LaunchCount() const {
  auto lock = Lock();
  return launches_.End();
}

std::vector<NamedEventChange> Machine::NamedEventChanges() const {
  auto lock = Lock();
  return eventChanges_.All();
}

std::vector<NamedEventChange> Machine::NamedEventChangesSince(std::uint64_t& cursor) const {
  auto lock = Lock();
  return eventChanges_.Since(cursor);
}

std::optional<bool> Machine::NamedEventSignaled(const std::string& fullName) {
  auto lock = Lock();
  auto obj = FindNamedLocked(fullName);
  if (!obj || obj->kind() != KObject::Kind::Event) return std::nullopt;
  return static_cast<EventObject&>(*obj).signaled;
}

void Machine::RecordNamedEventLocked(const KObject& event, const char* action) {
  if (event.name.empty()) return;
  SimThread* t = tlsThread;
  eventChanges_.Push(NamedEventChange{now_, event.name, action, t != nullptr ? t->process->id : 0});
}

// ---- Scopes -----------------------------------------------------------------------------------

ProcessScope::ProcessScope(Machine& machine, ProcessSpec startInfo) : machine_(machine) {
  if (startInfo.imagePath.empty()) startInfo.imagePath = "C:\\Windows\\System32\\test.exe";
  process_ = machine_.NewProcess(startInfo);
  thread_ = machine_.BindHostThread(process_, true);
}

ProcessScope::~ProcessScope() {
  machine_.EndProcess(process_, exitCode);
  machine_.UnbindHostThread(thread_);
}

}  // namespace sim
