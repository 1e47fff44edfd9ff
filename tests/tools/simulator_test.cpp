// The scenario language of quivel-sim: what it refuses, and the commands that observe the run.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "sim/files/filesystem.h"
#include "sim/kernel/faults.h"
#include "tests/services/test_service.h"
#include "tools/simulator.h"
#include "win/error.h"

namespace {

// Feeds short scripts in the simulator's command language to tools::Simulator and checks the
// return code, the transcript and the simulated machine left behind. Scripts that need just the
// code and the text go through RunScript, which returns an Outcome; tests that look into the
// machine, its faults or its timeline keep a Simulator of their own, whose state outlasts a
// script. In the results expected here, 0 means the script ran through, 1 that an expectation
// failed and 2 that a line was refused. A simulated command that ends in a Windows error is noted
// in the transcript and does not by itself change the code.
struct Outcome {
  int rc = 0;
  std::string transcript;
};

// The simulator lives in an inner scope so that it is destroyed before the transcript is copied,
// and text written during its destruction is included. The name "t.scn" is what the messages put
// before the line number.
Outcome RunScript(const std::string& text) {
  std::ostringstream out;
  Outcome r;
  {
    tools::Simulator sim(out);
    r.rc = sim.RunScript(text, "t.scn", ".");
  }
  r.transcript = out.str();
  return r;
}

TEST(ScenarioLanguage, BadInputIsRefusedWithFileLineAndProblem) {
  struct Case {
    std::string script;
    std::string error;
  } cases[] = {
      {"battery \"\"", "t.scn:1: usage: battery PERCENT"},
      {"battery -1", "t.scn:1: usage: battery PERCENT"},
      {"battery 256", "t.scn:1: usage: battery PERCENT"},
      {"sensor status \"\"", "t.scn:1: sensor status: bad number ''"},
      {"sensor status -1", "t.scn:1: sensor status: bad number '-1'"},
      {"sensor status 4294967296", "t.scn:1: sensor status: bad number '4294967296'"},
      {"sensor status 0x", "t.scn:1: sensor status: bad number '0x'"},
      {"driver word \"\"", "t.scn:1: driver word: bad number ''"},
      {"driver word 0x100000000", "t.scn:1: driver word: bad number '0x100000000'"},
      {"os -1.-1", "t.scn:1: usage: os MAJOR.MINOR"},
      {"os 99999999999.0", "t.scn:1: usage: os MAJOR.MINOR"},
      {"os 10.", "t.scn:1: usage: os MAJOR.MINOR"},
      {"os 10.0 tablet", "t.scn:1: os: product type must be workstation or server"},
      {"profile \"\"", "t.scn:1: usage: profile NAME|FOLDER"},
      {"advance 922337203686s", "t.scn:1: usage: advance DURATION"},
      {"advance 1e30s", "t.scn:1: usage: advance DURATION"},
      {"advance 36000d", "t.scn:1: usage: advance DURATION"},
      {"advance 36000h\nadvance 36000h\nadvance 36000h\nadvance 36000h\nadvance 36000h\n"
       "advance 36000h\nadvance 36000h\nadvance 36000h\nadvance 36000h\nadvance 36000h\n"
       "advance 36000h\nadvance 36000h\nadvance 36000h\nadvance 36000h\nadvance 36000h\n"
       "advance 36000h\nadvance 36000h\nadvance 36000h\nadvance 36000h\nadvance 36000h\n"
       "advance 36000h\nadvance 36000h\nadvance 36000h\nadvance 36000h\nadvance 36000h\n",
       "t.scn:25: advance: the clock would pass its limit"},
      {"power cut soon", "t.scn:1: usage: power cut [DURATION]"},
      {"power cut 1h 2h", "t.scn:1: usage: power cut [DURATION]"},
      {"reboot now", "t.scn:1: usage: reboot"},
      {"resume user unattended", "t.scn:1: usage: resume [user|unattended] [--notice-only]"},
      {"resume --notice-only --notice-only", "t.scn:1: usage: resume [user|unattended]"},
      {"service control 256 X", "t.scn:1: service control: bad code '256'"},
      {"monitor attach X physical 0", "t.scn:1: monitor attach: physical must be 1 to 16"},
      {"fault RegOpenKeyEx 5 after -1", "t.scn:1: fault: bad count '-1'"},
      {"file fill C:\\x 99999999999", "t.scn:1: file fill: bad size '99999999999'"},
      {"echo \"open", "t.scn:1: a quoted text is not closed"},
      {"event set Global\\X", "t.scn:1: event set: Global\\X is not held as user"},
      {"expect call NoBang", "t.scn:1: usage: expect call|nocall LIBRARY!FUNCTION"},
      {"expect driver-request zz", "t.scn:1: usage: expect driver-request CODE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    // Each script gets a fresh simulator, so no case depends on the clock or on objects that
    // another one left.
    Outcome r = RunScript(c.script);
    EXPECT_EQ(r.rc, 2);
    EXPECT_NE(r.transcript.find(c.error), std::string::npos) << r.transcript;
  }
}

TEST(ScenarioLanguage, QuotedWordsTakeEscapesAndKeepOtherBackslashes) {
  struct Case {
    std::string line;
    std::vector<std::string> words;
  } cases[] = {
      {R"(a "b c" d)", {"a", "b c", "d"}},
      {R"("say \"hi\"")", {"say \"hi\""}},
      {R"("one\ntwo\r\n")", {"one\ntwo\r\n"}},
      {R"("back\\slash")", {"back\\slash"}},
      {R"("C:\Program Files\Varnel")", {"C:\\Program Files\\Varnel"}},
      {R"(C:\new\x)", {"C:\\new\\x"}},  // unquoted words take no escapes
      {R"("")", {""}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> words;
    std::string error;
    ASSERT_TRUE(tools::Simulator::Tokenize(c.line, words, error)) << c.line << ": " << error;
    EXPECT_EQ(words, c.words) << c.line;
  }
}

// Split into words, the first line would be refused with code 2 for its unclosed quote, so the
// comment must be recognised before the splitting, also when spaces come before the # sign.
TEST(ScenarioLanguage, CommentsAreNotSplitIntoWords) {
  Outcome r = RunScript("# an \"unpaired quote\" and a lone \" here\n  # indented\nsettle\n");
  EXPECT_EQ(r.rc, 0) << r.transcript;
}

TEST(ScenarioLanguage, FilesGrowByAppendAndFill) {
  std::ostringstream out;
  // Kept in the test instead of going through RunScript, because the machine's files are read
  // after the script has ended.
  tools::Simulator sim(out);
  // The doubled backslashes leave \r\n in the script's text, and the quoted word then turns that
  // into a real line end. Appending to new.txt, which does not exist yet, creates it, and a fill
  // of 0 bytes still makes a file.
  ASSERT_EQ(sim.RunScript("file write C:\\t.txt \"one\\r\\n\"\n"
                          "file append C:\\t.txt \"two\\r\\n\"\n"
                          "file append C:\\new.txt x\n"
                          "file fill C:\\big.bin 1000\n"
                          "file fill C:\\empty.bin 0\n",
                          "t.scn", "."),
            0)
      << out.str();
  EXPECT_EQ(sim.machine().files().ReadFile("C:\\t.txt"), "one\r\ntwo\r\n");
  EXPECT_EQ(sim.machine().files().ReadFile("C:\\new.txt"), "x");
  EXPECT_EQ(sim.machine().files().ReadFile("C:\\big.bin")->size(), 1000u);
  EXPECT_EQ(sim.machine().files().ReadFile("C:\\empty.bin"), "");
}

// Calls Check directly in place of the simulated functions. With "after 2 times 1", the matching
// calls 1 and 2 pass, call 3 fails with error 5 and call 4 passes again; a call with another
// target must not count towards the 2.
TEST(ScenarioLanguage, AFaultAfterNLetsTheFirstNCallsThrough) {
  std::ostringstream out;
  tools::Simulator sim(out);
  ASSERT_EQ(sim.RunScript("fault CreateEvent 5 on Probe after 2 times 1\n", "t.scn", "."), 0);
  auto& faults = sim.machine().faults();
  EXPECT_FALSE(faults.Check("CreateEvent", "Global\\Other"));  // no match: nothing consumed
  EXPECT_FALSE(faults.Check("CreateEvent", "Probe"));
  EXPECT_FALSE(faults.Check("CreateEvent", "Probe"));
  EXPECT_EQ(faults.Check("CreateEvent", "Probe"), 5u);
  EXPECT_FALSE(faults.Check("CreateEvent", "Probe"));  // its one failure is spent
}

TEST(ScenarioLanguage, EachFiredFaultIsKeptWithItsTargetAndErrorForTheTranscript) {
  std::ostringstream out;
  tools::Simulator sim(out);
  // The first rule names the event without a namespace, yet the checks below use Local\Probe and
  // must match it. Neither rule has "times", so once it fires it goes on failing.
  ASSERT_EQ(sim.RunScript("fault CreateEvent 5 on Probe after 1\n"
                          "fault RegOpenKeyEx 2\n",
                          "t.scn", "."),
            0);
  auto& faults = sim.machine().faults();
  // FiredSince moves this cursor past what it returns, so each call hands over just the failures
  // since the one before.
  std::uint64_t cursor = 0;
  EXPECT_FALSE(faults.Check("CreateEvent", "Local\\Probe"));  // let through: not a failure
  EXPECT_TRUE(faults.FiredSince(cursor).empty());
  EXPECT_EQ(faults.Check("CreateEvent", "Local\\Probe"), 5u);
  EXPECT_EQ(faults.Check("CreateEvent", "Local\\Probe"), 5u);
  EXPECT_EQ(faults.Check("RegOpenKeyEx", "HKLM\\SOFTWARE\\Two Words"), 2u);
  faults.SetPowerLost(true);  // every call fails then, and none of them is the fault's
  EXPECT_EQ(faults.Check("RegOpenKeyEx", "HKLM\\SOFTWARE"), win::ERROR_NOT_READY);
  faults.SetPowerLost(false);

  const auto fired = faults.FiredSince(cursor);
  // Stops the test here if the count is wrong, since the lines below index up to the third
  // element. The three are both CreateEvent failures and one RegOpenKeyEx; the call let through
  // and the one made without power are missing.
  ASSERT_EQ(fired.size(), 3u);
  EXPECT_EQ(fired[0].function, "CreateEvent");
  EXPECT_EQ(fired[0].target, "Local\\Probe");
  EXPECT_EQ(fired[0].error, 5u);
  EXPECT_EQ(fired[2].function, "RegOpenKeyEx");
  EXPECT_TRUE(faults.FiredSince(cursor).empty());  // the cursor is past them
  // The total is independent of the cursor, so reading the failures does not lower it.
  EXPECT_EQ(faults.FiredCount(), 3u);

  // Empties the captured text so that the search below sees the dump alone. The simulator is the
  // same one, so the second script still knows what fired after the first.
  out.str("");
  ASSERT_EQ(sim.RunScript("dump faults\n", "t.scn", "."), 0);
  // Equal failures are joined into one line with their count, and a target with a space is quoted
  // so that it reads as one word. The 12 spaces are the width of a time stamp such as "[    0.000]
  // ", which lines up the following rows.
  EXPECT_NE(out.str().find("CreateEvent Local\\Probe error 5 (2 times)\n"
                           "            RegOpenKeyEx \"HKLM\\SOFTWARE\\Two Words\" error 2\n"),
            std::string::npos)
      << out.str();
}

// The fault is armed but no call meets it, so the list is empty although a rule exists.
TEST(ScenarioLanguage, ADumpOfFaultsSaysWhenNoneFired) {
  const Outcome r = RunScript("fault CreateEvent 5 on Probe\ndump faults\n");
  EXPECT_EQ(r.rc, 0);
  EXPECT_NE(r.transcript.find("(no fault fired)"), std::string::npos) << r.transcript;
}

TEST(ScenarioLanguage, ExpectationsAfterAMarkSeeOnlyNewerThings) {
  Outcome r = RunScript(
      "event create Global\\Probe --as admin\n"
      "event set Global\\Probe --as admin\n"
      "expect event Global\\Probe set\n"
      "mark\n"
      "expect event Global\\Probe notset\n"
      "expect event Global\\Probe set\n");
  EXPECT_EQ(r.rc, 1) << r.transcript;
  EXPECT_NE(r.transcript.find("FAILED t.scn:6: event Global\\Probe was never set"),
            std::string::npos)
      << r.transcript;
  EXPECT_EQ(r.transcript.find("FAILED t.scn:5"), std::string::npos) << r.transcript;
}

// The first wait finds the event signaled and costs no time; after the reset the second one runs
// its full 5 s on the simulated clock, so the time expected is exactly 5 s. The refused and failed
// opens are part of the story told by the transcript, which is why the code is still 0.
TEST(ScenarioLanguage, APeerHoldsItsHandleUntilItClosesIt) {
  Outcome r = RunScript(
      "event create Global\\Probe --as user\n"
      "event open Global\\Probe --as admin\n"
      "event set Global\\Probe --as admin\n"
      "expect event Global\\Probe signaled\n"
      "event wait Global\\Probe --as user\n"
      "event reset Global\\Probe --as user\n"
      "event wait Global\\Probe 5s --as user\n"
      "expect time 5s\n"
      "event open Global\\Probe --as service\n"
      "event close Global\\Probe --as admin\n"
      "event close Global\\Probe --as user\n"
      "expect event Global\\Probe missing\n"
      "event open Global\\Probe --as user\n");
  EXPECT_EQ(r.rc, 0) << r.transcript;
  EXPECT_NE(r.transcript.find("signaled\n"), std::string::npos) << r.transcript;
  EXPECT_NE(r.transcript.find("timed out\n"), std::string::npos) << r.transcript;
  // The creator's default access list leaves out the local-service account.
  EXPECT_NE(r.transcript.find("error 5: "), std::string::npos) << r.transcript;
  // Once both handles are closed the event is gone, so opening it fails.
  EXPECT_NE(r.transcript.find("error 2: "), std::string::npos) << r.transcript;
}

// The user's side is closed between the two reads by admin, so the second read depends on the view
// that admin still holds.
TEST(ScenarioLanguage, AMappingIsSharedBetweenPeers) {
  Outcome r = RunScript(
      "mapping create ProbeMap 4096 --as user\n"
      "mapping write ProbeMap \"hello\" --as user\n"
      "mapping open ProbeMap --as admin\n"
      "mapping read ProbeMap --as admin\n"
      "mapping close ProbeMap --as user\n"
      "mapping read ProbeMap --as admin\n");
  EXPECT_EQ(r.rc, 0) << r.transcript;
  std::size_t first = r.transcript.find("\"hello\"");
  // Has to stop the test: npos + 1 wraps round to 0, and the next search would start again from
  // the beginning.
  ASSERT_NE(first, std::string::npos) << r.transcript;
  EXPECT_NE(r.transcript.find("\"hello\"", first + 1), std::string::npos)
      << "a view held by the other peer keeps the section\n"
      << r.transcript;
}

// The access list given at creation grants everyone full access, so admin can open the user's
// mutex. Admin's 2 s wait times out, and its release is refused because it does not own the mutex.
// Once the user's peer ends while holding it, admin acquires it as abandoned and may release it.
// Admin's handle keeps the mutex alive, so system's create opens the existing one.
TEST(ScenarioLanguage, AMutexIsHeldByItsPeersThreadAndAbandonedWhenThePeerEnds) {
  Outcome r = RunScript(
      "mutex create Global\\Lock D:(A;;GA;;;WD) --as user\n"
      "mutex acquire Global\\Lock --as user\n"
      "mutex open Global\\Lock --as admin\n"
      "mutex acquire Global\\Lock 2s --as admin\n"
      "expect time 2s\n"
      "mutex release Global\\Lock --as admin\n"
      "peer end --as user\n"
      "mutex acquire Global\\Lock --as admin\n"
      "mutex release Global\\Lock --as admin\n"
      "mutex create Global\\Lock --as system\n"
      "mutex close Global\\Lock --as admin\n");
  EXPECT_EQ(r.rc, 0) << r.transcript;
  // Tells whether the line after a step starts with the given note. It goes to the end of the
  // step's line, then 1 further to the next line and 12 more past the indentation. The first place
  // where the step's text occurs is used, so of the two releases by admin it is the refused one.
  auto after = [&](const std::string& step, const std::string& note) {
    const auto at = r.transcript.find(step);
    return at != std::string::npos &&
           r.transcript.compare(r.transcript.find('\n', at) + 1 + 12, note.size(), note) == 0;
  };
  EXPECT_TRUE(after("mutex acquire Global\\Lock --as user", "acquired\n")) << r.transcript;
  EXPECT_TRUE(after("mutex acquire Global\\Lock 2s --as admin", "timed out\n")) << r.transcript;
  EXPECT_TRUE(after("mutex release Global\\Lock --as admin", "error 288: ")) << r.transcript;
  EXPECT_TRUE(after("peer end --as user", "ended process ")) << r.transcript;
  EXPECT_NE(r.transcript.find("acquired (abandoned by its holder)\n"), std::string::npos)
      << r.transcript;
  EXPECT_TRUE(after("mutex create Global\\Lock --as system", "opened (it existed)\n"))
      << r.transcript;
}

TEST(ScenarioLanguage, RegistryFilesAndOwnersAsAnotherAccount) {
  Outcome r = RunScript(
      "profile default\n"
      "reg set HKLM\\SOFTWARE\\Varnel\\Quivel\\Settings LockTimer dword 1 --as user\n"
      "reg set HKLM\\SOFTWARE\\Wow6432Node\\Varnel\\Quivel\\Settings LockTimer dword 1 --as user\n"
      "expect reg HKLM\\SOFTWARE\\Wow6432Node\\Varnel\\Quivel\\Settings LockTimer 1\n"
      "reg delete HKLM\\SOFTWARE\\Wow6432Node\\Varnel\\Quivel\\Settings LockTimer --as user\n"
      "expect reg HKLM\\SOFTWARE\\Wow6432Node\\Varnel\\Quivel\\Settings LockTimer missing\n"
      "file write \"C:\\Program Files\\mine.txt\" x --as user\n"
      "expect file \"C:\\Program Files\\mine.txt\" missing\n"
      "file mkdir C:\\ProgramData\\Mine\\Deeper --as user\n"
      "file write C:\\ProgramData\\Mine\\Deeper\\a.txt hello --as user\n"
      "expect owner C:\\ProgramData\\Mine\\Deeper\\a.txt user\n"
      "expect owner C:\\ProgramData system\n"
      "expect owner HKLM\\SOFTWARE admin\n"
      "expect acl C:\\ProgramData\\Mine lacks (A;CI;0x00000116;;;BU)\n"
      "event create Global\\Mine --as user\n"
      "expect owner Global\\Mine user\n"
      "expect owner Mine user\n"
      "expect owner Global\\Mine admin\n");
  EXPECT_EQ(r.rc, 1) << r.transcript;
  // A refusal appears on the line under its step, indented by 12 spaces, so the pattern spans the
  // line end to tie the error to that step.
  EXPECT_NE(r.transcript.find("LockTimer dword 1 --as user\n            error 5: "),
            std::string::npos)
      << r.transcript;
  EXPECT_NE(r.transcript.find("mine.txt\" x --as user\n            error 5: "), std::string::npos)
      << r.transcript;
  EXPECT_NE(r.transcript.find("FAILED t.scn:18: the owner of Global\\Mine is user, not admin"),
            std::string::npos)
      << r.transcript;
  EXPECT_EQ(r.transcript.find("FAILED t.scn:1"), r.transcript.find("FAILED t.scn:18"))
      << "nothing before failed\n"
      << r.transcript;
  // The opposite case of "lacks": the list does contain the text, so the expectation must fail. A
  // fragment such as ";;;BU)" is enough, as the list is compared as text and not entry by entry.
  Outcome lacks = RunScript("expect acl C:\\ProgramData lacks ;;;BU)\n");
  EXPECT_EQ(lacks.rc, 1);
  EXPECT_NE(lacks.transcript.find("FAILED t.scn:1: the access list of C:\\ProgramData has ;;;BU)"),
            std::string::npos)
      << lacks.transcript;
}

// A program run to its end that waits for another to act would wait for ever: the run is ended
// and refused, and the same program started in the background is stopped as its users stop it.
TEST(ScenarioLanguage, ARunThatWaitsForWhatNothingBringsIsEndedAndRefused) {
  Outcome stuck = RunScript("profile default\nrun Kelvo StartByAutoUp\necho never\n");
  EXPECT_EQ(stuck.rc, 2);
  EXPECT_NE(stuck.transcript.find("t.scn:2: run: Kelvo waited for what nothing in the machine "
                                  "would bring, so its run was ended"),
            std::string::npos)
      << stuck.transcript;
  EXPECT_EQ(stuck.transcript.find("never"), std::string::npos) << stuck.transcript;

  // "start" goes on to the next line without waiting for the program to end, so the Stop that the
  // waiting program needs can be given. The clock must still be at 0 s afterwards.
  Outcome started = RunScript(
      "profile default\n"
      "start Kelvo StartByAutoUp\n"
      "run Kelvo Stop\n"
      "expect exit 0\n"
      "expect time 0s\n");
  EXPECT_EQ(started.rc, 0) << started.transcript;
}

TEST(ScenarioLanguage, AHandlerThatDoesNotReturnIsReportedAfterTheManagersLimit) {
  std::ostringstream out;
  int rc = 0;
  {
    // The service has to be installed and in the registry of this simulator's machine before the
    // script can start it, so RunScript above cannot be used. The scope ends the simulator before
    // its transcript is read.
    tools::Simulator sim(out);
    testsvc::Reset();
    testsvc::Install(sim.machine());
    testsvc::AddToRegistry(sim.machine(), "TestSvc");
    // Interrogate is answered at once, at 0 s. Control 140 enters a handler that does not return,
    // and the manager gives up after 30 s; the stop then waits behind that same handler for
    // another 30 s, which makes 60 s. The stop never takes effect, so the service still counts as
    // running.
    rc = sim.RunScript(
        "service start TestSvc\n"
        "service interrogate TestSvc\n"
        "expect time 0s\n"
        "service control 140 TestSvc\n"
        "expect time 30s\n"
        "service stop TestSvc\n"
        "expect time 60s\n"
        "expect service TestSvc running\n",
        "t.scn", ".");
  }
  const std::string transcript = out.str();
  EXPECT_EQ(rc, 0) << transcript;
  const std::string hung =
      "error 1053: The service did not respond to the start or control request in a timely "
      "fashion. (its handler had not returned after 30 s)";
  const auto first = transcript.find("service control 140 TestSvc\n            " + hung);
  EXPECT_NE(first, std::string::npos) << transcript;
  EXPECT_NE(transcript.find("service stop TestSvc\n            " + hung), std::string::npos)
      << "the stop waits behind the hung handler\n"
      << transcript;
}

// The lid-close scenario drawn as a timeline: its lanes change where the transcript says the
// machine changed, and the picture is SVG that a renderer takes.
TEST(Timeline, TheLidCloseScenarioIsDrawnWithTheTranscriptsChanges) {
  std::ifstream in(std::string(QUIVEL_SOURCE_DIR) + "/scenarios/quivel_lid_close.scn");
  std::ostringstream script;
  script << in.rdbuf();
  // A scenario that could not be opened would read as empty text, so this keeps a missing file
  // from passing for a script.
  ASSERT_FALSE(script.str().empty());
  std::ostringstream out;
  tools::Simulator sim(out);
  // Switched on before the script runs, because the checks below also ask for the values that
  // lanes have at time 0.
  sim.EnableTimeline();
  ASSERT_EQ(sim.RunScript(script.str(), "quivel_lid_close.scn",
                          std::string(QUIVEL_SOURCE_DIR) + "/scenarios"),
            0)
      << out.str();
  const tools::Timeline& t = *sim.timeline();
  const std::string transcript = out.str();

  // Each step's time stamp, by the step's text.
  auto stepTime = [&](const std::string& step) -> sim::Ticks {
    std::istringstream lines(transcript);
    std::string line;
    while (std::getline(lines, line)) {
      // A step's line is a bracketed time stamp of 12 characters and then the step's text.
      // Characters 1 to 9 hold the seconds; adding 0.5 after the change to milliseconds rounds to
      // the nearest one, so 0.300 gives 300 even if the product falls slightly short. The first
      // matching line is used.
      if (line.size() > 12 && line[0] == '[' && line.substr(12) == step)
        return static_cast<sim::Ticks>(std::stod(line.substr(1, 9)) * 1000.0 + 0.5) *
               sim::kTicksPerMs;
    }
    ADD_FAILURE() << "no step " << step;
    return -1;
  };
  // The first change of a lane to `value` after `after`.
  auto changedAt = [&](const std::string& lane, const std::string& value,
                       sim::Ticks after = -1) -> sim::Ticks {
    for (const auto& c : t.Changes()) {
      // Strictly later than `after`, so a change at that very time does not count; the default of
      // -1 lets one at time 0 match. Marks are points in time and not values of a lane, so they
      // are passed over.
      if (!c.mark && c.lane == lane && c.value == value && c.time > after) return c.time;
    }
    ADD_FAILURE() << "lane " << lane << " never shows " << value;
    // Different from the -1 of stepTime, so a missing lane and a missing step can never compare as
    // equal.
    return -2;
  };
  const sim::Ticks closed = stepTime("lid close");
  const sim::Ticks opened = stepTime("lid open");
  EXPECT_EQ(changedAt("lid", "closed"), closed);
  // The lid is open at the start as well, so the search must begin after the closing to find the
  // reopening; without `after`, the next line gets the starting value at 0.
  EXPECT_EQ(changedAt("lid", "open", closed), opened);
  EXPECT_EQ(changedAt("lid", "open"), 0);
  EXPECT_EQ(t.ValueAt("lid", opened), "open");
  EXPECT_EQ(changedAt("Quivel state", "active"), closed);
  EXPECT_EQ(changedAt("power request", "held"), closed);
  EXPECT_EQ(changedAt("audio Speakers", "muted"), closed);
  EXPECT_EQ(t.ValueAt("audio Headphones", opened), "muted");  // muted by the user throughout
  EXPECT_EQ(changedAt("service Varnel Quivel", "running"), 0);
  // The state ends when the low-power timer expires, an hour after the lid closed; the sleep
  // tool starts 300 ms later and the machine sleeps until the lid opens.
  EXPECT_EQ(changedAt("Quivel state", "inactive"), closed + sim::Seconds(3600));
  EXPECT_EQ(changedAt("audio Speakers", "unmuted", closed), closed + sim::Seconds(3600));
  // A step's stamp is the time at which it begins, so the end of this advance is 300 ms later.
  EXPECT_EQ(changedAt("machine", "suspended"), stepTime("advance 300ms") + sim::Ms(300));
  EXPECT_EQ(changedAt("machine", "awake"), 0);
  EXPECT_EQ(changedAt("machine", "awake", closed), opened);
  EXPECT_EQ(changedAt("event Global\\KelvoActivateQuivelEvent", "set"), closed);
  bool lockLogged = false;
  for (const auto& c : t.Changes()) {
    // Log lines are kept as marks, which changedAt skips, so they are searched for here. The flag
    // is needed because a loop that meets no such mark would check nothing.
    if (c.mark && c.lane == "log" && c.value == "Set lockevent") {
      EXPECT_EQ(c.time, closed + sim::Seconds(600));
      lockLogged = true;
    }
  }
  EXPECT_TRUE(lockLogged);

  // Every change is in the picture, and the picture renders.
  const std::string svg = t.Svg(sim.machine().Now());
  for (const auto& c : t.Changes()) {
    if (c.mark) continue;
    EXPECT_NE(svg.find("<title>" + c.lane + ": " + c.value + " from "), std::string::npos)
        << c.lane << " " << c.value;
  }
  const auto dir =
      std::filesystem::temp_directory_path() / ("quivel-timeline-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    // The inner scope closes the file, and so writes out its buffer, before the converter reads
    // it.
    std::ofstream file(dir / "lid.svg", std::ios::binary);
    file << svg;
  }
  const std::string command = "rsvg-convert -o '" + (dir / "lid.png").string() + "' '" +
                              (dir / "lid.svg").string() + "' 2>&1";
  // Stops here if the conversion fails, because the size of a picture that was not written cannot
  // be read.
  ASSERT_EQ(std::system(command.c_str()), 0) << "rsvg-convert (librsvg2-bin) must render it";
  EXPECT_GT(std::filesystem::file_size(dir / "lid.png"), 1000u);
  std::filesystem::remove_all(dir);
}

}  // namespace
