/*
 * Checks how host names, IPv4 addresses and lists of them are validated, by exact message. A
 * HostValidator strips spaces from the value, then applies either the address parser or the host
 * name rules, and looks the name up if asked to. HostValidatorList splits its text at the
 * separators and applies the same rules to each item. Most tests feed tables to a shared helper;
 * the address tests first obtain the parser's own wording, since it is not fixed here.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/ValidationResult.h"
#include "velto/validators/HostValidator.h"

namespace {

using OrvaneTest::kAccepted;
using OrvaneTest::validationResult;
using Velto::HostValidator;

// One value and the whole text expected for it, which is kAccepted when the value passes.
struct Case {
    std::string value;
    std::string expected;
};

// Works through the common base, so single hosts and lists share it. One validator serves all the
// rows, which also shows that a refused value does not spoil the next check.
void expectCases(Velto::Validatable& validator, const std::vector<Case>& cases)
{
    for (const Case& c : cases) {
        EXPECT_EQ(validationResult(validator, c.value), c.expected) << "value: '" << c.value << "'";
    }
}

// The parser's own error text for a text that is no IPv4 address.
std::string parserText()
{
    // Validating "x" and cutting off the known prefix leaves the parser's wording, so the tables
    // do not depend on how the library phrases it.
    HostValidator validator(HostValidator::ADDRESS, false);
    const std::string result = validationResult(validator, "x");
    const std::string prefix = "Invalid IPv4 address: x: ";
    // The fatal ASSERT macros return without a value and cannot be used in a function that returns
    // a string, hence the EXPECT forms.
    EXPECT_EQ(result.substr(0, prefix.size()), prefix);
    EXPECT_GT(result.size(), prefix.size());
    return result.substr(prefix.size());
}

TEST(HostValidatorTest, AddressOnly)
{
    HostValidator validator(HostValidator::ADDRESS, false);
    const std::string text = parserText();
    expectCases(validator, {
                               {"", kAccepted},
                               {"127.0.0.1", kAccepted},
                               {"0.0.0.0", kAccepted},
                               {"255.255.255.255", kAccepted},
                               {" 10. 1.2 .3 ", kAccepted},
                               {"localhost", "Invalid IPv4 address: localhost: " + text},
                               {"::1", "Invalid IPv4 address: ::1: " + text},
                               {"256.1.1.1", "Invalid IPv4 address: 256.1.1.1: " + text},
                               {"1.2.3", "Invalid IPv4 address: 1.2.3: " + text},
                               {"1.2.3.4.5", "Invalid IPv4 address: 1.2.3.4.5: " + text},
                               {"   ", "Invalid IPv4 address: : " + text},
                           });
}

// Callers read the cleaned text back from the validator's value field, so the rewriting is part of
// the contract.
TEST(HostValidatorTest, SpacesAreRemovedFromTheStoredValue)
{
    HostValidator address(HostValidator::ADDRESS, false);
    EXPECT_EQ(validationResult(address, " 192.168. 0.1"), kAccepted);
    EXPECT_EQ(address.value, "192.168.0.1");

    HostValidator name(HostValidator::ADDRESS_OR_HOSTNAME, false);
    EXPECT_EQ(validationResult(name, "my host. example"), kAccepted);
    EXPECT_EQ(name.value, "myhost.example");
    // The index refers to the cleaned text: in "badname-" the hyphen is at 7, while in the value
    // as typed it was at 8. The cleaned text is stored even though the value is refused.
    EXPECT_EQ(validationResult(name, "bad name-"), "Invalid last character in segment at index 7");
    EXPECT_EQ(name.value, "badname-");
}

TEST(HostValidatorTest, HostNameRules)
{
    HostValidator validator(HostValidator::ADDRESS_OR_HOSTNAME, false);
    const std::string label63(63, 'a');
    const std::string label64(64, 'a');
    std::string name255;
    // Adds labels of 63 characters plus a dot while they fit: three rounds give 192 characters,
    // and a fourth would make 256. The remaining 63 are filled with "b", so the total is exactly
    // 255 and the last label is still legal.
    while (name255.size() + 64 <= 255) {
        name255 += label63 + ".";
    }
    name255 += std::string(255 - name255.size(), 'b');
    ASSERT_EQ(name255.size(), 255u);

    // Indexes count from the start of the whole name, not of the label. In "host.example..com" the
    // second dot is at 13, where the empty label begins. A length error points at the label's
    // first character, a character error at the first offender: "abc.d*e!f" reports the "*" at 5
    // and not the "!". Adding one "b" to the 255-character name also makes its last label 64 long,
    // and the total length is what gets reported, so that check comes first. IPv6 forms fail as
    // labels that start with a wrong character.
    expectCases(validator, {
                               {"", kAccepted},
                               {"127.0.0.1", kAccepted},
                               {"localhost", kAccepted},
                               {"collector.example.com", kAccepted},
                               {"collector.example.com.", kAccepted},
                               {"a", kAccepted},
                               {"9", kAccepted},
                               {"my-host_01.corp", kAccepted},
                               {label63 + ".example", kAccepted},
                               {name255, kAccepted},
                               // Dotted digits that are no address pass as a host name.
                               {"256.1.1.1", kAccepted},
                               {"   ", "Input ip/hostname is empty."},
                               {name255 + "b", "Input ip/hostname length exceeds 255 characters."},
                               {".example.com", "Input ip/hostname cannot start with '.' character"},
                               {"a..b", "Empty segment found at index 2"},
                               {"host.example..com", "Empty segment found at index 13"},
                               {label64 + ".example", "Invalid segment length at index 0"},
                               {"ok." + label64, "Invalid segment length at index 3"},
                               {"-host.example", "Invalid first character in segment at index 0"},
                               {"_host", "Invalid first character in segment at index 0"},
                               {"host.-x", "Invalid first character in segment at index 5"},
                               {"host-.example", "Invalid last character in segment at index 4"},
                               {"host.ex_", "Invalid last character in segment at index 7"},
                               {"ho$t", "Invalid character in segment at index 2"},
                               {"abc.d*e!f", "Invalid character in segment at index 5"},
                               {"::1", "Invalid first character in segment at index 0"},
                               {"[::1]", "Invalid first character in segment at index 0"},
                               {"h\xc3\xa9llo", "Invalid character in segment at index 1"},
                           });
}

TEST(HostValidatorTest, ResolutionUsesTheSystemResolver)
{
    // With the second argument true the name is also looked up, so this test needs a machine on
    // which "localhost" resolves.
    HostValidator validator(HostValidator::ADDRESS_OR_HOSTNAME, true);
    expectCases(validator, {{"localhost", kAccepted}, {"127.0.0.1", kAccepted}, {"", kAccepted}});
    // The syntax rules run before any lookup.
    EXPECT_EQ(validationResult(validator, "::1"), "Invalid first character in segment at index 0");
    // Indexes 3 and 4 hold the two dots; the empty label begins at the second.
    EXPECT_EQ(validationResult(validator, "bad..name"), "Empty segment found at index 4");
}

TEST(HostValidatorListTest, ItemsSeparatorsAndRequiredRule)
{
    // The arguments are, in order, whether to look names up, the separator characters, and whether
    // an empty list is refused.
    Velto::HostValidatorList optional(false, ",", false);
    Velto::HostValidatorList required(false, ",", true);
    EXPECT_EQ(validationResult(optional, ""), kAccepted);
    EXPECT_EQ(validationResult(required, ""), "Empty IP/Hostname list");

    // Compared exactly, including the two spaces at the end.
    const std::string empty = "Empty or null IP/Hostname:  ";
    // Spaces around an item are harmless, but an item that is empty or blank is refused wherever
    // it stands, also after a trailing separator. A single space is not an empty list: it counts
    // as one blank item and gets the item's message. Indexes in the items' messages start anew
    // with each item, so "-bad" reports 0 although it follows a 10-character prefix.
    expectCases(required, {
                              {"127.0.0.1", kAccepted},
                              {"127.0.0.1, localhost ,10.0.0.1", kAccepted},
                              {"127.0.0.1,,10.0.0.1", empty},
                              {"127.0.0.1,", empty},
                              {",127.0.0.1", empty},
                              {" ", empty},
                              {"127.0.0.1, ,10.0.0.1", empty},
                              // The items' own messages pass through unchanged.
                              {"127.0.0.1,-bad", "Invalid first character in segment at index 0"},
                              {"good,a..b", "Empty segment found at index 2"},
                          });

    Velto::HostValidatorList several(false, ",;", true);
    expectCases(several, {{"127.0.0.1;localhost,10.0.0.1", kAccepted}, {"127.0.0.1;,x", empty}});
}

TEST(HostValidatorListTest, ResolvesEachItemWhenAsked)
{
    // The bad item stands second, so the list has to go on past a first item that passes.
    Velto::HostValidatorList list(true, ",", false);
    expectCases(list, {{"127.0.0.1,localhost", kAccepted},
                       {"localhost,::1", "Invalid first character in segment at index 0"}});
}

}  // namespace
