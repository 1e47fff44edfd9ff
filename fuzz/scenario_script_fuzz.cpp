// The scenario language's commands on a fresh laptop: every line either runs or is refused with
// the script's name and its own line number, and nothing crashes or breaks a sanitizer's rule.
// Loading and saving profiles (the host's folders) and starting programs are left out: they
// cost milliseconds each, and the programs' behaviour under bad conditions is the fault
// sweep's work. Every other command, with whatever arguments, runs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "tools/simulator.h"

using quivel_fuzz::Check;

namespace {

constexpr const char* kName = "fuzz.scn";

bool LeftOut(const std::vector<std::string>& words) {
  if (words.empty()) return false;
  for (const char* command : {"profile", "save", "run", "start"}) {
    if (words[0] == command) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  std::string script;
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    std::vector<std::string> words;
    std::string error;
    const bool leftOut = tools::Simulator::Tokenize(line, words, error) && LeftOut(words);
    script += leftOut ? std::string_view("#") : std::string_view(line);
    script += '\n';
    ++lines;
  }
  std::ostringstream out;
  tools::Simulator sim(out);
  const int rc = sim.RunScript(script, kName, ".");
  Check(rc >= 0 && rc <= 2, "an exit code outside 0 to 2");
  if (rc != 2) return 0;
  // The refusal is the last line written and names the script and a line of it.
  std::string text = out.str();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  const std::string last =
      text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
  quivel_fuzz::CheckNamesFile(last, kName);
  const int lineNo = std::atoi(last.c_str() + std::string(kName).size() + 1);
  std::string why = "a refusal names a line the script does not have: ";
  why += last;
  Check(lineNo >= 1 && lineNo <= lines, why);
  return 0;
}
