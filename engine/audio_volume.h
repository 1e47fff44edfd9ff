// Muting of the machine's speakers and microphones while the Quivel state lasts. Each collection
// holds the active endpoints of one direction, mutes them on entry, remembers which ones it muted
// itself, and on leaving unmutes exactly those; endpoints the user had muted stay muted.
//
// The calling thread must have initialised COM. The collections are not locked: the Quivel
// action serialises its calls.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "win/audio.h"
#include "win/types.h"

// One endpoint and whether this service muted it.
class CAudioVolume {
 public:
  explicit CAudioVolume(win::AudioPtr<win::IAudioEndpointVolume> volume, std::string id = {});
  virtual ~CAudioVolume();
  CAudioVolume(const CAudioVolume&) = delete;
  CAudioVolume& operator=(const CAudioVolume&) = delete;

  // True when the mute switch can be read and is on.
  bool IsMuted() const;
  // Reads the mute switch into `muted`; false (and `muted` untouched) when it cannot be read.
  bool ReadMute(bool& muted) const;
  // SetMute without an event context; true when the call succeeded.
  bool SetMute(bool muted);
  bool HasInterface() const { return static_cast<bool>(volume_); }

  win::DWORD MutedByUs() const { return mutedByUs_; }
  void SetMutedByUs(win::DWORD mutedByUs) { mutedByUs_ = mutedByUs; }
  // The endpoint id string; empty when it could not be read.
  const std::string& Id() const { return id_; }

 private:
  win::DWORD mutedByUs_ = 0;
  win::AudioPtr<win::IAudioEndpointVolume> volume_;
  std::string id_;
};

// The shape shared by the speaker and microphone collections.
class CAudioEndpointList {
 public:
  virtual ~CAudioEndpointList();
  CAudioEndpointList(const CAudioEndpointList&) = delete;
  CAudioEndpointList& operator=(const CAudioEndpointList&) = delete;

  // Deletes every held endpoint.
  void Clear();
  // Appends every active endpoint of this collection's direction. True when the enumeration
  // itself succeeded; the result is kept as the collected flag. Endpoints that cannot be
  // reached or activated are skipped.
  bool CollectEndpoints();

  bool IsCollected() const { return collected_ != 0; }
  std::size_t Count() const { return endpoints_.size(); }
  const CAudioVolume& Endpoint(std::size_t index) const { return *endpoints_[index]; }
  // The ids of the endpoints this collection muted and has not restored yet.
  std::vector<std::string> MutedByUsIds() const;

 protected:
  explicit CAudioEndpointList(win::EDataFlow flow);

  // Marks and mutes every held endpoint that reads as not muted. An endpoint whose switch cannot
  // be read is left alone: it may be one the user muted.
  void MuteUnmuted();
  // Unmutes every endpoint muted by us that is still muted; clears every mark.
  void RestoreMarked();
  bool EveryMuted() const;
  bool SomeMuted() const;

  win::DWORD collected_ = 0;
  std::vector<std::unique_ptr<CAudioVolume>> endpoints_;

 private:
  win::EDataFlow flow_;
};

// Render endpoints.
class CSpeaker : public CAudioEndpointList {
 public:
  CSpeaker();
  ~CSpeaker() override;

  // Mutes every speaker not yet muted, unless all of them are muted already. False only when
  // not collected.
  bool MuteAll();
  // Unmutes the speakers this collection muted that are still muted. False only when not
  // collected.
  bool RestoreAll();
  // Every held speaker reads as muted (true when there are none).
  bool AllMuted() const;
};

// Capture endpoints.
class CMicrophone : public CAudioEndpointList {
 public:
  CMicrophone();
  ~CMicrophone() override;

  // Mutes every microphone, unless one of them is muted already (the user's choice then stands
  // for all of them). False only when not collected.
  bool MuteAll();
  // Unmutes the microphones this collection muted, when any microphone is still muted. False
  // only when not collected.
  bool RestoreAll();
  // At least one held microphone reads as muted (false when there are none).
  bool AnyMuted() const;
};

// Unmutes the endpoints named in `ids` (of either direction) that are active and still muted;
// every other endpoint is left as it is. Returns the number unmuted. The calling thread must have
// initialised COM.
int UnmuteEndpoints(const std::vector<std::string>& ids);
