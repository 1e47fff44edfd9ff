#include "sim/substitutes/lcd_driver.h"

#include <algorithm>
#include <mutex>
#include <sstream>

#include "base/format.h"
#include "sim/devices/device_io.h"
#include "sim/files/filesystem.h"
#include "sim/kernel/machine.h"
#include "sim/modules/modules.h"
#include "sim/profiles/ini.h"
#include "win/error.h"
#include "win/vendor.h"

namespace sim {

using win::BYTE;
using win::DWORD;

// Held by shared_ptr in the driver, the opener and each handle, so a handle can outlive the
// LcdDriver.
struct LcdDriver::State {
  mutable std::mutex mu;
  bool present = false;
  std::vector<BYTE> levels{0, 20, 40, 60, 80, 100};
  BYTE ac = 100;
  BYTE dc = 100;
};

namespace {

constexpr std::size_t kMaxLevels = 255;
constexpr BYTE kPolicyAc = 1;
constexpr BYTE kPolicyDc = 2;

// Strictly ascending also rules out duplicates: 0 50 50 fails at i = 2. It makes back() the
// highest level, which SetLevels and LoadIni rely on.
bool ValidLevels(const std::vector<BYTE>& levels) {
  if (levels.empty() || levels.size() > kMaxLevels) return false;
  for (std::size_t i = 0; i < levels.size(); ++i) {
    if (levels[i] > 100 || (i > 0 && levels[i] <= levels[i - 1])) return false;
  }
  return true;
}

class LcdHandle final : public DeviceObject {
 public:
  explicit LcdHandle(std::shared_ptr<LcdDriver::State> state)
      : DeviceObject(kLcdDeviceName), state_(std::move(state)) {}

  DWORD Control(DWORD code, const BYTE* in, DWORD inSize, BYTE* out, DWORD outSize,
                DWORD& returned) override {
    returned = 0;
    std::vector<std::string> arguments{base::Hex(code, 6)};
    if (code == win::IOCTL_VIDEO_SET_DISPLAY_BRIGHTNESS && in != nullptr && inSize >= 3) {
      arguments.push_back(std::to_string(in[0]));
      arguments.push_back(std::to_string(in[1]));
      arguments.push_back(std::to_string(in[2]));
    }
    Machine::Current().modules().RecordCall("LCD", "DeviceIoControl", std::move(arguments));
    std::lock_guard lock(state_->mu);
    switch (code) {
      case win::IOCTL_VIDEO_QUERY_SUPPORTED_BRIGHTNESS:
        if (outSize < state_->levels.size()) return win::ERROR_INSUFFICIENT_BUFFER;
        std::copy(state_->levels.begin(), state_->levels.end(), out);
        returned = static_cast<DWORD>(state_->levels.size());
        return win::ERROR_SUCCESS;
      case win::IOCTL_VIDEO_QUERY_DISPLAY_BRIGHTNESS:
        if (outSize < 3) return win::ERROR_INSUFFICIENT_BUFFER;
        out[0] = kPolicyAc | kPolicyDc;
        out[1] = state_->ac;
        out[2] = state_->dc;
        returned = 3;
        return win::ERROR_SUCCESS;
      case win::IOCTL_VIDEO_SET_DISPLAY_BRIGHTNESS: {
        if (in == nullptr || inSize < 3) return win::ERROR_INVALID_PARAMETER;
        const BYTE flags = in[0];
        const auto supported = [&](BYTE level) {
          return std::find(state_->levels.begin(), state_->levels.end(), level) !=
                 state_->levels.end();
        };
        if ((flags & (kPolicyAc | kPolicyDc)) == 0 || (flags & ~(kPolicyAc | kPolicyDc)) != 0 ||
            ((flags & kPolicyAc) != 0 && !supported(in[1])) ||
            ((flags & kPolicyDc) != 0 && !supported(in[2]))) {
          return win::ERROR_INVALID_PARAMETER;
        }
        if ((flags & kPolicyAc) != 0) state_->ac = in[1];
        if ((flags & kPolicyDc) != 0) state_->dc = in[2];
        return win::ERROR_SUCCESS;
      }
      default:
        return win::ERROR_INVALID_FUNCTION;
    }
  }

 private:
  std::shared_ptr<LcdDriver::State> state_;
};

}  // namespace

LcdDriver::LcdDriver(Machine& machine) : state_(std::make_shared<State>()) {
  // The lambda captures the shared state and not this, so it does not depend on the LcdDriver
  // staying alive.
  AddDevice(machine.files(), kLcdDeviceName,
            [state = state_](DWORD, DWORD& error) -> std::shared_ptr<DeviceObject> {
              {
                std::lock_guard lock(state->mu);
                // Presence matters only when opening; a handle that is already open keeps
                // answering after SetPresent(false).
                if (!state->present) {
                  error = win::ERROR_FILE_NOT_FOUND;
                  return nullptr;
                }
              }
              return std::make_shared<LcdHandle>(state);
            });
}

void LcdDriver::SetPresent(bool present) {
  std::lock_guard lock(state_->mu);
  state_->present = present;
}

bool LcdDriver::Present() const {
  std::lock_guard lock(state_->mu);
  return state_->present;
}

bool LcdDriver::SetLevels(std::vector<BYTE> levels) {
  if (!ValidLevels(levels)) return false;
  std::lock_guard lock(state_->mu);
  // back() has to be read before the vector is moved into the state.
  state_->ac = levels.back();
  state_->dc = levels.back();
  state_->levels = std::move(levels);
  return true;
}

std::vector<BYTE> LcdDriver::Levels() const {
  std::lock_guard lock(state_->mu);
  return state_->levels;
}

BYTE LcdDriver::AcLevel() const {
  std::lock_guard lock(state_->mu);
  return state_->ac;
}

BYTE LcdDriver::DcLevel() const {
  std::lock_guard lock(state_->mu);
  return state_->dc;
}

std::string LcdDriver::Dump() const {
  std::lock_guard lock(state_->mu);
  std::string text = std::string("\\\\.\\LCD ") + (state_->present ? "present" : "absent");
  text += " levels";
  for (BYTE level : state_->levels) text.append(" ").append(std::to_string(level));
  text.append(" ac ").append(std::to_string(state_->ac));
  text.append(" dc ").append(std::to_string(state_->dc)).append("\n");
  return text;
}

// Gathers everything in locals and commits under one lock after the last check, so a false return
// leaves the device as it was. A section without a present key means the device is present.
bool LcdDriver::LoadIni(const Ini& ini, std::string& error) {
  const IniSection* section = ini.Find("lcd");
  if (section == nullptr) return true;
  bool present = true;
  std::vector<BYTE> levels;
  std::optional<BYTE> ac;
  std::optional<BYTE> dc;
  // Line given for an ac or dc mismatch: that of the levels key, or of the section when there is
  // none.
  int levelsLine = section->line;
  for (const IniEntry& entry : section->entries) {
    unsigned long long value = 0;
    if (IEquals(entry.key, "present")) {
      if (!IniBool(ini, entry, present, error)) return false;
    } else if (IEquals(entry.key, "levels")) {
      levelsLine = entry.line;
      std::istringstream words(entry.value);
      std::string word;
      while (words >> word) {
        // Each word becomes an entry of its own so that IniUnsigned can apply the 0-100 limit to
        // it, with the original line number kept.
        IniEntry one{entry.key, word, entry.line};
        if (!IniUnsigned(ini, one, 100, value, error)) return false;
        levels.push_back(static_cast<BYTE>(value));
      }
      // A levels key with a blank value fails here too, because the list is then empty.
      if (!ValidLevels(levels)) {
        error = IniError(
            ini, entry.line,
            "bad value '" + entry.value + "' for levels (expected up to 255 rising percentages)");
        return false;
      }
    } else if (IEquals(entry.key, "ac") || IEquals(entry.key, "dc")) {
      if (!IniUnsigned(ini, entry, 100, value, error)) return false;
      (IEquals(entry.key, "ac") ? ac : dc) = static_cast<BYTE>(value);
    } else {
      error = IniError(ini, entry.line, "unknown key '" + entry.key + "' in [lcd]");
      return false;
    }
  }
  // Without a levels key the current list stays. Levels() locks the mutex itself, so it must be
  // called before the lock below.
  if (levels.empty()) levels = Levels();
  // Checked after the loop, so ac and dc may come before levels in the section.
  for (const auto& [name, level] : {std::pair{"ac", ac}, std::pair{"dc", dc}}) {
    if (level && std::find(levels.begin(), levels.end(), *level) == levels.end()) {
      error = IniError(ini, levelsLine,
                       std::string(name) + " level " + std::to_string(*level) +
                           " is not one of the supported levels");
      return false;
    }
  }
  std::lock_guard lock(state_->mu);
  state_->present = present;
  // An omitted level becomes the highest one, not its former value: levels 0 50 80 with only ac =
  // 50 gives dc 80.
  state_->ac = ac.value_or(levels.back());
  state_->dc = dc.value_or(levels.back());
  state_->levels = std::move(levels);
  return true;
}

void LcdDriver::SaveIni(Ini& ini) const {
  std::lock_guard lock(state_->mu);
  // An absent device writes no section, so its levels are not saved either.
  if (!state_->present) return;
  IniSection& section = ini.Add("lcd");
  section.Set("present", "1");
  std::string list;
  for (BYTE level : state_->levels) {
    if (!list.empty()) list += " ";
    list += std::to_string(level);
  }
  section.Set("levels", list);
  section.Set("ac", std::to_string(state_->ac));
  section.Set("dc", std::to_string(state_->dc));
}

}  // namespace sim
