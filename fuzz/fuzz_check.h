// What every fuzz target checks besides "no crash": a property that does not hold aborts with
// the reason, which libFuzzer (or the corpus replay) reports with the input.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace quivel_fuzz {

[[noreturn]] inline void Violated(const std::string& what) {
  std::fprintf(stderr, "fuzz property violated: %s\n", what.c_str());
  std::abort();
}

inline void Check(bool holds, const std::string& what) {
  if (!holds) Violated(what);
}

// An error names its file, and a line when it has one: "FILE: problem" or "FILE:LINE: problem".
inline void CheckNamesFile(const std::string& error, std::string_view file) {
  const std::string prefix = std::string(file) + ":";
  Check(error.rfind(prefix, 0) == 0, "error does not name " + std::string(file) + ": " + error);
  std::size_t i = prefix.size();
  if (i < error.size() && error[i] == ' ') return;
  const std::size_t digits = i;
  while (i < error.size() && error[i] >= '0' && error[i] <= '9') ++i;
  Check(i > digits && error.compare(i, 2, ": ") == 0 && error[digits] != '0',
        "error names no line: " + error);
}

}  // namespace quivel_fuzz
