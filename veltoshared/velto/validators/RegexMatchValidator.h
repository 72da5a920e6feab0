#pragma once
// A validator that accepts a value the regular expression matches as a whole (Perl syntax, default
// flags). The expression is compiled once, by the constructor; a bad pattern makes the constructor
// throw the library's boost::regex_error. A value that does not match is refused with
// "No match to re: " + the pattern. Derived validators (the log module's watch validator, the simple
// file-name validator) call validateText to examine the captured fields.
//
// A match the library gives up on for complexity counts as no match (logged once per validator); any
// other library error is refused with the library's text.
#include <string>

#include <boost/regex.hpp>

#include "velto/validators/Validatable.h"

namespace Velto {

class RegexMatchValidator : public Validatable {
public:
    explicit RegexMatchValidator(const std::string& pattern);
    ~RegexMatchValidator() override;

    void validate() override;

    // The same whole-value match, filling `results` with the sub-matches; they point into `value` and
    // stay valid while the value is unchanged. Fails exactly like validate().
    virtual void validateText(boost::smatch& results);

private:
    boost::regex _expression;
    bool _complexityLogged = false;
};

}  // namespace Velto
