// The heartbeat schedule: announcements of a new interval, "Mark" once per interval (strictly after
// it) followed by the counted-message summary, the hourly message while heartbeats are off, and the
// final tick of a stop.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "agentlog/AgentMessageRecorder.h"
#include "fakes/ManualClock.h"
#include "velto/base/Log.h"
#include "velto/service/agentlog/AgentMessageLog.h"
#include "velto/service/HeartBeatSchedule.h"

using ServiceTest::AgentMessage;
using ServiceTest::AgentMessageRecorder;
using Velto::HeartBeatSchedule;

namespace pt = boost::posix_time;

namespace {

const AgentMessage kMark{"Mark", "HeartBeat"};

struct Fixture {
    OrvaneTest::ManualClock time;
    AgentMessageRecorder sent;
    Velto::AgentMessageLog messages{sent.queue(), nullptr, time.clock()};
    HeartBeatSchedule schedule{sent.queue(), messages, time.clock()};

    // Ticks once a second, like the run loop, for that many seconds (the first tick one second on).
    void run(std::uint32_t minutes, int seconds)
    {
        for (int i = 0; i < seconds; ++i) {
            time.advance(pt::seconds(1));
            schedule.heartBeatTick(minutes, false);
        }
    }

    void count(const std::string& message)
    {
        Velto::log::AgentLogRecord r;
        r.severity = Velto::INFO;
        r.timeStamp = time.local();
        r.message = message;
        messages.onAgentLogRecord(r, message);
    }
};

TEST(HeartBeatScheduleTest, AnnouncementTexts)
{
    EXPECT_EQ(HeartBeatSchedule::announcement(0, 10),
              "Mark - Heartbeats have been enabled and will be sent every 10 minutes(s)");
    EXPECT_EQ(HeartBeatSchedule::announcement(600, 5),
              "Mark - Heartbeat interval changed and will now be sent every 5 minute(s)");
    EXPECT_EQ(HeartBeatSchedule::announcement(600, 0), "Heartbeats have been disabled");
}

TEST(HeartBeatScheduleTest, MarkEveryIntervalStrictlyAfterItFollowedByTheSummary)
{
    Fixture f;
    f.schedule.heartBeatTick(10, false);
    EXPECT_EQ(f.sent.take(), (std::vector<AgentMessage>{
                                 {"Mark - Heartbeats have been enabled and will be sent every 10 minutes(s)",
                                  "HeartBeat"},
                             }));
    EXPECT_EQ(f.schedule.heartbeatInterval(), 600u);

    f.count("connected");
    f.count("connected");
    // Due at exactly 600 seconds, but the comparison is strict: sent at the tick after.
    f.run(10, 600);
    EXPECT_TRUE(f.sent.take().empty());
    f.run(10, 1);
    EXPECT_EQ(f.sent.take(), (std::vector<AgentMessage>{kMark, {"connected (2 times)", "INFO"}}));

    // The next one interval after this one; a heartbeat with nothing counted sends only "Mark".
    f.run(10, 600);
    EXPECT_TRUE(f.sent.take().empty());
    f.run(10, 1);
    EXPECT_EQ(f.sent.take(), (std::vector<AgentMessage>{kMark}));
}

TEST(HeartBeatScheduleTest, ARestartKeepsTheScheduleAndANewIntervalStartsANewOne)
{
    Fixture f;
    f.schedule.heartBeatTick(10, false);
    f.run(10, 300);
    // A stop (final tick) and a start (tick from the set-up) with the same interval: no "Mark",
    // nothing announced, the schedule stays.
    f.schedule.heartBeatTick(10, true);
    f.schedule.heartBeatTick(10, false);
    f.run(10, 300);
    f.sent.take();
    f.run(10, 1);
    EXPECT_EQ(f.sent.take(), (std::vector<AgentMessage>{kMark}));

    // Restarted with 5 minutes: announced, and the next "Mark" five minutes after the announcement.
    f.run(10, 100);
    f.schedule.heartBeatTick(5, false);
    EXPECT_EQ(f.sent.take(), (std::vector<AgentMessage>{
                                 {"Mark - Heartbeat interval changed and will now be sent every 5 minute(s)",
                                  "HeartBeat"},
                             }));
    f.run(5, 300);
    EXPECT_TRUE(f.sent.take().empty());
    f.run(5, 1);
    EXPECT_EQ(f.sent.take(), (std::vector<AgentMessage>{kMark}));
}

TEST(HeartBeatScheduleTest, HeartbeatsOffForgetTheCountsAndSendAnHourlyInfoMark)
{
    Fixture f;
    f.schedule.heartBeatTick(10, false);
    f.schedule.heartBeatTick(0, false);
    EXPECT_EQ(f.sent.take(), (std::vector<AgentMessage>{
                                 {"Mark - Heartbeats have been enabled and will be sent every 10 minutes(s)",
                                  "HeartBeat"},
                                 {"Heartbeats have been disabled", "HeartBeat"},
                             }));
    EXPECT_EQ(f.schedule.heartbeatInterval(), 0u);

    f.count("connected");
    f.run(0, 1);
    EXPECT_EQ(f.messages.messageCountSize(), 0u);

    f.run(0, 3599);
    EXPECT_TRUE(f.sent.take().empty());
    f.run(0, 1);
    EXPECT_EQ(f.sent.take(), (std::vector<AgentMessage>{{"Mark", "INFO"}}));
    f.run(0, 3600);
    EXPECT_TRUE(f.sent.take().empty());

    // Heartbeats on again: the enabled announcement.
    f.schedule.heartBeatTick(3, false);
    EXPECT_EQ(f.sent.take(), (std::vector<AgentMessage>{
                                 {"Mark - Heartbeats have been enabled and will be sent every 3 minutes(s)",
                                  "HeartBeat"},
                             }));
}

TEST(HeartBeatScheduleTest, TheFinalTickSendsThePendingSummaryButNeverMark)
{
    struct Case {
        const char* name;
        std::uint32_t minutes;
        int secondsBefore;  // ticked before the final tick
        int silentMinutes;  // then passed without a tick
        std::vector<AgentMessage> expected;
    };
    const std::vector<Case> cases = {
        {"heartbeat not due", 10, 30, 0, {{"connected (1 times)", "INFO"}}},
        {"heartbeat due", 10, 0, 11, {{"connected (1 times)", "INFO"}}},
        {"heartbeats off", 0, 0, 0, {{"Mark", "INFO"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.schedule.heartBeatTick(c.minutes == 0 ? 1 : c.minutes, false);
        if (c.minutes == 0) {
            f.schedule.heartBeatTick(0, false);
        }
        f.run(c.minutes, c.secondsBefore);
        f.time.advance(pt::minutes(c.silentMinutes));
        f.sent.take();
        f.count("connected");
        f.schedule.heartBeatTick(c.minutes, true);
        EXPECT_EQ(f.sent.take(), c.expected);
        EXPECT_EQ(f.messages.messageCountSize(), c.minutes == 0 ? 1u : 0u);
    }
}

TEST(HeartBeatScheduleTest, RefusedMessagesStillAdvanceTheSchedule)
{
    Fixture f;
    f.sent.answer(false);
    f.schedule.heartBeatTick(1, false);
    f.run(1, 61);
    f.sent.take();
    f.run(1, 60);
    EXPECT_TRUE(f.sent.take().empty());
    f.run(1, 1);
    EXPECT_EQ(f.sent.take(), (std::vector<AgentMessage>{kMark}));
}

}  // namespace
