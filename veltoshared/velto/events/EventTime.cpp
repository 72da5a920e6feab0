/*
 * Breaks an instant in microseconds since 1970 into calendar fields, and writes such fields as
 * syslog or RFC 3339 text. toCalendarTime works out the UTC fields arithmetically, then for local
 * time overwrites them from localtime_r and derives the zone offset. The append functions take the
 * finished fields and do no zone conversion, so the choice between UTC and local has to be made
 * before them.
 */
#include "velto/events/EventTime.h"

#include <charconv>
#include <ctime>

namespace Velto {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's civil-calendar
// algorithms): the UTC breakdown needs no call into the C runtime and no lock.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d)
{
    // Counts January and February as part of the previous year, which puts the leap day at the end
    // of the counted year. For 2024-03-05 the year stays 2024, era is 5, yoe 24, doy 4 and doe
    // 8770, so the result is 730485 + 8770 - 719468 = 19787.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civilFromDays(std::int64_t z, CalendarTime& t)
{
    z += 719468;
    // Undoes daysFromCivil in 400-year eras of 146097 days. Day 19787 becomes 739255, so era is 5,
    // doe 8770, yoe 24, doy 4 and mp 0, which is March 5, 2024.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    t.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    t.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    t.year = static_cast<std::int64_t>(yoe) + era * 400 + (t.month <= 2);
}

std::int64_t floorDiv(std::int64_t a, std::int64_t b)
{
    // C++ division rounds toward zero, so a negative quotient with a remainder is lowered by one:
    // -1 / 86400 gives 0, and this returns -1.
    const std::int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

CalendarTime utcFromSeconds(std::int64_t seconds)
{
    CalendarTime t;
    const std::int64_t days = floorDiv(seconds, 86400);
    // Floor division keeps this within 0..86399 before 1970 too: second -1 is day -1 with 86399
    // left, which is 23:59:59 on 1969-12-31.
    const std::int64_t rest = seconds - days * 86400;
    civilFromDays(days, t);
    t.hour = static_cast<int>(rest / 3600);
    t.minute = static_cast<int>(rest / 60 % 60);
    t.second = static_cast<int>(rest % 60);
    return t;
}

}  // namespace

CalendarTime toCalendarTime(EventTime time, bool utc)
{
    const std::int64_t micros = time.time_since_epoch().count();
    const std::int64_t seconds = floorDiv(micros, 1000000);
    // Lies in 0..999999 for the same reason: -1 microsecond is second -1 plus 999999.
    const int microsecond = static_cast<int>(micros - seconds * 1000000);
    CalendarTime t = utcFromSeconds(seconds);
    if (!utc) {
        const auto whole = static_cast<std::time_t>(seconds);
        std::tm local{};
        // The reentrant call fills a caller-owned struct, so threads do not share a result. If it
        // fails, the UTC fields set above remain.
        if (::localtime_r(&whole, &local)) {
            t.year = std::int64_t{local.tm_year} + 1900;
            t.month = local.tm_mon + 1;
            t.day = local.tm_mday;
            t.hour = local.tm_hour;
            t.minute = local.tm_min;
            t.second = local.tm_sec;
            // The offset is what the local fields say minus the instant: right for every zone and
            // daylight-saving rule without relying on a library extension field.
            const std::int64_t localSeconds =
                daysFromCivil(t.year, static_cast<unsigned>(t.month), static_cast<unsigned>(t.day)) * 86400 +
                t.hour * 3600 + t.minute * 60 + t.second;
            // With 15:07:09 on the local clock at 14:07:09 UTC this is 3600; zones west of UTC
            // give a negative number.
            t.offsetSeconds = static_cast<std::int32_t>(localSeconds - seconds);
        }
    }
    t.microsecond = microsecond;
    return t;
}

void appendTwoDigits(std::string& out, int value)
{
    // Keeps the last two digits only, with a leading zero: 7 gives "07".
    const char digits[2] = {static_cast<char>('0' + value / 10 % 10), static_cast<char>('0' + value % 10)};
    out.append(digits, 2);
}

void appendDecimal(std::string& out, std::int64_t value)
{
    // The longest 64-bit value takes 20 characters with its sign, so the conversion cannot run out
    // of room and its error code needs no check.
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

void appendSyslogTime(std::string& out, const CalendarTime& time)
{
    static const char months[12][5] = {"Jan ", "Feb ", "Mar ", "Apr ", "May ", "Jun ",
                                       "Jul ", "Aug ", "Sep ", "Oct ", "Nov ", "Dec "};
    // Each entry is three letters and a blank; the explicit length 4 copies the blank and leaves
    // out the terminating zero.
    out.append(months[(time.month - 1) % 12], 4);
    appendTwoDigits(out, time.day);
    out += ' ';
    appendTwoDigits(out, time.hour);
    out += ':';
    appendTwoDigits(out, time.minute);
    out += ':';
    appendTwoDigits(out, time.second);
}

void appendRfc3339(std::string& out, const CalendarTime& time, bool zulu)
{
    // RFC 3339 wants four year digits.
    if (time.year >= 0 && time.year < 1000) {
        out.append(time.year < 10 ? "000" : time.year < 100 ? "00" : "0");
    }
    appendDecimal(out, time.year);
    out += '-';
    appendTwoDigits(out, time.month);
    out += '-';
    appendTwoDigits(out, time.day);
    out += 'T';
    appendTwoDigits(out, time.hour);
    out += ':';
    appendTwoDigits(out, time.minute);
    out += ':';
    appendTwoDigits(out, time.second);
    if (time.microsecond != 0) {
        // Filled from the last digit backwards so leading zeros survive: 1500 microseconds gives
        // ".001500". A whole second gets no fraction at all.
        char fraction[7] = {'.'};
        int value = time.microsecond;
        for (int i = 6; i >= 1; --i) {
            fraction[i] = static_cast<char>('0' + value % 10);
            value /= 10;
        }
        out.append(fraction, 7);
    }
    // Without `zulu` a zero offset is written as "+00:00", so local time in a zone level with UTC
    // still shows a numeric offset.
    if (zulu && time.offsetSeconds == 0) {
        out += 'Z';
        return;
    }
    // The sign is taken off first, because dividing a negative offset would give negative digits:
    // -16200 becomes 16200, hence 4 hours and 270 % 60 = 30 minutes, written "-04:30".
    const std::int32_t offset = time.offsetSeconds < 0 ? -time.offsetSeconds : time.offsetSeconds;
    out += time.offsetSeconds < 0 ? '-' : '+';
    appendTwoDigits(out, offset / 3600);
    out += ':';
    appendTwoDigits(out, offset / 60 % 60);
}

std::string formatUTCTimestamp(EventTime time)
{
    std::string text;
    appendRfc3339(text, toCalendarTime(time, true), true);
    return text;
}

std::string formatLocalTimestamp(EventTime time)
{
    std::string text;
    appendRfc3339(text, toCalendarTime(time, false), false);
    return text;
}

}  // namespace Velto
