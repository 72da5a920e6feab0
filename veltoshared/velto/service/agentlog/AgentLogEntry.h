#pragma once
// One agent log record as the service keeps it for the console's agent-log page and for the counted
// summaries, and the conversion of a record's time-stamp text to a point in time. Plain values.
#include <cstdint>
#include <string>

namespace Velto {

struct AgentLogEntry {
    std::string message;
    // "TRACE", "DEBUG", "INFO", "WARNING", "ERROR" or "FATAL".
    std::string severity;
    // Records with this message counted so far; 1 for a new entry.
    std::uint64_t count = 1;
    // The local time stamp as the log writes it ("2024-Jan-05 13:45:12.123456").
    std::string timeStamp;
    // The same moment in 100-nanosecond units since 1970-01-01 00:00 UTC.
    std::int64_t time = 0;
};

// A time-stamp text of the form above, read as local time, in 100-nanosecond units since 1970-01-01
// 00:00 UTC (the fraction counts as microseconds). Throws std::invalid_argument or std::out_of_range
// for a month name or a number that does not convert, as the standard conversions do.
std::int64_t parseLogTimeStamp(const std::string& timeStamp);

}  // namespace Velto
