// Speaker and microphone muting over the audio endpoints of win/audio.h.
#include "engine/audio_volume.h"

#include <algorithm>
#include <utility>

#include "win/error.h"

// ---- CAudioVolume -----------------------------------------------------------------------------

CAudioVolume::CAudioVolume(win::AudioPtr<win::IAudioEndpointVolume> volume, std::string id)
    : volume_(std::move(volume)), id_(std::move(id)) {}

CAudioVolume::~CAudioVolume() = default;

// An endpoint whose state cannot be read counts as not muted, so one such endpoint makes
// EveryMuted false.
bool CAudioVolume::IsMuted() const {
  bool muted = false;
  return ReadMute(muted) && muted;
}

// Keeps failure apart from "not muted", which MuteUnmuted relies on. On failure the caller's
// variable is left as it was.
bool CAudioVolume::ReadMute(bool& muted) const {
  if (!volume_) return false;
  win::BOOL state = win::FALSE;
  if (win::FAILED(volume_->GetMute(&state))) return false;
  muted = state != win::FALSE;
  return true;
}

bool CAudioVolume::SetMute(bool muted) {
  if (!volume_) return false;
  return win::SUCCEEDED(volume_->SetMute(muted ? win::TRUE : win::FALSE, nullptr));
}

// ---- CAudioEndpointList -----------------------------------------------------------------------

CAudioEndpointList::CAudioEndpointList(win::EDataFlow flow) : flow_(flow) {}

CAudioEndpointList::~CAudioEndpointList() {
  Clear();
}

void CAudioEndpointList::Clear() {
  endpoints_.clear();
}

// Appends to endpoints_, so a list that is filled again needs Clear first or its endpoints appear
// twice.
bool CAudioEndpointList::CollectEndpoints() {
  // Stays 0 unless the enumeration succeeds; MuteAll and RestoreAll refuse to act while it is 0.
  collected_ = 0;
  win::AudioPtr<win::IMMDeviceEnumerator> enumerator;
  if (win::FAILED(win::CreateDeviceEnumerator(win::AUDIO_CLSCTX_ALL, enumerator.Receive()))) {
    return false;
  }
  win::AudioPtr<win::IMMDeviceCollection> devices;
  if (win::FAILED(
          enumerator->EnumAudioEndpoints(flow_, win::DEVICE_STATE_ACTIVE, devices.Receive()))) {
    return false;
  }
  win::UINT count = 0;
  // A failed count is taken as no endpoints, and the list still counts as collected.
  if (win::FAILED(devices->GetCount(&count))) count = 0;
  for (win::UINT i = 0; i < count; ++i) {
    win::AudioPtr<win::IMMDevice> device;
    if (win::FAILED(devices->Item(i, device.Receive()))) continue;
    win::AudioPtr<win::IAudioEndpointVolume> volume;
    if (win::FAILED(
            device->ActivateEndpointVolume(win::AUDIO_CLSCTX_ALL, nullptr, volume.Receive()))) {
      continue;
    }
    std::string id;
    // An endpoint without an id is kept: it can be muted and restored through this list, but
    // MutedByUsIds leaves it out.
    if (win::FAILED(device->GetId(&id))) id.clear();
    endpoints_.push_back(std::make_unique<CAudioVolume>(std::move(volume), std::move(id)));
  }
  collected_ = 1;
  return true;
}

void CAudioEndpointList::MuteUnmuted() {
  for (auto& endpoint : endpoints_) {
    // The mark is reset first and set again only after a mute that worked. Endpoints that are
    // already muted, unmuted and unreadable end with marks 0, 1 and 0, so a restore touches only
    // the second.
    endpoint->SetMutedByUs(0);
    bool muted = false;
    if (!endpoint->ReadMute(muted) || muted) continue;
    if (endpoint->SetMute(true)) endpoint->SetMutedByUs(1);
  }
}

std::vector<std::string> CAudioEndpointList::MutedByUsIds() const {
  std::vector<std::string> ids;
  for (const auto& endpoint : endpoints_) {
    // Ids are what UnmuteEndpoints matches on, so a marked endpoint with an empty id would be of
    // no use to it.
    if (endpoint->MutedByUs() == 1 && !endpoint->Id().empty()) ids.push_back(endpoint->Id());
  }
  return ids;
}

void CAudioEndpointList::RestoreMarked() {
  for (auto& endpoint : endpoints_) {
    if (endpoint->MutedByUs() != 1) continue;
    // An endpoint the user unmuted meanwhile is left as it is.
    if (endpoint->IsMuted()) endpoint->SetMute(false);
    // Dropped after one pass, so a second restore leaves the endpoint alone until it is muted here
    // again.
    endpoint->SetMutedByUs(0);
  }
}

// True for an empty list, where SomeMuted gives false.
bool CAudioEndpointList::EveryMuted() const {
  for (const auto& endpoint : endpoints_) {
    if (!endpoint->IsMuted()) return false;
  }
  return true;
}

bool CAudioEndpointList::SomeMuted() const {
  for (const auto& endpoint : endpoints_) {
    if (endpoint->IsMuted()) return true;
  }
  return false;
}

// ---- CSpeaker ---------------------------------------------------------------------------------

CSpeaker::CSpeaker() : CAudioEndpointList(win::eRender) {}

CSpeaker::~CSpeaker() = default;

bool CSpeaker::AllMuted() const {
  return EveryMuted();
}

bool CSpeaker::MuteAll() {
  if (collected_ == 0) return false;
  // Returning here also keeps the marks of an earlier MuteAll; MuteUnmuted would reset them to 0
  // and RestoreAll would then find nothing to restore.
  if (AllMuted()) return true;
  MuteUnmuted();
  // True says that the list was collected and processed, not that each endpoint accepted the
  // change.
  return true;
}

bool CSpeaker::RestoreAll() {
  if (collected_ == 0) return false;
  // Every speaker muted by us is restored even when another one reads as unmuted (the user
  // unmuted it, or it is gone): gating the restore on all of them still being muted would leave
  // the rest muted for good.
  RestoreMarked();
  return true;
}

// ---- CMicrophone ------------------------------------------------------------------------------

CMicrophone::CMicrophone() : CAudioEndpointList(win::eCapture) {}

CMicrophone::~CMicrophone() = default;

bool CMicrophone::AnyMuted() const {
  return SomeMuted();
}

bool CMicrophone::MuteAll() {
  if (collected_ == 0) return false;
  // One muted microphone is enough to leave the others as they are, while CSpeaker returns early
  // only when all are muted.
  if (AnyMuted()) return true;
  MuteUnmuted();
  return true;
}

bool CMicrophone::RestoreAll() {
  if (collected_ == 0) return false;
  // With no microphone muted there is nothing to undo, and the marks stay as they are.
  if (!AnyMuted()) return true;
  RestoreMarked();
  return true;
}

// ---- Endpoints muted by an earlier run ------------------------------------------------------

int UnmuteEndpoints(const std::vector<std::string>& ids) {
  // Works from ids alone, without a list object or its marks, so it can undo mutes whose
  // CAudioVolume objects no longer exist.
  if (ids.empty()) return 0;
  win::AudioPtr<win::IMMDeviceEnumerator> enumerator;
  if (win::FAILED(win::CreateDeviceEnumerator(win::AUDIO_CLSCTX_ALL, enumerator.Receive()))) {
    return 0;
  }
  win::AudioPtr<win::IMMDeviceCollection> devices;
  // eAll covers playback and capture, so speaker and microphone ids can be passed together. An id
  // whose endpoint is not active is passed over.
  if (win::FAILED(
          enumerator->EnumAudioEndpoints(win::eAll, win::DEVICE_STATE_ACTIVE, devices.Receive()))) {
    return 0;
  }
  win::UINT count = 0;
  if (win::FAILED(devices->GetCount(&count))) count = 0;
  int unmuted = 0;
  for (win::UINT i = 0; i < count; ++i) {
    win::AudioPtr<win::IMMDevice> device;
    if (win::FAILED(devices->Item(i, device.Receive()))) continue;
    std::string id;
    // The id is matched before the volume interface is activated, so endpoints not asked for are
    // never opened.
    if (win::FAILED(device->GetId(&id)) || std::find(ids.begin(), ids.end(), id) == ids.end()) {
      continue;
    }
    win::AudioPtr<win::IAudioEndpointVolume> volume;
    if (win::FAILED(
            device->ActivateEndpointVolume(win::AUDIO_CLSCTX_ALL, nullptr, volume.Receive()))) {
      continue;
    }
    CAudioVolume endpoint(std::move(volume), id);
    // Counts only real changes: of two listed endpoints, one already unmuted, the result is 1.
    if (endpoint.IsMuted() && endpoint.SetMute(false)) ++unmuted;
  }
  return unmuted;
}
