/*
 * Accepts a password hash only when PasswordAuth finds the text valid and of type RequiredType;
 * isHash answers without throwing a refusal of its own, and validate() turns false into
 * ValidationException.
 */
#include "velto/validators/PasswordAuthStringValidator.h"

#include "velto/crypto/PasswordAuth.h"

namespace Velto {

bool PasswordAuthStringValidator::isHash(const std::string& text)
{
    if (text.empty()) {
        return false;
    }
    PasswordAuth hash;
    hash.SetFromString(text);
    return hash.isValid() && hash.getType() == RequiredType;
}

void PasswordAuthStringValidator::validate()
{
    if (isHash(value)) {
        return;
    }
    throw ValidationException("PasswordAuthStringValidator::validate: Invalid password auth string: <hidden>");
}

}  // namespace Velto
