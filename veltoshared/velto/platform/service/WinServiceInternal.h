#pragma once
// What the service records and the dispatcher share inside the service control manager layer.
#include <string>

#include "velto/platform/service/WinService.h"

namespace Velto {
namespace Platform {
namespace ServiceDetail {

// Sets the last error and gives the failure result of the call's type.
inline BOOL fail(DWORD code)
{
    SetLastError(code);
    return 0;
}

// Whether two service names are the same (ASCII case-insensitive, as the hive compares).
bool sameName(const std::string& a, const std::string& b);

// Writes the reported state into the record of the named service when it is installed; the registry's
// result (ERROR_SUCCESS when there is no record).
LONG writeServiceState(const std::string& serviceName, const SERVICE_STATUS& status, DWORD processId);

}  // namespace ServiceDetail
}  // namespace Platform
}  // namespace Velto
