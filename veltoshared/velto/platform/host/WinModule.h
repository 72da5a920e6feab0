#pragma once
// The running program's own file, as GetModuleFileName gives it (the full path of /proc/self/exe),
// and shared libraries loaded at run time, as LoadLibrary and GetProcAddress give them (dlopen and
// dlsym). Any thread may call these; they never throw.
#include "velto/platform/core/WinLastError.h"
#include "velto/platform/core/WinTypes.h"

namespace Velto {
namespace Platform {

using HMODULE = void*;
// A function of a loaded library; the caller casts it to the function's own type.
using FARPROC = void (*)();

constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
constexpr DWORD ERROR_PROC_NOT_FOUND = 127;

// Only the program itself (hModule null) is known. Copies its path with a terminating null into
// lpFilename and returns the path's length. A path that does not fit is cut, null-terminated, and
// the result is nSize with ERROR_INSUFFICIENT_BUFFER, as Windows does. 0 with the last error set
// when the path cannot be read (ERROR_FILE_NOT_FOUND), hModule is another module or nSize is 0
// (ERROR_INVALID_PARAMETER).
DWORD GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize) noexcept;
DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) noexcept;

// Loads the library of that file name (searched as the dynamic loader searches) with all its
// symbols bound at once and kept to itself, so nothing else in the program binds to them. Null with
// ERROR_MOD_NOT_FOUND when it or a library it needs cannot be loaded. A library loaded twice is the
// same module; nothing unloads it.
HMODULE LoadLibraryA(LPCSTR lpLibFileName) noexcept;
// The function of that name in a loaded library; null with ERROR_PROC_NOT_FOUND when it has none,
// ERROR_INVALID_PARAMETER for a null module or name.
FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName) noexcept;

}  // namespace Platform
}  // namespace Velto
