// The primary display's modes: what the profile offers, the mode in use and the stored one, and
// the display-settings functions of the win/ layer.
#include <algorithm>
#include <cstdlib>

#include "sim/kernel/faults.h"
#include "sim/kernel/machine.h"
#include "sim/power/displays.h"
#include "sim/profiles/ini.h"
#include "win/error.h"

namespace sim {

using win::DWORD;
using win::LONG;

namespace {

// Keeps the modes the primary display offers, the mode in use and the stored mode, and answers the
// display-settings calls from them. ParseModes reads and checks the profile's text without
// touching the object, and its caller commits the result. While no list has been set, ModesLocked
// supplies a single mode derived from the monitors, and the other methods work from that. The mode
// members are read and written under mu_, which callers of the methods ending in Locked must
// already hold.
constexpr DWORD kMaxSide = 16384;
constexpr DWORD kMaxHertz = 1000;
constexpr std::size_t kMaxModes = 256;
// The fields EnumSettings fills in, reported through dmFields so that the caller knows which ones
// count.
constexpr DWORD kModeFields =
    win::DM_BITSPERPEL | win::DM_PELSWIDTH | win::DM_PELSHEIGHT | win::DM_DISPLAYFREQUENCY;

// A decimal number of `text` from `pos`, moving `pos` past it; nullopt without digits or when
// it exceeds `max`.
std::optional<DWORD> Number(std::string_view text, std::size_t& pos, DWORD max) {
  const std::size_t start = pos;
  unsigned long long value = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    value = value * 10 + static_cast<unsigned>(text[pos] - '0');
    // Checking after each digit keeps `value` small, so a long run of digits cannot overflow it.
    // With a maximum of 16384, "99999" passes 9999 and stops at the fifth digit.
    if (value > max) return std::nullopt;
    ++pos;
  }
  if (pos == start) return std::nullopt;
  return static_cast<DWORD>(value);
}

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool ValidBits(DWORD bits) {
  return bits == 8 || bits == 16 || bits == 24 || bits == 32;
}

// Whether the caller names the primary display: null, or its device name.
bool PrimaryDevice(const char* deviceName) {
  return deviceName == nullptr || IEquals(deviceName, "\\\\.\\DISPLAY1");
}

}  // namespace

// Writes the depth even where the profile left it out; ParseDisplayMode reads the result back to
// the same mode.
std::string FormatDisplayMode(const DisplayMode& mode) {
  return std::to_string(mode.width) + "x" + std::to_string(mode.height) + "x" +
         std::to_string(mode.bitsPerPel) + "@" + std::to_string(mode.frequency);
}

// Reads WIDTHxHEIGHT[xBITS]@HERTZ from left to right, with `pos` carried from one Number call to
// the next. "1920x1080@60" yields 1920 and 1080, finds '@' where a depth could start, and takes
// 60; bitsPerPel then keeps the default of DisplayMode.
std::optional<DisplayMode> ParseDisplayMode(std::string_view text) {
  text = Trimmed(text);
  DisplayMode mode;
  std::size_t pos = 0;
  auto width = Number(text, pos, kMaxSide);
  if (!width || pos >= text.size() || (text[pos] != 'x' && text[pos] != 'X')) return std::nullopt;
  ++pos;
  auto height = Number(text, pos, kMaxSide);
  if (!height) return std::nullopt;
  if (pos < text.size() && (text[pos] == 'x' || text[pos] == 'X')) {
    ++pos;
    auto bits = Number(text, pos, 64);
    if (!bits || !ValidBits(*bits)) return std::nullopt;
    mode.bitsPerPel = *bits;
  }
  if (pos >= text.size() || text[pos] != '@') return std::nullopt;
  ++pos;
  auto hertz = Number(text, pos, kMaxHertz);
  // The number must end the text, so "1920x1080@60Hz" is refused. Number accepts zero, so zero
  // sizes and rates are turned away here.
  if (!hertz || pos != text.size() || *width == 0 || *height == 0 || *hertz == 0) {
    return std::nullopt;
  }
  mode.width = *width;
  mode.height = *height;
  mode.frequency = *hertz;
  return mode;
}

// Takes the size of the internal monitor if one is attached, whether or not the lid is open, else
// that of the first monitor, else 1920x1080. Depth and rate keep the defaults of DisplayMode.
DisplayMode Displays::DefaultModeLocked() const {
  DisplayMode mode;
  const Monitor* first = monitors_.empty() ? nullptr : &monitors_.front();
  for (const auto& m : monitors_) {
    if (m.internal) first = &m;
  }
  mode.width = first != nullptr ? first->width : 1920;
  mode.height = first != nullptr ? first->height : 1080;
  return mode;
}

// The result has at least one element, which callers rely on when they take front() unchecked. The
// derived mode is not stored here, so it follows changes to the monitors until modes_ is filled.
std::vector<DisplayMode> Displays::ModesLocked() const {
  if (!modes_.empty()) return modes_;
  return {DefaultModeLocked()};
}

std::vector<DisplayMode> Displays::Modes() const {
  std::lock_guard lock(mu_);
  return ModesLocked();
}

DisplayMode Displays::CurrentMode() const {
  std::lock_guard lock(mu_);
  return currentMode_.value_or(ModesLocked().front());
}

DisplayMode Displays::RegistryMode() const {
  std::lock_guard lock(mu_);
  return registryMode_.value_or(ModesLocked().front());
}

// Every check comes before the first member is written, so a refused list leaves the modes as they
// were.
bool Displays::SetModes(std::vector<DisplayMode> modes, const DisplayMode& current) {
  if (modes.empty() || modes.size() > kMaxModes) return false;
  for (std::size_t i = 0; i < modes.size(); ++i) {
    // Searches only the elements before `i`; a hit there means that modes[i] is a repeat.
    if (std::find(modes.begin(), modes.begin() + static_cast<std::ptrdiff_t>(i), modes[i]) !=
        modes.begin() + static_cast<std::ptrdiff_t>(i)) {
      return false;
    }
  }
  if (std::find(modes.begin(), modes.end(), current) == modes.end()) return false;
  std::lock_guard lock(mu_);
  modes_ = std::move(modes);
  currentMode_ = current;
  registryMode_ = current;
  return true;
}

// Returns true with `modes` empty when the profile says nothing about modes, and `start` is then
// left untouched. A `mode` without `modes` is an error, because there is no list to check it
// against.
bool Displays::ParseModes(const Ini& ini, std::vector<DisplayMode>& modes, DisplayMode& start,
                          std::string& error) {
  modes.clear();
  const IniSection* section = ini.Find("display");
  if (section == nullptr) return true;
  const IniEntry* list = section->Find("modes");
  const IniEntry* current = section->Find("mode");
  if (list == nullptr && current == nullptr) return true;
  if (list == nullptr) {
    error = IniError(ini, current->line, "mode needs the display's modes (modes = ...)");
    return false;
  }
  std::string_view rest = list->value;
  // Takes one item per round. Without a further comma substr yields the rest and the loop ends
  // after it. An empty item does not parse, so a trailing comma, as in "800x600@60,", is an error.
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    auto mode = ParseDisplayMode(item);
    if (!mode) {
      error = IniError(ini, list->line,
                       "bad mode '" + std::string(Trimmed(item)) +
                           "' in modes (expected WIDTHxHEIGHT[xBITS]@HERTZ, such as 1920x1080@60)");
      return false;
    }
    if (std::find(modes.begin(), modes.end(), *mode) != modes.end()) {
      error = IniError(ini, list->line, "modes repeats " + FormatDisplayMode(*mode));
      return false;
    }
    modes.push_back(*mode);
    // Tested after the push, so 256 modes pass and the next one fails.
    if (modes.size() > kMaxModes) {
      error = IniError(ini, list->line, "more than 256 modes");
      return false;
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // The first listed mode is the starting one unless `mode` names another.
  start = modes.front();
  if (current != nullptr) {
    auto mode = ParseDisplayMode(current->value);
    if (!mode) {
      error = IniError(ini, current->line,
                       "bad value '" + current->value +
                           "' for mode (expected WIDTHxHEIGHT[xBITS]@HERTZ, such as 1920x1080@60)");
      return false;
    }
    if (std::find(modes.begin(), modes.end(), *mode) == modes.end()) {
      error = IniError(ini, current->line,
                       "mode " + FormatDisplayMode(*mode) + " is not one of the display's modes");
      return false;
    }
    start = *mode;
  }
  return true;
}

// `modeNum` is either one of the two special values or an index from 0; a caller lists the modes
// by counting up until it gets FALSE.
win::BOOL Displays::EnumSettings(const char* deviceName, DWORD modeNum, win::DEVMODE* devMode) {
  if (auto fault = Fault("EnumDisplaySettingsEx")) {
    win::SetLastError(*fault);
    return win::FALSE;
  }
  // The caller must set dmSize beforehand; a smaller structure is refused before anything is
  // written to it.
  if (devMode == nullptr || devMode->dmSize < sizeof(win::DEVMODE) || !PrimaryDevice(deviceName)) {
    win::SetLastError(win::ERROR_INVALID_PARAMETER);
    return win::FALSE;
  }
  DisplayMode mode;
  {
    std::lock_guard lock(mu_);
    const std::vector<DisplayMode> modes = ModesLocked();
    if (modeNum == win::ENUM_CURRENT_SETTINGS) {
      mode = currentMode_.value_or(modes.front());
    } else if (modeNum == win::ENUM_REGISTRY_SETTINGS) {
      mode = registryMode_.value_or(modes.front());
    } else if (modeNum < modes.size()) {
      mode = modes[modeNum];
    } else {
      // The last error is left as it was, since running off the end is how a listing finishes.
      return win::FALSE;  // past the last mode
    }
  }
  devMode->dmFields = kModeFields;
  devMode->dmPelsWidth = mode.width;
  devMode->dmPelsHeight = mode.height;
  devMode->dmBitsPerPel = mode.bitsPerPel;
  devMode->dmDisplayFrequency = mode.frequency;
  return win::TRUE;
}

// Picks an offered mode that fits the request and makes it current; a null `devMode` asks for the
// stored mode. Nothing changes unless a mode is found and the call is not a test.
LONG Displays::ChangeSettings(const char* deviceName, const win::DEVMODE* devMode, DWORD flags) {
  if (auto fault = Fault("ChangeDisplaySettingsEx")) {
    win::SetLastError(*fault);
    return win::DISP_CHANGE_FAILED;
  }
  // Compared as whole values, so a combination of these flags is refused.
  if (flags != 0 && flags != win::CDS_TEST && flags != win::CDS_UPDATEREGISTRY &&
      flags != win::CDS_FULLSCREEN) {
    return win::DISP_CHANGE_BADFLAGS;
  }
  if (!PrimaryDevice(deviceName) ||
      (devMode != nullptr && devMode->dmSize < sizeof(win::DEVMODE))) {
    return win::DISP_CHANGE_BADPARAM;
  }
  std::lock_guard lock(mu_);
  const std::vector<DisplayMode> modes = ModesLocked();
  const DisplayMode current = currentMode_.value_or(modes.front());
  DisplayMode wanted = registryMode_.value_or(modes.front());
  bool anyFrequency = false;
  if (devMode != nullptr) {
    // Fields not named in dmFields keep the current values. From 1920x1080x32@60, a request with
    // only width 1280 and height 720 looks for 1280x720x32@60.
    wanted = current;
    if ((devMode->dmFields & win::DM_PELSWIDTH) != 0) wanted.width = devMode->dmPelsWidth;
    if ((devMode->dmFields & win::DM_PELSHEIGHT) != 0) wanted.height = devMode->dmPelsHeight;
    if ((devMode->dmFields & win::DM_BITSPERPEL) != 0) wanted.bitsPerPel = devMode->dmBitsPerPel;
    if ((devMode->dmFields & win::DM_DISPLAYFREQUENCY) != 0) {
      wanted.frequency = devMode->dmDisplayFrequency;
      // 0 and 1 ask for the display's default rate at that size.
      anyFrequency = wanted.frequency <= 1;
    }
  }
  // When any rate will do, the first mode of that size and depth wins, so the order of the list
  // decides the rate.
  const auto found = std::find_if(modes.begin(), modes.end(), [&](const DisplayMode& m) {
    return m.width == wanted.width && m.height == wanted.height &&
           m.bitsPerPel == wanted.bitsPerPel && (anyFrequency || m.frequency == wanted.frequency);
  });
  if (found == modes.end()) return win::DISP_CHANGE_BADMODE;
  if (flags == win::CDS_TEST) return win::DISP_CHANGE_SUCCESSFUL;
  // Stores the mode found rather than `wanted`, whose frequency may still be 0 or 1.
  currentMode_ = *found;
  if (flags == win::CDS_UPDATEREGISTRY) registryMode_ = *found;
  // Fixes the derived list once a mode has been chosen from it. Otherwise a later change of
  // monitors could leave currentMode_ outside the modes on offer.
  if (modes_.empty()) modes_ = modes;
  return win::DISP_CHANGE_SUCCESSFUL;
}

}  // namespace sim

// ---- win/ -------------------------------------------------------------------------------------

namespace win {

BOOL EnumDisplaySettingsEx(const char* deviceName, DWORD modeNum, DEVMODE* devMode,
                           DWORD /*flags*/) {
  return sim::Machine::Current().displays().EnumSettings(deviceName, modeNum, devMode);
}

LONG ChangeDisplaySettingsEx(const char* deviceName, DEVMODE* devMode, HWND hwnd, DWORD flags,
                             void* lParam) {
  // Neither a window nor a parameter block is accepted, so both must be null.
  if (hwnd != nullptr || lParam != nullptr) return DISP_CHANGE_BADPARAM;
  return sim::Machine::Current().displays().ChangeSettings(deviceName, devMode, flags);
}

}  // namespace win
