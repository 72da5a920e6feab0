/*
 * Pins down which texts the general validators accept and the exact message each refusal carries.
 * Tests mostly build a table of value and outcome pairs and pass it to expectCases, which feeds
 * every value to the same validator through validationResult. The messages also reveal the order
 * of the checks, for instance conversion before bounds and length before digits. Two further tests
 * cover the exception type that carries the messages and the stored value that validators work on.
 */
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/ValidationResult.h"
#include "velto/validators/Validators.h"

namespace {

using OrvaneTest::kAccepted;
using OrvaneTest::validationResult;

// The expected text is kAccepted or the complete refusal message, compared for equality, so a
// change of wording or spacing in a validator breaks the table.
struct Case {
    std::string value;
    std::string expected;
};

// One validator serves all the cases in turn, so a refusal must leave it usable for the next
// value. The check is non-fatal: a failing case prints its value and the rest still run.
void expectCases(Velto::Validatable& validator, const std::vector<Case>& cases)
{
    for (const Case& c : cases) {
        EXPECT_EQ(validationResult(validator, c.value), c.expected) << "value: '" << c.value << "'";
    }
}

TEST(ValidationExceptionTest, CarriesItsMessageAndIsNoRuntimeError)
{
    EXPECT_STREQ(Velto::ValidationException().what(), "");
    const Velto::ValidationException original("Bad value");
    const Velto::ValidationException copy(original);
    EXPECT_STREQ(copy.what(), "Bad value");

    bool caughtAsRuntimeError = false;
    try {
        // The inner handler would catch the exception if it derived from std::runtime_error. Since
        // it does not, it passes on to the outer std::exception handler, and the flag stays false.
        // A single try with both handlers could not check the message and the type in this way.
        try {
            throw Velto::ValidationException("x");
        } catch (const std::runtime_error&) {
            caughtAsRuntimeError = true;
        }
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "x");
    }
    EXPECT_FALSE(caughtAsRuntimeError);
}

TEST(ValidatableTest, SetValueStoresTextAndDecimalNumber)
{
    Velto::NoValidator validator;
    EXPECT_EQ(validator.value, "");
    // The explicit type selects the numeric overload. This is the largest 32-bit unsigned value,
    // which would come out negative if it were formatted as a signed int.
    validator.setValue(std::uint32_t{4294967295u});
    EXPECT_EQ(validator.value, "4294967295");
    validator.setValue(std::uint32_t{0});
    EXPECT_EQ(validator.value, "0");
    validator.setValue(std::string("text"));
    EXPECT_EQ(validator.value, "text");
}

TEST(SimpleValidatorsTest, PresenceRules)
{
    Velto::NoValidator none;
    expectCases(none, {{"", kAccepted}, {"anything at all", kAccepted}});
    Velto::EmptyValidator empty;
    // A single space counts as content: EmptyValidator refuses it and NonEmptyValidator accepts
    // it, so neither trims.
    expectCases(empty, {{"", kAccepted}, {" ", "Must Be Empty."}, {"x", "Must Be Empty."}});
    Velto::NonEmptyValidator nonEmpty;
    expectCases(nonEmpty, {{"", "Cannot Be Empty."}, {" ", kAccepted}, {"x", kAccepted}});
}

TEST(NumberValidatorTest, ConversionAndBounds)
{
    // With these template arguments the limits come from the constructor, and both ends are
    // inclusive.
    Velto::NumberValidator<0, 0, 0> bounded(0, 4);
    const std::string bounds = "Number not in bounds. The valid range is:0 <=  x  <= 4";
    // The text is converted first and compared with the limits second. So -1 and 5 get the bounds
    // message, while 3.0, 0x3 and text with a blank on either side fail as non-numbers. One
    // leading sign and leading zeros are allowed.
    expectCases(bounded, {
                             {"0", kAccepted},
                             {"4", kAccepted},
                             {"+3", kAccepted},
                             {"-0", kAccepted},
                             {"0003", kAccepted},
                             {"5", bounds},
                             {"-1", bounds},
                             {" 3", "Value is not a number"},
                             {"3 ", "Value is not a number"},
                             {"", "Value is not a number"},
                             {"+", "Value is not a number"},
                             {"-", "Value is not a number"},
                             {"3x", "Value is not a number"},
                             {"0x3", "Value is not a number"},
                             {"+-3", "Value is not a number"},
                             {"3.0", "Value is not a number"},
                         });

    // Without constructor arguments the same instance accepts the whole range of a 32-bit int. One
    // step past either end fails in conversion, so the message is not the bounds one. Overflow
    // depends on the value and not on the digit count: the long zero-padded text is still
    // 2147483647 and passes.
    Velto::NumberValidator<0, 0, 0> unbounded;
    expectCases(unbounded, {
                               {"2147483647", kAccepted},
                               {"-2147483648", kAccepted},
                               {"2147483648", "Value is not a number"},
                               {"-2147483649", "Value is not a number"},
                               {"99999999999999999999999", "Value is not a number"},
                               {"000000000000000000000002147483647", kAccepted},
                           });

    Velto::NumberValidator<0, 0, 0> negative(-10, -5);
    expectCases(negative, {{"-7", kAccepted},
                           {"-4", "Number not in bounds. The valid range is:-10 <=  x  <= -5"}});
}

TEST(NumberValidatorTest, FlagInstanceChecksZeroToOne)
{
    // Here the limits 0 and 1 come from the template arguments, with nothing given to the
    // constructor.
    Velto::NumberValidator<0, 1, 1> flag;
    expectCases(flag, {{"0", kAccepted},
                       {"1", kAccepted},
                       {"+1", kAccepted},
                       {"-0", kAccepted},
                       {"2", "Number not in bounds. The valid range is:0 <=  x  <= 1"},
                       {"yes", "Value is not a number"}});
}

TEST(NumberValidatorTest, CriticalityRanges)
{
    // Holds a base pointer so that four different validator types can share one loop. The pointers
    // refer to locals of the test, which outlive the loop.
    struct Range {
        Velto::Validatable* validator;
        int minimum;
        int maximum;
    };
    Velto::VeltoCriticalityValidator velto;
    Velto::SyslogCriticalityValidator syslog;
    Velto::CEFCriticalityValidator cef;
    Velto::LEEFCriticalityValidator leef;
    for (const Range& r : {Range{&velto, 0, 4}, Range{&syslog, 0, 7}, Range{&cef, 0, 10}, Range{&leef, 1, 10}}) {
        const std::string bounds = "Number not in bounds. The valid range is:" + std::to_string(r.minimum) +
                                   " <=  x  <= " + std::to_string(r.maximum);
        // Tests both ends and one step outside each. For leef, with range 1 to 10, that means 1
        // and 10 pass while 0 and 11 are refused.
        expectCases(*r.validator, {{std::to_string(r.minimum), kAccepted},
                                   {std::to_string(r.maximum), kAccepted},
                                   {std::to_string(r.minimum - 1), bounds},
                                   {std::to_string(r.maximum + 1), bounds},
                                   {"x", "Value is not a number"}});
    }
}

TEST(EventSourceIdTypeValidatorTest, AcceptsZeroToTwo)
{
    Velto::EventSourceIdTypeValidator validator;
    // Parsing resembles the number validators, with +2 accepted, but both refusals have their own
    // wording and the range is not mentioned.
    expectCases(validator, {{"0", kAccepted},
                            {"1", kAccepted},
                            {"2", kAccepted},
                            {"+2", kAccepted},
                            {"3", "Invalid Event Source ID Type"},
                            {"-1", "Invalid Event Source ID Type"},
                            {"", "Event Source ID Type is not a number"},
                            {"two", "Event Source ID Type is not a number"}});
}

TEST(TokensValidatorTest, ExactCaseSensitiveWords)
{
    Velto::TokensValidator validator({"ANY", "STRICT"});
    expectCases(validator, {{"ANY", kAccepted},
                            {"STRICT", kAccepted},
                            {"any", "Invalid token:'any' "},
                            {"ANY ", "Invalid token:'ANY ' "},
                            {"", "Invalid token:'' "}});

    // An empty token list refuses everything tried, the empty text included; it does not mean that
    // there is no restriction.
    Velto::TokensValidator nothing({});
    expectCases(nothing, {{"", "Invalid token:'' "}, {"ANY", "Invalid token:'ANY' "}});
}

TEST(HexHashValidatorTest, LengthFirstThenDigitsAndNoValueInMessages)
{
    Velto::HexHashValidator validator;
    const std::string good = "0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789abcdef0123";
    ASSERT_EQ(good.size(), 64u);
    const std::string length = "HexHashValidator::validate: Invalid hash length: <hidden>";
    const std::string digits = "HexHashValidator::validate: non hex characters are not permitted: <hidden>";
    // 63 letters z break both rules and get the length message, so length is checked first. The
    // digit message needs exactly 64 characters, here 63 zeros and one bad one. Both messages
    // print <hidden> in place of the value, so a hash does not leak into error output.
    expectCases(validator, {{good, kAccepted},
                            {good.substr(1), length},
                            {good + "0", length},
                            {"", length},
                            {std::string(63, 'z'), length},
                            {std::string(63, '0') + "g", digits},
                            {std::string(63, '0') + " ", digits}});
}

TEST(GUIDValidatorTest, LayoutsAndBraces)
{
    Velto::GUIDValidator validator;
    const std::string invalid = "Invalid GUID/UUID";
    // The digits must fall into groups of 8-4-4-4-12 with hyphens between them. Text after the
    // last digit is ignored, braces need not come in pairs, and blanks before a group, before a
    // hyphen or inside the last group are skipped. A closing brace does not stand in for a missing
    // digit, and a hyphen moved by one place is refused although all 32 digits are there.
    expectCases(validator, {
                               {"0f8fad5b-d9cb-469f-a165-70867728950e", kAccepted},
                               {"0F8FAD5B-D9CB-469F-A165-70867728950E", kAccepted},
                               {"{0f8fad5b-d9cb-469f-a165-70867728950e}", kAccepted},
                               {"0f8fad5b-d9cb-469f-a165-70867728950e and more", kAccepted},
                               {"{0f8fad5b-d9cb-469f-a165-70867728950e", kAccepted},
                               {"0f8fad5b-d9cb-469f-a165-70867728950e}", kAccepted},
                               {" 0f8fad5b -d9cb-469f-a165-7086 7728950e", kAccepted},
                               {"0f8fad5b-d9cb-469f-a165-70867728950", invalid},
                               {"{0f8fad5b-d9cb-469f-a165-70867728950}", invalid},
                               {"0f8fad5bd-9cb-469f-a165-70867728950e", invalid},
                               {"0f8fad5b-d9cb-469f-a16570867728950e-0", invalid},
                               {"0f8fad5b-d9cb-469f-a165-70867728950g", invalid},
                               {"0f8fad5b_d9cb_469f_a165_70867728950e", invalid},
                               {"", invalid},
                           });
}

TEST(RegexValidatorTest, CompilesPerlSyntaxOrSuggestsTheWildcardForm)
{
    Velto::RegexValidator validator;
    expectCases(validator, {{"", kAccepted}, {"^access_.*\\.log$", kAccepted}, {"(a|b)+\\d{2}", kAccepted}});

    // A leading star has nothing to repeat, so compilation fails. The suggestion treats the text
    // as a file wildcard: the star becomes .*, the dot is escaped and the whole is anchored,
    // giving ^.*\.log$.
    const std::string result = validationResult(validator, "*.log");
    const std::string suffix = " : Do you mean this ^.*\\.log$in Regular Expression?";
    // Must be fatal: with a shorter result the unsigned subtraction below would wrap and substr
    // would throw.
    ASSERT_GT(result.size(), suffix.size());
    EXPECT_EQ(result.substr(result.size() - suffix.size()), suffix);
    EXPECT_NE(result.substr(0, result.size() - suffix.size()), "") << "the library's error text comes first";

    const std::string unbalanced = validationResult(validator, "error(");
    EXPECT_NE(unbalanced.find(" : Do you mean this ^error\\($in Regular Expression?"), std::string::npos)
        << unbalanced;
}

TEST(EventSourceIdTextValidatorTest, CharacterSetAndLength)
{
    Velto::EventSourceIdTextValidator validator;
    const std::string allowed = "AZaz09-,:&_~!@%/.*?+()^$";
    const std::string longest(128, 'a');
    // Some regex characters such as * ? ( ) ^ $ are allowed, but backslash, brackets and braces
    // are not. The 129-character value holds only allowed letters, so length alone refuses it. The
    // accented letter is two UTF-8 bytes outside the set. The NUL case passes its length of 5
    // explicitly, because a string built from the bare literal would stop at "nul", which is made
    // of allowed letters.
    expectCases(validator,
                {{"", kAccepted},
                 {allowed, kAccepted},
                 {longest, kAccepted},
                 {longest + "a", "Event Source Id Text is too long (more than 128 characters): " + longest + "a"},
                 {"with space", "Invalid character in Event Source Id text: with space"},
                 {"back\\slash", "Invalid character in Event Source Id text: back\\slash"},
                 {"bracket[", "Invalid character in Event Source Id text: bracket["},
                 {"brace}", "Invalid character in Event Source Id text: brace}"},
                 {"quote\"", "Invalid character in Event Source Id text: quote\""},
                 {"equals=", "Invalid character in Event Source Id text: equals="},
                 {"hash#", "Invalid character in Event Source Id text: hash#"},
                 {"caf\xc3\xa9", "Invalid character in Event Source Id text: caf\xc3\xa9"},
                 // what() is a C string: the message ends where the value's NUL stands.
                 {std::string("nul\0x", 5), "Invalid character in Event Source Id text: nul"}});
}

}  // namespace
