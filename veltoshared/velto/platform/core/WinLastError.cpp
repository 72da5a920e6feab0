/*
 * Keeps one error code for each thread, 0 until SetLastError stores another, and sorts errno
 * values into three Windows codes, which fileError returns without storing them.
 */
#include "velto/platform/core/WinLastError.h"

#include <cerrno>

namespace Velto {
namespace Platform {

namespace {
thread_local DWORD lastError = 0;
}  // namespace

DWORD fileError(int error) noexcept
{
    constexpr DWORD accessDenied = 5;  // ERROR_ACCESS_DENIED
    switch (error) {
    case EACCES:
    case EPERM:
    case ELOOP:
    case EINVAL:
    case EMLINK:
    case EROFS:
        return accessDenied;
    case ENOENT:
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    default:
        return ERROR_WRITE_FAULT;
    }
}

DWORD GetLastError() noexcept
{
    return lastError;
}

void SetLastError(DWORD code) noexcept
{
    lastError = code;
}

}  // namespace Platform
}  // namespace Velto
