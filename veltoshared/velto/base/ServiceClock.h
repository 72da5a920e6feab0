#pragma once
// The two clocks the agent service reads: local time (error-suppression window, debug-log times,
// settings-check and notice times) and UTC (heartbeat schedule, the age of kept log records). Passed
// by value into the classes that keep time, so tests drive time themselves; the default reads the
// system clocks.
#include <functional>

#include <boost/date_time/posix_time/ptime.hpp>

namespace Velto {

struct ServiceClock {
    using Now = std::function<boost::posix_time::ptime()>;

    // The system's local and UTC clocks, microsecond resolution.
    static ServiceClock system();

    Now localTime;
    Now universalTime;
};

}  // namespace Velto
