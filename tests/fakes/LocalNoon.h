#pragma once
// Noon of a local calendar day: a time that stays on its day in every time zone the tests run in.
#include <chrono>
#include <ctime>

namespace OrvaneTest {

inline std::chrono::system_clock::time_point localNoon(int year, int month, int day)
{
    std::tm parts{};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = 12;
    parts.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&parts));
}

}  // namespace OrvaneTest
