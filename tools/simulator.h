// The scenario engine of quivel-sim: one simulated laptop driven by line-oriented commands,
// each step printed to a transcript with its virtual time stamp.
#pragma once

#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "sim/kernel/machine.h"
#include "sim/registry/registry.h"
#include "sim/services/services.h"
#include "tools/timeline.h"
#include "win/services.h"

namespace tools {

using win::DWORD;

// A program the simulator can run: its entry and where it is installed by default.
struct Program {
  std::string defaultImagePath;
  sim::ProgramEntry entry;
};

// Programs linked into this build, by short name ("QuivelSrv", "Kelvo").
std::map<std::string, Program>& Programs();
// Registers every linked program (and the machine's substitutes) on a machine.
void RegisterPrograms(sim::Machine& machine);

// A status report as transcripts show it: "running accepts=0x147 checkpoint=0 waithint=0 exit=0".
std::string ReportText(const win::SERVICE_STATUS& status);

class Simulator {
 public:
  // `out` receives the transcript.
  explicit Simulator(std::ostream& out);
  ~Simulator();

  // Runs a whole script; `name` is used in error messages ("basic.scn"). Returns 0 when every
  // step and expectation held, 1 when an expectation failed, 2 for a bad script.
  int RunScript(const std::string& text, const std::string& name, const std::string& baseDir);
  // The same, reading the script line by line as it runs.
  int RunScript(std::istream& in, const std::string& name, const std::string& baseDir);
  // Runs one command line (the next line of an interactive session). False on failure, with the
  // message already in the transcript.
  bool RunLine(const std::string& line);
  // Names the script that the following RunLine calls come from (messages and relative paths).
  void BeginScript(const std::string& name, const std::string& baseDir);

  // How many command lines have been run (comments and blank lines are none).
  int commandCount() const { return commandCount_; }
  bool expectationFailed() const { return expectFailed_; }
  bool badScript() const { return badScript_; }
  sim::Machine& machine();
  void SetRealTime(bool on) { realTime_ = on; }
  // Records a timeline of the run from now on (and across later `profile` commands).
  void EnableTimeline();
  // The timeline so far (null unless enabled); sampled after every step.
  const Timeline* timeline() const { return timeline_.get(); }

  // Splits a command line into words; double quotes group words. Inside quotes \" is a quote,
  // \\ a backslash, \n and \r a line feed and a carriage return; any other backslash stays as it
  // is (so that quoted Windows paths read as they are written).
  static bool Tokenize(const std::string& line, std::vector<std::string>& words,
                       std::string& error);
  // A word as a command line shows it: quoted (with escapes) when it must be, else as it is.
  static std::string Shown(const std::string& word);
  // "600s", "10m", "1h", "250ms", "1.5s" -> ticks.
  static bool ParseDuration(const std::string& text, sim::Ticks& out);
  // "-1", "", "0x" and numbers past `max` are refused.
  static bool ParseNumber(const std::string& text, unsigned long long& out,
                          unsigned long long max = 0xFFFFFFFFull);
  // Removes the UTF-8 byte-order mark an editor may put at the start of a scenario.
  static void DropByteOrderMark(std::string& firstLine);
  // A registry value from its type word (dword, sz, expand_sz, binary) and its text.
  static bool ParseRegValue(const std::string& type, const std::string& text, sim::RegValue& out,
                            std::string& error);

 private:
  using Args = const std::vector<std::string>&;
  using Handler = std::function<bool(Simulator&, Args)>;
  struct Command {
    std::string usage;
    Handler run;
  };
  static const std::map<std::string, Command>& Commands();

  bool RunLineAt(const std::string& line);  // the line numbered lineNo_

  // Transcript helpers.
  void Step(const std::string& line);
  void Note(const std::string& text);
  bool Bad(const std::string& problem);
  bool Fail(const std::string& problem);
  void NewMachine();
  void AttachObservers();
  std::string Stamp() const;
  std::string ResolvePath(const std::string& path) const;
  std::string FindLogFile() const;

  // Command handlers.
  bool CmdProfile(Args a);
  bool CmdSave(Args a);
  bool CmdRun(Args a);
  bool CmdStart(Args a);
  bool CmdAdvance(Args a);
  bool CmdSettle(Args a);
  bool CmdReg(Args a);
  bool CmdFile(Args a);
  bool CmdFault(Args a);
  bool CmdEcho(Args a);
  bool CmdExpect(Args a);
  bool CmdDump(Args a);
  bool CmdService(Args a);
  bool CmdLid(Args a);
  bool CmdMonitor(Args a);
  bool CmdPower(Args a);
  bool CmdBattery(Args a);
  bool CmdSuspend(Args a);
  bool CmdResume(Args a);
  bool CmdPowerCut(Args a);
  bool CmdReboot(Args a);
  // The machine goes off (its power cut, or shut down), stays off for `off` and boots.
  void OffAndOnAgain(bool powerCut, sim::Ticks off);
  bool CmdOs(Args a);
  bool CmdHelp(Args a);
  bool CmdAudio(Args a);
  bool CmdDisc(Args a);
  bool CmdSensor(Args a);
  bool CmdDriver(Args a);
  bool CmdMark(Args a);
  bool CmdEvent(Args a);
  bool CmdMapping(Args a);
  // Another account's process on the registry, files and mutexes (scenario_commands.cpp).
  bool CmdRegAs(Args a);
  bool CmdFileAs(Args a);
  bool CmdMutex(Args a);
  bool CmdPeer(Args a);
  // The service's Kelvo scheme items (kelvo_commands.cpp).
  bool CmdKelvo(Args a);
  // SetupAide as the product's installer calls it (setupaide_commands.cpp).
  bool CmdCall(Args a);
  bool ExpectEventLog(const std::string& text);
  // Expectations and dumps added by the scenario language's later commands; false when `a` is
  // not theirs.
  bool ExpectMore(Args a);
  bool DumpMore(Args a);
  // Expectations and dumps of the hardware and service areas; false when `a` is not theirs.
  bool ExpectArea(Args a);
  // Power schemes (power_commands.cpp).
  bool CmdPowerScheme(Args a);
  bool DumpSchemes(Args a);
  bool ExpectScheme(Args a);
  bool FindSetting(Args a, std::size_t first, win::GUID& scheme, win::GUID& subgroup,
                   win::GUID& setting);
  bool DumpArea(Args a);
  // The firmware library and the panel's brightness (kelvo_commands.cpp); the dump and the
  // expectation answer false when `a` is not theirs.
  bool CmdFirmware(Args a);
  bool CmdPanel(Args a);
  bool DumpKelvo(Args a);
  bool ExpectKelvo(Args a);
  // Windows Security Center (security_center_commands.cpp); the dump answers false when `a` is
  // not its own.
  bool CmdSecurityCenter(Args a);
  bool DumpSecurityCenter(Args a);
  // Prints what happened on the machine since the last step: processes started, output of
  // background processes, message boxes, service state changes.
  void ReportChanges();

  std::ostream& out_;
  std::unique_ptr<sim::Machine> machine_;
  std::string scriptName_ = "shell";
  std::string baseDir_ = ".";
  int lineNo_ = 0;
  int commandCount_ = 0;
  bool expectFailed_ = false;
  bool badScript_ = false;
  bool realTime_ = false;
  DWORD lastExitCode_ = 0;
  std::string lastStdout_;
  std::string lastCommand_;
  // Cursors of the machine's histories: what has been reported already.
  std::uint64_t launchesSeen_ = 0;
  std::map<DWORD, std::size_t> stdoutSeen_;
  std::uint64_t messageBoxesSeen_ = 0;
  std::uint64_t windowMessagesSeen_ = 0;
  std::uint64_t callsSeen_ = 0;
  std::uint64_t eventsSeen_ = 0;
  std::uint64_t mutesSeen_ = 0;
  std::map<std::string, DWORD> serviceStates_;
  // What the service list was last read at: run states and the services key's version.
  bool servicesKnown_ = false;
  std::vector<std::pair<std::string, DWORD>> serviceRunStates_;
  std::uint64_t servicesVersion_ = 0;
  DWORD driverWord_ = 0;
  bool driverWordKnown_ = false;
  std::string heldRequests_;
  bool suspended_ = false;
  bool echoedExpect_ = false;

  // What existed at the last `mark`: expectations over things that accumulate look only at
  // what came after it.
  // Cursors into the machine's histories (sequence numbers, see sim::History) and sizes of the
  // records that are kept whole.
  struct Mark {
    std::uint64_t launches = 0;
    std::uint64_t messageBoxes = 0;
    std::uint64_t windowMessages = 0;
    std::uint64_t calls = 0;
    std::uint64_t events = 0;
    std::uint64_t driverRequests = 0;
    std::map<std::string, std::uint64_t> reports;  // by lower-case service name
    std::map<DWORD, std::size_t> consoleOutput;    // by console index
    std::size_t logSize = 0;
  };
  Mark mark_;

  // The timeline and how much of each record it has taken in.
  void SampleTimeline();
  std::unique_ptr<Timeline> timeline_;
  struct TimelineSeen {
    std::uint64_t events = 0, mutes = 0, launches = 0;
    std::size_t logSize = 0;
    std::map<std::string, std::uint64_t> reports;
  } timelineSeen_;
  Mark TakeMark();
  std::vector<sim::ServiceStatusReport> ReportsSinceMark(const std::string& service) const;

  // Processes a scenario acts as (`--as WHO`), one per account and session, and the handles
  // they hold by name.
  // Its main thread runs what the scenario hands it (mutexes belong to the thread that takes
  // them), one job at a time.
  struct PeerJobs;
  struct Peer {
    std::shared_ptr<sim::Process> process;
    std::shared_ptr<PeerJobs> jobs;
    std::map<std::string, win::HANDLE> events;    // by the name the scenario gave
    std::map<std::string, win::HANDLE> mappings;  // by the name the scenario gave
    std::map<std::string, win::HANDLE> mutexes;   // by the name the scenario gave
  };
  std::map<std::string, Peer> peers_;
  Peer& PeerFor(const std::string& who, DWORD session);
  // A command's words without `--as WHO` and `--session N` (the user in session 1 by default);
  // false, with the problem and `usage` in the transcript, for a bad option.
  struct Actor {
    std::vector<std::string> words;
    std::string who = "user";
    DWORD session = 1;
  };
  bool TakeActorOrBad(Args args, const char* usage, Actor& actor);
  // A command on a named object held by a peer (`event`, `mapping`, `mutex`): the actor, the
  // verb, the object's name (not empty) and the peer that acts; false, with the problem in the
  // transcript, otherwise.
  struct NamedObjectCommand {
    Actor actor;
    std::string verb;
    std::string name;
    Peer* peer = nullptr;
  };
  bool TakeNamedObjectCommandOrBad(Args args, const char* command, const char* usage,
                                   NamedObjectCommand& out);
  // An SDDL argument; false, with the problem in the transcript, when it cannot be read.
  bool GivenDescriptorOrBad(const std::string& command, const std::string& sddl,
                            win::SecurityDescriptor& out);
  // Runs `job` on the peer's own thread, giving it up to `limit` of virtual time; false when it
  // has not finished by then.
  bool RunOnPeer(Peer& peer, std::function<void()> job, sim::Ticks limit);
};

}  // namespace tools
