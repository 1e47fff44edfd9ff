// The service functions of the win/ layer, on the machine's service manager.
#include <cstring>
#include <string>
#include <vector>

#include "sim/kernel/machine.h"
#include "sim/services/services.h"
#include "win/error.h"
#include "win/services.h"

namespace win {

namespace {

// Looked up again at each call instead of being cached, so that the functions follow whichever
// machine is current.
sim::ServiceManager& Manager() {
  return sim::Machine::Current().services();
}

// Sets the last error of a failure (a success leaves it alone, as Windows does); true on
// success.
bool Done(DWORD error) {
  if (error != ERROR_SUCCESS) SetLastError(error);
  return error == ERROR_SUCCESS;
}

}  // namespace

SC_HANDLE OpenSCManager(const char* machineName, const char* databaseName, DWORD desiredAccess) {
  SC_HANDLE out = nullptr;
  // On failure the handle is dropped and null returned. The reason reaches the caller only through
  // the last error, which Done has set by then.
  if (!Done(Manager().OpenManager(machineName, databaseName, desiredAccess, out))) return nullptr;
  return out;
}

SC_HANDLE CreateService(SC_HANDLE manager, const char* serviceName, const char* displayName,
                        DWORD desiredAccess, DWORD serviceType, DWORD startType, DWORD errorControl,
                        const char* binaryPathName, const char* loadOrderGroup, DWORD* tagId,
                        const char* dependencies, const char* serviceStartName,
                        const char* /*password*/) {
  // The name is copied into a std::string below, and building one from null is undefined, so null
  // has to be refused before the request is filled.
  if (serviceName == nullptr) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  sim::ServiceManager::CreateRequest request;
  request.name = serviceName;
  // Apart from the name, the texts are passed on as the caller's own pointers. Null stays distinct
  // from an empty string, and the pointers need to be valid only while this call runs.
  request.displayName = displayName;
  request.access = desiredAccess;
  request.type = serviceType;
  request.startType = startType;
  request.errorControl = errorControl;
  request.imagePath = binaryPathName;
  request.group = loadOrderGroup;
  request.dependencies = dependencies;
  request.account = serviceStartName;
  SC_HANDLE out = nullptr;
  if (!Done(Manager().CreateService(manager, request, out))) return nullptr;
  // The tag is written only once the service exists; after a failure the caller's variable keeps
  // its old value.
  if (tagId != nullptr) *tagId = 0;
  return out;
}

SC_HANDLE OpenService(SC_HANDLE manager, const char* serviceName, DWORD desiredAccess) {
  SC_HANDLE out = nullptr;
  if (!Done(Manager().OpenService(manager, serviceName, desiredAccess, out))) return nullptr;
  return out;
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
  return Done(Manager().CloseHandle(handle)) ? TRUE : FALSE;
}

BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status) {
  if (status == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The manager has one status query, which fills the larger process record. The seven fields that
  // SERVICE_STATUS shares with it are copied one by one, and the process fields are dropped.
  // Passing the function's name lets a fault be aimed at this function and not at
  // QueryServiceStatusEx.
  SERVICE_STATUS_PROCESS full;
  if (!Done(Manager().QueryStatus("QueryServiceStatus", service, full))) return FALSE;
  status->dwServiceType = full.dwServiceType;
  status->dwCurrentState = full.dwCurrentState;
  status->dwControlsAccepted = full.dwControlsAccepted;
  status->dwWin32ExitCode = full.dwWin32ExitCode;
  status->dwServiceSpecificExitCode = full.dwServiceSpecificExitCode;
  status->dwCheckPoint = full.dwCheckPoint;
  status->dwWaitHint = full.dwWaitHint;
  return TRUE;
}

BOOL QueryServiceStatusEx(SC_HANDLE service, SC_STATUS_TYPE level, BYTE* buffer, DWORD bufferSize,
                          DWORD* bytesNeeded) {
  if (level != SC_STATUS_PROCESS_INFO) {
    SetLastError(ERROR_INVALID_LEVEL);
    return FALSE;
  }
  if (bytesNeeded == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  SERVICE_STATUS_PROCESS full;
  // The service is queried before the buffer is looked at, so a failed query is reported as such
  // even when the buffer is also too small.
  if (!Done(Manager().QueryStatus("QueryServiceStatusEx", service, full))) return FALSE;
  *bytesNeeded = sizeof(SERVICE_STATUS_PROCESS);
  // The needed size has been stored by now, so a caller can ask with a null buffer, get
  // ERROR_INSUFFICIENT_BUFFER, allocate *bytesNeeded bytes and call again. Nothing is written to a
  // short buffer.
  if (buffer == nullptr || bufferSize < sizeof(SERVICE_STATUS_PROCESS)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(buffer, &full, sizeof full);
  return TRUE;
}

BOOL StartService(SC_HANDLE service, DWORD argc, const char** argv) {
  std::vector<std::string> args;
  // A null argv counts as no arguments whatever argc says, because the loop condition tests it
  // first. A null element inside the array fails the whole call before the manager is asked to
  // start anything.
  for (DWORD i = 0; argv != nullptr && i < argc; ++i) {
    if (argv[i] == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    args.emplace_back(argv[i]);
  }
  return Done(Manager().StartService(service, args)) ? TRUE : FALSE;
}

BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status) {
  if (status == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  SERVICE_STATUS out;
  bool filled = false;
  DWORD error = Manager().ControlService(service, control, out, filled);
  // The flag, not the error code, decides whether the status is copied: some refusals come with a
  // status, and the caller then gets it together with FALSE. When the flag stays false, the
  // caller's record is left untouched.
  if (filled) *status = out;
  return Done(error) ? TRUE : FALSE;
}

BOOL ChangeServiceConfig(SC_HANDLE service, DWORD serviceType, DWORD startType, DWORD errorControl,
                         const char* binaryPathName, const char* loadOrderGroup, DWORD* tagId,
                         const char* dependencies, const char* serviceStartName,
                         const char* /*password*/, const char* displayName) {
  sim::ServiceManager::ConfigChange change;
  // Values go through unchanged, including SERVICE_NO_CHANGE and null texts, which are also the
  // defaults of ConfigChange. Telling "keep this" from a new value is left to the manager.
  change.type = serviceType;
  change.startType = startType;
  change.errorControl = errorControl;
  change.imagePath = binaryPathName;
  change.group = loadOrderGroup;
  change.dependencies = dependencies;
  change.account = serviceStartName;
  change.displayName = displayName;
  if (!Done(Manager().ChangeConfig(service, change))) return FALSE;
  if (tagId != nullptr) *tagId = 0;
  return TRUE;
}

BOOL DeleteService(SC_HANDLE service) {
  return Done(Manager().DeleteService(service)) ? TRUE : FALSE;
}

BOOL StartServiceCtrlDispatcher(const SERVICE_TABLE_ENTRY* serviceTable) {
  if (serviceTable == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<sim::ServiceManager::DispatchEntry> table;
  // The table has no count; it ends at the first entry whose name is null, so callers must supply
  // that terminator. The names are copied into the vector, and one entry without a main function
  // rejects the table before the dispatcher runs.
  for (const SERVICE_TABLE_ENTRY* e = serviceTable; e->lpServiceName != nullptr; ++e) {
    if (e->lpServiceProc == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    table.push_back({e->lpServiceName, e->lpServiceProc});
  }
  return Done(Manager().RunDispatcher(table)) ? TRUE : FALSE;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerEx(const char* serviceName,
                                                   LPHANDLER_FUNCTION_EX handler, void* context) {
  SERVICE_STATUS_HANDLE out = nullptr;
  // The name is handed over as a raw pointer, with no std::string built from it here, so a null
  // name gets as far as the manager.
  if (!Done(Manager().RegisterHandler(serviceName, handler, context, out))) return nullptr;
  return out;
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE statusHandle, const SERVICE_STATUS* status) {
  // The manager takes the status by reference, so null must be caught before the dereference
  // below.
  if (status == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return Done(Manager().SetStatus(statusHandle, *status)) ? TRUE : FALSE;
}

}  // namespace win
