/*
 * Converts between UTC, local time and the standard library's wall time. Zone conversions go to
 * the injected source when there is one, otherwise through the C library's calendar functions,
 * which work in whole seconds.
 */
#include "velto/base/Clock.h"

#include <ctime>
#include <stdexcept>

#include <boost/date_time/posix_time/posix_time.hpp>

namespace Velto {

boost::posix_time::ptime Clock::toLocal(const boost::posix_time::ptime& utc) const
{
    if (_source) {
        return _source->toLocal(utc);
    }
    std::tm parts = boost::posix_time::to_tm(utc);
    const std::time_t seconds = timegm(&parts);
    std::tm local{};
    if (seconds == static_cast<std::time_t>(-1) || localtime_r(&seconds, &local) == nullptr) {
        throw std::runtime_error("could not convert calendar time to local time");
    }
    // The tm form has no fraction, so the one from the input is added back.
    return boost::posix_time::ptime_from_tm(local) +
           boost::posix_time::time_duration(0, 0, 0, utc.time_of_day().fractional_seconds());
}

boost::optional<boost::posix_time::ptime> Clock::toUniversal(const boost::posix_time::ptime& local) const
{
    if (_source) {
        return _source->toUniversal(local);
    }
    std::tm parts = boost::posix_time::to_tm(local);
    // The zone decides whether summer time applies at that hour.
    parts.tm_isdst = -1;
    const std::time_t seconds = std::mktime(&parts);
    if (seconds == static_cast<std::time_t>(-1)) {
        return boost::none;
    }
    return boost::posix_time::from_time_t(seconds);
}

boost::posix_time::ptime Clock::toPtime(WallTime time)
{
    static const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
    // Floor rounds towards the past on both sides of 1970: -1500 ns becomes -2 µs, where a plain
    // cast would give -1.
    const auto micros = std::chrono::floor<std::chrono::microseconds>(time.time_since_epoch()).count();
    return epoch + boost::posix_time::microseconds(micros);
}

boost::posix_time::ptime Clock::wholeSeconds(const boost::posix_time::ptime& time)
{
    // Not-a-date and the infinities have no seconds to count, so they pass through unchanged.
    if (time.is_special()) {
        return time;
    }
    // Rebuilt from the day's second count: 12:30:45.75 gives 45045 seconds, which is 12:30:45.
    return boost::posix_time::ptime(time.date(), boost::posix_time::seconds(time.time_of_day().total_seconds()));
}

}  // namespace Velto
