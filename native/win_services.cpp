// The service control manager over the Windows API, and the service side of a service process.
#include "win/services.h"

#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "native/boundary.h"

#undef OpenSCManager
#undef CreateService
#undef OpenService
#undef StartService
#undef ChangeServiceConfig
#undef StartServiceCtrlDispatcher
#undef RegisterServiceCtrlHandlerEx
#undef SERVICE_TABLE_ENTRY
#undef LPSERVICE_MAIN_FUNCTION
#undef LPHANDLER_FUNCTION_EX

namespace win {

namespace {

::SC_HANDLE Native(SC_HANDLE handle) {
  return reinterpret_cast<::SC_HANDLE>(handle);
}
// The handle is only cast, so a null from a failed Windows call reaches the caller as null, with
// the last error of that call.
SC_HANDLE Ours(::SC_HANDLE handle) {
  return reinterpret_cast<SC_HANDLE>(handle);
}

// Copies field by field, so the two structures need not share a layout. SetServiceStatus does the
// same in the other direction.
void Copy(const ::SERVICE_STATUS& in, SERVICE_STATUS* out) {
  out->dwServiceType = in.dwServiceType;
  out->dwCurrentState = in.dwCurrentState;
  out->dwControlsAccepted = in.dwControlsAccepted;
  out->dwWin32ExitCode = in.dwWin32ExitCode;
  out->dwServiceSpecificExitCode = in.dwServiceSpecificExitCode;
  out->dwCheckPoint = in.dwCheckPoint;
  out->dwWaitHint = in.dwWaitHint;
}

// A list of names each ended by '\0', the list by a second '\0', in UTF-16; `ok` false when a
// name is not UTF-8.
struct NameList {
  explicit NameList(const char* list) {
    // A null list stays distinct from an empty one: get() then returns null, which
    // ChangeServiceConfig takes as "leave the dependencies alone", while an empty list clears
    // them.
    if (list == nullptr) return;
    present = true;
    // Each step skips one name and its terminator, and the walk stops at the empty name that ends
    // the list. The caller's list must therefore end with two terminators, or the loop reads past
    // it.
    for (const char* item = list; *item != '\0'; item += std::strlen(item) + 1) {
      const auto wide = native::ToWide(item);
      if (!wide) {
        ok = false;
        return;
      }
      value += *wide;
      value.push_back(L'\0');
    }
    // The names "ab" and "c" become a, b, 0, c, 0, 0. For an empty list this pushes the only
    // stored terminator, and c_str() supplies the second one.
    value.push_back(L'\0');
  }
  const wchar_t* get() const { return present ? value.c_str() : nullptr; }
  bool ok = true;
  bool present = false;
  std::wstring value;
};

}  // namespace

SC_HANDLE OpenSCManager(const char* machineName, const char* databaseName, DWORD desiredAccess) {
  native::WideArg machine(machineName);
  native::WideArg database(databaseName);
  if (!machine.ok || !database.ok) return nullptr;
  return Ours(::OpenSCManagerW(machine.get(), database.get(), desiredAccess));
}

SC_HANDLE CreateService(SC_HANDLE manager, const char* serviceName, const char* displayName,
                        DWORD desiredAccess, DWORD serviceType, DWORD startType, DWORD errorControl,
                        const char* binaryPathName, const char* loadOrderGroup, DWORD* tagId,
                        const char* dependencies, const char* serviceStartName,
                        const char* password) {
  native::WideArg name(serviceName), display(displayName), binary(binaryPathName),
      group(loadOrderGroup), account(serviceStartName), secret(password);
  NameList depends(dependencies);
  // All the text is checked before the system is called, so one bad argument means no service is
  // created.
  if (!name.ok || !display.ok || !binary.ok || !group.ok || !account.ok || !secret.ok ||
      !depends.ok) {
    return nullptr;
  }
  ::DWORD tag = 0;
  ::SC_HANDLE service = ::CreateServiceW(Native(manager), name.get(), display.get(), desiredAccess,
                                         serviceType, startType, errorControl, binary.get(),
                                         group.get(), tagId != nullptr ? &tag : nullptr,
                                         depends.get(), account.get(), secret.get());
  // The tag is written only when a service was created; on failure the caller's value stays as it
  // was. Windows is asked for a tag only if the caller wants one.
  if (service != nullptr && tagId != nullptr) *tagId = tag;
  return Ours(service);
}

SC_HANDLE OpenService(SC_HANDLE manager, const char* serviceName, DWORD desiredAccess) {
  native::WideArg name(serviceName);
  if (!name.ok) return nullptr;
  return Ours(::OpenServiceW(Native(manager), name.get(), desiredAccess));
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
  return ::CloseServiceHandle(Native(handle));
}

BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status) {
  if (status == nullptr) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  ::SERVICE_STATUS real{};
  // The status goes to a local first, so a failed query leaves the caller's structure untouched.
  if (!::QueryServiceStatus(Native(service), &real)) return FALSE;
  Copy(real, status);
  return TRUE;
}

BOOL QueryServiceStatusEx(SC_HANDLE service, SC_STATUS_TYPE level, BYTE* buffer, DWORD bufferSize,
                          DWORD* bytesNeeded) {
  if (bytesNeeded == nullptr) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // This is the only level handled, because the result is rebuilt as this layer's
  // SERVICE_STATUS_PROCESS and another level would need its own conversion.
  if (level != SC_STATUS_PROCESS_INFO) {
    ::SetLastError(ERROR_INVALID_LEVEL);
    return FALSE;
  }
  ::SERVICE_STATUS_PROCESS real{};
  ::DWORD needed = 0;
  // The query uses a full-size local structure whatever the caller's buffer, so a failure here
  // comes from the handle or the system and not from the caller's size.
  if (!::QueryServiceStatusEx(Native(service), ::SC_STATUS_PROCESS_INFO,
                              reinterpret_cast<::BYTE*>(&real), sizeof real, &needed)) {
    *bytesNeeded = needed;
    return FALSE;
  }
  *bytesNeeded = sizeof(SERVICE_STATUS_PROCESS);
  // `*bytesNeeded` is already set, so a caller may pass a null buffer and a size of 0 to learn the
  // size, then call again.
  if (buffer == nullptr || bufferSize < sizeof(SERVICE_STATUS_PROCESS)) {
    ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  SERVICE_STATUS_PROCESS out;
  out.dwServiceType = real.dwServiceType;
  out.dwCurrentState = real.dwCurrentState;
  out.dwControlsAccepted = real.dwControlsAccepted;
  out.dwWin32ExitCode = real.dwWin32ExitCode;
  out.dwServiceSpecificExitCode = real.dwServiceSpecificExitCode;
  out.dwCheckPoint = real.dwCheckPoint;
  out.dwWaitHint = real.dwWaitHint;
  out.dwProcessId = real.dwProcessId;
  out.dwServiceFlags = real.dwServiceFlags;
  // The buffer is a plain byte pointer with no promised alignment, so the finished structure is
  // copied in as bytes instead of being written through a cast pointer.
  std::memcpy(buffer, &out, sizeof out);
  return TRUE;
}

BOOL StartService(SC_HANDLE service, DWORD argc, const char** argv) {
  std::vector<std::wstring> wide;
  // A null `argv` means no arguments, even if `argc` is not 0, and a null element becomes an empty
  // string so that later arguments keep their positions.
  for (DWORD i = 0; argv != nullptr && i < argc; ++i) {
    const auto arg = native::ToWide(argv[i] != nullptr ? argv[i] : "");
    if (!arg) return FALSE;
    wide.push_back(*arg);
  }
  std::vector<const wchar_t*> pointers;
  // Pointers are taken only once `wide` is complete: a push_back that grows the vector moves the
  // strings, and short ones keep their characters inside the string object.
  for (const std::wstring& arg : wide) pointers.push_back(arg.c_str());
  return ::StartServiceW(Native(service), static_cast<::DWORD>(pointers.size()),
                         pointers.empty() ? nullptr : pointers.data());
}

BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status) {
  ::SERVICE_STATUS real{};
  // `real` starts as zeros and is copied out whatever the result, so after a failure for which the
  // system reports no status the caller sees all fields as 0.
  const ::BOOL sent = ::ControlService(Native(service), control, &real);
  // The latest status is reported for some failures too (ERROR_SERVICE_CANNOT_ACCEPT_CTRL).
  if (status != nullptr) Copy(real, status);
  return sent;
}

BOOL ChangeServiceConfig(SC_HANDLE service, DWORD serviceType, DWORD startType, DWORD errorControl,
                         const char* binaryPathName, const char* loadOrderGroup, DWORD* tagId,
                         const char* dependencies, const char* serviceStartName,
                         const char* password, const char* displayName) {
  native::WideArg binary(binaryPathName), group(loadOrderGroup), account(serviceStartName),
      secret(password), display(displayName);
  NameList depends(dependencies);
  if (!binary.ok || !group.ok || !account.ok || !secret.ok || !display.ok || !depends.ok) {
    return FALSE;
  }
  ::DWORD tag = 0;
  // Null strings reach Windows as null, which means "no change" for that setting, so a caller can
  // alter one setting and leave the rest.
  const ::BOOL changed = ::ChangeServiceConfigW(
      Native(service), serviceType, startType, errorControl, binary.get(), group.get(),
      tagId != nullptr ? &tag : nullptr, depends.get(), account.get(), secret.get(), display.get());
  if (changed && tagId != nullptr) *tagId = tag;
  return changed;
}

BOOL DeleteService(SC_HANDLE service) {
  return ::DeleteService(Native(service));
}

// ---- Service side -----------------------------------------------------------------------------

namespace {

// The system calls ServiceMain with UTF-16 arguments and its own calling convention: each entry
// of the table gets a trampoline that knows its slot.
constexpr std::size_t kServicesMax = 4;
// Indexed by table position. StartServiceCtrlDispatcher fills the slots before the system can
// start a service thread, and the trampolines then read them without a lock.
std::array<LPSERVICE_MAIN_FUNCTION, kServicesMax> g_serviceMains{};

// The system passes no context pointer to a service main, so the slot number is compiled into each
// instance, which uses it to find the function to call.
template <std::size_t Slot>
void WINAPI ServiceMainTrampoline(::DWORD argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (::DWORD i = 0; argv != nullptr && i < argc; ++i) args.push_back(native::ToUtf8(argv[i]));
  std::vector<char*> pointers;
  // `args` must not change from here on, as the pointers lead into its strings. Both vectors live
  // until the service main returns, so a service that needs its arguments later must copy them.
  for (std::string& arg : args) pointers.push_back(arg.data());
  // Ends the array with a null, as in a C `argv`; it is not counted in the `argc` passed below.
  pointers.push_back(nullptr);
  g_serviceMains[Slot](static_cast<DWORD>(args.size()), pointers.data());
}

// Must list one instance for each slot up to kServicesMax. Raising the limit to 5 without adding
// ServiceMainTrampoline<4> would still compile and leave a null function in the last place.
constexpr std::array<::LPSERVICE_MAIN_FUNCTIONW, kServicesMax> kTrampolines{
    ServiceMainTrampoline<0>, ServiceMainTrampoline<1>, ServiceMainTrampoline<2>,
    ServiceMainTrampoline<3>};

// A registered handler and its context; kept for the life of the process, as the system may
// call the handler until the process ends.
struct HandlerRecord {
  LPHANDLER_FUNCTION_EX handler;
  void* context;
};

::DWORD WINAPI HandlerTrampoline(::DWORD control, ::DWORD eventType, void* eventData,
                                 void* context) {
  // `context` is the record given at registration, not the caller's own pointer, which is unpacked
  // from it here. Records do not change once stored, so no lock is needed.
  const auto* record = static_cast<const HandlerRecord*>(context);
  return record->handler(control, eventType, eventData, record->context);
}

// Guards only the growth of the list, since services in one process may register from their own
// threads at the same time.
std::mutex g_handlersMu;
std::vector<std::unique_ptr<HandlerRecord>> g_handlers;

}  // namespace

BOOL StartServiceCtrlDispatcher(const SERVICE_TABLE_ENTRY* serviceTable) {
  if (serviceTable == nullptr) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<std::wstring> names;
  std::size_t count = 0;
  for (const SERVICE_TABLE_ENTRY* entry = serviceTable; entry->lpServiceName != nullptr; ++entry) {
    // The table ends at the entry with a null name. With four slots, a fifth named entry is
    // refused here, before the system is called.
    if (count == kServicesMax || entry->lpServiceProc == nullptr) {
      ::SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    const auto name = native::ToWide(entry->lpServiceName);
    if (!name) return FALSE;
    names.push_back(*name);
    g_serviceMains[count] = entry->lpServiceProc;
    ++count;
  }
  std::vector<::SERVICE_TABLE_ENTRYW> table;
  for (std::size_t i = 0; i < count; ++i) {
    // Position i links name, trampoline and stored function: the third entry gets
    // ServiceMainTrampoline<2>, which calls g_serviceMains[2]. `names` is complete by now, so its
    // character pointers stay valid.
    table.push_back({names[i].data(), kTrampolines[i]});
  }
  table.push_back({nullptr, nullptr});
  // This call blocks while the services run and returns after they have stopped, so `names` and
  // `table` stay alive throughout.
  return ::StartServiceCtrlDispatcherW(table.data());
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerEx(const char* serviceName,
                                                   LPHANDLER_FUNCTION_EX handler, void* context) {
  if (handler == nullptr) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  native::WideArg name(serviceName);
  if (!name.ok) return nullptr;
  HandlerRecord* record = nullptr;
  {
    std::lock_guard lock(g_handlersMu);
    // Each record is its own heap object, so its address holds when the vector grows; records
    // stored by value would move and leave the system with a dangling context. It is stored before
    // registering because a control may arrive as soon as the handler is known.
    g_handlers.push_back(std::make_unique<HandlerRecord>(HandlerRecord{handler, context}));
    record = g_handlers.back().get();
  }
  return reinterpret_cast<SERVICE_STATUS_HANDLE>(
      ::RegisterServiceCtrlHandlerExW(name.get(), HandlerTrampoline, record));
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE statusHandle, const SERVICE_STATUS* status) {
  if (status == nullptr) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  ::SERVICE_STATUS real{};
  real.dwServiceType = status->dwServiceType;
  real.dwCurrentState = status->dwCurrentState;
  real.dwControlsAccepted = status->dwControlsAccepted;
  real.dwWin32ExitCode = status->dwWin32ExitCode;
  real.dwServiceSpecificExitCode = status->dwServiceSpecificExitCode;
  real.dwCheckPoint = status->dwCheckPoint;
  real.dwWaitHint = status->dwWaitHint;
  return ::SetServiceStatus(reinterpret_cast<::SERVICE_STATUS_HANDLE>(statusHandle), &real);
}

}  // namespace win
