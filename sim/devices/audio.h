// The machine's audio endpoints: speakers (render) and microphones (capture), each with a device
// state and a mute switch, and the endpoint objects of win/audio.h over them.
//
// An endpoint keeps its mute switch through state changes. Objects a program holds stay bound to
// their endpoint: once the endpoint is removed or leaves the active state, its volume calls fail
// with AUDCLNT_E_DEVICE_INVALIDATED (an endpoint removed and added again under the same number is
// a new endpoint to them).
//
// Faults (sim::Fault): "CreateDeviceEnumerator" (target "MMDeviceEnumerator"),
// "EnumAudioEndpoints" (target "render", "capture" or "all"), and per endpoint, with its device
// id as the target: "Item", "ActivateEndpointVolume", "GetId", "GetState", "GetMute", "SetMute".
// An injected Windows error becomes its HRESULT; an injected value with the top bit set is used
// as the HRESULT itself.
//
// machine.ini:
//   [audio.1]
//   name = Speakers            ; friendly name (default "Speakers" / "Microphone")
//   flow = render              ; render | capture
//   state = active             ; active | disabled | notpresent | unplugged (or 1, 2, 4, 8)
//   muted = 0                  ; 0 | 1
// Without [audio.N] sections the machine has no audio endpoints.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/kernel/history.h"
#include "win/audio.h"
#include "win/types.h"

namespace sim {

class Machine;
class Ini;

enum class AudioFlow { Render, Capture };

struct AudioEndpoint {
  int id = 0;  // stable number (the N of [audio.N])
  std::string name;
  AudioFlow flow = AudioFlow::Render;
  win::DWORD state = win::DEVICE_STATE_ACTIVE;
  bool muted = false;
};

// The profile's and transcripts' name of an endpoint state: active, disabled, notpresent,
// unplugged ("?" for anything else).
const char* AudioStateName(win::DWORD state);

class Audio {
 public:
  explicit Audio(Machine& machine);
  ~Audio();
  Audio(const Audio&) = delete;
  Audio& operator=(const Audio&) = delete;

  // ---- State ----------------------------------------------------------------------------------
  // Every endpoint, by id.
  std::vector<AudioEndpoint> Endpoints() const;
  std::optional<AudioEndpoint> Find(int id) const;
  // The id of the endpoint with this friendly name (compared without case); 0 when there is
  // none or more than one.
  int FindByName(const std::string& name) const;
  // The endpoint id string programs see: "{0.0.0.00000000}.{...}" for render,
  // "{0.0.1.00000000}.{...}" for capture. Unique per id and flow.
  static std::string DeviceId(const AudioEndpoint& endpoint);

  // ---- Control side ---------------------------------------------------------------------------
  // Adds an endpoint (an id of 0 takes the next free one); returns its id, or 0 when the id is
  // taken or negative or the state is not a single DEVICE_STATE_* value. An empty name becomes
  // "Speakers" or "Microphone".
  int AddEndpoint(AudioEndpoint endpoint);
  // Removes an endpoint; objects bound to it fail from then on. False for an unknown id.
  bool RemoveEndpoint(int id);
  // One DEVICE_STATE_* value; false for an unknown id or another value.
  bool SetState(int id, win::DWORD state);
  // The user's mute switch; false for an unknown id. Not recorded in MuteChanges.
  bool SetMuted(int id, bool muted);

  // Changes of a mute switch made by programs through SetMute, in order (for transcripts).
  struct MuteChange {
    int id = 0;
    std::string name;
    bool muted = false;
    std::int64_t time = 0;  // virtual time of the change
  };
  // The most recent changes (older ones are dropped, see History); MuteChangesSince reads only
  // those from `cursor` on and moves the cursor.
  std::vector<MuteChange> MuteChanges() const;
  std::vector<MuteChange> MuteChangesSince(std::uint64_t& cursor) const;
  // Endpoint objects (enumerators, collections, devices, volumes) not yet released.
  int LiveObjects() const;

  // "audio:" and one line per endpoint: id, name, flow, state, muted or not.
  std::string Dump() const;

  // Profile: the [audio.N] sections of machine.ini. A bad file changes nothing.
  bool LoadIni(const Ini& ini, std::string& error);
  void SaveIni(Ini& ini) const;

  // ---- Used by the win/ implementation --------------------------------------------------------
  win::HRESULT CreateEnumerator(win::DWORD clsContext, win::IMMDeviceEnumerator** out);

  // Shared with the objects handed out, which may outlive a call into this area.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace sim
