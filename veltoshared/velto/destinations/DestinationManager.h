#pragma once
// The thread that delivers the queued events.
//
// Owned by the agent service, which registers the state callback, starts the thread with its
// services and stops it with them. `run` owns one I/O context on which every destination, worker,
// socket and timer of the pipeline runs; none of them locks against another. Every check interval
// (5 s) it pairs each queue of the registry that has no worker yet with a new destination for the
// queue's output and a worker, and tells the state callback (on this thread) when the answer to "is
// at least one destination available" changes. The console's threads read `destinations` and
// `destinationsWithOutputs`; the worker map is guarded by `_ioMutex` for them.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "velto/base/Thread.h"
#include "velto/destinations/Destination.h"
#include "velto/destinations/DestinationWorker.h"
#include "velto/outputs/OutputConfig.h"
#include "velto/queues/EventCache.h"

namespace Velto {

class DestinationManager : public Thread {
public:
    enum State : std::int32_t {
        DestinationAvailable = 0,
        NoDestinationAvailable = 1,
    };
    using StateCallback = std::function<void(State)>;

    explicit DestinationManager(EventCache* queueRegistry, DestinationTimings timings = DestinationTimings(),
                                std::chrono::steady_clock::duration checkInterval = std::chrono::seconds(5));
    ~DestinationManager() override;

    // A running destination and the output its queue carries.
    struct RunningDestination {
        OutputConfig output;
        std::shared_ptr<Destination> destination;
    };

    void setStateCallback(StateCallback callback);
    std::vector<std::shared_ptr<Destination>> destinations() const;
    // The same destinations, each with its output.
    std::vector<RunningDestination> destinationsWithOutputs() const;

protected:
    void run() override;
    void onStop() override;

private:
    void checkQueues(const boost::system::error_code& ec);
    // A destination has just connected: the state turns to available at once rather than at the
    // next check, so the modules start reading without waiting for it.
    void onDestinationAvailable(const std::shared_ptr<Destination>& destination);
    std::shared_ptr<DestinationWorker> createWorker(const std::shared_ptr<Queue>& queue);
    std::shared_ptr<Destination> createNetworkDestination(const NetworkTarget& target);
    std::shared_ptr<Destination> createFileDestination(const FileTarget& target);
    void notifyState(const boost::system::error_code& ec);

    EventCache* _queueRegistry;
    DestinationTimings _timings;
    std::chrono::steady_clock::duration _checkInterval;
    StateCallback _stateCallback;
    State _destinationState = NoDestinationAvailable;
    std::map<std::shared_ptr<Queue>, std::shared_ptr<DestinationWorker>> _workers;
    std::unique_ptr<boost::asio::io_context> _ioContext;
    std::unique_ptr<boost::asio::steady_timer> _checkTimer;
    mutable std::mutex _ioMutex;
};

}  // namespace Velto
