// Audio endpoints: the machine's speakers and microphones, enumerated by data flow and device
// state, and the endpoint-volume interface through which an endpoint is muted and unmuted.
//
// The objects are reference counted: each one handed out carries one reference that its receiver
// releases (AudioPtr does it). A call on an endpoint that has gone away or left the active state
// fails with AUDCLNT_E_DEVICE_INVALIDATED; the objects themselves stay usable until released.
#pragma once

#include <string>

#include "win/error.h"
#include "win/types.h"

namespace win {

// Data-flow directions.
enum EDataFlow : DWORD { eRender = 0, eCapture = 1, eAll = 2 };

// Device states, and the mask of all of them.
inline constexpr DWORD DEVICE_STATE_ACTIVE = 0x00000001;
inline constexpr DWORD DEVICE_STATE_DISABLED = 0x00000002;
inline constexpr DWORD DEVICE_STATE_NOTPRESENT = 0x00000004;
inline constexpr DWORD DEVICE_STATE_UNPLUGGED = 0x00000008;
inline constexpr DWORD DEVICE_STATEMASK_ALL = 0x0000000F;

// Class contexts in which an audio object may be created; the endpoint objects are in-process.
inline constexpr DWORD AUDIO_CLSCTX_INPROC_SERVER = 0x1;
inline constexpr DWORD AUDIO_CLSCTX_INPROC_HANDLER = 0x2;
inline constexpr DWORD AUDIO_CLSCTX_LOCAL_SERVER = 0x4;
inline constexpr DWORD AUDIO_CLSCTX_REMOTE_SERVER = 0x10;
inline constexpr DWORD AUDIO_CLSCTX_ALL = AUDIO_CLSCTX_INPROC_SERVER | AUDIO_CLSCTX_INPROC_HANDLER |
                                          AUDIO_CLSCTX_LOCAL_SERVER | AUDIO_CLSCTX_REMOTE_SERVER;

// The endpoint is gone, or no longer active.
inline constexpr HRESULT AUDCLNT_E_DEVICE_INVALIDATED = static_cast<HRESULT>(0x88890004u);

// Reference counting shared by the audio objects. Release deletes the object at zero.
class IAudioObject {
 public:
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  IAudioObject() = default;
  virtual ~IAudioObject() = default;
  IAudioObject(const IAudioObject&) = delete;
  IAudioObject& operator=(const IAudioObject&) = delete;
};

// The volume controls of one endpoint; only the mute switch is carried.
class IAudioEndpointVolume : public IAudioObject {
 public:
  // E_POINTER for a null out-parameter; the out-parameter is untouched on failure.
  virtual HRESULT GetMute(BOOL* muted) = 0;
  // S_OK when the switch changed, S_FALSE when it already had that position. The event context
  // names the caller in the change notification; null for none.
  virtual HRESULT SetMute(BOOL muted, const GUID* eventContext) = 0;
};

// One endpoint.
class IMMDevice : public IAudioObject {
 public:
  // The endpoint's volume controls. Activation parameters must be null (there are none for this
  // interface); E_INVALIDARG otherwise.
  virtual HRESULT ActivateEndpointVolume(DWORD clsContext, const void* activationParams,
                                         IAudioEndpointVolume** out) = 0;
  // The endpoint id string, stable for the endpoint's life.
  virtual HRESULT GetId(std::string* id) = 0;
  // One DEVICE_STATE_* value; DEVICE_STATE_NOTPRESENT once the endpoint has gone.
  virtual HRESULT GetState(DWORD* state) = 0;
};

// The endpoints that matched an enumeration, as they were at that moment.
class IMMDeviceCollection : public IAudioObject {
 public:
  virtual HRESULT GetCount(UINT* count) = 0;
  // E_INVALIDARG for an index at or past the count.
  virtual HRESULT Item(UINT index, IMMDevice** device) = 0;
};

class IMMDeviceEnumerator : public IAudioObject {
 public:
  // Endpoints of a direction (or eAll) whose state is in `stateMask`, in the machine's order.
  // E_INVALIDARG for an unknown direction or a mask outside DEVICE_STATEMASK_ALL (or zero).
  virtual HRESULT EnumAudioEndpoints(EDataFlow flow, DWORD stateMask,
                                     IMMDeviceCollection** out) = 0;
};

// Creates the multimedia device enumerator, as creating its COM class would: CO_E_NOTINITIALIZED
// on a thread that has not initialised COM, REGDB_E_CLASSNOTREG when the context does not allow
// an in-process server, E_POINTER for a null out-parameter.
HRESULT CreateDeviceEnumerator(DWORD clsContext, IMMDeviceEnumerator** out);

// Owns one reference to an audio object; releases it when it goes.
template <class T>
class AudioPtr {
 public:
  AudioPtr() = default;
  // Adopts the reference the caller holds.
  explicit AudioPtr(T* object) : object_(object) {}
  AudioPtr(const AudioPtr&) = delete;
  AudioPtr& operator=(const AudioPtr&) = delete;
  AudioPtr(AudioPtr&& other) noexcept : object_(other.Take()) {}
  AudioPtr& operator=(AudioPtr&& other) noexcept {
    if (this != &other) Reset(other.Take());
    return *this;
  }
  ~AudioPtr() { Reset(); }

  T* Get() const { return object_; }
  T* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // Releases what is held and hands out the slot for a call that returns a new reference.
  T** Receive() {
    Reset();
    return &object_;
  }
  [[nodiscard]] T* Take() {
    T* object = object_;
    object_ = nullptr;
    return object;
  }
  void Reset(T* object = nullptr) {
    if (object_ != nullptr) object_->Release();
    object_ = object;
  }

 private:
  T* object_ = nullptr;
};

}  // namespace win
