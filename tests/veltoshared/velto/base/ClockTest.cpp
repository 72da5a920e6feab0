// The agent's time source: the wall time as UTC, the cut to whole seconds, the local zone both ways,
// the system's readings, and copies that read the one source a test moves.
#include <chrono>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

#include "fakes/ManualClock.h"
#include "velto/base/Clock.h"

namespace {

using boost::posix_time::ptime;
using boost::posix_time::time_from_string;
using Velto::Clock;

// Each case goes through the static conversion and through a clock set to the same instant, so
// both must cut alike. One nanosecond before 1970 shows the direction: cutting towards zero would
// give 1970-01-01 00:00:00, while the expected result is the microsecond before it.
TEST(ClockTest, WallTimeReadsAsUtcToTheMicrosecond)
{
    struct Case {
        Clock::WallTime wall;
        std::string utc;
    };
    const std::vector<Case> cases = {
        {Clock::WallTime(), "1970-01-01 00:00:00"},
        {Clock::WallTime(std::chrono::seconds(1700000000) + std::chrono::microseconds(123456)),
         "2023-11-14 22:13:20.123456"},
        // Finer than a microsecond is cut, towards the past also before 1970.
        {Clock::WallTime(std::chrono::seconds(1700000000) + std::chrono::nanoseconds(999)), "2023-11-14 22:13:20"},
        {Clock::WallTime(-std::chrono::microseconds(1)), "1969-12-31 23:59:59.999999"},
        {Clock::WallTime(-std::chrono::nanoseconds(1)), "1969-12-31 23:59:59.999999"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.utc);
        EXPECT_EQ(Clock::toPtime(c.wall), time_from_string(c.utc));
        EXPECT_EQ(OrvaneTest::ManualClock(c.wall).clock().universalTime(), time_from_string(c.utc));
    }
}

// The fraction is cut, not rounded: 14:05:09.999999 stays at second 09. A default ptime is
// not-a-date-time and must come back as such, so callers may pass an unset time through.
TEST(ClockTest, WholeSecondsDropsOnlyTheFraction)
{
    EXPECT_EQ(Clock::wholeSeconds(time_from_string("2024-06-12 14:05:09.999999")),
              time_from_string("2024-06-12 14:05:09"));
    EXPECT_EQ(Clock::wholeSeconds(time_from_string("2024-06-12 14:05:09")), time_from_string("2024-06-12 14:05:09"));
    EXPECT_TRUE(Clock::wholeSeconds(ptime()).is_not_a_date_time());
}

// The expected local time cannot be written down because it depends on the machine's zone, so the
// test converts there and back. The two dates fall on either side of a daylight-saving change in
// zones that have one.
TEST(ClockTest, TheSystemZoneConvertsBothWays)
{
    const Clock clock;
    // Noon in winter and in summer: a time every zone has once.
    for (const char* utcText : {"2024-01-15 12:00:00", "2024-07-15 12:00:00"}) {
        SCOPED_TRACE(utcText);
        const ptime utc = time_from_string(utcText);
        const ptime local = clock.toLocal(utc);
        // toUniversal returns an optional; an empty one compares unequal to the expected time, so
        // a failed conversion fails the test here.
        EXPECT_EQ(clock.toUniversal(local), boost::optional<ptime>(utc));
        // The zone shift must carry the fraction along: 250 ms more in UTC is 250 ms more in local
        // time.
        EXPECT_EQ(clock.toLocal(utc + boost::posix_time::milliseconds(250)),
                  local + boost::posix_time::milliseconds(250));
    }
}

// Each reading is bracketed by direct readings of the standard clocks, so the order of these calls
// is the test itself. The wall bounds go through toPtime because universalTime() is cut to
// microseconds: an uncut bound taken just before could be some nanoseconds later than the result.
TEST(ClockTest, TheSystemClockReadsTheSystemClocks)
{
    const Clock clock = Clock::system();
    const auto wallBefore = std::chrono::system_clock::now();
    const auto steadyBefore = std::chrono::steady_clock::now();
    const ptime utc = clock.universalTime();
    const auto steady = clock.steady();
    const auto wallAfter = std::chrono::system_clock::now();
    const auto steadyAfter = std::chrono::steady_clock::now();
    EXPECT_LE(Clock::toPtime(wallBefore), utc);
    EXPECT_LE(utc, Clock::toPtime(wallAfter));
    EXPECT_LE(steadyBefore, steady);
    EXPECT_LE(steady, steadyAfter);
}

TEST(ClockTest, CopiesReadTheOneSourceTheTestMoves)
{
    OrvaneTest::ManualClock manual(time_from_string("2024-06-12 12:00:00"));
    // With two hours of offset, 12:01:30 UTC reads as 14:01:30 local, and toUniversal takes the
    // same two hours off again.
    manual.setZoneOffset(boost::posix_time::hours(2));
    const Clock clock = manual.clock();
    const Clock copy = clock;
    // A steady reading has no meaning of its own, so only differences from this start value are
    // compared.
    const auto steadyStart = copy.steady();

    // advance() moves wall and steady time together, and clock and copy, both made earlier, see
    // the move. A copy that had stored the time instead of sharing the source would still read
    // 12:00:00.
    manual.advance(std::chrono::seconds(90));
    EXPECT_EQ(copy.steady() - steadyStart, std::chrono::seconds(90));
    EXPECT_EQ(clock.universalTime(), time_from_string("2024-06-12 12:01:30"));
    EXPECT_EQ(copy.localTime(), time_from_string("2024-06-12 14:01:30"));
    EXPECT_EQ(copy.toUniversal(time_from_string("2024-06-12 14:01:30")),
              boost::optional<ptime>(time_from_string("2024-06-12 12:01:30")));

    // Setting the wall clock leaves steady time where it was.
    manual.setUtc(time_from_string("2024-06-13 00:00:00"));
    EXPECT_EQ(clock.universalTime(), time_from_string("2024-06-13 00:00:00"));
    EXPECT_EQ(copy.steady() - steadyStart, std::chrono::seconds(90));
}

}  // namespace
