#pragma once
// The running program's own file, as GetModuleFileName gives it: the full path of /proc/self/exe.
// Any thread may call these; they never throw.
#include "velto/platform/core/WinLastError.h"
#include "velto/platform/core/WinTypes.h"

namespace Velto {
namespace Platform {

using HMODULE = void*;

// Only the program itself (hModule null) is known. Copies its path with a terminating null into
// lpFilename and returns the path's length. A path that does not fit is cut, null-terminated, and
// the result is nSize with ERROR_INSUFFICIENT_BUFFER, as Windows does. 0 with the last error set
// when the path cannot be read (ERROR_FILE_NOT_FOUND), hModule is another module or nSize is 0
// (ERROR_INVALID_PARAMETER).
DWORD GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize) noexcept;
DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) noexcept;

}  // namespace Platform
}  // namespace Velto
