/*
 * Turns finished sends into the figures the readers ask for. After construction `addSample` is the
 * one writer: it folds the pending traffic into the rates once a whole second has passed, closes
 * the open bucket when its time is over, and then books the new bytes. The readers lock the same
 * mutex and combine the open bucket with the ring of closed ones. No timer runs here, so rates
 * fall and buckets close only as long as the caller keeps calling, with 0 bytes when idle.
 */
#include "velto/destinations/DestinationStatistics.h"

namespace Velto {

DestinationStatistics::DestinationStatistics(Clock clock)
    : _clock(std::move(clock)),
      _byteHistory(historySize, 0.0),
      _eventHistory(historySize, 0)
{
    _startTime = now();
    _bucketEnd = _startTime + std::chrono::seconds(_interval);
    _lastSample = _startTime;
    // The history starts with one empty entry.
    _size = 1;
}

// Fills the slot behind the newest entry until the ring is full, then overwrites the oldest and
// moves the head on. With 288 slots, head 0 and size 1 the value goes to slot 1; with size 288 it
// replaces slot 0 and the head becomes 1.
template <typename T>
void DestinationStatistics::pushRing(std::vector<T>& ring, std::size_t& head, std::size_t& size, T value)
{
    if (size < ring.size()) {
        ring[(head + size) % ring.size()] = value;
        ++size;
    } else {
        ring[head] = value;
        head = (head + 1) % ring.size();
    }
}

void DestinationStatistics::addSample(std::uint32_t bytes)
{
    std::lock_guard<std::mutex> lock(_mutex);
    const Time now = this->now();
    // Whole seconds only: calls within the same second leave the rates alone and let the pending
    // traffic add up.
    const std::int64_t seconds = (now - _lastSample).count() / 1000000;
    if (seconds > 0) {
        if (seconds <= 5) {
            // Each elapsed second moves the rate a twentieth of the way to the pending traffic:
            // rate 1000 with 3000 bytes pending after 1 s gives 1100.
            _byteRate = _byteRate + (_pendingBytes - _byteRate) * static_cast<double>(seconds) / 20.0;
            const double increment =
                (_pendingEvents - static_cast<double>(_eventRate)) * static_cast<double>(seconds) / 20.0;
            // The increment is negative when traffic drops, and a negative double must not be cast
            // straight to an unsigned type. Through the signed type the unsigned addition wraps
            // and so subtracts.
            _eventRate += static_cast<std::uint32_t>(static_cast<std::int64_t>(increment));
            _pendingBytes = 0.0;
            _pendingEvents = 0.0;
        } else {
            _byteRate = 0.0;
            _eventRate = 0;
        }
        _lastSample = now;
    }
    if (_bucketEnd < now) {
        // Both rings share one head and size. The first push advances copies, so that the second
        // writes the same slot and moves the real members once.
        std::size_t head = _head;
        std::size_t size = _size;
        pushRing(_byteHistory, head, size, _current.bytes);
        pushRing(_eventHistory, _head, _size, _current.count);
        _current = Bucket();
        _bucketEnd += std::chrono::seconds(_interval);
    }
    if (bytes != 0) {
        ++_total.count;
        _total.bytes += bytes;
        ++_current.count;
        _current.bytes += bytes;
        _pendingEvents += 1.0;
        _pendingBytes += bytes;
    }
}

DestinationStatistics::Time DestinationStatistics::now() const
{
    return std::chrono::time_point_cast<std::chrono::microseconds>(_clock.wall());
}

double DestinationStatistics::byteRate() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _byteRate;
}

std::uint32_t DestinationStatistics::eventRate() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _eventRate;
}

double DestinationStatistics::totalBytes() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _total.bytes;
}

std::uint64_t DestinationStatistics::totalEvents() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _total.count;
}

double DestinationStatistics::averageBytes() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _total.count == 0 ? 0.0 : _total.bytes / static_cast<double>(_total.count);
}

// The caller holds `_mutex`, which is not recursive; that is why `dailyAverageBytes` uses this
// form and not `dailyBytes`.
double DestinationStatistics::dailyBytesLocked() const
{
    double sum = _current.bytes;
    for (std::size_t i = 0; i < _size; ++i) {
        sum += _byteHistory[(_head + i) % historySize];
    }
    return sum;
}

std::uint64_t DestinationStatistics::dailyEventsLocked() const
{
    std::uint64_t sum = _current.count;
    for (std::size_t i = 0; i < _size; ++i) {
        sum += _eventHistory[(_head + i) % historySize];
    }
    return sum;
}

double DestinationStatistics::dailyBytes() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return dailyBytesLocked();
}

std::uint64_t DestinationStatistics::dailyEvents() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return dailyEventsLocked();
}

double DestinationStatistics::dailyAverageBytes() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    const std::uint64_t events = dailyEventsLocked();
    return events == 0 ? 0.0 : dailyBytesLocked() / static_cast<double>(events);
}

std::vector<double> DestinationStatistics::dailyByteHistory() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    std::vector<double> out;
    out.reserve(_size + 1);
    for (std::size_t i = 0; i < _size; ++i) {
        out.push_back(_byteHistory[(_head + i) % historySize]);
    }
    out.push_back(_current.bytes);
    return out;
}

DestinationStatistics::Time DestinationStatistics::startTime() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _startTime;
}

std::uint32_t DestinationStatistics::interval() const
{
    // Needs no lock, as the interval does not change after construction.
    return _interval;
}

DestinationStatistics::Time DestinationStatistics::historyStartTime() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    // Right after construction size 1 gives the start time itself; a full ring gives 288 * 300 =
    // 86400 s before the end of the open bucket.
    const std::int32_t seconds = static_cast<std::int32_t>(_size) * static_cast<std::int32_t>(_interval);
    return _bucketEnd - std::chrono::seconds(seconds);
}

}  // namespace Velto
