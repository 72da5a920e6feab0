#pragma once
// The configuration query of an installed service, as the service control manager answers it.
//
// Service records live in the registry hive, as on Windows: the key <name> below
// HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services, with the account the service runs under in the value
// "ObjectName". Reading that value is what querying the service's configuration means here; the
// manager itself is the hive, so it counts as unreachable when the hive cannot be opened.
//
// Any thread may call these; nothing is kept between calls.
#include <string>

#include "velto/platform/registry/WinRegistryApi.h"

namespace Velto {
namespace Platform {

// The key that holds one sub-key per installed service.
inline constexpr char ServicesKeyPath[] = "SYSTEM\\CurrentControlSet\\Services";

// The values of a service record: what service creation writes (as on Windows) and the state that the
// service's status reports write (kept here because the manager itself is the hive).
namespace ServiceRecordValue {
inline constexpr char Type[] = "Type";                  // REG_DWORD, SERVICE_WIN32_OWN_PROCESS
inline constexpr char Start[] = "Start";                // REG_DWORD, start type
inline constexpr char ErrorControl[] = "ErrorControl";  // REG_DWORD
inline constexpr char ImagePath[] = "ImagePath";        // REG_EXPAND_SZ, the command line
inline constexpr char DisplayName[] = "DisplayName";    // REG_SZ
inline constexpr char Description[] = "Description";    // REG_SZ
inline constexpr char ObjectName[] = "ObjectName";      // REG_SZ, the account
inline constexpr char Group[] = "Group";                // REG_SZ, load-order group
inline constexpr char DependOnService[] = "DependOnService";  // REG_MULTI_SZ
inline constexpr char CurrentState[] = "CurrentState";        // REG_DWORD, SERVICE_* state
inline constexpr char ControlsAccepted[] = "ControlsAccepted";
inline constexpr char Win32ExitCode[] = "Win32ExitCode";
inline constexpr char ServiceSpecificExitCode[] = "ServiceSpecificExitCode";
inline constexpr char CheckPoint[] = "CheckPoint";
inline constexpr char WaitHint[] = "WaitHint";
inline constexpr char ProcessId[] = "ProcessId";  // the process that reported the state
}  // namespace ServiceRecordValue

// The largest configuration record a query reads, account name included (bytes).
constexpr DWORD ServiceConfigBufferSize = 8192;

// Which step of the query failed.
enum class ServiceQueryStatus {
    Success,             // the account was read
    ManagerUnavailable,  // the service control manager could not be opened
    ServiceUnavailable,  // the service could not be opened (not installed)
    QueryFailed,         // the service's configuration could not be read
};

struct ServiceAccountQuery {
    ServiceQueryStatus status = ServiceQueryStatus::QueryFailed;
    // The account the service runs under (e.g. "LocalSystem", ".\\svc-orvane"); set on success.
    std::string account;
    // The Win32 code of the failed step; ERROR_SUCCESS on success.
    LONG errorCode = ERROR_SUCCESS;
};

// The account of the named service. A hive that cannot be opened gives ManagerUnavailable with the
// registry's code. A service that is not installed gives ServiceUnavailable with
// ERROR_SERVICE_DOES_NOT_EXIST (1060). A record without an "ObjectName" value gives QueryFailed with
// ERROR_FILE_NOT_FOUND (2), one that is not a string ERROR_INVALID_DATA (13), one longer than
// ServiceConfigBufferSize ERROR_INSUFFICIENT_BUFFER (122).
ServiceAccountQuery queryServiceAccount(const std::string& serviceName);

}  // namespace Platform
}  // namespace Velto
