#pragma once
// The calling thread's last error, as the service control manager and event-log calls leave it for
// GetLastError. Per thread; any thread may call these. (The certificate store keeps its own, in
// WinCrypt.)
#include "velto/platform/core/WinTypes.h"

namespace Velto {
namespace Platform {

// System error codes the service control manager and event-log calls share (the registry's own are in
// WinRegistryApi.h).
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_INVALID_DATA = 13;
constexpr DWORD ERROR_WRITE_FAULT = 29;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_INVALID_NAME = 123;
constexpr DWORD ERROR_INVALID_LEVEL = 124;

// The code a failed file operation reports for an error number: ERROR_ACCESS_DENIED for a refused
// access or a path that is not a plain private file (a link, a hard-linked or read-only target),
// ERROR_PATH_NOT_FOUND for a missing path, ERROR_WRITE_FAULT for anything else.
DWORD fileError(int error) noexcept;

DWORD GetLastError() noexcept;
void SetLastError(DWORD code) noexcept;

}  // namespace Platform
}  // namespace Velto
