#pragma once
// Validator of a stored console password hash ("AccessKeyAuth"): the text form of a valid PasswordAuth
// hash of the required type (PBKDF2_SHA3_512). The hash is a secret: the message shows "<hidden>" in
// place of the value.
#include <cstdint>

#include "velto/validators/Validatable.h"

namespace Velto {

class PasswordAuthStringValidator : public Validatable {
public:
    PasswordAuthStringValidator() = default;

    void validate() override;

private:
    std::int32_t _requiredType = 0;
};

}  // namespace Velto
