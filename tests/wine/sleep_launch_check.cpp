// The service's launch of the sleep tool under Wine: with the tool's test double in the install
// folder that the registry names, the tool is started with the quoted full path and "/Sleep";
// from a folder that another account may change nothing is started, and the log says why.
//
//   sleep_launch_check FOLDER            FOLDER holds Lullstop.exe (the double); a Windows path
//   sleep_launch_check --refused FOLDER  FOLDER holds it too, but others may write FOLDER
#include <cstdio>
#include <string>

#include "engine/quivel_sleep.h"
#include "powerscheme/environments_of_file_path.h"
#include "win/files.h"
#include "win/registry.h"
#include "win/sync.h"

namespace {

int failures = 0;

void Check(bool ok, const std::string& what) {
  std::printf("%s: %s\n", ok ? "ok" : "FAILED", what.c_str());
  if (!ok) ++failures;
}

bool SetInstallFolder(const std::string& folder) {
  win::ScopedKey key;
  return key.Create(win::HKEY_LOCAL_MACHINE, kQuivelPathKey,
                    win::KEY_SET_VALUE | win::KEY_WOW64_64KEY) == 0 &&
         win::RegWriteString(key.Get(), nullptr, folder) == 0;
}

std::string ReadText(const std::string& file) {
  std::string text;
  if (std::FILE* in = std::fopen(file.c_str(), "rb")) {
    char buffer[512];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) text.append(buffer, n);
    std::fclose(in);
  }
  return text;
}

// The calls file's text once it holds a whole line, or what it holds after about 30 seconds.
std::string AwaitCalls(const std::string& file) {
  std::string text;
  for (int i = 0; i < 300; ++i) {
    text = ReadText(file);
    if (text.find('\n') != std::string::npos) break;
    win::Sleep(100);
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const bool refused = argc == 3 && std::string(argv[1]) == "--refused";
  if (argc != 2 && !refused) {
    std::fprintf(stderr, "usage: sleep_launch_check [--refused] FOLDER\n");
    return 2;
  }
  const std::string folder = argv[argc - 1];
  const std::string calls = folder + "\\Lullstop.calls";
  Check(SetInstallFolder(folder), "the install folder is set in the registry");
  win::DeleteFile(calls.c_str());

  LaunchSleep();
  if (refused) {
    // The refusal is logged before LaunchSleep returns, without a start.
    const std::string log =
        ReadText(CEnvironmentsOfFilePath::Instance().outputFolder() + "\\KLVQUIV.log");
    const std::string line =
        folder + "\\Lullstop.exe is not used: " + folder + ": S-1-1-0 may change it";
    Check(log.find(line) != std::string::npos,
          "the tool is not started, and the log says everyone may change its folder (log: " + log +
              ")");
    return failures == 0 ? 0 : 1;
  }
  const std::string text = AwaitCalls(calls);
  Check(text == "\"" + folder + "\\Lullstop.exe\" /Sleep\r\n",
        "the sleep tool got its quoted path and /Sleep (got: " + text + ")");
  return failures == 0 ? 0 : 1;
}
