#pragma once
// Moves the events of one queue into one destination, in queue order, under the output's
// events-per-second limit.
//
// Created and started by the destination manager; every step runs on the manager's thread and no
// step ever blocks it. One pass of the loop ends in exactly one wait, each resumed by a handler on the
// manager's I/O context:
//
//   processQueue ─ queue empty ──────────► queue's wake-up (next push) ──────┐
//        │       ─ destination down ─────► destination's available handler ──┤
//        │       ─ no token left ────────► retry timer (1 s) ────────────────┤
//        └─ send the oldest events ──────► onSent ─ success: remove, notify ─┴─► processQueue
//                                                  └ failure: events stay; wait for available
//
// Events leave the queue only after the destination reported that it took them. At most one send is
// in flight: a pass that arrives while one is (the queue's wake-up and the available handler can
// both post a pass) returns at once. A stream destination takes a run of already-queued events in
// one send; under a rate limit each event of a run takes its token.
// Handlers hold a shared pointer to the worker; `stop` breaks the cycles through the queue's
// wake-up and the destination's available handler.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "velto/destinations/Destination.h"
#include "velto/queues/Queue.h"

namespace Velto {

class DestinationWorker : public std::enable_shared_from_this<DestinationWorker> {
public:
    using SentListener = std::function<void(const std::shared_ptr<Event>&)>;
    // Told on the manager's thread each time the destination reports that it has become available.
    using AvailableListener = std::function<void()>;

    DestinationWorker(boost::asio::io_context& ioContext, std::shared_ptr<Queue> queue,
                      std::shared_ptr<Destination> destination, SentListener sentListener);
    ~DestinationWorker();
    DestinationWorker(const DestinationWorker&) = delete;
    DestinationWorker& operator=(const DestinationWorker&) = delete;

    void start();
    void run();
    void stop();
    void setAvailableListener(AvailableListener listener) { _availableListener = std::move(listener); }
    std::shared_ptr<Destination> destination() const { return _destination; }
    std::shared_ptr<Queue> queue() const { return _queue; }

private:
    void processQueue(const boost::system::error_code& ec);
    void onAvailable(const boost::system::error_code& ec);
    void onSent(const boost::system::error_code& ec);
    void postPass();

    boost::asio::io_context* _ioContext;
    boost::asio::steady_timer _retryTimer;
    std::shared_ptr<Queue> _queue;
    std::shared_ptr<Destination> _destination;
    std::shared_ptr<AsyncConditional> _waiter;
    bool _running = false;
    bool _sending = false;
    SentListener _sentListener;
    AvailableListener _availableListener;
    // Reused from send to send: the events in flight, their rendering and each one's length. The
    // rendering is the buffer the destination writes (no copy of it there), untouched until onSent.
    std::vector<std::shared_ptr<Event>> _events;
    std::string _text;
    std::vector<std::uint32_t> _sizes;
};

}  // namespace Velto
