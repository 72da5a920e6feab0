/*
 * Checks a validator that holds one regular expression and accepts a value when the whole of it
 * matches. Accept and refuse checks go through validationResult, which yields kAccepted or the
 * refusal text; the capture test sets the value itself and calls validateText to fill a
 * boost::smatch. A malformed pattern fails in the constructor, while a match too costly to finish
 * counts as an ordinary refusal.
 */
#include <string>

#include <boost/regex.hpp>
#include <gtest/gtest.h>

#include "fakes/CryptoTestLog.h"
#include "fakes/ValidationResult.h"
#include "velto/validators/RegexMatchValidator.h"

namespace {

using OrvaneTest::kAccepted;
using OrvaneTest::validationResult;

TEST(RegexMatchValidatorTest, WholeValueMustMatch)
{
    Velto::RegexMatchValidator validator("[0-9a-fA-F]{40}");
    const std::string thumbprint(40, 'a');
    // Forty digits fit {40} exactly. Adding b gives 41 characters that still contain a fitting
    // run, so a search would accept what a whole match refuses.
    EXPECT_EQ(validationResult(validator, thumbprint), kAccepted);
    EXPECT_EQ(validationResult(validator, thumbprint + "b"), "No match to re: [0-9a-fA-F]{40}");
    EXPECT_EQ(validationResult(validator, "x" + thumbprint), "No match to re: [0-9a-fA-F]{40}");
    EXPECT_EQ(validationResult(validator, ""), "No match to re: [0-9a-fA-F]{40}");

    Velto::RegexMatchValidator anything("^.*$");
    EXPECT_EQ(validationResult(anything, ""), kAccepted);
}

TEST(RegexMatchValidatorTest, BadPatternFailsConstruction)
{
    EXPECT_THROW(Velto::RegexMatchValidator("(unclosed"), boost::regex_error);
}

TEST(RegexMatchValidatorTest, ValidateTextGivesTheCapturedFields)
{
    Velto::RegexMatchValidator validator("(\\w+)=(\\d+)");
    validator.setValue("count=42");
    boost::smatch results;
    validator.validateText(results);
    // Index 0 is the whole match, so two groups give three entries and the fields start at 1.
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[1].str(), "count");
    EXPECT_EQ(results[2].str(), "42");

    validator.setValue("count=x");
    try {
        validator.validateText(results);
        FAIL() << "expected a validation failure";
    } catch (const Velto::ValidationException& e) {
        EXPECT_STREQ(e.what(), "No match to re: (\\w+)=(\\d+)");
    }
}

TEST(RegexMatchValidatorTest, TooComplexMatchCountsAsNoMatchAndIsLoggedOnce)
{
    OrvaneTest::CryptoTestLog log;
    // Catastrophic backtracking: the library gives up with a complexity error.
    const std::string pattern = "(a*)*b";
    Velto::RegexMatchValidator validator(pattern);
    const std::string text(64, 'a');
    // With no b to end on, the nested stars can split 64 letters in exponentially many ways. Both
    // calls refuse, but they share one log record.
    EXPECT_EQ(validationResult(validator, text), "No match to re: " + pattern);
    EXPECT_EQ(validationResult(validator, text), "No match to re: " + pattern);
    int complaints = 0;
    for (const auto& record : log.records()) {
        if (record.message.find("Unacceptable complexity") != std::string::npos) {
            ++complaints;
            EXPECT_EQ(record.severity, 3);
        }
    }
    EXPECT_EQ(complaints, 1);
    // The validator still works afterwards.
    EXPECT_EQ(validationResult(validator, "aab"), kAccepted);
}

}  // namespace
