/*
 * Drives DestinationStatistics with a clock moved by hand, then tests the token bucket, both
 * through a destination's timer tick and directly. addSample adds to the totals at once, but the
 * smoothed rates and the 300-second history buckets move on only when a later call finds that
 * enough time has passed. The tests therefore advance the clock and call addSample(0), which
 * triggers that update without counting as an event.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include <boost/asio/io_context.hpp>

#include "fakes/ManualClock.h"
#include "velto/destinations/Destination.h"
#include "velto/destinations/DestinationStatistics.h"

namespace {

using OrvaneTest::ManualClock;
using Velto::DestinationStatistics;
using namespace std::chrono_literals;

// 2023-11-14 22:13:20 UTC.
const Velto::Clock::WallTime kStart{std::chrono::seconds(1700000000)};

TEST(DestinationStatisticsTest, NewObjectReportsZeroAndOneEmptyBucket)
{
    ManualClock time{kStart};
    DestinationStatistics stats(time.clock());
    EXPECT_EQ(stats.totalBytes(), 0.0);
    EXPECT_EQ(stats.totalEvents(), 0u);
    EXPECT_EQ(stats.byteRate(), 0.0);
    EXPECT_EQ(stats.eventRate(), 0u);
    EXPECT_EQ(stats.averageBytes(), 0.0);
    EXPECT_EQ(stats.dailyAverageBytes(), 0.0);
    // The history is the closed entries followed by the open bucket, so a new object already gives
    // two values: the initial 0 and the empty open bucket.
    EXPECT_EQ(stats.dailyByteHistory(), (std::vector<double>{0.0, 0.0}));
    EXPECT_EQ(stats.historyStartTime(), stats.startTime());
    EXPECT_EQ(stats.interval(), 300u);
}

TEST(DestinationStatisticsTest, SendWithinOneSecondIsFoldedInByTheNextTick)
{
    ManualClock time{kStart};
    DestinationStatistics stats(time.clock());
    time.advance(500ms);
    stats.addSample(400);
    EXPECT_EQ(stats.byteRate(), 0.0);
    EXPECT_EQ(stats.totalBytes(), 400.0);
    EXPECT_EQ(stats.totalEvents(), 1u);
    time.advance(500ms);
    stats.addSample(0);
    // The rate moves a twentieth of the way from 0 towards 400 bytes per second: 400 / 20 = 20.
    EXPECT_DOUBLE_EQ(stats.byteRate(), 20.0);
    EXPECT_EQ(stats.totalEvents(), 1u);
}

TEST(DestinationStatisticsTest, SteadyByteRateConvergesByOneTwentiethPerSecond)
{
    ManualClock time{kStart};
    DestinationStatistics stats(time.clock());
    // Each second closes a twentieth of the gap to 1000: 0 + 1000 / 20 = 50, then 50 + 950 / 20 =
    // 97.5, then 97.5 + 902.5 / 20 = 142.625.
    const double expected[] = {50.0, 97.5, 142.625};
    for (double value : expected) {
        stats.addSample(1000);
        time.advance(1s);
        stats.addSample(0);
        EXPECT_DOUBLE_EQ(stats.byteRate(), value);
    }
    for (int i = 0; i < 400; ++i) {
        stats.addSample(1000);
        time.advance(1s);
        stats.addSample(0);
    }
    EXPECT_NEAR(stats.byteRate(), 1000.0, 0.01);
}

TEST(DestinationStatisticsTest, EventRateMovesInWholeNumbers)
{
    struct Case {
        int perSecond;
        std::vector<std::uint32_t> first;
        std::uint32_t settled;
    };
    // The fraction is dropped at each step: at 5, a twentieth of the missing 95 is 4.75, so the
    // rate goes to 9. Once less than 20 is missing the step is 0, which is why 100 events per
    // second settle at 81 and 10 per second never leave 0.
    const Case cases[] = {
        {10, {0, 0, 0}, 0},
        {100, {5, 9, 13, 17, 21, 24}, 81},
    };
    for (const auto& c : cases) {
        ManualClock time{kStart};
        DestinationStatistics stats(time.clock());
        std::vector<std::uint32_t> seen;
        for (int second = 0; second < 300; ++second) {
            for (int i = 0; i < c.perSecond; ++i) {
                stats.addSample(10);
            }
            time.advance(1s);
            stats.addSample(0);
            if (seen.size() < c.first.size()) {
                seen.push_back(stats.eventRate());
            }
        }
        EXPECT_EQ(seen, c.first) << c.perSecond;
        EXPECT_EQ(stats.eventRate(), c.settled) << c.perSecond;
    }
}

TEST(DestinationStatisticsTest, GapOfSixSecondsDropsRatesAndCarriesPendingCounts)
{
    ManualClock time{kStart};
    DestinationStatistics stats(time.clock());
    stats.addSample(1000);
    time.advance(1s);
    stats.addSample(0);
    ASSERT_DOUBLE_EQ(stats.byteRate(), 50.0);
    stats.addSample(600);
    time.advance(6s);
    stats.addSample(0);
    // After the six-second gap the old rate of 50 is discarded, not decayed, and the 600 bytes are
    // not yet counted in.
    EXPECT_EQ(stats.byteRate(), 0.0);
    EXPECT_EQ(stats.eventRate(), 0u);
    // The 600 bytes still pending are folded in at the next update.
    time.advance(1s);
    stats.addSample(0);
    // Starting again from 0, the carried bytes give 600 / 20 = 30; had they been lost, the rate
    // would still be 0.
    EXPECT_DOUBLE_EQ(stats.byteRate(), 30.0);
}

TEST(DestinationStatisticsTest, LaggingBucketsCloseOnePerCall)
{
    ManualClock time{kStart};
    DestinationStatistics stats(time.clock());
    stats.addSample(100);
    // 901 s puts the clock past three bucket ends, at 300, 600 and 900 s, so three calls are
    // needed to catch up.
    time.advance(3 * 300s + 1s);
    stats.addSample(50);
    // The due bucket is closed before the new sample is added, so the 50 lands in the next bucket
    // instead of making the first one 150.
    EXPECT_EQ(stats.dailyByteHistory(), (std::vector<double>{0.0, 100.0, 50.0}));
    stats.addSample(0);
    EXPECT_EQ(stats.dailyByteHistory(), (std::vector<double>{0.0, 100.0, 50.0, 0.0}));
    stats.addSample(0);
    EXPECT_EQ(stats.dailyByteHistory(), (std::vector<double>{0.0, 100.0, 50.0, 0.0, 0.0}));
    // Caught up: bucketEnd is past now again.
    stats.addSample(0);
    EXPECT_EQ(stats.dailyByteHistory().size(), 5u);
    EXPECT_DOUBLE_EQ(stats.dailyBytes(), 150.0);
    EXPECT_EQ(stats.dailyEvents(), 2u);
    // The addSample(0) calls are not events, so the average is 150 bytes over 2 events.
    EXPECT_DOUBLE_EQ(stats.dailyAverageBytes(), 75.0);
    EXPECT_DOUBLE_EQ(stats.averageBytes(), 75.0);
}

TEST(DestinationStatisticsTest, FullHistoryDropsOldestAndMovesItsStart)
{
    ManualClock time{kStart};
    DestinationStatistics stats(time.clock());
    const auto start = stats.startTime();
    stats.addSample(7);
    for (int bucket = 1; bucket <= 287; ++bucket) {
        time.advance(300s);
        // The extra microsecond takes the clock past the bucket end, so each pass closes exactly
        // one bucket; 287 of them add up to far less than another bucket.
        time.advance(1us);
        stats.addSample(static_cast<std::uint32_t>(bucket));
    }
    // The open bucket is excluded: 288 ring entries, the initial 0 first.
    auto history = stats.dailyByteHistory();
    // The closed entries are the initial 0, the 7 and the values 1 to 286, 288 in all; the open
    // bucket holding 287 makes 289.
    ASSERT_EQ(history.size(), 289u);
    EXPECT_EQ(history[0], 0.0);
    EXPECT_EQ(history[1], 7.0);
    EXPECT_EQ(stats.historyStartTime(), start);
    time.advance(300s);
    stats.addSample(1000);
    history = stats.dailyByteHistory();
    ASSERT_EQ(history.size(), 289u);
    EXPECT_EQ(history.front(), 7.0);
    EXPECT_EQ(history.back(), 1000.0);
    // Closing one more bucket pushes out the initial 0, so the start moves on by that one entry's
    // 300 s.
    EXPECT_EQ(stats.historyStartTime(), start + 300s);
}

// A destination with nothing to send to, for the token bucket.
class IdleDestination : public Velto::Destination {
public:
    IdleDestination(boost::asio::io_context& io, Velto::DestinationTimings timings) : Destination(io, timings) {}
    bool isAvailable() const override { return true; }
    std::string statusString() const override { return "idle"; }
    std::string name() const override { return "idle"; }
    std::string statusHtml() const override { return "idle"; }
    void send(const std::string&, Completion) override {}
};

TEST(TokenBucketTest, TakeTokenReportsChangesAndTickRefills)
{
    boost::asio::io_context io;
    Velto::DestinationTimings timings;
    timings.tick = 1ms;
    auto destination = Velto::Destination::create<IdleDestination>(io, timings);
    destination->setRateLimit(3);
    // Starts as true so that the first EXPECT_FALSE proves takeToken writes the flag even when
    // nothing changed.
    bool changed = true;
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(destination->takeToken(changed));
        EXPECT_FALSE(changed);
    }
    EXPECT_FALSE(destination->takeToken(changed));
    // The flag marks only the switch between granted and refused: the first refusal sets it, the
    // second does not, and the first token after the refill sets it again.
    EXPECT_TRUE(changed);
    EXPECT_FALSE(destination->takeToken(changed));
    EXPECT_FALSE(changed);
    io.run_one();  // the tick
    EXPECT_TRUE(destination->takeToken(changed));
    EXPECT_TRUE(changed);
    // run returns only when no work is left, so the destination is closed before the context is
    // drained.
    destination->close();
    io.run();
}

TEST(TokenBucketTest, LoweringTheLimitCapsRemainingTokens)
{
    Velto::TokenBucket bucket;
    bucket.setLimit(5);
    bucket.refill();
    bucket.setLimit(2);
    EXPECT_EQ(bucket.remaining, 2u);
    // Raising the limit hands out no tokens by itself: the 2 left stay until refill brings them to
    // 10.
    bucket.setLimit(10);
    EXPECT_EQ(bucket.remaining, 2u);
    bucket.refill();
    EXPECT_EQ(bucket.remaining, 10u);
}

}  // namespace
