#pragma once
// Runs a validator on one value and reports the outcome as text, so validator tests can be tables of
// (value, expected message) rows.
#include <string>

#include "velto/validators/Validatable.h"

namespace OrvaneTest {

// Stands for "validate() returned normally" in the tables.
inline const std::string kAccepted = "<accepted>";

inline std::string validationResult(Velto::Validatable& validator, const std::string& value)
{
    validator.setValue(value);
    try {
        validator.validate();
    } catch (const Velto::ValidationException& e) {
        return e.what();
    }
    return kAccepted;
}

}  // namespace OrvaneTest
