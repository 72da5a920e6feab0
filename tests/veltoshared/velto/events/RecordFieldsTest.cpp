/*
 * Runs comma-separated records through two stages and compares whole results. splitRecordFields
 * fills ten text fields and replaces those it does not accept; parseRecordNumbers then turns the
 * first six into an EventCriticality. The second stage reads what the first has stored and throws
 * on text that is no number, so tests of its errors fill the fields by hand. The helpers split and
 * numbers turn both results into plain containers that can be compared in one step.
 */
#include <array>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "velto/events/RecordFields.h"

namespace {

// Starts from a new RecordFields for each call, so no case sees values left by the one before.
std::vector<std::string> split(const std::string& record, const std::string& syslogDefault)
{
    Velto::RecordFields fields;
    Velto::splitRecordFields(record, syslogDefault, fields);
    return std::vector<std::string>(fields.fields.begin(), fields.fields.end());
}

// Lists the members in the order of the record's first six fields, so a result can be read against
// the record position by position.
std::array<int, 6> numbers(const Velto::EventCriticality& c)
{
    return {c.veltoCriticality, c.syslogSeverity, c.syslogAltSeverity, c.rfc5424Severity, c.cefSeverity,
            c.leefSeverity};
}

TEST(RecordFieldsTest, DefaultsOfTheRecord)
{
    const Velto::RecordFields fields;
    const std::vector<std::string> expected = {"0", "4", "4", "4", "0", "1", "0", "0", "0", "0"};
    EXPECT_EQ(std::vector<std::string>(fields.fields.begin(), fields.fields.end()), expected);
}

TEST(RecordFieldsTest, SplitCommaFieldsDropsEmptyPiecesAndPads)
{
    using V = std::vector<std::string>;
    const V ten(10, "");
    EXPECT_EQ(Velto::splitCommaFields(""), ten);
    EXPECT_EQ(Velto::splitCommaFields(",,,"), ten);
    // Empty pieces go before positions are counted, so 2 moves up to the second field and eight
    // empty fields fill the rest.
    EXPECT_EQ(Velto::splitCommaFields("1,,2,"), (V{"1", "2", "", "", "", "", "", "", "", ""}));
    // A piece of blanks is not empty when the record is cut, so it keeps its place and only then
    // is trimmed to nothing.
    EXPECT_EQ(Velto::splitCommaFields(" 1 ,  , 2\t"), (V{"1", "", "2", "", "", "", "", "", "", ""}));
    // Ten is a minimum, not a limit: the eleventh field stays.
    EXPECT_EQ(Velto::splitCommaFields("1,2,3,4,5,6,7,8,9,10,11"),
              (V{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11"}));
}

TEST(RecordFieldsTest, SplitRecordFieldsRepairsInvalidFields)
{
    using V = std::vector<std::string>;
    const V zeros = {"0", "0", "0", "0"};
    auto record = [&](V six) {
        six.insert(six.end(), zeros.begin(), zeros.end());
        return six;
    };
    struct Case {
        std::string record;
        std::string syslogDefault;
        V expected;
    };
    // Two rules meet in these cases. A syslog default of 8 derives the three severities from the
    // criticality (0 gives 7, 4 gives 3), while 6 is used as it is. In "3,9,,x,11,0" the empty
    // piece is dropped first, so 9, x and 11 become the severities and each is replaced by 4, the
    // 0 lands in the fifth field, where it is valid, and the missing sixth becomes 8.
    const std::vector<Case> cases = {
        {"1,6,6,6,3,3,0,0,0,0", "5", record({"1", "6", "6", "6", "3", "3"})},
        // Reserved fields are always written as 0.
        {"1,6,6,6,3,3,7,7,7,7", "5", record({"1", "6", "6", "6", "3", "3"})},
        {"", "4", record({"0", "4", "4", "4", "0", "1"})},
        {"", "8", record({"0", "7", "7", "7", "0", "1"})},
        {"", "", record({"0", "7", "7", "7", "0", "1"})},
        {"9", "8", record({"0", "7", "7", "7", "0", "1"})},
        {"9", "6", record({"0", "6", "6", "6", "0", "1"})},
        {"3,9,,x,11,0", "8", record({"3", "4", "4", "4", "0", "8"})},
        {"4,x,x,x,x,x", "6", record({"4", "6", "6", "6", "10", "10"})},
        {"4,x,x,x,x,x", "8", record({"4", "3", "3", "3", "10", "10"})},
        {"2,x,x,x,x,x", "8", record({"2", "5", "5", "5", "5", "5"})},
        {"1,x,x,x,x,0", "8", record({"1", "6", "6", "6", "3", "3"})},
        {" 2 ,1, 0 ,7,10,1", "8", record({"2", "1", "0", "7", "10", "1"})},
        // A valid number written differently keeps its form and counts as "other" for the repairs.
        {"+2,x,x,x,x,x", "8", record({"+2", "5", "5", "5", "5", "5"})},
        {"02,x,x,x,x,x", "8", record({"02", "5", "5", "5", "5", "5"})},
        {"+2,+3,03,x,+10,01", "8", record({"+2", "+3", "03", "5", "+10", "01"})},
        {"-1,x,x,x,x,x", "8", record({"0", "7", "7", "7", "0", "1"})},
        // The syslog default is stored as given, without a range test.
        {"0,x,x,x,0,1", "abc", record({"0", "abc", "abc", "abc", "0", "1"})},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(split(c.record, c.syslogDefault), c.expected)
            << "record '" << c.record << "' default '" << c.syslogDefault << "'";
    }
}

TEST(RecordFieldsTest, ParseRecordNumbersConvertsTheFirstSix)
{
    Velto::RecordFields fields;
    Velto::splitRecordFields("1,6,6,6,3,3,0,0,0,0", "5", fields);
    Velto::EventCriticality criticality;
    Velto::parseRecordNumbers(criticality, fields);
    EXPECT_EQ(numbers(criticality), (std::array<int, 6>{1, 6, 6, 6, 3, 3}));

    // The same objects are used again, so this also checks that a second record overwrites every
    // number of the first.
    Velto::splitRecordFields("+2", "8", fields);
    Velto::parseRecordNumbers(criticality, fields);
    EXPECT_EQ(numbers(criticality), (std::array<int, 6>{2, 5, 5, 5, 5, 5}));
}

TEST(RecordFieldsTest, ParseRecordNumbersReportsConversionErrorsAndKeepsEarlierNumbers)
{
    Velto::RecordFields fields;
    // Set directly, because splitRecordFields would replace the x before the conversion could meet
    // it.
    fields[0] = "3";
    fields[1] = " 5x";  // leading white space skipped, conversion ends at the x
    fields[2] = "x";
    Velto::EventCriticality criticality;
    try {
        Velto::parseRecordNumbers(criticality, fields);
        FAIL() << "expected invalid_argument";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "invalid stoi argument");
    }
    // 3 and 5 were stored before the third field threw; 4, 4, 0, 1 are the values the object
    // started with.
    EXPECT_EQ(numbers(criticality), (std::array<int, 6>{3, 5, 4, 4, 0, 1}));

    Velto::RecordFields large;
    // One more than the largest 32-bit signed int, so the text is a proper number that does not
    // fit.
    large[3] = "2147483648";
    Velto::EventCriticality other;
    try {
        Velto::parseRecordNumbers(other, large);
        FAIL() << "expected out_of_range";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "stoi argument out of range");
    }
    EXPECT_EQ(numbers(other), (std::array<int, 6>{0, 4, 4, 4, 0, 1}));
}

TEST(RecordFieldsTest, CriticalityNames)
{
    // Numbers without a name of their own, here 7 and -2, read as CLEAR just like 0, whereas -1
    // has its own name.
    const std::vector<std::pair<int, std::string>> cases = {
        {0, "CLEAR"},   {1, "INFO"},   {2, "WARNING"}, {3, "PRIORITY"},
        {4, "CRITICAL"}, {-1, "IGNORED"}, {7, "CLEAR"},  {-2, "CLEAR"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Velto::criticalityToString(c.first), c.second) << c.first;
    }
}

}  // namespace
