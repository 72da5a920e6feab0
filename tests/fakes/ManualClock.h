#pragma once
// The one clock of the tests: it moves only when a test moves it. It keeps the wall time (UTC) and a
// steady time that advance() moves along with it; setWall() sets the wall clock alone, as the system's
// wall clock can be set. Local time is that UTC converted by the machine's time-zone rules, as the
// system clocks relate, unless the test fixes the zone's offset from UTC. clock() hands the product a
// Velto::Clock that reads this one and stays valid after it is gone. Any thread may read or move it (a
// helper's own thread reads it).
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/optional.hpp>

#include "velto/base/Clock.h"

namespace OrvaneTest {

class ManualClock {
public:
    // 2026-03-02 09:00:00 UTC.
    ManualClock()
        : ManualClock(boost::posix_time::ptime(boost::gregorian::date(2026, boost::gregorian::Mar, 2),
                                               boost::posix_time::hours(9)))
    {
    }
    explicit ManualClock(const boost::posix_time::ptime& utc) : ManualClock(wallOf(utc)) {}
    explicit ManualClock(Velto::Clock::WallTime wall) : _state(std::make_shared<State>(wall)) {}
    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;

    Velto::Clock clock() const { return Velto::Clock(_state); }

    Velto::Clock::WallTime wall() const { return _state->wall(); }
    Velto::Clock::SteadyTime steady() const { return _state->steady(); }
    boost::posix_time::ptime utc() const { return Velto::Clock::toPtime(wall()); }
    boost::posix_time::ptime local() const { return _state->toLocal(utc()); }

    // Moves steady and wall time together.
    template <typename Rep, typename Period>
    void advance(std::chrono::duration<Rep, Period> step)
    {
        std::lock_guard<std::mutex> lock(_state->mutex);
        const auto exact = std::chrono::duration_cast<Velto::Clock::WallTime::duration>(step);
        _state->wallTime += exact;
        _state->steadyTime += std::chrono::duration_cast<Velto::Clock::SteadyTime::duration>(step);
    }
    void advance(const boost::posix_time::time_duration& step)
    {
        advance(std::chrono::microseconds(step.total_microseconds()));
    }
    // Sets the wall clock; steady time stays where it is.
    void setWall(Velto::Clock::WallTime wall)
    {
        std::lock_guard<std::mutex> lock(_state->mutex);
        _state->wallTime = wall;
    }
    void setUtc(const boost::posix_time::ptime& utc) { setWall(wallOf(utc)); }
    // Fixes the local zone at this offset from UTC (east positive) instead of the machine's rules.
    void setZoneOffset(const boost::posix_time::time_duration& offset)
    {
        std::lock_guard<std::mutex> lock(_state->mutex);
        _state->offset = offset;
    }
    // How often the wall clock was read.
    std::size_t wallReadings() const
    {
        std::lock_guard<std::mutex> lock(_state->mutex);
        return _state->wallReadings;
    }

    static Velto::Clock::WallTime wallOf(const boost::posix_time::ptime& utc)
    {
        const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
        return Velto::Clock::WallTime(std::chrono::duration_cast<Velto::Clock::WallTime::duration>(
            std::chrono::microseconds((utc - epoch).total_microseconds())));
    }

private:
    struct State : Velto::Clock::Source {
        explicit State(Velto::Clock::WallTime wall) : wallTime(wall) {}

        Velto::Clock::SteadyTime steady() const override
        {
            std::lock_guard<std::mutex> lock(mutex);
            return steadyTime;
        }
        Velto::Clock::WallTime wall() const override
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++wallReadings;
            return wallTime;
        }
        boost::posix_time::ptime toLocal(const boost::posix_time::ptime& utc) const override
        {
            if (const auto fixed = zoneOffset()) {
                return utc + *fixed;
            }
            return Velto::Clock().toLocal(utc);
        }
        boost::optional<boost::posix_time::ptime> toUniversal(const boost::posix_time::ptime& local) const override
        {
            if (const auto fixed = zoneOffset()) {
                return local - *fixed;
            }
            return Velto::Clock().toUniversal(local);
        }
        boost::optional<boost::posix_time::time_duration> zoneOffset() const
        {
            std::lock_guard<std::mutex> lock(mutex);
            return offset;
        }

        mutable std::mutex mutex;
        Velto::Clock::WallTime wallTime;
        // An arbitrary start: only differences of steady time mean anything.
        Velto::Clock::SteadyTime steadyTime{std::chrono::hours(1)};
        boost::optional<boost::posix_time::time_duration> offset;
        mutable std::size_t wallReadings = 0;
    };

    std::shared_ptr<State> _state;
};

}  // namespace OrvaneTest
