// Audio endpoints of the machine and the endpoint objects handed out through win/audio.h.
#include "sim/devices/audio.h"

#include <algorithm>
#include <cstdio>

#include "sim/com/com.h"
#include "sim/kernel/faults.h"
#include "sim/kernel/machine.h"
#include "sim/profiles/ini.h"
#include "win/error.h"

namespace sim {

using win::DWORD;
using win::HRESULT;
using win::ULONG;

// Everything the control side and the handed-out objects share. Audio and each object hold it by
// shared_ptr, so an object released after the Audio is gone still finds it. The path runs from
// CreateEnumerator through Enumerator, Collection and Device to EndpointVolume, each passing the
// same state on. mu guards entries, nextSerial and changes, while live is atomic and needs no
// lock.
struct Audio::State {
  struct Entry {
    AudioEndpoint endpoint;
    std::uint64_t serial = 0;  // tells a re-added endpoint from the one objects were bound to
  };

  mutable std::mutex mu;
  std::vector<Entry> entries;  // by id
  // Only ever counts up, even across LoadIni, so a serial is not reused and an old binding cannot
  // match a newer entry.
  std::uint64_t nextSerial = 1;
  History<MuteChange> changes;
  std::atomic<int> live{0};

  // The caller holds mu and must drop the pointer before unlocking: adding, sorting or erasing
  // entries moves them within the vector.
  Entry* FindLocked(std::uint64_t serial) {
    for (auto& e : entries) {
      if (e.serial == serial) return &e;
    }
    return nullptr;
  }
  // Ids are unique because both AddEndpoint and LoadIni refuse duplicates, so the first match is
  // the only one.
  Entry* FindIdLocked(int id) {
    for (auto& e : entries) {
      if (e.endpoint.id == id) return &e;
    }
    return nullptr;
  }
};

namespace {

constexpr int kMaxEndpointId = 9999;

// Accepts exactly one state bit. Zero or a combination such as active plus disabled fails, which
// lets LoadIni use 0 as its "nothing matched" mark.
bool ValidState(DWORD state) {
  return state == win::DEVICE_STATE_ACTIVE || state == win::DEVICE_STATE_DISABLED ||
         state == win::DEVICE_STATE_NOTPRESENT || state == win::DEVICE_STATE_UNPLUGGED;
}

const char* FlowName(AudioFlow flow) {
  return flow == AudioFlow::Render ? "render" : "capture";
}

// The HRESULT of an injected fault, if one matches this call.
std::optional<HRESULT> Injected(std::string_view function, std::string_view target) {
  auto error = Fault(function, target);
  if (!error) return std::nullopt;
  // A fault with code 0 must still fail the call; passed through, it would read as S_OK.
  if (*error == 0) return win::E_FAIL;
  // The top bit marks a failure HRESULT, which is returned unchanged. Anything else is taken as a
  // Win32 code and wrapped, so 5 becomes 0x80070005.
  if ((*error & 0x80000000u) != 0) return static_cast<HRESULT>(*error);
  return win::HRESULT_FROM_WIN32(*error);
}

using StatePtr = std::shared_ptr<Audio::State>;

// Reference counting of every object handed out; each counts as live until its last release.
template <class Interface>
class Counted : public Interface {
 public:
  explicit Counted(StatePtr state) : state_(std::move(state)) { ++state_->live; }
  // Runs before the state_ member is destroyed, so the counter is still there even when this
  // object is the last owner of the state.
  ~Counted() override { --state_->live; }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    // The result of the atomic decrement is kept in a local: only one of several releasing threads
    // sees 0, and refs_ may not be read once the object is deleted.
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  StatePtr state_;

 private:
  // Starts at 1, the reference that belongs to whoever receives the new object; the creating
  // methods therefore never call AddRef.
  std::atomic<ULONG> refs_{1};
};

// What an enumeration saw of one endpoint.
struct Binding {
  // Used to find the entry again on each call. The id text beside it is a copy, so it can be read
  // without mu and after the endpoint is gone.
  std::uint64_t serial = 0;
  std::string deviceId;
};

// Holds no pointer to its endpoint but looks it up under mu on every call, so a removal or state
// change takes effect at once for objects already handed out.
class EndpointVolume final : public Counted<win::IAudioEndpointVolume> {
 public:
  EndpointVolume(StatePtr state, Binding binding)
      : Counted(std::move(state)), binding_(std::move(binding)) {}

  HRESULT GetMute(win::BOOL* muted) override {
    if (muted == nullptr) return win::E_POINTER;
    // Asked before mu is taken and before the endpoint is looked up, so an injected error wins
    // over AUDCLNT_E_DEVICE_INVALIDATED.
    if (auto hr = Injected("GetMute", binding_.deviceId)) return *hr;
    std::lock_guard lock(state_->mu);
    auto* entry = ActiveLocked();
    if (entry == nullptr) return win::AUDCLNT_E_DEVICE_INVALIDATED;
    *muted = entry->endpoint.muted ? win::TRUE : win::FALSE;
    return win::S_OK;
  }

  HRESULT SetMute(win::BOOL muted, const win::GUID* /*eventContext*/) override {
    if (auto hr = Injected("SetMute", binding_.deviceId)) return *hr;
    std::lock_guard lock(state_->mu);
    auto* entry = ActiveLocked();
    if (entry == nullptr) return win::AUDCLNT_E_DEVICE_INVALIDATED;
    // Any nonzero BOOL means mute, so 2 and TRUE compare equal to a stored true.
    const bool want = muted != win::FALSE;
    // Setting the value it already has succeeds with S_FALSE and leaves no entry in the mute
    // history.
    if (entry->endpoint.muted == want) return win::S_FALSE;
    entry->endpoint.muted = want;
    // Recorded under the same lock as the change, so the history keeps the order in which the
    // changes took effect.
    state_->changes.Push(Audio::MuteChange{entry->endpoint.id, entry->endpoint.name, want,
                                           Machine::Current().Now()});
    return win::S_OK;
  }

 private:
  // Null covers a removed endpoint, one re-added under the same id, and one that is not active.
  // Disabling keeps the serial, so the object works again once the endpoint returns to active.
  Audio::State::Entry* ActiveLocked() {
    auto* entry = state_->FindLocked(binding_.serial);
    if (entry == nullptr || entry->endpoint.state != win::DEVICE_STATE_ACTIVE) return nullptr;
    return entry;
  }

  Binding binding_;
};

class Device final : public Counted<win::IMMDevice> {
 public:
  Device(StatePtr state, Binding binding)
      : Counted(std::move(state)), binding_(std::move(binding)) {}

  HRESULT ActivateEndpointVolume(DWORD clsContext, const void* activationParams,
                                 win::IAudioEndpointVolume** out) override {
    if (out == nullptr) return win::E_POINTER;
    *out = nullptr;
    if (activationParams != nullptr) return win::E_INVALIDARG;
    // Only the in-process bit is required; other context bits set alongside it are ignored.
    if ((clsContext & win::AUDIO_CLSCTX_INPROC_SERVER) == 0) return win::REGDB_E_CLASSNOTREG;
    if (auto hr = Injected("ActivateEndpointVolume", binding_.deviceId)) return *hr;
    {
      // The lock covers just this check. The endpoint may change state before the new object is
      // used, which is harmless because EndpointVolume checks again on every call.
      std::lock_guard lock(state_->mu);
      auto* entry = state_->FindLocked(binding_.serial);
      if (entry == nullptr || entry->endpoint.state != win::DEVICE_STATE_ACTIVE) {
        return win::AUDCLNT_E_DEVICE_INVALIDATED;
      }
    }
    *out = new EndpointVolume(state_, binding_);
    return win::S_OK;
  }

  HRESULT GetId(std::string* id) override {
    if (id == nullptr) return win::E_POINTER;
    // Answered from the binding alone, so the id stays available after the endpoint is removed.
    if (auto hr = Injected("GetId", binding_.deviceId)) return *hr;
    *id = binding_.deviceId;
    return win::S_OK;
  }

  HRESULT GetState(DWORD* stateOut) override {
    if (stateOut == nullptr) return win::E_POINTER;
    if (auto hr = Injected("GetState", binding_.deviceId)) return *hr;
    std::lock_guard lock(state_->mu);
    // An endpoint that is gone is reported as not present with S_OK, unlike the volume calls,
    // which fail.
    auto* entry = state_->FindLocked(binding_.serial);
    *stateOut = entry == nullptr ? win::DEVICE_STATE_NOTPRESENT : entry->endpoint.state;
    return win::S_OK;
  }

 private:
  Binding binding_;
};

// A fixed list taken at enumeration time. It never changes after construction, so its methods need
// no lock, and endpoints removed later still appear and yield a Device.
class Collection final : public Counted<win::IMMDeviceCollection> {
 public:
  Collection(StatePtr state, std::vector<Binding> items)
      : Counted(std::move(state)), items_(std::move(items)) {}

  HRESULT GetCount(win::UINT* count) override {
    if (count == nullptr) return win::E_POINTER;
    *count = static_cast<win::UINT>(items_.size());
    return win::S_OK;
  }

  HRESULT Item(win::UINT index, win::IMMDevice** device) override {
    if (device == nullptr) return win::E_POINTER;
    *device = nullptr;
    // Must precede the fault check, which already reads items_[index]. With two items, 0 and 1 are
    // valid and 2 is refused.
    if (index >= items_.size()) return win::E_INVALIDARG;
    if (auto hr = Injected("Item", items_[index].deviceId)) return *hr;
    *device = new Device(state_, items_[index]);
    return win::S_OK;
  }

 private:
  std::vector<Binding> items_;
};

class Enumerator final : public Counted<win::IMMDeviceEnumerator> {
 public:
  explicit Enumerator(StatePtr state) : Counted(std::move(state)) {}

  HRESULT EnumAudioEndpoints(win::EDataFlow flow, DWORD stateMask,
                             win::IMMDeviceCollection** out) override {
    if (out == nullptr) return win::E_POINTER;
    *out = nullptr;
    if (flow != win::eRender && flow != win::eCapture && flow != win::eAll) {
      return win::E_INVALIDARG;
    }
    // An empty mask, or one with a bit outside the known states, is an error rather than an empty
    // collection.
    if (stateMask == 0 || (stateMask & ~win::DEVICE_STATEMASK_ALL) != 0) return win::E_INVALIDARG;
    const char* target = flow == win::eRender    ? "render"
                         : flow == win::eCapture ? "capture"
                                                 : "all";
    if (auto hr = Injected("EnumAudioEndpoints", target)) return *hr;
    std::vector<Binding> items;
    {
      std::lock_guard lock(state_->mu);
      for (const auto& e : state_->entries) {
        // For eCapture the left comparison is false, so an endpoint matches when it is not a
        // render one; for eRender both sides must be true.
        const bool flowMatches =
            flow == win::eAll || (flow == win::eRender) == (e.endpoint.flow == AudioFlow::Render);
        if (flowMatches && (e.endpoint.state & stateMask) != 0) {
          // Entries are kept by id, so the collection comes out in id order.
          items.push_back(Binding{e.serial, Audio::DeviceId(e.endpoint)});
        }
      }
    }
    *out = new Collection(state_, std::move(items));
    return win::S_OK;
  }
};

}  // namespace

// These names are also the spelling in machine.ini: SaveIni writes them and LoadIni compares
// against them in lower case, so renaming one breaks saved profiles.
const char* AudioStateName(DWORD state) {
  switch (state) {
    case win::DEVICE_STATE_ACTIVE:
      return "active";
    case win::DEVICE_STATE_DISABLED:
      return "disabled";
    case win::DEVICE_STATE_NOTPRESENT:
      return "notpresent";
    case win::DEVICE_STATE_UNPLUGGED:
      return "unplugged";
    default:
      return "?";
  }
}

Audio::Audio(Machine& /*machine*/) : state_(std::make_shared<State>()) {}

Audio::~Audio() = default;

// ---- State ------------------------------------------------------------------------------------

std::vector<AudioEndpoint> Audio::Endpoints() const {
  std::lock_guard lock(state_->mu);
  std::vector<AudioEndpoint> out;
  for (const auto& e : state_->entries) out.push_back(e.endpoint);
  return out;
}

std::optional<AudioEndpoint> Audio::Find(int id) const {
  std::lock_guard lock(state_->mu);
  if (auto* e = state_->FindIdLocked(id)) return e->endpoint;
  return std::nullopt;
}

int Audio::FindByName(const std::string& name) const {
  std::lock_guard lock(state_->mu);
  int found = 0;
  for (const auto& e : state_->entries) {
    if (!IEquals(e.endpoint.name, name)) continue;
    // An ambiguous name gives 0, the same as no match: two endpoints called "Speakers" cannot be
    // told apart here.
    if (found != 0) return 0;
    found = e.endpoint.id;
  }
  return found;
}

std::string Audio::DeviceId(const AudioEndpoint& endpoint) {
  char text[64];
  // Capture endpoint 3 gives {0.0.1.00000000}.{A0D10000-5EAC-4E1D-9A7C-000000000003}, 55
  // characters, which fits the buffer. The text depends only on flow and id, so a re-added
  // endpoint gets the same one; the serial tells them apart.
  std::snprintf(text, sizeof text, "{0.0.%d.00000000}.{A0D10000-5EAC-4E1D-9A7C-%012d}",
                endpoint.flow == AudioFlow::Render ? 0 : 1, endpoint.id);
  return text;
}

// ---- Control side -----------------------------------------------------------------------------

int Audio::AddEndpoint(AudioEndpoint endpoint) {
  // An id of 0 passes here and asks for a number to be chosen below.
  if (endpoint.id < 0 || endpoint.id > kMaxEndpointId || !ValidState(endpoint.state)) return 0;
  std::lock_guard lock(state_->mu);
  auto& entries = state_->entries;
  if (endpoint.id == 0) {
    int next = 1;
    // One above the highest id in use; gaps are not filled, so ids 1 and 5 lead to 6. Once 9999 is
    // taken, automatic numbering fails even if lower ids are free.
    for (const auto& e : entries) next = std::max(next, e.endpoint.id + 1);
    if (next > kMaxEndpointId) return 0;
    endpoint.id = next;
  } else if (state_->FindIdLocked(endpoint.id) != nullptr) {
    return 0;
  }
  if (endpoint.name.empty()) {
    endpoint.name = endpoint.flow == AudioFlow::Render ? "Speakers" : "Microphone";
  }
  // Read before the endpoint is moved into the list.
  const int id = endpoint.id;
  entries.push_back(State::Entry{std::move(endpoint), state_->nextSerial++});
  // Restores the order by id that Endpoints, Dump, SaveIni and enumeration rely on: adding 3 to 1
  // and 5 gives 1, 3, 5.
  std::sort(entries.begin(), entries.end(), [](const State::Entry& a, const State::Entry& b) {
    return a.endpoint.id < b.endpoint.id;
  });
  return id;
}

bool Audio::RemoveEndpoint(int id) {
  std::lock_guard lock(state_->mu);
  // Objects bound to the endpoint stay valid to call, but their lookup by serial now finds
  // nothing.
  return std::erase_if(state_->entries,
                       [id](const State::Entry& e) { return e.endpoint.id == id; }) != 0;
}

bool Audio::SetState(int id, DWORD state) {
  if (!ValidState(state)) return false;
  std::lock_guard lock(state_->mu);
  auto* e = state_->FindIdLocked(id);
  if (e == nullptr) return false;
  // The serial is left alone, so existing objects remain bound and see the new state on their next
  // call.
  e->endpoint.state = state;
  return true;
}

bool Audio::SetMuted(int id, bool muted) {
  std::lock_guard lock(state_->mu);
  auto* e = state_->FindIdLocked(id);
  if (e == nullptr) return false;
  // Unlike EndpointVolume::SetMute, this adds nothing to the mute history, which therefore holds
  // only changes made through the endpoint objects.
  e->endpoint.muted = muted;
  return true;
}

std::vector<Audio::MuteChange> Audio::MuteChanges() const {
  std::lock_guard lock(state_->mu);
  return state_->changes.All();
}

std::vector<Audio::MuteChange> Audio::MuteChangesSince(std::uint64_t& cursor) const {
  std::lock_guard lock(state_->mu);
  return state_->changes.Since(cursor);
}

int Audio::LiveObjects() const {
  return state_->live.load();
}

std::string Audio::Dump() const {
  std::lock_guard lock(state_->mu);
  std::string out = "audio:\n";
  if (state_->entries.empty()) out += "  (no endpoints)\n";
  for (const auto& e : state_->entries) {
    const AudioEndpoint& a = e.endpoint;
    out += "  endpoint " + std::to_string(a.id) + " \"" + a.name + "\" " + FlowName(a.flow) + ", " +
           AudioStateName(a.state) + (a.muted ? ", muted" : ", not muted") + "\n";
  }
  return out;
}

// ---- Profile ----------------------------------------------------------------------------------

bool Audio::LoadIni(const Ini& ini, std::string& error) {
  // Sections are collected here first and replace the live list only after the last one has
  // passed, so an error leaves the current endpoints untouched.
  std::vector<AudioEndpoint> endpoints;
  for (const IniSection* s : ini.FindAll("audio.")) {
    const std::string number = s->name.substr(std::string("audio.").size());
    unsigned long long n = 0;
    // The number from the section name is wrapped as an entry so that IniUnsigned can check it
    // against the limit and report the section's line.
    IniEntry idEntry{"audio endpoint number", number, s->line};
    if (!IniUnsigned(ini, idEntry, kMaxEndpointId, n, error)) return false;
    // 0 is reserved: AddEndpoint takes it as "choose a number" and FindByName returns it for no
    // match.
    if (n == 0) {
      error = IniError(ini, s->line, "audio sections are numbered from 1: [audio.1]");
      return false;
    }
    AudioEndpoint a;
    a.id = static_cast<int>(n);
    for (const auto& other : endpoints) {
      if (other.id == a.id) {
        error = IniError(ini, s->line, "a second [audio." + std::to_string(n) + "] section");
        return false;
      }
    }
    // Flow must be given explicitly; the other keys may be left out.
    bool flowGiven = false;
    for (const IniEntry& e : s->entries) {
      // Keys and fixed words are matched without case, while the name and the error messages use
      // the text as written.
      const std::string key = Lower(e.key);
      const std::string value = Lower(e.value);
      if (key == "name") {
        a.name = e.value;
      } else if (key == "flow") {
        if (value == "render") {
          a.flow = AudioFlow::Render;
        } else if (value == "capture") {
          a.flow = AudioFlow::Capture;
        } else {
          error = IniError(ini, e.line,
                           "bad value '" + e.value + "' for flow (expected render or capture)");
          return false;
        }
        flowGiven = true;
      } else if (key == "state") {
        DWORD state = 0;
        // Either the name or the decimal value is accepted, so "unplugged" and "8" mean the same.
        for (DWORD s2 : {win::DEVICE_STATE_ACTIVE, win::DEVICE_STATE_DISABLED,
                         win::DEVICE_STATE_NOTPRESENT, win::DEVICE_STATE_UNPLUGGED}) {
          if (value == AudioStateName(s2) || value == std::to_string(s2)) state = s2;
        }
        if (state == 0) {
          error = IniError(ini, e.line,
                           "bad value '" + e.value +
                               "' for state (expected active, disabled, notpresent or unplugged)");
          return false;
        }
        a.state = state;
      } else if (key == "muted") {
        if (!IniBool(ini, e, a.muted, error)) return false;
      } else {
        error = IniError(ini, e.line, "unknown key '" + e.key + "' in [" + s->name + "]");
        return false;
      }
    }
    if (!flowGiven) {
      error = IniError(ini, s->line, "[" + s->name + "] needs flow = render or capture");
      return false;
    }
    if (a.name.empty()) a.name = a.flow == AudioFlow::Render ? "Speakers" : "Microphone";
    endpoints.push_back(std::move(a));
  }
  // Sections may come in any order in the file, but entries must be sorted by id.
  std::sort(endpoints.begin(), endpoints.end(),
            [](const AudioEndpoint& x, const AudioEndpoint& y) { return x.id < y.id; });
  std::lock_guard lock(state_->mu);
  state_->entries.clear();
  // Every endpoint gets a fresh serial, even one with an unchanged id, so objects handed out
  // before the load are no longer bound to anything. A profile without audio sections leaves the
  // list empty.
  for (auto& a : endpoints) state_->entries.push_back(State::Entry{a, state_->nextSerial++});
  return true;
}

void Audio::SaveIni(Ini& ini) const {
  std::lock_guard lock(state_->mu);
  for (const auto& e : state_->entries) {
    const AudioEndpoint& a = e.endpoint;
    IniSection& s = ini.Add("audio." + std::to_string(a.id));
    s.Set("name", a.name);
    s.Set("flow", FlowName(a.flow));
    s.Set("state", AudioStateName(a.state));
    s.Set("muted", a.muted ? "1" : "0");
  }
}

// ---- Handle layer -----------------------------------------------------------------------------

HRESULT Audio::CreateEnumerator(DWORD clsContext, win::IMMDeviceEnumerator** out) {
  // Entry to the object chain. The caller receives the enumerator with one reference and must
  // release it; until then it counts in LiveObjects.
  if (out == nullptr) return win::E_POINTER;
  *out = nullptr;
  if ((clsContext & win::AUDIO_CLSCTX_INPROC_SERVER) == 0) return win::REGDB_E_CLASSNOTREG;
  if (auto hr = Injected("CreateDeviceEnumerator", "MMDeviceEnumerator")) return *hr;
  *out = new Enumerator(state_);
  return win::S_OK;
}

}  // namespace sim
