#pragma once
// The calling thread's last error, as the service control manager and event-log calls leave it for
// GetLastError. Per thread; any thread may call these. (The certificate store keeps its own, in
// WinCrypt.)
#include "velto/platform/WinTypes.h"

namespace Velto {
namespace Platform {

DWORD GetLastError() noexcept;
void SetLastError(DWORD code) noexcept;

}  // namespace Platform
}  // namespace Velto
