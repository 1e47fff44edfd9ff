// Scenario commands of the service manager, power, displays and UI areas.
#include <algorithm>
#include <cstdio>

#include "base/format.h"
#include "sim/com/wmi.h"
#include "sim/devices/audio.h"
#include "sim/files/filesystem.h"
#include "sim/kernel/faults.h"
#include "sim/modules/modules.h"
#include "sim/power/displays.h"
#include "sim/power/power.h"
#include "sim/registry/registry.h"
#include "sim/services/services.h"
#include "sim/substitutes/sensor.h"
#include "sim/substitutes/zentra_pm_driver.h"
#include "sim/ui/ui.h"
#include "sim/ui/windows.h"
#include "tools/simulator.h"
#include "win/error.h"

namespace tools {

namespace {

const char* StateName(DWORD state) {
  switch (state) {
    case win::SERVICE_STOPPED:
      return "stopped";
    case win::SERVICE_START_PENDING:
      return "start-pending";
    case win::SERVICE_STOP_PENDING:
      return "stop-pending";
    case win::SERVICE_RUNNING:
      return "running";
    case win::SERVICE_CONTINUE_PENDING:
      return "continue-pending";
    case win::SERVICE_PAUSE_PENDING:
      return "pause-pending";
    case win::SERVICE_PAUSED:
      return "paused";
    default:
      return "unknown";
  }
}

// The accepted words are whatever sim::AudioStateName prints for the four single states, so
// parsing and printing cannot drift apart. The output is written only on a match; CmdAudio relies
// on that when it passes the endpoint's own state field and wants its default kept.
bool ParseAudioState(const std::string& text, DWORD& out) {
  for (DWORD s : {win::DEVICE_STATE_ACTIVE, win::DEVICE_STATE_DISABLED,
                  win::DEVICE_STATE_NOTPRESENT, win::DEVICE_STATE_UNPLUGGED}) {
    if (text == sim::AudioStateName(s)) {
      out = s;
      return true;
    }
  }
  return false;
}

// Bit 0 is shown as enabled and bit 7 as active, the same two bits that the driver expectation in
// ExpectArea tests. A word of 0x81 reads as enabled 1, active 1, while 0x80 reads as enabled 0,
// active 1.
std::string DriverWordText(DWORD word) {
  return base::Hex(word, 0, base::HexCase::Lower) + " (enabled " + std::to_string(word & 1u) +
         ", active " + std::to_string((word >> 7) & 1u) + ")";
}

// The reasons of the held system-required power requests, as one line.
std::string HeldRequests(sim::Machine& m) {
  // An empty result means that no request is held, and the callers test for exactly that. The
  // quotes around each reason keep the two cases apart: one request with an empty reason still
  // gives a pair of quotes, not an empty line.
  std::string text;
  for (const auto& r : m.power().HeldRequestReasons(win::PowerRequestSystemRequired)) {
    text += (text.empty() ? "" : ", ") + ("\"" + r + "\"");
  }
  return text;
}

}  // namespace

bool Simulator::CmdAudio(Args a) {
  auto& audio = machine_->Area<sim::Audio>();
  // Adding is handled before the name lookup below, because a new endpoint has no entry to be
  // found yet.
  if (a.size() >= 3 && a[0] == "add") {
    sim::AudioEndpoint e;
    e.name = a[1];
    if (a[2] == "render" || a[2] == "speaker")
      e.flow = sim::AudioFlow::Render;
    else if (a[2] == "capture" || a[2] == "microphone")
      e.flow = sim::AudioFlow::Capture;
    else
      return Bad("audio add: the flow must be render or capture");
    // The words after the flow may come in any order; of several state words the last one wins.
    // Without one, the endpoint keeps the state that sim::AudioEndpoint starts with.
    for (std::size_t i = 3; i < a.size(); ++i) {
      if (a[i] == "muted")
        e.muted = true;
      else if (!ParseAudioState(a[i], e.state))
        return Bad("audio add: unknown word '" + a[i] + "'");
    }
    // Zero stands for no endpoint, both as the result of adding and as the result of FindByName
    // further down.
    if (audio.AddEndpoint(e) == 0) return Bad("audio add: cannot add '" + a[1] + "'");
    machine_->Settle();
    return true;
  }
  // The remaining verbs act on an existing endpoint, so its name is resolved once here. As a
  // result an unknown name is reported before an unknown verb is noticed.
  if (a.size() >= 2) {
    int id = audio.FindByName(a[1]);
    if (id == 0) return Bad("audio " + a[0] + ": no endpoint named '" + a[1] + "'");
    bool ok = false;
    DWORD state = 0;
    // The word count is tested with each verb, so a surplus word ends in the usage text instead of
    // being ignored. In the last case ParseAudioState also fills in the state, and an unknown
    // state word falls through to the usage text too.
    if (a.size() == 2 && a[0] == "remove")
      ok = audio.RemoveEndpoint(id);
    else if (a.size() == 2 && a[0] == "mute")
      ok = audio.SetMuted(id, true);
    else if (a.size() == 2 && a[0] == "unmute")
      ok = audio.SetMuted(id, false);
    else if (a.size() == 3 && a[0] == "state" && ParseAudioState(a[2], state))
      ok = audio.SetState(id, state);
    else
      return Bad(
          "usage: audio add NAME render|capture [STATE] [muted] | audio remove|mute|unmute NAME | "
          "audio state NAME STATE");
    // The wording was right and the endpoint exists at this point; what failed is the change
    // itself.
    if (!ok) return Bad("audio " + a[0] + ": refused for '" + a[1] + "'");
    machine_->Settle();
    return true;
  }
  return Bad(
      "usage: audio add NAME render|capture [STATE] [muted] | audio remove|mute|unmute NAME | "
      "audio state NAME STATE");
}

bool Simulator::CmdDisc(Args a) {
  if (a.size() != 2 || (a[0] != "insert" && a[0] != "eject"))
    return Bad("usage: disc insert|eject DRIVE");
  // The verb was checked above, so comparing it with "insert" is enough to tell loading from
  // ejecting.
  if (!machine_->Area<sim::Wmi>().SetMediaLoaded(a[1], a[0] == "insert"))
    return Bad("disc: no optical drive " + a[1]);
  machine_->Settle();
  return true;
}

bool Simulator::CmdSensor(Args a) {
  auto& sensor = machine_->Area<sim::Sensor>();
  if (a.size() == 2 && a[0] == "status") {
    unsigned long long v = 0;
    if (!ParseNumber(a[1], v))
      return Bad("sensor status: bad number '" + a[1] + "' (0 to 0xFFFFFFFF)");
    // The narrowing cast depends on ParseNumber having refused values above 32 bits, the range
    // that the message above states.
    sensor.SetStatus(static_cast<DWORD>(v));
    return true;
  }
  if (a.size() == 1 && a[0] == "install") {
    sensor.Install();
    return true;
  }
  if (a.size() == 1 && a[0] == "uninstall") {
    sensor.Uninstall();
    return true;
  }
  return Bad("usage: sensor status N | sensor install | sensor uninstall");
}

bool Simulator::CmdDriver(Args a) {
  auto& driver = machine_->Area<sim::ZentraPmDriver>();
  if (a.size() == 1 && (a[0] == "present" || a[0] == "absent")) {
    driver.SetPresent(a[0] == "present");
    return true;
  }
  if (a.size() == 2 && a[0] == "word") {
    unsigned long long v = 0;
    if (!ParseNumber(a[1], v))
      return Bad("driver word: bad number '" + a[1] + "' (0 to 0xFFFFFFFF)");
    // The word is replaced as a whole, not merged with the old one. To switch on bit 7 and keep
    // bit 0, a scenario has to give both, as in 0x81.
    driver.SetQuivelWord(static_cast<DWORD>(v));
    return true;
  }
  return Bad("usage: driver present|absent | driver word 0xWORD");
}

// The text is shown by the statuses dump and searched by the status expectation, so its labels,
// order and spacing are part of what scenarios are written against. Changing them can break an
// expectation although the service behaves the same.
std::string ReportText(const win::SERVICE_STATUS& s) {
  return std::string(StateName(s.dwCurrentState)) +
         " accepts=" + base::Hex(s.dwControlsAccepted, 0, base::HexCase::Lower) +
         " checkpoint=" + std::to_string(s.dwCheckPoint) +
         " waithint=" + std::to_string(s.dwWaitHint) + " exit=" + std::to_string(s.dwWin32ExitCode);
}

bool Simulator::CmdService(Args a) {
  auto& sm = machine_->services();
  // These two address the services as a whole and take no name. They yield a count, not an error
  // code, so they return before the error handling at the end of the method.
  if (a.size() == 1 && (a[0] == "preshutdown" || a[0] == "shutdown")) {
    int n = a[0] == "preshutdown" ? sm.PreShutdown() : sm.Shutdown();
    machine_->Settle();
    Note(std::to_string(n) + " service(s) notified");
    return true;
  }
  // Every branch below leaves a Win32 error code here, with 0 for success, so one piece of code at
  // the end can report them all.
  DWORD result = 0;
  // Controls a program sends wait for the handler, at most the manager's limit, as
  // ControlService does.
  if (a.size() == 2 && a[0] == "start") {
    result = sm.Start(a[1]);
  } else if (a.size() == 2 && a[0] == "stop") {
    result = sm.SendControlAndWait(a[1], win::SERVICE_CONTROL_STOP);
  } else if (a.size() == 2 && a[0] == "pause") {
    result = sm.SendControlAndWait(a[1], win::SERVICE_CONTROL_PAUSE);
  } else if (a.size() == 2 && a[0] == "continue") {
    result = sm.SendControlAndWait(a[1], win::SERVICE_CONTROL_CONTINUE);
  } else if (a.size() == 2 && a[0] == "interrogate") {
    result = sm.SendControlAndWait(a[1], win::SERVICE_CONTROL_INTERROGATE);
  } else if (a.size() == 3 && a[0] == "control") {
    unsigned long long code = 0;
    // A service control code fits in one byte; the limit of 255 also makes the cast below
    // lossless.
    if (!ParseNumber(a[1], code, 255)) return Bad("service control: bad code '" + a[1] + "'");
    const auto control = static_cast<DWORD>(code);
    // Codes up to interrogate (4) and the user-defined range from 128 to 255 take the waiting
    // call. Those from 5 to 127, which include the system's own notices, go through plain
    // SendControl. So 4 and 200 wait for the handler, while 13, a power event, does not use the
    // waiting call.
    result = (control >= 128 || control <= win::SERVICE_CONTROL_INTERROGATE)
                 ? sm.SendControlAndWait(a[2], control)
                 : sm.SendControl(a[2], control);
  } else if (a.size() == 2 && a[0] == "hold-stop") {
    // The two stop verbs for drivers send no control code. They still return an error code like
    // the other branches and are reported the same way.
    result = sm.HoldDriverStop(a[1], true);
  } else if (a.size() == 2 && a[0] == "finish-stop") {
    result = sm.FinishDriverStop(a[1]);
  } else {
    return Bad(
        "usage: service start|stop|pause|continue|interrogate|hold-stop|finish-stop NAME | "
        "service control CODE NAME | service preshutdown|shutdown");
  }
  machine_->Settle();
  // A timeout gets its own note because the bare error text does not say how long the manager
  // waited. The limit is converted from ticks to seconds for it.
  if (result == win::ERROR_SERVICE_REQUEST_TIMEOUT) {
    Note("error " + std::to_string(result) + ": " + win::SystemErrorText(result) +
         " (its handler had not returned after " +
         std::to_string(sim::ServiceManager::HandlerTimeLimit() / sim::kTicksPerSecond) + " s)");
  } else if (result != 0) {
    // An error from the service manager becomes a note and the command still returns true, as on
    // success. A scenario can therefore provoke a refusal on purpose and carry on; only wrong
    // wording goes through Bad.
    Note("error " + std::to_string(result) + ": " + win::SystemErrorText(result));
  }
  return true;
}

bool Simulator::CmdLid(Args a) {
  if (a.size() != 1 || (a[0] != "open" && a[0] != "close")) return Bad("usage: lid open|close");
  machine_->power().SetLid(a[0] == "open");
  machine_->Settle();
  return true;
}

bool Simulator::CmdMonitor(Args a) {
  // monitor attach NAME [physical N] | monitor remove NAME
  auto& displays = machine_->displays();
  // Exactly two or four words are accepted, so "physical" without its number ends in the usage
  // text.
  if (a.size() >= 2 && a[0] == "attach" &&
      (a.size() == 2 || (a.size() == 4 && a[2] == "physical"))) {
    sim::Monitor monitor;
    monitor.name = a[1];
    if (a.size() == 4) {
      unsigned long long n = 0;
      // ParseNumber is given just an upper limit, so zero has to be refused separately. When the
      // option is absent, the monitor keeps the default of sim::Monitor.
      if (!ParseNumber(a[3], n, 16) || n < 1)
        return Bad("monitor attach: physical must be 1 to 16");
      monitor.physical = static_cast<DWORD>(n);
    }
    if (displays.AttachMonitor(monitor) == 0)
      return Bad("monitor attach: cannot attach '" + a[1] + "'");
    machine_->Settle();
    return true;
  }
  if (a.size() == 2 && a[0] == "remove") {
    // Internal panels are skipped even when their name matches. The method returns right after the
    // removal, so the loop does not go on walking a list whose content has just changed.
    for (const auto& m : displays.Monitors()) {
      if (m.name == a[1] && !m.internal) {
        displays.RemoveMonitor(m.id);
        machine_->Settle();
        return true;
      }
    }
    return Bad("monitor remove: no external monitor named '" + a[1] + "'");
  }
  return Bad("usage: monitor attach NAME [physical N] | monitor remove NAME");
}

bool Simulator::CmdPower(Args a) {
  // The text itself is compared with the three values of ACLineStatus: 0 for offline, 1 for online
  // and 255 for unknown. That leaves nothing for the later stoi to fail on, and a spelling such as
  // "01" is refused.
  if (a.size() != 1 || (a[0] != "0" && a[0] != "1" && a[0] != "255"))
    return Bad("usage: ac 0|1|255");
  machine_->power().SetAcLine(static_cast<win::BYTE>(std::stoi(a[0])));
  machine_->Settle();
  return true;
}

bool Simulator::CmdBattery(Args a) {
  unsigned long long v = 0;
  // The limit of 255 alone would let 101 to 254 through, so the last condition closes that gap:
  // 100 and 255 pass, 180 does not.
  if (a.size() != 1 || !ParseNumber(a[0], v, 255) || (v > 100 && v != 255)) {
    return Bad("usage: battery PERCENT (0-100, or 255 for unknown)");
  }
  machine_->power().SetBatteryPercent(static_cast<win::BYTE>(v));
  machine_->Settle();
  return true;
}

bool Simulator::CmdSuspend(Args a) {
  if (!a.empty()) return Bad("usage: suspend");
  machine_->power().Suspend();
  machine_->Settle();
  return true;
}

// The wake kind and the flag may come in either order, each at most once. With no words the
// machine resumes as if woken by the user.
bool Simulator::CmdResume(Args a) {
  bool noticeOnly = false;
  sim::Power::Wake wake = sim::Power::Wake::User;
  std::size_t words = 0;
  for (const std::string& word : a) {
    if (word == "--notice-only" && !noticeOnly) {
      noticeOnly = true;
    } else if ((word == "user" || word == "unattended") && words++ == 0) {
      wake = word == "user" ? sim::Power::Wake::User : sim::Power::Wake::Unattended;
    } else {
      return Bad("usage: resume [user|unattended] [--notice-only]");
    }
  }
  // With the flag, the notices are sent in place of the call to Resume, not in addition to it.
  // Both calls receive the same wake kind.
  if (noticeOnly) {
    machine_->power().SendResumeNotices(wake);
  } else {
    machine_->power().Resume(wake);
  }
  machine_->Settle();
  return true;
}

bool Simulator::CmdOs(Args a) {
  // Two decimal numbers of at most 32 bits each, nothing else.
  const auto dot = a.empty() ? std::string::npos : a[0].find('.');
  unsigned long long major = 0, minor = 0;
  // The order of these tests matters. An empty list must be caught before its first word is read,
  // and a missing dot before the text is split: npos plus one wraps to 0, so "10" would otherwise
  // be taken as both major and minor. The character filter keeps out signs and the 0x form.
  if (a.empty() || a.size() > 2 || dot == std::string::npos ||
      a[0].find_first_not_of("0123456789.") != std::string::npos ||
      !ParseNumber(a[0].substr(0, dot), major) || !ParseNumber(a[0].substr(dot + 1), minor)) {
    return Bad("usage: os MAJOR.MINOR [workstation|server] (decimal numbers up to 4294967295)");
  }
  machine_->os.major = static_cast<DWORD>(major);
  machine_->os.minor = static_cast<DWORD>(minor);
  // Without a second word the product type stays as it was.
  if (a.size() == 2) {
    if (a[1] == "workstation")
      machine_->os.productType = win::VER_NT_WORKSTATION;
    else if (a[1] == "server")
      machine_->os.productType = win::VER_NT_SERVER;
    else
      return Bad("os: product type must be workstation or server");
  }
  return true;
}

// The result tells whether the expectation was recognised here, not whether it held: a mismatch is
// reported through Fail and still returns true. False means that no form below fits, which
// includes a known word with the wrong number of words after it. The caller must pass at least one
// word, since the first is read unchecked.
bool Simulator::ExpectArea(Args a) {
  const std::string& what = a[0];
  if (what == "service" && a.size() == 3) {
    auto info = machine_->services().Find(a[1]);
    // Absence satisfies just the word "missing". For a service that exists, "missing" fails in the
    // comparison below, because StateName has no such word.
    if (!info) {
      if (a[2] == "missing") return true;
      Fail("no service " + a[1]);
      return true;
    }
    // The deletion mark is considered only when the scenario asks for it. A service that is
    // running and marked for deletion therefore meets both "running" and "marked-for-delete".
    std::string state = info->markedForDelete && a[2] == "marked-for-delete"
                            ? a[2]
                            : StateName(info->status.dwCurrentState);
    if (state != a[2]) Fail("service " + a[1] + " is " + state + ", not " + a[2]);
    return true;
  }
  if (what == "status" && a.size() == 3) {
    // A status report of the service, as "running accepts=0x147 checkpoint=0 waithint=0 exit=0".
    for (const auto& report : ReportsSinceMark(a[1])) {
      // The expected text may be any part of a report, so a scenario can name just the fields it
      // cares about, such as "stopped" or "checkpoint=0 waithint=0". One matching report since the
      // mark is enough.
      if (ReportText(report.status).find(a[2]) != std::string::npos) return true;
    }
    Fail("service " + a[1] + " never reported " + a[2]);
    return true;
  }
  if (what == "lid" && a.size() == 2) {
    bool open = machine_->power().LidOpen();
    if ((a[1] == "open") != open) Fail(std::string("the lid is ") + (open ? "open" : "closed"));
    return true;
  }
  if (what == "monitors" && a.size() == 2) {
    std::size_t n = machine_->displays().PresentMonitors().size();
    // The count is compared as text, so it must be written plainly: 2 matches, 02 does not.
    if (std::to_string(n) != a[1]) Fail(std::to_string(n) + " monitors are present, not " + a[1]);
    return true;
  }
  if (what == "event" && a.size() == 3) {
    // expect event NAME signaled|reset|missing|pulsed|set
    std::string name = a[1].find('\\') == std::string::npos ? "Global\\" + a[1] : a[1];
    // These two words ask about history, not about the present state. A pulse leaves the event
    // reset again, so looking at its state afterwards could not reveal it.
    if (a[2] == "pulsed" || a[2] == "set") {
      std::string action = a[2] == "pulsed" ? "pulse" : "set";
      // The search works on a copy of the mark, so mark_ keeps its place and later expectations
      // can search the same stretch again.
      std::uint64_t cursor = mark_.events;
      for (const auto& change : machine_->NamedEventChangesSince(cursor)) {
        if (change.name == name && change.action == action) return true;
      }
      Fail("event " + name + " was never " + a[2]);
      return true;
    }
    auto state = machine_->NamedEventSignaled(name);
    // The lookup has three outcomes: no value for an event that does not exist, otherwise a flag
    // for its state.
    std::string shown = !state ? "missing" : *state ? "signaled" : "reset";
    // An unknown word is sorted out before the comparison, otherwise a misspelt state would be
    // reported as a mismatch of the event.
    if (a[2] != "signaled" && a[2] != "reset" && a[2] != "missing") {
      Bad("expect event: the state must be signaled, reset, missing, pulsed or set");
      return true;
    }
    if (shown != a[2]) Fail("event " + name + " is " + shown + ", not " + a[2]);
    return true;
  }
  if (what == "audio" && a.size() == 3) {
    auto& audio = machine_->Area<sim::Audio>();
    // An unknown name gives id 0, and the code counts on Find returning nothing for it, so one
    // test covers the lookup by name and by id.
    auto e = audio.Find(audio.FindByName(a[1]));
    if (!e) {
      Fail("no audio endpoint " + a[1]);
      return true;
    }
    std::string shown = e->muted ? "muted" : "unmuted";
    if (shown != a[2]) Fail("audio endpoint " + a[1] + " is " + shown + ", not " + a[2]);
    return true;
  }
  if (what == "driver" && a.size() == 2) {
    DWORD word = machine_->Area<sim::ZentraPmDriver>().QuivelWord();
    bool active = (word >> 7) & 1u, enabled = word & 1u;
    // An unknown word yields false here, but the check that follows reports it as bad wording
    // before that result is used.
    bool ok = a[1] == "active"     ? active
              : a[1] == "inactive" ? !active
              : a[1] == "enabled"  ? enabled
              : a[1] == "disabled" ? !enabled
                                   : false;
    if (a[1] != "active" && a[1] != "inactive" && a[1] != "enabled" && a[1] != "disabled") {
      Bad("expect driver: active, inactive, enabled or disabled");
      return true;
    }
    if (!ok) Fail("the driver's Quivel word is " + DriverWordText(word));
    return true;
  }
  if (what == "request" && a.size() == 2 && (a[1] == "held" || a[1] == "none")) {
    std::string held = HeldRequests(*machine_);
    // Both sides are equal exactly when the expectation is broken: "held" with an empty list gives
    // true and true, "none" with a held request gives false and false.
    if ((a[1] == "held") == held.empty())
      Fail(held.empty() ? "no system-required request is held" : "held: " + held);
    return true;
  }
  if (what == "suspended" && a.size() == 2 && (a[1] == "yes" || a[1] == "no")) {
    bool s = machine_->power().Suspended();
    if (s != (a[1] == "yes")) Fail(std::string("the machine is ") + (s ? "suspended" : "awake"));
    return true;
  }
  if (what == "messagebox" && a.size() == 2) {
    // As with events, a copy of the mark is used so the boxes stay available to later
    // expectations. A match in either the text or the caption counts.
    std::uint64_t cursor = mark_.messageBoxes;
    for (const auto& box : machine_->ui().MessageBoxesSince(cursor)) {
      if (box.text.find(a[1]) != std::string::npos || box.caption.find(a[1]) != std::string::npos)
        return true;
    }
    Fail("no message box showed " + a[1]);
    return true;
  }
  return false;
}

// Returns false when the words name no dump of this area, and true once a note was written. Empty
// results get a text in brackets, so the output shows that the dump ran and found nothing.
bool Simulator::DumpArea(Args a) {
  if (a.size() == 1 && a[0] == "services") {
    std::string text = machine_->services().Dump();
    Note(text.empty() ? "(no services)" : text);
    return true;
  }
  if (a.size() == 2 && a[0] == "statuses") {
    std::string text;
    for (const auto& r : machine_->services().Reports(a[1])) {
      char stamp[32];
      // The time is first cut down to whole milliseconds and then shown as seconds with three
      // decimals, so 1234 ms appears as 1.234, padded to nine characters to line the reports up.
      std::snprintf(stamp, sizeof stamp, "%9.3f ",
                    static_cast<double>(r.time / sim::kTicksPerMs) / 1000.0);
      text += stamp + ReportText(r.status) + "\n";
    }
    Note(text.empty() ? "(no status reports)" : text);
    return true;
  }
  if (a.size() == 1 && a[0] == "power") {
    Note(machine_->power().Dump());
    return true;
  }
  if (a.size() == 1 && a[0] == "audio") {
    Note(machine_->Area<sim::Audio>().Dump());
    return true;
  }
  if (a.size() == 1 && a[0] == "driver") {
    Note(machine_->Area<sim::ZentraPmDriver>().Dump());
    return true;
  }
  if (a.size() == 1 && a[0] == "requests") {
    std::string held = HeldRequests(*machine_);
    Note(held.empty() ? "(no system-required request)" : "system required: " + held);
    return true;
  }
  if (a.size() == 1 && a[0] == "wmi") {
    Note(machine_->Area<sim::Wmi>().Dump());
    return true;
  }
  if (a.size() == 1 && a[0] == "displays") {
    Note(machine_->displays().Dump());
    return true;
  }
  if (a.size() == 1 && a[0] == "faults") {
    // Every fault the machine has fired and still keeps, once each with how many times.
    std::uint64_t cursor = 0;
    const auto fired = machine_->faults().FiredSince(cursor);
    std::string text;
    for (const auto& line : sim::FiredSummary(fired)) text += line + "\n";
    Note(text.empty() ? "(no fault fired)" : text);
    return true;
  }
  return false;
}

// Writes one note for each thing that changed since the previous call. The members ending in Seen_
// are the reading positions, and the other members hold the last known value to compare with. The
// machine is settled first so that the notes describe a state at rest.
void Simulator::ReportChanges() {
  machine_->Settle();
  for (const auto& launch : machine_->LaunchesSince(launchesSeen_))
    Note("started: " + launch.second);
  std::map<DWORD, std::size_t> stillListed;
  for (const auto& p : machine_->Processes()) {
    // A process met for the first time gets position 0 from the map, so its output is shown from
    // the beginning.
    std::size_t seen = stdoutSeen_[p->id];
    std::string fresh = p->StdoutSince(seen);
    seen += fresh.size();
    // The position is stored even when there was nothing new to print; a process left out of this
    // map would lose its place at the swap and have its output repeated.
    stillListed[p->id] = seen;
    if (!fresh.empty()) {
      std::size_t pos = 0;
      // Output is split into one note per line. A last piece without a newline is noted at once,
      // and its position already counts as read, so the rest of that line appears later as a note
      // of its own. A final newline adds no empty note.
      while (pos < fresh.size()) {
        auto nl = fresh.find('\n', pos);
        std::string line =
            fresh.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::string note = "[";
        note += std::to_string(p->id);
        note += "] | ";
        note += line;
        Note(note);
        if (nl == std::string::npos) break;
        pos = nl + 1;
      }
    }
  }
  stdoutSeen_.swap(stillListed);  // forgotten processes leave no cursor behind
  for (const auto& change : machine_->NamedEventChangesSince(eventsSeen_)) {
    const char* verb = change.action == "set"     ? "set"
                       : change.action == "reset" ? "reset"
                                                  : "pulsed";
    Note("event " + change.name + " " + verb + " by process " + std::to_string(change.processId));
  }
  for (const auto& mute : machine_->Area<sim::Audio>().MuteChangesSince(mutesSeen_)) {
    Note("audio " + mute.name + (mute.muted ? " muted" : " unmuted"));
  }
  DWORD word = machine_->Area<sim::ZentraPmDriver>().QuivelWord();
  if (word != driverWord_) {
    // The first call merely records the word, because there is no earlier value it could have
    // changed from.
    if (driverWordKnown_) Note("driver Quivel word " + DriverWordText(word));
    driverWord_ = word;
  }
  driverWordKnown_ = true;
  std::string held = HeldRequests(*machine_);
  // The whole text is compared, so a change from one holder to another is noted too, not just the
  // step between held and released.
  if (held != heldRequests_) {
    Note(held.empty() ? "power request released" : "power request held: " + held);
    heldRequests_ = held;
  }
  bool suspended = machine_->power().Suspended();
  if (suspended != suspended_) {
    Note(!suspended                       ? "machine resumed"
         : machine_->power().Hibernated() ? "machine hibernated"
                                          : "machine suspended");
    suspended_ = suspended;
  }
  for (const auto& call : machine_->modules().CallsSince(callsSeen_)) {
    std::string args;
    for (const auto& arg : call.arguments) args += (args.empty() ? "" : ", ") + ("\"" + arg + "\"");
    Note("call " + call.library + "!" + call.function + "(" + args + ")");
  }
  for (const auto& box : machine_->ui().MessageBoxesSince(messageBoxesSeen_)) {
    Note("message box \"" + box.caption + "\": " + box.text);
  }
  for (const auto& posted : machine_->Area<sim::Windows>().PostedSince(windowMessagesSeen_)) {
    Note("window " + sim::Windows::Describe(posted));
  }
  // The service list is read again only when a service's state or its registry key changed.
  auto states = machine_->services().RunStates();
  std::uint64_t servicesVersion = machine_->registry().Version(std::string(sim::kServicesKey));
  if (!servicesKnown_ || states != serviceRunStates_ || servicesVersion != servicesVersion_) {
    servicesKnown_ = true;
    serviceRunStates_ = std::move(states);
    servicesVersion_ = servicesVersion;
    for (const auto& info : machine_->services().List()) {
      DWORD state = info.status.dwCurrentState;
      auto it = serviceStates_.find(info.name);
      if (it == serviceStates_.end() || it->second != state) {
        // A service seen for the first time while stopped is recorded without a note. Its later
        // start is still noted, because the stored state then differs. One first seen in any other
        // state is noted right away.
        if (it != serviceStates_.end() || state != win::SERVICE_STOPPED) {
          Note("service " + info.name + ": " + StateName(state));
        }
        serviceStates_[info.name] = state;
      }
    }
  }
  if (timeline_) SampleTimeline();
}

// A second call keeps the existing timeline and what it has recorded.
void Simulator::EnableTimeline() {
  if (!timeline_) timeline_ = std::make_unique<Timeline>();
}

// Requires that EnableTimeline has created the timeline. The positions in timelineSeen_ are
// separate from those of ReportChanges, so both can go through the same records without taking
// them from each other.
void Simulator::SampleTimeline() {
  Timeline& t = *timeline_;
  const sim::Ticks now = machine_->Now();
  auto& power = machine_->power();
  t.Set("lid", now, power.LidOpen() ? "open" : "closed");
  const auto status = power.SystemPowerStatus();
  t.Set("power source", now,
        status.ACLineStatus == 1   ? "mains"
        : status.ACLineStatus == 0 ? "battery"
                                   : "unknown");
  t.Set("battery", now,
        status.BatteryLifePercent == 255 ? "unknown"
                                         : std::to_string(status.BatteryLifePercent) + " %");
  t.Set("monitors", now, std::to_string(machine_->displays().PresentMonitors().size()));
  for (const auto& info : machine_->services().List()) {
    // Service names do not depend on case, so the lower-case name is the key. The reference lets
    // the call below work on the stored position itself, and each report is entered at its own
    // time instead of the time of sampling.
    std::uint64_t& seen = timelineSeen_.reports[sim::Lower(info.name)];
    for (const auto& report : machine_->services().ReportsSince(info.name, seen)) {
      t.Set("service " + info.name, report.time, StateName(report.status.dwCurrentState));
    }
  }
  // The Quivel state and the log marks come from the service log, each at its own time stamp.
  const std::string logPath = FindLogFile();
  const std::string log =
      logPath.empty() ? std::string() : machine_->files().ReadFile(logPath).value_or(std::string());
  // A log that is shorter than the part already read must have been replaced or emptied, so
  // reading starts over. With 500 bytes read and 120 present, all 120 are taken as new.
  if (log.size() < timelineSeen_.logSize) timelineSeen_.logSize = 0;
  std::size_t pos = timelineSeen_.logSize;
  while (pos < log.size()) {
    const auto nl = log.find('\n', pos);
    if (nl == std::string::npos) break;  // a line still being written
    std::string line = log.substr(pos, nl - pos);
    pos = nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    sim::Ticks when = now;
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0, ms = 0;
    // All seven fields must be read and lie in a plausible range; otherwise the line is kept and
    // entered at the current time.
    if (std::sscanf(line.c_str(), "%4d/%2d/%2d %2d:%2d:%2d.%3d", &y, &mo, &d, &h, &mi, &sec, &ms) ==
            7 &&
        mo >= 1 && mo <= 12 && d >= 1 && d <= 31 && h >= 0 && mi >= 0 && sec >= 0 && ms >= 0) {
      const std::int64_t seconds =
          sim::UnixSeconds(y, static_cast<unsigned>(mo), static_cast<unsigned>(d),
                           static_cast<unsigned>(h), static_cast<unsigned>(mi),
                           static_cast<unsigned>(sec)) -
          machine_->Epoch();
      // The stamp is turned into ticks since the machine's epoch: 12 seconds and 250 ms after it
      // gives 12 seconds' worth of ticks plus 250 ms' worth. The clamp keeps a line stamped before
      // the epoch at 0 and one stamped in the future at the present.
      when = std::clamp<sim::Ticks>(seconds * sim::kTicksPerSecond + ms * sim::kTicksPerMs, 0, now);
    }
    // The first colon followed by a space ends the prefix. The colons inside the time stamp have
    // no space after them and so do not match.
    const auto text = line.find(": ");
    const std::string body = text == std::string::npos ? line : line.substr(text + 2);
    t.Mark("log", when, body);
    // Searching backwards from position 0 can match only at the start, so a line that merely
    // mentions the call further on does not change the state.
    if (body.rfind("Start Quivel(", 0) == 0) t.Set("Quivel state", when, "active");
    if (body.rfind("Stop Quivel(", 0) == 0) t.Set("Quivel state", when, "inactive");
  }
  // This is the start of an unfinished line, if there is one, so the next sample reads that line
  // whole.
  timelineSeen_.logSize = pos;
  for (const auto& m : machine_->Area<sim::Audio>().MuteChangesSince(timelineSeen_.mutes)) {
    t.Set("audio " + m.name, m.time, m.muted ? "muted" : "unmuted");
  }
  // Changes made from the control side leave no record: the state at the step's end shows them.
  for (const auto& e : machine_->Area<sim::Audio>().Endpoints())
    t.Set("audio " + e.name, now, e.muted ? "muted" : "unmuted");
  t.Set("power request", now, HeldRequests(*machine_).empty() ? "none" : "held");
  for (const auto& c : machine_->NamedEventChangesSince(timelineSeen_.events)) {
    // A pulse has no duration and becomes a mark, while set and reset are states that last until
    // the next change.
    if (c.action == "pulse") {
      t.Mark("event " + c.name, c.time, "pulsed by process " + std::to_string(c.processId));
    } else {
      t.Set("event " + c.name, c.time, c.action);
    }
  }
  t.Set("machine", now, power.Suspended() ? "suspended" : "awake");
  for (const auto& launch : machine_->LaunchesSince(timelineSeen_.launches)) {
    t.Mark("launches", now, launch.second);
  }
}

}  // namespace tools
