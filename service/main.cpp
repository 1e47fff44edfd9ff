// QuivelSrv on this platform: runs the program on a simulated laptop, loaded from a profile
// folder (--machine DIR or QUIVEL_MACHINE) or the built-in default laptop, and saves what the
// run changed back to the folder it came from (nothing when it changed nothing). The folder is
// this program's alone while it runs: another program on it waits, and says so.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "service/quivel_srv_main.h"
#include "sim/kernel/machine.h"
#include "sim/profiles/profile.h"
#include "sim/registry/registry.h"

namespace {

// Used when the machine's registry names no installation folder.
constexpr const char* kDefaultImagePath = "C:\\Program Files\\Varnel\\Quivel\\QuivelSrv.exe";

// Makes one argument survive being joined into a command line. A plain word is returned unchanged,
// an empty argument becomes a pair of quotes, and a "b" becomes "a \"b\"".
std::string QuoteArgument(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
  std::string quoted = "\"";
  for (const char c : arg) {
    if (c == '"') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  std::string profileDir;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--machine") {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "QuivelSrv: --machine needs a profile folder\n");
        return 2;
      }
      profileDir = argv[++i];
      continue;
    }
    args.push_back(arg);
  }
  if (profileDir.empty()) {
    if (const char* env = std::getenv("QUIVEL_MACHINE"); env != nullptr && *env != '\0') {
      profileDir = env;
    }
  }

  sim::Machine machine;
  sim::ProfileSession session;
  std::string error;
  const std::string source = profileDir.empty() ? sim::ResolveProfile("default") : profileDir;
  sim::ProfileWait wait;
  wait.waiting = [](const std::string& message) {
    std::fprintf(stderr, "QuivelSrv: %s\n", message.c_str());
  };
  if (!(profileDir.empty() ? sim::LoadProfile(machine, source, error)
                           : session.Load(machine, source, error, wait))) {
    std::fprintf(stderr, "QuivelSrv: cannot load the machine profile %s: %s\n", source.c_str(),
                 error.c_str());
    return 2;
  }
  machine.stdoutSink = [](const sim::Process&, std::string_view text) {
    std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
    std::cout.flush();
  };
  machine.RegisterProgram("QuivelSrv.exe", [] { return QuivelSrvMain(); });

  sim::ProcessSpec startInfo;
  startInfo.imagePath = kDefaultImagePath;
  if (auto folder =
          machine.registry().GetString("HKEY_LOCAL_MACHINE\\SOFTWARE\\Varnel\\Quivel\\Path", "");
      folder && !folder->empty()) {
    startInfo.imagePath = *folder + "\\QuivelSrv.exe";
  }
  startInfo.commandLine = '"';
  startInfo.commandLine += startInfo.imagePath;
  startInfo.commandLine += '"';
  for (const auto& arg : args) {
    startInfo.commandLine += ' ';
    startInfo.commandLine += QuoteArgument(arg);
  }
  startInfo.sessionId = 1;
  startInfo.account = sim::Account::Administrator;

  const win::DWORD exitCode = machine.RunProcess(startInfo, [] { return QuivelSrvMain(); });

  if (!profileDir.empty() && !session.Save(machine, error)) {
    std::fprintf(stderr, "QuivelSrv: cannot save the machine profile %s: %s\n", profileDir.c_str(),
                 error.c_str());
    return 2;
  }
  return static_cast<int>(exitCode);
}
