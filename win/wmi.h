// Windows Management Instrumentation through COM: a locator connects to a namespace, the
// services interface enumerates the instances of a class, runs a WQL query, fetches an object by
// its path and runs a method of a class or instance; each class object answers its properties
// as typed variants. Every interface is reference counted; hold them in a ComPtr.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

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
inline constexpr VARTYPE VT_UI1 = 17;
inline constexpr VARTYPE VT_UI4 = 19;
inline constexpr VARTYPE VT_I8 = 20;
inline constexpr VARTYPE VT_UI8 = 21;
// Combined with an element type: an array of integers (VT_ARRAY | VT_UI1 for uint8[]).
inline constexpr VARTYPE VT_ARRAY = 0x2000;

using VARIANT_BOOL = std::int16_t;
inline constexpr VARIANT_BOOL VARIANT_TRUE = -1;
inline constexpr VARIANT_BOOL VARIANT_FALSE = 0;

// One typed value. Only the member that `vt` names is meaningful. WMI hands an unsigned
// property out with its unsigned type (a uint32 as VT_UI4, a uint8 as VT_UI1).
struct VARIANT {
  VARTYPE vt = VT_EMPTY;
  LONGLONG llVal = 0;    // VT_I4, VT_I8
  ULONGLONG ullVal = 0;  // VT_UI1, VT_UI4, VT_UI8
  VARIANT_BOOL boolVal = VARIANT_FALSE;
  std::string bstrVal;  // VT_BSTR, UTF-8
  // VT_ARRAY | element type: the elements in order, the first at index `lowerBound` (the safe
  // array's lower bound), the last at lowerBound + size - 1 (its upper bound).
  LONG lowerBound = 0;
  std::vector<LONGLONG> arrayVal;
};
void VariantInit(VARIANT* value);
// Empties the variant (VT_EMPTY).
HRESULT VariantClear(VARIANT* value);

// CIM types of properties, as Get reports them.
using CIMTYPE = LONG;
inline constexpr CIMTYPE CIM_SINT32 = 3;
inline constexpr CIMTYPE CIM_STRING = 8;
inline constexpr CIMTYPE CIM_BOOLEAN = 11;
inline constexpr CIMTYPE CIM_UINT8 = 17;
inline constexpr CIMTYPE CIM_UINT32 = 19;
inline constexpr CIMTYPE CIM_SINT64 = 20;
inline constexpr CIMTYPE CIM_UINT64 = 21;
inline constexpr CIMTYPE CIM_REFERENCE = 102;
// Combined with an element type: an array property (CIM_UINT8 | CIM_FLAG_ARRAY for uint8[]).
inline constexpr CIMTYPE CIM_FLAG_ARRAY = 0x2000;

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
inline constexpr HRESULT WBEM_E_TYPE_MISMATCH = static_cast<HRESULT>(0x80041005u);
inline constexpr HRESULT WBEM_E_NOT_SUPPORTED = static_cast<HRESULT>(0x8004100Cu);
inline constexpr HRESULT WBEM_E_INVALID_OPERATION = static_cast<HRESULT>(0x80041016u);
inline constexpr HRESULT WBEM_E_INVALID_METHOD = static_cast<HRESULT>(0x8004102Eu);
inline constexpr HRESULT WBEM_E_INVALID_METHOD_PARAMETERS = static_cast<HRESULT>(0x8004102Fu);
inline constexpr HRESULT WBEM_E_INVALID_OBJECT_PATH = static_cast<HRESULT>(0x8004103Au);

inline constexpr LONG WBEM_FLAG_RETURN_IMMEDIATELY = 0x10;
inline constexpr LONG WBEM_FLAG_FORWARD_ONLY = 0x20;
inline constexpr LONG WBEM_INFINITE = -1;

class IWbemClassObject : public IUnknown {
 public:
  // Reads a property. WBEM_E_NOT_FOUND for a property the object does not carry; a property
  // without a value comes back as VT_NULL with its CIM type. `type` and `flavor` may be null.
  // Every object also answers the system properties "__CLASS", "__RELPATH" (the path of an
  // instance within its namespace, as ExecMethod and GetObject take it; null for a class or a
  // parameter object) and "__PATH".
  virtual HRESULT Get(const char* name, LONG flags, VARIANT* value, CIMTYPE* type,
                      LONG* flavor) = 0;
  // Writes a property of an instance, such as a method's input parameter; `type` 0 keeps the
  // property's own type. A null `value` or VT_NULL makes the property null.
  // WBEM_E_NOT_FOUND for a property an instance does not have, WBEM_E_TYPE_MISMATCH for a
  // value that cannot be held in the property's type.
  virtual HRESULT Put(const char* name, LONG flags, const VARIANT* value, CIMTYPE type) = 0;
  // On a class definition (GetObject of a class name): the definitions of a method's input and
  // output parameters, each optional; a method without input parameters gives a null `in`.
  // WBEM_E_NOT_FOUND for a method the class does not have.
  virtual HRESULT GetMethod(const char* name, LONG flags, IWbemClassObject** in,
                            IWbemClassObject** out) = 0;
  // On a class definition (or a method's parameter definition): a new instance with every
  // property null, to be filled with Put. WBEM_E_INVALID_OPERATION on an instance.
  virtual HRESULT SpawnInstance(LONG flags, IWbemClassObject** instance) = 0;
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
  // A class definition by its name, or an instance by its path ("Class.Key=\"text\"", with a
  // backslash before each backslash and quote of the text). WBEM_E_NOT_FOUND when there is no such
  // class or instance, WBEM_E_INVALID_OBJECT_PATH for a path that cannot be read. `callResult` must
  // be null.
  virtual HRESULT GetObject(const char* path, LONG flags, void* context, IWbemClassObject** object,
                            void* callResult) = 0;
  // Runs a method of the class or instance a path names (an instance's "__RELPATH"), with an
  // instance of the method's input parameters (null for a method without them); `outParams`
  // (may be null) receives the output parameters, "ReturnValue" among them. WBEM_E_INVALID_CLASS
  // for an unknown class, WBEM_E_INVALID_METHOD for a method it does not have, WBEM_E_NOT_FOUND
  // for an instance that is not there, WBEM_E_INVALID_METHOD_PARAMETERS for parameters that do
  // not fit the method; a failure of the method itself as its provider reports it.
  // `callResult` must be null.
  virtual HRESULT ExecMethod(const char* path, const char* method, LONG flags, void* context,
                             IWbemClassObject* inParams, IWbemClassObject** outParams,
                             void* callResult) = 0;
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
