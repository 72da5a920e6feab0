#include "velto/validators/RegexMatchValidator.h"

#include "velto/base/Log.h"

namespace Velto {

namespace {

Velto::log::Logger lg("---");

// The matcher reports giving up (too many states, or its stack exhausted) as a plain runtime error
// carrying the traits' text for that error.
bool isComplexityError(const std::runtime_error& e)
{
    static const boost::regex::traits_type traits;
    const std::string text = e.what();
    return text == traits.error_string(boost::regex_constants::error_complexity) ||
           text == traits.error_string(boost::regex_constants::error_stack);
}

}  // namespace

RegexMatchValidator::RegexMatchValidator(const std::string& pattern) : _expression(pattern) {}

RegexMatchValidator::~RegexMatchValidator() = default;

void RegexMatchValidator::validate()
{
    boost::smatch results;
    validateText(results);
}

void RegexMatchValidator::validateText(boost::smatch& results)
{
    bool matched = false;
    try {
        matched = boost::regex_match(value, results, _expression);
    } catch (const std::runtime_error& e) {
        if (!isComplexityError(e)) {
            throw ValidationException(e.what());
        }
        // Too costly for the library: the text counts as not matching.
        if (!_complexityLogged) {
            _complexityLogged = true;
            VELTO_LOG(lg, WARNING) << "Unacceptable complexity matching against " << _expression.str() << ": "
                                   << e.what();
        }
        results = boost::smatch();
    }
    if (!matched) {
        throw ValidationException("No match to re: " + _expression.str());
    }
}

}  // namespace Velto
