/*
 * Gives Windows-style module calls on top of dlopen, dlsym and the program's own path. Both
 * GetModuleFileName forms fetch the path and leave the buffer rules to copyPath. Each call sets
 * the last error on success too, to 0, so an older error does not linger.
 */
#include "velto/platform/host/WinModule.h"

#include <dlfcn.h>

#include <algorithm>
#include <string>

#include "velto/base/common.h"
#include "velto/platform/host/HostQueries.h"
#include "velto/platform/registry/WinRegistryApi.h"

namespace Velto {
namespace Platform {

namespace {

// Shared by both character widths; size and result count units of Char, not bytes.
template <typename Char>
DWORD copyPath(HMODULE module, const std::basic_string<Char>& path, Char* buffer, DWORD size)
{
    if (module || !buffer || size == 0) {
        SetLastError(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        return 0;
    }
    if (path.empty()) {
        SetLastError(static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
        return 0;
    }
    // The terminating null needs a place as well: a path of 10 characters requires size 11. With
    // size 10, 9 characters and the null are written and 10 is returned.
    if (path.size() >= size) {
        std::copy(path.begin(), path.begin() + (size - 1), buffer);
        buffer[size - 1] = 0;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    std::copy(path.begin(), path.end(), buffer);
    buffer[path.size()] = 0;
    SetLastError(0);
    return static_cast<DWORD>(path.size());
}

}  // namespace

DWORD GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize) noexcept
{
    // An exception leaving a noexcept function would end the program, so any failure to build the
    // path is reported as lack of memory.
    try {
        return copyPath(hModule, executablePath(), lpFilename, nSize);
    } catch (...) {
        SetLastError(static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
        return 0;
    }
}

DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) noexcept
{
    try {
        return copyPath(hModule, utf8ToUtf16(executablePath()), lpFilename, nSize);
    } catch (...) {
        SetLastError(static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
        return 0;
    }
}

HMODULE LoadLibraryA(LPCSTR lpLibFileName) noexcept
{
    // dlopen takes a null name as a request for the main program itself, so it is refused
    // beforehand.
    if (lpLibFileName == nullptr || *lpLibFileName == 0) {
        SetLastError(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        return nullptr;
    }
    HMODULE module = dlopen(lpLibFileName, RTLD_NOW | RTLD_LOCAL);
    SetLastError(module != nullptr ? 0 : ERROR_MOD_NOT_FOUND);
    return module;
}

FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName) noexcept
{
    if (hModule == nullptr || lpProcName == nullptr) {
        SetLastError(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        return nullptr;
    }
    void* address = dlsym(hModule, lpProcName);
    // A symbol whose address is null counts as not found too.
    if (address == nullptr) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    SetLastError(0);
    // POSIX guarantees that dlsym's object pointer converts to a function pointer.
    return reinterpret_cast<FARPROC>(address);
}

}  // namespace Platform
}  // namespace Velto
