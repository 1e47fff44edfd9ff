// KelvoTool: a program of the simulator that calls the product's power-policy interface and
// brightness back ends the way the product's own components do, and prints what they answer,
// so that a scenario can watch them.
//
//   KelvoTool scheme write ID NAME DESCRIPTION [MEMBER=VALUE ...]   (ID -1: a new scheme)
//   KelvoTool scheme read ID
//   KelvoTool scheme id GUID | scheme guid ID | scheme active | scheme delete ID
//   KelvoTool brightness | brightness set LEVEL | brightness steps
//   KelvoTool turbo [enable | disable]
//   KelvoTool vendor
//
// Policy members: videoAc videoDc diskAc diskDc idleAc idleDc idleTimeoutAc idleTimeoutDc
// hibernateAc hibernateDc throttleAc throttleDc. Exit code 0 when the call succeeded, 1 when it
// failed, 2 for a bad command line.
#include "tools/kelvo_tool.h"

#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kelvo/intel_turbo_boost.h"
#include "kelvo/kelvo_brightness.h"
#include "kelvo/kelvo_ctrl.h"
#include "kelvo/kelvo_ext_dll_olpwr.h"
#include "kelvo/vendor_ext_dlls.h"
#include "powerscheme/kelvo_ext_dll.h"
#include "powerscheme/kelvo_scheme_registry.h"
#include "powersettings/changers.h"
#include "win/com.h"
#include "win/process.h"
#include "win/process_create.h"

namespace tools {

namespace {

using win::DWORD;

void Print(const std::string& text) {
  win::WriteStdout(text + "\n");
}

// Accepts decimal, 0x-hexadecimal and, because the base is 0, octal with a leading zero: "0x10"
// gives 16 and "010" gives 8. The whole text must be used up, so "12x" is refused, and so is an
// empty text. On failure `out` keeps its old value.
bool Number(const std::string& text, DWORD& out) {
  // "-1" has to be caught before the conversion. strtoull would turn it into the largest 64-bit
  // value, which the range test below refuses.
  if (text == "-1") {
    out = kNoSchemeId;
    return true;
  }
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  // The parse is done in 64 bits so that a value beyond 32 bits is seen and refused rather than
  // cut down by the cast.
  if (text.empty() || end == nullptr || *end != '\0' || v > 0xFFFFFFFFull) return false;
  out = static_cast<DWORD>(v);
  return true;
}

// The order here is the order in which PrintPolicy prints. A name added here also needs a branch
// in Get and in Set; Get would otherwise answer with the throttleDc value for it.
const char* const kMemberNames[] = {"videoAc",     "videoDc",     "diskAc",        "diskDc",
                                    "idleAc",      "idleDc",      "idleTimeoutAc", "idleTimeoutDc",
                                    "hibernateAc", "hibernateDc", "throttleAc",    "throttleDc"};

// Has no failure result: any name not tested for yields the throttleDc value. That works because
// PrintPolicy passes only names from kMemberNames. The hibernate timeouts come from the machine
// part of the policy, the rest from the user part.
DWORD Get(const win::POWER_POLICY& p, const std::string& name) {
  if (name == "videoAc") return p.user.VideoTimeoutAc;
  if (name == "videoDc") return p.user.VideoTimeoutDc;
  if (name == "diskAc") return p.user.SpindownTimeoutAc;
  if (name == "diskDc") return p.user.SpindownTimeoutDc;
  if (name == "idleAc") return static_cast<DWORD>(p.user.IdleAc.Action);
  if (name == "idleDc") return static_cast<DWORD>(p.user.IdleDc.Action);
  if (name == "idleTimeoutAc") return p.user.IdleTimeoutAc;
  if (name == "idleTimeoutDc") return p.user.IdleTimeoutDc;
  if (name == "hibernateAc") return p.mach.DozeS4TimeoutAc;
  if (name == "hibernateDc") return p.mach.DozeS4TimeoutDc;
  if (name == "throttleAc") return p.user.ThrottlePolicyAc;
  return p.user.ThrottlePolicyDc;
}

// The counterpart of Get for names typed by the user, so an unknown name is reported with false
// and leaves the policy as it was. The throttle members are bytes and keep the low eight bits of
// the value.
bool Set(win::POWER_POLICY& p, const std::string& name, DWORD v) {
  if (name == "videoAc")
    p.user.VideoTimeoutAc = v;
  else if (name == "videoDc")
    p.user.VideoTimeoutDc = v;
  else if (name == "diskAc")
    p.user.SpindownTimeoutAc = v;
  else if (name == "diskDc")
    p.user.SpindownTimeoutDc = v;
  else if (name == "idleAc")
    p.user.IdleAc.Action = static_cast<win::POWER_ACTION>(v);
  else if (name == "idleDc")
    p.user.IdleDc.Action = static_cast<win::POWER_ACTION>(v);
  else if (name == "idleTimeoutAc")
    p.user.IdleTimeoutAc = v;
  else if (name == "idleTimeoutDc")
    p.user.IdleTimeoutDc = v;
  else if (name == "hibernateAc")
    p.mach.DozeS4TimeoutAc = v;
  else if (name == "hibernateDc")
    p.mach.DozeS4TimeoutDc = v;
  else if (name == "throttleAc")
    p.user.ThrottlePolicyAc = static_cast<win::BYTE>(v);
  else if (name == "throttleDc")
    p.user.ThrottlePolicyDc = static_cast<win::BYTE>(v);
  else
    return false;
  return true;
}

// Prints all members on one line as name=value, the same form that "scheme write" takes, so
// printed pairs can be given back as arguments.
void PrintPolicy(const win::POWER_POLICY& policy) {
  std::string line;
  for (const char* name : kMemberNames) {
    line += std::string(line.empty() ? "" : " ") + name + "=" + std::to_string(Get(policy, name));
  }
  Print(line);
}

// Keeps the "no scheme" id from appearing as a large number in the output.
std::string IdText(DWORD id) {
  return id == kNoSchemeId ? std::string("none") : std::to_string(id);
}

// Handles the words after "scheme", with a[0] being "scheme" itself. The result is the exit code;
// returning 2 makes KelvoToolMain add the usage text. The interface calls answer nonzero for
// success, so each branch turns that round into 0 for success and 1 for failure.
DWORD Scheme(const std::vector<std::string>& a) {
  CKelvoExtDllPmpiForVista pmpi;
  const CPowerSchemeTable& table = CPowerSchemeTable::Instance();
  if (a.size() >= 4 && a[1] == "write") {
    DWORD id = 0;
    // The description is required as well: four words pass the outer test but end here with 2.
    if (!Number(a[2], id) || a.size() < 5) return 2;
    win::POWER_POLICY policy{};
    // An existing scheme is read first, so that the members given on the command line change only
    // themselves and the rest are written back as read. A new scheme starts from an all-zero
    // policy.
    if (id != kNoSchemeId) pmpi.ReadPwrScheme(id, &policy);
    // Members start at index 5, after the command, "write", the id, the name and the description.
    // All of them are parsed before anything is written, so one bad member leaves the stored
    // scheme untouched.
    for (std::size_t i = 5; i < a.size(); ++i) {
      const std::size_t eq = a[i].find('=');
      DWORD v = 0;
      // For "videoAc=300" `eq` is 7: Number gets "300" and Set gets "videoAc". The test for a
      // missing '=' must come first, because npos + 1 wraps to 0 and the whole word would be taken
      // as the value.
      if (eq == std::string::npos || !Number(a[i].substr(eq + 1), v) ||
          !Set(policy, a[i].substr(0, eq), v)) {
        Print(std::string("bad member ") + a[i]);
        return 2;
      }
    }
    const std::u16string name = win::Utf8ToUtf16(a[3]);
    const std::u16string description = win::Utf8ToUtf16(a[4]);
    // The id goes in by address and is printed after the call, so the line shows whatever id the
    // call leaves there, which matters when a new scheme is asked for.
    const DWORD ok = pmpi.WritePwrScheme(&id, name.c_str(), description.c_str(), &policy);
    Print(std::string("WritePwrScheme ") + std::to_string(ok) + ", scheme id " + IdText(id));
    return ok != 0 ? 0 : 1;
  }
  // Shared by the branches below. They parse the id inside their conditions, so a malformed number
  // fails the match and ends at the final return of 2.
  DWORD id = 0;
  if (a.size() == 3 && a[1] == "read" && Number(a[2], id)) {
    win::POWER_POLICY policy{};
    const DWORD ok = pmpi.ReadPwrScheme(id, &policy);
    // Left uninitialised; it is read below only when GetPwrSchemeName reported success.
    char16_t name[64];
    const bool named = pmpi.GetPwrSchemeName(id, name, 64) != 0;
    Print(std::string("ReadPwrScheme ") + std::to_string(ok) +
          (named ? std::string(", \"") + win::Utf16ToUtf8(name) + "\"" : std::string()));
    if (ok != 0) PrintPolicy(policy);
    return ok != 0 ? 0 : 1;
  }
  if (a.size() == 3 && a[1] == "guid" && Number(a[2], id)) {
    const CGuid guid = table.GuidFromId(id);
    Print(std::string("scheme id ") + IdText(id) + " is " +
          (guid == g_NoSchemeGuid ? std::string("no scheme") : guid.ToString()));
    // The text and the exit code rest on the same comparison, so a scenario can test for an
    // unknown id by the exit code alone.
    return guid == g_NoSchemeGuid ? 1 : 0;
  }
  if (a.size() == 3 && a[1] == "id") {
    CGuid guid;
    guid.FromString(a[2]);
    id = table.IdFromGuid(guid);
    // Prints the GUID as parsed, not the text that was typed, so the output has one spelling for
    // all ways of writing it.
    Print(guid.ToString() + " has scheme id " + IdText(id));
    return id == kNoSchemeId ? 1 : 0;
  }
  if (a.size() == 2 && a[1] == "active") {
    const DWORD ok = pmpi.GetActivePwrScheme(&id);
    Print(std::string("GetActivePwrScheme ") + std::to_string(ok) + ", scheme id " + IdText(id));
    return ok != 0 ? 0 : 1;
  }
  if (a.size() == 3 && a[1] == "delete" && Number(a[2], id)) {
    const DWORD ok = pmpi.DeletePwrScheme(id);
    Print(std::string("DeletePwrScheme ") + std::to_string(ok));
    return ok != 0 ? 0 : 1;
  }
  return 2;
}

// Finds the concrete class behind the interface by trying casts. The pointer form of dynamic_cast
// gives null on a mismatch instead of throwing, and the first match wins.
std::string BackEndName(CKelvoBrightness& backEnd) {
  if (dynamic_cast<CKelvoOSBrightness*>(&backEnd) != nullptr) return "power scheme";
  if (dynamic_cast<CKelvoSmapiBrightness*>(&backEnd) != nullptr) return "firmware";
  if (dynamic_cast<CKelvoWmiBrightness*>(&backEnd) != nullptr) return "WMI";
  return "other";
}

// "8 steps" is the fallback, not a tested type: a new changer class is reported under that name
// until it gets its own test here.
std::string ChangerName(CBrightnessChanger& changer) {
  if (dynamic_cast<C16StepsBrightnessChanger*>(&changer) != nullptr) return "16 steps";
  if (dynamic_cast<CWmiBrightnessChanger*>(&changer) != nullptr) return "WMI levels";
  return "8 steps";
}

DWORD Brightness(const std::vector<std::string>& a) {
  // The factory picks the back end, and it runs before the arguments are looked at, so even a
  // malformed brightness command creates one.
  auto backEnd = CreateBrightnessBackEnd();
  if (a.size() == 1) {
    DWORD level = 0;
    const DWORD ok = backEnd->GetLevel(&level);
    // The level is printed only when GetLevel succeeded; otherwise the line says "unknown" and the
    // exit code is 1, though the back end and its level count are still shown.
    Print(std::string("back end: ") + BackEndName(*backEnd) + ", " +
          std::to_string(backEnd->GetLevelCount()) + std::string(" levels, level ") +
          (ok != 0 ? std::to_string(level) : std::string("unknown")));
    return ok != 0 ? 0 : 1;
  }
  DWORD level = 0;
  if (a.size() == 3 && a[1] == "set" && Number(a[2], level)) {
    const DWORD ok = backEnd->SetLevel(level);
    Print(std::string("SetLevel ") + std::to_string(level) + ": " + std::to_string(ok));
    return ok != 0 ? 0 : 1;
  }
  if (a.size() == 2 && a[1] == "steps") {
    auto changer = CreateBrightnessChanger();
    CSettingItemArray<CIndexItem> items;
    changer->FillItems(items);
    std::string toPercent;
    // The number of steps comes from the filled item list, so the table fits whichever changer was
    // created.
    for (DWORD step = 0; step < items.GetCount(); ++step) {
      toPercent += std::string(step == 0 ? "" : " ") + std::to_string(step) + ":" +
                   std::to_string(changer->IndexToPercent(step));
    }
    std::string toStep;
    // The sample percentages include both ends, neighbouring values such as 39 and 40 that show
    // where rounding moves to another step, and 150, which shows the answer above the normal
    // range.
    for (DWORD percent : {0u, 25u, 39u, 40u, 55u, 89u, 95u, 99u, 100u, 150u}) {
      toStep += std::string(toStep.empty() ? "" : " ") + std::to_string(percent) +
                std::string("%:") + std::to_string(changer->PercentToIndex(percent));
    }
    Print(std::string("changer: ") + ChangerName(*changer));
    Print(std::string("step to percent: ") + toPercent);
    Print(std::string("percent to step: ") + toStep);
    return 0;
  }
  return 2;
}

const char* ArchitectureName(DWORD architecture) {
  switch (architecture) {
    case kTurboWestmereOrEarlier:
      return "Westmere or earlier";
    case kTurboSandyBridgeOrLater:
      return "Sandy Bridge or later";
    default:
      return "no turbo control";
  }
}

// The turbo object of this process's session, its answers, and the switch.
DWORD Turbo(const std::vector<std::string>& a) {
  // Declared first so that it is destroyed last: the turbo object goes first, then the control it
  // was created from, and COM is released after both.
  win::ScopedComInit com;
  CKelvoCtrl ctrl;
  auto turbo = CreateTurboBoost(ctrl);
  // The switch happens before the report, so the line printed below gives the state as queried
  // after the change. Without a second word the command only reports.
  if (a.size() == 2 && (a[1] == "enable" || a[1] == "disable")) {
    if (a[1] == "enable") {
      turbo->EnableTurbo();
    } else {
      turbo->DisableTurbo();
    }
  } else if (a.size() != 1) {
    return 2;
  }
  Print(std::string("turbo: ") + ArchitectureName(turbo->GetArchitecture()) + ", cpu " +
        (turbo->IsCpuTurboActive() ? "active" : "inactive") + " " +
        std::to_string(turbo->GetCpuTurboPercent()) + "% (now " +
        std::to_string(turbo->GetCurrentCpuPercent()) + "%), graphics " +
        (turbo->IsGfxTurboActive() ? "active" : "inactive") + " " +
        std::to_string(turbo->GetGfxTurboPercent()) + "% (now " +
        std::to_string(turbo->GetCurrentGfxPercent()) + "%)");
  return 0;
}

// What the Kelvo control finds of the vendor pieces.
DWORD Vendor() {
  // As in Turbo, COM is set up before the control and outlives the objects declared after it.
  win::ScopedComInit com;
  CKelvoCtrl ctrl;
  CKelvoExtDllGSV gsv;
  // The argument of GetPreference selects the power source: 1 is AC and 0 is battery.
  Print(std::string("processor performance library: mode ") + std::to_string(gsv.mode()) + ", AC " +
        std::to_string(gsv.GetPreference(1)) + ", battery " + std::to_string(gsv.GetPreference(0)));
  CKelvoExtDllOEMDsp display(0);
  Print(std::string("refresh rates: ") + std::to_string(display.refreshRates().hz60) + " " +
        std::to_string(display.refreshRates().hz50) + " " +
        std::to_string(display.refreshRates().hz40) + ", modes " +
        std::to_string(display.refreshModeCount()) + ", flags " +
        std::to_string(display.refreshModeFlags()));
  CKelvoLCDDrv lcd;
  Print(std::string("LCD driver: ") + std::to_string(lcd.supportedLevelCount()) + " levels");
  Print(std::string("thermal library: capable ") + std::to_string(GetAtmBinding().IsCapable()));
  Print(std::string("NVAPI: available ") + std::to_string(GetNvapiBinding().available()) +
        ", Optimus " + (CNVIDIAOptimus::IsOptimusActive() ? "active" : "inactive"));
  Print(std::string("Intel graphics: feature word ") +
        std::to_string(CIntelGraphicsPowerSettings::QueryIntelGraphicsFeature()) + ", " +
        (CIntelGraphicsPowerSettings::IsIntelGraphicsFeatureEnabled() ? "enabled" : "disabled"));
  // The capability is read without the control, but the stored state is looked up in the control's
  // install folder.
  Print(std::string("lid-close beep: capability ") + std::to_string(ReadLidBeepCapability()) +
        ", stored state " + std::to_string(ReadLidBeepIniState(ctrl.installFolder())));
  return 0;
}

}  // namespace

win::DWORD KelvoToolMain() {
  // The WMI brightness back end and the changers reach WMI through COM.
  win::ScopedComInit com(win::COINIT_MULTITHREADED);
  std::vector<std::string> args = win::CommandLineToArgs(win::GetCommandLine());
  // Drops the program's own name, so "KelvoTool scheme read 3" becomes {"scheme", "read", "3"} and
  // the handlers count from the command word. Erasing from an empty vector would be undefined,
  // hence the test.
  if (!args.empty()) args.erase(args.begin());
  // Starts as "bad command line", so an empty or unknown command reaches the usage text without a
  // branch of its own. At most one of the tests below can match.
  DWORD code = 2;
  if (!args.empty() && args[0] == "scheme") code = Scheme(args);
  if (!args.empty() && args[0] == "brightness") code = Brightness(args);
  if (!args.empty() && args[0] == "turbo") code = Turbo(args);
  if (args.size() == 1 && args[0] == "vendor") code = Vendor();
  // A bad policy member also ends here, so its own message is followed by the usage text.
  if (code == 2) {
    Print(
        "usage: KelvoTool scheme ... | KelvoTool brightness ... | KelvoTool turbo ... | "
        "KelvoTool vendor");
  }
  return code;
}

}  // namespace tools
