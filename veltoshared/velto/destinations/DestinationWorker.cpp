#include "velto/destinations/DestinationWorker.h"

#include <algorithm>
#include <limits>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "velto/base/Log.h"

namespace Velto {

namespace {
log::Logger lg("DM");
}  // namespace

DestinationWorker::DestinationWorker(boost::asio::io_context& ioContext, std::shared_ptr<Queue> queue,
                                     std::shared_ptr<Destination> destination, SentListener sentListener)
    : _ioContext(&ioContext),
      _retryTimer(ioContext),
      _queue(std::move(queue)),
      _destination(std::move(destination)),
      _sentListener(std::move(sentListener))
{
}

DestinationWorker::~DestinationWorker()
{
    stop();
}

void DestinationWorker::start()
{
    _waiter = std::make_shared<AsyncConditional>(*_ioContext);
    _queue->setWaiter(_waiter);
    auto self = shared_from_this();
    _destination->setAvailableCallback([self](const boost::system::error_code& ec) { self->onAvailable(ec); });
    run();
}

void DestinationWorker::run()
{
    _running = true;
    processQueue(boost::system::error_code());
}

void DestinationWorker::stop()
{
    boost::system::error_code ignored;
    _retryTimer.cancel(ignored);
    if (_queue) {
        _queue->setWaiter(nullptr);
    }
    // The wake-up holds the continuation, and with it this worker.
    _waiter.reset();
    _availableListener = nullptr;
    if (_running && _destination) {
        _destination->setAvailableCallback(nullptr);
        _destination->close();
    }
    _running = false;
}

void DestinationWorker::postPass()
{
    auto self = shared_from_this();
    boost::asio::post(*_ioContext, [self] { self->processQueue(boost::system::error_code()); });
}

void DestinationWorker::processQueue(const boost::system::error_code& ec)
{
    if (!_running || ec == boost::asio::error::operation_aborted || _sending) {
        return;
    }
    if (_queue->isEmpty()) {
        auto self = shared_from_this();
        _queue->waitAsync([self] { self->processQueue(boost::system::error_code()); });
        return;
    }
    if (!_destination->isAvailable()) {
        VELTO_LOG(lg, TRACE) << " " << _destination->statusString()
                             << " destination is unavailable, waiting for it to become available";
        return;
    }
    const OutputConfig& config = _queue->configuration();
    // A run is at most half the queue: the producer, told of room once half of it is free, refills the
    // other half while this run is rendered and sent.
    const std::uint64_t half = std::max<std::uint64_t>(1, _queue->capacity() / 2);
    std::size_t run = static_cast<std::size_t>(std::min<std::uint64_t>(_destination->maxRun(), half));
    std::size_t tokens = 0;
    if (config.rateLimits.isEnabled()) {
        // A run takes one token for each event it carries, so at most the limit of events go out
        // between two ticks whether they leave one by one or in runs.
        _destination->setRateLimit(config.rateLimits.getLimit());
        bool changed = false;
        tokens = _destination->takeTokens(run, changed);
        if (tokens == 0) {
            if (changed) {
                _queue->notifyListener(nullptr, Queue::RATE_LIMIT_REACHED);
            }
            auto self = shared_from_this();
            _retryTimer.expires_after(_destination->timings().workerRetry);
            _retryTimer.async_wait([self](const boost::system::error_code& wait) { self->processQueue(wait); });
            return;
        }
        if (changed) {
            _queue->notifyListener(nullptr, Queue::RATE_LIMIT_CLEARED);
        }
        run = tokens;
    }
    _events.clear();
    const std::size_t taken = _queue->frontRun(run, _events);
    if (tokens > taken) {
        _destination->giveBackTokens(tokens - taken);
    }
    if (taken == 0) {
        // The front node carries no event: it goes, and the next pass continues behind it.
        bool flag = true;
        _queue->remove(nullptr, flag);
        postPass();
        return;
    }
    _text.clear();
    _sizes.clear();
    for (const auto& event : _events) {
        const std::size_t before = _text.size();
        event->format(config.format, _text);
        _sizes.push_back(static_cast<std::uint32_t>(
            std::min<std::size_t>(_text.size() - before, std::numeric_limits<std::uint32_t>::max())));
    }
    _sending = true;
    auto self = shared_from_this();
    auto completion = [self](const boost::system::error_code& sent) { self->onSent(sent); };
    if (_events.size() == 1) {
        _destination->send(_text, completion);
    } else {
        _destination->sendRun(_text, _sizes, completion);
    }
}

void DestinationWorker::onAvailable(const boost::system::error_code& ec)
{
    VELTO_LOG(lg, TRACE) << _destination->statusString() << " has become available";
    if (_availableListener) {
        _availableListener();
    }
    processQueue(ec);
}

void DestinationWorker::onSent(const boost::system::error_code& ec)
{
    _sending = false;
    if (ec == boost::asio::error::message_size) {
        // The destination can never take these events (it logged why); they leave the queue unsent
        // instead of blocking it for ever.
        _queue->removeFront(_events.size());
        _events.clear();
        if (_running) {
            postPass();
        }
        return;
    }
    if (ec) {
        // The events stay at the front; the destination's available handler resumes the loop. When
        // that handler already came while this send was in flight, its pass found the send and
        // returned, so the loop goes on from here.
        if (_running && _destination->isAvailable()) {
            postPass();
        }
        return;
    }
    _queue->removeFront(_events.size());
    // Taken once per run: every lock of the queue's mutex here competes with the producers' pushes.
    const Queue::Listener listener = _queue->listener();
    for (const auto& event : _events) {
        event->setSent();
        if (_sentListener) {
            _sentListener(event);
        }
        if (listener) {
            listener(_queue, event, Queue::EVENT_SENT);
        }
    }
    _events.clear();
    if (_running) {
        // Straight on rather than posted: this runs in a handler already, and every send completes
        // through a post, so the loop cannot recurse; a post would cost one more turn of the I/O loop
        // (an epoll_wait) for every run.
        processQueue(boost::system::error_code());
    }
}

}  // namespace Velto
