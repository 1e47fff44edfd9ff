// The simulated laptop: one world behind the win/ layer. It owns the clock, the kernel objects,
// the processes and their threads, and every hardware and software area (registry, services,
// power, displays, files, ...). Tests and tools drive and observe it through this header and
// the area headers; system code never includes anything from sim/.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <typeindex>
#include <vector>

#include "sim/kernel/history.h"
#include "win/process.h"
#include "win/security.h"
#include "win/sync.h"
#include "win/types.h"

namespace sim {

using win::BOOL;
using win::DWORD;
using win::HANDLE;

// Virtual time in 100-nanosecond units since the machine started.
using Ticks = std::int64_t;
inline constexpr Ticks kTicksPerMs = 10'000;
inline constexpr Ticks kTicksPerSecond = 10'000'000;
inline constexpr Ticks Ms(std::int64_t ms) {
  return ms * kTicksPerMs;
}
inline constexpr Ticks Seconds(std::int64_t s) {
  return s * kTicksPerSecond;
}
inline constexpr Ticks Minutes(std::int64_t m) {
  return m * 60 * kTicksPerSecond;
}

class Machine;
struct Process;
struct SimThread;
struct WaitBlock;

class Registry;
class ServiceManager;
class Power;
class Displays;
class FileSystem;
class Com;
class Modules;
class Ui;
class Faults;

// Anything a handle can refer to. Waitable kinds override IsSignaled/Acquire.
class KObject : public std::enable_shared_from_this<KObject> {
 public:
  enum class Kind { Event, Mutex, Timer, Thread, Process, File, Service, Notify, Other };
  explicit KObject(Kind kind) : kind_(kind) {}
  virtual ~KObject() = default;
  KObject(const KObject&) = delete;
  KObject& operator=(const KObject&) = delete;

  Kind kind() const { return kind_; }
  // Called with the kernel lock held.
  virtual bool IsSignaled(const SimThread* /*waiter*/) const { return false; }
  // Takes the signal for a satisfied waiter (auto reset, mutex ownership). Returns true when the
  // object was abandoned (a mutex whose owner ended).
  virtual bool Acquire(SimThread* /*waiter*/) { return false; }
  // The generic mapping of this kind of object's rights.
  virtual win::GenericMapping Mapping() const { return {}; }

  std::string name;  // full name in the object namespace; empty when unnamed
  win::SecurityDescriptor security;
  std::vector<WaitBlock*> waiters;  // guarded by the kernel lock

 private:
  Kind kind_;
};

class EventObject : public KObject {
 public:
  EventObject(bool manual, bool initiallySignaled)
      : KObject(Kind::Event), manualReset(manual), signaled(initiallySignaled) {}
  bool IsSignaled(const SimThread*) const override { return signaled; }
  bool Acquire(SimThread*) override {
    if (!manualReset) signaled = false;
    return false;
  }
  win::GenericMapping Mapping() const override;
  bool manualReset;
  bool signaled;
};

class MutexObject : public KObject {
 public:
  MutexObject() : KObject(Kind::Mutex) {}
  bool IsSignaled(const SimThread* waiter) const override {
    return owner == nullptr || owner == waiter;
  }
  bool Acquire(SimThread* waiter) override;
  win::GenericMapping Mapping() const override;
  SimThread* owner = nullptr;
  int recursion = 0;
  bool abandoned = false;
};

class TimerObject : public KObject {
 public:
  explicit TimerObject(bool manual) : KObject(Kind::Timer), manualReset(manual) {}
  bool IsSignaled(const SimThread*) const override { return signaled; }
  bool Acquire(SimThread*) override {
    if (!manualReset) signaled = false;
    return false;
  }
  win::GenericMapping Mapping() const override;
  bool manualReset;
  bool signaled = false;
  std::optional<Ticks> dueAt;
  Ticks period = 0;
};

class ThreadObject : public KObject {
 public:
  ThreadObject() : KObject(Kind::Thread) {}
  bool IsSignaled(const SimThread*) const override { return ended; }
  bool ended = false;
  DWORD exitCode = win::STILL_ACTIVE;
  DWORD id = 0;
  SimThread* thread = nullptr;  // null once ended
};

class ProcessObject : public KObject {
 public:
  ProcessObject() : KObject(Kind::Process) {}
  bool IsSignaled(const SimThread*) const override { return ended; }
  bool ended = false;
  DWORD exitCode = win::STILL_ACTIVE;
  std::weak_ptr<Process> process;
};

// A small number per type, given at the type's first use and counted for each kind of table
// (`Table`): its slot in the table of a process's data or of the machine's areas, found without
// comparing type names.
template <class Table>
std::size_t NextTypeSlot() {
  static std::atomic<std::size_t> next{0};
  return next++;
}
template <class Table, class T>
std::size_t TypeSlot() {
  static const std::size_t slot = NextTypeSlot<Table>();
  return slot;
}

// Who a process runs as.
enum class Account { LocalSystem, LocalService, NetworkService, Administrator, User };
struct Token {
  std::string user;
  std::vector<std::string> groups;
  std::vector<std::string> Sids() const;
  // The owner of what the token creates without naming an owner: the Administrators group for
  // an administrator's (and the system's) token, as Windows makes it, else the user.
  std::string DefaultOwner() const;
  // Whether the token may name `sid` as the owner of something it changes: its user, or the
  // Administrators group when it is one of them.
  bool MayOwn(std::string_view sid) const;
  static Token For(Account account);
};
// The interactive user of the simulated laptop.
inline constexpr std::string_view kInteractiveUserSid =
    "S-1-5-21-3623811015-3361044348-30300820-1001";

struct ProcessSpec {
  std::string imagePath;    // "C:\Program Files\Varnel\Quivel\QuivelSrv.exe"
  std::string commandLine;  // empty: the quoted image path
  DWORD sessionId = 1;
  Account account = Account::Administrator;
  bool is32Bit = true;
  bool startedByServiceManager = false;
  std::map<std::string, std::string> environment;  // added to the machine's environment
};

struct HandleEntry {
  std::shared_ptr<KObject> object;
  DWORD granted = 0;
};

// One simulated process.
struct Process {
  DWORD id = 0;
  ProcessSpec startInfo;
  Token token;
  // token.Sids(), listed once when the process is made (its token never changes): every access
  // check holds them against a descriptor.
  std::vector<std::string> tokenSids;
  std::string commandLine;
  std::map<std::string, std::string> environment;  // names compared without case
  std::shared_ptr<ProcessObject> object;
  bool exited = false;
  bool ending = false;
  // Its foreground run was ended because it waited for what nothing could bring (see
  // Machine::EndStuckForegroundRuns); kernel-lock guarded.
  bool endedStuck = false;
  // How often a thread of this process was woken while blocked in a wait (kernel-lock guarded).
  std::uint64_t wakeUps = 0;

  // Guarded by the process's own lock.
  std::string Stdout() const;
  // The output from byte `offset` on (empty when there is nothing newer).
  std::string StdoutSince(std::size_t offset) const;
  std::size_t StdoutSize() const;
  void AppendStdout(std::string_view text);
  DWORD ExitCode() const;

  // Per-process data of an area (COM state, loaded modules, ...), created at first use.
  template <class T>
  T& Ext() {
    const std::size_t slot = TypeSlot<Process, T>();
    // Data once made stays as long as the process: it is found again without the lock.
    if (slot < extMade_.size()) {
      if (void* made = extMade_[slot].load(std::memory_order_acquire))
        return *static_cast<T*>(made);
    }
    std::lock_guard lock(extMu_);
    if (slot >= ext_.size()) ext_.resize(slot + 1);
    auto& data = ext_[slot];
    if (!data) {
      data = std::make_shared<T>();
      if (slot < extMade_.size()) extMade_[slot].store(data.get(), std::memory_order_release);
    }
    return *static_cast<T*>(data.get());
  }

  // Kernel-lock guarded.
  std::map<std::uintptr_t, HandleEntry> handles;
  std::uintptr_t nextHandle = 4;
  std::vector<SimThread*> threads;

  // Singletons, in creation order.
  std::recursive_mutex singletonMu;
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> singletons;

 private:
  mutable std::mutex outMu_;
  std::string stdout_;
  std::mutex extMu_;
  std::vector<std::shared_ptr<void>> ext_;        // by TypeSlot<Process, T>
  std::array<std::atomic<void*>, 16> extMade_{};  // ext_'s first slots once made
};

struct SimThread {
  DWORD id = 0;
  std::shared_ptr<Process> process;
  std::shared_ptr<ThreadObject> object;
  bool foreground = false;  // its blocking waits move virtual time when everything is idle
  bool blocked = false;
  bool suspended = false;
  bool terminating = false;
  WaitBlock* wait = nullptr;
  std::vector<std::weak_ptr<MutexObject>> owned;  // mutexes it holds, abandoned at its end
  SimThread* saved = nullptr;                     // the binding this one replaced on a host thread
  // Run under the kernel lock when the thread ends (registrations tied to the thread's life),
  // and when it next blocks in a wait (work it set going that waits for it to yield).
  std::vector<std::function<void()>> exitHooks;
  std::vector<std::function<void()>> blockHooks;
  std::thread host;  // empty for a bound host thread
  // Wakes this thread alone: its wait completed, it was resumed or it is being ended.
  std::condition_variable wake;
};

struct WaitBlock {
  SimThread* thread = nullptr;
  std::vector<std::shared_ptr<KObject>> objects;
  bool waitAll = false;
  std::optional<Ticks> deadline;
  bool done = false;
  bool terminated = false;
  DWORD result = win::WAIT_FAILED;
};

// Thrown inside a thread whose process is ending; caught by the thread's entry wrapper.
struct ThreadTerminated {};

// Version and hardware identity of the machine.
struct OsInfo {
  DWORD major = 10;
  DWORD minor = 0;
  DWORD build = 19045;
  DWORD platform = win::VER_PLATFORM_WIN32_NT;
  win::BYTE productType = win::VER_NT_WORKSTATION;
  win::WORD architecture = win::PROCESSOR_ARCHITECTURE_AMD64;
  DWORD processors = 4;
  std::string computerName = "ORLAMOOR";
};

using ProgramEntry = std::function<DWORD()>;

// A change of a named event made by a process: for transcripts and tests.
struct NamedEventChange {
  Ticks time = 0;
  std::string name;    // "Global\KelvoActivateQuivelEvent"
  std::string action;  // "set", "reset" or "pulse"
  DWORD processId = 0;
};

class Machine {
 public:
  Machine();
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // The machine win/ calls reach: the most recently constructed one still alive.
  static Machine& Current();
  static Machine* CurrentOrNull();

  // ---- Clock -----------------------------------------------------------------------------
  Ticks Now() const;
  Ticks NowLocked() const { return now_; }
  // Moves virtual time forward by `span`, firing due timers and time-outs in order and letting
  // every thread run to a standstill after each one.
  void Advance(Ticks span);
  void AdvanceTo(Ticks when);
  // Returns when every simulated thread (other than the caller) is blocked with nothing that
  // can wake it at the current time.
  void Settle();
  // Advances virtual time in steps until `done` holds (checked whenever the machine is settled)
  // or `limit` has passed; false on the limit.
  bool RunUntil(const std::function<bool()>& done, Ticks limit);
  // Real time: a clock thread moves virtual time along with the wall clock (for interactive use).
  void UseRealTime(bool on);
  // Wall-clock time of virtual time 0 (seconds since 1970, local time of the machine).
  void SetEpoch(std::int64_t unixSeconds) { epochSeconds_ = unixSeconds; }
  std::int64_t Epoch() const { return epochSeconds_; }
  win::SYSTEMTIME LocalTime() const;
  // The machine's time zone as its offset from UTC in minutes (+60: an hour ahead of UTC).
  void SetUtcOffsetMinutes(int minutes) { utcOffsetMinutes_ = minutes; }
  int UtcOffsetMinutes() const { return utcOffsetMinutes_; }
  // UTC now, and a virtual time as a FILETIME value (100-ns units since 1601-01-01 UTC).
  win::SYSTEMTIME SystemTime() const;
  std::uint64_t FileTimeAt(Ticks when) const;

  // ---- Processes ---------------------------------------------------------------------------
  // Known program images: CreateProcess and the service manager start these by file name.
  void RegisterProgram(const std::string& imageFileName, ProgramEntry entry);
  const ProgramEntry* FindProgram(const std::string& imagePath) const;

  // Starts a process whose main thread runs `entry` on a thread of its own.
  std::shared_ptr<Process> StartProcess(const ProcessSpec& startInfo, ProgramEntry entry);
  // Runs a process on the calling thread (as its foreground main thread) to its end; returns
  // the exit code. `started`, when given, receives the process.
  DWORD RunProcess(const ProcessSpec& startInfo, const ProgramEntry& entry,
                   std::shared_ptr<Process>* started = nullptr);
  // For a driver that acts on the machine from one thread only (quivel-sim): a foreground run
  // whose wait nothing can satisfy (every simulated thread blocked, no timer or time-out due,
  // virtual time) would wait for ever, as no thread outside the machine will act either. With
  // this on, such a run is ended instead: its thread unwinds as a terminated one, RunProcess
  // returns kStuckExitCode and the process is marked `endedStuck`.
  void EndStuckForegroundRuns(bool on);
  static constexpr DWORD kStuckExitCode = 0xC000013A;  // as a process ended from outside
  // Ends a process: its other threads are stopped, its singletons destroyed in reverse order,
  // its handles closed, and its process object signalled.
  void EndProcess(const std::shared_ptr<Process>& process, DWORD exitCode);
  // Every running process and the most recently ended ones (at most kEndedProcessesKept), in
  // start order. An ended process is forgotten once that many others have ended after it.
  static constexpr std::size_t kEndedProcessesKept = 64;
  std::vector<std::shared_ptr<Process>> Processes() const;
  std::shared_ptr<Process> FindProcess(DWORD id) const;
  // Simulated threads whose host threads the machine still holds: the running ones, and ended
  // ones not yet joined (they are joined when the next thread starts).
  std::size_t ThreadCount() const;
  // The processes started, in order (for transcripts): image path and command line. The most
  // recent ones are kept (see History); LaunchesSince reads only those from `cursor` on.
  using Launch = std::pair<std::string, std::string>;
  std::vector<Launch> Launches() const;
  std::vector<Launch> LaunchesSince(std::uint64_t& cursor) const;
  std::uint64_t LaunchCount() const;

  // Named events: every set, reset and pulse (the most recent ones, see History), and the
  // current state of one ("Global\x"; nullopt when no such event exists).
  std::vector<NamedEventChange> NamedEventChanges() const;
  std::vector<NamedEventChange> NamedEventChangesSince(std::uint64_t& cursor) const;
  std::optional<bool> NamedEventSignaled(const std::string& fullName);
  void RecordNamedEventLocked(const KObject& event, const char* action);

  // ---- Power loss and restart ----------------------------------------------------------------
  // Called from the control side (a thread that is no simulated thread).
  // The power goes at once (a battery that ran out, a cord pulled): every process ends without
  // another line of its own taking effect (whatever its threads still try while they unwind
  // fails), its kernel objects and power requests go with it, and so do the volatile registry
  // keys; the machine is off. What the registry's hives, the disk and the hardware (the drivers'
  // words, the audio endpoints' switches, the lid) hold stays as it is.
  void PowerCut();
  // A shutdown as Windows does it before it switches off or restarts: the services are told
  // (pre-shutdown, then shutdown) and given up to kShutdownWait to stop, then the processes
  // still running are ended; the machine is off. ShutDown and Boot make a restart.
  static constexpr Ticks kShutdownWait = 20 * kTicksPerSecond;
  void ShutDown();
  // Switches the machine on after PowerCut or a shutdown: the active power scheme is applied,
  // the services marked for deletion go, the boot and system-start drivers start, then the
  // automatic services, each one let run until it waits before the next one starts.
  void Boot();
  // Virtual time of the last boot; the tick count counts from it (the machine was first booted
  // an hour before its clock started).
  Ticks BootTime() const;

  OsInfo os;
  std::map<std::string, std::string> environment;  // the machine-wide environment
  // Sees every process's standard output as it is written (the transcript, a console).
  std::function<void(const Process&, std::string_view)> stdoutSink;

  // ---- Areas ---------------------------------------------------------------------------------
  Registry& registry() { return *registry_; }
  ServiceManager& services() { return *services_; }
  Power& power() { return *power_; }
  Displays& displays() { return *displays_; }
  FileSystem& files() { return *files_; }
  Com& com() { return *com_; }
  Modules& modules() { return *modules_; }
  Ui& ui() { return *ui_; }
  Faults& faults() { return *faults_; }
  // Further areas (audio, drivers, device tree, WMI, ...): one object of type T per machine,
  // constructed as T(Machine&) at first use and destroyed with the machine, before the areas
  // above. Its profile part is read by LoadProfile through T::LoadIni / T::SaveIni.
  template <class T>
  T& Area() {
    const std::size_t slot = TypeSlot<Machine, T>();
    // An area once made stays until the machine goes: it is found again without the lock.
    if (slot < areaMade_.size()) {
      if (void* made = areaMade_[slot].load(std::memory_order_acquire)) {
        return *static_cast<T*>(made);
      }
    }
    std::lock_guard lock(areasMu_);
    if (slot < areaBySlot_.size() && areaBySlot_[slot] != nullptr) {
      return *static_cast<T*>(areaBySlot_[slot]);
    }
    auto area = std::make_shared<T>(*this);  // may make the areas it needs first
    areas_.emplace_back(slot, area);
    if (slot >= areaBySlot_.size()) areaBySlot_.resize(slot + 1, nullptr);
    areaBySlot_[slot] = area.get();
    if (slot < areaMade_.size()) areaMade_[slot].store(area.get(), std::memory_order_release);
    return *area;
  }

  // ---- Kernel (used by the win/ implementation and the areas) ---------------------------------
  std::unique_lock<std::mutex> Lock() const { return std::unique_lock(mu_); }
  // Handle table of the calling thread's process.
  HANDLE AddHandleLocked(Process& process, std::shared_ptr<KObject> object, DWORD granted);
  std::shared_ptr<KObject> LookupLocked(Process& process, HANDLE handle, DWORD& granted) const;
  bool CloseHandleLocked(Process& process, HANDLE handle, std::shared_ptr<KObject>& released);
  // Marks an object signalled-changed: satisfies its waiters.
  void SignalLocked(KObject& object);
  // Named objects: the full name for the caller's session ("Global\x" or "Session\1\x").
  std::string FullObjectName(const std::string& name, DWORD sessionId) const;
  std::shared_ptr<KObject> FindNamedLocked(const std::string& fullName);
  void AddNamedLocked(const std::string& fullName, const std::shared_ptr<KObject>& object);
  // Blocks the calling simulated thread until the wait is satisfied, timed out or the thread is
  // terminated. Throws ThreadTerminated in a terminating thread.
  DWORD BlockLocked(std::unique_lock<std::mutex>& lock, WaitBlock& wait);
  void ArmTimerLocked(const std::shared_ptr<TimerObject>& timer);
  // Wakes whoever waits for the machine to settle (after a change made under the lock).
  void NotifyLocked() { cv_.notify_all(); }

  // The current simulated thread (null on a host thread that is not bound to a process).
  static SimThread* CurrentThread();
  // Binds the calling host thread to a process for the lifetime of the binding.
  SimThread* BindHostThread(const std::shared_ptr<Process>& process, bool foreground);
  void UnbindHostThread(SimThread* thread);
  // Starts a simulated thread of `process` running `body`.
  std::shared_ptr<ThreadObject> StartThread(const std::shared_ptr<Process>& process,
                                            std::function<DWORD()> body, bool suspended);
  void ResumeThreadLocked(ThreadObject& thread);

 private:
  friend struct ProcessScope;
  std::optional<Ticks> NextDeadlineLocked() const;
  void FireDueLocked();
  void CompleteLocked(WaitBlock& wait, DWORD result);
  bool TrySatisfyLocked(WaitBlock& wait);
  void SettleLocked(std::unique_lock<std::mutex>& lock, const SimThread* self);
  // Real time after which a machine that does not settle ends the run with a message naming the
  // threads still running (30 s; the environment variable QUIVEL_STALL_LIMIT_S overrides it).
  static std::chrono::seconds StallLimit();
  // "thread N of IMAGE (process P), ..." for the threads that are neither blocked nor suspended.
  std::string RunnableThreadsLocked(const SimThread* self) const;
  void ThreadEndedLocked(SimThread* thread, DWORD exitCode);
  // A thread stopped counting as runnable: wakes Settle() and idle foreground threads when
  // that may let them go on.
  void RunnableDroppedLocked();
  // Joins and frees the threads whose bodies have finished.
  void ReapFinishedThreads();
  std::shared_ptr<Process> NewProcess(const ProcessSpec& startInfo);
  void RealTimeLoop();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  Ticks now_ = 0;
  Ticks bootTime_ = -3600 * kTicksPerSecond;
  std::int64_t epochSeconds_ = 0;
  int utcOffsetMinutes_ = 0;
  int runnable_ = 0;
  DWORD nextId_ = 1000;
  std::vector<std::shared_ptr<Process>> processes_;
  History<Launch> launches_;
  History<NamedEventChange> eventChanges_;
  // Every live thread; a started one moves to finished_ when its body is done, and is joined
  // and freed by the next ReapFinishedThreads().
  std::map<SimThread*, std::unique_ptr<SimThread>> threads_;
  std::vector<SimThread*> finished_;
  std::set<SimThread*> idleForeground_;  // foreground threads blocked in a wait
  std::map<std::string, std::weak_ptr<KObject>> named_;
  std::vector<std::weak_ptr<TimerObject>> timers_;
  std::set<WaitBlock*> timedWaits_;
  std::map<std::string, ProgramEntry> programs_;  // lower-case file name

  bool realTime_ = false;
  bool endStuckForeground_ = false;
  bool stopClock_ = false;
  std::thread clockThread_;

  std::unique_ptr<Registry> registry_;
  std::unique_ptr<ServiceManager> services_;
  std::unique_ptr<Power> power_;
  std::unique_ptr<Displays> displays_;
  std::unique_ptr<FileSystem> files_;
  std::unique_ptr<Com> com_;
  std::unique_ptr<Modules> modules_;
  std::unique_ptr<Ui> ui_;
  std::unique_ptr<Faults> faults_;
  std::recursive_mutex areasMu_;
  // The areas in creation order, each with its TypeSlot<Machine, T>, and found by that slot.
  std::vector<std::pair<std::size_t, std::shared_ptr<void>>> areas_;
  std::vector<void*> areaBySlot_;
  std::array<std::atomic<void*>, 48> areaMade_{};  // areaBySlot_'s first slots, once made
  Machine* previous_ = nullptr;
};

// Binds the calling (test) thread to a new process for its lifetime, as the process's
// foreground thread; the process ends when the scope ends.
struct ProcessScope {
  explicit ProcessScope(Machine& machine, ProcessSpec startInfo = {});
  ~ProcessScope();
  ProcessScope(const ProcessScope&) = delete;
  ProcessScope& operator=(const ProcessScope&) = delete;
  Process& process() { return *process_; }
  DWORD exitCode = 0;

 private:
  Machine& machine_;
  std::shared_ptr<Process> process_;
  SimThread* thread_ = nullptr;
};

// The calling thread's process; aborts with a message when the caller is not simulated.
Process& CurrentProcess();

// Calendar arithmetic of the machine's clock (proleptic Gregorian, no time zone).
std::int64_t UnixSeconds(std::int64_t year, unsigned month, unsigned day, unsigned hour,
                         unsigned minute, unsigned second);
win::SYSTEMTIME CivilTime(std::int64_t unixSeconds, unsigned milliseconds = 0);

// Lower-case ASCII copy: the simulator's own words (profile keys and values, fault targets) and
// texts it writes in lower case. Names Windows compares without case are keyed by FoldName
// (sim/kernel/case_fold.h).
std::string Lower(std::string_view text);
// Two names equal without case, as Windows compares them (FoldedEquals).
bool IEquals(std::string_view a, std::string_view b);

}  // namespace sim
