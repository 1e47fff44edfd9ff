// The Intel graphics driver's COM interface over the real object: its two methods are reached
// by their places in the object's method table, with the driver's standard calling convention.
#include "win/vendor.h"

#include <atomic>

#include "native/boundary.h"
#include "native/vendor_interfaces.h"

#include <objbase.h>
#include <oleauto.h>

namespace win::native {

namespace {

// {F932C038-6484-45CA-8FA1-7C8C279F7AEE}
constexpr ::GUID kIidIntelGraphicsControl = {
    0xF932C038, 0x6484, 0x45CA, {0x8F, 0xA1, 0x7C, 0x8C, 0x27, 0x9F, 0x7A, 0xEE}};

using EnumDisplayMethod = ::HRESULT(STDMETHODCALLTYPE*)(void* self, ::BSTR deviceName,
                                                        ::ULONG index, ::ULONG* id, ::ULONG* type,
                                                        ::ULONG* status);
using QueryDataMethod = ::HRESULT(STDMETHODCALLTYPE*)(void* self, const ::GUID* dataId,
                                                      ::ULONG size, ::BYTE* block, ::ULONG* error);

// Presents the driver's object as this layer's interface. It takes over one reference to the real
// object, counts its own users separately, and gives the real reference back when the last user
// releases it.
class IntelGraphicsControl final : public IIntelGraphicsControl {
 public:
  explicit IntelGraphicsControl(::IUnknown* real) : real_(real) {}

  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    // The result of the decrement is kept because the counter must not be read again once another
    // thread may have deleted the object.
    const ULONG left = --refs_;
    if (left == 0) {
      real_->Release();
      delete this;
    }
    return left;
  }

  // The outputs are written when the driver reports success; on failure the caller's values stay
  // as they were. A null device name reaches the driver as a null BSTR.
  HRESULT EnumDisplay(const char* deviceName, DWORD index, DWORD* id, DWORD* type,
                      DWORD* status) override {
    if (id == nullptr || type == nullptr || status == nullptr) return E_POINTER;
    const WideArg name(deviceName);
    if (!name.ok) return E_INVALIDARG;
    ::BSTR text = name.present ? ::SysAllocString(name.get()) : nullptr;
    // A null BSTR is an error here if a name was given, since the driver would otherwise see a
    // call without a name.
    if (name.present && text == nullptr) return E_OUTOFMEMORY;
    ::ULONG realId = 0;
    ::ULONG realType = 0;
    ::ULONG realStatus = 0;
    const auto method = reinterpret_cast<EnumDisplayMethod>(Method(kIntelGraphicsEnumDisplaySlot));
    const ::HRESULT hr = method(real_, text, index, &realId, &realType, &realStatus);
    ::SysFreeString(text);
    if (SUCCEEDED(hr)) {
      *id = realId;
      *type = realType;
      *status = realStatus;
    }
    return hr;
  }

  // Unlike EnumDisplay, this hands out the error value even when the call fails, so the caller can
  // read it beside the HRESULT.
  HRESULT QueryData(const GUID& dataId, DWORD size, BYTE* block, DWORD* error) override {
    if (block == nullptr || error == nullptr) return E_POINTER;
    const ::GUID realId = ToNative(dataId);
    ::ULONG realError = 0;
    const auto method = reinterpret_cast<QueryDataMethod>(Method(kIntelGraphicsQueryDataSlot));
    const ::HRESULT hr = method(real_, &realId, size, block, &realError);
    *error = realError;
    return hr;
  }

 private:
  // A COM object starts with a pointer to its method table. Slots count from 0, and IUnknown's
  // three methods take 0 to 2.
  void* Method(int slot) const { return (*reinterpret_cast<void***>(real_))[slot]; }

  ::IUnknown* real_;
  std::atomic<ULONG> refs_{1};
};

}  // namespace

// On a match the wrapper takes over the caller's reference to `real`. On null that reference still
// belongs to the caller, and CoCreateInstance then releases it.
void* WrapVendorInterface(const ::GUID& iid, void* real) {
  if (iid == kIidIntelGraphicsControl) {
    return static_cast<IIntelGraphicsControl*>(
        new IntelGraphicsControl(static_cast<::IUnknown*>(real)));
  }
  return nullptr;
}

}  // namespace win::native
