#pragma once
// A registry key handle that is closed when it goes out of scope, for platform code that opens keys
// through the registry interface and leaves on many paths. Owned by the function that opened the key;
// not shared between threads.
#include "velto/platform/registry/WinRegistryApi.h"

namespace Velto {
namespace Platform {

class ScopedKey {
public:
    ScopedKey() = default;
    ~ScopedKey()
    {
        if (_key) {
            RegCloseKey(_key);
        }
    }
    ScopedKey(const ScopedKey&) = delete;
    ScopedKey& operator=(const ScopedKey&) = delete;

    // Where an open or create call writes the handle.
    HKEY* out() { return &_key; }
    HKEY get() const { return _key; }

private:
    HKEY _key = nullptr;
};

}  // namespace Platform
}  // namespace Velto
