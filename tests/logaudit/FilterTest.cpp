// Log filters: their text form, the criticality repair of a stored list and their application.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/regex.hpp>
#include <gtest/gtest.h>

#include "fakes/RegexErrorText.h"
#include "logaudit/Configuration.h"
#include "logaudit/Filter.h"

namespace {

using LogAudit::Filter;

// Builds the stored text form and parses it, so these filters take the same route as a stored one:
// `filterOf("!=", "*debug*")` parses `criticality=1match!="*debug*"regex=0state=1uuid=u`. A
// refused text is recorded as a failure and returns null.
std::shared_ptr<Filter> filterOf(const std::string& op, const std::string& pattern, int regex = 0,
                                 const std::string& state = "1", const std::string& criticality = "1")
{
    // The pattern goes in unescaped; the test of quotes in the match text depends on that.
    const std::string text = "criticality=" + criticality + "match" + op + "\"" + pattern + "\"regex=" +
                             std::to_string(regex) + "state=" + state + "uuid=u";
    auto filter = Filter::fromString(text, "");
    // EXPECT rather than ASSERT: gtest's fatal macros return without a value, which does not
    // compile in a function that returns a filter.
    EXPECT_TRUE(filter) << text;
    return filter;
}

// Keeps the included texts in the order the application returns them and drops the filter paired
// with each, so a test can compare plain lists.
std::vector<std::string> included(const std::vector<std::string>& texts, const LogAudit::FilterList& filters)
{
    std::vector<std::string> out;
    for (const auto& [text, filter] : LogAudit::applyFilters(texts, filters)) {
        out.push_back(text);
    }
    return out;
}

TEST(FilterText, WrittenTextReadsBackTheSame)
{
    const auto filter = LogAudit::Configuration::makeDefaultFilter();
    const std::string text = filter->toString();
    EXPECT_EQ(text, "criticality=1,6,6,6,3,3,0,0,0,0match=\"*\"regex=0state=1uuid=" + filter->getUuid());
    const auto read = Filter::fromString(text, "");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->toString(), text);

    // Differs from the default filter in every field, so a field that fell back to its default
    // while being read would show up in the text written back.
    const std::string exclude = "criticality=2,5,5,5,5,5,0,0,0,0match!=\".*debug.*\"regex=1state=0uuid=abc";
    const auto excluded = Filter::fromString(exclude, "");
    ASSERT_TRUE(excluded);
    EXPECT_EQ(excluded->toString(), exclude);
    EXPECT_EQ(excluded->getMatchType(), Filter::EXCLUDE);
    EXPECT_EQ(excluded->getIsRegex(), 1);
}

// A short list is filled up from 1,6,6,6,3,3. Numbers out of range are replaced one by one: in
// 7,9,9,9,11,0 the 7 becomes 0, each 9 becomes 7 or the given syslog priority, 11 becomes 0 and
// the last 0 becomes 1. The priority 2 therefore yields 0,2,2,2,0,1, while 8 leaves the filled-up
// list as it is. The last case holds values at the limits, such as 0 and 10, which must stay.
TEST(FilterText, CriticalityIsRepaired)
{
    const struct {
        std::string list;
        std::string syslogPriority;
        std::vector<int> expected;
    } cases[] = {
        {"1", "", {1, 6, 6, 6, 3, 3}},
        {"1", "8", {1, 6, 6, 6, 3, 3}},
        {"7,9,9,9,11,0", "", {0, 7, 7, 7, 0, 1}},
        {"7,9,9,9,11,0", "2", {0, 2, 2, 2, 0, 1}},
        {"4,0,1,2,10,10,0,0,0,0", "", {4, 0, 1, 2, 10, 10}},
    };
    for (const auto& c : cases) {
        const auto filter = Filter::fromString("criticality=" + c.list + "match=\"*\"regex=0state=1uuid=u", c.syslogPriority);
        ASSERT_TRUE(filter) << c.list;
        const auto& k = filter->getCriticality();
        EXPECT_EQ((std::vector<int>{k.veltoCriticality, k.syslogSeverity, k.syslogAltSeverity, k.rfc5424Severity,
                                    k.cefSeverity, k.leefSeverity}),
                  c.expected)
            << c.list << " / " << c.syslogPriority;
    }
}

// Each refused text is skipped by the load, and the reason an import gives says what is wrong with it.
TEST(FilterText, TextsWithoutTheFilterFormAreSkipped)
{
    // Boost's wording is fetched at run time, so the expected reason does not depend on how the
    // library phrases it.
    const std::string unbalanced = OrvaneTest::regexErrorText("(");
    ASSERT_FALSE(unbalanced.empty());
    const std::string noForm = "the text does not have the form of a filter";
    // A text of the wrong shape gets the general reason; one of the right shape with an unusable
    // value gets a reason naming that value. The last text is the older tab-separated form, which
    // the layer upgrade converts but the parser refuses.
    const std::pair<std::string, std::string> refused[] = {
        {"criticality=1,1,1,1,1,1,1,1,1,1,1match=\"*\"regex=0state=1uuid=u", noForm},  // eleven numbers
        {"criticality=1,12match=\"*\"regex=0state=1uuid=u", noForm},                  // last number of two digits
        {"criticality=1match=\"*\"regex=99999999999state=1uuid=u",                     // flag beyond 32 bits
         "regex 99999999999 is too large a number"},
        {"criticality=1match=\"(\"regex=1state=1uuid=u",                               // does not compile
         "the match text \"(\" does not compile: " + unbalanced},
        {"*error*\t0", noForm},
    };
    for (const auto& [text, reason] : refused) {
        EXPECT_FALSE(Filter::fromString(text, "")) << text;
        EXPECT_EQ(Filter::refusalOf(text), reason) << text;
    }
    // An empty reason means the text is accepted; this is the balanced counterpart of the refused
    // "(".
    EXPECT_EQ(Filter::refusalOf("criticality=1match=\"(a)\"regex=1state=1uuid=u"), "");
}

// The quote also delimits the match text. Reading still yields the whole pattern, so the problem
// has to be reported separately, before such a filter is stored.
TEST(FilterText, AQuoteInTheMatchTextIsReportedAsUnstorable)
{
    const auto filter = filterOf("=", "say \"hi\"");
    ASSERT_TRUE(filter);
    EXPECT_EQ(filter->getMatchText(), "say \"hi\"");
    EXPECT_NE(filter->storageProblem(), "");
    EXPECT_EQ(filterOf("=", "plain")->storageProblem(), "");
}

// The first filter that decides a text settles it, so the order of the list matters: "a debug
// line" is dropped when the exclusion comes first and kept when "*" does.
TEST(FilterApplication, FirstDeciderWinsOverWholeTexts)
{
    const std::vector<std::string> texts = {"a debug line", "an error line", "error", "plain"};
    const auto excludeDebug = filterOf("!=", "*debug*");
    const auto includeAll = filterOf("=", "*");
    const auto includeError = filterOf("=", "*error*");
    const auto regexError = filterOf("=", "error", 1);
    const auto regexAnyError = filterOf("=", ".*error.*", 1);

    EXPECT_EQ(included(texts, {excludeDebug, includeAll}), (std::vector<std::string>{"an error line", "error", "plain"}));
    EXPECT_EQ(included(texts, {includeAll, excludeDebug}), texts);
    EXPECT_EQ(included(texts, {includeError}), (std::vector<std::string>{"an error line", "error"}));
    // A regular expression has to cover the whole text: "error" does not take "an error line",
    // which needs ".*error.*".
    EXPECT_EQ(included(texts, {regexError}), (std::vector<std::string>{"error"}));
    EXPECT_EQ(included(texts, {regexAnyError}), (std::vector<std::string>{"an error line", "error"}));
    // A text that no filter decides is dropped, so an empty list includes nothing.
    EXPECT_TRUE(included(texts, {}).empty());

    // Filters that are off or not saved yet are passed over.
    EXPECT_EQ(included(texts, {filterOf("!=", "*", 0, "0"), filterOf("!=", "*", 0, "2"), includeError}),
              (std::vector<std::string>{"an error line", "error"}));

    // The included text carries its filter's criticality.
    const auto pairs = LogAudit::applyFilters({"x"}, {LogAudit::Configuration::makeDefaultFilter()});
    // Fatal, because the next line indexes the first pair.
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(pairs[0].second->getCriticality().syslogSeverity, 6);
}

// In a wildcard pattern the dot is literal, and "?" stands for exactly one character, so "a?b"
// does not take "ab".
TEST(FilterApplication, WildcardsAndDots)
{
    const auto dotted = filterOf("=", "a.b");
    const auto question = filterOf("=", "a?b");
    EXPECT_EQ(included({"a.b", "axb"}, {dotted}), (std::vector<std::string>{"a.b"}));
    EXPECT_EQ(included({"a.b", "axb", "ab"}, {question}), (std::vector<std::string>{"a.b", "axb"}));
}

// Nested repeats over 5000 letters without a "b" make Boost.Regex give up. The result is then
// indeterminate instead of an exception, the same on a second call, and the filter still matches a
// short text.
TEST(FilterApplication, APatternTooComplexForTheMatcherMatchesNothing)
{
    const auto heavy = filterOf("=", "(a*)*b", 1);
    ASSERT_TRUE(heavy);
    const std::string text(5000, 'a');
    EXPECT_TRUE(boost::indeterminate(heavy->match(text)));
    EXPECT_TRUE(boost::indeterminate(heavy->match(text)));
    EXPECT_TRUE(heavy->match("aab"));
}

TEST(FilterApplication, AFilterOfEverythingTakesEveryText)
{
    // Texts a line-oriented source can hand over: empty, a NUL, line ends, bytes that are not UTF-8.
    const std::vector<std::string> texts = {"",   std::string(1, '\0'), std::string("a\0b", 3), "\n", "a\nb\r\n",
                                            "\r", "\xff\xfe",          std::string(70000, 'x'), " "};
    const std::vector<std::shared_ptr<Filter>> everything = {
        LogAudit::Configuration::makeDefaultFilter(), filterOf("=", "*"), filterOf("=", "^.*$", 1),
        filterOf("=", "**"), filterOf("=", ".*", 1)};
    // The matcher itself agrees: with these flags "." takes every character.
    const boost::regex engine("^.*$");
    for (const auto& text : texts) {
        EXPECT_TRUE(boost::regex_match(text, engine)) << text.size();
        for (const auto& filter : everything) {
            // Converting to bool gives false for an indeterminate result too, so a matcher that
            // gave up would fail here.
            EXPECT_TRUE(bool(filter->match(text))) << filter->getMatchText() << " " << text.size();
        }
        // Excluding everything excludes every text.
        EXPECT_FALSE(bool(filterOf("!=", "*")->match(text)));
        // The check above would also pass for an undecided result; this one shows that the text
        // really was excluded.
        EXPECT_FALSE(boost::indeterminate(filterOf("!=", "*")->match(text)));
    }
    EXPECT_EQ(included(texts, {filterOf("=", "*")}), texts);
}

}  // namespace
