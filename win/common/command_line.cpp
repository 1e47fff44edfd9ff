// How a program's start-up code splits its command line (win/process_create.h): the same rules
// on both implementations.
#include "win/process_create.h"

namespace win {

std::vector<std::string> CommandLineToArgs(std::string_view line) {
  std::vector<std::string> args;
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  std::size_t i = 0;
  // The program: quotes group and are dropped, backslashes are plain characters.
  std::string program;
  for (bool quoted = false; i < line.size(); ++i) {
    if (line[i] == '"') {
      quoted = !quoted;
    } else if (!quoted && blank(line[i])) {
      break;
    } else {
      program += line[i];
    }
  }
  args.push_back(std::move(program));
  while (true) {
    while (i < line.size() && blank(line[i])) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || !blank(line[i]))) {
      if (line[i] == '\\') {
        const std::size_t first = i;
        while (i < line.size() && line[i] == '\\') ++i;
        const std::size_t slashes = i - first;
        if (i < line.size() && line[i] == '"') {
          arg.append(slashes / 2, '\\');
          if (slashes % 2 == 1) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(slashes, '\\');
        }
      } else if (line[i] == '"') {
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        arg += line[i++];
      }
    }
    args.push_back(std::move(arg));
  }
  return args;
}

}  // namespace win
