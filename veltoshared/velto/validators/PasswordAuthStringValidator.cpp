#include "velto/validators/PasswordAuthStringValidator.h"

#include "velto/crypto/PasswordAuth.h"

namespace Velto {

void PasswordAuthStringValidator::validate()
{
    if (!value.empty()) {
        PasswordAuth hash;
        hash.SetFromString(value);
        if (hash.isValid() && hash.getType() == _requiredType) {
            return;
        }
    }
    throw ValidationException("PasswordAuthStringValidator::validate: Invalid password auth string: <hidden>");
}

}  // namespace Velto
