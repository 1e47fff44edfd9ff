// quivel-sim: runs the service and its programs on a simulated laptop.
//   quivel-sim run SCENARIO [--expected FILE] [--real-time]
//   quivel-sim shell [--profile NAME|FOLDER] [--real-time]
//   quivel-sim sweep [--quick] [--skip FUNCTION]... [--timeout SECONDS] SCENARIO...
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "tools/simulator.h"
#include "tools/sweep.h"

namespace {

int Usage() {
  std::cerr
      << "usage: quivel-sim run SCENARIO [--expected FILE] [--real-time]\n"
         "       quivel-sim shell [--profile NAME|FOLDER] [--real-time]\n"
         "       quivel-sim sweep [--quick] [--skip FUNCTION]... [--timeout SECONDS] SCENARIO...\n";
  return 2;
}

// Prints the first difference between the transcript and the expected one.
bool SameTranscript(const std::string& got, const std::string& want, std::string& diff) {
  std::istringstream a(got), b(want);
  std::string la, lb;
  int line = 0;
  for (;;) {
    bool ha = static_cast<bool>(std::getline(a, la));
    bool hb = static_cast<bool>(std::getline(b, lb));
    ++line;
    if (!ha && !hb) return true;
    if (ha != hb || la != lb) {
      diff = "transcript differs at line " + std::to_string(line) +
             "\n  expected: " + (hb ? lb : "(end)") + "\n  got:      " + (ha ? la : "(end)");
      return false;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string mode = argv[1];
  if (mode == "sweep-case" && argc == 6) {
    return tools::RunSweepCase(argv[2], argv[3], std::string(argv[4]) == "once", std::atoi(argv[5]),
                               std::cout);
  }
  if (mode == "sweep") {
    tools::SweepOptions options;
    std::error_code ec;
    options.self = std::filesystem::canonical("/proc/self/exe", ec).string();
    for (int i = 2; i < argc; ++i) {
      std::string arg = argv[i];
      if (arg == "--quick") {
        options.quick = true;
      } else if (arg == "--skip" && i + 1 < argc) {
        options.skip.push_back(argv[++i]);
      } else if (arg == "--timeout" && i + 1 < argc) {
        options.caseTimeoutS = std::atoi(argv[++i]);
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
  std::string scenario, expected, profile;
  bool realTime = false;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--expected" && i + 1 < argc) {
      expected = argv[++i];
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
    std::ostringstream text;
    text << in.rdbuf();
    std::ostringstream transcript;
    int rc = 0;
    {
      tools::Simulator sim(transcript);
      sim.SetRealTime(realTime);
      auto path = std::filesystem::path(scenario);
      rc = sim.RunScript(text.str(), path.filename().string(), path.parent_path().string());
    }
    std::cout << transcript.str();
    if (rc == 0 && !expected.empty()) {
      std::ifstream want(expected, std::ios::binary);
      if (!want) {
        std::cerr << expected << ": cannot open the expected transcript\n";
        return 2;
      }
      std::ostringstream w;
      w << want.rdbuf();
      std::string diff;
      if (!SameTranscript(transcript.str(), w.str(), diff)) {
        std::cerr << scenario << ": " << diff << "\n";
        return 1;
      }
    }
    return rc;
  }
  if (mode == "shell") {
    tools::Simulator sim(std::cout);
    sim.SetRealTime(realTime);
    if (!profile.empty()) sim.RunLine("profile " + profile);
    std::string line;
    std::cout << "quivel-sim shell: type 'help' for the commands, 'quit' to leave\n> "
              << std::flush;
    while (std::getline(std::cin, line)) {
      if (line == "quit" || line == "exit") break;
      sim.RunLine(line);
      std::cout << "> " << std::flush;
    }
    return 0;
  }
  return Usage();
}
