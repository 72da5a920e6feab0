#pragma once
// The base of a loadable module's worker (the log module's driver is the one there is): a module
// over its configuration that hands its events to the service's event sink, given at construction.
// The service thread calls start and stop, the destination manager's thread resume and pause.
//
// running and active are atomic, so a worker thread sees resume, pause and stop at its next check
// without a lock.
#include <atomic>
#include <memory>

#include "velto/service/EventSink.h"
#include "velto/service/Loadable.h"

namespace Velto {

template <class Configuration>
class Driver : public Loadable {
public:
    // The sink outlives the driver (the agent service owns both, the sink first).
    Driver(std::shared_ptr<Configuration> configuration, EventSink& sink)
        : _configuration(std::move(configuration)), _sink(sink)
    {
    }
    ~Driver() override = default;

    const std::shared_ptr<Configuration>& getConfiguration() const { return _configuration; }
    bool isRunning() const { return _running; }
    bool isActive() const { return _active; }

protected:
    std::shared_ptr<Configuration> _configuration;
    EventSink& _sink;
    std::atomic<bool> _running{false};
    std::atomic<bool> _active{false};
};

}  // namespace Velto
