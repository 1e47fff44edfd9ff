// quivel-sim's command line, run as a user runs it: every refusal says what was wrong and fails,
// help succeeds, and a run that tests nothing is not a pass.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Starts the quivel-sim program through the system shell and compares its exit code, standard
// output and standard error with what a test expects. The fixture fills a folder of its own with
// small scenario, transcript and profile files; Run builds a quoted command line, executes it in
// that folder and collects both streams from files written there. The tests then judge the
// returned Result, so what they share is the way the folder is set up, not its contents after a
// run.
void WriteAll(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

// A file that cannot be opened reads as an empty string, so a missing output file and an empty one
// look the same to the caller.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Result {
  // -1 lies outside the 0 to 255 that WEXITSTATUS can give, so it cannot be mistaken for an exit
  // code of the program.
  int rc = -1;
  std::string out, err;
};

class QuivelSim : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run at the same time in separate folders;
    // the removal below clears what an earlier process with the same id may have left.
    dir = fs::temp_directory_path() /
          ("quivel-sim-cli-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir / "folder");
    WriteAll(dir / "empty.scn", "");
    WriteAll(dir / "comments.scn", "# nothing but a comment\n\n   \n");
    // The mark is a literal of its own because a hex escape takes in all the hex digits after it:
    // written together, the "ec" of "echo" would become part of \xBF.
    WriteAll(dir / "bom.scn",
             "\xEF\xBB\xBF"
             "echo hello\n");
    WriteAll(dir / "bom.expected", "[    0.000] echo hello\n");
    WriteAll(dir / "other.expected", "[    0.000] echo goodbye\n");
    WriteAll(dir / "escapes" / "machine.ini", "[os]\nmajor = \x1B]0;owned\a\n");
  }
  void TearDown() override { fs::remove_all(dir); }

  // quivel-sim with `args`, in the test's folder, with nothing on its input.
  Result Run(const std::vector<std::string>& args) {
    // The redirections below belong to the program, which starts after the cd, so out.txt and
    // err.txt land in the test's folder and relative scenario names are found there.
    std::string command = "cd '" + dir.string() + "' && '" QUIVEL_SIM "'";
    // Single quotes pass spaces and even an empty argument through the shell unchanged, as '' for
    // "". An argument must not contain a single quote itself, since that would end the quoting.
    for (const auto& a : args) command += " '" + a + "'";
    command += " </dev/null >out.txt 2>err.txt";
    Result r;
    const int status = std::system(command.c_str());
    r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = ReadAll(dir / "out.txt");
    r.err = ReadAll(dir / "err.txt");
    return r;
  }

  fs::path dir;
};

const std::string kUsage = "usage: quivel-sim run SCENARIO";
const std::string kLidClose = QUIVEL_SOURCE_DIR "/scenarios/quivel_lid_close.scn";

TEST_F(QuivelSim, HelpPrintsTheUsageAndSucceeds) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"help"}, {"--help"}, {"-h"}, {"run", "--help"}, {"sweep", "-h"}}) {
    SCOPED_TRACE(args.back());
    const Result r = Run(args);
    EXPECT_EQ(r.rc, 0);
    // rfind with position 0 can match at the start only, so this asks that the output begin with
    // the usage.
    EXPECT_EQ(r.out.rfind(kUsage, 0), 0u) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

// Runs a table of bad command lines. The message is searched for as a substring, so a case may
// give just the beginning of a long one, as "--timeout 0" does, and the stream is standard error
// unless the case sets onOutput.
TEST_F(QuivelSim, EachRefusalSaysWhatIsWrongAndFails) {
  struct Case {
    std::vector<std::string> args;
    std::string message;  // on the standard error, or where `onOutput` says
    bool onOutput = false;
  } cases[] = {
      {{}, kUsage},
      {{"frob"}, "quivel-sim: unknown command 'frob'\n" + kUsage},
      {{"run"}, "quivel-sim: run: no SCENARIO given\n"},
      {{"run", "bom.scn", "second.scn"}, "quivel-sim: run: extra argument 'second.scn'\n"},
      {{"run", "bom.scn", "--frob"}, "quivel-sim: run: unknown option '--frob'\n"},
      {{"run", "bom.scn", "--profile", "default"},
       "quivel-sim: run: --profile is an option of shell, not of run\n"},
      {{"run", "bom.scn", "--expected"}, "quivel-sim: run: --expected needs a value\n"},
      {{"run", "bom.scn", "--expected", ""}, "quivel-sim: run: --expected needs a value\n"},
      {{"run", "bom.scn", "--real-time", "--real-time"},
       "quivel-sim: run: --real-time is given twice\n"},
      {{"run", "folder"}, "folder: a folder, not a scenario\n"},
      {{"run", "bom.scn", "--expected", "folder"},
       "folder: a folder, not an expected transcript\n"},
      {{"run", "missing.scn"}, "missing.scn: cannot open the scenario\n"},
      {{"run", "empty.scn"}, "empty.scn: no commands, so nothing was tested"},
      {{"run", "comments.scn"}, "comments.scn: no commands, so nothing was tested"},
      {{"shell", "stray"}, "quivel-sim: shell: extra argument 'stray'\n"},
      {{"shell", "--profile", "no such profile"}, "shell:1: cannot load profile: ", true},
      {{"shell", "--profile", "escapes"},
       "shell:1: cannot load profile: machine.ini:2: byte 0x1B at offset 13 is a control "
       "character",
       true},
      {{"sweep"}, "quivel-sim: sweep: no SCENARIO given\n"},
      {{"sweep", "--timeout", "10x", "a.scn"},
       "quivel-sim: sweep: --timeout takes whole seconds from 1 to 86400, not '10x'\n"},
      {{"sweep", "--timeout", "0", "a.scn"}, "quivel-sim: sweep: --timeout takes whole seconds"},
      {{"sweep", "folder"}, "folder: a folder, not a scenario\n", true},
      {{"sweep", "--only", "NoSuchFunction", kLidClose},
       "sweep --only NoSuchFunction: no scenario calls NoSuchFunction\n",
       true},
      {{"sweep", "--only", "regopenkeyex", kLidClose},
       "sweep --only regopenkeyex: no scenario calls regopenkeyex (did you mean RegOpenKeyEx?)\n",
       true},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += " " + a;
    SCOPED_TRACE("quivel-sim" + shown);
    const Result r = Run(c.args);
    EXPECT_NE(r.rc, 0);
    const std::string& where = c.onOutput ? r.out : r.err;
    EXPECT_NE(where.find(c.message), std::string::npos) << "out: " << r.out << "err: " << r.err;
    // A refusal is not followed by a shell prompt or a sweep.
    EXPECT_EQ(r.out.find("> "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(" runs, "), std::string::npos) << r.out;
    // The "escapes" profile holds an escape byte and its refusal must describe it as text, 0x1B;
    // both streams are searched so that the raw byte cannot slip out on the other one.
    for (const char ch : r.out + r.err) {
      EXPECT_NE(ch, '\x1B') << "an escape sequence reached the terminal";
    }
  }
}

TEST_F(QuivelSim, AScenarioMayStartWithAByteOrderMarkAndAMatchSaysSoInOneLine) {
  Result r = Run({"run", "bom.scn"});
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out, "[    0.000] echo hello\n");
  EXPECT_EQ(r.err, "");

  // The transcript stays on standard output and the verdict goes to standard error, so comparing
  // leaves the output the same as in the plain run above.
  r = Run({"run", "bom.scn", "--expected", "bom.expected"});
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out, "[    0.000] echo hello\n");
  EXPECT_EQ(r.err, "bom.scn: the transcript matches bom.expected (1 line)\n");

  r = Run({"run", "bom.scn", "--expected", "other.expected"});
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.err,
            "bom.scn: transcript differs at line 1\n"
            "  expected: [    0.000] echo goodbye\n"
            "  got:      [    0.000] echo hello\n");
}

// Run connects the input to /dev/null, so the shell meets the end of its input at once and must
// take that as a normal end with code 0 instead of waiting.
TEST_F(QuivelSim, AShellOnAProfileThatLoadsRunsUntilItsInputEnds) {
  const Result r = Run({"shell", "--profile", "default"});
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_NE(r.out.find("quivel-sim shell: type 'help'"), std::string::npos) << r.out;
}

}  // namespace
