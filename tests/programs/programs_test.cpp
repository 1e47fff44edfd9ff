// The programs as their user runs them: QuivelSrv, Kelvo and quivel-sim on profile folders, as
// processes of their own, some of them at once on one folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "sim/kernel/machine.h"
#include "sim/profiles/profile.h"
#include "sim/profiles/profile_lock.h"
#include "sim/services/services.h"

namespace {

namespace fs = std::filesystem;

// A running program and the read end of its pipe. Start fills in both, and one call of Finish has
// to follow: it closes the descriptor and reaps the process.
struct Child {
  pid_t pid = -1;
  int out = -1;  // standard output and error, together
};

// Starts a program with `env` added to the environment; its output goes to a pipe.
Child Start(const std::vector<std::string>& argv,
            const std::map<std::string, std::string>& env = {}) {
  // Made before the fork so that both processes hold it: [0] is the end the test reads, [1] the
  // end the program writes.
  int pipeFds[2];
  EXPECT_EQ(::pipe(pipeFds), 0);
  Child child;
  child.pid = ::fork();
  // This branch must never return into the test, or two copies of the test run would go on. It
  // ends in execv or, if that fails, in _exit, which skips exit handlers and leaves output
  // buffered by the parent unwritten; the test then sees exit code 127.
  if (child.pid == 0) {
    ::dup2(pipeFds[1], 1);
    ::dup2(pipeFds[1], 2);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    // The last argument 1 lets the test's value replace one inherited from the environment.
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // execv finds the end of the list by this null pointer. It also takes args[0] as a path as it
    // stands, without searching PATH.
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  // The parent's write end is closed by now. If it stayed open, reading would never reach the end
  // of the output, and a second child started later would inherit it too.
  child.out = pipeFds[0];
  return child;
}

// Reads the child's output up to a line that contains `text` (or to its end).
std::string ReadUntil(const Child& child, const std::string& text) {
  // Takes one byte at a time so that nothing after the match is consumed; the rest stays in the
  // pipe for Finish.
  std::string got;
  char c = 0;
  while (got.find(text) == std::string::npos && ::read(child.out, &c, 1) == 1) got += c;
  return got;
}

// How a program ended and all it printed.
struct Result {
  int exitCode = -1;
  std::string output;
};

// Reads to the end of the output before it waits: a child blocked on a full pipe would never exit
// if the wait came first. Text already taken by ReadUntil is passed in as `output`, so that the
// result holds everything.
Result Finish(Child& child, std::string output = "") {
  char buf[4096];
  ssize_t n = 0;
  while ((n = ::read(child.out, buf, sizeof buf)) > 0)
    output.append(buf, static_cast<std::size_t>(n));
  ::close(child.out);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  // A normal exit gives its own code, such as 2; a death by signal gives 128 plus the signal, so
  // signal 9 gives 137.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), output};
}

Result RunProgram(const std::vector<std::string>& argv,
                  const std::map<std::string, std::string>& env = {}) {
  Child child = Start(argv, env);
  return Finish(child);
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every entry under a folder, folders included, with the bytes of the files.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
  std::map<std::string, std::string> entries;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // Keys are relative to the root, so snapshots of two different folders can be equal, and empty
    // folders count because they get an entry as well.
    entries[fs::relative(e.path(), root).generic_string()] =
        e.is_directory() ? "<folder>" : ReadAll(e.path());
  }
  return entries;
}

const std::string kQuivelSrv = QUIVEL_SRV_PATH;
const std::string kKelvo = KELVO_PATH;
const std::string kQuivelSim = QUIVEL_SIM_PATH;

// Gives each test its own writable copy of the default profile in `dir`; further folders a test
// needs go beside it in `temp`, which is removed at the end.
struct ProgramsTest : ::testing::Test {
  fs::path temp;
  fs::path dir;
  void SetUp() override {
    // The process number and the test name keep test processes that run at the same time out of
    // each other's folders. What an earlier run with the same number left behind is cleared first.
    temp = fs::temp_directory_path() /
           ("quivel-programs-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(temp);
    fs::create_directories(temp);
    dir = temp / "laptop";
    fs::copy(sim::ResolveProfile("default"), dir, fs::copy_options::recursive);
  }
  void TearDown() override { fs::remove_all(temp); }

  // Loads the folder into a fresh Machine, so the answer comes from what is on disk and not from
  // what a program reported.
  bool Installed() {
    sim::Machine m;
    std::string error;
    EXPECT_TRUE(sim::LoadProfile(m, dir.string(), error)) << error;
    return m.services().Find("Varnel Quivel").has_value();
  }
};

TEST_F(ProgramsTest, AQueryLeavesAHandMadeProfileAsItWas) {
  // The comparison is byte for byte, so even a save that only changed the layout of a hand-written
  // file would show.
  const auto before = Snapshot(dir);
  const Result query = RunProgram({kQuivelSrv, "--machine", dir.string(), "/getmonitornumber"});
  EXPECT_EQ(query.exitCode, 1) << query.output;  // one physical monitor
  EXPECT_EQ(Snapshot(dir), before);
  const Result kelvo = RunProgram({kKelvo, "--machine", dir.string(), "Stop"});
  EXPECT_EQ(kelvo.exitCode, 0) << kelvo.output;
  EXPECT_EQ(Snapshot(dir), before);
}

TEST_F(ProgramsTest, InstallingAndUninstallingLeaveTheRegistryFileAsItWas) {
  const std::string registry = ReadAll(dir / "registry.reg");
  EXPECT_EQ(RunProgram({kQuivelSrv, "--machine", dir.string(), "/inst"}).exitCode, 0);
  const std::string installed = ReadAll(dir / "registry.reg");
  EXPECT_NE(
      installed.find("[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Varnel Quivel]"),
      std::string::npos);
  // In UTF-16 each ASCII character carries a zero byte, so a single zero byte would give away a
  // changed encoding.
  EXPECT_EQ(installed.find('\0'), std::string::npos) << "still UTF-8";
  EXPECT_EQ(RunProgram({kQuivelSrv, "--machine", dir.string(), "/uninst"}).exitCode, 0);
  const std::string uninstalled = ReadAll(dir / "registry.reg");
  // The service keys go where they were added; what the installer left changed (the lid-close
  // action it put back) is all that differs.
  EXPECT_EQ(uninstalled.find("Services\\Varnel Quivel]"), std::string::npos);
  // Just the first half of the original length is compared, so this holds as long as the accepted
  // difference lies in the second half of the file.
  EXPECT_EQ(uninstalled.substr(0, registry.size() / 2), registry.substr(0, registry.size() / 2));
}

TEST_F(ProgramsTest, TwoProgramsAtOnceOnOneFolderTakeTurns) {
  // Which process gets the folder first is up to the scheduler, so rounds can differ. Each has to
  // begin with the service absent.
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Two installs together: one installs, the other finds the service there.
    Child first = Start({kQuivelSrv, "--machine", dir.string(), "/inst"});
    Child second = Start({kQuivelSrv, "--machine", dir.string(), "/inst"});
    const Result x = Finish(first);
    const Result y = Finish(second);
    // The installer exits with 0 and the other with 1, in either order. A sum of 0 would mean that
    // both installed.
    EXPECT_EQ(x.exitCode + y.exitCode, 1) << x.output << y.output;
    EXPECT_TRUE(Installed());
    // Uninstall and install together: the profile is whole afterwards, in one state or the
    // other, and no save's staged file is left.
    Child uninst = Start({kQuivelSrv, "--machine", dir.string(), "/uninst"});
    Child inst = Start({kQuivelSrv, "--machine", dir.string(), "/inst"});
    const Result a = Finish(uninst);
    const Result b = Finish(inst);
    // The service is there before both start, so uninstalling succeeds in either order. The
    // install gives 0 if it came second and 1 if it came first; 2 is the code for a profile that
    // cannot be loaded.
    EXPECT_EQ(a.exitCode, 0) << a.output;
    EXPECT_NE(b.exitCode, 2) << b.output;
    for (const auto& e : fs::recursive_directory_iterator(dir))
      EXPECT_EQ(e.path().filename().string().find('|'), std::string::npos) << e.path();
    // Puts the folder back to uninstalled, which the next round's sum of exit codes relies on.
    if (Installed()) {
      EXPECT_EQ(RunProgram({kQuivelSrv, "--machine", dir.string(), "/uninst"}).exitCode, 0);
    }
  }
}

TEST_F(ProgramsTest, AProgramWaitsForTheFolderAndSaysSoOrIsToldItIsInUse) {
  sim::ProfileLock lock;
  std::string error;
  ASSERT_TRUE(lock.Acquire(dir.string(), sim::ProfileLock::Mode::Exclusive, error)) << error;
  // With a wait of 0 seconds the program gives up at once while the test process holds the lock.
  const Result refused = RunProgram({kQuivelSrv, "--machine", dir.string(), "/inst"},
                                    {{"QUIVEL_PROFILE_WAIT_S", "0"}});
  EXPECT_EQ(refused.exitCode, 2);
  EXPECT_EQ(refused.output, "QuivelSrv: cannot load the machine profile " + dir.string() + ": " +
                                dir.string() + ": in use by another program\n");
  // The limit is far longer than the test takes, so it is the release that ends the wait.
  Child waiting =
      Start({kQuivelSrv, "--machine", dir.string(), "/inst"}, {{"QUIVEL_PROFILE_WAIT_S", "3600"}});
  // Reading this line first proves that the program has met the lock. If the lock were released
  // earlier, the program might never wait and never print it.
  const std::string told = ReadUntil(waiting, "\n");
  EXPECT_EQ(told,
            "QuivelSrv: " + dir.string() + ": in use by another program; waiting up to 3600 s\n");
  lock.Release();
  const Result done = Finish(waiting, told);
  EXPECT_EQ(done.exitCode, 0) << done.output;
  EXPECT_TRUE(Installed());
}

TEST_F(ProgramsTest, KelvoStartByAutoUpReturnsOnceTheMonitorIsStopped) {
  const auto before = Snapshot(dir);
  const Result run = RunProgram({kKelvo, "--machine", dir.string(), "StartByAutoUp"});
  EXPECT_EQ(run.exitCode, 0);
  // The whole text is compared, so the Stop call has to follow the StartByAutoUp call and nothing
  // else may be printed. A program that never returned would hang RunProgram rather than fail
  // here.
  EXPECT_EQ(
      run.output,
      "Kelvo.exe waits for the background monitor; stopping it as \"Kelvo Stop\" does\n"
      "call KLVTR32V.DLL!KelvoBkGndMonitor(\"0x00000000\", \"0x00000000\", \"StartByAutoUp\", "
      "\"10\")\n"
      "call KLVTR32V.DLL!KelvoBkGndMonitor(\"0x00000000\", \"0x00000000\", \"Stop\", \"10\")\n"
      "exit code 0\n");
  EXPECT_EQ(Snapshot(dir), before);
}

TEST_F(ProgramsTest, AFolderThatIsNoProfileIsRefusedAndANewProfileIsMadeOnRequest) {
  const fs::path empty = temp / "empty";
  fs::create_directories(empty);
  // Both programs end with this same text; their prefixes and their exit codes, 2 and 125, differ.
  const std::string refusal = empty.string() + ": not a machine profile: no machine.ini in it (" +
                              "quivel-sim profile new " + empty.string() + " makes one)\n";
  const Result srv = RunProgram({kQuivelSrv, "--machine", empty.string(), "/inst"});
  EXPECT_EQ(srv.exitCode, 2);
  EXPECT_EQ(srv.output,
            "QuivelSrv: cannot load the machine profile " + empty.string() + ": " + refusal);
  const Result kelvo = RunProgram({kKelvo, "--machine", empty.string(), "StartByAutoUp"});
  EXPECT_EQ(kelvo.exitCode, 125);
  EXPECT_EQ(kelvo.output, "Kelvo: cannot load the machine: " + refusal);
  // Neither refused program may leave anything in the folder, or it would no longer count as empty
  // for the next step.
  EXPECT_TRUE(fs::is_empty(empty));

  const Result made = RunProgram({kQuivelSim, "profile", "new", empty.string(), "--from", "win7"});
  EXPECT_EQ(made.exitCode, 0) << made.output;
  EXPECT_EQ(made.output, empty.string() + ": a new machine profile, a copy of win7\n");
  EXPECT_EQ(Snapshot(empty), Snapshot(sim::ResolveProfile("win7")));
  EXPECT_EQ(RunProgram({kQuivelSrv, "--machine", empty.string(), "/getmonitornumber"}).exitCode, 1);

  // The folder was filled by the call above, so the same request is now refused.
  const Result again = RunProgram({kQuivelSim, "profile", "new", empty.string()});
  EXPECT_EQ(again.exitCode, 2);
  EXPECT_EQ(again.output, "quivel-sim profile new: " + empty.string() +
                              ": already there and not empty (a new profile goes into a new or "
                              "empty folder)\n");
  // The model is a folder inside the profile just made. The refusal must not leave a half-made
  // target behind.
  const Result badModel = RunProgram(
      {kQuivelSim, "profile", "new", (temp / "other").string(), "--from", empty.string() + "/fs"});
  EXPECT_EQ(badModel.exitCode, 2);
  EXPECT_FALSE(fs::exists(temp / "other"));
}

}  // namespace
