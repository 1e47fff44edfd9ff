// COM: per-thread initialisation and the process-wide security settings. Each thread that uses
// COM initialises it itself; the areas built on COM (WMI, audio endpoints) refuse calls from a
// thread that has not.
#pragma once

#include "win/error.h"
#include "win/security.h"
#include "win/types.h"

namespace win {

inline constexpr DWORD COINIT_MULTITHREADED = 0x0;
inline constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
inline constexpr DWORD COINIT_DISABLE_OLE1DDE = 0x4;
inline constexpr DWORD COINIT_SPEED_OVER_MEMORY = 0x8;

// S_OK on the first call of a thread, S_FALSE when the thread already has COM in the same
// model (each success needs its CoUninitialize), RPC_E_CHANGED_MODE for the other model,
// E_INVALIDARG for a non-null reserved pointer or unknown flags.
HRESULT CoInitializeEx(void* reserved, DWORD coInit);
// Undoes one successful CoInitializeEx of the calling thread; nothing when there is none.
void CoUninitialize();

// A new unique GUID (version 4); needs no COM initialisation. E_INVALIDARG for a null pointer.
HRESULT CoCreateGuid(GUID* guid);

// Authentication and impersonation levels, capabilities.
inline constexpr DWORD RPC_C_AUTHN_LEVEL_DEFAULT = 0;
inline constexpr DWORD RPC_C_AUTHN_LEVEL_NONE = 1;
inline constexpr DWORD RPC_C_AUTHN_LEVEL_CONNECT = 2;
inline constexpr DWORD RPC_C_AUTHN_LEVEL_CALL = 3;
inline constexpr DWORD RPC_C_AUTHN_LEVEL_PKT = 4;
inline constexpr DWORD RPC_C_AUTHN_LEVEL_PKT_INTEGRITY = 5;
inline constexpr DWORD RPC_C_AUTHN_LEVEL_PKT_PRIVACY = 6;
inline constexpr DWORD RPC_C_IMP_LEVEL_DEFAULT = 0;
inline constexpr DWORD RPC_C_IMP_LEVEL_ANONYMOUS = 1;
inline constexpr DWORD RPC_C_IMP_LEVEL_IDENTIFY = 2;
inline constexpr DWORD RPC_C_IMP_LEVEL_IMPERSONATE = 3;
inline constexpr DWORD RPC_C_IMP_LEVEL_DELEGATE = 4;
inline constexpr DWORD EOAC_NONE = 0;

// Sets the process's COM security once. CO_E_NOTINITIALIZED on a thread without COM,
// RPC_E_TOO_LATE once the process has set it, E_INVALIDARG for a level out of range.
HRESULT CoInitializeSecurity(const SecurityDescriptor* securityDescriptor, LONG authServiceCount,
                             void* authServices, void* reserved1, DWORD authnLevel, DWORD impLevel,
                             void* authList, DWORD capabilities, void* reserved3);

// Initialises COM for the scope of the object on the calling thread.
class ScopedComInit {
 public:
  explicit ScopedComInit(DWORD coInit = COINIT_MULTITHREADED)
      : result_(CoInitializeEx(nullptr, coInit)) {}
  ~ScopedComInit() {
    if (SUCCEEDED(result_)) CoUninitialize();
  }
  ScopedComInit(const ScopedComInit&) = delete;
  ScopedComInit& operator=(const ScopedComInit&) = delete;
  HRESULT result() const { return result_; }
  bool Succeeded() const { return SUCCEEDED(result_); }

 private:
  HRESULT result_;
};

}  // namespace win
