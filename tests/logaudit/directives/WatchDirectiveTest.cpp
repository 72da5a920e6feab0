// The log source directive: its text form, the field tests of a stored text and the typed pairs.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "logaudit/directives/WatchDirective.h"

namespace {

using LogAudit::WatchDirective;

// Identity that directiveText writes into each stored text. It has the usual 36-character form,
// and since it is fixed, a text that is read and written again can be compared whole.
const char* const kUuid = "5d3c1f8e-2b7a-4c61-9e0f-7a4b2c9d1e36";

// Builds a stored text from raw values without checking or escaping them, so a case can also hold
// a value that must be refused. With the defaults the text ends in features=0, state=1 and the
// fixed uuid.
std::string directiveText(const std::string& logtype, const std::string& logval, const std::string& linetype,
                          const std::string& lineval, const std::string& watchtype, const std::string& watchval,
                          const std::string& dirfilter, const std::string& filefilter, const std::string& state = "1",
                          const std::string& features = "0")
{
    // The items follow each other without any separator: a value's closing quote or last digit is
    // followed at once by the next name. The order is the one toString writes, which the round
    // trips depend on.
    return "logtype=" + logtype + "logval=\"" + logval + "\"linetype=" + linetype + "lineval=\"" + lineval +
           "\"watchtype=" + watchtype + "watchval=\"" + watchval + "\"dirfilter=\"" + dirfilter +
           "\"filefilter=\"" + filefilter + "\"features=" + features + "state=" + state + "uuid=" + kUuid;
}

TEST(WatchDirectiveText, WrittenTextReadsBackTheSame)
{
    WatchDirective directive;
    // The first argument comes out as features=1 in the text below, and each typed pair becomes a
    // number item and a quoted item.
    directive.set(1, LogAudit::makeLogType(12, "MyApp"), LogAudit::makeWatchType(4, "7"),
                  LogAudit::makeLineType(2, "--END--"), "/var/log/app", "*.log");
    directive.setState(true);
    const std::string text = directive.toString();
    // The uuid is the object's own and differs from one object to the next, so it is taken from
    // the directive instead of being spelled out.
    EXPECT_EQ(text, "logtype=12logval=\"MyApp\"linetype=2lineval=\"--END--\"watchtype=4watchval=\"7\""
                    "dirfilter=\"/var/log/app\"filefilter=\"*.log\"features=1state=1uuid=" +
                        directive.getUuid());
    const auto read = WatchDirective::fromString(text);
    // A failed read has to stop the test here, because the lines below dereference the result.
    ASSERT_TRUE(read);
    EXPECT_EQ(read->toString(), text);
    EXPECT_EQ(read->getUuid(), directive.getUuid());
    EXPECT_EQ(LogAudit::logTypeName(read->getLogType()), "MyApp");

    // The demo configuration's source.
    const std::string demo = directiveText("0", "", "0", "1", "0", "1", "/tmp/orvane-demo/logs", "*.log");
    const auto demoDirective = WatchDirective::fromString(demo);
    ASSERT_TRUE(demoDirective);
    // The text carries the fixed uuid, so equality also proves that reading takes over the stored
    // identity and does not make a new one.
    EXPECT_EQ(demoDirective->toString(), demo);
    EXPECT_EQ(demoDirective->getBaseDirectory(), "/tmp/orvane-demo/logs");
}

TEST(WatchDirectiveText, PairsKeepOnlyTheValuesTheirTypeUses)
{
    // One stored text and the three pairs that must come out of it. The pairs are compared whole,
    // number and value together.
    struct Case {
        std::string text;
        WatchDirective::LogTypeValue logType;
        WatchDirective::WatchTypeValue watchType;
        WatchDirective::LineTypeValue lineType;
    };
    // The value is kept or replaced according to the number beside it. Log type 12 keeps "MyApp"
    // but 5 turns "x" into an empty name; watch type 4 keeps "7" but 1 falls back to "1"; line
    // type 1 keeps "5" but 0 falls back to "1".
    const Case cases[] = {
        {directiveText("12", "MyApp", "0", "1", "0", "1", "/l", ""), {12, "MyApp"}, {0, "1"}, {0, "1"}},
        {directiveText("5", "x", "0", "1", "0", "1", "/l", ""), {5, ""}, {0, "1"}, {0, "1"}},
        {directiveText("0", "", "0", "1", "1", "7", "/l", ""), {0, ""}, {1, "1"}, {0, "1"}},
        {directiveText("0", "", "0", "1", "4", "7", "/l", ""), {0, ""}, {4, "7"}, {0, "1"}},
        {directiveText("0", "", "0", "5", "0", "1", "/l", ""), {0, ""}, {0, "1"}, {0, "1"}},
        {directiveText("0", "", "1", "5", "0", "1", "/l", ""), {0, ""}, {0, "1"}, {1, "5"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto directive = WatchDirective::fromString(c.text);
        ASSERT_TRUE(directive);
        EXPECT_EQ(directive->getLogType(), c.logType);
        EXPECT_EQ(directive->getWatchType(), c.watchType);
        EXPECT_EQ(directive->getLineType(), c.lineType);
    }
    // 99 stands for a number without a name of its own, which reads as "None". The line type texts
    // show their value in brackets for types 1 and 2 and leave it out for type 0.
    EXPECT_EQ(LogAudit::logTypeName(WatchDirective::LogTypeValue(99, "")), "None");
    EXPECT_EQ(LogAudit::lineTypeText({1, "3"}), "Fixed (3)");
    EXPECT_EQ(LogAudit::lineTypeText({2, "--"}), "Separator (--)");
    EXPECT_EQ(LogAudit::lineTypeText({0, "1"}), "Single Line");
}

TEST(WatchDirectiveText, StateNumbers)
{
    // Numbers above 2 are read as 2, even one that does not fit 32 bits. This differs from logtype
    // and features, where such a number refuses the whole text.
    const struct {
        const char* state;
        int expected;
    } cases[] = {{"0", 0}, {"1", 1}, {"2", 2}, {"7", 2}, {"99999999999", 2}};
    for (const auto& c : cases) {
        const auto directive = WatchDirective::fromString(directiveText("0", "", "0", "1", "0", "1", "/l", "", c.state));
        ASSERT_TRUE(directive) << c.state;
        EXPECT_EQ(directive->stateNumber(), c.expected) << c.state;
    }
}

// Each refused text is skipped by the load, and the reason an import gives names the field, its value
// and the field test's message.
TEST(WatchDirectiveText, RefusedTexts)
{
    // Three cases below expect this same message: a colon, a second % and two * in a row.
    const std::string fileFormat =
        "The file format you entered is not acceptable. None of <>:\"\\/|= characters are allowed. Also there "
        "should not be two or more consecutive * characters. There can be only a maximum of one % character in "
        "format string.";
    struct Case {
        std::string text;
        std::string reason;
    };
    // Each text breaks one rule and is valid otherwise, so the reason can come only from the item
    // under test. A text whose overall form is wrong gets a general reason without a field name.
    const Case refused[] = {
        // A blank between two items.
        {"logtype=0 logval=\"\"linetype=0lineval=\"1\"watchtype=0watchval=\"1\"dirfilter=\"/l\"filefilter=\"\""
         "features=0state=1uuid=u",
         "the text does not have the form of a log source"},
        {directiveText("12", "My App", "0", "1", "0", "1", "/l", ""),
         "logval \"My App\": Only alphanumeric characters, underscores, hyphens and periods are allowed"},
        {directiveText("0", "", "0", "1", "3", "x", "/l", ""), "watchval \"x\": Value is not a number"},
        {directiveText("0", "", "0", "1", "0", "1", "/l?", ""),
         "dirfilter \"/l?\": Input cannot contain any of '?<>|\"='"},
        {directiveText("0", "", "0", "1", "0", "1", "/l", "a:b"), "filefilter \"a:b\": " + fileFormat},
        {directiveText("0", "", "0", "1", "0", "1", "/l", "%a%"), "filefilter \"%a%\": " + fileFormat},
        {directiveText("0", "", "0", "1", "0", "1", "/l", "a**b"), "filefilter \"a**b\": " + fileFormat},
        // Too large for 32 bits.
        {directiveText("99999999999", "", "0", "1", "0", "1", "/l", ""), "logtype 99999999999 is too large a number"},
        {directiveText("0", "", "0", "1", "0", "1", "/l", "", "1", "4294967296"),
         "features 4294967296 is too large a number"},
    };
    for (const auto& c : refused) {
        // Both functions get the same text, so the load and the import cannot disagree about what
        // is refused.
        EXPECT_FALSE(WatchDirective::fromString(c.text)) << c.text;
        EXPECT_EQ(WatchDirective::refusalOf(c.text), c.reason) << c.text;
    }
    // An empty directory filter passes the field tests; the split only logs.
    EXPECT_TRUE(WatchDirective::fromString(directiveText("0", "", "0", "1", "0", "1", "", "")));
    // An empty reason means that the text is accepted.
    EXPECT_EQ(WatchDirective::refusalOf(directiveText("0", "", "0", "1", "0", "1", "", "")), "");
}

TEST(WatchDirectiveText, AQuoteInAValueIsReportedAsUnstorable)
{
    WatchDirective directive;
    // The line separator holds a quote, the character that closes a value in the stored text.
    directive.set(0, LogAudit::makeLogType(0, ""), LogAudit::makeWatchType(0, ""), LogAudit::makeLineType(2, "a\"b"),
                  "/var/log", "*.log");
    EXPECT_NE(directive.storageProblem(), "");
    // The same object is set again with only the quote taken out, so the answer must follow the
    // present values and not remember the earlier problem.
    directive.set(0, LogAudit::makeLogType(0, ""), LogAudit::makeWatchType(0, ""), LogAudit::makeLineType(2, "ab"),
                  "/var/log", "*.log");
    EXPECT_EQ(directive.storageProblem(), "");
}

TEST(WatchDirectiveEntity, CopiesKeepIdentityAndAreNotSaved)
{
    // Built from the path of a file, the directive must report that file's directory as its base:
    // "/var/log/app.log" gives "/var/log".
    WatchDirective directive("/var/log/app.log");
    directive.setSource("SGP");
    directive.setReadOnly(true);
    directive.setState(true);
    // Copied after all setters have run, so that the copy has something to carry over besides the
    // uuid.
    const WatchDirective copy(directive);
    EXPECT_EQ(copy.getUuid(), directive.getUuid());
    EXPECT_EQ(copy.getSource(), "SGP");
    EXPECT_TRUE(copy.isReadOnly());
    // The state is on, yet the number is 2 and not 1 as for the directive of the first test, which
    // was given neither a source nor the read-only mark.
    EXPECT_EQ(copy.stateNumber(), 2);
    EXPECT_EQ(copy.getBaseDirectory(), "/var/log");
    // Only copies share an identity; a directive built anew has a uuid of its own.
    EXPECT_NE(WatchDirective().getUuid(), directive.getUuid());
    EXPECT_EQ(directive.getUuid().size(), 36u);
}

}  // namespace
