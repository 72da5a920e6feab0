/*
 * Keeps one worker and destination for each configured queue and tells a callback whether at least
 * one destination can take events. run builds a fresh I/O context and blocks in it, while a timer
 * repeats checkQueues, which makes missing workers, works out the shared state and arms the timer
 * again. Between checks, a worker's listener can raise the state early. The mutex guards the
 * worker map and the replacement of context and timer, because onStop and the functions that list
 * destinations also use them.
 */
#include "velto/destinations/DestinationManager.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "velto/base/Log.h"
#include "velto/base/common.h"
#include "velto/destinations/FileDestination.h"
#include "velto/destinations/SSLAuthTCPNetworkDestination.h"
#include "velto/destinations/SSLTCPNetworkDestination.h"
#include "velto/destinations/TCPNetworkDestination.h"
#include "velto/destinations/UDPNetworkDestination.h"

namespace Velto {

namespace {
log::Logger lg("DM");
}  // namespace

DestinationManager::DestinationManager(EventCache* queueRegistry, DestinationTimings timings,
                                       std::chrono::steady_clock::duration checkInterval)
    : _queueRegistry(queueRegistry), _timings(timings), _checkInterval(checkInterval)
{
}

DestinationManager::~DestinationManager()
{
    if (isRunning()) {
        stop();
    }
    // The timer and the workers' destinations refer to the I/O context, so they go first and the
    // context last.
    _checkTimer.reset();
    std::lock_guard<std::mutex> lock(_ioMutex);
    _workers.clear();
    _ioContext.reset();
}

void DestinationManager::setStateCallback(StateCallback callback)
{
    // Stored without a lock, so it has to be set before run starts.
    _stateCallback = std::move(callback);
}

std::vector<std::shared_ptr<Destination>> DestinationManager::destinations() const
{
    // The shared pointers are copied under the lock, so a caller can go on reading a destination
    // after run has cleared the map.
    std::lock_guard<std::mutex> lock(_ioMutex);
    std::vector<std::shared_ptr<Destination>> out;
    out.reserve(_workers.size());
    for (const auto& entry : _workers) {
        out.push_back(entry.second->destination());
    }
    return out;
}

std::vector<DestinationManager::RunningDestination> DestinationManager::destinationsWithOutputs() const
{
    // A queue's configuration changes only while no worker runs (EventCache), so it is read here
    // while the worker map holds the queue.
    std::lock_guard<std::mutex> lock(_ioMutex);
    std::vector<RunningDestination> out;
    out.reserve(_workers.size());
    for (const auto& entry : _workers) {
        out.push_back({entry.first->configuration(), entry.second->destination()});
    }
    return out;
}

void DestinationManager::run()
{
    {
        std::lock_guard<std::mutex> lock(_ioMutex);
        // The old timer belongs to the old context and has to be gone before the next line
        // replaces that context.
        _checkTimer.reset();
        _ioContext = std::make_unique<boost::asio::io_context>();
        _checkTimer = std::make_unique<boost::asio::steady_timer>(*_ioContext);
        // A zero delay makes the first check run as soon as the context does; later ones wait for
        // the check interval.
        _checkTimer->expires_after(std::chrono::steady_clock::duration::zero());
        _checkTimer->async_wait([this](const boost::system::error_code& ec) { checkQueues(ec); });
    }
    // A stop that came before the I/O context existed found nothing to stop.
    if (!isRunning()) {
        _ioContext->stop();
    }
    // Blocks until the context is stopped. The mutex is not held here, since the handlers that run
    // inside take it themselves.
    _ioContext->run();
    // Reset without a notification, so the callback does not hear of it; in the next run the first
    // available destination counts as a change again.
    _destinationState = NoDestinationAvailable;
    std::lock_guard<std::mutex> lock(_ioMutex);
    // A check that was under way when stop came may have made workers after onStop told the others
    // to stop; a worker left running keeps its continuation in its queue, and the queue keeps it.
    for (const auto& entry : _workers) {
        entry.second->stop();
    }
    _checkTimer.reset();
    _workers.clear();
}

void DestinationManager::onStop()
{
    std::lock_guard<std::mutex> lock(_ioMutex);
    if (!_ioContext) {
        return;
    }
    for (const auto& entry : _workers) {
        // Each stop is posted so that it runs on the thread that drives the worker, and the copied
        // pointer keeps the worker alive until then.
        auto worker = entry.second;
        boost::asio::post(*_ioContext, [worker] { worker->stop(); });
    }
    boost::asio::io_context* io = _ioContext.get();
    // Queued behind the workers' stops, so that those run before the context ends.
    boost::asio::post(*io, [io] { io->stop(); });
    if (_checkTimer) {
        boost::system::error_code ignored;
        _checkTimer->cancel(ignored);
    }
}

void DestinationManager::checkQueues(const boost::system::error_code&)
{
    // A cancelled wait also arrives here, as the error code is ignored; this test is what ends the
    // chain of checks.
    if (!isRunning()) {
        return;
    }
    VELTO_LOG(lg, TRACE) << "Checking Queues";
    bool available = false;
    for (const auto& entry : _queueRegistry->queues()) {
        const auto& queue = entry.second.queue;
        if (!queue) {
            continue;
        }
        std::shared_ptr<DestinationWorker> worker;
        {
            // The lock covers the lookup alone: createWorker locks the same mutex, which is not
            // recursive, so holding it further would deadlock.
            std::lock_guard<std::mutex> lock(_ioMutex);
            auto found = _workers.find(queue);
            if (found != _workers.end()) {
                worker = found->second;
            }
        }
        if (!worker) {
            worker = createWorker(queue);
            // A queue whose destination could not be made is passed over now and tried again at
            // the next check.
            if (!worker) {
                continue;
            }
            worker->start();
        }
        if (worker->destination()->isAvailable()) {
            available = true;
        }
    }
    const State state = available ? DestinationAvailable : NoDestinationAvailable;
    // The callback hears of changes only: if one of three destinations drops out, the state stays
    // available and nothing is sent.
    if (state != _destinationState) {
        _destinationState = state;
        notifyState(boost::system::error_code());
    }
    {
        std::vector<std::pair<std::shared_ptr<Queue>, std::shared_ptr<DestinationWorker>>> workers;
        {
            std::lock_guard<std::mutex> lock(_ioMutex);
            // Works on a copy, so the mutex is free while the status texts are put together.
            workers.assign(_workers.begin(), _workers.end());
        }
        for (const auto& entry : workers) {
            const auto destination = entry.second->destination();
            const auto& statistics = destination->getStatistics();
            VELTO_LOG(lg, TRACE) << entry.first->describe() << " -> " << destination->statusString() << " "
                                 << formatByteSize(statistics.byteRate()) << ", " << statistics.eventRate() << "EPS";
        }
    }
    // Armed at the end, so the interval counts from the end of one check and two checks never
    // overlap.
    _checkTimer->expires_after(_checkInterval);
    _checkTimer->async_wait([this](const boost::system::error_code& ec) { checkQueues(ec); });
}

std::shared_ptr<DestinationWorker> DestinationManager::createWorker(const std::shared_ptr<Queue>& queue)
{
    // Builds the destination from a copy of the queue's configuration and enters the worker in the
    // map; the caller starts it. A null result leaves the map untouched.
    const OutputConfig config = queue->configuration();
    std::shared_ptr<Destination> destination = config.kind == OutputConfig::NetworkKind
                                                   ? createNetworkDestination(config.network)
                                                   : createFileDestination(config.file);
    if (!destination) {
        return nullptr;
    }
    auto worker = std::make_shared<DestinationWorker>(*_ioContext, queue, destination,
                                                      [](const std::shared_ptr<Event>&) {});
    // The worker, which the manager holds, drops this listener at its stop.
    worker->setAvailableListener([this, target = std::weak_ptr<Destination>(destination)] {
        if (auto available = target.lock()) {
            onDestinationAvailable(available);
        }
    });
    std::lock_guard<std::mutex> lock(_ioMutex);
    _workers[queue] = worker;
    return worker;
}

void DestinationManager::onDestinationAvailable(const std::shared_ptr<Destination>& destination)
{
    // This path only raises the state, so a destination that comes up is reported without waiting
    // for the next check. The fall back to none is found by checkQueues, which looks at every
    // worker.
    if (!isRunning() || _destinationState == DestinationAvailable || !destination->isAvailable()) {
        return;
    }
    _destinationState = DestinationAvailable;
    notifyState(boost::system::error_code());
}

std::shared_ptr<Destination> DestinationManager::createNetworkDestination(const NetworkTarget& target)
{
    switch (target.protocol) {
    case UDP:
        return Destination::create<UDPNetworkDestination>(*_ioContext, target.host, target.port, _timings);
    case TCP:
        return Destination::create<TCPNetworkDestination>(*_ioContext, target.host, target.port, _timings);
    case TLS:
        return Destination::create<SSLTCPNetworkDestination>(*_ioContext, target.host, target.port,
                                                              target.verificationMode, _timings);
    case TLS_AUTH:
        return Destination::create<SSLAuthTCPNetworkDestination>(*_ioContext, target.host, target.port,
                                                                  target.verificationMode, target.tlsAuthKey,
                                                                  target.authExchangeMask, _timings);
    }
    // Reached for a protocol value outside the cases above; createWorker then makes no worker.
    return nullptr;
}

std::shared_ptr<Destination> DestinationManager::createFileDestination(const FileTarget& target)
{
    return Destination::create<FileDestination>(*_ioContext, target, _timings);
}

void DestinationManager::notifyState(const boost::system::error_code& ec)
{
    if (ec == boost::asio::error::operation_aborted) {
        return;
    }
    // Called directly, so a slow callback holds up the check or listener that led here.
    if (_stateCallback) {
        _stateCallback(_destinationState);
    }
}

}  // namespace Velto
