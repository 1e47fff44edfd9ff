/*
 * Answers requests to a simulated power-management device from one set of profile words. The
 * constructor registers an opener, and every handle it hands out shares the driver's state, so
 * requests, the control side and the profile code work on the same words under one mutex. A
 * request is worked out on a copy of the words, which is kept unless the answer is too large for
 * the caller's buffer; it is then recorded, and a listener hears of a changed Quivel word once the
 * mutex is free. LoadIni replaces the words as a whole and SaveIni writes back what LoadIni needs
 * to rebuild them.
 */
#include "sim/substitutes/zentra_pm_driver.h"

#include <cstdio>
#include <cstring>

#include "base/format.h"
#include "sim/devices/device_io.h"
#include "sim/files/filesystem.h"
#include "sim/kernel/history.h"
#include "sim/kernel/machine.h"
#include "sim/profiles/ini.h"
#include "win/error.h"

namespace sim {

using win::BYTE;
using win::DWORD;

// Held through shared pointers by the driver, the opener and each open handle, so a handle can
// outlive the driver object. The mutex guards all the other fields.
struct ZentraPmDriver::State {
  mutable std::mutex mu;
  bool present = false;
  ZentraPmWords words;
  // Control code to the largest number of bytes answered; a code without an entry gets its full
  // answer.
  std::map<DWORD, DWORD> replyBytes;
  int opens = 0;
  History<ZentraPmRequest> requests;
  // Copied under the lock but called outside it, see Control.
  std::function<void(DWORD, DWORD)> quivelListener;
};

namespace {

using namespace zentrapm;

// The version is a three-bit field compared as a whole: 0x10000100 offers the control, 0x20000100
// does not, although its available bit is set.
bool QuivelControlOffered(DWORD word) {
  return (word & kQuivelAvailable) != 0 && (word & kQuivelVersionMask) == kQuivelVersion1;
}

// The answer to one request: a word or the bay record, or an error.
struct Answer {
  // When this is not ERROR_SUCCESS, bytes stays empty and Control copies nothing out.
  DWORD error = win::ERROR_SUCCESS;
  std::vector<BYTE> bytes;
};

Answer Word(DWORD value) {
  Answer a;
  a.bytes.resize(4);
  std::memcpy(a.bytes.data(), &value, 4);
  return a;
}

Answer Refuse(DWORD error) {
  Answer a;
  a.error = error;
  return a;
}

// Called with the state's lock held; `quivelBefore` is set when the Quivel word changed.
Answer Handle(ZentraPmWords& w, DWORD code, DWORD input, std::optional<DWORD>& quivelBefore) {
  // The cases may write to w freely because Control passes a copy. A case that refuses must do so
  // before its first write, since Control keeps the copy after a refusal too.
  switch (code) {
    case kCapability:
      switch (input) {
        case 0:
          return Word(w.capability);
        case 1:
          return Word(w.modeCount);
        case 2:
          return Word(w.configuredModes);
        case 4:
          return Word(w.extendedCapability);
        default:
          return Refuse(win::ERROR_INVALID_PARAMETER);
      }
    case kThermalState: {
      // Input 0 is taken by the state word, so the pair 00 can never be probed; LoadIni rejects
      // that key for the same reason.
      if (input == 0) return Word(w.thermalState);
      if (input > 0xFF) return Refuse(win::ERROR_INVALID_PARAMETER);
      auto it = w.modeProbes.find(static_cast<BYTE>(input));
      return Word(it != w.modeProbes.end() ? it->second : kNoModePair);
    }
    case kSetConfiguredModes:
      // The input is stored whole, while only bits 16 and 18 reach the thermal state and its other
      // bits survive. With thermalState 0x11000000, input 0x00010000 clears bit 28 and sets bit
      // 25, giving 0x03000000.
      w.configuredModes = input;
      // Bit 16 switches turbo off (state bit 25); bit 18 carries the state's mode bit 28.
      w.thermalState = (w.thermalState & ~(kTurboOff | kModeBit)) |
                       ((input & (1u << 16)) != 0 ? kTurboOff : 0) |
                       ((input & (1u << 18)) != 0 ? kModeBit : 0);
      return Word(0);
    case kInformation:
      return input == 0 ? Word(w.information) : Refuse(win::ERROR_INVALID_PARAMETER);
    // The one answer longer than a word: the caller's buffer must hold all 32 bytes, or Control
    // turns the answer into ERROR_INSUFFICIENT_BUFFER.
    case kBayRecord: {
      if (input != 8) return Refuse(win::ERROR_INVALID_PARAMETER);
      Answer a;
      a.bytes.assign(w.bayRecord.begin(), w.bayRecord.end());
      return a;
    }
    case kC4Capability:
      return input == 0 ? Word(w.c4Capability) : Refuse(win::ERROR_INVALID_PARAMETER);
    case kC4State:
      return input == 0 ? Word(w.c4State) : Refuse(win::ERROR_INVALID_PARAMETER);
    case kSetC4State:
      if (input != 3 && input != 4) return Refuse(win::ERROR_INVALID_PARAMETER);
      w.c4State = input;
      return Word(0);
    case kOption:
      return input == 0 ? Word(w.option) : Refuse(win::ERROR_INVALID_PARAMETER);
    case kFeature:
      return input == 0x10000 ? Word(w.feature) : Refuse(win::ERROR_INVALID_PARAMETER);
    case kIsct:
      return input == 0 ? Word(w.isct) : Refuse(win::ERROR_INVALID_PARAMETER);
    case kIffs:
      return input == 0 ? Word(w.iffs) : Refuse(win::ERROR_INVALID_PARAMETER);
    case kQuivelWord:
      return input == 0 ? Word(w.quivel) : Refuse(win::ERROR_INVALID_PARAMETER);
    case kSmartCharge:
      return input == 0 ? Word(w.smartCharge) : Refuse(win::ERROR_INVALID_PARAMETER);
    case kWakeOnGrab:
      return input == 0 ? Word(w.wakeOnGrab) : Refuse(win::ERROR_INVALID_PARAMETER);
    case kSetQuivelWord: {
      const DWORD switches = kQuivelEnabled | kQuivelActive;
      // The input must carry version 1 and nothing else besides the two switches. A refusal here
      // is a successful request whose answer has bit 31 set; the stored word never gets that bit.
      if ((input & ~switches) != kQuivelVersion1 || !QuivelControlOffered(w.quivel)) {
        return Word(w.quivel | kQuivelError);
      }
      // Both switches are replaced together, so a switch missing from the input is turned off.
      // Word 0x10000100 with input 0x10000081 becomes 0x10000181; input 0x10000001 after that
      // gives 0x10000101.
      const DWORD next = (w.quivel & ~switches) | (input & switches);
      // Setting the switches to what they already are leaves quivelBefore empty, so the listener
      // is not called.
      if (next != w.quivel) {
        quivelBefore = w.quivel;
        w.quivel = next;
      }
      return Word(w.quivel);
    }
    default:
      return Refuse(win::ERROR_INVALID_FUNCTION);
  }
}

class ZentraPmHandle : public DeviceObject {
 public:
  explicit ZentraPmHandle(std::shared_ptr<ZentraPmDriver::State> state)
      : DeviceObject(kZentraPmDeviceName), state_(std::move(state)) {}

  DWORD Control(DWORD code, const BYTE* in, DWORD inSize, BYTE* out, DWORD outSize,
                DWORD& returned) override {
    returned = 0;
    DWORD input = 0;
    // A shorter input leaves 0 here, which is also what the record shows.
    if (in != nullptr && inSize >= 4) std::memcpy(&input, in, 4);
    std::optional<DWORD> quivelBefore;
    DWORD quivelAfter = 0;
    std::function<void(DWORD, DWORD)> listener;
    ZentraPmRequest record{code, input, 0, 0, 0};
    {
      std::lock_guard lock(state_->mu);
      // Checked on every request because a handle may have been opened before the driver went
      // away. Such a request is not recorded.
      if (!state_->present) return win::ERROR_DEVICE_NOT_CONNECTED;
      Answer answer;
      // Comes before the code is looked at, so an unknown code with a short input reports
      // ERROR_INVALID_PARAMETER, not ERROR_INVALID_FUNCTION.
      if (inSize < 4) {
        answer = Refuse(win::ERROR_INVALID_PARAMETER);
      } else {
        // A request whose answer would not fit changes nothing.
        ZentraPmWords scratch = state_->words;
        std::optional<DWORD> before;
        answer = Handle(scratch, code, input, before);
        // For example, 0x2224B0 with an output size of 0 has a 4-byte answer that does not fit, so
        // configuredModes and thermalState keep their old values.
        if (answer.error == 0 && answer.bytes.size() > outSize) {
          answer = Refuse(win::ERROR_INSUFFICIENT_BUFFER);
        } else {
          state_->words = scratch;
          quivelBefore = before;
        }
      }
      if (answer.error == 0) {
        // The shortening follows the size check, so the caller's buffer must hold the full answer
        // even when fewer bytes are sent. A limit at or above the full size has no effect, and a
        // limit of 0 gives success with no bytes.
        auto shortReply = state_->replyBytes.find(code);
        if (shortReply != state_->replyBytes.end() && shortReply->second < answer.bytes.size()) {
          answer.bytes.resize(shortReply->second);
        }
        if (!answer.bytes.empty()) std::memcpy(out, answer.bytes.data(), answer.bytes.size());
        returned = static_cast<DWORD>(answer.bytes.size());
        // An answer cut below four bytes is recorded as 0, with its true length in returned.
        if (returned >= 4) std::memcpy(&record.answer, answer.bytes.data(), 4);
      }
      record.returned = returned;
      record.error = answer.error;
      state_->requests.Push(record);
      // Read under the same lock as the change, so the listener gets the word this request left
      // and not that of a later one.
      quivelAfter = state_->words.quivel;
      if (quivelBefore) listener = state_->quivelListener;
    }
    // The mutex is not recursive: calling the listener after its release lets the listener use the
    // driver, for instance QuivelWord, without a deadlock.
    if (listener) listener(*quivelBefore, quivelAfter);
    return record.error;
  }

 private:
  std::shared_ptr<ZentraPmDriver::State> state_;
};

struct WordKey {
  const char* name;
  DWORD ZentraPmWords::*field;
};
// LoadIni and SaveIni both run through this table, so a new word needs an entry here to be read
// and written. The mode probes and the bay record are not single words and have their own code.
constexpr WordKey kWordKeys[] = {
    {"capability", &ZentraPmWords::capability},
    {"modeCount", &ZentraPmWords::modeCount},
    {"configuredModes", &ZentraPmWords::configuredModes},
    {"extendedCapability", &ZentraPmWords::extendedCapability},
    {"thermalState", &ZentraPmWords::thermalState},
    {"information", &ZentraPmWords::information},
    {"c4Capability", &ZentraPmWords::c4Capability},
    {"c4State", &ZentraPmWords::c4State},
    {"option", &ZentraPmWords::option},
    {"feature", &ZentraPmWords::feature},
    {"isct", &ZentraPmWords::isct},
    {"iffs", &ZentraPmWords::iffs},
    {"smartCharge", &ZentraPmWords::smartCharge},
    {"wakeOnGrab", &ZentraPmWords::wakeOnGrab},
    {"quivel", &ZentraPmWords::quivel},
};

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "00 05 1f" or "00051f": up to 32 bytes.
bool ParseBayRecord(const std::string& text, std::array<BYTE, 32>& out) {
  // Filled apart from the result, so a bad text leaves out untouched. Bytes the text does not give
  // stay 0.
  std::array<BYTE, 32> record{};
  std::size_t count = 0;
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == '\t') {
      // The two digits of a byte must be adjacent: "0 5" fails, while "00 051F" gives 00, 05 and
      // 1F.
      if (high >= 0) return false;  // a lone digit
      continue;
    }
    const int d = HexDigit(c);
    if (d < 0) return false;
    if (high < 0) {
      high = d;
      continue;
    }
    // Reached when a 33rd byte is complete.
    if (count == record.size()) return false;
    record[count++] = static_cast<BYTE>(high << 4 | d);
    high = -1;
  }
  if (high >= 0) return false;
  out = record;
  return true;
}

}  // namespace

ZentraPmDriver::ZentraPmDriver(Machine& machine) : state_(std::make_shared<State>()) {
  // The opener captures the shared state and not the driver object, so it stays valid whatever the
  // driver's lifetime. Only opens that succeed are counted.
  AddDevice(machine.files(), kZentraPmDeviceName,
            [state = state_](DWORD, DWORD& error) -> std::shared_ptr<DeviceObject> {
              {
                std::lock_guard lock(state->mu);
                if (!state->present) {
                  error = win::ERROR_FILE_NOT_FOUND;
                  return nullptr;
                }
                state->opens++;
              }
              return std::make_shared<ZentraPmHandle>(state);
            });
}

ZentraPmDriver::~ZentraPmDriver() = default;

void ZentraPmDriver::SetPresent(bool present) {
  std::lock_guard lock(state_->mu);
  state_->present = present;
}

bool ZentraPmDriver::Present() const {
  std::lock_guard lock(state_->mu);
  return state_->present;
}

ZentraPmWords ZentraPmDriver::Words() const {
  std::lock_guard lock(state_->mu);
  return state_->words;
}

void ZentraPmDriver::SetWords(const ZentraPmWords& words) {
  std::lock_guard lock(state_->mu);
  state_->words = words;
}

DWORD ZentraPmDriver::QuivelWord() const {
  std::lock_guard lock(state_->mu);
  return state_->words.quivel;
}

// Does not call the listener, which hears only of changes made by requests; the same holds for
// SetWords and LoadIni.
void ZentraPmDriver::SetQuivelWord(DWORD word) {
  std::lock_guard lock(state_->mu);
  state_->words.quivel = word;
}

void ZentraPmDriver::SetReplyBytes(DWORD code, std::optional<DWORD> bytes) {
  std::lock_guard lock(state_->mu);
  if (bytes) {
    state_->replyBytes[code] = *bytes;
  } else {
    state_->replyBytes.erase(code);
  }
}

void ZentraPmDriver::OnQuivelWordChanged(std::function<void(DWORD, DWORD)> listener) {
  std::lock_guard lock(state_->mu);
  state_->quivelListener = std::move(listener);
}

int ZentraPmDriver::Opens() const {
  std::lock_guard lock(state_->mu);
  return state_->opens;
}

std::vector<ZentraPmRequest> ZentraPmDriver::Requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests.All();
}

std::vector<ZentraPmRequest> ZentraPmDriver::RequestsSince(std::uint64_t& cursor) const {
  std::lock_guard lock(state_->mu);
  return state_->requests.Since(cursor);
}

std::uint64_t ZentraPmDriver::RequestsEnd() const {
  std::lock_guard lock(state_->mu);
  return state_->requests.End();
}

// The count of opens is kept.
void ZentraPmDriver::ClearRequests() {
  std::lock_guard lock(state_->mu);
  state_->requests.Clear();
}

std::string ZentraPmDriver::Dump() const {
  std::lock_guard lock(state_->mu);
  const DWORD q = state_->words.quivel;
  std::string out = std::string(kZentraPmDeviceName) + (state_->present ? " present" : " absent");
  out += " quivel=" + base::Hex(q, 8);
  out += std::string(" enabled=") + ((q & kQuivelEnabled) ? "1" : "0");
  out += std::string(" active=") + ((q & kQuivelActive) ? "1" : "0");
  out += " configuredModes=" + base::Hex(state_->words.configuredModes, 8);
  out += " c4State=" + std::to_string(state_->words.c4State);
  out += " requests=" + std::to_string(state_->requests.Size());
  return out;
}

bool ZentraPmDriver::LoadIni(const Ini& ini, std::string& error) {
  const IniSection* section = ini.Find("zentrapm");
  // Without the section the words go back to their defaults, but reply limits, recorded requests
  // and the listener stay.
  if (section == nullptr) {
    std::lock_guard lock(state_->mu);
    state_->present = false;
    state_->words = {};
    return true;
  }
  // The section alone makes the driver present; it takes an explicit present = 0 to load words for
  // an absent one.
  bool present = true;
  ZentraPmWords words;
  for (const IniEntry& e : section->entries) {
    const std::string key = Lower(e.key);
    unsigned long long v = 0;
    if (key == "present") {
      if (!IniBool(ini, e, present, error)) return false;
      continue;
    }
    if (key == "bayrecord") {
      if (!ParseBayRecord(e.value, words.bayRecord)) {
        error = IniError(
            ini, e.line,
            "bad value '" + e.value + "' for bayRecord (expected up to 32 bytes in hexadecimal)");
        return false;
      }
      continue;
    }
    if (key.rfind("modeprobe.", 0) == 0) {
      const std::string pair = key.substr(10);
      if (pair.size() != 2 || HexDigit(pair[0]) < 0 || HexDigit(pair[1]) < 0) {
        error = IniError(ini, e.line,
                         "bad key '" + e.key +
                             "' (expected modeProbe.FS with the pair's two values as hex digits)");
        return false;
      }
      if (!IniUnsigned(ini, e, 0xFFFFFFFF, v, error)) return false;
      // The key gives the first value and then the second, while the input byte has the first in
      // its low half: modeProbe.21 is input 0x12.
      const int input = HexDigit(pair[0]) | HexDigit(pair[1]) << 4;
      if (input == 0) {
        error = IniError(ini, e.line, "the pair 00 is answered by thermalState");
        return false;
      }
      words.modeProbes[static_cast<BYTE>(input)] = static_cast<DWORD>(v);
      continue;
    }
    const WordKey* found = nullptr;
    for (const WordKey& k : kWordKeys) {
      if (key == Lower(k.name)) found = &k;
    }
    if (found == nullptr) {
      error = IniError(ini, e.line, "unknown key '" + e.key + "' in [zentrapm]");
      return false;
    }
    if (!IniUnsigned(ini, e, 0xFFFFFFFF, v, error)) return false;
    words.*(found->field) = static_cast<DWORD>(v);
  }
  // The state is touched only after every entry has been accepted, so a profile with a bad line
  // changes nothing.
  std::lock_guard lock(state_->mu);
  state_->present = present;
  state_->words = words;
  return true;
}

void ZentraPmDriver::SaveIni(Ini& ini) const {
  std::lock_guard lock(state_->mu);
  // An absent driver with default words is what LoadIni makes of a missing section, so nothing
  // needs writing.
  if (!state_->present && state_->words == ZentraPmWords{}) return;
  IniSection& s = ini.Add("zentrapm");
  s.Set("present", state_->present ? "1" : "0");
  for (const WordKey& k : kWordKeys) {
    const DWORD value = state_->words.*(k.field);
    // Words of 0 can be left out because LoadIni starts from 0.
    if (value != 0 || std::string(k.name) == "quivel") s.Set(k.name, base::Hex(value, 8));
  }
  // Probe answers of 0 are written too: a missing pair would answer kNoModePair instead. The low
  // half of the input is printed first, so input 0x12 becomes modeProbe.21 again.
  for (const auto& [input, answer] : state_->words.modeProbes) {
    char key[32];
    std::snprintf(key, sizeof key, "modeProbe.%X%X", input & 0xF, input >> 4);
    s.Set(key, base::Hex(answer, 8));
  }
  // Trailing zero bytes are dropped, as ParseBayRecord fills them in again; zeros before the last
  // other byte stay. A record of 00 05 and thirty zeros is written as "00 05".
  std::size_t used = state_->words.bayRecord.size();
  while (used > 0 && state_->words.bayRecord[used - 1] == 0) --used;
  if (used > 0) {
    std::string text;
    for (std::size_t i = 0; i < used; ++i) {
      char byte[4];
      std::snprintf(byte, sizeof byte, "%02X", state_->words.bayRecord[i]);
      if (!text.empty()) text += ' ';
      text += byte;
    }
    s.Set("bayRecord", text);
  }
}

}  // namespace sim
