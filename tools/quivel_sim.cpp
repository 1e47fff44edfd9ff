// quivel-sim: runs the service and its programs on a simulated laptop.
//   quivel-sim run SCENARIO [--expected FILE] [--timeline FILE.svg] [--real-time]
//   quivel-sim shell [--profile NAME|FOLDER] [--real-time]
//   quivel-sim sweep [--quick] [--skip|--only|--each-target FUNCTION]...
//                    [--timeout SECONDS] SCENARIO...
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <streambuf>
#include <string>

#include "tools/simulator.h"
#include "tools/sweep.h"

namespace {

// Returns 2 so that callers can print the usage and end with the bad-command-line code in one
// statement.
int Usage() {
  std::cerr
      << "usage: quivel-sim run SCENARIO [--expected FILE] [--timeline FILE.svg] [--real-time]\n"
         "       quivel-sim shell [--profile NAME|FOLDER] [--real-time]\n"
         "       quivel-sim sweep [--quick] [--skip|--only|--each-target FUNCTION]...\n"
         "                        [--timeout SECONDS] SCENARIO...\n";
  return 2;
}

// The transcript as it is produced: written through to `out` line by line and, when an expected
// transcript is given, compared with it as it goes, so that nothing of a long run is held whole.
class TranscriptBuf : public std::streambuf {
 public:
  // Both streams are borrowed and must outlive this buffer. A null `expected` turns the comparison
  // off.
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

 protected:
  // No put area is ever set up, so single characters written to the stream arrive here one by one.
  // A line is held in line_ until its line end, then written out and compared.
  int_type overflow(int_type c) override {
    // An end-of-file value carries no character to store; not_eof turns it into a value that
    // signals success, as streambuf callers expect.
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    if (ch == '\n') {
      out_ << line_ << '\n';
      EndLine();
    } else {
      line_.push_back(ch);
    }
    return c;
  }

  // Sends block writes through overflow too, so that line splitting happens in one place.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    for (std::streamsize i = 0; i < n; ++i) overflow(traits_type::to_int_type(s[i]));
    return n;
  }

 private:
  // Takes one expected line for each produced line. An empty diff_ means "no difference yet":
  // after the first one the comparison stops, since later lines would often be shifted, but
  // counting and output go on.
  void EndLine() {
    ++lineNo_;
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
  // An internal mode that the usage text leaves out. The seventh argument is optional and becomes
  // an empty string when absent.
  if (mode == "sweep-case" && (argc == 6 || argc == 7)) {
    return tools::RunSweepCase(argv[2], argv[3], argc == 7 ? argv[6] : "",
                               std::string(argv[4]) == "once", std::atoi(argv[5]), std::cout);
  }
  if (mode == "sweep") {
    tools::SweepOptions options;
    std::error_code ec;
    // On Linux this link leads to the running executable. With the error code passed in, a failure
    // gives an empty path instead of an exception.
    options.self = std::filesystem::canonical("/proc/self/exe", ec).string();
    for (int i = 2; i < argc; ++i) {
      std::string arg = argv[i];
      if (arg == "--quick") {
        options.quick = true;
      } else if (arg == "--skip" && i + 1 < argc) {
        options.skip.push_back(argv[++i]);
      } else if (arg == "--only" && i + 1 < argc) {
        options.only.push_back(argv[++i]);
      } else if (arg == "--each-target" && i + 1 < argc) {
        options.eachTarget.push_back(argv[++i]);
      } else if (arg == "--timeout" && i + 1 < argc) {
        options.caseTimeoutS = std::atoi(argv[++i]);
        // atoi gives 0 for text that is not a number, so this refuses such text along with zero
        // and negative timeouts.
        if (options.caseTimeoutS <= 0) return Usage();
      } else if (arg.rfind("--", 0) == 0) {
        return Usage();
      } else {
        options.scenarios.push_back(arg);
      }
    }
    if (options.scenarios.empty()) return Usage();
    return tools::RunSweep(options, std::cout);
  }
  std::string scenario, expected, profile, timeline;
  bool realTime = false;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--expected" && i + 1 < argc) {
      expected = argv[++i];
    } else if (arg == "--timeline" && i + 1 < argc && mode == "run") {
      timeline = argv[++i];
    } else if (arg == "--profile" && i + 1 < argc) {
      profile = argv[++i];
    } else if (arg == "--real-time") {
      realTime = true;
    } else if (mode == "run" && scenario.empty() && arg.rfind("--", 0) != 0) {
      scenario = arg;
    } else {
      return Usage();
    }
  }
  if (mode == "run") {
    if (scenario.empty()) return Usage();
    std::ifstream in(scenario, std::ios::binary);
    if (!in) {
      std::cerr << scenario << ": cannot open the scenario\n";
      return 2;
    }
    std::ifstream want;
    if (!expected.empty()) {
      // Binary mode keeps line ends as they are in the file, so a carriage return before a line
      // feed counts as part of the line.
      want.open(expected, std::ios::binary);
      if (!want) {
        std::cerr << expected << ": cannot open the expected transcript\n";
        return 2;
      }
    }
    TranscriptBuf buf(std::cout, expected.empty() ? nullptr : &want);
    std::ostream transcript(&buf);
    int rc = 0;
    {
      // The simulator lives in its own block so that it is destroyed before Finish runs; anything
      // it writes while shutting down still belongs to the transcript.
      tools::Simulator sim(transcript);
      sim.SetRealTime(realTime);
      // Must come before the script runs, because the drawing below is made from what was recorded
      // during the run.
      if (!timeline.empty()) sim.EnableTimeline();
      auto path = std::filesystem::path(scenario);
      // The scenario's name and folder are passed separately: "tests/boot.txt" becomes "boot.txt"
      // and "tests".
      rc = sim.RunScript(in, path.filename().string(), path.parent_path().string());
      if (!timeline.empty()) {
        std::ofstream svg(timeline, std::ios::binary | std::ios::trunc);
        if (!svg || !(svg << sim.timeline()->Svg(sim.machine().Now()))) {
          std::cerr << timeline << ": cannot write the timeline\n";
          return 2;
        }
      }
    }
    std::string diff;
    // Finish stands first in the condition so that it runs whatever the script returned, since it
    // also writes out an unfinished last line. A difference gives 1 only when the script itself
    // succeeded; otherwise the script's own code is kept and the difference is not printed.
    if (!buf.Finish(diff) && rc == 0) {
      std::cerr << scenario << ": " << diff << "\n";
      return 1;
    }
    return rc;
  }
  if (mode == "shell") {
    tools::Simulator sim(std::cout);
    sim.SetRealTime(realTime);
    // The profile option is run as an ordinary command line, just as if it had been typed first in
    // the shell.
    if (!profile.empty()) sim.RunLine("profile " + profile);
    std::string line;
    std::cout << "quivel-sim shell: type 'help' for the commands, 'quit' to leave\n> "
              << std::flush;
    // The end of the input leaves the shell just like "quit". The result of a command is not
    // looked at, so a failing one does not end the session.
    while (std::getline(std::cin, line)) {
      if (line == "quit" || line == "exit") break;
      sim.RunLine(line);
      std::cout << "> " << std::flush;
    }
    return 0;
  }
  return Usage();
}
