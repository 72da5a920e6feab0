/*
 * Finds the account of an installed service by walking the hive in three steps: open the services
 * key, open the service's own key below it, read its account value. The first step that fails
 * decides the status, so a caller can tell an unreachable hive from an absent service and from a
 * bad record. Both keys are opened for reading, and nothing is written.
 */
#include "velto/platform/service/ServiceConfig.h"

#include <vector>

#include "velto/platform/registry/ScopedKey.h"

namespace Velto {
namespace Platform {

namespace {

constexpr LONG kErrorInvalidData = 13;
constexpr LONG kErrorInsufficientBuffer = 122;
constexpr LONG kErrorServiceDoesNotExist = 1060;

ServiceAccountQuery failure(ServiceQueryStatus status, LONG code)
{
    ServiceAccountQuery result;
    result.status = status;
    result.errorCode = code;
    return result;
}

}  // namespace

ServiceAccountQuery queryServiceAccount(const std::string& serviceName)
{
    // Opening the services key stands for opening the manager: it fails only when the hive cannot be
    // reached. A missing key means that no service was ever installed, which is the service's case.
    ScopedKey services;
    const LONG managerResult = RegOpenKeyExA(HKEY_LOCAL_MACHINE, ServicesKeyPath, 0, KEY_READ, services.out());
    if (managerResult == ERROR_FILE_NOT_FOUND) {
        return failure(ServiceQueryStatus::ServiceUnavailable, kErrorServiceDoesNotExist);
    }
    if (managerResult != ERROR_SUCCESS) {
        return failure(ServiceQueryStatus::ManagerUnavailable, managerResult);
    }

    ScopedKey service;
    // On Windows an empty sub-key name opens the parent key again, and the services key would then
    // pass for a service; so an empty name counts as not found without a call.
    const LONG serviceResult =
        serviceName.empty() ? ERROR_FILE_NOT_FOUND
                            : RegOpenKeyExA(services.get(), serviceName.c_str(), 0, KEY_QUERY_VALUE, service.out());
    if (serviceResult == ERROR_FILE_NOT_FOUND) {
        return failure(ServiceQueryStatus::ServiceUnavailable, kErrorServiceDoesNotExist);
    }
    if (serviceResult != ERROR_SUCCESS) {
        return failure(ServiceQueryStatus::ServiceUnavailable, serviceResult);
    }

    DWORD type = REG_NONE;
    DWORD size = 0;
    // Without a data buffer the call reports just type and size, so a wrong type or an oversized
    // value is turned away before any data is read.
    const LONG sizeResult =
        RegQueryValueExA(service.get(), ServiceRecordValue::ObjectName, nullptr, &type, nullptr, &size);
    if (sizeResult != ERROR_SUCCESS) {
        return failure(ServiceQueryStatus::QueryFailed, sizeResult);
    }
    if (type != REG_SZ && type != REG_EXPAND_SZ) {
        return failure(ServiceQueryStatus::QueryFailed, kErrorInvalidData);
    }
    if (size > ServiceConfigBufferSize) {
        return failure(ServiceQueryStatus::QueryFailed, kErrorInsufficientBuffer);
    }
    std::vector<char> buffer(ServiceConfigBufferSize, '\0');
    size = ServiceConfigBufferSize;
    const LONG readResult = RegQueryValueExA(service.get(), ServiceRecordValue::ObjectName, nullptr, &type,
                                             reinterpret_cast<LPBYTE>(buffer.data()), &size);
    // The value may have changed since the size query: growth shows as ERROR_MORE_DATA and gets
    // the same code as the size check, and a new type is caught below.
    if (readResult != ERROR_SUCCESS) {
        return failure(ServiceQueryStatus::QueryFailed,
                       readResult == ERROR_MORE_DATA ? kErrorInsufficientBuffer : readResult);
    }
    if (type != REG_SZ && type != REG_EXPAND_SZ) {
        return failure(ServiceQueryStatus::QueryFailed, kErrorInvalidData);
    }

    ServiceAccountQuery result;
    result.status = ServiceQueryStatus::Success;
    // The text ends at its first null (string data carry one; a hand-written value may not).
    std::size_t length = 0;
    while (length < size && buffer[length] != '\0') {
        ++length;
    }
    result.account.assign(buffer.data(), length);
    return result;
}

}  // namespace Platform
}  // namespace Velto
