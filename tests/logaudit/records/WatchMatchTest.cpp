// Matchers: lines, fixed line counts, separators, NCR journal records in UTF-8 and UTF-16, the filters'
// decisions. Every text is also fed as two reads split at each byte, the way a file grows, and must
// give the same events.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/lexical_cast.hpp>
#include <gtest/gtest.h>

#include "fakes/CertificateTestSupport.h"
#include "logaudit/Filter.h"
#include "logaudit/LogTypes.h"
#include "logaudit/records/GenericMatch.h"
#include "logaudit/records/LineSeparator.h"
#include "logaudit/directives/WatchDirective.h"
#include "logaudit/records/WatchMatch.h"
#include "logaudit/records/XMLMatchUTF8.h"
#include "logaudit/records/basic_xml_locale.h"

namespace {

using LogAudit::GenericMatch;
using LogAudit::LineSeparator;
using LogAudit::WatchDirective;
using LogAudit::WatchMatch;
using LogAudit::XMLMatchUTF8;

// Only the line type and its value vary between tests. Type 0 cuts at each line end, type 1 joins
// the number of lines given in the value, and type 2 takes the value as a list of separators.
std::shared_ptr<WatchDirective> directiveWith(std::int32_t lineType, const std::string& lineValue)
{
    auto directive = std::make_shared<WatchDirective>();
    directive->set(0, LogAudit::makeLogType(0, ""), LogAudit::makeWatchType(0, "1"),
                   LogAudit::makeLineType(lineType, lineValue), "/var/log", "*.log");
    return directive;
}

// The outcome of a series of reads: the events of all reads in order, and what the last read left
// waiting.
struct Cut {
    std::vector<std::string> events;
    std::string leftover;
};

// A factory rather than a matcher, because each read gets a new object; the leftover is the only
// thing a test carries from one read to the next.
typedef std::function<std::unique_ptr<WatchMatch>()> MakeMatch;

// The reads in order, each scanned behind the leftover of the one before, as the reader does.
Cut feed(const MakeMatch& make, const std::vector<std::string>& reads)
{
    Cut cut;
    for (const std::string& read : reads) {
        std::unique_ptr<WatchMatch> match = make();
        // The second argument counts only the new bytes. The leftover was already counted with an
        // earlier read, so getByteCount must not include it again.
        match->process(cut.leftover + read, read.size());
        EXPECT_EQ(match->getByteCount(), read.size());
        EXPECT_EQ(match->getCount(), match->records().size());
        cut.events.insert(cut.events.end(), match->records().begin(), match->records().end());
        cut.leftover = match->getLeftover();
    }
    return cut;
}

// The whole text in one read, and then split in two at every byte (every step-th byte for long texts).
void expectCut(const MakeMatch& make, const std::string& text, const std::vector<std::string>& events,
               const std::string& leftover, std::size_t step = 1)
{
    const Cut whole = feed(make, {text});
    EXPECT_EQ(whole.events, events);
    EXPECT_EQ(whole.leftover, leftover);
    // A step of 0 skips the splits, and so does a text of fewer than two bytes. Otherwise both
    // halves are non-empty, and the second is scanned behind whatever the first left over.
    for (std::size_t at = 1; step > 0 && at < text.size(); at += step) {
        const Cut split = feed(make, {text.substr(0, at), text.substr(at)});
        ASSERT_EQ(split.events, events) << "split at " << at;
        ASSERT_EQ(split.leftover, leftover) << "split at " << at;
    }
}

struct LineCase {
    const char* name;
    std::int32_t lineType;
    std::string lineValue;
    std::int32_t maxSize;
    std::string text;
    std::vector<std::string> events;
    std::string leftover;
    std::size_t step;  // split every step-th byte; 0 when the design's cut depends on the reads
};

TEST(GenericMatch, CutsLinesFixedCountsAndSeparatorsAtEverySplit)
{
    const std::string x40k(40000, 'x');
    // Within an event a line feed becomes a space and a carriage return disappears, while a
    // leftover keeps its line feeds until its group is complete: five lines taken by three give "1
    // 2 3" and leave "4\n5\n". The NUL case passes its length of 4 because a plain literal would
    // end at the NUL. The 40000-byte line gives two pieces of 16384 and one of 7232. With a count
    // of zero, only size cuts: "ab cd " at 4 bytes gives "ab c" and leaves "d ".
    const LineCase cases[] = {
        {"CRLF lines", 0, "1", 16384, "a\r\nb\r\n", {"a", "b"}, "", 1},
        {"unfinished last line waits", 0, "1", 16384, "first\nsecond\nthi", {"first", "second"}, "thi", 1},
        {"leading line feed counts no line", 0, "1", 16384, "\na\n", {"a"}, "", 1},
        {"empty and blank lines give nothing", 0, "1", 16384, "a\n\n \n\r\nb\n", {"a", "b"}, "", 1},
        {"carriage return inside a line", 0, "1", 16384, "a\rb\n", {"ab"}, "", 1},
        {"NUL ends a line", 0, "1", 16384, std::string("a\0b\n", 4), {"a", "b"}, "", 1},
        {"only line feeds keep the last", 0, "1", 16384, "\n\n\n", {}, "\n", 1},
        {"fixed three of five lines", 1, "3", 16384, "1\n2\n3\n4\n5\n", {"1 2 3"}, "4\n5\n", 1},
        {"fixed two, two events", 1, "2", 16384, "a\r\nb\r\nc\nd\n", {"a b", "c d"}, "", 1},
        {"fixed zero only in full pieces", 1, "0", 4, "ab\ncd\n", {"ab c"}, "d ", 0},
        {"separator line value", 2, "END;===", 16384, "a\nbENDc===d", {"a b", "c"}, "d", 1},
        {"long line in pieces", 0, "1", 16384, x40k + "\n", {x40k.substr(0, 16384), x40k.substr(0, 16384), x40k.substr(0, 7232)}, "", 997},
        {"long unfinished line sends full pieces", 0, "1", 16384, x40k, {x40k.substr(0, 16384), x40k.substr(0, 16384)}, x40k.substr(0, 7232), 997},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto directive = directiveWith(c.lineType, c.lineValue);
        const LineSeparator separator(LineSeparator::textFor(directive->getLineType()));
        // Capturing by reference is fine here, since expectCut finishes with the factory before
        // the separator, directive and case go out of scope.
        const MakeMatch make = [&]() {
            return std::unique_ptr<WatchMatch>(new GenericMatch(separator, c.maxSize, directive, nullptr));
        };
        expectCut(make, c.text, c.events, c.leftover, c.step);
    }
}

TEST(GenericMatch, SeparatorTextsFromLineValues)
{
    // Types 0 and 1 share one expression, whatever their value. For type 2 the value is divided at
    // semicolons and spaces, empty parts are dropped, and the rest become alternatives.
    EXPECT_EQ(LineSeparator::textFor({0, "1"}), "([\\n\\x00])");
    EXPECT_EQ(LineSeparator::textFor({1, "3"}), "([\\n\\x00])");
    EXPECT_EQ(LineSeparator::textFor({2, "END;==="}), "(END|===)");
    EXPECT_EQ(LineSeparator::textFor({2, ";END"}), "(END)");
    EXPECT_EQ(LineSeparator::textFor({2, "a b;c"}), "(a|b|c)");
    EXPECT_EQ(LineSeparator::textFor({2, "a;; b"}), "(a|b)");
    EXPECT_TRUE(LineSeparator(LineSeparator::textFor({0, "1"})).isLineEnd());
    EXPECT_FALSE(LineSeparator("(END)").isLineEnd());
}

TEST(GenericMatch, LineCountThatIsNoNumberFailsTheConstruction)
{
    const auto directive = directiveWith(1, "three");
    const LineSeparator separator(LineSeparator::LINE_END_TEXT);
    EXPECT_THROW(GenericMatch(separator, 16384, directive, nullptr), boost::bad_lexical_cast);
    const auto negative = directiveWith(1, "-1");
    // A negative count does not throw as a word does: the conversion to unsigned wraps -1 to
    // 4294967295.
    EXPECT_EQ(GenericMatch(separator, 16384, negative, nullptr).getLinesPerEvent(), 4294967295u);
}

TEST(GenericMatch, AnExpressionThatGivesUpKeepsTheTextAndIsLoggedOnce)
{
    OrvaneTest::LogCapture capture;
    // Separator values reach the expression unescaped, so this one backtracks heavily over forty
    // letters with no b to end on.
    const auto directive = directiveWith(2, "(a*)*b");
    const LineSeparator separator(LineSeparator::textFor(directive->getLineType()));
    const std::string text(40, 'a');
    // Both matchers share one separator, and the message must still appear once in total. Giving
    // up yields no event and returns the whole text as leftover, so no input is lost.
    for (int read = 0; read < 2; ++read) {
        GenericMatch match(separator, 16384, directive, nullptr);
        match.process(text, text.size());
        EXPECT_TRUE(match.empty());
        EXPECT_EQ(match.getLeftover(), text);
    }
    int logged = 0;
    for (const auto& record : capture.records()) {
        logged += record.message.rfind("scan: runtime_error : ", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(logged, 1);
}

// State 1 makes the filter take part in the decision; with state 0 it is ignored.
std::shared_ptr<LogAudit::Filter> filter(LogAudit::Filter::MatchType type, const std::string& pattern, int state = 1)
{
    auto made = std::make_shared<LogAudit::Filter>();
    made->setPattern(type, pattern, 0);
    made->setStateNumber(state);
    return made;
}

TEST(WatchMatchFilters, AcceptedTextsKeepTheirPositionsAndFilters)
{
    const auto directive = directiveWith(0, "1");
    const LineSeparator separator(LineSeparator::LINE_END_TEXT);
    GenericMatch match(separator, 16384, directive, nullptr);
    match.process("keep 1\ndrop 2\nkeep 3\nother 4\n", 28);
    ASSERT_EQ(match.records().size(), 4u);

    const auto off = filter(LogAudit::Filter::INCLUDE, "*", 0);
    const auto exclude = filter(LogAudit::Filter::EXCLUDE, "drop*");
    const auto include = filter(LogAudit::Filter::INCLUDE, "keep*");
    // The switched-off filter would accept everything if it counted. "drop 2" is excluded and
    // "other 4" matches no include filter, so records 0 and 2 remain. Each accepted entry pairs
    // the record's position with the filter that let it in.
    EXPECT_TRUE(match.applyFilters({off, exclude, include}));
    ASSERT_EQ(match.acceptedCount(), 2u);
    ASSERT_NE(match.front(), nullptr);
    EXPECT_EQ(match.front()->first, 0u);
    EXPECT_EQ(match.textOf(*match.front()), "keep 1");
    EXPECT_EQ(match.front()->second, include);
    // The result says whether another accepted record is waiting, so the second call returns false
    // and front() is null from then on.
    EXPECT_TRUE(match.popFront());
    EXPECT_EQ(match.textOf(*match.front()), "keep 3");
    EXPECT_FALSE(match.popFront());
    EXPECT_EQ(match.front(), nullptr);

    // An include filter has to match for a record to be accepted; passing the exclude filters is
    // not enough, and an empty list accepts nothing.
    EXPECT_FALSE(match.applyFilters({exclude}));
    EXPECT_FALSE(match.applyFilters({}));
}

MakeMatch journal(std::int32_t maxSize = static_cast<std::int32_t>(LogAudit::NCR::maxRecordSize))
{
    // The size is captured by value because the returned factory outlives this call.
    return [maxSize]() {
        return std::unique_ptr<WatchMatch>(new XMLMatchUTF8(LogAudit::NCR::recordTag, maxSize, nullptr, nullptr));
    };
}

TEST(XMLMatch, RecordsBetweenTagsAtEverySplit)
{
    // The start tag may carry attributes, and line breaks inside a record stay in the event,
    // unlike in the line matcher.
    const std::string first = "<JournalRec id=\"1\">\r\n<Amount>10</Amount>\r\n</JournalRec>";
    const std::string second = "<JournalRec>two</JournalRec>";
    expectCut(journal(), first + "\r\n<JournalRec>sec", {first}, "<JournalRec>sec");
    expectCut(journal(), "junk" + first + "between" + second + "\r\n", {first, second}, "\r\n");
    // Text without a start tag never becomes a record: only what may begin one is kept.
    expectCut(journal(), "no tags here at all <Journ", {}, "all <Journ");
    expectCut(journal(), "", {}, "");
}

TEST(XMLMatch, ARecordLongerThanTheLargestSizeIsCutOnceAndLogged)
{
    OrvaneTest::LogCapture capture;
    // The two tags take 25 bytes, so this body makes the record exactly one byte too long. The cut
    // drops just the final bracket, and the record behind it must still be found.
    const std::string body(LogAudit::NCR::maxRecordSize + 1 - std::string("<JournalRec></JournalRec>").size(), 'r');
    const std::string record = "<JournalRec>" + body + "</JournalRec>";
    ASSERT_EQ(record.size(), LogAudit::NCR::maxRecordSize + 1);
    const Cut cut = feed(journal(), {record + "<JournalRec>next</JournalRec>"});
    ASSERT_EQ(cut.events.size(), 2u);
    EXPECT_EQ(cut.events[0], record.substr(0, LogAudit::NCR::maxRecordSize));
    EXPECT_EQ(cut.events[1], "<JournalRec>next</JournalRec>");
    int logged = 0;
    for (const auto& captured : capture.records()) {
        logged += captured.message == "Tag contents is greater than the maximum allowed message size. This message will "
                                    "be truncated."
                      ? 1
                      : 0;
    }
    EXPECT_EQ(logged, 1);
}

TEST(XMLMatch, LeftoversStayBoundedWhileAnEndTagDoesNotCome)
{
    const std::int32_t maxSize = 64;
    // The open record has 112 bytes. The first read brings 50, under the limit of 64, so it waits;
    // the second passes the limit and yields the first 64 bytes. The 500 bytes after it give no
    // event, and the late end tag is skipped as belonging to no record.
    const std::string open = "<JournalRec>" + std::string(100, 'a');
    // The open record is taken as its first maxSize bytes once it outgrows them; the rest of it up to
    // the next record is dropped.
    const Cut cut = feed(journal(maxSize), {open.substr(0, 50), open.substr(50), std::string(500, 'b'),
                                            "</JournalRec><JournalRec>ok</JournalRec>"});
    ASSERT_EQ(cut.events.size(), 2u);
    EXPECT_EQ(cut.events[0], open.substr(0, maxSize));
    EXPECT_EQ(cut.events[1], "<JournalRec>ok</JournalRec>");
    EXPECT_EQ(cut.leftover, "");

    // Megabytes without a start tag never grow the leftover.
    Cut junk;
    for (int read = 0; read < 40; ++read) {
        // Only the leftover passes to the next round, so a matcher that kept text without a tag
        // would grow by 65536 bytes each time and fail the bound at once.
        junk = feed(journal(), {junk.leftover + std::string(65536, 'j')});
        ASSERT_LT(junk.leftover.size(), 16u);
    }
}

// Writes each unit as two bytes and adds no mark of its own: the unit 0x003C becomes 3C 00 in
// little-endian order and 00 3C in big-endian order.
std::string utf16(const std::u16string& units, bool bigEndian)
{
    std::string bytes;
    for (const char16_t unit : units) {
        const char low = static_cast<char>(unit & 0xFF);
        const char high = static_cast<char>(unit >> 8);
        bytes += bigEndian ? high : low;
        bytes += bigEndian ? low : high;
    }
    return bytes;
}

TEST(XMLMatch, Utf16RecordsInBothByteOrdersAtEverySplit)
{
    for (const bool bigEndian : {false, true}) {
        SCOPED_TRACE(bigEndian ? "big-endian" : "little-endian");
        // The byte order is given to the constructor, which matters for split texts: the second
        // read has no mark at its start to tell the order from.
        const MakeMatch make = [bigEndian]() {
            return std::unique_ptr<WatchMatch>(new LogAudit::basic_xml_locale<char16_t>(
                LogAudit::NCR::recordTag, static_cast<std::int32_t>(LogAudit::NCR::maxRecordSize), nullptr, nullptr,
                bigEndian));
        };
        // A mark, a record with a letter outside 7 bits and one outside the basic plane (a surrogate
        // pair, which a read may split), and the start of a second record.
        const std::u16string text = u"\uFEFF<JournalRec>h\u00e9 \U0001F600</JournalRec>\r\n<JournalRec>z";
        // Events come out as UTF-8, without the mark and without the line break between records.
        // The leftover stays in the input's UTF-16 byte order, because the next read's raw bytes
        // are appended to it. Splitting at every byte also cuts through the middle of single
        // units.
        expectCut(make, utf16(text, bigEndian), {"<JournalRec>h\xc3\xa9 \xf0\x9f\x98\x80</JournalRec>"},
                  utf16(u"<JournalRec>z", bigEndian));
    }
}

}  // namespace
