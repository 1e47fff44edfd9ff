// WMI over COM: the locator, services, enumerators and class objects of win/wmi.h wrap the real
// interfaces; properties come back as the variants of win/wmi.h with UTF-8 text.
#include "win/wmi.h"

#include <atomic>
#include <memory>

#include "native/boundary.h"

#include <objbase.h>
#include <oleauto.h>
#include <wbemcli.h>

#undef CoCreateInstance

namespace win {

namespace {

// {4590F811-1D3A-11D0-891F-00AA004B2E24}
constexpr ::GUID kClsidWbemLocator = {
    0x4590F811, 0x1D3A, 0x11D0, {0x89, 0x1F, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};
// {DC12A687-737F-11CF-884D-00AA004B2E24}
constexpr ::GUID kIidIWbemLocator = {
    0xDC12A687, 0x737F, 0x11CF, {0x88, 0x4D, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};

// A BSTR owned for one call; null text gives a null BSTR. `ok` is false for text that is not
// valid UTF-8 or when memory ran out.
class Bstr {
 public:
  explicit Bstr(const char* text) {
    if (text == nullptr) return;
    auto wide = native::ToWide(text);
    if (!wide) {
      ok = false;
      return;
    }
    value_ = ::SysAllocStringLen(wide->data(), static_cast<::UINT>(wide->size()));
    ok = value_ != nullptr;
  }
  ~Bstr() { ::SysFreeString(value_); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  ::BSTR get() const { return value_; }
  bool ok = true;

 private:
  ::BSTR value_ = nullptr;
};

// Gives access to the wrapped interface (for CoSetProxyBlanket).
class Holder {
 public:
  virtual ::IUnknown* Wrapped() const = 0;

 protected:
  ~Holder() = default;
};

template <class Base, class Inner>
class Wrapper : public Base, public Holder {
 public:
  explicit Wrapper(Inner* real) : real_(real) {}
  ULONG AddRef() override { return ++references_; }
  ULONG Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }
  ::IUnknown* Wrapped() const override { return real_; }

 protected:
  ~Wrapper() override {
    if (real_ != nullptr) real_->Release();
  }
  Inner* real_;

 private:
  std::atomic<ULONG> references_{1};
};

// Converts a property value. WMI hands 64-bit integers out as text, as Windows does.
HRESULT FromNative(const ::VARIANT& in, VARIANT& out) {
  VARIANT value;
  switch (in.vt) {
    case ::VT_EMPTY:
      value.vt = VT_EMPTY;
      break;
    case ::VT_NULL:
      value.vt = VT_NULL;
      break;
    case ::VT_I1:
      value.vt = VT_I4;
      value.llVal = in.cVal;
      break;
    case ::VT_I2:
      value.vt = VT_I4;
      value.llVal = in.iVal;
      break;
    case ::VT_I4:
    case ::VT_INT:
      value.vt = VT_I4;
      value.llVal = in.lVal;
      break;
    case ::VT_UI1:
      value.vt = VT_UI4;
      value.ullVal = in.bVal;
      break;
    case ::VT_UI2:
      value.vt = VT_UI4;
      value.ullVal = in.uiVal;
      break;
    case ::VT_UI4:
    case ::VT_UINT:
      value.vt = VT_UI4;
      value.ullVal = in.ulVal;
      break;
    case ::VT_I8:
      value.vt = VT_I8;
      value.llVal = in.llVal;
      break;
    case ::VT_UI8:
      value.vt = VT_UI8;
      value.ullVal = in.ullVal;
      break;
    case ::VT_BOOL:
      value.vt = VT_BOOL;
      value.boolVal = in.boolVal;
      break;
    case ::VT_BSTR:
      value.vt = VT_BSTR;
      value.bstrVal = native::ToUtf8(std::wstring_view(in.bstrVal, ::SysStringLen(in.bstrVal)));
      break;
    default: {
      // Anything else (dates, reals, arrays) as its text, when it has one.
      ::VARIANT text;
      ::VariantInit(&text);
      const HRESULT hr = ::VariantChangeType(&text, const_cast<::VARIANT*>(&in), 0,
                                             static_cast<::VARTYPE>(::VT_BSTR));
      if (FAILED(hr)) return hr;
      value.vt = VT_BSTR;
      value.bstrVal = native::ToUtf8(std::wstring_view(text.bstrVal, ::SysStringLen(text.bstrVal)));
      ::VariantClear(&text);
      break;
    }
  }
  out = std::move(value);
  return S_OK;
}

class ClassObject final : public Wrapper<IWbemClassObject, ::IWbemClassObject> {
 public:
  using Wrapper::Wrapper;
  HRESULT Get(const char* name, LONG flags, VARIANT* value, CIMTYPE* type, LONG* flavor) override {
    if (name == nullptr) return WBEM_E_INVALID_PARAMETER;
    auto wide = native::ToWide(name);
    if (!wide) return WBEM_E_INVALID_PARAMETER;
    ::VARIANT real;
    ::VariantInit(&real);
    ::CIMTYPE realType = 0;
    ::LONG realFlavor = 0;
    HRESULT hr = real_->Get(wide->c_str(), flags, value != nullptr ? &real : nullptr, &realType,
                            &realFlavor);
    if (FAILED(hr)) return hr;
    if (value != nullptr) {
      VARIANT converted;
      const HRESULT conversion = FromNative(real, converted);
      ::VariantClear(&real);
      if (FAILED(conversion)) return conversion;
      *value = std::move(converted);
    }
    if (type != nullptr) *type = realType;
    if (flavor != nullptr) *flavor = realFlavor;
    return hr;
  }
};

class EnumClassObject final : public Wrapper<IEnumWbemClassObject, ::IEnumWbemClassObject> {
 public:
  using Wrapper::Wrapper;
  HRESULT Next(LONG timeoutMs, ULONG count, IWbemClassObject** objects, ULONG* returned) override {
    if (objects == nullptr || returned == nullptr) return WBEM_E_INVALID_PARAMETER;
    auto real = std::make_unique<::IWbemClassObject*[]>(count);
    ::ULONG got = 0;
    const HRESULT hr = real_->Next(timeoutMs, count, real.get(), &got);
    if (FAILED(hr)) return hr;
    for (::ULONG i = 0; i < got; ++i) objects[i] = new ClassObject(real[i]);
    *returned = got;
    return hr;
  }
};

class Services final : public Wrapper<IWbemServices, ::IWbemServices> {
 public:
  using Wrapper::Wrapper;
  HRESULT CreateInstanceEnum(const char* className, LONG flags, void* context,
                             IEnumWbemClassObject** out) override {
    if (out == nullptr) return WBEM_E_INVALID_PARAMETER;
    Bstr name(className);
    if (!name.ok) return WBEM_E_INVALID_PARAMETER;
    ::IEnumWbemClassObject* real = nullptr;
    const HRESULT hr =
        real_->CreateInstanceEnum(name.get(), flags, static_cast<::IWbemContext*>(context), &real);
    if (FAILED(hr)) return hr;
    *out = new EnumClassObject(real);
    return hr;
  }
  HRESULT ExecQuery(const char* language, const char* query, LONG flags, void* context,
                    IEnumWbemClassObject** out) override {
    if (out == nullptr) return WBEM_E_INVALID_PARAMETER;
    Bstr realLanguage(language);
    Bstr realQuery(query);
    if (!realLanguage.ok || !realQuery.ok) return WBEM_E_INVALID_PARAMETER;
    ::IEnumWbemClassObject* real = nullptr;
    const HRESULT hr = real_->ExecQuery(realLanguage.get(), realQuery.get(), flags,
                                        static_cast<::IWbemContext*>(context), &real);
    if (FAILED(hr)) return hr;
    *out = new EnumClassObject(real);
    return hr;
  }
};

class Locator final : public Wrapper<IWbemLocator, ::IWbemLocator> {
 public:
  using Wrapper::Wrapper;
  HRESULT ConnectServer(const char* resource, const char* user, const char* password,
                        const char* locale, LONG securityFlags, const char* authority,
                        void* context, IWbemServices** out) override {
    if (out == nullptr) return WBEM_E_INVALID_PARAMETER;
    Bstr realResource(resource);
    Bstr realUser(user);
    Bstr realPassword(password);
    Bstr realLocale(locale);
    Bstr realAuthority(authority);
    if (!realResource.ok || !realUser.ok || !realPassword.ok || !realLocale.ok ||
        !realAuthority.ok) {
      return WBEM_E_INVALID_PARAMETER;
    }
    ::IWbemServices* real = nullptr;
    const HRESULT hr = real_->ConnectServer(realResource.get(), realUser.get(), realPassword.get(),
                                            realLocale.get(), securityFlags, realAuthority.get(),
                                            static_cast<::IWbemContext*>(context), &real);
    if (FAILED(hr)) return hr;
    *out = new Services(real);
    return hr;
  }
};

}  // namespace

void VariantInit(VARIANT* value) {
  if (value != nullptr) *value = VARIANT{};
}

HRESULT VariantClear(VARIANT* value) {
  if (value == nullptr) return E_INVALIDARG;
  *value = VARIANT{};
  return S_OK;
}

HRESULT CoCreateInstance(const GUID& clsid, IUnknown* outer, DWORD clsContext, const GUID& iid,
                         void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  const ::GUID realClsid = native::ToNative(clsid);
  const ::GUID realIid = native::ToNative(iid);
  void* real = nullptr;
  const HRESULT hr = ::CoCreateInstance(realClsid, nullptr, clsContext, realIid, &real);
  if (FAILED(hr)) return hr;
  if (realIid == kIidIWbemLocator) {
    *out = static_cast<IWbemLocator*>(new Locator(static_cast<::IWbemLocator*>(real)));
    return hr;
  }
  // The object exists, but this layer has no form of that interface to hand out.
  static_cast<::IUnknown*>(real)->Release();
  return E_NOINTERFACE;
}

HRESULT CoSetProxyBlanket(IUnknown* proxy, DWORD authnService, DWORD authzService,
                          const char* principalName, DWORD authnLevel, DWORD impLevel,
                          void* authInfo, DWORD capabilities) {
  const auto* holder = dynamic_cast<const Holder*>(proxy);
  if (holder == nullptr) return E_INVALIDARG;
  native::WideArg principal(principalName);
  if (!principal.ok) return E_INVALIDARG;
  return ::CoSetProxyBlanket(holder->Wrapped(), authnService, authzService,
                             const_cast<wchar_t*>(principal.get()), authnLevel, impLevel,
                             static_cast<::RPC_AUTH_IDENTITY_HANDLE>(authInfo), capabilities);
}

}  // namespace win
