// WMI over COM: the locator, services, enumerators and class objects of win/wmi.h wrap the real
// interfaces; properties come back as the variants of win/wmi.h with UTF-8 text.
#include "win/wmi.h"

#include <atomic>
#include <cstdint>
#include <memory>

#include "native/boundary.h"
#include "native/variant_text.h"
#include "native/vendor_interfaces.h"

#include <objbase.h>
#include <oleauto.h>
#include <wbemcli.h>

#undef CoCreateInstance
// <wingdi.h> renames GetObject, and with it the method of the real services interface.
#ifdef GetObject
#undef GetObject
// With the rename in force while <wbemcli.h> was read, the real method is declared as GetObjectW.
// Undefining the macro keeps this layer's own GetObject under its plain name, and
// Services::GetObject reaches the real one through this macro.
#define QUIVEL_NATIVE_GET_OBJECT GetObjectW
#else
#define QUIVEL_NATIVE_GET_OBJECT GetObject
#endif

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
  // Null text leaves `ok` true with a null BSTR, so callers can tell an omitted argument from a
  // failed conversion.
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
  // A copy would free the same BSTR twice.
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
  // The pointer is borrowed: no reference is added, so it is good while the wrapper lives.
  // ExecMethod also uses it, to unwrap its input parameters.
  virtual ::IUnknown* Wrapped() const = 0;

 protected:
  ~Holder() = default;
};

// Joins an interface of this layer (Base) with the real one behind it (Inner). The constructor
// takes over one reference to the real object without adding its own, and the wrapper's count
// starts at 1 for whoever created it. However many users the wrapper has, the real object sees one
// reference from it.
template <class Base, class Inner>
class Wrapper : public Base, public Holder {
 public:
  explicit Wrapper(Inner* real) : real_(real) {}
  ULONG AddRef() override { return ++references_; }
  ULONG Release() override {
    // The decremented value is kept in a local because `this` may be gone once the count has
    // dropped.
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }
  ::IUnknown* Wrapped() const override { return real_; }

 protected:
  // Runs from the last Release and gives back the reference taken over by the constructor.
  ~Wrapper() override {
    if (real_ != nullptr) real_->Release();
  }
  Inner* real_;

 private:
  std::atomic<ULONG> references_{1};
};

// The integer elements of a safe array of one dimension, from its lower to its upper bound.
HRESULT ArrayFromNative(const ::VARIANT& in, VARIANT& out) {
  const ::VARTYPE element = in.vt & ~::VT_ARRAY;
  ::SAFEARRAY* array = in.parray;
  // Reading with a single index works for one dimension, so arrays with more are refused.
  if (array == nullptr || ::SafeArrayGetDim(array) != 1) return DISP_E_TYPEMISMATCH;
  ::LONG lower = 0;
  ::LONG upper = -1;
  HRESULT hr = ::SafeArrayGetLBound(array, 1, &lower);
  if (SUCCEEDED(hr)) hr = ::SafeArrayGetUBound(array, 1, &upper);
  if (FAILED(hr)) return hr;
  VARIANT value;
  value.lowerBound = lower;
  // Both bounds are inclusive, and the lower one need not be 0: bounds 1 and 3 give three elements
  // with lowerBound 1. An empty array has its upper bound one below the lower, so the loop does
  // not run.
  for (::LONG i = lower; i <= upper; ++i) {
    LONGLONG n = 0;
    // SafeArrayGetElement writes as many bytes as the element has, so each case reads into a
    // variable of exactly that type before widening. Signed elements keep their sign: a 16-bit -1
    // becomes -1 in a VT_I4 array.
    switch (element) {
      case ::VT_UI1: {
        ::BYTE b = 0;
        hr = ::SafeArrayGetElement(array, &i, &b);
        n = b;
        value.vt = VT_ARRAY | VT_UI1;
        break;
      }
      case ::VT_I2: {
        ::SHORT v = 0;
        hr = ::SafeArrayGetElement(array, &i, &v);
        n = v;
        value.vt = VT_ARRAY | VT_I4;
        break;
      }
      case ::VT_UI2: {
        ::USHORT v = 0;
        hr = ::SafeArrayGetElement(array, &i, &v);
        n = v;
        value.vt = VT_ARRAY | VT_UI4;
        break;
      }
      case ::VT_I4:
      case ::VT_INT: {
        ::LONG v = 0;
        hr = ::SafeArrayGetElement(array, &i, &v);
        n = v;
        value.vt = VT_ARRAY | VT_I4;
        break;
      }
      case ::VT_UI4:
      case ::VT_UINT: {
        ::ULONG v = 0;
        hr = ::SafeArrayGetElement(array, &i, &v);
        n = v;
        value.vt = VT_ARRAY | VT_UI4;
        break;
      }
      default:
        return DISP_E_TYPEMISMATCH;
    }
    if (FAILED(hr)) return hr;
    value.arrayVal.push_back(n);
  }
  // An empty array never reached the switch, so its type is worked out from the element type here;
  // otherwise the caller would see VT_EMPTY instead of an array without elements.
  if (value.vt == VT_EMPTY) {
    value.vt = static_cast<VARTYPE>(
        VT_ARRAY | (element == ::VT_UI1                                               ? VT_UI1
                    : element == ::VT_I2 || element == ::VT_I4 || element == ::VT_INT ? VT_I4
                                                                                      : VT_UI4));
  }
  // Reached when every element was read, so a failure part way leaves `out` untouched.
  out = std::move(value);
  return S_OK;
}

// Converts a property value. WMI hands 64-bit integers out as text, as Windows does.
HRESULT FromNative(const ::VARIANT& in, VARIANT& out) {
  if ((in.vt & ::VT_ARRAY) != 0) return ArrayFromNative(in, out);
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
      value.vt = VT_UI1;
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
      std::string text;
      const HRESULT hr = native::VariantText(in, text);
      if (FAILED(hr)) return hr;
      value.vt = VT_BSTR;
      value.bstrVal = std::move(text);
      break;
    }
  }
  out = std::move(value);
  return S_OK;
}

// WMI carries unsigned 16- and 32-bit properties in signed variants; this layer hands them out
// with their unsigned type, as the CIM type says.
void Unsigned(::CIMTYPE type, VARIANT& value) {
  // The array flag is masked off so that a property and an array of the same CIM type take the
  // same path.
  const ::CIMTYPE element = type & ~::CIM_FLAG_ARRAY;
  if (element != ::CIM_UINT16 && element != ::CIM_UINT32) return;
  // Values that already have another type are left alone, including VT_NULL for a property without
  // a value.
  if (value.vt == VT_I4) {
    value.vt = VT_UI4;
    // A uint32 of 4294967295 arrives as VT_I4 with -1; the cast to 32 bits restores 4294967295.
    // Without the cast, widening would keep the sign and give a huge 64-bit number.
    value.ullVal = static_cast<std::uint32_t>(value.llVal);
    value.llVal = 0;
  } else if (value.vt == (VT_ARRAY | VT_I4)) {
    value.vt = VT_ARRAY | VT_UI4;
    for (auto& n : value.arrayVal) n = static_cast<std::uint32_t>(n);
  }
}

// A value in the form WMI takes it: uint32 as VT_I4 (its bit pattern), 64-bit integers as
// decimal text, integer arrays as safe arrays of bytes or of 32-bit numbers. The caller clears
// `out`.
HRESULT ToNative(const VARIANT& in, ::VARIANT& out) {
  ::VariantInit(&out);
  // Sets the type after the allocation has succeeded. Until then `out` is still VT_EMPTY from
  // VariantInit, so a failure leaves the caller nothing to free.
  auto text = [&](const std::string& utf8) {
    auto wide = native::ToWide(utf8);
    if (!wide) return WBEM_E_INVALID_PARAMETER;
    out.bstrVal = ::SysAllocStringLen(wide->data(), static_cast<::UINT>(wide->size()));
    if (out.bstrVal == nullptr) return E_OUTOFMEMORY;
    out.vt = ::VT_BSTR;
    return S_OK;
  };
  if ((in.vt & VT_ARRAY) != 0) {
    // Arrays that are not bytes go as 32-bit numbers, whatever their element type.
    const bool bytes = (in.vt & ~VT_ARRAY) == VT_UI1;
    ::SAFEARRAYBOUND bound{static_cast<::ULONG>(in.arrayVal.size()), in.lowerBound};
    ::SAFEARRAY* array =
        ::SafeArrayCreate(static_cast<::VARTYPE>(bytes ? ::VT_UI1 : ::VT_I4), 1, &bound);
    if (array == nullptr) return E_OUTOFMEMORY;
    for (std::size_t i = 0; i < in.arrayVal.size(); ++i) {
      ::LONG index = in.lowerBound + static_cast<::LONG>(i);
      ::BYTE b = static_cast<::BYTE>(in.arrayVal[i]);
      ::LONG l = static_cast<::LONG>(in.arrayVal[i]);
      // Takes the address of a value of the array's element type, hence the choice between the
      // byte and the 32-bit copy.
      const HRESULT hr = ::SafeArrayPutElement(
          array, &index, bytes ? static_cast<void*>(&b) : static_cast<void*>(&l));
      // The array is not yet in `out`, so clearing `out` would not free it.
      if (FAILED(hr)) {
        ::SafeArrayDestroy(array);
        return hr;
      }
    }
    // From here `out` owns the array, and the caller's VariantClear destroys it with its elements.
    out.vt = static_cast<::VARTYPE>(::VT_ARRAY | (bytes ? ::VT_UI1 : ::VT_I4));
    out.parray = array;
    return S_OK;
  }
  switch (in.vt) {
    // An empty variant is written as null as well, so the two cannot be told apart afterwards.
    case VT_EMPTY:
    case VT_NULL:
      out.vt = ::VT_NULL;
      return S_OK;
    case VT_BOOL:
      out.vt = ::VT_BOOL;
      out.boolVal = in.boolVal;
      return S_OK;
    case VT_UI1:
      out.vt = ::VT_UI1;
      out.bVal = static_cast<::BYTE>(in.ullVal);
      return S_OK;
    case VT_I4:
      out.vt = ::VT_I4;
      out.lVal = static_cast<::LONG>(in.llVal);
      return S_OK;
    case VT_UI4:
      out.vt = ::VT_I4;
      // 4294967295 goes out as -1 with the same 32 bits; Unsigned turns it back when the property
      // is read.
      out.lVal = static_cast<::LONG>(static_cast<std::uint32_t>(in.ullVal));
      return S_OK;
    case VT_I8:
      // 5000000000 does not fit VT_I4 and goes as the text "5000000000".
      return text(std::to_string(in.llVal));
    case VT_UI8:
      return text(std::to_string(in.ullVal));
    case VT_BSTR:
      return text(in.bstrVal);
    default:
      return WBEM_E_TYPE_MISMATCH;
  }
}

// Wraps one WMI object, which may be an instance, a class, or the parameters of a method. Get and
// Put carry values through FromNative and ToNative, and objects that the real one hands out are
// wrapped in this class too.
class ClassObject final : public Wrapper<IWbemClassObject, ::IWbemClassObject> {
 public:
  using Wrapper::Wrapper;
  // Reads a property; value, type and flavor may each be null if not wanted. If the call or the
  // conversion fails, none of the three is written.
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
      // The real variant is cleared before the result is checked, so it is freed on both paths.
      const HRESULT conversion = FromNative(real, converted);
      ::VariantClear(&real);
      if (FAILED(conversion)) return conversion;
      // Needs the CIM type the real call reported, because the variant alone does not show that a
      // number is unsigned.
      Unsigned(realType, converted);
      *value = std::move(converted);
    }
    if (type != nullptr) *type = realType;
    if (flavor != nullptr) *flavor = realFlavor;
    return hr;
  }

  HRESULT Put(const char* name, LONG flags, const VARIANT* value, CIMTYPE type) override {
    if (name == nullptr) return WBEM_E_INVALID_PARAMETER;
    auto wide = native::ToWide(name);
    if (!wide) return WBEM_E_INVALID_PARAMETER;
    ::VARIANT real;
    ::VariantInit(&real);
    // A null value is passed on as null, which differs from a variant holding VT_NULL.
    if (value != nullptr) {
      const HRESULT conversion = ToNative(*value, real);
      // Returning without VariantClear leaks nothing, since a failed ToNative leaves no memory in
      // `real`.
      if (FAILED(conversion)) return conversion;
    }
    const HRESULT hr = real_->Put(wide->c_str(), flags, value != nullptr ? &real : nullptr, type);
    ::VariantClear(&real);
    return hr;
  }

  // Fetches the objects that describe a method's input and output parameters. Both outputs are set
  // to null first, so they are defined on each error path.
  HRESULT GetMethod(const char* name, LONG flags, IWbemClassObject** in,
                    IWbemClassObject** out) override {
    if (in != nullptr) *in = nullptr;
    if (out != nullptr) *out = nullptr;
    if (name == nullptr) return WBEM_E_INVALID_PARAMETER;
    auto wide = native::ToWide(name);
    if (!wide) return WBEM_E_INVALID_PARAMETER;
    ::IWbemClassObject* realIn = nullptr;
    ::IWbemClassObject* realOut = nullptr;
    const HRESULT hr = real_->GetMethod(wide->c_str(), flags, in != nullptr ? &realIn : nullptr,
                                        out != nullptr ? &realOut : nullptr);
    if (FAILED(hr)) return hr;
    // A method without input parameters succeeds with a null object, and the caller's pointer then
    // stays null. Otherwise the wrapper takes over the returned reference.
    if (in != nullptr && realIn != nullptr) *in = new ClassObject(realIn);
    if (out != nullptr && realOut != nullptr) *out = new ClassObject(realOut);
    return hr;
  }

  HRESULT SpawnInstance(LONG flags, IWbemClassObject** instance) override {
    if (instance == nullptr) return WBEM_E_INVALID_PARAMETER;
    *instance = nullptr;
    ::IWbemClassObject* real = nullptr;
    const HRESULT hr = real_->SpawnInstance(flags, &real);
    if (FAILED(hr)) return hr;
    *instance = new ClassObject(real);
    return hr;
  }
};

class EnumClassObject final : public Wrapper<IEnumWbemClassObject, ::IEnumWbemClassObject> {
 public:
  using Wrapper::Wrapper;
  // Fetches up to `count` objects and wraps those received. Success does not mean a full batch:
  // with 10 asked for and 3 left, 3 are wrapped and the success code WBEM_S_FALSE goes back
  // unchanged. On failure neither `objects` nor `returned` is written.
  HRESULT Next(LONG timeoutMs, ULONG count, IWbemClassObject** objects, ULONG* returned) override {
    if (objects == nullptr || returned == nullptr) return WBEM_E_INVALID_PARAMETER;
    auto real = std::make_unique<::IWbemClassObject*[]>(count);
    ::ULONG got = 0;
    const HRESULT hr = real_->Next(timeoutMs, count, real.get(), &got);
    if (FAILED(hr)) return hr;
    // Each wrapper takes over the reference Next returned, so the temporary array has nothing to
    // release.
    for (::ULONG i = 0; i < got; ++i) objects[i] = new ClassObject(real[i]);
    *returned = got;
    return hr;
  }
};

// Wraps a connection to a WMI namespace. Its methods turn text into BSTRs that live until the
// method returns, call the real services, and wrap what comes back.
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
    // With a flag for immediate return, an error in the query may not show here but in a later
    // Next on the enumerator.
    const HRESULT hr = real_->ExecQuery(realLanguage.get(), realQuery.get(), flags,
                                        static_cast<::IWbemContext*>(context), &real);
    if (FAILED(hr)) return hr;
    *out = new EnumClassObject(real);
    return hr;
  }
  HRESULT GetObject(const char* path, LONG flags, void* context, IWbemClassObject** object,
                    void* callResult) override {
    // A call result object is refused, and the real call gets null in its place.
    if (object == nullptr || callResult != nullptr) return WBEM_E_INVALID_PARAMETER;
    *object = nullptr;
    Bstr realPath(path);
    if (!realPath.ok) return WBEM_E_INVALID_PARAMETER;
    ::IWbemClassObject* real = nullptr;
    const HRESULT hr = real_->QUIVEL_NATIVE_GET_OBJECT(
        realPath.get(), flags, static_cast<::IWbemContext*>(context), &real, nullptr);
    if (FAILED(hr)) return hr;
    *object = new ClassObject(real);
    return hr;
  }
  HRESULT ExecMethod(const char* path, const char* method, LONG flags, void* context,
                     IWbemClassObject* inParams, IWbemClassObject** outParams,
                     void* callResult) override {
    // Cleared before the argument checks, so the caller finds null after any failure.
    if (outParams != nullptr) *outParams = nullptr;
    if (path == nullptr || method == nullptr || callResult != nullptr) {
      return WBEM_E_INVALID_PARAMETER;
    }
    Bstr realPath(path);
    Bstr realMethod(method);
    if (!realPath.ok || !realMethod.ok) return WBEM_E_INVALID_PARAMETER;
    ::IWbemClassObject* realIn = nullptr;
    if (inParams != nullptr) {
      // A cast sideways from the interface to the Holder part of the same object. It gives null
      // for an object that is not one of this file's wrappers, since there is no real object to
      // take from it.
      const auto* holder = dynamic_cast<const Holder*>(inParams);
      if (holder == nullptr) return WBEM_E_INVALID_PARAMETER;
      // No reference is added, so the caller must keep inParams alive until the call returns.
      realIn = static_cast<::IWbemClassObject*>(holder->Wrapped());
    }
    ::IWbemClassObject* realOut = nullptr;
    const HRESULT hr = real_->ExecMethod(realPath.get(), realMethod.get(), flags,
                                         static_cast<::IWbemContext*>(context), realIn,
                                         outParams != nullptr ? &realOut : nullptr, nullptr);
    if (FAILED(hr)) {
      // On failure no wrapper takes over the output object, so a reference that was handed out is
      // released here.
      if (realOut != nullptr) realOut->Release();
      return hr;
    }
    // A method without output parameters leaves the caller's pointer null even on success.
    if (outParams != nullptr && realOut != nullptr) *outParams = new ClassObject(realOut);
    return hr;
  }
};

class Locator final : public Wrapper<IWbemLocator, ::IWbemLocator> {
 public:
  using Wrapper::Wrapper;
  // Opens a namespace and wraps the services for it. Null text stays a null BSTR, which differs
  // from empty text: a null user, for example, means the caller's current identity.
  HRESULT ConnectServer(const char* resource, const char* user, const char* password,
                        const char* locale, LONG securityFlags, const char* authority,
                        void* context, IWbemServices** out) override {
    if (out == nullptr) return WBEM_E_INVALID_PARAMETER;
    Bstr realResource(resource);
    Bstr realUser(user);
    Bstr realPassword(password);
    Bstr realLocale(locale);
    Bstr realAuthority(authority);
    // The five texts are checked together before connecting, so text that could not be converted
    // is not mistaken for an omitted argument.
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

// Creates the real object, then wraps it by the interface id asked for: the WMI locator here, a
// vendor interface through WrapVendorInterface. The result starts with one reference, which
// belongs to the caller.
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
  // Null means no wrapper took over the reference to `real`, so it is released below.
  if (void* vendor = native::WrapVendorInterface(realIid, real)) {
    *out = vendor;
    return hr;
  }
  // The object exists, but this layer has no form of that interface to hand out.
  static_cast<::IUnknown*>(real)->Release();
  return E_NOINTERFACE;
}

// Applies the security settings to the real proxy behind a wrapper, because COM knows nothing of
// the wrapper itself.
HRESULT CoSetProxyBlanket(IUnknown* proxy, DWORD authnService, DWORD authzService,
                          const char* principalName, DWORD authnLevel, DWORD impLevel,
                          void* authInfo, DWORD capabilities) {
  const auto* holder = dynamic_cast<const Holder*>(proxy);
  // Covers a null proxy as well as objects that do not derive from Holder, such as the vendor
  // wrapper.
  if (holder == nullptr) return E_INVALIDARG;
  native::WideArg principal(principalName);
  if (!principal.ok) return E_INVALIDARG;
  return ::CoSetProxyBlanket(holder->Wrapped(), authnService, authzService,
                             const_cast<wchar_t*>(principal.get()), authnLevel, impLevel,
                             static_cast<::RPC_AUTH_IDENTITY_HANDLE>(authInfo), capabilities);
}

}  // namespace win
