#pragma once
// The validator interface shared by the settings schema, the web forms and their fields, and the log
// module's checks of its stored texts.
//
// A validatable holds one value text. Callers store the value with setValue and call validate, which
// returns normally when the value is acceptable and throws ValidationException otherwise; the
// exception's text is shown to the administrator or written to the agent log as it is. A validator is
// used by one thread at a time and takes no lock.
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>

namespace Velto {

// The error of every validator. Derives std::exception directly (a handler for std::runtime_error
// does not catch it); the message lives in a runtime-error object of its own.
class ValidationException : public std::exception {
public:
    ValidationException();
    explicit ValidationException(const std::string& message);
    ~ValidationException() override;

    const char* what() const noexcept override;

private:
    std::runtime_error _message;
};

class Validatable {
public:
    Validatable() = default;
    explicit Validatable(const std::string& initialValue) : value(initialValue) {}
    Validatable(const Validatable&) = default;
    Validatable& operator=(const Validatable&) = default;

    // Stores the decimal text of the number.
    virtual void setValue(std::uint32_t number);
    // Stores the text.
    virtual void setValue(const std::string& text);
    // Checks the stored value; throws ValidationException when it is not acceptable.
    virtual void validate() = 0;
    virtual ~Validatable();

    // The value under test. Some validators rewrite it while they validate (host names lose their
    // spaces, wildcard paths are cut); callers read the rewritten text here.
    std::string value;
};

}  // namespace Velto
