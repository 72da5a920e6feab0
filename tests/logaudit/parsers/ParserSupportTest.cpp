// The machinery the field parsers share: the two split modes, the field map's literal keys and
// regular expressions that give up on hostile records without failing the parse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/CryptoTestLog.h"
#include "logaudit/parsers/ParserSupport.h"
#include "velto/events/JsonTree.h"

namespace {

using LogAudit::SplitMode;

// Keeping mode gives one field more than there are delimiters, so ",a," makes three fields and
// empty text makes one empty field. Dropping mode discards empty fields, so runs and outer
// delimiters vanish and blank text gives no fields.
TEST(ParserSupportTest, SplitFieldsInBothModes)
{
    struct Case {
        const char* text;
        char delimiter;
        SplitMode mode;
        std::vector<std::string> expected;
    };
    // Quotes do not shield a delimiter: the quoted x,y becomes two fields, each with its own quote
    // mark. Only the delimiter passed in splits, so a space survives a split at tabs.
    const Case cases[] = {
        {"a,b,c", ',', SplitMode::keeping, {"a", "b", "c"}},
        {"a,,c", ',', SplitMode::keeping, {"a", "", "c"}},
        {",a,", ',', SplitMode::keeping, {"", "a", ""}},
        {"", ',', SplitMode::keeping, {""}},
        {",,", ',', SplitMode::keeping, {"", "", ""}},
        {"\"x,y\"", ',', SplitMode::keeping, {"\"x", "y\""}},
        {"a  b   c", ' ', SplitMode::dropping, {"a", "b", "c"}},
        {"  a b  ", ' ', SplitMode::dropping, {"a", "b"}},
        {"", ' ', SplitMode::dropping, {}},
        {"   ", ' ', SplitMode::dropping, {}},
        {"a\t\tb\t", '\t', SplitMode::dropping, {"a", "b"}},
        {"a b\tc", '\t', SplitMode::dropping, {"a b", "c"}},
        {"one", '\t', SplitMode::dropping, {"one"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(LogAudit::splitFields(c.text, c.delimiter, c.mode), c.expected);
    }
}

TEST(ParserSupportTest, FieldMapKeepsKeysWholeAndInNameOrder)
{
    Velto::JsonTree tree;
    // The dot in a.b must not act as a path into the tree, and the second z must be added, not
    // overwrite the first. Output follows the order of the names given.
    LogAudit::putFieldMap(tree, {"z", "Field:0", "a.b", "z"}, {"1", "2", "3", "4"});
    std::string json;
    tree.write(json);
    EXPECT_EQ(json, "{\"Event\":{\"Data\":{\"z\":\"1\",\"Field:0\":\"2\",\"a.b\":\"3\",\"z\":\"4\"}}}");

    Velto::JsonTree shorter;
    // Names beyond the last value are left out, not written as empty entries.
    LogAudit::putFieldMap(shorter, {"a", "b", "c"}, {"1"});
    json.clear();
    shorter.write(json);
    EXPECT_EQ(json, "{\"Event\":{\"Data\":{\"a\":\"1\"}}}");
}

TEST(ParserSupportTest, ExpressionThatGivesUpIsNoMatchReportedOnce)
{
    // The nested repeats can divide a run of letters in exponentially many ways, so the final
    // exclamation mark makes the engine hit its limit.
    const LogAudit::GuardedRegex regex("Test", "^(\\w+\\s?)*$");
    const std::string hostile = std::string(5000, 'a') + "!";
    OrvaneTest::CryptoTestLog log;
    boost::smatch match;
    EXPECT_FALSE(regex.matchWhole(hostile));
    EXPECT_FALSE(regex.matchWhole(hostile, match));
    EXPECT_TRUE(regex.matchWhole("ab cd"));
    EXPECT_TRUE(regex.matchWhole("ab cd", match));
    EXPECT_FALSE(regex.matchWhole("ab!"));
    const auto records = log.records();
    // Two calls gave up on the same object yet left one record; the plain mismatch on "ab!" adds
    // none.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].channel, "LogAudit");
    EXPECT_EQ(records[0].severity, 3);
    EXPECT_EQ(records[0].message.rfind("Test: ", 0), 0u) << records[0].message;
}

TEST(ParserSupportTest, WholeTextMatchOnly)
{
    const LogAudit::GuardedRegex regex("Test", "\\d{2}:\\d{2}:\\d{2}");
    EXPECT_TRUE(regex.matchWhole("14:07:09"));
    EXPECT_FALSE(regex.matchWhole("14:07:09.5"));
    EXPECT_FALSE(regex.matchWhole(" 14:07:09"));
}

}  // namespace
