#pragma once
// Validator of a registry path that names a value, such as the event-source-id setting
// "HKEY_LOCAL_MACHINE\SOFTWARE\Vendor\Product\ValueName": at most 255 characters, a root key named
// exactly as Windows names it, and an existing key above the value name. An empty value is accepted.
// The registry is consulted on every validation.
#include <string>

#include "velto/validators/Validatable.h"

namespace Velto {

class RegistryPathValidator : public Validatable {
public:
    explicit RegistryPathValidator(const std::string& value);

    void validate() override;
};

}  // namespace Velto
