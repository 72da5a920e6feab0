// Agent-log records as agent messages: error records at once with repeats suppressed for 600
// seconds, other records as counted summaries, heartbeat records on the console, the lists kept for
// the console's agent-log page, and the time stamps of kept records.
#include <gtest/gtest.h>

#include <list>
#include <sstream>
#include <string>
#include <vector>

#include <boost/date_time/c_local_time_adjustor.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "AgentMessageRecorder.h"
#include "fakes/ManualClock.h"
#include "velto/base/Log.h"
#include "velto/base/LogSink.h"
#include "velto/service/agentlog/AgentLogEntry.h"
#include "velto/service/agentlog/AgentMessageLog.h"

using ServiceTest::AgentMessage;
using ServiceTest::AgentMessageRecorder;
using Velto::AgentLogEntry;
using Velto::AgentMessageLog;
using Velto::log::AgentLogRecord;

namespace pt = boost::posix_time;

namespace {

const char kRepetitive[] = " (repetitive: blocked for up to 600 seconds)";

// A message log on a manual clock with a recorder for its agent messages and a console of its own.
struct Fixture {
    OrvaneTest::ManualClock time;
    AgentMessageRecorder sent;
    std::ostringstream console;
    AgentMessageLog log{sent.queue(), nullptr, time.clock(), &console};

    // One record of the general channel, stamped now; its formatted line is "<line:" message ">".
    void record(Velto::severity_level severity, const std::string& message, const std::string& channel = "---")
    {
        AgentLogRecord r;
        r.channel = channel;
        r.severity = severity;
        r.timeStamp = time.local();
        r.message = message;
        log.onAgentLogRecord(r, formatted(message));
    }

    static std::string formatted(const std::string& message) { return "<line:" + message + ">"; }
};

std::vector<std::string> messagesOf(const std::list<AgentLogEntry>& entries)
{
    std::vector<std::string> texts;
    for (const auto& e : entries) {
        texts.push_back(e.message);
    }
    return texts;
}

TEST(AgentMessageLogTest, FiveIdenticalErrorsGoOutTwiceThenAsOneSummaryWhenTheWindowEnds)
{
    Fixture f;
    for (int i = 0; i < 5; ++i) {
        f.record(Velto::ERROR, "disk full");
        f.time.advance(pt::seconds(10));
    }
    EXPECT_EQ(f.sent.take(), (std::vector<AgentMessage>{
                                 {Fixture::formatted("disk full"), "ERROR"},
                                 {Fixture::formatted("disk full") + kRepetitive, "ERROR"},
                             }));

    // 600 seconds after construction the window ends with the next error record, whatever its text.
    f.time.advance(pt::seconds(600 - 50 + 1));
    f.record(Velto::FATAL, "cannot continue");
    EXPECT_EQ(f.sent.take(), (std::vector<AgentMessage>{
                                 {"disk full (5 times)", "ERROR"},
                                 {Fixture::formatted("cannot continue"), "FATAL"},
                             }));

    // In the new window the text is new again.
    f.record(Velto::ERROR, "disk full");
    EXPECT_EQ(f.sent.take(), (std::vector<AgentMessage>{{Fixture::formatted("disk full"), "ERROR"}}));
}

TEST(AgentMessageLogTest, TheWindowEndsOnlyStrictlyAfter600SecondsAndSummarisesSingleErrorsToo)
{
    Fixture f;
    f.record(Velto::ERROR, "b: once");
    f.record(Velto::ERROR, "a: twice");
    f.record(Velto::ERROR, "a: twice");
    f.sent.take();

    // Exactly 600 seconds after the window began: still inside it.
    f.time.advance(pt::seconds(600));
    f.record(Velto::ERROR, "a: twice");
    EXPECT_TRUE(f.sent.take().empty());

    // An hour later: every text of the window is summarised, in text order, before the new record.
    f.time.advance(pt::hours(1));
    f.record(Velto::ERROR, "c: later");
    EXPECT_EQ(f.sent.take(), (std::vector<AgentMessage>{
                                 {"a: twice (3 times)", "ERROR"},
                                 {"b: once (1 times)", "ERROR"},
                                 {Fixture::formatted("c: later"), "ERROR"},
                             }));
}

TEST(AgentMessageLogTest, OtherRecordsAreOnlyCountedAndSentAsSummariesWhenFlushed)
{
    Fixture f;
    f.record(Velto::INFO, "connected");
    f.record(Velto::WARNING, "slow collector");
    f.record(Velto::INFO, "connected");
    f.record(Velto::DEBUG, "a detail");
    f.record(Velto::TRACE, "connected");
    EXPECT_TRUE(f.sent.take().empty());
    EXPECT_EQ(f.log.messageCountSize(), 3u);

    // The first record of a text gives the summary its kind.
    f.log.flushMessageCounts();
    EXPECT_EQ(f.sent.take(), (std::vector<AgentMessage>{
                                 {"a detail (1 times)", "DEBUG"},
                                 {"connected (3 times)", "INFO"},
                                 {"slow collector (1 times)", "WARNING"},
                             }));
    f.log.flushMessageCounts();
    EXPECT_TRUE(f.sent.take().empty());

    f.record(Velto::INFO, "connected");
    f.log.clearMessageCounts();
    f.log.flushMessageCounts();
    EXPECT_TRUE(f.sent.take().empty());
}

TEST(AgentMessageLogTest, MoreThanTenThousandDifferentTextsAreSentAtOnce)
{
    Fixture f;
    for (std::size_t i = 0; i < AgentMessageLog::countLimit; ++i) {
        f.record(Velto::INFO, "text " + std::to_string(i));
    }
    EXPECT_TRUE(f.sent.take().empty());
    f.record(Velto::INFO, "text 0");
    EXPECT_TRUE(f.sent.take().empty());

    f.record(Velto::INFO, "one more");
    const auto sent = f.sent.take();
    ASSERT_EQ(sent.size(), AgentMessageLog::countLimit + 1);
    EXPECT_EQ(sent.front(), (AgentMessage{"one more (1 times)", "INFO"}));
    EXPECT_EQ(sent[1], (AgentMessage{"text 0 (2 times)", "INFO"}));
    EXPECT_EQ(f.log.messageCountSize(), 0u);
}

TEST(AgentMessageLogTest, HeartbeatRecordsOnlyReachTheConsole)
{
    Fixture f;
    f.record(Velto::TRACE, "Mark", "HEARTBEAT");
    EXPECT_EQ(f.console.str(), Fixture::formatted("Mark") + "\n");
    EXPECT_EQ(f.log.messageCountSize(), 0u);
    std::list<AgentLogEntry> messages, errors;
    f.log.getRecentLogRecords(messages, errors, 10);
    EXPECT_TRUE(messages.empty());
    EXPECT_TRUE(errors.empty());
    EXPECT_TRUE(f.sent.take().empty());

    f.record(Velto::INFO, "Mark");
    EXPECT_EQ(f.console.str(), Fixture::formatted("Mark") + "\n");
}

TEST(AgentMessageLogTest, KeptRecordsAreTheNewestThousandWithinTheirAge)
{
    Fixture f;
    for (int i = 0; i < 1005; ++i) {
        f.record(Velto::INFO, "message " + std::to_string(i));
        f.record(Velto::ERROR, "error " + std::to_string(i));
    }
    std::list<AgentLogEntry> messages, errors;
    f.log.getRecentLogRecords(messages, errors, 10);
    ASSERT_EQ(messages.size(), 1000u);
    ASSERT_EQ(errors.size(), 1000u);
    EXPECT_EQ(messages.front().message, "message 5");
    EXPECT_EQ(messages.back().message, "message 1004");
    EXPECT_EQ(errors.front().message, "error 5");
    EXPECT_EQ(messages.front().severity, "INFO");
    EXPECT_EQ(errors.front().severity, "ERROR");
    EXPECT_EQ(messages.front().count, 1u);

    // Errors are kept 600 seconds, messages the heartbeat interval, 10 minutes when heartbeats are off.
    struct Case {
        const char* name;
        int ageSeconds;
        std::uint32_t heartbeatMinutes;
        std::size_t messages;
        std::size_t errors;
    };
    const std::vector<Case> cases = {
        {"at 600 s", 600, 0, 1, 1},
        {"after 600 s, heartbeats off", 601, 0, 0, 0},
        {"after 600 s, heartbeat 15 minutes", 601, 15, 1, 0},
        {"after 900 s, heartbeat 15 minutes", 901, 15, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture g;
        g.record(Velto::INFO, "kept");
        g.record(Velto::ERROR, "kept");
        g.time.advance(pt::seconds(c.ageSeconds));
        g.log.getRecentLogRecords(messages, errors, c.heartbeatMinutes);
        EXPECT_EQ(messages.size(), c.messages);
        EXPECT_EQ(errors.size(), c.errors);
    }

    // What aged out is gone for good, while newer records stay in their order.
    Fixture h;
    h.record(Velto::INFO, "old");
    h.time.advance(pt::minutes(8));
    h.record(Velto::INFO, "new");
    h.time.advance(pt::minutes(3));
    h.log.getRecentLogRecords(messages, errors, 10);
    EXPECT_EQ(messagesOf(messages), std::vector<std::string>{"new"});
    h.log.getRecentLogRecords(messages, errors, 60);
    EXPECT_EQ(messagesOf(messages), std::vector<std::string>{"new"});
}

TEST(AgentMessageLogTest, TimeStampsReadAsLocalTimeInHundredNanosecondUnits)
{
    // The same moment as the local clock writes it, with and without a fraction.
    const pt::ptime utc(boost::gregorian::date(2024, boost::gregorian::Jan, 5), pt::time_duration(13, 45, 12));
    const pt::ptime local = boost::date_time::c_local_adjustor<pt::ptime>::utc_to_local(utc);
    const std::int64_t units = (utc - pt::ptime(boost::gregorian::date(1970, 1, 1))).total_seconds() * 10000000;
    const std::string whole = Velto::log::timeStampText(local);
    const std::string fraction = Velto::log::timeStampText(local + pt::microseconds(123456));
    EXPECT_EQ(fraction.substr(fraction.size() - 7), ".123456");
    EXPECT_EQ(Velto::parseLogTimeStamp(whole), units);
    EXPECT_EQ(Velto::parseLogTimeStamp(fraction), units + 1234560);

    EXPECT_THROW(Velto::parseLogTimeStamp("2024-Foo-05 13:45:12"), std::invalid_argument);
    EXPECT_THROW(Velto::parseLogTimeStamp("2024-Jan-xx 13:45:12"), std::invalid_argument);
    EXPECT_THROW(Velto::parseLogTimeStamp("2024-Jan-05"), std::invalid_argument);
}

}  // namespace
