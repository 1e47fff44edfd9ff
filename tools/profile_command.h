// quivel-sim profile new DIR [--from NAME|FOLDER]: makes a new machine profile, a copy of a
// built-in profile (NAME, "default" unless given) or of another profile folder, with its files
// as they are written (comments, encoding). DIR must be new or an empty folder.
#pragma once

#include <ostream>

namespace tools {

// The words after "profile"; the exit code (0 made, 2 refused with the reason on `err`).
int RunProfileCommand(int argc, char** argv, std::ostream& out, std::ostream& err);

}  // namespace tools
