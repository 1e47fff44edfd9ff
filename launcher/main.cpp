// Kelvo on a simulated laptop: runs the launcher as a simulated process and prints what it did
// (message boxes, calls into the product library).
//
//   Kelvo [--machine DIR] [--image PATH] [ARGUMENT...]
//
// The machine is the profile folder DIR, or the one named by QUIVEL_MACHINE, or else the
// built-in laptop with the product installed in "C:\Program Files\Varnel\Kelvo". PATH is
// where the program runs from on that machine. The exit code is the launcher's. What the run
// changed is saved back to the folder, as QuivelSrv saves it (nothing when nothing changed).
//
// "StartByAutoUp" starts the background monitor, which keeps its window until "Stop" closes it;
// nothing else comes to the machine in a run of its own, so once the machine has settled with
// the monitor still waiting, the run stops it as "Kelvo Stop" would, and the launcher returns.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "launcher/kelvo.h"
#include "sim/kernel/machine.h"
#include "sim/modules/modules.h"
#include "sim/profiles/profile.h"
#include "sim/ui/ui.h"

namespace {

constexpr char kDefaultImage[] = "C:\\Program Files\\Varnel\\Kelvo\\Kelvo.exe";
constexpr char kDefaultLibrary[] = "C:\\Program Files\\Varnel\\Kelvo\\KLVTR32V.DLL";
constexpr int kExitToolFailure = 125;

// Quotes an argument so that the run time splits it back to the same text.
std::string Quoted(const std::string& argument) {
  if (!argument.empty() && argument.find_first_of(" \t\"") == std::string::npos) return argument;
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string machineDir;
  if (const char* env = std::getenv("QUIVEL_MACHINE"); env != nullptr) machineDir = env;
  std::string image = kDefaultImage;
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--machine" || arg == "--image") && i + 1 < argc) {
      (arg == "--machine" ? machineDir : image) = argv[++i];
    } else if (arg == "--machine" || arg == "--image") {
      std::fprintf(stderr, "Kelvo: %s needs a value\n", arg.c_str());
      return kExitToolFailure;
    } else {
      arguments.push_back(arg);
    }
  }

  sim::Machine machine;
  sim::ProfileSession session;
  std::string error;
  if (!machineDir.empty()) {
    sim::ProfileWait wait;
    wait.waiting = [](const std::string& message) {
      std::fprintf(stderr, "Kelvo: %s\n", message.c_str());
    };
    if (!session.Load(machine, machineDir, error, wait)) {
      std::fprintf(stderr, "Kelvo: cannot load the machine: %s\n", error.c_str());
      return kExitToolFailure;
    }
  } else {
    machine.modules().Install(kDefaultLibrary, std::string(sim::kProductLibrary));
  }
  machine.ui().SetSink([](const sim::MessageBoxRecord& box) {
    std::printf("%s\n", sim::Ui::Describe(box).c_str());
  });

  auto launch = [&](const std::vector<std::string>& words) {
    sim::ProcessSpec startInfo;
    startInfo.imagePath = image;
    startInfo.account = sim::Account::User;
    startInfo.is32Bit = true;
    // Built by appending: GCC's optimiser misreads "\"" + image + "\"" here (-Wrestrict).
    startInfo.commandLine = '"';
    startInfo.commandLine += image;
    startInfo.commandLine += '"';
    for (const std::string& word : words) {
      startInfo.commandLine += ' ';
      startInfo.commandLine += Quoted(word);
    }
    return startInfo;
  };
  const std::shared_ptr<sim::Process> launcher =
      machine.StartProcess(launch(arguments), kelvo::KelvoMain);
  machine.Settle();
  if (!launcher->exited) {
    std::printf("Kelvo.exe waits for the background monitor; stopping it as \"Kelvo Stop\" does\n");
    machine.RunProcess(launch({"Stop"}), kelvo::KelvoMain);
    machine.Settle();
  }
  if (!launcher->exited) {
    std::fprintf(stderr, "Kelvo: Kelvo.exe did not end after \"Stop\"\n");
    machine.EndProcess(launcher, kExitToolFailure);
    return kExitToolFailure;
  }
  const win::DWORD exitCode = launcher->ExitCode();

  for (const sim::CallRecord& call : machine.modules().Calls()) {
    std::string line = "call " + call.library + "!" + call.function + "(";
    for (std::size_t i = 0; i < call.arguments.size(); ++i) {
      if (i > 0) line += ", ";
      line += "\"" + call.arguments[i] + "\"";
    }
    std::printf("%s)\n", line.c_str());
  }
  std::printf("exit code %u\n", static_cast<unsigned>(exitCode));
  if (!machineDir.empty() && !session.Save(machine, error)) {
    std::fprintf(stderr, "Kelvo: cannot save the machine profile %s: %s\n", machineDir.c_str(),
                 error.c_str());
    return kExitToolFailure;
  }
  return static_cast<int>(exitCode);
}
