// Time texts and the JSON writer the renderings are built from.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "EventTestSupport.h"
#include "velto/events/EventTime.h"
#include "velto/events/JsonTree.h"

using namespace OrvaneTest;

namespace {

// Builds a time from microseconds since the epoch, so a case can set the fraction exactly:
// 1709647629000001 is 14:07:09 UTC on 5 March 2024 plus one microsecond.
Velto::EventTime at(long long micros)
{
    return Velto::EventTime(std::chrono::microseconds(micros));
}

TEST(EventTime, Rfc3339TextsUnderEachZone)
{
    struct Case {
        const char* zone;
        Velto::EventTime time;
        const char* utc;
        const char* local;
    };
    // Each local text is the UTC text moved by the zone's offset, and the date moves with it:
    // 03:07:09 on 5 March less 5:30 is 21:37:09 on 4 March. The fraction has two forms only, left
    // out when it is zero and six digits otherwise, so a quarter second reads .250000.
    const Case cases[] = {
        {zoneMinus0530, marchFifthQuarterPast(), "2024-03-05T14:07:09.250000Z", "2024-03-05T08:37:09.250000-05:30"},
        {zoneMinus0530, marchFifthEarly(), "2024-03-05T03:07:09Z", "2024-03-04T21:37:09-05:30"},
        {zoneUtc, marchFifthQuarterPast(), "2024-03-05T14:07:09.250000Z", "2024-03-05T14:07:09.250000+00:00"},
        {zoneUtc, marchFifthEarly(), "2024-03-05T03:07:09Z", "2024-03-05T03:07:09+00:00"},
        {zonePlus0100, marchFifthQuarterPast(), "2024-03-05T14:07:09.250000Z", "2024-03-05T15:07:09.250000+01:00"},
        // One microsecond and the last one of a second keep all six digits.
        {zoneUtc, at(1709647629000001LL), "2024-03-05T14:07:09.000001Z", "2024-03-05T14:07:09.000001+00:00"},
        {zoneUtc, at(1709647629999999LL), "2024-03-05T14:07:09.999999Z", "2024-03-05T14:07:09.999999+00:00"},
        // Leap day, year end, the epoch.
        {zoneUtc, at(1709164800000000LL), "2024-02-29T00:00:00Z", "2024-02-29T00:00:00+00:00"},
        {zoneMinus0530, at(1704067199500000LL), "2023-12-31T23:59:59.500000Z", "2023-12-31T18:29:59.500000-05:30"},
        {zoneMinus0530, at(0), "1970-01-01T00:00:00Z", "1969-12-31T18:30:00-05:30"},
    };
    for (const auto& c : cases) {
        // The formatters take no zone argument, so the zone has to be in place before either is
        // called.
        TimeZone zone(c.zone);
        EXPECT_EQ(Velto::formatUTCTimestamp(c.time), c.utc) << c.zone;
        EXPECT_EQ(Velto::formatLocalTimestamp(c.time), c.local) << c.zone;
    }
}

TEST(EventTime, DateAndSyslogTextsAreZeroPaddedInTheEventsZone)
{
    struct Case {
        const char* zone;
        bool useUTC;
        Velto::EventTime time;
        const char* formatTime;
        const char* syslogTime;
        const char* rfc5424;
    };
    // The zone matters only when useUTC is false: under the minus 5:30 zone the same instant gives
    // 03:07:09 on 5 March with the flag set and 21:37:09 on 4 March without it. The last two rows
    // are one second apart and change day, month and year together.
    const Case cases[] = {
        {zoneUtc, true, marchFifthQuarterPast(), "2024-03-05 14:07:09", "Mar 05 14:07:09", "2024-03-05T14:07:09.250000Z"},
        {zoneMinus0530, true, marchFifthEarly(), "2024-03-05 03:07:09", "Mar 05 03:07:09", "2024-03-05T03:07:09Z"},
        {zoneMinus0530, false, marchFifthEarly(), "2024-03-04 21:37:09", "Mar 04 21:37:09", "2024-03-04T21:37:09-05:30"},
        {zoneUtc, false, marchFifthEarly(), "2024-03-05 03:07:09", "Mar 05 03:07:09", "2024-03-05T03:07:09+00:00"},
        {zoneUtc, true, at(1704067199000000LL), "2023-12-31 23:59:59", "Dec 31 23:59:59", "2023-12-31T23:59:59Z"},
        {zoneUtc, true, at(1704067200000000LL), "2024-01-01 00:00:00", "Jan 01 00:00:00", "2024-01-01T00:00:00Z"},
    };
    for (const auto& c : cases) {
        TimeZone zone(c.zone);
        TestLogEvent event("h", "t", {});
        event.setTimestamp(c.time);
        event.setUseUTC(c.useUTC);
        EXPECT_EQ(event.formatTime(" "), c.formatTime);
        EXPECT_EQ(event.syslogTime(), c.syslogTime);
        EXPECT_EQ(event.timestamp5424(), c.rfc5424);
    }
}

TEST(EventTime, MonthNamesInOrder)
{
    const char* names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (int month = 1; month <= 12; ++month) {
        // Only month and day are set, so the expected 00:00:00 also relies on a new CalendarTime
        // having its hour, minute and second at zero. Months count from 1 while the array counts
        // from 0, hence the month - 1 below.
        Velto::CalendarTime t;
        t.month = month;
        t.day = 9;
        std::string text;
        // The function appends to its argument, so each month needs a fresh string.
        Velto::appendSyslogTime(text, t);
        EXPECT_EQ(text, std::string(names[month - 1]) + " 09 00:00:00");
    }
}

TEST(EventTime, SetTimeNowTakesTheCurrentTime)
{
    TestLogEvent event("h", "t", {});
    // Starting from the epoch makes the lower bound below fail if setTimeNow leaves the timestamp
    // alone.
    event.setTimestamp(at(0));
    const auto before = std::chrono::system_clock::now();
    event.setTimeNow();
    const auto after = std::chrono::system_clock::now();
    // The system clock may tick finer than a microsecond. With before at 1.9 and a stamp cut to 1,
    // an uncut comparison would fail although the order is right. The upper bound needs no cast,
    // because cutting only lowers the stamp.
    EXPECT_GE(event.timestamp(), std::chrono::time_point_cast<std::chrono::microseconds>(before));
    EXPECT_LE(event.timestamp(), after);
}

// The JSON text must be what Boost.PropertyTree's writer gives for the same members, minus its line end.
TEST(JsonTree, WritesWhatThePropertyTreeWriterWrites)
{
    // The value with a NUL gives its length of 5, since a string built from the bare literal would
    // end at the NUL.
    const std::string values[] = {
        "plain", "", "quote\" back\\slash /slash", "tab\tcr\rlf\nbs\bff\f", std::string("nul\0x", 5),
        "\x01\x1f\x7f", "utf8 \xC3\xA9\xE2\x82\xAC", "}}}", "{\"a\":1}",
    };
    for (const auto& value : values) {
        Velto::JsonTree tree;
        boost::property_tree::ptree reference;
        for (const char* path : {"Event.System.Computer", "Event.System.TimeCreated.SystemTime", "Event.Data.Message",
                                 "Event.Data.Other"}) {
            tree.put(path, value);
            reference.put(path, value);
        }
        std::ostringstream expected;
        // The false turns pretty printing off, so the reference is a single line like the tree's
        // own text.
        boost::property_tree::write_json(expected, reference, false);
        std::string text;
        tree.write(text);
        EXPECT_EQ(text + "\n", expected.str());
    }
}

TEST(JsonTree, PutReplacesAValueInPlaceAndAppendsNewMembers)
{
    Velto::JsonTree tree;
    tree.put("Event.System.Computer", "a");
    tree.put("Event.Data.Message", "m");
    tree.put("Event.System.TimeCreated.SystemTime", "t");
    // The second put for Computer changes the value where it stands, ahead of TimeCreated.
    // TimeCreated itself was put after Data existed, yet it is written inside System, because
    // members are grouped under their parent and parents keep the order of their first use.
    tree.put("Event.System.Computer", "b");
    std::string text;
    tree.write(text);
    EXPECT_EQ(text, "{\"Event\":{\"System\":{\"Computer\":\"b\",\"TimeCreated\":{\"SystemTime\":\"t\"}},"
                    "\"Data\":{\"Message\":\"m\"}}}");
    std::string empty;
    Velto::JsonTree().write(empty);
    EXPECT_EQ(empty, "{}");
}

}  // namespace
