#pragma once
// Traffic statistics of one destination: totals since start, smoothed byte and event rates, and a
// 24-hour history in 5-minute buckets.
//
// Owned by value by its destination. The destination manager's thread records samples (after every
// successful send and on the destination's one-second tick); the web console's threads and the
// manager's debug line read it. Every operation takes the object's mutex, so a reader always sees a
// consistent set of numbers. The clock is passed in so that tests drive time themselves.
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "velto/base/Clock.h"

namespace Velto {

class DestinationStatistics {
public:
    using Time = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

    // The statistics date their samples by the clock's wall time, in whole microseconds.
    explicit DestinationStatistics(Clock clock = Clock::system());
    DestinationStatistics(const DestinationStatistics&) = delete;
    DestinationStatistics& operator=(const DestinationStatistics&) = delete;

    // One finished send of that many bytes; 0 is a rate tick that records no event.
    void addSample(std::uint32_t bytes);

    double byteRate() const;
    std::uint32_t eventRate() const;
    double totalBytes() const;
    std::uint64_t totalEvents() const;
    double averageBytes() const;
    double dailyBytes() const;
    std::uint64_t dailyEvents() const;
    double dailyAverageBytes() const;
    // The closed buckets, oldest first, then the open one.
    std::vector<double> dailyByteHistory() const;
    Time startTime() const;
    std::uint32_t interval() const;
    Time historyStartTime() const;

    static constexpr std::uint32_t bucketSeconds = 300;
    static constexpr std::size_t historySize = 288;

private:
    struct Bucket {
        std::uint64_t count = 0;
        double bytes = 0.0;
    };
    // Appends to a ring of historySize entries, dropping the oldest when it is full.
    template <typename T>
    static void pushRing(std::vector<T>& ring, std::size_t& head, std::size_t& size, T value);
    Time now() const;
    double dailyBytesLocked() const;
    std::uint64_t dailyEventsLocked() const;

    mutable std::mutex _mutex;
    Clock _clock;
    std::uint32_t _interval = bucketSeconds;
    Time _startTime;
    Time _bucketEnd;
    Time _lastSample;
    double _pendingEvents = 0.0;
    double _pendingBytes = 0.0;
    double _byteRate = 0.0;
    std::uint32_t _eventRate = 0;
    Bucket _current;
    Bucket _total;
    // Rings allocated once; `_head` is the oldest entry.
    std::vector<double> _byteHistory;
    std::vector<std::uint64_t> _eventHistory;
    std::size_t _head = 0;
    std::size_t _size = 0;
};

}  // namespace Velto
