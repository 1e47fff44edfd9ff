// quivel-sim: runs the service and its programs on a simulated laptop.
//   quivel-sim run SCENARIO [--expected FILE] [--timeline FILE.svg] [--real-time]
//   quivel-sim shell [--profile NAME|FOLDER] [--real-time]
//   quivel-sim sweep [--quick] [--skip|--only|--each-target FUNCTION]...
//                    [--timeout SECONDS] SCENARIO...
//   quivel-sim profile new DIR [--from NAME|FOLDER]
//   quivel-sim help
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include "tools/profile_command.h"
#include "tools/simulator.h"
#include "tools/sweep.h"

namespace {

// The stream is a parameter because requested help goes to standard output, while the usage after
// a mistake goes to standard error.
void PrintUsage(std::ostream& out) {
  out << "usage: quivel-sim run SCENARIO [--expected FILE] [--timeline FILE.svg] [--real-time]\n"
         "       quivel-sim shell [--profile NAME|FOLDER] [--real-time]\n"
         "       quivel-sim sweep [--quick] [--skip|--only|--each-target FUNCTION]...\n"
         "                        [--timeout SECONDS] SCENARIO...\n"
         "       quivel-sim profile new DIR [--from NAME|FOLDER]\n"
         "       quivel-sim help\n";
}

// Exit code 2 stands for a command line that cannot be run, as distinct from 1 for a transcript
// that differs.
int Usage() {
  PrintUsage(std::cerr);
  return 2;
}

// `quivel-sim help`, `--help` and `-h`: the usage on standard output, and success.
int Help() {
  PrintUsage(std::cout);
  std::cout << "In a scenario or the shell, 'help' lists the commands.\n";
  return 0;
}

// A command line that cannot be run: what is wrong with it, then the usage.
int Refuse(const std::string& problem) {
  std::cerr << "quivel-sim: " << problem << "\n";
  return Usage();
}

// The bare word "help" counts only as the first argument. After a mode, only --help and -h are
// recognised, so a scenario file may be called "help".
bool IsHelp(const std::string& arg) {
  return arg == "help" || arg == "--help" || arg == "-h";
}

// A lone "-" is an ordinary argument, not an option.
bool IsOption(const std::string& arg) {
  return arg.size() > 1 && arg[0] == '-';
}

// The transcript as it is produced: written through to `out` line by line and, when an expected
// transcript is given, compared with it as it goes, so that nothing of a long run is held whole.
class TranscriptBuf : public std::streambuf {
 public:
  // Both streams are kept by reference or pointer and must outlive this buffer. A null `expected`
  // turns the comparison off.
  TranscriptBuf(std::ostream& out, std::istream* expected) : out_(out), expected_(expected) {}

  // Ends the transcript (a last line without its line end counts as a line); true when it
  // matched the expected one, else the first difference in `diff`.
  bool Finish(std::string& diff) {
    if (!line_.empty()) {
      out_ << line_;
      EndLine();
    }
    out_.flush();
    if (expected_ != nullptr && diff_.empty()) {
      std::string want;
      if (std::getline(*expected_, want)) Differ(lineNo_ + 1, want, "(end)");
    }
    diff = diff_;
    return diff_.empty();
  }
  // A last line without its line end is counted only once Finish has run.
  int lines() const { return lineNo_; }

 protected:
  // No put area is ever set, so each character written singly arrives here. An end-of-file
  // argument carries no character, and not_eof answers it with success.
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    if (ch == '\n') {
      // A line reaches `out` only when it is complete; until then it waits in line_.
      out_ << line_ << '\n';
      EndLine();
    } else {
      line_.push_back(ch);
    }
    return c;
  }

  // Blocks go through overflow one character at a time, so that line ends inside a block are seen.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    for (std::streamsize i = 0; i < n; ++i) overflow(traits_type::to_int_type(s[i]));
    return n;
  }

 private:
  void EndLine() {
    ++lineNo_;
    // Comparison stops at the first difference. Going on would replace it with a later one, and
    // one extra line would make each following line differ.
    if (expected_ != nullptr && diff_.empty()) {
      std::string want;
      if (!std::getline(*expected_, want)) {
        Differ(lineNo_, "(end)", line_);
      } else if (want != line_) {
        Differ(lineNo_, want, line_);
      }
    }
    line_.clear();
  }

  // The text is never empty, which lets diff_ double as the flag that a difference was found.
  void Differ(int line, const std::string& want, const std::string& got) {
    diff_ = "transcript differs at line " + std::to_string(line) + "\n  expected: " + want +
            "\n  got:      " + got;
  }

  std::ostream& out_;
  std::istream* expected_;
  std::string line_;
  int lineNo_ = 0;
  std::string diff_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string mode = argv[1];
  if (IsHelp(mode)) return Help();
  if (mode == "sweep-case") {  // one run of a sweep, in its child process
    // argc counts the program and the mode as well, so 6 means no TARGET and 7 means one was
    // given.
    if (argc != 6 && argc != 7)
      return Refuse("sweep-case: SCENARIO FUNCTION once|always LINE [TARGET]");
    return tools::RunSweepCase(argv[2], argv[3], argc == 7 ? argv[6] : "",
                               std::string(argv[4]) == "once", std::atoi(argv[5]), std::cout);
  }
  if (mode == "sweep-power-cut") {  // one crash-consistency run of a sweep, in its child process
    if (argc != 4) return Refuse("sweep-power-cut: SCENARIO LINE");
    return tools::RunPowerCutCase(argv[2], std::atoi(argv[3]), std::cout);
  }
  // Drops the program name and the word "profile".
  if (mode == "profile") return tools::RunProfileCommand(argc - 2, argv + 2, std::cout, std::cerr);
  if (mode != "run" && mode != "shell" && mode != "sweep")
    return Refuse("unknown command '" + mode + "'");
  // The options of `mode`, each with its value; what is left is the mode's other arguments.
  std::map<std::string, std::vector<std::string>> options;
  std::vector<std::string> rest;
  const std::map<std::string, std::vector<std::string>> known = {
      {"run", {"--expected", "--timeline", "--real-time"}},
      {"shell", {"--profile", "--real-time"}},
      {"sweep", {"--quick", "--skip", "--only", "--each-target", "--timeout"}}};
  const std::set<std::string> flags = {"--real-time", "--quick"};
  const std::set<std::string> repeated = {"--skip", "--only", "--each-target"};
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") return Help();
    if (!IsOption(arg)) {
      rest.push_back(arg);
      continue;
    }
    // The mode was checked against run, shell and sweep above, and `known` has an entry for each,
    // so at() finds one.
    const auto& mine = known.at(mode);
    if (std::find(mine.begin(), mine.end(), arg) == mine.end()) {
      // An option of another mode gets a message naming that mode. "shell --timeline x", for
      // example, is told that --timeline belongs to run.
      for (const auto& [other, theirs] : known) {
        if (std::find(theirs.begin(), theirs.end(), arg) != theirs.end())
          return Refuse(mode + ": " + arg + " is an option of " + other + ", not of " + mode);
      }
      return Refuse(mode + ": unknown option '" + arg + "'");
    }
    if (options.count(arg) != 0 && repeated.count(arg) == 0)
      return Refuse(mode + ": " + arg + " is given twice");
    if (flags.count(arg) != 0) {
      // A flag is stored with an empty value, so that counting its key shows that it was given.
      options[arg].push_back("");
      continue;
    }
    // An empty value is refused because value() returns an empty string for an option that was not
    // given, and the run mode tests for exactly that.
    if (i + 1 >= argc || argv[i + 1][0] == '\0')
      return Refuse(mode + ": " + arg + " needs a value");
    options[arg].push_back(argv[++i]);
  }
  // Returns the first value. It is meant for options that may be given once; repeatable ones go
  // through values().
  const auto value = [&](const std::string& option) {
    const auto it = options.find(option);
    return it == options.end() ? std::string() : it->second.front();
  };
  const auto values = [&](const std::string& option) {
    const auto it = options.find(option);
    return it == options.end() ? std::vector<std::string>() : it->second;
  };
  const bool realTime = options.count("--real-time") != 0;

  if (mode == "sweep") {
    tools::SweepOptions sweep;
    std::error_code ec;
    // The sweep runs its cases in child processes, which need the path of this very program. With
    // the error code, a failure gives an empty path instead of an exception.
    sweep.self = std::filesystem::canonical("/proc/self/exe", ec).string();
    sweep.quick = options.count("--quick") != 0;
    sweep.skip = values("--skip");
    sweep.only = values("--only");
    sweep.eachTarget = values("--each-target");
    if (options.count("--timeout") != 0) {
      const std::string timeout = value("--timeout");
      unsigned long long seconds = 0;
      // The limit of 86400 seconds also keeps the value within an int for the cast below. Zero
      // parses as a number and so needs its own test.
      if (!tools::Simulator::ParseNumber(timeout, seconds, 24 * 3600) || seconds == 0)
        return Refuse("sweep: --timeout takes whole seconds from 1 to 86400, not '" + timeout +
                      "'");
      sweep.caseTimeoutS = static_cast<int>(seconds);
    }
    sweep.scenarios = rest;
    if (sweep.scenarios.empty()) return Refuse("sweep: no SCENARIO given");
    return tools::RunSweep(sweep, std::cout);
  }

  if (mode == "shell") {
    if (!rest.empty()) return Refuse("shell: extra argument '" + rest.front() + "'");
    tools::Simulator sim(std::cout);
    sim.SetRealTime(realTime);
    const std::string profile = value("--profile");
    // Shown quotes the name where needed, so that RunLine reads a folder with spaces as one word.
    if (options.count("--profile") != 0 &&
        !sim.RunLine("profile " + tools::Simulator::Shown(profile))) {
      return 2;  // the reason is in the transcript
    }
    std::string line;
    std::cout << "quivel-sim shell: type 'help' for the commands, 'quit' to leave\n> "
              << std::flush;
    while (std::getline(std::cin, line)) {
      if (line == "quit" || line == "exit") break;
      // The result is ignored: a command that fails does not end the shell.
      sim.RunLine(line);
      std::cout << "> " << std::flush;
    }
    return 0;
  }

  // run
  if (rest.empty()) return Refuse("run: no SCENARIO given");
  if (rest.size() > 1) return Refuse("run: extra argument '" + rest[1] + "'");
  const std::string scenario = rest.front();
  const std::string expected = value("--expected");
  const std::string timeline = value("--timeline");
  std::error_code ec;
  for (const auto& [path, what] :
       {std::pair{scenario, "a scenario"}, std::pair{expected, "an expected transcript"}}) {
    // Checked before opening, because on Linux a file stream can open a folder and fail only when
    // it is read.
    if (!path.empty() && std::filesystem::is_directory(path, ec)) {
      std::cerr << path << ": a folder, not " << what << "\n";
      return 2;
    }
  }
  std::ifstream in(scenario, std::ios::binary);
  if (!in) {
    std::cerr << scenario << ": cannot open the scenario\n";
    return 2;
  }
  std::ifstream want;
  if (!expected.empty()) {
    want.open(expected, std::ios::binary);
    if (!want) {
      std::cerr << expected << ": cannot open the expected transcript\n";
      return 2;
    }
  }
  TranscriptBuf buf(std::cout, expected.empty() ? nullptr : &want);
  std::ostream transcript(&buf);
  int rc = 0;
  int commands = 0;
  {
    // The simulator lives in its own block, so it is destroyed before Finish closes the
    // transcript, and whatever it writes until then is still compared.
    tools::Simulator sim(transcript);
    sim.SetRealTime(realTime);
    if (!timeline.empty()) sim.EnableTimeline();
    auto path = std::filesystem::path(scenario);
    rc = sim.RunScript(in, path.filename().string(), path.parent_path().string());
    // Copied out because the simulator is gone when the count is tested.
    commands = sim.commandCount();
    if (!timeline.empty()) {
      std::ofstream svg(timeline, std::ios::binary | std::ios::trunc);
      if (!svg || !(svg << sim.timeline()->Svg(sim.machine().Now()))) {
        std::cerr << timeline << ": cannot write the timeline\n";
        return 2;
      }
    }
  }
  std::string diff;
  const bool matched = buf.Finish(diff);
  // A scenario without commands would otherwise pass with exit code 0 although it checked nothing.
  if (rc == 0 && commands == 0) {
    std::cerr << scenario
              << ": no commands, so nothing was tested (a scenario has one command a line; "
                 "'help' in quivel-sim shell lists them)\n";
    return 2;
  }
  if (expected.empty()) return rc;
  if (!matched) {
    std::cerr << scenario << ": " << diff << "\n";
    // The scenario's own failure code wins over the mismatch; 1 is used only when the script
    // itself ended with 0.
    return rc != 0 ? rc : 1;
  }
  // Goes to standard error, so that standard output holds nothing but the transcript.
  std::cerr << scenario << ": the transcript matches " << expected << " (" << buf.lines()
            << (buf.lines() == 1 ? " line)\n" : " lines)\n");
  return rc;
}
