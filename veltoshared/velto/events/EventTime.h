#pragma once
// The time texts of the event renderings: an event time broken down into calendar fields (UTC or the
// machine's local time under TZ), and the digit writers that turn those fields into the syslog, RFC
// 3339 and day/month/year texts.
//
// The writers append to a caller's buffer and format every digit themselves: rendering runs once per
// event and output, and a stream or a locale-aware formatter per call would cost more than the rest of
// the line. Reentrant; any thread.
#include <chrono>
#include <cstdint>
#include <string>

namespace Velto {

// The time of an event: UTC, microsecond resolution.
using EventTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

// One instant broken down into calendar fields.
struct CalendarTime {
    std::int64_t year = 1970;
    int month = 1;               // 1..12
    int day = 1;                 // 1..31
    int hour = 0;
    int minute = 0;
    int second = 0;
    int microsecond = 0;         // 0..999999
    std::int32_t offsetSeconds = 0;  // local time minus UTC; 0 in UTC
};

// The instant in UTC (utc true) or in the machine's local time, as the C runtime sees the time zone
// (TZ included, after tzset). Local time falls back to UTC when the runtime cannot convert the instant.
CalendarTime toCalendarTime(EventTime time, bool utc);

// Appends `value` as two decimal digits with a leading zero (0..99).
void appendTwoDigits(std::string& out, int value);

// Appends a signed decimal number without padding.
void appendDecimal(std::string& out, std::int64_t value);

// Appends "Mar 05 14:07:09": month name, zero-padded day, time.
void appendSyslogTime(std::string& out, const CalendarTime& time);

// Appends the RFC 3339 text: 2024-03-05T14:07:09, ".250000" when the microseconds are not zero, then
// "Z" when the offset is zero and `zulu` is set, else the offset as "+01:00" / "-05:30".
void appendRfc3339(std::string& out, const CalendarTime& time, bool zulu);

// 2024-03-05T14:07:09.250000Z (the microseconds only when not zero).
std::string formatUTCTimestamp(EventTime time);
// The local time with its offset: 2024-03-05T08:37:09.250000-05:30; "+00:00" in UTC itself.
std::string formatLocalTimestamp(EventTime time);

}  // namespace Velto
