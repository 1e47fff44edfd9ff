// The service control manager: the services database, service control, and the service side
// (dispatcher, control handler, status reports).
#pragma once

#include "win/error.h"
#include "win/scoped.h"
#include "win/types.h"

namespace win {

// Handle of the manager or of one service (closed with CloseServiceHandle).
struct ScHandleTag;
using SC_HANDLE = ScHandleTag*;
// Handle a running service reports its status through (never closed).
struct ServiceStatusHandleTag;
using SERVICE_STATUS_HANDLE = ServiceStatusHandleTag*;

// Manager access rights.
inline constexpr DWORD SC_MANAGER_CONNECT = 0x0001;
inline constexpr DWORD SC_MANAGER_CREATE_SERVICE = 0x0002;
inline constexpr DWORD SC_MANAGER_ENUMERATE_SERVICE = 0x0004;
inline constexpr DWORD SC_MANAGER_LOCK = 0x0008;
inline constexpr DWORD SC_MANAGER_QUERY_LOCK_STATUS = 0x0010;
inline constexpr DWORD SC_MANAGER_MODIFY_BOOT_CONFIG = 0x0020;
inline constexpr DWORD SC_MANAGER_ALL_ACCESS = 0x000F003F;

// Service access rights.
inline constexpr DWORD SERVICE_QUERY_CONFIG = 0x0001;
inline constexpr DWORD SERVICE_CHANGE_CONFIG = 0x0002;
inline constexpr DWORD SERVICE_QUERY_STATUS = 0x0004;
inline constexpr DWORD SERVICE_ENUMERATE_DEPENDENTS = 0x0008;
inline constexpr DWORD SERVICE_START = 0x0010;
inline constexpr DWORD SERVICE_STOP = 0x0020;
inline constexpr DWORD SERVICE_PAUSE_CONTINUE = 0x0040;
inline constexpr DWORD SERVICE_INTERROGATE = 0x0080;
inline constexpr DWORD SERVICE_USER_DEFINED_CONTROL = 0x0100;
inline constexpr DWORD SERVICE_ALL_ACCESS = 0x000F01FF;

// Service types.
inline constexpr DWORD SERVICE_KERNEL_DRIVER = 0x00000001;
inline constexpr DWORD SERVICE_FILE_SYSTEM_DRIVER = 0x00000002;
inline constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x00000010;
inline constexpr DWORD SERVICE_WIN32_SHARE_PROCESS = 0x00000020;
inline constexpr DWORD SERVICE_INTERACTIVE_PROCESS = 0x00000100;

// Start types.
inline constexpr DWORD SERVICE_BOOT_START = 0;
inline constexpr DWORD SERVICE_SYSTEM_START = 1;
inline constexpr DWORD SERVICE_AUTO_START = 2;
inline constexpr DWORD SERVICE_DEMAND_START = 3;
inline constexpr DWORD SERVICE_DISABLED = 4;

// Error control.
inline constexpr DWORD SERVICE_ERROR_IGNORE = 0;
inline constexpr DWORD SERVICE_ERROR_NORMAL = 1;
inline constexpr DWORD SERVICE_ERROR_SEVERE = 2;
inline constexpr DWORD SERVICE_ERROR_CRITICAL = 3;

// ChangeServiceConfig: leave this number unchanged.
inline constexpr DWORD SERVICE_NO_CHANGE = 0xFFFFFFFFu;

// States.
inline constexpr DWORD SERVICE_STOPPED = 1;
inline constexpr DWORD SERVICE_START_PENDING = 2;
inline constexpr DWORD SERVICE_STOP_PENDING = 3;
inline constexpr DWORD SERVICE_RUNNING = 4;
inline constexpr DWORD SERVICE_CONTINUE_PENDING = 5;
inline constexpr DWORD SERVICE_PAUSE_PENDING = 6;
inline constexpr DWORD SERVICE_PAUSED = 7;

// Controls. 128 to 255 are the service's own.
inline constexpr DWORD SERVICE_CONTROL_STOP = 0x01;
inline constexpr DWORD SERVICE_CONTROL_PAUSE = 0x02;
inline constexpr DWORD SERVICE_CONTROL_CONTINUE = 0x03;
inline constexpr DWORD SERVICE_CONTROL_INTERROGATE = 0x04;
inline constexpr DWORD SERVICE_CONTROL_SHUTDOWN = 0x05;
inline constexpr DWORD SERVICE_CONTROL_PARAMCHANGE = 0x06;
inline constexpr DWORD SERVICE_CONTROL_NETBINDADD = 0x07;
inline constexpr DWORD SERVICE_CONTROL_NETBINDREMOVE = 0x08;
inline constexpr DWORD SERVICE_CONTROL_NETBINDENABLE = 0x09;
inline constexpr DWORD SERVICE_CONTROL_NETBINDDISABLE = 0x0A;
inline constexpr DWORD SERVICE_CONTROL_DEVICEEVENT = 0x0B;
inline constexpr DWORD SERVICE_CONTROL_HARDWAREPROFILECHANGE = 0x0C;
inline constexpr DWORD SERVICE_CONTROL_POWEREVENT = 0x0D;
inline constexpr DWORD SERVICE_CONTROL_SESSIONCHANGE = 0x0E;
inline constexpr DWORD SERVICE_CONTROL_PRESHUTDOWN = 0x0F;
inline constexpr DWORD SERVICE_CONTROL_USER_FIRST = 128;
inline constexpr DWORD SERVICE_CONTROL_USER_LAST = 255;

// Controls a service accepts (SERVICE_STATUS::dwControlsAccepted).
inline constexpr DWORD SERVICE_ACCEPT_STOP = 0x0001;
inline constexpr DWORD SERVICE_ACCEPT_PAUSE_CONTINUE = 0x0002;
inline constexpr DWORD SERVICE_ACCEPT_SHUTDOWN = 0x0004;
inline constexpr DWORD SERVICE_ACCEPT_PARAMCHANGE = 0x0008;
inline constexpr DWORD SERVICE_ACCEPT_NETBINDCHANGE = 0x0010;
inline constexpr DWORD SERVICE_ACCEPT_HARDWAREPROFILECHANGE = 0x0020;
inline constexpr DWORD SERVICE_ACCEPT_POWEREVENT = 0x0040;
inline constexpr DWORD SERVICE_ACCEPT_SESSIONCHANGE = 0x0080;
inline constexpr DWORD SERVICE_ACCEPT_PRESHUTDOWN = 0x0100;

struct SERVICE_STATUS {
  DWORD dwServiceType = 0;
  DWORD dwCurrentState = 0;
  DWORD dwControlsAccepted = 0;
  DWORD dwWin32ExitCode = 0;
  DWORD dwServiceSpecificExitCode = 0;
  DWORD dwCheckPoint = 0;
  DWORD dwWaitHint = 0;
  friend bool operator==(const SERVICE_STATUS&, const SERVICE_STATUS&) = default;
};

// QueryServiceStatusEx with SC_STATUS_PROCESS_INFO fills this record.
enum SC_STATUS_TYPE { SC_STATUS_PROCESS_INFO = 0 };
inline constexpr DWORD SERVICE_RUNS_IN_SYSTEM_PROCESS = 0x00000001;
struct SERVICE_STATUS_PROCESS {
  DWORD dwServiceType = 0;
  DWORD dwCurrentState = 0;
  DWORD dwControlsAccepted = 0;
  DWORD dwWin32ExitCode = 0;
  DWORD dwServiceSpecificExitCode = 0;
  DWORD dwCheckPoint = 0;
  DWORD dwWaitHint = 0;
  DWORD dwProcessId = 0;
  DWORD dwServiceFlags = 0;
};

// ---- Manager side -----------------------------------------------------------------------------

// Only the local machine's active database ("ServicesActive" or null) can be opened.
SC_HANDLE OpenSCManager(const char* machineName, const char* databaseName, DWORD desiredAccess);
// Fails with ERROR_SERVICE_EXISTS when the name is taken, ERROR_SERVICE_MARKED_FOR_DELETE when a
// service of that name waits for its deletion. `password` is accepted and never stored.
// `dependencies` is a list of names each ended by '\0', the list ended by a second '\0'.
SC_HANDLE CreateService(SC_HANDLE manager, const char* serviceName, const char* displayName,
                        DWORD desiredAccess, DWORD serviceType, DWORD startType, DWORD errorControl,
                        const char* binaryPathName, const char* loadOrderGroup, DWORD* tagId,
                        const char* dependencies, const char* serviceStartName,
                        const char* password);
SC_HANDLE OpenService(SC_HANDLE manager, const char* serviceName, DWORD desiredAccess);
BOOL CloseServiceHandle(SC_HANDLE handle);

BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status);
// `buffer` receives a SERVICE_STATUS_PROCESS; smaller than that: ERROR_INSUFFICIENT_BUFFER with
// the size needed in `bytesNeeded`.
BOOL QueryServiceStatusEx(SC_HANDLE service, SC_STATUS_TYPE level, BYTE* buffer, DWORD bufferSize,
                          DWORD* bytesNeeded);

// An own-process service is running (start pending) once its process has connected its
// dispatcher; a driver once its image file is found.
BOOL StartService(SC_HANDLE service, DWORD argc, const char** argv);
// Sends a control and returns after the service's handler has returned; `status` receives the
// latest status. Only STOP, PAUSE, CONTINUE, INTERROGATE, PARAMCHANGE, the NETBIND controls and
// 128-255 can be sent this way.
BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status);
// SERVICE_NO_CHANGE / null leave a field as it is.
BOOL ChangeServiceConfig(SC_HANDLE service, DWORD serviceType, DWORD startType, DWORD errorControl,
                         const char* binaryPathName, const char* loadOrderGroup, DWORD* tagId,
                         const char* dependencies, const char* serviceStartName,
                         const char* password, const char* displayName);
// Marks the service for deletion; it goes once it is stopped and its last handle is closed.
BOOL DeleteService(SC_HANDLE service);

// ---- Service side -----------------------------------------------------------------------------

using LPSERVICE_MAIN_FUNCTION = void (*)(DWORD argc, char** argv);
struct SERVICE_TABLE_ENTRY {
  const char* lpServiceName = nullptr;
  LPSERVICE_MAIN_FUNCTION lpServiceProc = nullptr;
};
// Connects the process to the manager (only in a process the manager started for a service;
// otherwise ERROR_FAILED_SERVICE_CONTROLLER_CONNECT), runs ServiceMain on a new thread, and
// delivers controls to the registered handler on the calling thread, one at a time. Returns
// when the service has reported SERVICE_STOPPED and its ServiceMain has returned. The table
// ends with an entry whose name is null.
BOOL StartServiceCtrlDispatcher(const SERVICE_TABLE_ENTRY* serviceTable);

// eventData is valid for the call only.
using LPHANDLER_FUNCTION_EX = DWORD (*)(DWORD control, DWORD eventType, void* eventData,
                                        void* context);
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerEx(const char* serviceName,
                                                   LPHANDLER_FUNCTION_EX handler, void* context);
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE statusHandle, const SERVICE_STATUS* status);

// Recipient kinds of the power-setting and device notification registrations (win/power.h,
// win/display.h): a service status handle is passed as the HANDLE recipient.
inline constexpr DWORD DEVICE_NOTIFY_WINDOW_HANDLE = 0x00000000;
inline constexpr DWORD DEVICE_NOTIFY_SERVICE_HANDLE = 0x00000001;
inline constexpr DWORD DEVICE_NOTIFY_ALL_INTERFACE_CLASSES = 0x00000004;

// Owns a handle of the manager or of one service; closes it when it goes (win/scoped.h).
struct ServiceHandleTraits {
  using Handle = SC_HANDLE;
  static Handle Null() { return nullptr; }
  static bool IsValid(Handle handle) { return handle != nullptr; }
  static void Close(Handle handle) { CloseServiceHandle(handle); }
};
using ScopedServiceHandle = ScopedOwner<ServiceHandleTraits>;

}  // namespace win
