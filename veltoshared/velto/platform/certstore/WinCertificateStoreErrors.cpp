/*
 * Holds the last error separately for each thread, so that one thread's failure cannot replace the
 * code another is about to read, and translates errno values and Windows codes.
 */
#include "velto/platform/certstore/WinCertificateStoreInternal.h"

#include <cerrno>

#include "velto/platform/core/WinErrors.h"

namespace Velto {
namespace Platform {
namespace WinCrypt {

namespace {
thread_local DWORD lastError = ERROR_SUCCESS;
}  // namespace

namespace detail {

BOOL fail(DWORD code)
{
    lastError = code;
    return 0;
}

DWORD errnoCode(int error, DWORD otherwise)
{
    switch (error) {
    case ENOENT:
    case ENOTDIR:
        return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
    // Opening a symbolic link with links refused gives ELOOP.
    case ELOOP:
        return ERROR_ACCESS_DENIED;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    default:
        return otherwise;
    }
}

}  // namespace detail

DWORD GetLastError()
{
    return lastError;
}

void SetLastError(DWORD code)
{
    lastError = code;
}

std::string errorText(DWORD code)
{
    const char* text = windowsErrorText(code);
    // A std::string must not be built from null, so unknown codes give empty text.
    return text ? std::string(text) : std::string();
}

}  // namespace WinCrypt
}  // namespace Platform
}  // namespace Velto
