// Scenario commands that look past the last `mark`, act as another process on named objects, and
// show timers, consoles, driver requests and access lists.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>

#include "base/format.h"
#include "sim/files/filesystem.h"
#include "sim/modules/modules.h"
#include "sim/registry/registry.h"
#include "sim/services/services.h"
#include "sim/substitutes/zentra_pm_driver.h"
#include "sim/ui/consoles.h"
#include "sim/ui/ui.h"
#include "sim/ui/windows.h"
#include "tools/simulator.h"
#include "win/error.h"
#include "win/file_mapping.h"
#include "win/files.h"
#include "win/registry.h"
#include "win/security.h"
#include "win/sync.h"

namespace tools {

namespace {

// Formats ticks as seconds with three decimals. The integer division drops any part of a
// millisecond first, so 1500.9 ms gives "1.500" rather than "1.501".
std::string Seconds(sim::Ticks t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", static_cast<double>(t / sim::kTicksPerMs) / 1000.0);
  return buf;
}

// "KLVTR32V.DLL!Function" -> library and function; false without the '!'.
bool SplitCall(const std::string& text, std::string& library, std::string& function) {
  // Splits at the first '!'. An empty library ("!F") and an empty function ("L!") are both
  // refused.
  auto bang = text.find('!');
  if (bang == std::string::npos || bang == 0 || bang + 1 == text.size()) return false;
  library = text.substr(0, bang);
  function = text.substr(bang + 1);
  return true;
}

// "count N" at the end of an expectation: removes it from `words` and sets `count`.
bool TakeCount(std::vector<std::string>& words, std::optional<unsigned long long>& count,
               std::string& error) {
  // Only the last two words are looked at: "X count 3" leaves "X" and sets 3. Without the clause
  // `count` stays unset, which the callers take as "at least one", whereas a given count must
  // match exactly.
  if (words.size() >= 2 && words[words.size() - 2] == "count") {
    unsigned long long n = 0;
    if (!Simulator::ParseNumber(words.back(), n, 1000000)) {
      error = "bad count '" + words.back() + "'";
      return false;
    }
    count = n;
    words.resize(words.size() - 2);
  }
  return true;
}

// Any path that starts with "hk" in either case is taken as a registry path. A file path with a
// drive letter has ':' as its second character and cannot match.
bool IsRegistryPath(const std::string& path) {
  return sim::Lower(path).rfind("hk", 0) == 0;
}

// Reads `--as WHO` and `--session N` anywhere among the words; the rest stays in `words`.
bool TakeActor(std::vector<std::string>& words, std::string& who, DWORD& session,
               std::string& error) {
  // The index moves on only past a word that stays. After an option and its value are erased, the
  // next word slides into the same place: at i = 1, "set --as user X" becomes "set X", and i = 1
  // is then X.
  for (std::size_t i = 0; i < words.size();) {
    // An --as or --session that is the last word has no value, fails this test and is reported
    // below as an unknown option.
    if ((words[i] == "--as" || words[i] == "--session") && i + 1 < words.size()) {
      if (words[i] == "--as") {
        who = words[i + 1];
      } else {
        unsigned long long s = 0;
        if (!Simulator::ParseNumber(words[i + 1], s, 65535)) {
          error = "bad session '" + words[i + 1] + "'";
          return false;
        }
        session = static_cast<DWORD>(s);
      }
      words.erase(words.begin() + static_cast<std::ptrdiff_t>(i),
                  words.begin() + static_cast<std::ptrdiff_t>(i + 2));
    } else if (words[i].rfind("--", 0) == 0) {
      error = "unknown option '" + words[i] + "'";
      return false;
    } else {
      ++i;
    }
  }
  // Checked once after the loop, so the account the caller started with is held to the same four
  // names as one given with --as.
  if (who != "system" && who != "service" && who != "admin" && who != "user") {
    error = "unknown account '" + who + "' (system, service, admin or user)";
    return false;
  }
  return true;
}

// Any name other than the first three becomes the plain user, so the name must have passed
// TakeActor before.
sim::Account AccountOf(const std::string& who) {
  if (who == "system") return sim::Account::LocalSystem;
  if (who == "service") return sim::Account::LocalService;
  if (who == "admin") return sim::Account::Administrator;
  return sim::Account::User;
}

// Runs `body` on the calling host thread as a thread of `process`.
template <class F>
auto AsProcess(sim::Machine& machine, const std::shared_ptr<sim::Process>& process, F body) {
  // While the binding lasts, handles passed to the win functions are looked up as the process's
  // own. The last error should be read inside `body` too, since the thread it belongs to is
  // unbound when this function returns.
  sim::SimThread* thread = machine.BindHostThread(process, true);
  // The destructor unbinds after the result of `body` has been made, and also when `body` throws.
  struct Unbind {
    sim::Machine& m;
    sim::SimThread* t;
    ~Unbind() { m.UnbindHostThread(t); }
  } unbind{machine, thread};
  return body();
}

std::string ErrorText(DWORD err) {
  return "error " + std::to_string(err) + ": " + win::SystemErrorText(err);
}

// The SID an account's process gives what it makes, for `expect owner`: an administrator's
// things belong to the Administrators group. A SID or an alias ("BA") stands for itself.
std::string OwnerSidOf(const std::string& who) {
  if (who == "system") return std::string(win::SID_LOCAL_SYSTEM);
  if (who == "service") return std::string(win::SID_LOCAL_SERVICE);
  if (who == "admin") return std::string(win::SID_BUILTIN_ADMINISTRATORS);
  if (who == "user") return std::string(sim::kInteractiveUserSid);
  // An empty result means that the text is neither a known account word nor a SID or alias;
  // `expect owner` tests for it.
  return win::SidFromAliasOrString(who);
}

// The account a SID stands for, as `expect owner` words it.
std::string WhoOwns(const std::string& sid) {
  // Searches by mapping each account word forward and comparing, so OwnerSidOf stays the one place
  // that pairs words with SIDs.
  for (const char* who : {"system", "service", "admin", "user"}) {
    if (OwnerSidOf(who) == sid) return who;
  }
  return sid.empty() ? "nobody" : sid;
}

// "HKLM\SOFTWARE\X" as a predefined root and the path below it; false for another root.
bool SplitKeyPath(const std::string& path, win::HKEY& root, std::string& subKey) {
  // Without a backslash the whole text is the root and the subkey is empty: "HKLM" gives the root
  // alone, "HKLM\SOFTWARE\X" gives "SOFTWARE\X" below it.
  const auto slash = path.find('\\');
  const std::string head = sim::Lower(path.substr(0, slash));
  subKey = slash == std::string::npos ? std::string() : path.substr(slash + 1);
  if (head == "hklm" || head == "hkey_local_machine") {
    root = win::HKEY_LOCAL_MACHINE;
  } else if (head == "hkcu" || head == "hkey_current_user") {
    root = win::HKEY_CURRENT_USER;
  } else if (head == "hku" || head == "hkey_users") {
    root = win::HKEY_USERS;
  } else {
    return false;
  }
  return true;
}

}  // namespace

// Shared by the scenario's thread, which adds jobs, and the peer's main thread, which runs them.
// `mu` guards both the queue and the wake handle. The peer's entry and its thread each hold a
// shared pointer, so the queue lasts as long as either needs it.
struct Simulator::PeerJobs {
  std::mutex mu;
  std::deque<std::function<void()>> queue;
  win::HANDLE wake = nullptr;  // an auto-reset event in the peer's handle table
};

// Records the present end of each log the expectations read, so that they see only what comes
// later. The machine settles first, which puts the effects of earlier commands before the mark.
Simulator::Mark Simulator::TakeMark() {
  machine_->Settle();
  Mark m;
  // A cursor past the end reads nothing and is moved to the end.
  m.launches = m.messageBoxes = m.calls = m.events = ~std::uint64_t{0};
  m.windowMessages = machine_->Area<sim::Windows>().PostedEnd();
  machine_->LaunchesSince(m.launches);
  machine_->ui().MessageBoxesSince(m.messageBoxes);
  machine_->modules().CallsSince(m.calls);
  machine_->NamedEventChangesSince(m.events);
  m.driverRequests = machine_->Area<sim::ZentraPmDriver>().RequestsEnd();
  // Service names are stored in lower case, and ReportsSinceMark lowers the name it looks up in
  // the same way.
  for (const auto& info : machine_->services().List())
    m.reports[sim::Lower(info.name)] = machine_->services().ReportsEnd(info.name);
  const auto consoles = machine_->Area<sim::Consoles>().All();
  // A console is identified by its position in All(), and its output length is the mark. `expect
  // console` uses the same position to find where to start searching.
  for (std::size_t i = 0; i < consoles.size(); ++i)
    m.consoleOutput[static_cast<DWORD>(i)] = consoles[i].output.size();
  const std::string log = FindLogFile();
  // A log that cannot be read counts as empty, with size 0.
  if (!log.empty()) m.logSize = machine_->files().ReadFile(log).value_or(std::string()).size();
  return m;
}

std::vector<sim::ServiceStatusReport> Simulator::ReportsSinceMark(
    const std::string& service) const {
  // A service with no entry was not listed when the mark was taken, so the cursor starts at 0 and
  // all its kept reports count.
  auto it = mark_.reports.find(sim::Lower(service));
  std::uint64_t cursor = it == mark_.reports.end() ? 0 : it->second;
  return machine_->services().ReportsSince(service, cursor);
}

bool Simulator::CmdMark(Args a) {
  if (!a.empty()) return Bad("usage: mark");
  mark_ = TakeMark();
  return true;
}

bool Simulator::TakeActorOrBad(Args args, const char* usage, Actor& actor) {
  // The words are copied because TakeActor removes the options from them. Afterwards actor.words
  // holds only the command's own words, whatever position the options had.
  actor.words.assign(args.begin(), args.end());
  std::string error;
  if (!TakeActor(actor.words, actor.who, actor.session, error)) {
    return Bad(std::string(usage) + ": " + error);
  }
  return true;
}

// The common start of the event, mapping and mutex commands: it takes the options out, checks that
// a verb and a non-empty name are left, and only then asks for the peer. PeerFor may start a
// process, so these mistakes are caught before one exists.
bool Simulator::TakeNamedObjectCommandOrBad(Args args, const char* command, const char* usage,
                                            NamedObjectCommand& out) {
  if (!TakeActorOrBad(args, usage, out.actor)) return false;
  const std::vector<std::string>& a = out.actor.words;
  if (a.size() < 2) return Bad(usage);
  if (a[1].empty()) return Bad(std::string(command) + ": the name is empty");
  out.verb = a[0];
  out.name = a[1];
  out.peer = &PeerFor(out.actor.who, out.actor.session);
  return true;
}

bool Simulator::GivenDescriptorOrBad(const std::string& command, const std::string& sddl,
                                     win::SecurityDescriptor& out) {
  if (win::ConvertStringSecurityDescriptorToSecurityDescriptor(sddl, out)) return true;
  return Bad(command + ": bad descriptor '" + sddl + "' (SDDL, such as \"D:(A;;GA;;;WD)\")");
}

// Returns the process that acts for one account in one session, under a key such as "user/1",
// starting it on first use. It is kept between commands, which is how a handle opened by one
// command is still held in the next.
Simulator::Peer& Simulator::PeerFor(const std::string& who, DWORD session) {
  const std::string key = who + "/" + std::to_string(session);
  Peer& peer = peers_[key];
  if (!peer.process || peer.process->exited) {
    sim::ProcessSpec setup;
    setup.imagePath = "C:\\Windows\\System32\\peer.exe";
    setup.commandLine = "peer.exe --as " + who + " --session " + std::to_string(session);
    setup.account = AccountOf(who);
    setup.sessionId = session;
    // The scenario's commands act on the peer's behalf from the scenario's thread; what must
    // happen on a thread of the peer's own (taking a mutex) its main thread runs, one job at a
    // time.
    auto jobs = std::make_shared<PeerJobs>();
    // The lambda holds its own shared pointer to the jobs, because the thread may outlive the
    // entry in peers_.
    peer.process = machine_->StartProcess(setup, [jobs] {
      win::ScopedHandle wake(win::CreateEvent(nullptr, win::FALSE, win::FALSE, nullptr));
      {
        // The handle is published under the same lock that RunOnPeer takes to read it.
        std::lock_guard lock(jobs->mu);
        jobs->wake = wake.Get();
      }
      for (;;) {
        // A wait that fails (a fault the scenario set) ends the peer: it could only spin.
        if (win::WaitForSingleObject(wake.Get(), win::INFINITE) != win::WAIT_OBJECT_0) {
          return DWORD{1};
        }
        // The queue is emptied on every wake. An auto-reset event that is set twice before the
        // wait wakes the thread once, so taking one job per wake could leave the second one lying.
        for (;;) {
          std::function<void()> job;
          {
            std::lock_guard lock(jobs->mu);
            if (jobs->queue.empty()) break;
            job = std::move(jobs->queue.front());
            jobs->queue.pop_front();
          }
          // Runs with the lock released. A job may block, as when it waits for a mutex, and the
          // scenario's thread must still be able to add to the queue.
          job();
        }
      }
      return DWORD{0};
    });
    peer.jobs = jobs;
    // Handle values belong to the table of the process that ended and mean nothing in the new one,
    // so the names held through it are forgotten.
    peer.events.clear();
    peer.mappings.clear();
    peer.mutexes.clear();
    // Gives the new main thread the chance to create its wake event before the first RunOnPeer
    // needs the handle.
    machine_->Settle();
  }
  return peer;
}

// Hands a job to the peer's main thread and runs the machine until the job is done or `limit` of
// simulated time has passed. Returns whether it finished. A job still waiting at the limit is not
// taken back.
bool Simulator::RunOnPeer(Peer& peer, std::function<void()> job, sim::Ticks limit) {
  // Shared with the queued job, since that job may set the flag after this call has returned.
  auto done = std::make_shared<std::atomic<bool>>(false);
  win::HANDLE wake = nullptr;
  {
    std::lock_guard lock(peer.jobs->mu);
    peer.jobs->queue.push_back([job = std::move(job), done] {
      job();
      *done = true;
    });
    wake = peer.jobs->wake;
  }
  // The wake handle is one of the peer's own table, so the event has to be set as the peer.
  AsProcess(*machine_, peer.process, [&] { return win::SetEvent(wake); });
  machine_->RunUntil([&] { return done->load(); }, limit);
  return done->load();
}

bool Simulator::CmdEvent(Args args) {
  // event create|open|set|reset|pulse|wait|close NAME [--as WHO] [--session N] [TIMEOUT]
  const char* usage =
      "usage: event create NAME [SDDL] | event open|set|reset|pulse|close NAME | "
      "event wait NAME [DURATION], each [--as WHO] [--session N]";
  NamedObjectCommand command;
  if (!TakeNamedObjectCommandOrBad(args, "event", usage, command)) return false;
  const std::vector<std::string>& a = command.actor.words;
  const std::string& who = command.actor.who;
  const std::string& verb = command.verb;
  const std::string& name = command.name;
  Peer& peer = *command.peer;
  // Found once and used by every verb below. The map is not changed between this lookup and the
  // use of the iterator.
  auto held = peer.events.find(name);
  std::string result;
  if ((verb == "create" && (a.size() == 2 || a.size() == 3)) || (verb == "open" && a.size() == 2)) {
    if (held != peer.events.end()) return Bad("event " + verb + ": " + name + " is held already");
    win::SecurityDescriptor given;
    if (a.size() == 3 && !GivenDescriptorOrBad("event create", a[2], given)) return false;
    const win::SECURITY_ATTRIBUTES sa{&given, win::FALSE};
    // Opening asks to wait and to change the state; where the access list allows only waiting,
    // the peer holds it for waiting only.
    DWORD err = 0;
    bool waitOnly = false;
    win::HANDLE h = AsProcess(*machine_, peer.process, [&] {
      win::HANDLE r = nullptr;
      if (verb == "create") {
        // The event is made manual-reset and starts unset, so once set it stays signaled for all
        // waiters until "event reset".
        r = win::CreateEvent(a.size() == 3 ? &sa : nullptr, win::TRUE, win::FALSE, name.c_str());
      } else {
        r = win::OpenEvent(win::EVENT_MODIFY_STATE | win::SYNCHRONIZE, win::FALSE, name.c_str());
        if (r == nullptr && win::GetLastError() == win::ERROR_ACCESS_DENIED) {
          r = win::OpenEvent(win::SYNCHRONIZE, win::FALSE, name.c_str());
          waitOnly = r != nullptr;
        }
      }
      // Read on success as well: creating an event that already exists returns a valid handle
      // together with ERROR_ALREADY_EXISTS, and the text below depends on telling the two apart.
      err = win::GetLastError();
      return r;
    });
    if (h == nullptr) {
      result = "error " + std::to_string(err) + ": " + win::SystemErrorText(err);
    } else {
      peer.events[name] = h;
      result = verb == "create" && err == win::ERROR_ALREADY_EXISTS ? "opened (it existed)"
               : waitOnly                                           ? "held (to wait on only)"
                                                                    : "held";
    }
  } else if ((verb == "set" || verb == "reset" || verb == "pulse" || verb == "close") &&
             a.size() == 2) {
    if (held == peer.events.end())
      return Bad("event " + verb + ": " + name + " is not held as " + who + " (event open first)");
    DWORD err = 0;
    win::BOOL ok = AsProcess(*machine_, peer.process, [&] {
      win::BOOL r = verb == "set"     ? win::SetEvent(held->second)
                    : verb == "reset" ? win::ResetEvent(held->second)
                    : verb == "pulse" ? win::PulseEvent(held->second)
                                      : win::CloseHandle(held->second);
      err = win::GetLastError();
      return r;
    });
    // The name is dropped even when closing reports an error, so that it can be opened again.
    if (verb == "close") peer.events.erase(held);
    if (!ok) result = "error " + std::to_string(err) + ": " + win::SystemErrorText(err);
  } else if (verb == "wait" && (a.size() == 2 || a.size() == 3)) {
    if (held == peer.events.end())
      return Bad("event wait: " + name + " is not held as " + who + " (event open first)");
    // Without a duration the time-out is 0, which makes the wait a mere look at the event's
    // present state.
    sim::Ticks timeout = 0;
    if (a.size() == 3 && (!ParseDuration(a[2], timeout) || timeout > sim::Seconds(86400)))
      return Bad("event wait: bad time-out '" + a[2] + "' (at most a day)");
    // The limit of a day is 86,400,000 ms, which fits a DWORD and stays well below INFINITE
    // (4,294,967,295), so no accepted duration turns into an endless wait.
    const DWORD ms = static_cast<DWORD>(timeout / sim::kTicksPerMs);
    DWORD r = AsProcess(*machine_, peer.process,
                        [&] { return win::WaitForSingleObject(held->second, ms); });
    result = r == win::WAIT_OBJECT_0 ? "signaled" : r == win::WAIT_TIMEOUT ? "timed out" : "failed";
  } else {
    return Bad(usage);
  }
  machine_->Settle();
  // Set, reset, pulse and close leave the result empty when they succeed and so add no note here.
  if (!result.empty()) Note(result);
  return true;
}

bool Simulator::CmdMapping(Args args) {
  // mapping create NAME SIZE | open NAME | read NAME | write NAME TEXT | close NAME [--as WHO]
  const char* usage =
      "usage: mapping create NAME SIZE | mapping open|read|close NAME | mapping write NAME TEXT "
      "[--as WHO] [--session N]";
  NamedObjectCommand command;
  if (!TakeNamedObjectCommandOrBad(args, "mapping", usage, command)) return false;
  const std::vector<std::string>& a = command.actor.words;
  const std::string& who = command.actor.who;
  const std::string& verb = command.verb;
  const std::string& name = command.name;
  Peer& peer = *command.peer;
  auto held = peer.mappings.find(name);
  std::string result;
  auto failed = [](DWORD err) {
    return "error " + std::to_string(err) + ": " + win::SystemErrorText(err);
  };
  if ((verb == "create" && a.size() == 3) || (verb == "open" && a.size() == 2)) {
    if (held != peer.mappings.end())
      return Bad("mapping " + verb + ": " + name + " is held already");
    unsigned long long size = 0;
    // The size is parsed only for "create"; "open" has no third word to read. Zero is refused
    // separately because it passes the upper limit.
    if (verb == "create" && (!ParseNumber(a[2], size, win::kSectionSizeMax) || size == 0))
      return Bad("mapping create: bad size '" + a[2] + "'");
    DWORD err = 0;
    win::HANDLE h = AsProcess(*machine_, peer.process, [&] {
      win::HANDLE r =
          verb == "create"
              ? win::CreateFileMapping(win::INVALID_HANDLE_VALUE, nullptr, win::PAGE_READWRITE, 0,
                                       static_cast<DWORD>(size), name.c_str())
              : win::OpenFileMapping(win::FILE_MAP_READ | win::FILE_MAP_WRITE, win::FALSE,
                                     name.c_str());
      err = win::GetLastError();
      return r;
    });
    if (h == nullptr) {
      result = failed(err);
    } else {
      peer.mappings[name] = h;
      result =
          verb == "create" && err == win::ERROR_ALREADY_EXISTS ? "opened (it existed)" : "held";
    }
  } else if ((verb == "read" && a.size() == 2) || (verb == "write" && a.size() == 3)) {
    if (held == peer.mappings.end())
      return Bad("mapping " + verb + ": " + name + " is not held as " + who);
    result = AsProcess(*machine_, peer.process, [&]() -> std::string {
      const DWORD access = verb == "read" ? win::FILE_MAP_READ : win::FILE_MAP_WRITE;
      // Offset 0 and length 0 map the section from its start to its end.
      void* view = win::MapViewOfFile(held->second, access, 0, 0, 0);
      if (view == nullptr) return failed(win::GetLastError());
      std::string text;
      if (verb == "read") {
        // The text up to the first zero byte, at most a line's worth.
        const char* bytes = static_cast<const char*>(view);
        // Stops after 256 characters or at a zero byte. The bound is needed because another
        // process may have left no zero byte in the section.
        for (std::size_t k = 0; k < 256 && bytes[k] != '\0'; ++k) text += bytes[k];
        // Always quoted, with the escapes a scenario would write.
        std::string shown = Simulator::Shown(text);
        text = shown.front() == '"' ? shown : "\"" + shown + "\"";
      } else {
        // Writes the text and its terminating zero; the view is at least a page long.
        const std::string& data = a[2];
        // "abc" copies 4 bytes, its zero included. The cap keeps a long text within the first
        // page.
        std::memcpy(view, data.c_str(), std::min<std::size_t>(data.size() + 1, 4096));
      }
      // The view lasts for this one command. What was written stays in the section, which the
      // peer's handle keeps alive.
      win::UnmapViewOfFile(view);
      return text;
    });
  } else if (verb == "close" && a.size() == 2) {
    if (held == peer.mappings.end())
      return Bad("mapping close: " + name + " is not held as " + who);
    AsProcess(*machine_, peer.process, [&] { return win::CloseHandle(held->second); });
    peer.mappings.erase(held);
  } else {
    return Bad(usage);
  }
  machine_->Settle();
  if (!result.empty()) Note(result);
  return true;
}

// Parses and checks everything before the peer is asked for, so a bad root, type or value starts
// no process. The work then runs as one function that returns a status, 0 for success.
bool Simulator::CmdRegAs(Args args) {
  // reg set KEY NAME TYPE VALUE --as WHO | reg delete KEY [NAME] --as WHO: through the registry's
  // functions, as that account's process; its access checks decide.
  const char* usage =
      "usage: reg set KEY NAME dword|sz|expand_sz|binary VALUE | reg delete KEY [NAME], with "
      "--as WHO [--session N]";
  Actor actor;
  if (!TakeActorOrBad(args, usage, actor)) return false;
  std::vector<std::string>& a = actor.words;
  const std::string& who = actor.who;
  const DWORD session = actor.session;
  const bool set = a.size() == 5 && a[0] == "set";
  // The number of words decides what is deleted: with a name, one value of the key; without one,
  // the key and everything below it.
  const bool erase = (a.size() == 2 || a.size() == 3) && a[0] == "delete";
  if (!set && !erase) return Bad(usage);
  win::HKEY root = nullptr;
  std::string subKey;
  if (!SplitKeyPath(a[1], root, subKey)) return Bad("reg " + a[0] + ": unknown root of " + a[1]);
  sim::RegValue value;
  std::string error;
  if (set && !ParseRegValue(a[3], a[4], value, error)) return Bad("reg set: " + error);
  Peer& peer = PeerFor(who, session);
  // The path is taken as written: the 64-bit view, where "Wow6432Node" names the 32-bit one.
  const DWORD status = AsProcess(*machine_, peer.process, [&]() -> DWORD {
    win::ScopedKey key;
    if (set) {
      // Creating the key opens it when it exists and makes it when it does not, so "reg set" needs
      // no earlier command for the key. Only the right to set values is requested.
      win::LSTATUS r = key.Create(root, subKey.c_str(), win::KEY_SET_VALUE | win::KEY_WOW64_64KEY);
      if (r != 0) return static_cast<DWORD>(r);
      return static_cast<DWORD>(win::RegSetValueEx(key.Get(), a[2].c_str(), 0, value.type,
                                                   value.data.data(),
                                                   static_cast<DWORD>(value.data.size())));
    }
    if (a.size() == 3) {
      win::LSTATUS r = key.Open(root, subKey.c_str(), win::KEY_SET_VALUE | win::KEY_WOW64_64KEY);
      if (r != 0) return static_cast<DWORD>(r);
      return static_cast<DWORD>(win::RegDeleteValue(key.Get(), a[2].c_str()));
    }
    return static_cast<DWORD>(win::RegDeleteTree(root, subKey.c_str()));
  });
  machine_->Settle();
  // A refusal by the registry is noted and the command still succeeds, so a scenario can show that
  // an account is denied access.
  if (status != 0) Note(ErrorText(status));
  return true;
}

bool Simulator::CmdFileAs(Args args) {
  // file write PATH TEXT --as WHO | file mkdir PATH --as WHO: through the file functions, as
  // that account's process (a folder is made with every missing one above it).
  const char* usage = "usage: file write PATH TEXT | file mkdir PATH, with --as WHO [--session N]";
  Actor actor;
  if (!TakeActorOrBad(args, usage, actor)) return false;
  std::vector<std::string>& a = actor.words;
  const std::string& who = actor.who;
  const DWORD session = actor.session;
  const bool write = a.size() == 3 && a[0] == "write";
  const bool mkdir = a.size() == 2 && a[0] == "mkdir";
  if (!write && !mkdir) return Bad(usage);
  Peer& peer = PeerFor(who, session);
  const DWORD status = AsProcess(*machine_, peer.process, [&]() -> DWORD {
    if (mkdir) {
      // This function returns its error code directly instead of through GetLastError. A folder
      // that is already there counts as success, so the command can be repeated.
      const int r = win::SHCreateDirectory(nullptr, a[1].c_str());
      return r == static_cast<int>(win::ERROR_ALREADY_EXISTS) ? 0u : static_cast<DWORD>(r);
    }
    // An existing file is emptied first, and the share mode 0 lets no one else open it while it is
    // written.
    win::ScopedHandle file(win::CreateFile(a[1].c_str(), win::GENERIC_WRITE, 0, nullptr,
                                           win::CREATE_ALWAYS, win::FILE_ATTRIBUTE_NORMAL,
                                           nullptr));
    if (!file.IsValid()) return win::GetLastError();
    DWORD written = 0;
    // Writes exactly the bytes of the text, with no terminating zero and no line end added.
    if (win::WriteFile(file.Get(), a[2].data(), static_cast<DWORD>(a[2].size()), &written,
                       nullptr) == win::FALSE) {
      // The code is fetched before the scoped handle closes the file on the way out, so the
      // closing cannot change it.
      return win::GetLastError();
    }
    return 0u;
  });
  machine_->Settle();
  if (status != 0) Note(ErrorText(status));
  return true;
}

bool Simulator::CmdMutex(Args args) {
  // mutex create NAME [SDDL] | open NAME | acquire NAME [DURATION] | release NAME | close NAME,
  // [--as WHO] [--session N]. The peer's own thread takes and releases it, so the mutex is
  // abandoned when the peer's process ends while it holds it.
  const char* usage =
      "usage: mutex create NAME [SDDL] | mutex open|release|close NAME | "
      "mutex acquire NAME [DURATION], each [--as WHO] [--session N]";
  NamedObjectCommand command;
  if (!TakeNamedObjectCommandOrBad(args, "mutex", usage, command)) return false;
  const std::vector<std::string>& a = command.actor.words;
  const std::string& who = command.actor.who;
  const std::string& verb = command.verb;
  const std::string& name = command.name;
  Peer& peer = *command.peer;
  auto held = peer.mutexes.find(name);
  // "Holds" here means that the peer has a handle to the mutex. Whether its thread owns the mutex
  // is a separate matter, settled by acquire and release.
  const bool holds = held != peer.mutexes.end();
  std::string result;
  if ((verb == "create" && (a.size() == 2 || a.size() == 3)) || (verb == "open" && a.size() == 2)) {
    if (holds) return Bad("mutex " + verb + ": " + name + " is held already");
    win::SecurityDescriptor given;
    if (a.size() == 3 && !GivenDescriptorOrBad("mutex create", a[2], given)) return false;
    win::HANDLE h = nullptr;
    DWORD err = 0;
    RunOnPeer(
        peer,
        [&] {
          const win::SECURITY_ATTRIBUTES sa{&given, win::FALSE};
          // The mutex is created without an owner, so making it does not take it; "mutex acquire"
          // does.
          h = verb == "create"
                  ? win::CreateMutex(a.size() == 3 ? &sa : nullptr, win::FALSE, name.c_str())
                  : win::OpenMutex(win::SYNCHRONIZE | win::MUTEX_MODIFY_STATE, win::FALSE,
                                   name.c_str());
          err = win::GetLastError();
        },
        0);
    if (h == nullptr) {
      result = ErrorText(err);
    } else {
      peer.mutexes[name] = h;
      result =
          verb == "create" && err == win::ERROR_ALREADY_EXISTS ? "opened (it existed)" : "held";
    }
  } else if (verb == "acquire" && (a.size() == 2 || a.size() == 3)) {
    if (!holds) return Bad("mutex acquire: " + name + " is not held as " + who + " (mutex open)");
    sim::Ticks timeout = 0;
    if (a.size() == 3 && (!ParseDuration(a[2], timeout) || timeout > sim::Seconds(86400)))
      return Bad("mutex acquire: bad time-out '" + a[2] + "' (at most a day)");
    const DWORD ms = static_cast<DWORD>(timeout / sim::kTicksPerMs);
    DWORD r = win::WAIT_FAILED;
    DWORD err = 0;
    const win::HANDLE h = held->second;
    // The machine may run one second longer than the wait itself, so that the wait's own time-out
    // comes first and is reported as "timed out". A 5 s acquire is given up only at 6 s.
    if (!RunOnPeer(
            peer,
            [&r, &err, h, ms] {
              r = win::WaitForSingleObject(h, ms);
              err = win::GetLastError();
            },
            timeout + sim::Seconds(1))) {
      return Bad("mutex acquire: the wait did not end");
    }
    // An abandoned wait has also taken the mutex: the previous owner ended without releasing it,
    // and the peer owns it now.
    result = r == win::WAIT_OBJECT_0      ? "acquired"
             : r == win::WAIT_ABANDONED_0 ? "acquired (abandoned by its holder)"
             : r == win::WAIT_TIMEOUT     ? "timed out"
                                          : ErrorText(err);
  } else if ((verb == "release" || verb == "close") && a.size() == 2) {
    if (!holds) return Bad("mutex " + verb + ": " + name + " is not held as " + who);
    win::BOOL ok = win::FALSE;
    DWORD err = 0;
    const win::HANDLE h = held->second;
    // A mutex can be released only by the thread that owns it. Acquire ran on the peer's main
    // thread, so release has to run there as well.
    RunOnPeer(
        peer,
        [&] {
          ok = verb == "release" ? win::ReleaseMutex(h) : win::CloseHandle(h);
          err = win::GetLastError();
        },
        0);
    if (verb == "close") peer.mutexes.erase(held);
    if (!ok) result = ErrorText(err);
  } else {
    return Bad(usage);
  }
  machine_->Settle();
  if (!result.empty()) Note(result);
  return true;
}

bool Simulator::CmdPeer(Args args) {
  // peer end [--as WHO] [--session N]: the process that acts as WHO ends; its handles close and
  // the mutexes its thread holds are abandoned.
  const char* usage = "usage: peer end [--as WHO] [--session N]";
  Actor actor;
  if (!TakeActorOrBad(args, usage, actor)) return false;
  const std::vector<std::string>& a = actor.words;
  const std::string& who = actor.who;
  const DWORD session = actor.session;
  if (a.size() != 1 || a[0] != "end") return Bad(usage);
  // Looks in the map directly, because PeerFor would start a process merely to end it.
  auto it = peers_.find(who + "/" + std::to_string(session));
  if (it == peers_.end() || !it->second.process || it->second.process->exited) {
    Note("(no process acts as " + who + ")");
    // Having nothing to end is noted but does not fail the command.
    return true;
  }
  machine_->EndProcess(it->second.process, 0);
  machine_->Settle();
  Note("ended process " + std::to_string(it->second.process->id));
  // With the entry gone, the next command for this account and session starts a fresh process that
  // holds nothing.
  peers_.erase(it);
  return true;
}

// Returns true when it recognised the expectation, whether it was met, unmet or badly written; Bad
// and Fail record the last two. False means that no branch here handles these words. The caller
// must pass at least one word.
bool Simulator::ExpectMore(Args args) {
  // A copy, because TakeCount removes the count clause from it.
  std::vector<std::string> a(args.begin(), args.end());
  const std::string what = a[0];
  std::optional<unsigned long long> count;
  std::string error;
  if (what == "window-message" || what == "nowindow-message") {
    // expect window-message CLASS MESSAGE [count N]: messages posted to windows of the class
    // since the mark.
    if (!TakeCount(a, count, error)) {
      Bad("expect " + what + ": " + error);
      return true;
    }
    unsigned long long number = 0;
    // Tested after the count clause is gone, so exactly the topic, the class and the message
    // remain. A message number must fit 32 bits.
    if (a.size() != 3 || !ParseNumber(a[2], number) || number > 0xFFFFFFFFull) {
      Bad("usage: expect window-message|nowindow-message CLASS MESSAGE [count N]");
      return true;
    }
    // PostedSince works on a copy of the cursor. The mark itself stays put, so several
    // expectations can look at the same stretch.
    std::uint64_t cursor = mark_.windowMessages;
    std::size_t n = 0;
    for (const auto& posted : machine_->Area<sim::Windows>().PostedSince(cursor)) {
      if (sim::IEquals(posted.window.className, a[1]) && posted.message == number) ++n;
    }
    const std::string shown = "message " + a[2] + " to " + a[1];
    // Without a count one posted message is enough, while with "count 0" the expectation is met
    // only by none at all.
    if (what == "nowindow-message" && n != 0) {
      Fail(shown + " was posted " + std::to_string(n) + " time(s)");
    } else if (what == "window-message" && !count && n == 0) {
      Fail(shown + " was not posted");
    } else if (what == "window-message" && count && n != *count) {
      Fail(shown + " was posted " + std::to_string(n) + " time(s), not " + std::to_string(*count));
    }
    return true;
  }
  if (what == "call" || what == "nocall") {
    // expect call LIBRARY!FUNCTION [ARGS...] [count N]: calls made since the mark whose
    // arguments begin with ARGS.
    if (!TakeCount(a, count, error)) {
      Bad("expect " + what + ": " + error);
      return true;
    }
    std::string library, function;
    if (a.size() < 2 || !SplitCall(a[1], library, function)) {
      Bad("usage: expect call|nocall LIBRARY!FUNCTION [ARGS...] [count N]");
      return true;
    }
    const std::vector<std::string> want(a.begin() + 2, a.end());
    std::uint64_t cursor = mark_.calls;
    std::size_t n = 0;
    for (const auto& c : machine_->modules().CallsSince(cursor)) {
      // The library name is compared without regard to case, the function name exactly, as Windows
      // does with exported names.
      if (!sim::IEquals(c.library, library) || c.function != function) continue;
      // This must come before the comparison, which walks as many of the call's arguments as there
      // are wanted ones and would run past the end of a shorter list.
      if (c.arguments.size() < want.size()) continue;
      // Wanted arguments match from the first one on: "1" matches a call with (1, 0) but not one
      // with (0, 1).
      if (!std::equal(want.begin(), want.end(), c.arguments.begin())) continue;
      ++n;
    }
    std::string shown = a[1];
    for (const auto& w : want) shown += " \"" + w + "\"";
    if (what == "nocall" && n != 0) Fail(shown + " was called " + std::to_string(n) + " time(s)");
    if (what == "call" && count && n != *count)
      Fail(shown + " was called " + std::to_string(n) + " time(s), not " + std::to_string(*count));
    if (what == "call" && !count && n == 0) Fail(shown + " was never called");
    return true;
  }
  // Only the form with a count is handled here. A plain "expect status" matches no branch and ends
  // at the final return of false.
  if (what == "status" && a.size() >= 4 && a[a.size() - 2] == "count") {
    // expect status NAME [TEXT] count N
    if (!TakeCount(a, count, error)) {
      Bad("expect status: " + error);
      return true;
    }
    std::size_t n = 0;
    for (const auto& report : ReportsSinceMark(a[1])) {
      if (a.size() == 2 || ReportText(report.status).find(a[2]) != std::string::npos) ++n;
    }
    if (a.size() > 3) {
      Bad("usage: expect status NAME [TEXT] count N");
      return true;
    }
    // The count is known to be set, because the branch was entered only with "count" as the
    // second-last word.
    if (n != *count)
      Fail("service " + a[1] + " made " + std::to_string(n) + " matching report(s), not " +
           std::to_string(*count));
    return true;
  }
  // Needs a text to look for; the form without one is left to the caller.
  if (what == "nostatus" && a.size() == 3) {
    for (const auto& report : ReportsSinceMark(a[1])) {
      if (ReportText(report.status).find(a[2]) != std::string::npos) {
        Fail("service " + a[1] + " reported " + ReportText(report.status));
        return true;
      }
    }
    return true;
  }
  if (what == "nomessagebox" && a.size() >= 2) {
    std::string text;
    // The remaining words are joined with single spaces, so a text of several words can be given
    // without quotes.
    for (std::size_t i = 1; i < a.size(); ++i) text += (i > 1 ? " " : "") + a[i];
    std::uint64_t cursor = mark_.messageBoxes;
    for (const auto& box : machine_->ui().MessageBoxesSince(cursor)) {
      // Either the text or the caption of a box is enough to break the expectation.
      if (box.text.find(text) != std::string::npos || box.caption.find(text) != std::string::npos) {
        Fail("a message box showed " + box.text);
        return true;
      }
    }
    return true;
  }
  if (what == "nolaunched" && a.size() >= 2) {
    std::string text;
    for (std::size_t i = 1; i < a.size(); ++i) text += (i > 1 ? " " : "") + a[i];
    std::uint64_t cursor = mark_.launches;
    for (const auto& [image, cmd] : machine_->LaunchesSince(cursor)) {
      // The image path is searched as well as the command line, since a process can be started
      // with a command line that does not name its image.
      if (cmd.find(text) != std::string::npos || image.find(text) != std::string::npos) {
        Fail("a process was started with " + cmd);
        return true;
      }
    }
    return true;
  }
  if (what == "event" && a.size() == 3 && (a[2] == "notset" || a[2] == "notpulsed")) {
    // A name without a backslash is taken as global: "Ready" is looked up as "Global\Ready".
    const std::string name = a[1].find('\\') == std::string::npos ? "Global\\" + a[1] : a[1];
    std::uint64_t cursor = mark_.events;
    // Setting and pulsing are recorded as different actions, so a pulse does not break "notset",
    // nor a set "notpulsed".
    const std::string action = a[2] == "notset" ? "set" : "pulse";
    for (const auto& change : machine_->NamedEventChangesSince(cursor)) {
      if (change.name == name && change.action == action) {
        Fail("event " + name + " was " + (action == "pulse" ? "pulsed" : "set") + " by process " +
             std::to_string(change.processId));
        return true;
      }
    }
    return true;
  }
  if (what == "driver-request" && a.size() >= 2) {
    // expect driver-request CODE [INPUT] [count N]
    if (!TakeCount(a, count, error)) {
      Bad("expect driver-request: " + error);
      return true;
    }
    unsigned long long code = 0, input = 0;
    if (a.size() > 3 || !ParseNumber(a[1], code) || (a.size() == 3 && !ParseNumber(a[2], input))) {
      Bad("usage: expect driver-request CODE [INPUT] [count N]");
      return true;
    }
    std::uint64_t cursor = mark_.driverRequests;
    std::size_t n = 0;
    for (const auto& r : machine_->Area<sim::ZentraPmDriver>().RequestsSince(cursor)) {
      // The input is compared only when one was given; otherwise any request with this code
      // counts.
      if (r.code == code && (a.size() < 3 || r.input == input)) ++n;
    }
    std::string shown =
        base::Hex(static_cast<DWORD>(code), 0, base::HexCase::Lower) +
        (a.size() == 3 ? " with " + base::Hex(static_cast<DWORD>(input), 0, base::HexCase::Lower)
                       : "");
    if (count && n != *count)
      Fail("the driver got " + shown + " " + std::to_string(n) + " time(s), not " +
           std::to_string(*count));
    if (!count && n == 0) Fail("the driver never got " + shown);
    return true;
  }
  if (what == "console" && a.size() >= 2) {
    std::string text;
    for (std::size_t i = 1; i < a.size(); ++i) text += (i > 1 ? " " : "") + a[i];
    const auto consoles = machine_->Area<sim::Consoles>().All();
    for (std::size_t i = 0; i < consoles.size(); ++i) {
      auto seen = mark_.consoleOutput.find(static_cast<DWORD>(i));
      // The search starts where the output ended at the mark. A console that appeared later has no
      // entry and is searched from its beginning. Text that started before the mark and ended
      // after it is not found.
      const std::size_t from = seen == mark_.consoleOutput.end() ? 0 : seen->second;
      if (consoles[i].output.find(text, from) != std::string::npos) return true;
    }
    Fail("no console showed " + text);
    return true;
  }
  if (what == "owner" && a.size() == 3) {
    // expect owner PATH|KEY|OBJECT WHO: a file, folder, key or named kernel object ("Global\x";
    // a name without a backslash is taken in the global namespace).
    std::optional<std::string> owner;
    // The form of the name decides where to look: "hk" at the start means the registry, ':' as the
    // second character a file or folder, and anything else a named kernel object.
    if (IsRegistryPath(a[1])) {
      if (auto sd = machine_->registry().GetKeySecurity(a[1])) owner = sd->owner;
    } else if (a[1].size() >= 2 && a[1][1] == ':') {
      if (auto sd = machine_->files().Security(a[1])) owner = sd->owner;
    } else {
      const std::string full = a[1].find('\\') == std::string::npos ? "Global\\" + a[1] : a[1];
      // The lock is taken before the lookup and held until the owner has been copied out, so the
      // object cannot change in between.
      auto lock = machine_->Lock();
      if (auto object = machine_->FindNamedLocked(full)) owner = object->security.owner;
    }
    const std::string wanted = OwnerSidOf(a[2]);
    if (wanted.empty()) {
      Bad("expect owner: WHO is system, service, admin, user or a SID");
      return true;
    }
    // An unset owner means that nothing by that name was found. An owner that is set but empty
    // belongs to something that exists, and WhoOwns calls it "nobody".
    if (!owner) {
      Fail("no file, folder, key or named object " + a[1]);
    } else if (*owner != wanted) {
      Fail("the owner of " + a[1] + " is " + WhoOwns(*owner) + ", not " + a[2]);
    }
    return true;
  }
  if (what == "acl" && a.size() == 4 && a[2] == "lacks") {
    // expect acl PATH|KEY lacks TEXT: the descriptor's SDDL form does not contain TEXT.
    std::optional<win::SecurityDescriptor> sd = IsRegistryPath(a[1])
                                                    ? machine_->registry().GetKeySecurity(a[1])
                                                    : machine_->files().Security(a[1]);
    // A missing file or key fails the expectation even though it surely lacks the text, so a
    // mistyped path cannot pass unnoticed.
    if (!sd) {
      Fail("no file, folder or key " + a[1]);
      return true;
    }
    const std::string sddl = win::SecurityDescriptorToString(*sd);
    if (sddl.find(a[3]) != std::string::npos)
      Fail("the access list of " + a[1] + " has " + a[3] + ": " + sddl);
    return true;
  }
  if (what == "acl" && a.size() == 3) {
    // expect acl PATH|KEY TEXT: the descriptor's SDDL form contains TEXT.
    std::optional<win::SecurityDescriptor> sd = IsRegistryPath(a[1])
                                                    ? machine_->registry().GetKeySecurity(a[1])
                                                    : machine_->files().Security(a[1]);
    if (!sd) {
      Fail("no file, folder or key " + a[1]);
      return true;
    }
    const std::string sddl = win::SecurityDescriptorToString(*sd);
    // A plain substring search over the whole SDDL text, so TEXT may be a single entry such as
    // "(A;;GA;;;WD)". On failure the full text is shown.
    if (sddl.find(a[2]) == std::string::npos) Fail("the access list of " + a[1] + " is " + sddl);
    return true;
  }
  return false;
}

// Handles the dump topics listed here and returns false for any other, so that the caller can tell
// an unknown topic from one that was shown. Each topic builds its text first and notes it once.
bool Simulator::DumpMore(Args a) {
  if (a.size() == 1 && a[0] == "timers") {
    // Every waitable timer a live process holds a handle to, armed or not.
    std::string text;
    for (const auto& p : machine_->Processes()) {
      // Taken anew for each process and released between them. It covers both the exited flag and
      // the walk through the handle table.
      auto lock = machine_->Lock();
      if (p->exited) continue;
      // The walk goes by handle, so a timer that two processes hold is listed once under each.
      for (const auto& [value, entry] : p->handles) {
        if (!entry.object || entry.object->kind() != sim::KObject::Kind::Timer) continue;
        // The cast relies on the kind check just above.
        const auto& timer = static_cast<const sim::TimerObject&>(*entry.object);
        text += "process " + std::to_string(p->id) + " handle " +
                base::Hex(static_cast<DWORD>(value), 0, base::HexCase::Lower) + " " +
                (timer.name.empty() ? std::string("(unnamed)") : timer.name) + " " +
                (timer.manualReset ? "manual" : "auto") + ": ";
        if (timer.dueAt)
          text += "due " + Seconds(*timer.dueAt);
        else
          text += "not armed";
        if (timer.period != 0) text += ", every " + Seconds(timer.period) + " s";
        if (timer.signaled) text += ", signaled";
        text += "\n";
      }
    }
    Note(text.empty() ? "(no waitable timers)" : text);
    return true;
  }
  if (a.size() == 1 && a[0] == "windows") {
    std::string text;
    for (const auto& w : machine_->Area<sim::Windows>().Current()) {
      text += "window " + base::Hex(static_cast<DWORD>(w.handle), 0, base::HexCase::Lower) +
              " class " + w.className + " \"" + w.title + "\" of process " +
              std::to_string(w.processId) + " " + w.program + " (" + w.windowStation + ")\n";
    }
    Note(text.empty() ? "(no windows)" : text);
    return true;
  }
  if (a.size() == 1 && a[0] == "consoles") {
    std::string text;
    for (const auto& c : machine_->Area<sim::Consoles>().All()) {
      text += "console of process " + std::to_string(c.processId) + " " + c.program + " (" +
              std::to_string(c.columns) + "x" + std::to_string(c.rows) +
              (c.attached ? "" : ", freed") + ")\n";
      std::string body;
      // Splits the output into lines marked "| " and drops carriage returns: "a\r\nb" is shown as
      // "| a" and "| b".
      for (char ch : c.output) {
        if (ch == '\n') {
          text += "| " + body + "\n";
          body.clear();
        } else if (ch != '\r') {
          body += ch;
        }
      }
      // Output that does not end with a line feed, such as a prompt, is still shown.
      if (!body.empty()) text += "| " + body + "\n";
    }
    Note(text.empty() ? "(no consoles)" : text);
    return true;
  }
  if (a.size() == 2 && a[0] == "acl") {
    std::optional<win::SecurityDescriptor> sd = IsRegistryPath(a[1])
                                                    ? machine_->registry().GetKeySecurity(a[1])
                                                    : machine_->files().Security(a[1]);
    if (!sd) return Bad("dump acl: no file, folder or key " + a[1]);
    const std::string sddl = win::SecurityDescriptorToString(*sd);
    // Something that exists but has an empty descriptor is worded differently from something that
    // is not there.
    Note(sddl.empty() ? "(no descriptor: no owner, no access list)" : sddl);
    return true;
  }
  if (a.size() == 1 && a[0] == "driver") {
    auto& driver = machine_->Area<sim::ZentraPmDriver>();
    std::string text = driver.Dump();
    // Makes sure that the first request starts on a line of its own.
    if (!text.empty() && text.back() != '\n') text += "\n";
    const auto requests = driver.Requests();
    // Numbered from the driver's first request, also when only the most recent are kept.
    const std::uint64_t first = driver.RequestsEnd() - requests.size();
    for (std::size_t i = 0; i < requests.size(); ++i) {
      const auto& r = requests[i];
      text += "request " + std::to_string(first + i + 1) + ": code " +
              base::Hex(r.code, 0, base::HexCase::Lower) + " input " +
              base::Hex(r.input, 0, base::HexCase::Lower) +
              (r.error == 0 ? " answer " + base::Hex(r.answer, 0, base::HexCase::Lower)
                            : " error " + std::to_string(r.error)) +
              "\n";
    }
    Note(text);
    return true;
  }
  return false;
}

}  // namespace tools
