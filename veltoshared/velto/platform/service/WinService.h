#pragma once
// The service control manager interface the product is written against, shaped like the Win32 calls it
// uses: opaque SC_HANDLE and SERVICE_STATUS_HANDLE handles, BOOL results with the failure code kept
// for GetLastError (WinLastError.h), the Win32 service records, states, controls and error codes.
//
// The manager is the registry hive, as on Windows: a service is the key <name> below
// HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services holding what creation sets (ServiceConfig.h
// names the values) and the state that the running service's status reports write there. Installing
// also writes a systemd unit "<name>.service" that starts the image path with ORVANE_SERVICE=<name>
// (service mode) and stops it with SIGTERM; it goes into ORVANE_SYSTEMD_DIR when that is set, else
// into /etc/systemd/system when that exists, else nowhere. Deleting the service removes the record
// and the unit. Nothing here runs systemctl.
//
// Running as a service: StartServiceCtrlDispatcher connects only when ORVANE_SERVICE names the
// service of its table (else ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, as a console start fails on
// Windows). It runs the service main on a thread of its own, as Windows does, and the calling thread
// stays in the dispatcher until the service reports SERVICE_STOPPED. Controls arrive as signals:
// SIGTERM and SIGINT stop, SIGUSR1 pauses, SIGUSR2 continues, SIGPWR shuts down. A thread of the
// dispatcher takes them with sigwait (never in a signal handler) and the calling thread runs the
// registered handler with them, as the Windows dispatcher does. A control waits while the service
// is in a pending state and is dropped when the service does not accept it. For sigwait to see the
// signals they must be blocked in every thread: the dispatcher blocks them in the calling thread
// before it starts its threads, so a program that starts other threads first calls
// blockServiceControlSignals() before it does.
//
// Every call may be made from any thread and never throws.
#include <string>
#include <vector>

#include "velto/platform/service/ServiceConfig.h"
#include "velto/platform/core/WinLastError.h"
#include "velto/platform/registry/WinRegistryApi.h"
#include "velto/platform/core/WinTypes.h"

namespace Velto {
namespace Platform {

using LPVOID = void*;

struct SC_HANDLE__;
using SC_HANDLE = SC_HANDLE__*;
struct SERVICE_STATUS_HANDLE__;
using SERVICE_STATUS_HANDLE = SERVICE_STATUS_HANDLE__*;

// Result codes (GetLastError) besides the registry's and WinLastError.h's.
constexpr DWORD ERROR_INVALID_SERVICE_CONTROL = 1052;
constexpr DWORD ERROR_SERVICE_ALREADY_RUNNING = 1056;
constexpr DWORD ERROR_SERVICE_DOES_NOT_EXIST = 1060;
constexpr DWORD ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061;
constexpr DWORD ERROR_SERVICE_NOT_ACTIVE = 1062;
constexpr DWORD ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
constexpr DWORD ERROR_DATABASE_DOES_NOT_EXIST = 1065;
constexpr DWORD ERROR_PROCESS_ABORTED = 1067;
constexpr DWORD ERROR_SERVICE_MARKED_FOR_DELETE = 1072;
constexpr DWORD ERROR_SERVICE_EXISTS = 1073;
constexpr DWORD ERROR_SERVICE_NOT_IN_EXE = 1083;

// Manager access rights.
constexpr DWORD SC_MANAGER_CONNECT = 0x0001;
constexpr DWORD SC_MANAGER_CREATE_SERVICE = 0x0002;
constexpr DWORD SC_MANAGER_ENUMERATE_SERVICE = 0x0004;
constexpr DWORD SC_MANAGER_LOCK = 0x0008;
constexpr DWORD SC_MANAGER_QUERY_LOCK_STATUS = 0x0010;
constexpr DWORD SC_MANAGER_MODIFY_BOOT_CONFIG = 0x0020;
constexpr DWORD SC_MANAGER_ALL_ACCESS = 0xF003F;

// Service access rights (DELETE, READ_CONTROL and the GENERIC_* rights are the registry's).
constexpr DWORD SERVICE_QUERY_CONFIG = 0x0001;
constexpr DWORD SERVICE_CHANGE_CONFIG = 0x0002;
constexpr DWORD SERVICE_QUERY_STATUS = 0x0004;
constexpr DWORD SERVICE_ENUMERATE_DEPENDENTS = 0x0008;
constexpr DWORD SERVICE_START = 0x0010;
constexpr DWORD SERVICE_STOP = 0x0020;
constexpr DWORD SERVICE_PAUSE_CONTINUE = 0x0040;
constexpr DWORD SERVICE_INTERROGATE = 0x0080;
constexpr DWORD SERVICE_USER_DEFINED_CONTROL = 0x0100;
constexpr DWORD SERVICE_ALL_ACCESS = 0xF01FF;

// Service types, start types, error control.
constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x00000010;
constexpr DWORD SERVICE_BOOT_START = 0;
constexpr DWORD SERVICE_SYSTEM_START = 1;
constexpr DWORD SERVICE_AUTO_START = 2;
constexpr DWORD SERVICE_DEMAND_START = 3;
constexpr DWORD SERVICE_DISABLED = 4;
constexpr DWORD SERVICE_ERROR_IGNORE = 0;
constexpr DWORD SERVICE_ERROR_NORMAL = 1;
constexpr DWORD SERVICE_ERROR_SEVERE = 2;
constexpr DWORD SERVICE_ERROR_CRITICAL = 3;

// States.
constexpr DWORD SERVICE_STOPPED = 1;
constexpr DWORD SERVICE_START_PENDING = 2;
constexpr DWORD SERVICE_STOP_PENDING = 3;
constexpr DWORD SERVICE_RUNNING = 4;
constexpr DWORD SERVICE_CONTINUE_PENDING = 5;
constexpr DWORD SERVICE_PAUSE_PENDING = 6;
constexpr DWORD SERVICE_PAUSED = 7;

// Controls and the accepted-controls flags.
constexpr DWORD SERVICE_CONTROL_STOP = 1;
constexpr DWORD SERVICE_CONTROL_PAUSE = 2;
constexpr DWORD SERVICE_CONTROL_CONTINUE = 3;
constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;
constexpr DWORD SERVICE_CONTROL_SHUTDOWN = 5;
constexpr DWORD SERVICE_ACCEPT_STOP = 0x0001;
constexpr DWORD SERVICE_ACCEPT_PAUSE_CONTINUE = 0x0002;
constexpr DWORD SERVICE_ACCEPT_SHUTDOWN = 0x0004;

// Information levels.
constexpr DWORD SERVICE_CONFIG_DESCRIPTION = 1;
constexpr int SC_STATUS_PROCESS_INFO = 0;

// The account a service runs under when creation names none.
inline constexpr char LocalSystemAccount[] = "LocalSystem";

struct SERVICE_STATUS {
    DWORD dwServiceType;
    DWORD dwCurrentState;
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;
    DWORD dwServiceSpecificExitCode;
    DWORD dwCheckPoint;
    DWORD dwWaitHint;
};
using LPSERVICE_STATUS = SERVICE_STATUS*;

// 36 bytes, as QueryServiceStatusEx fills it.
struct SERVICE_STATUS_PROCESS {
    DWORD dwServiceType;
    DWORD dwCurrentState;
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;
    DWORD dwServiceSpecificExitCode;
    DWORD dwCheckPoint;
    DWORD dwWaitHint;
    DWORD dwProcessId;
    DWORD dwServiceFlags;
};

struct SERVICE_DESCRIPTIONA {
    LPSTR lpDescription;
};
struct SERVICE_DESCRIPTIONW {
    LPWSTR lpDescription;
};

using LPSERVICE_MAIN_FUNCTIONA = void (*)(DWORD dwNumServicesArgs, LPSTR* lpServiceArgVectors);
using LPSERVICE_MAIN_FUNCTIONW = void (*)(DWORD dwNumServicesArgs, LPWSTR* lpServiceArgVectors);
using LPHANDLER_FUNCTION = void (*)(DWORD dwControl);
using LPHANDLER_FUNCTION_EX = DWORD (*)(DWORD dwControl, DWORD dwEventType, LPVOID lpEventData, LPVOID lpContext);

struct SERVICE_TABLE_ENTRYA {
    LPSTR lpServiceName;
    LPSERVICE_MAIN_FUNCTIONA lpServiceProc;
};
struct SERVICE_TABLE_ENTRYW {
    LPWSTR lpServiceName;
    LPSERVICE_MAIN_FUNCTIONW lpServiceProc;
};

// The manager. lpMachineName must name the local machine (null or empty) and lpDatabaseName the
// active database (null or "ServicesActive"). Fails with the registry's code when the hive cannot be
// opened.
SC_HANDLE OpenSCManagerA(LPCSTR lpMachineName, LPCSTR lpDatabaseName, DWORD dwDesiredAccess) noexcept;
SC_HANDLE OpenSCManagerW(LPCWSTR lpMachineName, LPCWSTR lpDatabaseName, DWORD dwDesiredAccess) noexcept;

// Creates the service record and its systemd unit (one step: when the unit cannot be written the
// record is not kept). Needs SC_MANAGER_CREATE_SERVICE. The type must be SERVICE_WIN32_OWN_PROCESS and
// the start type SERVICE_AUTO_START, SERVICE_DEMAND_START or SERVICE_DISABLED. lpBinaryPathName is a
// command line (the program's absolute path, quoted when it holds spaces, then its arguments). A null
// or empty account is LocalSystem. The password is not stored anywhere: systemd starts a unit
// without one. A service of that name already installed gives ERROR_SERVICE_EXISTS; a name that is no
// valid unit name (letters, digits, ':', '_', '.', '-'; at most 256) ERROR_INVALID_NAME.
SC_HANDLE CreateServiceA(SC_HANDLE hSCManager, LPCSTR lpServiceName, LPCSTR lpDisplayName, DWORD dwDesiredAccess,
                         DWORD dwServiceType, DWORD dwStartType, DWORD dwErrorControl, LPCSTR lpBinaryPathName,
                         LPCSTR lpLoadOrderGroup, LPDWORD lpdwTagId, LPCSTR lpDependencies,
                         LPCSTR lpServiceStartName, LPCSTR lpPassword) noexcept;
SC_HANDLE CreateServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, LPCWSTR lpDisplayName, DWORD dwDesiredAccess,
                         DWORD dwServiceType, DWORD dwStartType, DWORD dwErrorControl, LPCWSTR lpBinaryPathName,
                         LPCWSTR lpLoadOrderGroup, LPDWORD lpdwTagId, LPCWSTR lpDependencies,
                         LPCWSTR lpServiceStartName, LPCWSTR lpPassword) noexcept;

// Opens an installed service (names compare without regard to case); ERROR_SERVICE_DOES_NOT_EXIST
// when there is none.
SC_HANDLE OpenServiceA(SC_HANDLE hSCManager, LPCSTR lpServiceName, DWORD dwDesiredAccess) noexcept;
SC_HANDLE OpenServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, DWORD dwDesiredAccess) noexcept;

// Removes the record and the unit at once (needs DELETE). A service deleted already gives
// ERROR_SERVICE_MARKED_FOR_DELETE.
BOOL DeleteService(SC_HANDLE hService) noexcept;

// Only SERVICE_CONFIG_DESCRIPTION (needs SERVICE_CHANGE_CONFIG): a null description leaves it as it
// is, an empty one removes it.
BOOL ChangeServiceConfig2A(SC_HANDLE hService, DWORD dwInfoLevel, LPVOID lpInfo) noexcept;
BOOL ChangeServiceConfig2W(SC_HANDLE hService, DWORD dwInfoLevel, LPVOID lpInfo) noexcept;

// The state the service reported last (needs SERVICE_QUERY_STATUS). A service that never ran is
// SERVICE_STOPPED. One whose reporting process is gone without reporting SERVICE_STOPPED is
// SERVICE_STOPPED with ERROR_PROCESS_ABORTED, as Windows shows a service process that died.
BOOL QueryServiceStatus(SC_HANDLE hService, LPSERVICE_STATUS lpServiceStatus) noexcept;
// InfoLevel SC_STATUS_PROCESS_INFO into a SERVICE_STATUS_PROCESS; a buffer smaller than 36 bytes gives
// ERROR_INSUFFICIENT_BUFFER with the size needed in *pcbBytesNeeded.
BOOL QueryServiceStatusEx(SC_HANDLE hService, int InfoLevel, LPBYTE lpBuffer, DWORD cbBufSize,
                          LPDWORD pcbBytesNeeded) noexcept;

// Sends a control to the running service as its signal (stop SIGTERM, pause SIGUSR1, continue
// SIGUSR2); interrogate only reads the state. Needs SERVICE_STOP, SERVICE_PAUSE_CONTINUE or
// SERVICE_INTERROGATE. A stopped service gives ERROR_SERVICE_NOT_ACTIVE, one in a pending state
// ERROR_SERVICE_CANNOT_ACCEPT_CTRL, a control the service does not accept
// ERROR_INVALID_SERVICE_CONTROL, any other control ERROR_INVALID_PARAMETER. lpServiceStatus receives
// the state read before the control was sent.
BOOL ControlService(SC_HANDLE hService, DWORD dwControl, LPSERVICE_STATUS lpServiceStatus) noexcept;

BOOL CloseServiceHandle(SC_HANDLE hSCObject) noexcept;

// See the top of this file. Returns when the service has reported SERVICE_STOPPED (or when its main
// returned without ever registering a control handler, so nothing could stop it). Only the first
// entry whose name is ORVANE_SERVICE runs; the service main gets the service name as its only
// argument. One dispatcher per process: a second gives ERROR_SERVICE_ALREADY_RUNNING.
BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* lpServiceStartTable) noexcept;
BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* lpServiceStartTable) noexcept;

// Registers the handler of the dispatcher's service (replacing an earlier one). A name other than
// the running service's, or no dispatcher running, gives ERROR_SERVICE_NOT_IN_EXE.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(LPCSTR lpServiceName, LPHANDLER_FUNCTION lpHandlerProc) noexcept;
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerW(LPCWSTR lpServiceName, LPHANDLER_FUNCTION lpHandlerProc) noexcept;
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExA(LPCSTR lpServiceName, LPHANDLER_FUNCTION_EX lpHandlerProc,
                                                    LPVOID lpContext) noexcept;
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(LPCWSTR lpServiceName, LPHANDLER_FUNCTION_EX lpHandlerProc,
                                                    LPVOID lpContext) noexcept;

// Reports the service's state: the state values are written into the service record (when the
// service is installed), with this process's id, and the dispatcher acts on the state. When the
// record cannot be written the dispatcher still acts on it (a stop must end the process) and the
// result is FALSE with the registry's code. A state outside 1..7 gives ERROR_INVALID_DATA; a handle
// that is not the running service's ERROR_INVALID_HANDLE.
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE hServiceStatus, LPSERVICE_STATUS lpServiceStatus) noexcept;

// Blocks the control signals in the calling thread (and so in every thread it starts afterwards).
void blockServiceControlSignals() noexcept;
// Unblocks them in the calling thread again, for a program that turns out not to run as the service
// (or in the foreground): Ctrl-C and SIGTERM then end it as usual.
void unblockServiceControlSignals() noexcept;

// The directory systemd units are written to ("" when there is none), and a service's unit path there.
std::string systemdUnitDirectory();
std::string systemdUnitPath(const std::string& serviceName);

// The words of a Windows command line (quotes and backslashes as CommandLineToArgvW reads them).
std::vector<std::string> splitCommandLine(const std::string& commandLine);

}  // namespace Platform
}  // namespace Velto
