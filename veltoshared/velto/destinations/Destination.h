#pragma once
// The interface of every output target of the event pipeline, its events-per-second allowance and
// its traffic statistics.
//
// A destination is created by the destination manager (through `create`, which starts it once a
// shared pointer exists) and driven by the destination worker of its queue. Everything but the
// readers runs on the manager's thread, which runs `ioContext`; the console's threads call only the
// readers (`statusString`, `name`, `statusHtml`, `getStatistics`), which are safe against it.
//
// Every handler a destination hands to Asio holds a shared pointer to it; `close` (the worker's
// stop) cancels the one-second tick, so an idle destination is released once its I/O ends.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "velto/destinations/DestinationStatistics.h"

namespace Velto {

// The fixed delays of the destinations and their workers, passed in so that tests run in seconds.
struct DestinationTimings {
    std::chrono::steady_clock::duration tick = std::chrono::seconds(1);
    std::chrono::steady_clock::duration retryDelay = std::chrono::seconds(30);
    std::chrono::steady_clock::duration stateStep = std::chrono::seconds(1);
    std::chrono::steady_clock::duration sendTimeout = std::chrono::seconds(60);
    std::chrono::steady_clock::duration workerRetry = std::chrono::seconds(1);
    // How long a TLS handshake may take before the attempt is given up.
    std::chrono::steady_clock::duration handshakeTimeout = std::chrono::seconds(10);
    // How long each step of the authentication exchange after the handshake may take.
    std::chrono::steady_clock::duration authTimeout = std::chrono::seconds(5);
};

// Events-per-second allowance; refilled by the destination's tick.
struct TokenBucket {
    std::uint32_t limit = 1000000;
    std::uint32_t remaining = 1000000;

    void setLimit(std::uint32_t n)
    {
        limit = n;
        if (remaining > n) {
            remaining = n;
        }
    }
    void refill() { remaining = limit; }
    // Takes up to `wanted` tokens, one for each event of a run; returns how many were taken.
    std::uint32_t take(std::size_t wanted)
    {
        const auto taken = static_cast<std::uint32_t>(std::min<std::size_t>(wanted, remaining));
        remaining -= taken;
        return taken;
    }
    // Puts back tokens taken for events that were not sent after all.
    void giveBack(std::size_t n)
    {
        remaining = static_cast<std::uint32_t>(std::min<std::uint64_t>(limit, std::uint64_t{remaining} + n));
    }
};

class Destination : public std::enable_shared_from_this<Destination> {
public:
    using Completion = std::function<void(const boost::system::error_code&)>;
    using AvailableHandler = std::function<void(const boost::system::error_code&)>;

    // Makes the destination and starts it (its tick and, for network destinations, the first step).
    template <typename T, typename... Args>
    static std::shared_ptr<T> create(Args&&... args)
    {
        std::shared_ptr<T> destination(new T(std::forward<Args>(args)...));
        destination->begin();
        return destination;
    }

    virtual ~Destination();
    Destination(const Destination&) = delete;
    Destination& operator=(const Destination&) = delete;

    virtual bool isAvailable() const = 0;
    virtual std::string statusString() const = 0;
    virtual std::string name() const = 0;
    virtual std::string statusHtml() const = 0;
    // Sends one rendered event; the completion is posted once with the outcome. The text is written
    // from where it is, without a copy: the caller keeps it alive and untouched until the completion
    // runs (the worker's buffer of the run in flight).
    virtual void send(const std::string& text, Completion completion) = 0;
    virtual void setAvailableCallback(AvailableHandler handler);
    virtual void close();

    // How many rendered events one send may carry, back to back. A stream destination takes a run
    // (the bytes on the wire are the same as one send each); a datagram destination one.
    virtual std::size_t maxRun() const { return 1; }
    // Sends a run of rendered events laid end to end in `text` (kept alive as for send); `sizes` holds
    // each event's length.
    // The statistics count each event. Only for destinations whose maxRun is above 1.
    virtual void sendRun(const std::string& text, const std::vector<std::uint32_t>& sizes, Completion completion);

    const DestinationStatistics& getStatistics() const { return _statistics; }
    void setRateLimit(std::uint32_t n) { _rateBucket.setLimit(n); }
    bool takeToken(bool& changed) { return takeTokens(1, changed) == 1; }
    // Takes up to `wanted` tokens, one for each event a send carries; returns how many, 0 when none
    // was left. `changed` tells whether sending has just become blocked, or allowed again.
    std::size_t takeTokens(std::size_t wanted, bool& changed);
    void giveBackTokens(std::size_t n) { _rateBucket.giveBack(n); }
    const DestinationTimings& timings() const { return _timings; }

protected:
    Destination(boost::asio::io_context& ioContext, DestinationTimings timings,
                Clock clock = Clock::system());
    // Runs once a shared pointer exists: arms the tick. Subclasses add their first step.
    virtual void begin();
    void postAvailable(const boost::system::error_code& ec);
    // The one-second tick: a rate sample and a full token bucket.
    void onTick(const boost::system::error_code& ec);

    boost::asio::io_context& _ioContext;
    DestinationTimings _timings;
    DestinationStatistics _statistics;
    AvailableHandler _availableHandler;

private:
    void armTick();

    TokenBucket _rateBucket;
    bool _tokenAvailable = true;
    boost::asio::steady_timer _tickTimer;
};

}  // namespace Velto
