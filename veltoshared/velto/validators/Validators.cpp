/*
 * Checks one stored text at a time: a caller sets `value`, calls validate(), and gets either a
 * plain return or a ValidationException whose message is ready to show. None of the checks here
 * changes `value`, so the same text can be read or checked again afterwards. The numeric checks
 * parse before they compare, so a text that is no number and a number outside the range give
 * different messages. Only the event source id text check also writes its refusals to the log.
 */
#include "velto/validators/Validators.h"

#include <algorithm>
#include <cctype>
#include <cstddef>

#include <boost/regex.hpp>

#include "velto/base/Log.h"
#include "velto/base/common.h"

namespace Velto {

namespace {

Velto::log::Logger lg("---");

// Shown in place of a secret in a validator's message.
const char* const kHidden = "<hidden>";

bool isStreamSpace(char c)
{
    // Without the cast, a char above 127 is negative where char is signed, and std::isspace is
    // undefined for such an argument.
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

}  // namespace

void NoValidator::validate() {}

void EmptyValidator::validate()
{
    if (!value.empty()) {
        throw ValidationException("Must Be Empty.");
    }
}

void NonEmptyValidator::validate()
{
    if (value.empty()) {
        throw ValidationException("Cannot Be Empty.");
    }
}

namespace detail {

void validateNumber(const std::string& value, bool rangeCheck, std::int32_t minimum, std::int32_t maximum)
{
    std::int32_t number = 0;
    if (!parseInt32(value, number)) {
        throw ValidationException("Value is not a number");
    }
    // Both ends are inclusive: with 0 and 4, the texts "0" and "4" pass, while "5" is refused with
    // "0 <=  x  <= 4" in the message.
    if (rangeCheck && (number < minimum || number > maximum)) {
        throw ValidationException("Number not in bounds. The valid range is:" + std::to_string(minimum) + " <= " +
                                  " x " + " <= " + std::to_string(maximum));
    }
}

}  // namespace detail

void EventSourceIdTypeValidator::validate()
{
    std::int32_t type = 0;
    if (!parseInt32(value, type)) {
        throw ValidationException("Event Source ID Type is not a number");
    }
    if (type < 0 || type > 2) {
        throw ValidationException("Invalid Event Source ID Type");
    }
}

TokensValidator::TokensValidator(const std::vector<std::string>& tokens) : _tokens(tokens) {}

void TokensValidator::validate()
{
    if (std::find(_tokens.begin(), _tokens.end(), value) == _tokens.end()) {
        throw ValidationException("Invalid token:'" + value + "' ");
    }
}

void HexHashValidator::validate()
{
    // With 32 bytes the value must have exactly 64 characters. The length comes first, so a value
    // that is both too short and not hex gets the length message.
    if (value.size() != 2 * _byteLength) {
        throw ValidationException(std::string("HexHashValidator::validate: Invalid hash length: ") + kHidden);
    }
    if (!std::all_of(value.begin(), value.end(), [](char c) { return hexDigitValue(c) >= 0; })) {
        throw ValidationException(std::string("HexHashValidator::validate: non hex characters are not permitted: ") +
                                  kHidden);
    }
}

void GUIDValidator::validate()
{
    static const char* const kInvalid = "Invalid GUID/UUID";
    const bool braced = value.size() > 1 && value.front() == '{' && value.back() == '}';
    // The minimum is 32 digits plus 4 hyphens, 36 characters, and two more for a pair of braces.
    // It is only a lower bound; the scan below checks the layout.
    if (value.size() < (braced ? 38u : 36u)) {
        throw ValidationException(kInvalid);
    }
    // The braces are cut from a copy, so `value` keeps the text as it was entered.
    std::string text = value;
    if (!text.empty() && text.front() == '{') {
        text.erase(0, 1);
    }
    if (!text.empty() && text.back() == '}') {
        text.pop_back();
    }

    // 16 bytes of two hex digits each, a "-" after the 4th, 6th, 8th and 10th byte; white space before
    // any digit or "-" is skipped, and whatever follows the last digit is left alone.
    std::size_t pos = 0;
    auto skipSpace = [&]() {
        while (pos < text.size() && isStreamSpace(text[pos])) {
            ++pos;
        }
    };
    for (int byte = 0; byte < 16; ++byte) {
        for (int digit = 0; digit < 2; ++digit) {
            skipSpace();
            if (pos >= text.size() || hexDigitValue(text[pos]) < 0) {
                throw ValidationException(kInvalid);
            }
            ++pos;
        }
        // Bytes count from 0, so the hyphens come after 8, 12, 16 and 20 digits.
        if (byte == 3 || byte == 5 || byte == 7 || byte == 9) {
            skipSpace();
            if (pos >= text.size() || text[pos] != '-') {
                throw ValidationException(kInvalid);
            }
            ++pos;
        }
    }
}

void RegexValidator::validate()
{
    try {
        // Compiled only to see whether the constructor throws; the expression is discarded at
        // once. boost::regex_error derives from std::runtime_error, so the handler below receives
        // it.
        boost::regex expression(value);
    } catch (const std::runtime_error& e) {
        throw ValidationException(std::string(e.what()) + " : Do you mean this " + wildcardToRegex(value, false) +
                                  "in Regular Expression?");
    }
}

void EventSourceIdTextValidator::validate()
{
    if (value.size() > 128) {
        VELTO_LOG(lg, ERROR) << "EventSourceIdTextValidator: Text is too long (more than 128 characters): " << value;
        throw ValidationException("Event Source Id Text is too long (more than 128 characters): " + value);
    }
    try {
        // POSIX basic syntax: a backslash inside the brackets would be an ordinary character.
        const boost::regex invalid("[^-a-zA-Z0-9,:&_~!@%/.*?+()^$]", boost::regex::basic | boost::regex::no_except);
        // The character class is negated, so a hit is a character outside the permitted set: "a b"
        // is refused for its space. An empty text has nothing to hit and passes.
        if (boost::regex_search(value, invalid)) {
            VELTO_LOG(lg, ERROR) << "EventSourceIdTextValidator: Invalid character in Event Source Id text: " << value;
            // Neither handler below catches this, since ValidationException is not a
            // runtime_error, so the refusal is logged once and keeps its own message.
            throw ValidationException("Invalid character in Event Source Id text: " + value);
        }
    } catch (const boost::regex_error& e) {
        const std::string message = "EventSourceIdTextValidator: regex_error : " + value + " : " + e.what();
        VELTO_LOG(lg, ERROR) << message;
        throw ValidationException(message);
    } catch (const std::runtime_error& e) {
        const std::string message = "EventSourceIdTextValidator: runtime_error : " + value + " : " + e.what();
        VELTO_LOG(lg, ERROR) << message;
        throw ValidationException(message);
    }
}

}  // namespace Velto
