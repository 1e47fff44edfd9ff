#include "tools/sweep.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "sim/devices/audio.h"
#include "sim/files/filesystem.h"
#include "sim/kernel/fault_log.h"
#include "sim/kernel/faults.h"
#include "sim/power/power.h"
#include "sim/power/power_schemes.h"
#include "sim/profiles/folder_image.h"
#include "sim/profiles/profile.h"
#include "sim/registry/registry.h"
#include "sim/substitutes/zentra_pm_driver.h"
#include "tools/simulator.h"
#include "win/error.h"

// Handed to posix_spawn, so that a child runs with the same environment as the sweep itself.
extern char** environ;

namespace tools {

namespace {

namespace stdfs = std::filesystem;

constexpr const char* kActivate = "Global\\KelvoActivateQuivelEvent";
constexpr const char* kDeactivate = "Global\\KelvoDeactivateQuivelEvent";
constexpr const char* kLock = "Global\\lockworkstationevent";
constexpr const char* kRequest = "Quivel is acteve";
constexpr const char* kLog = "C:\\ProgramData\\Varnel\\Quivel\\KLVQUIV.log";
// The line of a case's output that lists what the injected fault made fail.
constexpr const char* kFiredPrefix = "faults fired: ";

// On failure `text` keeps what it held. Callers pass an empty string, so a file that cannot be
// read looks like an empty one wherever the result is ignored.
bool ReadText(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  text = s.str();
  return true;
}

// A scenario's text, without the byte-order mark it may start with.
bool ReadScenario(const std::string& path, std::string& text, std::string& error) {
  std::error_code ec;
  if (stdfs::is_directory(path, ec)) {
    error = path + ": a folder, not a scenario";
    return false;
  }
  if (!ReadText(path, text)) {
    error = path + ": cannot open the scenario";
    return false;
  }
  Simulator::DropByteOrderMark(text);
  return true;
}

// Element i is scenario line i + 1. A final line feed adds no empty line, and an empty text gives
// no lines at all.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// A scenario's lines; false, with the message in `error`, when it cannot be read.
bool ReadScenario(const std::string& scenario, std::vector<std::string>& lines,
                  std::string& error) {
  std::string text;
  if (!ReadScenario(scenario, text, error)) return false;
  lines = Lines(text);
  return true;
}

// Names the script the simulator's lines come from (for its messages and relative paths).
void BeginScenario(Simulator& sim, const std::string& scenario) {
  sim.BeginScript(stdfs::path(scenario).filename().string(),
                  stdfs::path(scenario).parent_path().string());
}

// Functions whose failure changes what the invariants can see of the engine. The engine's own
// account of its state is its log ("Start Quivel", "Stop Quivel"); with a function of the log
// failing, the activation event stands in for it. With the request functions failing, the state
// may be active without its request.
bool IsLogFunction(const std::string& f) {
  static const char* const kLogFunctions[] = {
      "CreateFile",   "WriteFile",   "SetFilePointer", "SetFilePointerEx", "GetFileSizeEx",
      "GetLocalTime", "CloseHandle", "RegOpenKeyEx",   "RegCreateKeyEx",   "RegQueryValueEx"};
  return std::find(std::begin(kLogFunctions), std::end(kLogFunctions), f) !=
         std::end(kLogFunctions);
}
bool IsRequestSetFunction(const std::string& f) {
  return f == "PowerCreateRequest" || f == "PowerSetRequest";
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// What must hold after every step, whatever failed.
class Invariants {
 public:
  Invariants(std::string function, std::ostream& out) : function_(std::move(function)), out_(out) {}

  // The mute states are read afresh for each step, so that After replays from what was true just
  // before the line ran. Which endpoints the engine muted is carried from step to step instead,
  // since the matching unmute may come many lines later.
  void Before(sim::Machine& m) {
    auto& audio = m.Area<sim::Audio>();
    muted_.clear();
    for (const auto& e : audio.Endpoints()) muted_[e.id] = e.muted;
    if (&m != machine_) {  // a new machine (profile): nothing of the old one counts
      machine_ = &m;
      engineMuted_.clear();
      changesSeen_ = 0;
    }
  }

  void After(sim::Machine& m, int line) {
    const bool activate = m.NamedEventSignaled(kActivate).value_or(false);
    const bool deactivate = m.NamedEventSignaled(kDeactivate).value_or(false);
    if (activate && deactivate) Violation(line, "activation and deactivation events both set");
    if (m.NamedEventSignaled(kLock).value_or(false)) Violation(line, "lock event left set");

    // The log tells the state unless it is the log that fails (or an activation came without
    // its log line).
    const std::string log = m.files().ReadFile(kLog).value_or("");
    // The whole log is counted again after each step. Two starts and one stop mean the state is
    // active; two of each mean it is over.
    const int starts = Count(log, "Start Quivel(");
    everActivated_ = everActivated_ || activate;
    // An activation event seen with no start line in the log shows that the log lacks the entry.
    // The event then decides, as it does when a log function is the one failing.
    const bool logTrusted = !IsLogFunction(function_) && (starts > 0 || !everActivated_);
    const bool active = logTrusted ? starts > Count(log, "Stop Quivel(") : activate;
    // Checked only when the log is the witness; otherwise `active` is the event itself and there
    // is nothing to compare it with.
    if (logTrusted && activate && !active)
      Violation(line, "activation event set while the state is over");
    const auto held = m.power().HeldRequestReasons(win::PowerRequestSystemRequired);
    const bool requestHeld = std::find(held.begin(), held.end(), kRequest) != held.end();
    if (requestHeld && !active) Violation(line, "power request held while the state is over");
    // A request that cannot be created or set leaves the state active without one, which is an
    // expected result of those two faults. A request outliving the state, tested above, is excused
    // by no fault.
    if (!requestHeld && active && !IsRequestSetFunction(function_))
      Violation(line, "state active without its power request");

    // Replay the mute changes of programs: an unmute must follow the engine's own mute.
    auto& audio = m.Area<sim::Audio>();
    for (const auto& c : audio.MuteChangesSince(changesSeen_)) {
      if (c.muted) {
        // Only a change from unmuted to muted makes the mute the engine's. If the endpoint was
        // muted already, a second mute adds nothing, and a later unmute is reported because it
        // would undo someone else's mute.
        if (!muted_[c.id]) engineMuted_.insert(c.id);
      } else if (muted_[c.id] && engineMuted_.count(c.id) == 0) {
        Violation(line, "endpoint " + c.name + " unmuted though the engine did not mute it");
      } else {
        engineMuted_.erase(c.id);
      }
      // Kept current inside the loop, so that a mute and an unmute within one step are judged in
      // their order.
      muted_[c.id] = c.muted;
    }
  }

  // Each endpoint's mute as the user left it, the engine's own mutes taken away: what a restart
  // must leave.
  std::map<int, bool> UsersMutes(sim::Machine& m) const {
    std::map<int, bool> mutes;
    for (const auto& e : m.Area<sim::Audio>().Endpoints()) {
      mutes[e.id] = e.muted && engineMuted_.count(e.id) == 0;
    }
    return mutes;
  }

  void Violation(int line, const std::string& what) {
    // The text without the line number is the key, so a rule that stays broken for fifty steps
    // gives one line, while two endpoints with different names give two.
    if (!reported_.insert(what).second) return;  // each kind once, at its first line
    out_ << "line " << line << ": " << what << "\n";
  }
  bool violated() const { return !reported_.empty(); }

 private:
  std::string function_;
  std::ostream& out_;
  sim::Machine* machine_ = nullptr;
  std::map<int, bool> muted_;
  std::set<int> engineMuted_;
  std::uint64_t changesSeen_ = 0;  // cursor into the mute history
  std::set<std::string> reported_;
  bool everActivated_ = false;
};

// A profile saved from this machine while the disk fails part-way is left as it was, and a
// save that succeeds afterwards is complete.
void CheckProfileSave(sim::Machine& m, int seed, Invariants& invariants, int line) {
  // The process id keeps the directories of different child processes apart.
  const stdfs::path dir =
      stdfs::temp_directory_path() / ("quivel-sweep-" + std::to_string(::getpid()));
  std::error_code ec;
  stdfs::remove_all(dir, ec);
  std::string error;
  m.Settle();
  if (!sim::SaveProfile(m, dir.string(), error)) {
    invariants.Violation(line, "profile not saved: " + error);
    return;
  }
  // Taken before the registry changes below. The next save therefore has different content to
  // write, and a file overwritten by the failing save would show up in the comparison.
  std::string before;
  ReadText((dir / "registry.reg").string(), before);
  m.registry().SetDword("HKLM\\SOFTWARE\\QuivelSweep", "Mark", static_cast<win::DWORD>(seed));
  int step = 0;
  // The seed spreads the three failure places over the cases: seed 21 fails the first operation,
  // 22 the second and 23 the third.
  const int failAt = 1 + seed % 3;  // the temporary's open, write or sync
  // Reads are let through uncounted, because the && stops before the increment. Since `step`
  // equals `failAt` just once, a single operation fails with EIO and those after it go through.
  sim::SetDiskFault([&](std::string_view what, const std::string&) {
    return what != "read" && ++step == failAt ? EIO : 0;
  });
  const bool saved = sim::SaveProfile(m, dir.string(), error);
  // The hook refers to local variables, so it must be gone before this function returns, and the
  // save that has to succeed below needs a disk without faults.
  sim::SetDiskFault(nullptr);
  std::string after;
  ReadText((dir / "registry.reg").string(), after);
  if (saved) invariants.Violation(line, "a save that failed on the disk reported success");
  if (after != before) invariants.Violation(line, "a failed save changed registry.reg");
  if (!sim::SaveProfile(m, dir.string(), error)) {
    invariants.Violation(line, "profile not saved: " + error);
  } else {
    // A second machine proves that the files alone carry the state; the marker value ties them to
    // this save and not to the earlier one.
    sim::Machine reloaded;
    if (!sim::LoadProfile(reloaded, dir.string(), error) ||
        reloaded.registry().GetDword("HKLM\\SOFTWARE\\QuivelSweep", "Mark") !=
            static_cast<win::DWORD>(seed)) {
      invariants.Violation(line, "a saved profile does not load back: " + error);
    }
  }
  m.registry().DeleteKeyTree("HKLM\\SOFTWARE\\QuivelSweep");
  stdfs::remove_all(dir, ec);
}

// Every scheme's lid-close action, by "SCHEME ac|dc", with the applied action of each power line
// ("applied ac|dc").
std::map<std::string, win::DWORD> LidActions(sim::Machine& m) {
  std::map<std::string, win::DWORD> actions;
  auto& store = m.Area<sim::PowerSchemes>();
  for (const win::GUID& scheme : store.Schemes()) {
    for (const bool ac : {true, false}) {
      win::DWORD value = 0;
      if (store.ReadIndex(ac, &scheme, &win::GUID_SYSTEM_BUTTON_SUBGROUP,
                          &win::GUID_LIDCLOSE_ACTION, value) == win::ERROR_SUCCESS) {
        actions[store.SchemeName(scheme) + (ac ? " ac" : " dc")] = value;
      }
    }
  }
  actions["applied ac"] = m.power().LidCloseAction(true);
  actions["applied dc"] = m.power().LidCloseAction(false);
  return actions;
}

// The words of a scenario line that only looks (or is no command): a power cut after it shows
// nothing the one after the line before does not.
bool OnlyLooks(const std::string& line) {
  std::vector<std::string> words;
  std::string ignored;
  Simulator::Tokenize(line, words, ignored);
  if (words.empty() || words[0][0] == '#') return true;
  static const char* const kLooking[] = {"expect", "dump", "mark", "echo", "help"};
  return std::find(std::begin(kLooking), std::end(kLooking), words[0]) != std::end(kLooking);
}

struct Case {
  std::string function;
  std::string target;  // empty: every call
  bool once = false;
  std::string point;
  int injectBefore = 0;
};

struct Outcome {
  std::string result;  // "ok", "violation", "crash", "hang"
  std::string detail;
};

// Joins the first `max` lines that are not empty, so that they fit in one table row: lines a, b, c
// and d with a maximum of 3 give "a; b; c".
std::string FirstLines(const std::string& text, std::size_t max) {
  std::string out;
  std::size_t n = 0;
  for (const auto& l : Lines(text)) {
    if (l.empty()) continue;
    if (n++ == max) break;
    out += (out.empty() ? "" : "; ") + l;
  }
  return out;
}

// Runs this program again with `args` (after its own name) under the time limit.
Outcome RunChild(const SweepOptions& options, std::vector<std::string> args) {
  char outPath[] = "/tmp/quivel-sweep-case-XXXXXX";
  const int fd = ::mkstemp(outPath);
  if (fd < 0) return {"crash", "cannot make a temporary file"};
  ::close(fd);
  args.insert(args.begin(), options.self);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outPath, O_WRONLY | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  const int spawned =
      posix_spawn(&pid, options.self.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    ::unlink(outPath);
    return {"crash", std::string("cannot start: ") + std::strerror(spawned)};
  }
  // The one real-time wait of the sweep: a run that never ends is what it looks for.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(options.caseTimeoutS);
  int status = 0;
  bool hung = false;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      hung = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::string output;
  ReadText(outPath, output);
  ::unlink(outPath);
  if (hung) return {"hang", "no end after " + std::to_string(options.caseTimeoutS) + " s"};
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {"ok", ""};
  if (WIFEXITED(status) && WEXITSTATUS(status) == 3) {
    // The first violations, then the faults that fired.
    std::string fired;
    std::string violations;
    for (const auto& l : Lines(output)) {
      if (l.rfind(kFiredPrefix, 0) == 0)
        fired = l;
      else if (!l.empty())
        violations += l + "\n";
    }
    std::string detail = FirstLines(violations, 3);
    if (!fired.empty()) detail += "; " + fired;
    return {"violation", detail};
  }
  std::string why = WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                        : "exit " + std::to_string(WEXITSTATUS(status));
  for (const auto& l : Lines(output)) {
    if (l.find("ERROR:") != std::string::npos || l.find("runtime error") != std::string::npos) {
      why += ": " + l;
      break;
    }
  }
  return {"crash", why};
}

Outcome RunChild(const SweepOptions& options, const std::string& scenario, const Case& c) {
  std::vector<std::string> args = {"sweep-case", scenario, c.function, c.once ? "once" : "always",
                                   std::to_string(c.injectBefore)};
  if (!c.target.empty()) args.push_back(c.target);
  return RunChild(options, std::move(args));
}

// The clean run: the functions called and the lines where the points are.
struct Plan {
  std::vector<std::string> functions;
  std::map<std::string, std::vector<std::string>> targets;  // of the functions swept per target
  int installLine = 0;           // the first line that installs the service
  int activeLine = 0;            // the first line after which the state is active
  int asleepLine = 0;            // the first line after which the machine sleeps
  std::vector<int> actingLines;  // the lines that act (a power cut after each is a case)
  std::string cleanViolations;
};

bool MakePlan(const std::string& scenario, const std::vector<std::string>& eachTarget, Plan& plan,
              std::string& error) {
  std::vector<std::string> lines;
  if (!ReadScenario(scenario, lines, error)) return false;
  std::ostringstream transcript, violations;
  Simulator sim(transcript);
  BeginScenario(sim, scenario);
  Invariants invariants("", violations);
  sim::StartFaultLog();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const int lineNo = static_cast<int>(i) + 1;
    std::vector<std::string> words;
    std::string ignored;
    Simulator::Tokenize(lines[i], words, ignored);
    if (plan.installLine == 0 && words.size() >= 2 && words[0] == "run" &&
        std::find(words.begin(), words.end(), "/inst") != words.end()) {
      plan.installLine = lineNo;
    }
    invariants.Before(sim.machine());
    sim.RunLine(lines[i]);
    invariants.After(sim.machine(), lineNo);
    if (plan.activeLine == 0 && sim.machine().NamedEventSignaled(kActivate).value_or(false))
      plan.activeLine = lineNo;
    if (plan.asleepLine == 0 && sim.machine().power().Suspended()) plan.asleepLine = lineNo;
    if (!OnlyLooks(lines[i])) plan.actingLines.push_back(lineNo);
  }
  sim::StopFaultLog();
  plan.functions = sim::FaultLogFunctions();
  std::sort(plan.functions.begin(), plan.functions.end());
  for (const auto& function : eachTarget) plan.targets[function] = sim::FaultLogTargets(function);
  plan.cleanViolations = FirstLines(violations.str(), 3);
  if (plan.installLine == 0) {
    error = scenario + ": the scenario installs no service (no 'run ... /inst' line)";
    return false;
  }
  return true;
}

}  // namespace

int RunSweepCase(const std::string& scenario, const std::string& function,
                 const std::string& target, bool once, int injectBefore, std::ostream& out) {
  std::vector<std::string> lines;
  if (std::string error; !ReadScenario(scenario, lines, error)) {
    out << error << "\n";
    return 2;
  }
  std::ostringstream transcript;
  Invariants invariants(function, out);
  {
    Simulator sim(transcript);
    BeginScenario(sim, scenario);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const int lineNo = static_cast<int>(i) + 1;
      if (lineNo == injectBefore)
        sim.machine().faults().Inject(function, target, win::ERROR_GEN_FAILURE, once ? 1 : -1);
      invariants.Before(sim.machine());
      sim.RunLine(lines[i]);  // a failed expectation is not a violation: the run goes on
      invariants.After(sim.machine(), lineNo);
    }
    CheckProfileSave(sim.machine(), injectBefore + static_cast<int>(function.size()), invariants,
                     static_cast<int>(lines.size()));
    if (invariants.violated()) {
      // What the fault made fail, for the report: the violation alone does not say which call.
      std::uint64_t cursor = 0;
      const auto summary = sim::FiredSummary(sim.machine().faults().FiredSince(cursor));
      constexpr std::size_t kShown = 4;  // a row of the report stays readable
      std::string fired;
      for (std::size_t i = 0; i < summary.size() && i < kShown; ++i)
        fired += (fired.empty() ? "" : ", ") + summary[i];
      if (summary.size() > kShown)
        fired += " and " + std::to_string(summary.size() - kShown) + " more";
      out << kFiredPrefix << (fired.empty() ? "none" : fired) << "\n";
    }
  }
  return invariants.violated() ? 3 : 0;
}

int RunPowerCutCase(const std::string& scenario, int cutAfter, std::ostream& out) {
  std::vector<std::string> lines;
  if (std::string error; !ReadScenario(scenario, lines, error)) {
    out << error << "\n";
    return 2;
  }
  std::ostringstream transcript;
  Invariants invariants("", out);
  Simulator sim(transcript);
  BeginScenario(sim, scenario);
  // What the lid-close action is to be after the boot: as it was the last time the machine was
  // awake (the user's choice, or the running feature's do nothing), not what a sleep wrote.
  std::map<std::string, win::DWORD> awake;
  for (std::size_t i = 0; i < lines.size() && static_cast<int>(i) < cutAfter; ++i) {
    const int lineNo = static_cast<int>(i) + 1;
    invariants.Before(sim.machine());
    sim.RunLine(lines[i]);
    invariants.After(sim.machine(), lineNo);
    if (!sim.machine().power().Suspended() && !sim.machine().power().Off()) {
      awake = LidActions(sim.machine());
    }
  }
  sim::Machine& m = sim.machine();
  m.Settle();
  const std::map<int, bool> usersMutes = invariants.UsersMutes(m);
  m.PowerCut();
  m.Boot();
  m.Settle();

  const int line = cutAfter;
  for (const auto& [what, value] : LidActions(m)) {
    const auto want = awake.find(what);
    if (want != awake.end() && want->second != value) {
      invariants.Violation(line, "after the boot the lid-close action (" + what + ") is " +
                                     std::to_string(value) + ", not " +
                                     std::to_string(want->second));
    }
  }
  for (const auto& e : m.Area<sim::Audio>().Endpoints()) {
    const auto it = usersMutes.find(e.id);
    if (it != usersMutes.end() && it->second != e.muted) {
      invariants.Violation(line, "after the boot endpoint " + e.name +
                                     (e.muted ? " is left muted" : " lost the user's mute"));
    }
  }
  if ((m.Area<sim::ZentraPmDriver>().QuivelWord() & sim::zentrapm::kQuivelActive) != 0)
    invariants.Violation(line, "after the boot the driver's active bit is set");
  for (const char* event : {kActivate, kDeactivate, kLock}) {
    if (m.NamedEventSignaled(event).value_or(false))
      invariants.Violation(line, std::string("after the boot ") + event + " is set");
  }
  const auto held = m.power().HeldRequestReasons(win::PowerRequestSystemRequired);
  if (std::find(held.begin(), held.end(), kRequest) != held.end())
    invariants.Violation(line, "after the boot the power request is held");
  return invariants.violated() ? 3 : 0;
}

int RunSweep(const SweepOptions& options, std::ostream& out) {
  // Every scenario's clean run first: a function asked for by name must be one they call.
  std::vector<Plan> plans(options.scenarios.size());
  std::set<std::string> called;
  for (std::size_t i = 0; i < plans.size(); ++i) {
    std::string error;
    if (!MakePlan(options.scenarios[i], options.eachTarget, plans[i], error)) {
      out << error << "\n";
      return 2;
    }
    called.insert(plans[i].functions.begin(), plans[i].functions.end());
  }
  for (const auto& function : options.only) {
    if (called.count(function) != 0) continue;
    out << "sweep --only " << function << ": no scenario calls " << function;
    for (const auto& f : called) {
      if (sim::IEquals(f, function)) out << " (did you mean " << f << "?)";
    }
    out << "\n";
    return 2;
  }
  int violations = 0;
  int runs = 0;
  for (std::size_t s = 0; s < plans.size(); ++s) {
    const std::string& scenario = options.scenarios[s];
    const Plan& plan = plans[s];
    std::vector<std::pair<std::string, int>> points;
    if (!options.quick) points.emplace_back("before install", plan.installLine);
    points.emplace_back("after install", plan.installLine + 1);
    if (!options.quick && plan.activeLine != 0)
      points.emplace_back("while active", plan.activeLine + 1);
    out << "== " << scenario << ": " << plan.functions.size() << " functions, " << points.size()
        << " points\n";
    if (!plan.cleanViolations.empty()) {
      out << "clean run: violation: " << plan.cleanViolations << "\n";
      ++violations;
    }
    char header[160];
    std::snprintf(header, sizeof header, "%-28s %-7s %-15s %s\n", "function", "fails", "from",
                  "result");
    out << header;
    for (const auto& function : plan.functions) {
      if (std::find(options.skip.begin(), options.skip.end(), function) != options.skip.end()) {
        out << function << ": left out\n";
        continue;
      }
      if (!options.only.empty() &&
          std::find(options.only.begin(), options.only.end(), function) == options.only.end()) {
        continue;
      }
      std::vector<std::string> targets = {""};  // every call, then each target alone
      if (const auto it = plan.targets.find(function); it != plan.targets.end())
        targets.insert(targets.end(), it->second.begin(), it->second.end());
      for (const auto& target : targets) {
        const std::string label = target.empty() ? function : function + " on " + target;
        for (const bool once : {false, true}) {
          for (const auto& [point, line] : points) {
            const Outcome o =
                RunChild(options, scenario, Case{function, target, once, point, line});
            ++runs;
            if (o.result != "ok") ++violations;
            char row[160];
            std::snprintf(row, sizeof row, "%-28s %-7s %-15s ", label.c_str(),
                          once ? "once" : "always", point.c_str());
            out << row << o.result << (o.detail.empty() ? "" : ": " + o.detail) << "\n"
                << std::flush;
          }
        }
      }
    }
    // The crash-consistency pass: the power goes after a step, the machine boots and starts the
    // service, and nothing the engine changed is left changed. The quick sweep cuts after the
    // install, in the state and in sleep; the full one after every step that acts.
    std::vector<int> cuts = plan.actingLines;
    if (options.quick) {
      cuts.clear();
      for (const int line : {plan.installLine, plan.activeLine, plan.asleepLine}) {
        if (line != 0 && std::find(cuts.begin(), cuts.end(), line) == cuts.end()) {
          cuts.push_back(line);
        }
      }
    }
    for (const int line : cuts) {
      const Outcome o = RunChild(options, {"sweep-power-cut", scenario, std::to_string(line)});
      ++runs;
      if (o.result != "ok") ++violations;
      char row[160];
      std::snprintf(row, sizeof row, "%-28s %-7s %-15s ", "power cut", "-",
                    ("after line " + std::to_string(line)).c_str());
      out << row << o.result << (o.detail.empty() ? "" : ": " + o.detail) << "\n" << std::flush;
    }
  }
  out << runs << " runs, " << violations << " with a violation\n";
  return violations == 0 ? 0 : 1;
}

}  // namespace tools
