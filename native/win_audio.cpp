// Audio endpoints over Core Audio: the multimedia device enumerator, its endpoint collections,
// endpoints and their endpoint-volume interfaces, each wrapped in an object of win/audio.h that
// holds the real COM interface and releases it with its last reference.
#include "win/audio.h"

#include <atomic>

#include "native/boundary.h"

#include <endpointvolume.h>
#include <mmdeviceapi.h>
#include <objbase.h>

namespace win {

namespace {

// {BCDE0395-E52F-467C-8E3D-C4579291692E}
constexpr ::GUID kClsidMMDeviceEnumerator = {
    0xBCDE0395, 0xE52F, 0x467C, {0x8E, 0x3D, 0xC4, 0x57, 0x92, 0x91, 0x69, 0x2E}};
// {A95664D2-9614-4F35-A746-DE8DB63617E6}
constexpr ::GUID kIidIMMDeviceEnumerator = {
    0xA95664D2, 0x9614, 0x4F35, {0xA7, 0x46, 0xDE, 0x8D, 0xB6, 0x36, 0x17, 0xE6}};
// {5CDF2C82-841E-4546-9722-0CF74078229A}
constexpr ::GUID kIidIAudioEndpointVolume = {
    0x5CDF2C82, 0x841E, 0x4546, {0x97, 0x22, 0x0C, 0xF7, 0x40, 0x78, 0x22, 0x9A}};

// Reference counting of a wrapper; the wrapped interface is released with the wrapper.
template <class Base, class Real>
class Wrapper : public Base {
 public:
  // Takes over the caller's reference on `real` without an AddRef of its own, so whoever builds a
  // wrapper must not release the pointer afterwards.
  explicit Wrapper(Real* real) : real_(real) {}
  ULONG AddRef() override { return ++references_; }
  // The count covers the wrapper alone; the real object sees a single Release, from the
  // destructor. `left` is a local because the members are gone once `delete this` has run.
  ULONG Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  ~Wrapper() override {
    if (real_ != nullptr) real_->Release();
  }
  Real* real_;

 private:
  // Starts at 1 for the reference handed out with the new object: one Release with no AddRef
  // before it takes the count from 1 to 0 and destroys the wrapper.
  std::atomic<ULONG> references_{1};
};

class EndpointVolume final : public Wrapper<IAudioEndpointVolume, ::IAudioEndpointVolume> {
 public:
  using Wrapper::Wrapper;
  HRESULT GetMute(BOOL* muted) override {
    if (muted == nullptr) return E_POINTER;
    ::BOOL value = 0;
    // Reads into a local so that a failed call leaves the caller's value as it was; GetState and
    // GetCount below do the same.
    const HRESULT hr = real_->GetMute(&value);
    if (SUCCEEDED(hr)) *muted = value;
    return hr;
  }
  HRESULT SetMute(BOOL muted, const GUID* eventContext) override {
    ::GUID context{};
    if (eventContext != nullptr) context = native::ToNative(*eventContext);
    return real_->SetMute(muted, eventContext != nullptr ? &context : nullptr);
  }
};

class Device final : public Wrapper<IMMDevice, ::IMMDevice> {
 public:
  using Wrapper::Wrapper;
  HRESULT ActivateEndpointVolume(DWORD clsContext, const void* activationParams,
                                 IAudioEndpointVolume** out) override {
    if (out == nullptr) return E_POINTER;
    // There is no conversion for activation parameters, so a non-null value is turned down before
    // the device is asked.
    if (activationParams != nullptr) return E_INVALIDARG;
    void* volume = nullptr;
    // On success the reference from Activate goes straight to the new EndpointVolume; on failure
    // `*out` is not written, so callers must go by the HRESULT.
    const HRESULT hr = real_->Activate(kIidIAudioEndpointVolume, clsContext, nullptr, &volume);
    if (FAILED(hr)) return hr;
    *out = new EndpointVolume(static_cast<::IAudioEndpointVolume*>(volume));
    return hr;
  }
  HRESULT GetId(std::string* id) override {
    if (id == nullptr) return E_POINTER;
    ::LPWSTR text = nullptr;
    // The system allocates the text with the COM task allocator, hence the copy into `*id` and the
    // CoTaskMemFree after it.
    const HRESULT hr = real_->GetId(&text);
    if (FAILED(hr)) return hr;
    *id = native::ToUtf8(text);
    ::CoTaskMemFree(text);
    return hr;
  }
  HRESULT GetState(DWORD* state) override {
    if (state == nullptr) return E_POINTER;
    ::DWORD value = 0;
    const HRESULT hr = real_->GetState(&value);
    if (SUCCEEDED(hr)) *state = value;
    return hr;
  }
};

class Collection final : public Wrapper<IMMDeviceCollection, ::IMMDeviceCollection> {
 public:
  using Wrapper::Wrapper;
  HRESULT GetCount(UINT* count) override {
    if (count == nullptr) return E_POINTER;
    ::UINT value = 0;
    const HRESULT hr = real_->GetCount(&value);
    if (SUCCEEDED(hr)) *count = value;
    return hr;
  }
  HRESULT Item(UINT index, IMMDevice** device) override {
    if (device == nullptr) return E_POINTER;
    ::IMMDevice* real = nullptr;
    const HRESULT hr = real_->Item(index, &real);
    if (FAILED(hr)) return hr;
    *device = new Device(real);
    return hr;
  }
};

class Enumerator final : public Wrapper<IMMDeviceEnumerator, ::IMMDeviceEnumerator> {
 public:
  using Wrapper::Wrapper;
  HRESULT EnumAudioEndpoints(EDataFlow flow, DWORD stateMask, IMMDeviceCollection** out) override {
    if (out == nullptr) return E_POINTER;
    ::IMMDeviceCollection* real = nullptr;
    // The flow is cast by number, so the values of EDataFlow in win/ must equal those of Core
    // Audio.
    const HRESULT hr = real_->EnumAudioEndpoints(static_cast<::EDataFlow>(flow), stateMask, &real);
    if (FAILED(hr)) return hr;
    *out = new Collection(real);
    return hr;
  }
};

}  // namespace

// COM must already be initialised on the calling thread. The enumerator leads to collections,
// those to devices and those to volume interfaces; each wrapper holds its own real reference, so
// they can be released in any order.
HRESULT CreateDeviceEnumerator(DWORD clsContext, IMMDeviceEnumerator** out) {
  if (out == nullptr) return E_POINTER;
  void* real = nullptr;
  const HRESULT hr = ::CoCreateInstance(kClsidMMDeviceEnumerator, nullptr, clsContext,
                                        kIidIMMDeviceEnumerator, &real);
  if (FAILED(hr)) return hr;
  *out = new Enumerator(static_cast<::IMMDeviceEnumerator*>(real));
  return hr;
}

}  // namespace win
