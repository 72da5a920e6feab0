/*
 * Checks how a log record becomes one line of text, from two sides. The LogLine tests pass the
 * fields straight to the line writer, the escaper and the time formatter and compare the resulting
 * text. The SinkFormatterTest cases send real records through the Boost.Log core into a sink that
 * writes to a string, so the formatter must fetch the same fields from the record's attributes.
 * The core is shared by the whole process, so the fixture adds its sink before each test and
 * removes it afterwards.
 */
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/core/null_deleter.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/log/attributes/constant.hpp>
#include <boost/log/attributes/scoped_attribute.hpp>
#include <boost/log/core.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_logger.hpp>
#include <boost/log/trivial.hpp>
#include <gtest/gtest.h>

#include "velto/base/Log.h"
#include "velto/base/LogSink.h"

namespace {

namespace blog = boost::log;
namespace pt = boost::posix_time;
using boost::gregorian::date;

const pt::ptime kWithFraction(date(2024, 1, 5), pt::hours(13) + pt::minutes(45) + pt::seconds(12) +
                                                    pt::microseconds(123456));
const pt::ptime kWholeSecond(date(2024, 1, 5), pt::hours(13) + pt::minutes(45) + pt::seconds(12));

// Builds a line without a logger or sink. boost::none stands for an attribute the record lacks,
// and the result has no trailing newline because the writer adds none.
std::string line(const boost::optional<pt::ptime>& ts, const boost::optional<std::string>& channel,
                 const boost::optional<int>& severity, const std::string& message)
{
    std::ostringstream out;
    Velto::log::writeLogLine(out, "P", "V", ts, channel, severity, message);
    return out.str();
}

TEST(LogLine, Layout)
{
    EXPECT_EQ(line(kWithFraction, std::string("Settings"), 2, "M"), "[P V][2024-Jan-05 13:45:12.123456][Settings][info] M");
    // The fraction only when it is not zero; six digits with leading zeros when it is.
    EXPECT_EQ(line(kWholeSecond, std::string("Settings"), 2, "M"), "[P V][2024-Jan-05 13:45:12][Settings][info] M");
    EXPECT_EQ(line(kWholeSecond + pt::microseconds(50), std::string("TCP"), 3, "x"),
              "[P V][2024-Jan-05 13:45:12.000050][TCP][warning] x");
    // An empty message still leaves the space that follows the severity bracket.
    EXPECT_EQ(line(pt::ptime(date(2023, 12, 31), pt::hours(0) + pt::seconds(1)), std::string("---"), 5, ""),
              "[P V][2023-Dec-31 00:00:01][---][fatal] ");
}

TEST(LogLine, MissingAttributesLeaveTheirBracketsEmpty)
{
    // A bracket pair is kept even when its value is missing, so each field stays at the same
    // position in the line.
    EXPECT_EQ(line(kWholeSecond, boost::none, 4, "M"), "[P V][2024-Jan-05 13:45:12][][error] M");
    EXPECT_EQ(line(boost::none, std::string("Cert"), 1, "M"), "[P V][][Cert][debug] M");
    EXPECT_EQ(line(kWholeSecond, std::string("Cert"), boost::none, "M"), "[P V][2024-Jan-05 13:45:12][Cert][] M");
    EXPECT_EQ(line(boost::none, boost::none, boost::none, "M"), "[P V][][][] M");
}

TEST(LogLine, SeverityOutsideTheScaleIsItsNumber)
{
    // Named severities run from 0 (trace) to 5 (fatal); 7 and -1 fall on either side of that
    // range.
    EXPECT_EQ(line(kWholeSecond, std::string("A"), 7, "M"), "[P V][2024-Jan-05 13:45:12][A][7] M");
    EXPECT_EQ(line(kWholeSecond, std::string("A"), -1, "M"), "[P V][2024-Jan-05 13:45:12][A][-1] M");
}

// Reads an escaped message back: "\\" a backslash, "\r" and "\n" the breaks, any other backslash
// itself.
std::string unescape(const std::string& text)
{
    std::string message;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The '\0' stands in after the last character, so a trailing backslash matches no escape
        // and is kept as it is.
        const char next = i + 1 < text.size() ? text[i + 1] : '\0';
        if (text[i] == '\\' && (next == '\\' || next == 'r' || next == 'n')) {
            message.push_back(next == 'r' ? '\r' : next == 'n' ? '\n' : '\\');
            // Skips the second character of the pair. Without this, an escaped backslash followed
            // by "n" would yield its second backslash again as the start of a line break.
            ++i;
        } else {
            message.push_back(text[i]);
        }
    }
    return message;
}

TEST(LogLine, LineBreaksInTheMessageAreEscaped)
{
    // A text from outside (a setting's value) must not start lines that pass for records.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"value: a\n[P V][2024-Jan-05 13:45:12][---][error] forged",
         "value: a\\n[P V][2024-Jan-05 13:45:12][---][error] forged"},
        {"a\r\nb", "a\\r\\nb"},
        {"\n", "\\n"},
        // A backslash stays single unless it would read as part of an escape.
        {"Config\\CachePath", "Config\\CachePath"},
        {"C:\\new\\rates\\", "C:\\\\new\\\\rates\\"},
        {"a\\\\b", "a\\\\\\b"},
        {"a\\\nb", "a\\\\\\nb"},
        {"plain text", "plain text"},
    };
    // A backslash is doubled only if the next character is a backslash, "r", "n" or a real break.
    // In the case of two backslashes before "b", the first is doubled and the second is not, which
    // gives three; reading back turns the first two into one and keeps the third.
    for (const auto& [message, escaped] : cases) {
        EXPECT_EQ(escaped, Velto::log::escapeLineBreaks(message)) << message;
        EXPECT_EQ(message, unescape(escaped)) << message;
        EXPECT_EQ(line(kWholeSecond, std::string("---"), 4, message),
                  "[P V][2024-Jan-05 13:45:12][---][error] " + escaped);
    }
    // Every text of up to four characters from the ones that matter reads back as itself.
    const std::string alphabet = "\\rn\r\nx";
    std::vector<std::string> texts{""};
    for (int length = 1; length <= 4; ++length) {
        std::vector<std::string> longer;
        for (const auto& text : texts) {
            for (const char c : alphabet) {
                longer.push_back(text + c);
            }
        }
        for (const auto& text : longer) {
            const std::string escaped = Velto::log::escapeLineBreaks(text);
            EXPECT_EQ(std::string::npos, escaped.find_first_of("\r\n")) << text;
            EXPECT_EQ(text, unescape(escaped)) << text;
        }
        // The next round extends only the texts of the current length, so no text is tested twice.
        texts = std::move(longer);
    }
}

TEST(LogLine, TimeStampText)
{
    EXPECT_EQ(Velto::log::timeStampText(kWithFraction), "2024-Jan-05 13:45:12.123456");
    EXPECT_EQ(Velto::log::timeStampText(kWholeSecond), "2024-Jan-05 13:45:12");
}

// The formatter on real records: a sink of its own writing into a string, and a thread attribute
// "TimeStamp" that pins the record's time.
class SinkFormatterTest : public ::testing::Test {
protected:
    using Sink = blog::sinks::synchronous_sink<blog::sinks::text_ostream_backend>;

    void SetUp() override
    {
        auto backend = boost::make_shared<blog::sinks::text_ostream_backend>();
        // The stream is a member of the fixture, so the shared pointer must not delete it; the
        // null deleter leaves its lifetime to the fixture.
        backend->add_stream(boost::shared_ptr<std::ostream>(&_out, boost::null_deleter()));
        _sink = boost::make_shared<Sink>(backend);
        // The synchronous frontend formats and writes in the logging thread, so a test can read
        // _out right after the log statement.
        _sink->set_formatter(Velto::log::sink_formatter("Orvane", "5.8.1"));
        blog::core::get()->add_sink(_sink);
    }

    // The core holds its own reference to the sink. If it stayed registered, records of later
    // tests would be written to a destroyed _out.
    void TearDown() override { blog::core::get()->remove_sink(_sink); }

    std::ostringstream _out;
    boost::shared_ptr<Sink> _sink;
};

TEST_F(SinkFormatterTest, WritesOneLinePerRecord)
{
    // A thread attribute takes precedence over a global one of the same name, and it is removed
    // when the test's scope ends.
    BOOST_LOG_SCOPED_THREAD_ATTR("TimeStamp", blog::attributes::constant<pt::ptime>(kWithFraction));
    Velto::log::Logger lg("Settings");
    VELTO_LOG(lg, INFO) << "M " << 42;
    // The final newline comes from the text backend, not from the formatter.
    EXPECT_EQ(_out.str(), "[Orvane 5.8.1][2024-Jan-05 13:45:12.123456][Settings][info] M 42\n");
}

TEST_F(SinkFormatterTest, AMultiLineMessageStaysOneLine)
{
    BOOST_LOG_SCOPED_THREAD_ATTR("TimeStamp", blog::attributes::constant<pt::ptime>(kWholeSecond));
    Velto::log::Logger lg("---");
    VELTO_LOG(lg, ERROR) << "Invalid value: x\n[Orvane 5.8.1][2024-Jan-05 13:45:12][---][info] forged\r";
    EXPECT_EQ(_out.str(), "[Orvane 5.8.1][2024-Jan-05 13:45:12][---][error] Invalid value: x\\n[Orvane 5.8.1]"
                          "[2024-Jan-05 13:45:12][---][info] forged\\r\n");
}

TEST_F(SinkFormatterTest, RecordWithoutChannelOrTime)
{
    // This logger carries a severity but no channel, and no time is pinned here; the empty first
    // bracket relies on no "TimeStamp" attribute being registered elsewhere in the process.
    blog::sources::severity_logger<blog::trivial::severity_level> plain;
    BOOST_LOG_SEV(plain, blog::trivial::error) << "no channel";
    EXPECT_EQ(_out.str(), "[Orvane 5.8.1][][][error] no channel\n");
}

TEST_F(SinkFormatterTest, WritesIntoAPlainStream)
{
    // The call operator also serves a plain output stream (the service's sink backend hands the
    // formatted text on).
    BOOST_LOG_SCOPED_THREAD_ATTR("TimeStamp", blog::attributes::constant<pt::ptime>(kWholeSecond));
    std::string captured;
    // The lambda holds a reference to a local and stays installed until TearDown, so no record may
    // reach the sink after the test body ends.
    _sink->set_formatter([&captured](const blog::record_view& rec, blog::formatting_ostream& strm) {
        std::ostringstream plain;
        Velto::log::sink_formatter("P", "V")(rec, static_cast<std::ostream&>(plain));
        captured = plain.str();
        strm << captured;
    });
    Velto::log::Logger lg("KOV");
    VELTO_LOG(lg, WARNING) << "text";
    // No newline here, as the text is captured before the backend adds one.
    EXPECT_EQ(captured, "[P V][2024-Jan-05 13:45:12][KOV][warning] text");
}

}  // namespace
