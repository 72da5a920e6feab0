/*
 * Holds the text under validation and the message of a refusal; both setValue overloads replace
 * value, a number being stored in decimal, so 443 is validated as "443".
 */
#include "velto/validators/Validatable.h"

namespace Velto {

ValidationException::ValidationException() : _message("") {}

ValidationException::ValidationException(const std::string& message) : _message(message) {}

ValidationException::~ValidationException() = default;

const char* ValidationException::what() const noexcept
{
    return _message.what();
}

void Validatable::setValue(std::uint32_t number)
{
    value = std::to_string(number);
}

void Validatable::setValue(const std::string& text)
{
    value = text;
}

Validatable::~Validatable() = default;

}  // namespace Velto
