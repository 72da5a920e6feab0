#pragma once
// The agent's one time source. Steady time measures intervals and deadlines (save and flush intervals,
// the wait of files that left); wall time dates what is kept or shown (UTC: heartbeats, sessions,
// the lock-out's end, file dates; local time by the machine's zone: the agent log, the debug log,
// the settings check). Passed by value into every class that keeps time, with the system's clocks as
// the default, so that tests drive time themselves (tests/fakes/ManualClock.h).
//
// A copy shares its source: copying costs a reference count, and the default one holds no source at
// all and reads the system's clocks directly. Any thread may read a clock.
//
// The per-event stamp reads systemWall() itself: no test replaces it, and the hot path keeps a plain
// call.
#include <chrono>
#include <memory>

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/optional.hpp>

namespace Velto {

class Clock {
public:
    using SteadyTime = std::chrono::steady_clock::time_point;
    using WallTime = std::chrono::system_clock::time_point;

    // What a clock reads when it is not the system's.
    class Source {
    public:
        virtual ~Source() = default;
        virtual SteadyTime steady() const = 0;
        virtual WallTime wall() const = 0;
        // As Clock::toLocal and Clock::toUniversal.
        virtual boost::posix_time::ptime toLocal(const boost::posix_time::ptime& utc) const = 0;
        virtual boost::optional<boost::posix_time::ptime> toUniversal(const boost::posix_time::ptime& local) const = 0;
    };

    // The system's clocks and zone.
    Clock() = default;
    static Clock system() { return Clock(); }
    explicit Clock(std::shared_ptr<const Source> source) : _source(std::move(source)) {}

    SteadyTime steady() const { return _source ? _source->steady() : systemSteady(); }
    WallTime wall() const { return _source ? _source->wall() : systemWall(); }
    // The wall time in UTC, microsecond resolution.
    boost::posix_time::ptime universalTime() const { return toPtime(wall()); }
    // The wall time in the local zone, microsecond resolution.
    boost::posix_time::ptime localTime() const { return toLocal(universalTime()); }

    // UTC to the local zone (the fraction of a second kept); throws std::runtime_error "could not
    // convert calendar time to local time" when the zone has no answer.
    boost::posix_time::ptime toLocal(const boost::posix_time::ptime& utc) const;
    // A local time (whole seconds) to UTC; none when the zone has no such time or it cannot be
    // converted.
    boost::optional<boost::posix_time::ptime> toUniversal(const boost::posix_time::ptime& local) const;

    // The system's own readings.
    static SteadyTime systemSteady() { return std::chrono::steady_clock::now(); }
    static WallTime systemWall() { return std::chrono::system_clock::now(); }

    // A wall time as UTC, microsecond resolution.
    static boost::posix_time::ptime toPtime(WallTime time);
    // The time without its fraction of a second.
    static boost::posix_time::ptime wholeSeconds(const boost::posix_time::ptime& time);

private:
    std::shared_ptr<const Source> _source;
};

}  // namespace Velto
