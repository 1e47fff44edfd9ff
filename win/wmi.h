// Windows Management Instrumentation through COM: a locator connects to a namespace, the
// services interface enumerates the instances of a class or runs a WQL query, and each class
// object answers its properties as typed variants. Every interface is reference counted; hold
// them in a ComPtr.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "win/com.h"
#include "win/error.h"
#include "win/types.h"

namespace win {

// ---- Reference-counted interfaces -----------------------------------------------------------

class IUnknown {
 public:
  virtual ULONG AddRef() = 0;
  // Destroys the object when the last reference goes; returns the references left.
  virtual ULONG Release() = 0;

 protected:
  virtual ~IUnknown() = default;
};

// Holds one reference; releases it when it goes. Copy adds a reference, move hands it over.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  // Adopts a reference the caller already owns.
  explicit ComPtr(T* adopted) : ptr_(adopted) {}
  ComPtr(const ComPtr& other) : ptr_(other.ptr_) {
    if (ptr_ != nullptr) ptr_->AddRef();
  }
  ComPtr(ComPtr&& other) noexcept : ptr_(other.Take()) {}
  ComPtr& operator=(ComPtr other) noexcept {
    std::swap(ptr_, other.ptr_);
    return *this;
  }
  ~ComPtr() { Reset(); }

  T* Get() const { return ptr_; }
  T* operator->() const { return ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }
  // Releases the held reference and gives the slot for an out-parameter.
  T** Put() {
    Reset();
    return &ptr_;
  }
  [[nodiscard]] T* Take() {
    T* p = ptr_;
    ptr_ = nullptr;
    return p;
  }
  void Reset() {
    if (ptr_ != nullptr) std::exchange(ptr_, nullptr)->Release();
  }

 private:
  T* ptr_ = nullptr;
};

// ---- Variants ----------------------------------------------------------------------------------

using VARTYPE = WORD;
inline constexpr VARTYPE VT_EMPTY = 0;
inline constexpr VARTYPE VT_NULL = 1;
inline constexpr VARTYPE VT_I4 = 3;
inline constexpr VARTYPE VT_BSTR = 8;
inline constexpr VARTYPE VT_BOOL = 11;
inline constexpr VARTYPE VT_UI4 = 19;
inline constexpr VARTYPE VT_I8 = 20;
inline constexpr VARTYPE VT_UI8 = 21;

using VARIANT_BOOL = std::int16_t;
inline constexpr VARIANT_BOOL VARIANT_TRUE = -1;
inline constexpr VARIANT_BOOL VARIANT_FALSE = 0;

// One typed value. Only the member that `vt` names is meaningful.
struct VARIANT {
  VARTYPE vt = VT_EMPTY;
  LONGLONG llVal = 0;    // VT_I4, VT_I8
  ULONGLONG ullVal = 0;  // VT_UI4, VT_UI8
  VARIANT_BOOL boolVal = VARIANT_FALSE;
  std::string bstrVal;  // VT_BSTR, UTF-8
};
void VariantInit(VARIANT* value);
// Empties the variant (VT_EMPTY).
HRESULT VariantClear(VARIANT* value);

// CIM types of properties, as Get reports them.
using CIMTYPE = LONG;
inline constexpr CIMTYPE CIM_SINT32 = 3;
inline constexpr CIMTYPE CIM_STRING = 8;
inline constexpr CIMTYPE CIM_BOOLEAN = 11;
inline constexpr CIMTYPE CIM_UINT32 = 19;
inline constexpr CIMTYPE CIM_SINT64 = 20;
inline constexpr CIMTYPE CIM_UINT64 = 21;
inline constexpr CIMTYPE CIM_REFERENCE = 102;

// ---- WMI ---------------------------------------------------------------------------------------

inline constexpr HRESULT WBEM_S_NO_ERROR = 0;
inline constexpr HRESULT WBEM_S_FALSE = 1;
inline constexpr HRESULT WBEM_S_TIMEDOUT = 0x40004;
inline constexpr HRESULT WBEM_E_FAILED = static_cast<HRESULT>(0x80041001u);
inline constexpr HRESULT WBEM_E_NOT_FOUND = static_cast<HRESULT>(0x80041002u);
inline constexpr HRESULT WBEM_E_ACCESS_DENIED = static_cast<HRESULT>(0x80041003u);
inline constexpr HRESULT WBEM_E_INVALID_PARAMETER = static_cast<HRESULT>(0x80041008u);
inline constexpr HRESULT WBEM_E_INVALID_NAMESPACE = static_cast<HRESULT>(0x8004100Eu);
inline constexpr HRESULT WBEM_E_INVALID_CLASS = static_cast<HRESULT>(0x80041010u);
inline constexpr HRESULT WBEM_E_INVALID_QUERY = static_cast<HRESULT>(0x80041017u);
inline constexpr HRESULT WBEM_E_INVALID_QUERY_TYPE = static_cast<HRESULT>(0x80041018u);

inline constexpr LONG WBEM_FLAG_RETURN_IMMEDIATELY = 0x10;
inline constexpr LONG WBEM_FLAG_FORWARD_ONLY = 0x20;
inline constexpr LONG WBEM_INFINITE = -1;

class IWbemClassObject : public IUnknown {
 public:
  // Reads a property. WBEM_E_NOT_FOUND for a property the object does not carry; a property
  // without a value comes back as VT_NULL with its CIM type. `type` and `flavor` may be null.
  virtual HRESULT Get(const char* name, LONG flags, VARIANT* value, CIMTYPE* type,
                      LONG* flavor) = 0;
};

class IEnumWbemClassObject : public IUnknown {
 public:
  // Hands out up to `count` objects (each with one reference for the caller). WBEM_S_NO_ERROR
  // when all `count` were returned, WBEM_S_FALSE when fewer (the end was reached).
  virtual HRESULT Next(LONG timeoutMs, ULONG count, IWbemClassObject** objects,
                       ULONG* returned) = 0;
};

class IWbemServices : public IUnknown {
 public:
  // Every instance of a class, in the namespace's order. WBEM_E_INVALID_CLASS when the
  // namespace has no such class.
  virtual HRESULT CreateInstanceEnum(const char* className, LONG flags, void* context,
                                     IEnumWbemClassObject** out) = 0;
  // Language "WQL": SELECT * | p1, p2 FROM Class [WHERE Property = 'text' | number | TRUE | FALSE]
  virtual HRESULT ExecQuery(const char* language, const char* query, LONG flags, void* context,
                            IEnumWbemClassObject** out) = 0;
};

class IWbemLocator : public IUnknown {
 public:
  // `resource` is "\\.\root\cimv2", "root\cimv2" or "ROOT\CIMV2". Null user, password, locale,
  // authority and context connect as the calling process.
  virtual HRESULT ConnectServer(const char* resource, const char* user, const char* password,
                                const char* locale, LONG securityFlags, const char* authority,
                                void* context, IWbemServices** out) = 0;
};

inline constexpr GUID CLSID_WbemLocator{
    0x4590F811, 0x1D3A, 0x11D0, {0x89, 0x1F, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};
inline constexpr GUID IID_IWbemLocator{
    0xDC12A687, 0x737F, 0x11CF, {0x88, 0x4D, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};

inline constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
inline constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;

// Creates a COM object of a registered class. CO_E_NOTINITIALIZED on a thread without COM,
// REGDB_E_CLASSNOTREG for a class the machine does not have, E_NOINTERFACE for an interface the
// class does not implement.
HRESULT CoCreateInstance(const GUID& clsid, IUnknown* outer, DWORD clsContext, const GUID& iid,
                         void** out);

inline constexpr DWORD RPC_C_AUTHN_NONE = 0;
inline constexpr DWORD RPC_C_AUTHN_WINNT = 10;
inline constexpr DWORD RPC_C_AUTHN_DEFAULT = 0xFFFFFFFFu;
inline constexpr DWORD RPC_C_AUTHZ_NONE = 0;

// Sets the authentication of calls through a proxy (a WMI services interface).
HRESULT CoSetProxyBlanket(IUnknown* proxy, DWORD authnService, DWORD authzService,
                          const char* principalName, DWORD authnLevel, DWORD impLevel,
                          void* authInfo, DWORD capabilities);

}  // namespace win
