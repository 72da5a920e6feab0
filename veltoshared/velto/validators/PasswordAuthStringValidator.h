#pragma once
// Validator of a stored console password hash ("AccessKeyAuth"): the text form of a valid PasswordAuth
// hash of the required type (PBKDF2_SHA3_512). The hash is a secret: the message shows "<hidden>" in
// place of the value.
#include <cstdint>
#include <string>

#include "velto/validators/Validatable.h"

namespace Velto {

class PasswordAuthStringValidator : public Validatable {
public:
    PasswordAuthStringValidator() = default;

    void validate() override;
    // Whether text is what validate() takes: a valid hash of the required type.
    static bool isHash(const std::string& text);

private:
    static constexpr std::int32_t RequiredType = 0;
};

}  // namespace Velto
