#pragma once
// The calling thread's last error, as the service control manager and event-log calls leave it for
// GetLastError. Per thread; any thread may call these. (The certificate store keeps its own, in
// WinCrypt.)
#include "velto/platform/WinTypes.h"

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

DWORD GetLastError() noexcept;
void SetLastError(DWORD code) noexcept;

}  // namespace Platform
}  // namespace Velto
