/*
 * Converts a time-stamp text by cutting fields off its front, left to right, and letting mktime
 * apply the local time zone. Each cut shortens the text it is given, so the calls must follow the
 * order of the fields.
 */
#include "velto/service/agentlog/AgentLogEntry.h"

#include <ctime>
#include <stdexcept>

namespace Velto {

namespace {

// Zero-based, as tm_mon expects: "Jan" gives 0 and "Dec" gives 11.
int monthNumber(const std::string& name)
{
    static const char* const names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (int month = 0; month < 12; ++month) {
        if (name == names[month]) {
            return month;
        }
    }
    throw std::invalid_argument("parseLogTimeStamp: unknown month name");
}

// The text up to the separator (or the end), and the rest after it.
std::string cut(std::string& text, char separator)
{
    const auto at = text.find(separator);
    std::string head = text.substr(0, at);
    text = at == std::string::npos ? std::string() : text.substr(at + 1);
    return head;
}

}  // namespace

std::int64_t parseLogTimeStamp(const std::string& timeStamp)
{
    std::string rest = timeStamp;
    std::string date = cut(rest, ' ');
    std::string time = rest;

    const int year = std::stoi(cut(date, '-'));
    const int month = monthNumber(cut(date, '-'));
    const int day = std::stoi(date);

    const int hours = std::stoi(cut(time, ':'));
    const int minutes = std::stoi(cut(time, ':'));
    // Looked up before the next cut removes the point. Without a fraction the rest is empty, and
    // stoll would throw on it.
    const bool hasFraction = time.find('.') != std::string::npos;
    const int seconds = std::stoi(cut(time, '.'));
    const std::int64_t fraction = hasFraction ? std::stoll(time) : 0;

    std::tm calendar{};
    calendar.tm_year = year - 1900;
    calendar.tm_mon = month;
    calendar.tm_mday = day;
    calendar.tm_hour = hours;
    calendar.tm_min = minutes;
    calendar.tm_sec = seconds;
    // A negative value lets mktime determine whether daylight saving time applies.
    calendar.tm_isdst = -1;
    const std::time_t since1970 = std::mktime(&calendar);
    // Fraction digits count as whole microseconds: ".123456" adds 1234560 units, ".5" only 50.
    return static_cast<std::int64_t>(since1970) * 10000000 + fraction * 10;
}

}  // namespace Velto
