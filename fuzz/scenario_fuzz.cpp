// The scenario language: any line either splits into words or is refused with a reason; the
// words, shown again as a command line shows them, split into the same words; every duration
// read is a valid time span.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "tools/simulator.h"

using quivel_fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> words;
    std::string error;
    if (!tools::Simulator::Tokenize(line, words, error)) {
      Check(!error.empty(), "a refused line without a reason");
      continue;
    }
    std::string quoted;
    for (const auto& word : words) {
      if (!quoted.empty()) quoted += ' ';
      quoted += tools::Simulator::Shown(word);
      sim::Ticks ticks = 0;
      if (tools::Simulator::ParseDuration(word, ticks)) Check(ticks >= 0, "a negative duration");
    }
    std::vector<std::string> again;
    Check(tools::Simulator::Tokenize(quoted, again, error) && again == words,
          "quoted words split differently");
  }
  return 0;
}
