#pragma once
// The base of a loadable module's worker (the log module's driver is the one there is). The module
// wiring sets the event callback before the first start, then binds start, stop, resume and pause to
// the module's start, stop, activate and deactivate; the service thread calls start and stop, the
// destination manager's thread resume and pause.
//
// running and active are atomic, so a worker thread sees resume, pause and stop at its next check
// without a lock. The callback is set only while no worker thread runs.
#include <atomic>
#include <functional>
#include <memory>

#include "velto/events/Event.h"
#include "velto/queues/PushResult.h"

namespace Velto {

template <class Configuration>
class Driver {
public:
    // Hands one event to the service: Taken; TakenNowFull, a queue that took it is now full; Refused,
    // a queue refused it. After Refused the driver offers the same event with the same offer again,
    // which then reaches only the queues that refused it.
    typedef std::function<PushResult(const std::shared_ptr<Event>&, EventOffer&)> EventCallback;

    explicit Driver(std::shared_ptr<Configuration> configuration) : _configuration(std::move(configuration)) {}
    virtual ~Driver() = default;
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void resume() = 0;
    virtual void pause() = 0;

    void setEventCallback(EventCallback callback) { _eventCallback = std::move(callback); }
    const std::shared_ptr<Configuration>& getConfiguration() const { return _configuration; }
    bool isRunning() const { return _running; }
    bool isActive() const { return _active; }

protected:
    std::shared_ptr<Configuration> _configuration;
    EventCallback _eventCallback;
    std::atomic<bool> _running{false};
    std::atomic<bool> _active{false};
};

}  // namespace Velto
