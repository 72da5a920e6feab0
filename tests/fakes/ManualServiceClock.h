#pragma once
// A clock for the agent service's helpers that moves only when a test moves it. It keeps UTC; its
// local time is that UTC converted by the machine's time-zone rules, as the system clocks relate.
// Any thread may read it (a helper's own thread does).
#include <mutex>

#include <boost/date_time/c_local_time_adjustor.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "velto/base/ServiceClock.h"

namespace OrvaneTest {

class ManualServiceClock {
public:
    ManualServiceClock()
        : _utc(boost::gregorian::date(2026, boost::gregorian::Mar, 2), boost::posix_time::hours(9))
    {
    }

    Velto::ServiceClock clock()
    {
        return Velto::ServiceClock{[this] { return local(); }, [this] { return utc(); }};
    }

    boost::posix_time::ptime utc() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _utc;
    }
    boost::posix_time::ptime local() const
    {
        return boost::date_time::c_local_adjustor<boost::posix_time::ptime>::utc_to_local(utc());
    }
    void advance(const boost::posix_time::time_duration& step)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _utc += step;
    }

private:
    mutable std::mutex _mutex;
    boost::posix_time::ptime _utc;
};

}  // namespace OrvaneTest
