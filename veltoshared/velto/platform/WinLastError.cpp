/*
 * Keeps one last-error code per thread, zero until set, so threads never overwrite each other's.
 */
#include "velto/platform/WinLastError.h"

namespace Velto {
namespace Platform {

namespace {
thread_local DWORD lastError = 0;
}  // namespace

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
