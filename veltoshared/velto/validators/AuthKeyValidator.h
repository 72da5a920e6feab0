#pragma once
// Validators of authentication keys: the keys of authenticated-TLS destinations and of the manager
// connection as stored in the settings (AuthKeyValidator, which first decrypts a stored encrypted
// key), and the manager's API key as typed on the console (KOVAuthKeyValidator).
//
// A key has 8 to 4096 characters, each an ASCII letter or digit or one of ~ ! @ $ % \ ^ * ( ) _ + = -
// and the backtick. A key is a secret: messages and log lines show "<hidden>" in place of the value.
#include <cstddef>
#include <string>

#include "velto/validators/Validatable.h"

namespace Velto {

class AuthKeyValidator : public Validatable {
public:
    // valueKey: the settings value key (64 hex digits); legacyKey and legacyIv: the key and IV of the
    // older stored form of the key being checked.
    AuthKeyValidator(const std::string& valueKey, const std::string& legacyKey, const std::string& legacyIv);

    void validate() override;

private:
    std::string _valueKey;
    std::string _legacyKey;
    std::string _legacyIv;
    std::size_t _minimumLength = 8;
    std::size_t _maximumLength = 4096;
};

class KOVAuthKeyValidator : public Validatable {
public:
    KOVAuthKeyValidator() = default;

    void validate() override;
};

}  // namespace Velto
