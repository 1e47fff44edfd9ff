/*
 * Runs a script of text commands against a simulated machine and writes a transcript of what
 * happened. RunScript feeds lines to RunLineAt, which splits a line with Tokenize, finds the
 * handler in the Commands table, writes the step, runs the handler and then has ReportChanges tell
 * what the step set off. Handlers act on machine_, and NewMachine replaces that machine together
 * with the counters that say how much of it has been reported. Two flags carry the outcome: Bad
 * sets badScript_ for a script that cannot be carried out, Fail sets expectFailed_ for an
 * expectation that did not hold. A handler that returns false ends the script.
 */
#include "tools/simulator.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "sim/files/filesystem.h"
#include "sim/kernel/faults.h"
#include "sim/profiles/profile.h"
#include "sim/registry/registry.h"
#include "win/error.h"
#include "win/files.h"

namespace tools {

namespace {

// The longest span a scenario may move the clock by, and the largest file it may make.
constexpr sim::Ticks kMaxDuration = 100LL * 366 * 24 * 3600 * sim::kTicksPerSecond;
// 64 << 20 is 67,108,864 bytes. CmdFile hands it to ParseNumber as the maximum, so a larger size
// is refused before any text of that length is allocated.
constexpr unsigned long long kMaxFillBytes = 64ull << 20;

// For messages only: quotes and backslashes inside the text are left as they are. Shown is the one
// to use where the result has to read back as a script word.
std::string Quote(const std::string& s) {
  return "\"" + s + "\"";
}

// Every line of a process's output, indented under the step.
std::string IndentLines(const std::string& text, const std::string& prefix) {
  // "a\r\nb" with the prefix "| " becomes "| a\n| b\n": the carriage return goes and a missing
  // last line break is added. A text that already ends in a line break gets no extra empty line,
  // and an empty text gives an empty result.
  std::string out;
  out.reserve(text.size() + prefix.size() + 1);  // one line, the usual case, fits at once
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    // A view into the caller's text, so no line is copied before it is appended. When no line
    // break is left, the line runs to the end of the text.
    std::string_view line(text.data() + pos, (nl == std::string::npos ? text.size() : nl) - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out += prefix;
    out += line;
    out += '\n';
    // Needed for the loop to end: npos + 1 wraps round to 0, and the text would be read from its
    // start again.
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return out;
}

}  // namespace

// The stream is held by reference and must outlive the simulator. A machine is made at once, so
// that commands work in a script that loads no profile.
Simulator::Simulator(std::ostream& out) : out_(out) {
  NewMachine();
}

Simulator::~Simulator() = default;

// The reference holds only until the next NewMachine, and the profile command calls that. Ask
// again after running a line instead of keeping it.
sim::Machine& Simulator::machine() {
  return *machine_;
}

void Simulator::NewMachine() {
  // The old machine is destroyed before the new one is built. Assigning straight away would
  // construct the second while the first was still alive.
  machine_.reset();
  machine_ = std::make_unique<sim::Machine>();
  // These counters and sets are positions and last known states within the old machine. Kept, they
  // would make the reports skip the first launches, calls or events of the new one, or compare its
  // services with those of a machine that is gone. A new member of this kind has to be reset here
  // too.
  launchesSeen_ = 0;
  stdoutSeen_.clear();
  serviceStates_.clear();
  servicesKnown_ = false;
  serviceRunStates_.clear();
  messageBoxesSeen_ = 0;
  callsSeen_ = 0;
  eventsSeen_ = 0;
  mutesSeen_ = 0;
  driverWordKnown_ = false;
  heldRequests_.clear();
  suspended_ = false;
  mark_ = Mark{};
  peers_.clear();
  timelineSeen_ = TimelineSeen{};
  RegisterPrograms(*machine_);
  // Every step is driven from this one thread: a run that waits for what nothing in the machine
  // brings would wait for ever, so it is ended and refused instead.
  machine_->EndStuckForegroundRuns(true);
  // Real time is a choice made for the simulator and not for one machine, so it is applied again
  // to each new one.
  if (realTime_) machine_->UseRealTime(true);
}

// For 1500 ms the loop stores the digits backwards as 0, 0, 5, point, 1. They are then written in
// reverse behind four spaces, which gives "[    1.500]".
std::string Simulator::Stamp() const {
  // "[%9.3f]" of the seconds, written from the whole milliseconds by hand: printf's work on
  // every step cost more than the rest of the step's line.
  auto ms = static_cast<unsigned long long>(machine_->Now() / sim::kTicksPerMs);
  // The largest 64-bit number has 20 digits, so with the point the text needs at most 21
  // characters.
  char digits[24];
  std::size_t n = 0;
  for (int place = 0; place < 4 || ms != 0; ++place) {  // at least "0.000"
    // Three digits have been stored by now, the thousandths first, so the point falls between them
    // and the whole seconds.
    if (place == 3) digits[n++] = '.';
    digits[n++] = static_cast<char>('0' + ms % 10);
    ms /= 10;
  }
  std::string out = "[";
  // Pads to nine characters. A time from 100,000 seconds on is longer than that and simply widens
  // the stamp; nothing is cut.
  if (n < 9) out.append(9 - n, ' ');
  while (n > 0) out += digits[--n];
  out += ']';
  return out;
}

void Simulator::Step(const std::string& line) {
  out_ << Stamp() << " " << line << "\n";
}

// The twelve spaces are the eleven characters of a stamp and the blank after it, so notes line up
// under the text of their step.
void Simulator::Note(const std::string& text) {
  out_ << IndentLines(text, "            ");
}

namespace {
// A problem is one line of the transcript, even when it quotes a word with a line break.
std::string OneLine(const std::string& text) {
  // Backslashes are not doubled here, unlike in Shown, so the result is for reading and cannot be
  // turned back into the text.
  std::string out;
  for (const char c : text) {
    if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else
      out += c;
  }
  return out;
}
}  // namespace

// Returns false so that a handler can write "return Bad(...)" and stop the script in one go. The
// flag makes RunScript answer 2 and keeps RunLineAt from reporting changes; neither NewMachine nor
// BeginScript clears it.
bool Simulator::Bad(const std::string& problem) {
  out_ << scriptName_ << ":" << lineNo_ << ": " << OneLine(problem) << "\n";
  badScript_ = true;
  return false;
}

// The counterpart of Bad for a well-formed expectation that did not hold; RunScript then answers
// 1. The line is indented like a note, because the expectation itself has already been written
// above it with its stamp.
bool Simulator::Fail(const std::string& problem) {
  out_ << "            FAILED " << scriptName_ << ":" << lineNo_ << ": " << OneLine(problem)
       << "\n";
  expectFailed_ = true;
  return false;
}

// Takes decimal digits, or hexadecimal ones after 0x: "0x1F" is 31, and "010" is 10, not an octal
// 8. Signs, blanks and trailing characters are refused, and so is "0x" alone. On failure out keeps
// its old value, so callers must look at the result first.
bool Simulator::ParseNumber(const std::string& text, unsigned long long& out,
                            unsigned long long max) {
  if (text.empty()) return false;
  int base = 10;
  std::size_t i = 0;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    i = 2;
  }
  if (i >= text.size()) return false;
  unsigned long long v = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    // Letters count as digits only in base 16, so "12ab" is refused instead of being read as 12.
    int d = (c >= '0' && c <= '9')                 ? c - '0'
            : (base == 16 && c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (base == 16 && c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                   : -1;
    if (d < 0) return false;
    v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    if (v > max) return false;  // also stops before the multiplication can wrap
  }
  out = v;
  return true;
}

// The reverse of Tokenize. A word without blanks, quotes or line breaks is returned bare, even
// with backslashes in it, because Tokenize treats a backslash as special only inside quotes. An
// empty word becomes "" so that it does not vanish from the line.
std::string Simulator::Shown(const std::string& word) {
  if (!word.empty() && word.find_first_of(" \t\"\r\n") == std::string::npos) return word;
  std::string out = "\"";
  for (std::size_t i = 0; i < word.size(); ++i) {
    const char c = word[i];
    // The zero stands for the end of the word, where the closing quote follows: a single backslash
    // there would turn that quote into an escaped one. A backslash is doubled only where Tokenize
    // would misread it, so "C:\new dir" is shown with two backslashes and "C:\temp dir" with one.
    const char next = i + 1 < word.size() ? word[i + 1] : '\0';
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\\' && (next == 'n' || next == 'r' || next == '"' || next == '\\' ||
                             next == '\r' || next == '\n' || next == '\0')) {
      out += "\\\\";  // so that the shown line reads back as the same word
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Splits at blanks outside quotes. Quotes may open and close in the middle of a word, so a"b c"d
// is the one word "ab cd", and a lone "" gives an empty word. Outside quotes a backslash is an
// ordinary character, which lets Windows paths be typed as they are.
bool Simulator::Tokenize(const std::string& line, std::vector<std::string>& words,
                         std::string& error) {
  words.clear();
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    // Only blanks were left, for example the carriage return of a CRLF line. Without this check an
    // empty word would be added at the end.
    if (i >= line.size()) break;
    std::string word;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t' && line[i] != '\r'))) {
      if (line[i] == '"') {
        quoted = !quoted;
      } else if (quoted && line[i] == '\\' && i + 1 < line.size() &&
                 (line[i + 1] == '"' || line[i + 1] == '\\' || line[i + 1] == 'n' ||
                  line[i + 1] == 'r')) {
        // Steps onto the escaped character; the increment at the end of the loop then passes it. A
        // backslash before some other letter is kept as text by the last branch.
        ++i;
        word += line[i] == 'n' ? '\n' : line[i] == 'r' ? '\r' : line[i];
      } else {
        word += line[i];
      }
      ++i;
    }
    // The words found so far stay in the list, but the line is refused as a whole: a missing quote
    // would otherwise swallow the rest of the line as one word.
    if (quoted) {
      error = "a quoted text is not closed";
      return false;
    }
    words.push_back(word);
  }
  return true;
}

// A number and an optional unit with nothing between them: "1.5m" is 90 seconds and a bare "30" is
// 30 seconds. A sign is refused because the number must begin with a digit or a point.
bool Simulator::ParseDuration(const std::string& text, sim::Ticks& out) {
  std::size_t i = 0;
  while (i < text.size() && ((text[i] >= '0' && text[i] <= '9') || text[i] == '.')) ++i;
  if (i == 0) return false;
  std::string number = text.substr(0, i), unit = text.substr(i);
  char* end = nullptr;
  double value = std::strtod(number.c_str(), &end);
  // The scan above lets several points through. For "1.2.3" strtod stops at the second point, and
  // for "." it reads nothing, so in both cases end is not at the end of the number and the text is
  // refused.
  if (end == nullptr || *end != '\0' || value < 0) return false;
  double scale = 0;
  if (unit == "ms")
    scale = static_cast<double>(sim::kTicksPerMs);
  else if (unit == "s" || unit.empty())
    scale = static_cast<double>(sim::kTicksPerSecond);
  else if (unit == "m" || unit == "min")
    scale = 60.0 * static_cast<double>(sim::kTicksPerSecond);
  else if (unit == "h")
    scale = 3600.0 * static_cast<double>(sim::kTicksPerSecond);
  else
    return false;
  // Past a century the clock would come near the end of its 64-bit range; nothing needs that.
  const double ticks = value * scale + 0.5;
  // The test comes before the cast because converting a double that does not fit into an integer
  // is undefined. A number so long that strtod returns infinity fails here as well.
  if (!(ticks < static_cast<double>(kMaxDuration))) return false;
  // The cast drops the fraction, so the 0.5 added above rounds to the nearest tick.
  out = static_cast<sim::Ticks>(ticks);
  return true;
}

// A relative path is looked for in the script's folder first. If nothing is there it is returned
// unchanged, so it can still be the name of a profile or a path from the current directory.
std::string Simulator::ResolvePath(const std::string& path) const {
  std::filesystem::path p(path);
  if (p.is_relative() && std::filesystem::exists(std::filesystem::path(baseDir_) / p)) {
    return (std::filesystem::path(baseDir_) / p).string();
  }
  return path;
}

int Simulator::RunScript(const std::string& text, const std::string& name,
                         const std::string& baseDir) {
  std::istringstream in(text);
  return RunScript(in, name, baseDir);
}

// Answers 0 when the script ran through, 1 when an expectation failed and 2 when the script itself
// is wrong. It stops at the first line whose command returns false, so later lines are neither run
// nor checked.
int Simulator::RunScript(std::istream& in, const std::string& name, const std::string& baseDir) {
  scriptName_ = name;
  baseDir_ = baseDir;
  std::string line;
  lineNo_ = 0;
  while (std::getline(in, line)) {
    // Counted before the line runs, so that messages number lines from 1. The mark is looked for
    // only here, as it can stand only at the start of a text.
    if (++lineNo_ == 1) DropByteOrderMark(line);
    if (!RunLineAt(line)) {
      // The script error is asked about first, so that 2 wins when both flags are set.
      if (badScript_) return 2;
      return 1;
    }
  }
  // The flag is asked once more because a line's result is only what its handler returned, and a
  // failure may be recorded without making that false.
  return expectFailed_ ? 1 : 0;
}

// Left in place, the three bytes of the UTF-8 mark would become part of the first word, and the
// first command would be unknown. The search is tied to position 0, so the same bytes later in the
// line are untouched.
void Simulator::DropByteOrderMark(std::string& firstLine) {
  if (firstLine.rfind("\xEF\xBB\xBF", 0) == 0) firstLine.erase(0, 3);
}

// For a caller that hands over lines one at a time through RunLine. Call it first: it sets the
// name and the folder that messages and ResolvePath use, and starts the count so that the first
// line is number 1.
void Simulator::BeginScript(const std::string& name, const std::string& baseDir) {
  scriptName_ = name;
  baseDir_ = baseDir;
  lineNo_ = 0;
}

// Counts the line but does not look for a byte order mark; that is left to the caller, with
// DropByteOrderMark.
bool Simulator::RunLine(const std::string& line) {
  ++lineNo_;
  return RunLineAt(line);
}

bool Simulator::RunLineAt(const std::string& line) {
  // A comment is not split into words: its quotes need not pair up.
  const auto first = line.find_first_not_of(" \t\r");
  // Blank lines and comments succeed without a trace: no step is written and no command is
  // counted.
  if (first == std::string::npos || line[first] == '#') return true;
  std::vector<std::string> words;
  std::string error;
  if (!Tokenize(line, words, error)) return Bad(error);
  // This catches a first word such as "#note" in quotes, which the test above does not see. An
  // empty first word is allowed: index 0 of an empty string reads its ending zero, and the line is
  // then refused as an unknown command.
  if (words.empty() || words[0][0] == '#') return true;
  const auto& commands = Commands();
  auto it = commands.find(words[0]);
  if (it == commands.end()) return Bad("unknown command '" + words[0] + "' (try 'help')");
  std::string shown;
  // The step is built from the words and not from the line as typed, so extra blanks and needless
  // quotes do not change the transcript.
  for (const auto& w : words) {
    if (!shown.empty()) shown += " ";
    shown += Shown(w);
  }
  lastCommand_ = shown;
  ++commandCount_;
  // Written before the command runs, so an advance carries the time it started from. CmdExpect
  // writes its own line, and help is no step of the scenario.
  if (words[0] != "expect" && words[0] != "help") Step(shown);
  bool ok = it->second.run(*this, std::vector<std::string>(words.begin() + 1, words.end()));
  // Reported here once for every command, so that effects stand under the step that caused them.
  // After a script error the transcript ends with the problem.
  if (!badScript_) ReportChanges();
  return ok;
}

// ---- Generic commands -----------------------------------------------------------------------

bool Simulator::CmdProfile(Args a) {
  if (a.size() != 1 || a[0].empty()) return Bad("usage: profile NAME|FOLDER");
  // A profile is loaded into an empty machine, so whatever earlier steps built up is gone, and the
  // clock and the reports start afresh. If loading fails the script ends, as the old machine is
  // not brought back.
  NewMachine();
  std::string dir = sim::ResolveProfile(ResolvePath(a[0]));
  std::string error;
  if (!sim::LoadProfile(*machine_, dir, error)) return Bad("cannot load profile: " + error);
  return true;
}

bool Simulator::CmdSave(Args a) {
  if (a.size() != 1) return Bad("usage: save FOLDER");
  // Threads that are still running get to finish what they write before the state is stored. The
  // folder is taken as given; it is not looked for beside the script as it is in CmdProfile.
  machine_->Settle();
  std::string error;
  if (!sim::SaveProfile(*machine_, a[0], error)) return Bad("cannot save profile: " + error);
  return true;
}

namespace {
// Options before the program: --as system|service|admin|user, --session N.
bool ReadProcessOptions(const std::vector<std::string>& a, std::size_t& i,
                        sim::ProcessSpec& startInfo, std::string& error) {
  // Stops at the first word that does not begin with "--", so options meant for the program itself
  // are left alone. On success i points at the program. If an option is repeated, the last one
  // counts; one without its value ends up as unknown.
  while (i < a.size() && a[i].rfind("--", 0) == 0) {
    if (a[i] == "--as" && i + 1 < a.size()) {
      const std::string& who = a[i + 1];
      if (who == "system")
        startInfo.account = sim::Account::LocalSystem;
      else if (who == "service")
        startInfo.account = sim::Account::LocalService;
      else if (who == "admin")
        startInfo.account = sim::Account::Administrator;
      else if (who == "user")
        startInfo.account = sim::Account::User;
      else {
        error = "unknown account '" + who + "' (system, service, admin or user)";
        return false;
      }
      i += 2;
    } else if (a[i] == "--session" && i + 1 < a.size()) {
      unsigned long long s = 0;
      if (!Simulator::ParseNumber(a[i + 1], s)) {
        error = "bad session '" + a[i + 1] + "'";
        return false;
      }
      startInfo.sessionId = static_cast<DWORD>(s);
      i += 2;
    } else {
      error = "unknown option '" + a[i] + "'";
      return false;
    }
  }
  return true;
}

// A program by short name or image path, with its command line.
bool ResolveProgram(const std::vector<std::string>& a, std::size_t i, sim::ProcessSpec& startInfo,
                    sim::ProgramEntry& entry, std::string& error) {
  if (i >= a.size()) {
    error = "a program is missing";
    return false;
  }
  // A short name from the Programs table wins and brings its default image path. Other words are
  // taken as an image path and must belong to a program registered on the current machine.
  std::string image = a[i];
  auto& programs = Programs();
  auto it = programs.find(image);
  if (it != programs.end()) {
    startInfo.imagePath = it->second.defaultImagePath;
    entry = it->second.entry;
  } else {
    startInfo.imagePath = image;
    const sim::ProgramEntry* found = sim::Machine::Current().FindProgram(image);
    if (found == nullptr) {
      error = "unknown program '" + image + "'";
      return false;
    }
    // Copied out, so the caller does not depend on the pointer into the machine's list.
    entry = *found;
  }
  // The command line starts with the quoted image path, as Windows programs expect. Arguments get
  // quotes only when they hold a space: the words a and "b c" are added as a "b c".
  startInfo.commandLine = "\"" + startInfo.imagePath + "\"";
  for (std::size_t k = i + 1; k < a.size(); ++k) {
    startInfo.commandLine +=
        " " + (a[k].find(' ') != std::string::npos ? "\"" + a[k] + "\"" : a[k]);
  }
  return true;
}
}  // namespace

bool Simulator::CmdRun(Args a) {
  sim::ProcessSpec startInfo;
  std::size_t i = 0;
  std::string error;
  sim::ProgramEntry entry;
  // The order matters: reading the options moves i to the program, where ResolveProgram begins.
  // Both leave their reason in error for the usage message.
  if (!ReadProcessOptions(a, i, startInfo, error) ||
      !ResolveProgram(a, i, startInfo, entry, error)) {
    return Bad("usage: run [--as WHO] [--session N] PROGRAM [ARGS...]: " + error);
  }
  // The program's own start and output are shown as the step's; what it set going (a service
  // process, the sleep tool) is reported as it would be for any other step.
  const std::uint64_t ownLaunch = machine_->LaunchCount();
  // The sink is off for this run only. The program's output is taken from its process further down
  // and shown in one piece under the step.
  auto sink = machine_->stdoutSink;
  machine_->stdoutSink = nullptr;
  std::shared_ptr<sim::Process> self;
  lastExitCode_ = machine_->RunProcess(startInfo, entry, &self);
  machine_->stdoutSink = sink;
  // Whatever the program started runs on until it blocks, so that its effects are in place before
  // they are reported.
  machine_->Settle();
  std::string output;
  if (self) {
    output = self->Stdout();
    // Marks this output as already seen, so that it is not reported a second time as news from a
    // process.
    stdoutSeen_[self->id] = output.size();
    // Skips the program's own launch only if it is the next one to report. With launchesSeen_ and
    // ownLaunch both 3 it becomes 4, and a child started as number 4 is still reported. If earlier
    // launches are waiting, moving the counter would lose them.
    if (launchesSeen_ == ownLaunch) launchesSeen_ = ownLaunch + 1;
  }
  // Set even when nothing was printed, so that a later "expect stdout" cannot match the output of
  // an earlier program.
  lastStdout_ = output;
  if (!output.empty()) Note(IndentLines(output, "| "));
  // Called here as well as in RunLineAt, so that what the program set off is listed before its
  // exit code.
  ReportChanges();
  // Checked only after the output has been shown, so the transcript tells how far the program came
  // before it got stuck.
  if (self && self->endedStuck) {
    return Bad("run: " + a[i] +
               " waited for what nothing in the machine would bring, so its run was ended (a "
               "program that waits for another to act is started with 'start')");
  }
  Note("exit code " + std::to_string(lastExitCode_));
  return true;
}

// Unlike CmdRun this does not wait for the end, so the last exit code and output stay those of an
// earlier run. "expect exit" and "expect stdout" do not look at a program started this way.
bool Simulator::CmdStart(Args a) {
  sim::ProcessSpec startInfo;
  std::size_t i = 0;
  std::string error;
  sim::ProgramEntry entry;
  if (!ReadProcessOptions(a, i, startInfo, error) ||
      !ResolveProgram(a, i, startInfo, entry, error)) {
    return Bad("usage: start [--as WHO] [--session N] PROGRAM [ARGS...]: " + error);
  }
  auto p = machine_->StartProcess(startInfo, entry);
  machine_->Settle();
  Note("process " + std::to_string(p->id) + " started");
  return true;
}

bool Simulator::CmdAdvance(Args a) {
  sim::Ticks span = 0;
  if (a.size() != 1 || !ParseDuration(a[0], span))
    return Bad("usage: advance DURATION (such as 250ms, 30s, 10m, 1h; at most 100 years)");
  // Compares with what is left of the limit, which cannot overflow as adding to the clock could.
  // The limit is for the clock as a whole, so many small steps together cannot pass it either.
  if (span > kMaxDuration - machine_->Now())
    return Bad("advance: the clock would pass its limit of 100 years");
  machine_->Advance(span);
  return true;
}

bool Simulator::CmdPowerCut(Args a) {
  // power cut [DURATION]: a[0] is "cut".
  sim::Ticks off = 0;
  // With no duration given, off stays 0 and the machine boots at the same moment it lost its
  // power.
  if (a.size() > 2 || (a.size() == 2 && !ParseDuration(a[1], off)))
    return Bad("usage: power cut [DURATION] (the machine stays off that long, then boots)");
  if (off > kMaxDuration - machine_->Now())
    return Bad("power cut: the clock would pass its limit of 100 years");
  OffAndOnAgain(true, off);
  return true;
}

bool Simulator::CmdReboot(Args a) {
  if (!a.empty()) return Bad("usage: reboot");
  OffAndOnAgain(false, 0);
  return true;
}

// Shared by "power cut" and "reboot", which differ in how the machine goes down. Settling first
// lets work already under way reach a point where it waits, so that the cut falls at the same
// place in each run of a script.
void Simulator::OffAndOnAgain(bool powerCut, sim::Ticks off) {
  machine_->Settle();
  if (powerCut) {
    machine_->PowerCut();
  } else {
    machine_->ShutDown();
  }
  suspended_ = false;  // off, which is no resume
  ReportChanges();     // what ended, and what the services did as they heard of a shutdown
  Note(powerCut ? "the power is gone: every process ended" : "shut down: every process ended");
  // The clock moves between the end and the boot, while nothing is running, so what starts at boot
  // finds that the time has passed.
  if (off > 0) machine_->Advance(off);
  machine_->Boot();
  Note("booted");
  machine_->Settle();
}

bool Simulator::CmdSettle(Args a) {
  if (!a.empty()) return Bad("usage: settle");
  machine_->Settle();
  return true;
}

// Turns a typed value into the bytes the registry stores. On failure error says why, and out must
// not be used, since it may be partly filled.
bool Simulator::ParseRegValue(const std::string& type, const std::string& text, sim::RegValue& out,
                              std::string& error) {
  if (type == "dword") {
    unsigned long long v = 0;
    if (!Simulator::ParseNumber(text, v)) {
      error = "bad dword '" + text + "'";
      return false;
    }
    // The numbers set in this function are those of Windows: 1 is REG_SZ, 2 REG_EXPAND_SZ, 3
    // REG_BINARY and 4 REG_DWORD.
    out.type = 4;
    out.data.resize(4);
    // Lowest byte first: 0x12345678 is stored as 78 56 34 12. CmdExpect puts the bytes together
    // again in the same order.
    for (int k = 0; k < 4; ++k)
      out.data[static_cast<std::size_t>(k)] = static_cast<win::BYTE>(v >> (8 * k));
    return true;
  }
  if (type == "sz" || type == "expand_sz") {
    out.type = type == "sz" ? 1 : 2;
    std::u16string w = win::Utf8ToUtf16(text);
    // The ending zero is part of the stored data, as is usual for registry strings: "ab" becomes
    // the six bytes 61 00 62 00 00 00.
    w.push_back(u'\0');
    out.data.clear();
    for (char16_t c : w) {
      out.data.push_back(static_cast<win::BYTE>(c & 0xFF));
      out.data.push_back(static_cast<win::BYTE>(c >> 8));
    }
    return true;
  }
  if (type == "binary") {
    out.type = 3;
    out.data.clear();
    // Commas and blanks are dropped before the digits are paired, so "01,0A ff" is three bytes.
    // Each byte needs both its digits, as "1,2" would be joined into the single byte 12. An empty
    // text gives a value without data.
    std::string hex;
    for (char c : text) {
      if (c != ',' && c != ' ') hex += c;
    }
    if (hex.size() % 2 != 0) {
      error = "bad binary '" + text + "' (pairs of hex digits)";
      return false;
    }
    for (std::size_t k = 0; k < hex.size(); k += 2) {
      unsigned long long b = 0;
      // The prefix makes ParseNumber read the pair in base 16 and refuse anything that is not a
      // hex digit.
      if (!Simulator::ParseNumber("0x" + hex.substr(k, 2), b)) {
        error = "bad binary '" + text + "'";
        return false;
      }
      out.data.push_back(static_cast<win::BYTE>(b));
    }
    return true;
  }
  error = "unknown type '" + type + "' (dword, sz, expand_sz or binary)";
  return false;
}

namespace {
// Whether the words name another process to act as (`--as WHO`, `--session N`).
bool NamesAnActor(const std::vector<std::string>& a) {
  // The words may stand anywhere in the command, so a text that is exactly "--as" counts too.
  for (const auto& w : a) {
    if (w == "--as" || w == "--session") return true;
  }
  return false;
}
}  // namespace

bool Simulator::CmdReg(Args a) {
  // With an actor the work is done as another process. Without one the registry is changed
  // directly, and no process or account takes part.
  if (NamesAnActor(a)) return CmdRegAs(a);
  auto& reg = machine_->registry();
  if (a.size() == 5 && a[0] == "set") {
    sim::RegValue v;
    std::string error;
    if (!ParseRegValue(a[3], a[4], v, error)) return Bad("reg set: " + error);
    if (!reg.SetValue(a[1], a[2], v)) return Bad("reg set: cannot set " + a[1] + "\\" + a[2]);
    // Threads woken by the change run now, so that what they do is reported under this step.
    machine_->Settle();
    return true;
  }
  if ((a.size() == 2 || a.size() == 3) && a[0] == "delete") {
    // With a name only that value goes; without one the key goes with everything below it. Finding
    // nothing is just noted, so a script can clean up without knowing what is there.
    bool ok = a.size() == 3 ? reg.DeleteValue(a[1], a[2]) : reg.DeleteKeyTree(a[1]);
    if (!ok) Note("(nothing to delete)");
    machine_->Settle();
    return true;
  }
  return Bad(
      "usage: reg set KEY NAME dword|sz|expand_sz|binary VALUE | reg delete KEY [NAME] "
      "[--as WHO]");
}

bool Simulator::CmdFile(Args a) {
  if (NamesAnActor(a)) return CmdFileAs(a);
  auto& files = machine_->files();
  if (a.size() == 3 && a[0] == "write") {
    if (!files.WriteFile(a[1], a[2])) return Bad("file write: cannot write " + a[1]);
    return true;
  }
  if (a.size() == 3 && a[0] == "append") {
    // A missing file counts as empty, so append creates it. The file is then written again as a
    // whole, old text first.
    std::string text = files.ReadFile(a[1]).value_or(std::string());
    if (!files.WriteFile(a[1], text + a[2])) return Bad("file append: cannot write " + a[1]);
    return true;
  }
  if (a.size() == 3 && a[0] == "fill") {
    unsigned long long size = 0;
    if (!ParseNumber(a[2], size, kMaxFillBytes))
      return Bad("file fill: bad size '" + a[2] + "' (0 to " + std::to_string(kMaxFillBytes) +
                 " bytes)");
    // A recognisable pattern: lines of the letters, so that a reader that cuts it shows where.
    std::string text(static_cast<std::size_t>(size), 'x');
    // Each line is 63 letters and a line break. The alphabet runs on across the breaks, so lines
    // start differently: the second begins at k = 64, and 64 % 26 = 12 gives 'm'.
    for (std::size_t k = 0; k < text.size(); ++k)
      text[k] = k % 64 == 63 ? '\n' : static_cast<char>('a' + k % 26);
    if (!files.WriteFile(a[1], text)) return Bad("file fill: cannot write " + a[1]);
    return true;
  }
  if (a.size() == 2 && a[0] == "delete") {
    if (!files.Remove(a[1])) Note("(no such file)");
    return true;
  }
  if (a.size() == 2 && a[0] == "mkdir") {
    if (!files.CreateDirectories(a[1])) return Bad("file mkdir: cannot make " + a[1]);
    return true;
  }
  if (a.size() == 3 && a[0] == "link") {
    // A link someone placed: the name carries the reparse mark (the machine does not follow it).
    if (a[2] != "file" && a[2] != "folder") return Bad("file link: PATH file|folder");
    // Something already there keeps its contents and its kind and is only marked; the word file or
    // folder decides what is made when nothing is there.
    if (!files.Exists(a[1])) {
      const bool made =
          a[2] == "file" ? files.WriteFile(a[1], std::string()) : files.CreateDirectories(a[1]);
      if (!made) return Bad("file link: cannot make " + a[1]);
    }
    // Read-only, hidden and system are carried over. Other bits that were read are not handed
    // back, and the reparse mark is added to what is left.
    const auto attributes =
        files.Attributes(a[1]).value_or(0) &
        (win::FILE_ATTRIBUTE_READONLY | win::FILE_ATTRIBUTE_HIDDEN | win::FILE_ATTRIBUTE_SYSTEM);
    files.SetAttributes(a[1], attributes | win::FILE_ATTRIBUTE_REPARSE_POINT);
    return true;
  }
  return Bad(
      "usage: file write|append PATH TEXT | file fill PATH SIZE | file delete|mkdir PATH | "
      "file link PATH file|folder | file write|mkdir ... --as WHO");
}

bool Simulator::CmdFault(Args a) {
  if (!a.empty() && a[0] == "clear") {
    machine_->faults().Clear(a.size() > 1 ? a[1] : std::string());
    return true;
  }
  // fault FUNCTION ERROR [on TARGET] [after N] [times N]
  if (a.size() < 2)
    return Bad(
        "usage: fault FUNCTION ERROR [on TARGET] [after N] [times N] | fault clear [FUNCTION]");
  unsigned long long error = 0;
  if (!ParseNumber(a[1], error)) return Bad("fault: bad error number '" + a[1] + "'");
  std::string target;
  // -1 means that no "times" was given. It cannot be typed, because ParseNumber takes no sign and
  // 0 is refused below.
  int count = -1;
  int after = 0;
  // The words come in pairs, a name and its value, in any order. If a name is repeated, the last
  // value counts.
  for (std::size_t i = 2; i < a.size(); i += 2) {
    if (i + 1 >= a.size()) return Bad("fault: '" + a[i] + "' needs a value");
    if (a[i] == "on") {
      target = a[i + 1];
    } else if (a[i] == "times") {
      unsigned long long n = 0;
      // Zero times would be a fault that does not occur, so it is refused, while "after 0" is
      // allowed and is the default. The limit of a million keeps the cast to int in range.
      if (!ParseNumber(a[i + 1], n) || n == 0 || n > 1000000)
        return Bad("fault: bad count '" + a[i + 1] + "'");
      count = static_cast<int>(n);
    } else if (a[i] == "after") {
      unsigned long long n = 0;
      if (!ParseNumber(a[i + 1], n, 1000000)) return Bad("fault: bad count '" + a[i + 1] + "'");
      after = static_cast<int>(n);
    } else {
      return Bad("fault: unknown word '" + a[i] + "' (on TARGET, after N, times N)");
    }
  }
  machine_->faults().Inject(a[0], target, static_cast<win::DWORD>(error), count, after);
  return true;
}

// Nothing is left to do: RunLineAt has already written the words as a step.
bool Simulator::CmdEcho(Args) {
  return true;
}

// Tries the usual place first and then searches by file name. Callers take an empty result to mean
// that there is no log yet.
std::string Simulator::FindLogFile() const {
  // The service log sits in the product's output folder; look where it can be.
  for (const char* candidate : {"C:\\ProgramData\\Varnel\\Quivel\\KLVQUIV.log"}) {
    if (machine_->files().Exists(candidate)) return candidate;
  }
  return machine_->files().FindFile("KLVQUIV.log");
}

bool Simulator::CmdExpect(Args a) {
  // Joining a text below calls this function again, and the flag keeps that inner call from
  // writing the line a second time.
  if (!echoedExpect_) {
    out_ << Stamp() << " expect";
    for (const auto& w : a) {
      out_ << " " << Shown(w);
    }
    out_ << "\n";
  }
  // Clears the flag on every way out of this long function. The inner call clears it too, so the
  // outer one must return straight after it, as it does.
  struct Echoed {
    bool& flag;
    explicit Echoed(bool& f) : flag(f) { flag = true; }
    ~Echoed() { flag = false; }
  } echoed(echoedExpect_);
  // Expectations are judged only when the threads have come to rest; otherwise the answer could
  // depend on how far they had got.
  machine_->Settle();
  if (a.empty()) return Bad("usage: expect WHAT ... (try 'help')");
  const std::string& what = a[0];
  // Expectations about a text take the rest of the line as the text, quoted or not.
  if (a.size() > 2 && (what == "stdout" || what == "log" || what == "nolog" || what == "launched" ||
                       what == "messagebox" || what == "console" || what == "event-log")) {
    // The words are joined with single blanks, so a text with several blanks in a row has to be
    // quoted. The inner call has just two words and cannot come this way again.
    std::string text;
    for (std::size_t i = 1; i < a.size(); ++i) text += (i > 1 ? " " : "") + a[i];
    return CmdExpect({what, text});
  }
  if (what == "exit" && a.size() == 2) {
    unsigned long long v = 0;
    if (!ParseNumber(a[1], v)) return Bad("expect exit: bad number '" + a[1] + "'");
    if (lastExitCode_ != v)
      return Fail("the last program exited with " + std::to_string(lastExitCode_) + ", not " +
                  a[1]);
    return true;
  }
  if (what == "event-log" && a.size() == 2) return ExpectEventLog(a[1]);
  if (what == "stdout" && a.size() == 2) {
    if (lastStdout_.find(a[1]) == std::string::npos)
      return Fail("the last program did not print " + Quote(a[1]));
    return true;
  }
  if ((what == "log" || what == "nolog") && a.size() == 2) {
    std::string path = FindLogFile();
    // Without a log there is no text: "log" then fails and "nolog" holds.
    auto text = path.empty() ? std::nullopt : machine_->files().ReadFile(path);
    // Only lines written since the mark count (all of them when the log was cut since).
    const std::size_t from = text && text->size() >= mark_.logSize ? mark_.logSize : 0;
    bool has = text && text->find(a[1], from) != std::string::npos;
    if (what == "log" && !has) return Fail("the service log has no line with " + Quote(a[1]));
    if (what == "nolog" && has) return Fail("the service log has a line with " + Quote(a[1]));
    return true;
  }
  if (what == "file" && a.size() == 4 && a[2] == "contains") {
    auto text = machine_->files().ReadFile(a[1]);
    if (!text) return Fail("no file " + a[1]);
    if (text->find(a[3]) == std::string::npos)
      return Fail(a[1] + " does not contain " + Quote(a[3]));
    return true;
  }
  if (what == "file" && a.size() == 3 && (a[2] == "exists" || a[2] == "missing")) {
    bool exists = machine_->files().Exists(a[1]);
    if (exists != (a[2] == "exists")) return Fail(a[1] + (exists ? " exists" : " does not exist"));
    return true;
  }
  if (what == "reg" && (a.size() == 4 || a.size() == 3)) {
    // Three words ask about the key, four about a value in it. As the fourth word, "missing" is an
    // answer of its own and is not compared with the value's text.
    if (a.size() == 3 && a[2] == "missing") {
      if (machine_->registry().KeyExists(a[1])) return Fail("key " + a[1] + " exists");
      return true;
    }
    if (a.size() == 3 && a[2] == "exists") {
      if (!machine_->registry().KeyExists(a[1])) return Fail("no key " + a[1]);
      return true;
    }
    if (a.size() != 4) return Bad("usage: expect reg KEY NAME VALUE|missing");
    auto v = machine_->registry().GetValue(a[1], a[2]);
    if (a[3] == "missing") {
      if (v) return Fail("value " + a[1] + "\\" + a[2] + " exists");
      return true;
    }
    if (!v) return Fail("no value " + a[1] + "\\" + a[2]);
    std::string shown;
    // The size is checked so that the four bytes can be read. A number is compared as a number, so
    // 16 and 0x10 both match the same value.
    if (v->type == 4 && v->data.size() >= 4) {
      DWORD d = static_cast<DWORD>(v->data[0]) | static_cast<DWORD>(v->data[1]) << 8 |
                static_cast<DWORD>(v->data[2]) << 16 | static_cast<DWORD>(v->data[3]) << 24;
      unsigned long long want = 0;
      if (ParseNumber(a[3], want) && want == d) return true;
      shown = std::to_string(d);
    } else {
      // A value that cannot be read as a string is shown as "(binary)" in the failure message.
      shown = machine_->registry().GetString(a[1], a[2]).value_or("(binary)");
      if (shown == a[3]) return true;
    }
    return Fail(a[1] + "\\" + a[2] + " is " + Quote(shown) + ", not " + Quote(a[3]));
  }
  if (what == "launched" && a.size() == 2) {
    // A copy, so that the mark stays where it is and several expectations can look at the same
    // launches.
    std::uint64_t cursor = mark_.launches;
    for (const auto& [image, cmd] : machine_->LaunchesSince(cursor)) {
      if (cmd.find(a[1]) != std::string::npos || image.find(a[1]) != std::string::npos) return true;
    }
    return Fail("no process was started with " + Quote(a[1]));
  }
  if (what == "time" && a.size() == 2) {
    sim::Ticks t = 0;
    if (!ParseDuration(a[1], t)) return Bad("expect time: bad duration '" + a[1] + "'");
    // The comparison is exact to the tick, although the message shows whole milliseconds.
    if (machine_->Now() != t) return Fail("the clock shows " + Stamp() + ", not " + a[1]);
    return true;
  }
  if (what == "scheme") return ExpectScheme(a) && !expectFailed_;
  // Each function is asked in turn until one returns true for the words. The flags then decide the
  // result, since knowing an expectation does not mean that it held.
  if (ExpectMore(a) || ExpectArea(a) || ExpectKelvo(a)) return !expectFailed_ && !badScript_;
  // One of them may have reported a problem and still returned false. That must not be followed by
  // a second message that the expectation is unknown.
  if (badScript_ || expectFailed_) return false;
  return Bad("unknown expectation '" + what + "' (try 'help')");
}

bool Simulator::CmdDump(Args a) {
  if (a.size() == 1 && a[0] == "log") {
    std::string path = FindLogFile();
    auto text = path.empty() ? std::nullopt : machine_->files().ReadFile(path);
    Note(text ? IndentLines(*text, "") : "(no service log)");
    return true;
  }
  if (a.size() == 2 && a[0] == "file") {
    auto text = machine_->files().ReadFile(a[1]);
    Note(text ? IndentLines(*text, "") : "(no such file)");
    return true;
  }
  if (a.size() == 2 && a[0] == "reg") {
    Note(machine_->registry().Dump(a[1]));
    return true;
  }
  if (a.size() == 1 && a[0] == "processes") {
    std::string text;
    // Ended processes are listed too, with their exit codes, as long as the machine still has
    // them.
    for (const auto& p : machine_->Processes()) {
      text += std::to_string(p->id) + " " + p->commandLine +
              (p->exited ? " (exit code " + std::to_string(p->ExitCode()) + ")" : " (running)") +
              "\n";
    }
    Note(text.empty() ? "(no processes)" : text);
    return true;
  }
  if (!a.empty() && a[0] == "schemes") return DumpSchemes(a);
  // The same chain as in CmdExpect: the first function that knows the words does the work, and a
  // problem it reported is not followed by the usage text.
  if (DumpMore(a) || DumpArea(a) || DumpKelvo(a) || DumpSecurityCenter(a)) return !badScript_;
  if (badScript_) return false;
  return Bad(
      "usage: dump log | file PATH | reg KEY | acl PATH|KEY | processes | services | statuses NAME "
      "| power | displays | audio | driver | requests | wmi | timers | consoles | schemes "
      "[SCHEME] | firmware | brightness | securitycenter | windows | kelvo | faults");
}

bool Simulator::CmdHelp(Args) {
  out_ << "Words with spaces go in double quotes; inside them \\\" \\\\ \\n \\r are a quote, a "
          "backslash,\na line feed and a carriage return. Lines starting with # are comments. "
          "WHO: system, service,\nadmin or user. DURATION: 250ms, 30s, 10m, 1h. Numbers: decimal "
          "or 0x hexadecimal.\n";
  // Printed from the table that also finds the handlers, in alphabetical order because the map is
  // sorted. A new row therefore appears in the help by itself.
  for (const auto& [name, command] : Commands()) out_ << IndentLines(command.usage, "  ");
  return true;
}

const std::map<std::string, Simulator::Command>& Simulator::Commands() {
  // One row per command, its usage first: `help` prints them all under the notes on quoting and
  // words, and the usage's first word is the command's name.
  struct Row {
    const char* usage;
    Handler run;
  };
  // Built on the first call and shared by every simulator after that, so the reference returned
  // stays valid for the rest of the program.
  static const std::map<std::string, Command> commands = [] {
    const Row rows[] = {
        {"profile NAME|FOLDER\n      load a machine profile (a fresh machine)",
         &Simulator::CmdProfile},
        {"save FOLDER\n      write the machine back as a profile", &Simulator::CmdSave},
        {"call [--as WHO] SetupAide EXPORT [ARGS]\n"
         "      call an export of SetupAide (by decorated name or #ordinal) as the product's\n"
         "      installer: a 32-bit process of an administrator unless --as names another "
         "account;\n"
         "      prints the result (also checked by 'expect exit N') and the events it logged",
         &Simulator::CmdCall},
        {"run [--as WHO] [--session N] PROGRAM [ARGS]\n      run a program to its end (one that "
         "waits for what nothing in the machine\n      brings is ended and refused: start it)",
         &Simulator::CmdRun},
        {"start [--as WHO] [--session N] PROGRAM [ARGS]\n      start a program in the background",
         &Simulator::CmdStart},
        {"advance DURATION\n      move virtual time (250ms, 30s, 10m, 1h; at most 100 years)",
         &Simulator::CmdAdvance},
        {"settle\n      let every thread run until all are blocked", &Simulator::CmdSettle},
        {"mark\n      later expectations about launches, message boxes, calls, events, status "
         "reports,\n      driver requests, consoles and the log look only at what comes after it",
         &Simulator::CmdMark},
        {"reg set KEY NAME dword|sz|expand_sz|binary VALUE | reg delete KEY [NAME]\n"
         "      with --as WHO [--session N]: as that account's process, whose access is checked",
         &Simulator::CmdReg},
        {"file write|append PATH TEXT | file fill PATH SIZE | file delete|mkdir PATH\n"
         "file link PATH file|folder   a link someone placed there (marked, not followed)\n"
         "file write PATH TEXT | file mkdir PATH, with --as WHO [--session N]: as that account",
         &Simulator::CmdFile},
        {"fault FUNCTION ERROR [on TARGET] [after N] [times N] | fault clear [FUNCTION]\n"
         "      make a win/ call fail; after N lets the first N matching calls through",
         &Simulator::CmdFault},
        {"event create NAME [SDDL] | event open|set|reset|pulse|close NAME\n"
         "event wait NAME [DURATION], each [--as WHO] [--session N]\n"
         "      act on a named event as another process, which holds its handle until close",
         &Simulator::CmdEvent},
        {"mutex create NAME [SDDL] | mutex open|release|close NAME\n"
         "mutex acquire NAME [DURATION], each [--as WHO] [--session N]\n"
         "      a named mutex taken by another process's thread (abandoned when it ends)",
         &Simulator::CmdMutex},
        {"peer end [--as WHO] [--session N]\n"
         "      end the process that acts as WHO: its handles close, its mutexes are abandoned",
         &Simulator::CmdPeer},
        {"mapping create NAME SIZE | mapping open|read|close NAME | mapping write NAME TEXT\n"
         "      [--as WHO] [--session N]   act on a named file mapping as another process",
         &Simulator::CmdMapping},
        {"echo TEXT\n      a note in the transcript", &Simulator::CmdEcho},
        {"kelvo apply [ID]\n      apply a Kelvo scheme's items (the active one by default) in the "
         "service's process,\n      on the current power source",
         &Simulator::CmdKelvo},
        {"expect exit N | stdout TEXT | log TEXT | nolog TEXT | time T\n"
         "expect file PATH contains TEXT | file PATH exists|missing\n"
         "expect reg KEY exists|missing | reg KEY NAME VALUE|missing | acl PATH|KEY TEXT\n"
         "expect acl PATH|KEY lacks TEXT | owner PATH|KEY|OBJECT WHO\n"
         "expect launched TEXT | nolaunched TEXT | messagebox TEXT | nomessagebox TEXT\n"
         "expect service NAME STATE|missing|marked-for-delete | status NAME TEXT\n"
         "expect status NAME [TEXT] count N | nostatus NAME TEXT\n"
         "expect call LIBRARY!FUNCTION [ARGS] [count N] | nocall LIBRARY!FUNCTION [ARGS]\n"
         "expect event NAME signaled|reset|missing|pulsed|set|notpulsed|notset\n"
         "expect driver active|inactive|enabled|disabled | driver-request CODE [INPUT] [count N]\n"
         "expect lid open|closed | monitors N | audio NAME muted|unmuted | request held|none\n"
         "expect suspended yes|no | console TEXT | scheme SCHEME SUBGROUP SETTING ac|dc VALUE\n"
         "expect event-log TEXT   an event logged through EventLogger.dll since the mark\n"
         "expect brightness N | window-message CLASS MESSAGE [count N]\n"
         "expect nowindow-message CLASS MESSAGE   messages posted to a window since the mark",
         &Simulator::CmdExpect},
        {"dump log | file PATH | reg KEY | acl PATH|KEY | processes | services | statuses NAME\n"
         "dump power | displays | audio | driver | requests | wmi | timers | consoles | faults\n"
         "dump schemes [SCHEME] | firmware | brightness | securitycenter | windows | kelvo",
         &Simulator::CmdDump},
        {"service start|stop|pause|continue|interrogate|hold-stop|finish-stop NAME\n"
         "service control CODE NAME | service preshutdown|shutdown\n"
         "      a control waits for the handler, at most the manager's 30 s (then error 1053)",
         &Simulator::CmdService},
        {"lid open|close", &Simulator::CmdLid},
        {"monitor attach NAME [physical N] | monitor remove NAME", &Simulator::CmdMonitor},
        {"ac 0|1|255\n      power source: battery, mains, unknown", &Simulator::CmdPower},
        {"battery PERCENT|255", &Simulator::CmdBattery},
        {"suspend\n      put the machine to sleep", &Simulator::CmdSuspend},
        {"resume [user|unattended] [--notice-only]\n      wake the machine (by the user, or by a "
         "timer); --notice-only sends the services\n      the resume notices alone, to a machine "
         "that is awake",
         &Simulator::CmdResume},
        {"power scheme active SCHEME | power set SCHEME SUBGROUP SETTING ac|dc VALUE\n"
         "power cut [DURATION]\n      the power goes: every process ends at once, the registry "
         "and disk keep what\n      they hold; after DURATION (none by default) the machine "
         "boots",
         &Simulator::CmdPowerScheme},
        {"reboot\n      restart: the services are told of the shutdown, every process ends, the "
         "machine\n      boots (drivers, then automatic services)",
         &Simulator::CmdReboot},
        {"os MAJOR.MINOR [workstation|server]\n      change the version record", &Simulator::CmdOs},
        {"audio add NAME render|capture [STATE] [muted] | audio remove|mute|unmute NAME\n"
         "audio state NAME active|disabled|notpresent|unplugged",
         &Simulator::CmdAudio},
        {"disc insert|eject DRIVE\n      a disc in an optical drive's tray", &Simulator::CmdDisc},
        {"sensor status N | sensor install | sensor uninstall\n      the shock sensor",
         &Simulator::CmdSensor},
        {"driver present|absent | driver word 0xWORD\n      the power-management driver",
         &Simulator::CmdDriver},
        {"firmware install [BUILD] | firmware uninstall | firmware set NAME VALUE\n"
         "      the firmware library in the product's folder and the values it answers with",
         &Simulator::CmdFirmware},
        {"panel wmi LEVELS BRIGHTNESS | panel wmi off | panel brightness PERCENT\n"
         "      the panel's WMI brightness classes: its levels (ascending percentages, comma-\n"
         "      separated, or none) and its brightness",
         &Simulator::CmdPanel},
        {"securitycenter on|off | securitycenter remove KIND N\n"
         "securitycenter add antivirus|antispyware|firewall NAME [PRODUCTEXE|null "
         "[REPORTINGEXE|null]]\n"
         "      Windows Security Center's namespace and its security products",
         &Simulator::CmdSecurityCenter},
        {"help\n      this list", &Simulator::CmdHelp},
    };
    std::map<std::string, Command> byName;
    for (const Row& row : rows) {
      const std::string usage = row.usage;
      // The name ends at the first blank or line break: "mapping create NAME ..." gives "mapping"
      // and "settle\n..." gives "settle". emplace keeps the first row for a name, so a second row
      // with the same first word would be ignored; forms such as "power set" and "power cut" have
      // to share one row and one handler.
      byName.emplace(usage.substr(0, usage.find_first_of(" \n")), Command{usage, row.run});
    }
    return byName;
  }();
  return commands;
}

}  // namespace tools
