#pragma once
// The simple members of the validator family: presence, numbers and criticalities, option words,
// hashes, GUIDs, event-source ids and regular-expression texts. Each holds its value (see Validatable)
// and its own fixed parameters; validate() throws ValidationException with the text the administrator
// sees. The path, host, registry-path, key and pattern-match validators have headers of their own.
#include <cstdint>
#include <string>
#include <vector>

#include "velto/validators/Validatable.h"

namespace Velto {

// Accepts every value.
class NoValidator : public Validatable {
public:
    NoValidator() = default;
    void validate() override;
};

// Accepts only the empty text: "Must Be Empty."
class EmptyValidator : public Validatable {
public:
    EmptyValidator() = default;
    void validate() override;
};

// Accepts any non-empty text: "Cannot Be Empty."
class NonEmptyValidator : public Validatable {
public:
    NonEmptyValidator() = default;
    void validate() override;
};

namespace detail {
// The number check shared by every NumberValidator instance.
void validateNumber(const std::string& value, bool rangeCheck, std::int32_t minimum, std::int32_t maximum);
}  // namespace detail

// A signed 32-bit decimal number ("Value is not a number"), within minimum..maximum inclusive when the
// range check is on ("Number not in bounds. The valid range is:<min> <=  x  <= <max>"). The template
// arguments are what the default constructor sets: minimum, maximum and the range check; the
// (minimum, maximum) constructor turns the check on. NumberValidator<0, 0, 0> is the general one,
// NumberValidator<0, 1, 1> the flag validator of the settings schema.
template <std::int32_t Minimum = 0, std::int32_t Maximum = 0, int RangeCheck = 0>
class NumberValidator : public Validatable {
public:
    NumberValidator() : _rangeCheck(RangeCheck != 0), _minimum(Minimum), _maximum(Maximum) {}
    NumberValidator(std::int32_t minimum, std::int32_t maximum)
        : _rangeCheck(true), _minimum(minimum), _maximum(maximum)
    {
    }

    void validate() override { detail::validateNumber(value, _rangeCheck, _minimum, _maximum); }

protected:
    bool _rangeCheck;
    std::int32_t _minimum;
    std::int32_t _maximum;
};

// The criticality of the agent's own format, 0..4.
class VeltoCriticalityValidator : public NumberValidator<0, 0, 0> {
public:
    VeltoCriticalityValidator() : NumberValidator<0, 0, 0>(0, 4) {}
};

// A syslog severity, 0..7.
class SyslogCriticalityValidator : public NumberValidator<0, 0, 0> {
public:
    SyslogCriticalityValidator() : NumberValidator<0, 0, 0>(0, 7) {}
};

// A CEF severity, 0..10.
class CEFCriticalityValidator : public NumberValidator<0, 0, 0> {
public:
    CEFCriticalityValidator() : NumberValidator<0, 0, 0>(0, 10) {}
};

// A LEEF severity, 1..10.
class LEEFCriticalityValidator : public NumberValidator<0, 0, 0> {
public:
    LEEFCriticalityValidator() : NumberValidator<0, 0, 0>(1, 10) {}
};

// An event-source-id type: a number ("Event Source ID Type is not a number") that is 0, 1 or 2
// ("Invalid Event Source ID Type").
class EventSourceIdTypeValidator : public Validatable {
public:
    EventSourceIdTypeValidator() = default;
    void validate() override;
};

// One of a fixed list of words, compared byte for byte: "Invalid token:'<value>' ". An empty list
// accepts nothing.
class TokensValidator : public Validatable {
public:
    explicit TokensValidator(const std::vector<std::string>& tokens);
    void validate() override;

private:
    std::vector<std::string> _tokens;
};

// A hash written as hex: exactly twice the byte length (32) characters, every one a hex digit of
// either case. The value it guards is the agent key, so its messages show "<hidden>" in its place.
class HexHashValidator : public Validatable {
public:
    HexHashValidator() = default;
    void validate() override;

private:
    std::uint64_t _byteLength = 32;
};

// A GUID or UUID in the 8-4-4-4-12 layout, with or without braces: "Invalid GUID/UUID". Text after
// the 32nd digit is not examined.
class GUIDValidator : public Validatable {
public:
    GUIDValidator() = default;
    void validate() override;
};

// A text that compiles as a regular expression (Perl syntax). A failure quotes the library's error and
// suggests the value read as a wildcard pattern.
class RegexValidator : public Validatable {
public:
    RegexValidator() = default;
    void validate() override;
};

// The free-text event source id: at most 128 characters of ASCII letters, digits and
// - , : & _ ~ ! @ % / . * ? + ( ) ^ $. Failures are also written to the agent log (ERROR).
class EventSourceIdTextValidator : public Validatable {
public:
    EventSourceIdTextValidator() = default;
    void validate() override;
};

}  // namespace Velto
