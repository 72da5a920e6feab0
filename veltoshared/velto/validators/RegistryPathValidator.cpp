#include "velto/validators/RegistryPathValidator.h"

#include <algorithm>
#include <iterator>

#include "velto/platform/registry/WinRegistry.h"

namespace Velto {

RegistryPathValidator::RegistryPathValidator(const std::string& value) : Validatable(value) {}

void RegistryPathValidator::validate()
{
    if (value.empty()) {
        return;
    }
    if (value.size() > 255) {
        throw ValidationException("Registry Path is too long (more than 255 characters): " + value);
    }
    static const char* const kRoots[] = {"HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE", "HKEY_USERS",
                                         "HKEY_CURRENT_CONFIG"};
    const std::size_t rootEnd = value.find('\\');
    const std::string root = value.substr(0, rootEnd);
    if (std::find(std::begin(kRoots), std::end(kRoots), root) == std::end(kRoots)) {
        throw ValidationException("Registry Path contains invalid root key: " + value);
    }

    // The last component names the value; the key holding it must exist. A value right under a root
    // key needs no look-up: the root keys always exist.
    if (rootEnd == std::string::npos) {
        return;
    }
    const std::string rest = value.substr(rootEnd + 1);
    const std::size_t valueNameStart = rest.rfind('\\');
    if (valueNameStart == std::string::npos) {
        return;
    }
    const WinRegistry key(WinRegistry::rootKeyFromName(root), rest.substr(0, valueNameStart));
    if (!key.hasSubKey("")) {
        throw ValidationException("Registry Path " + value + " does not exists.");
    }
}

}  // namespace Velto
