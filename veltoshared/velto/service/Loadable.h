#pragma once
// Loadable modules: parts of the agent that the service core starts with its services, stops with
// them, and switches between producing events and idling as destinations come and go.
//
// `Loadable` is the module interface: four callables and a loaded flag, all under the module's mutex.
// `Module<Driver>` binds those callables to a driver object of the module's own (the log module's
// driver in the product; anything with start, stop, resume, pause and setEventCallback). The module
// manager, a member of the agent service, keeps the modules by name.
//
// Threads: the manager's operations run on the service thread (reevaluate, unloadAll) and on the
// destination manager's thread (activateAll, deactivateAll). Each module's mutex serialises them per
// module, so a deactivation never overlaps a stop of the same module. The map is filled while the
// service is being built and only read afterwards, so it has no lock of its own.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace Velto {

class Event;
class ModuleManager;

class Loadable {
public:
    using Operation = std::function<void()>;

    Loadable() = default;
    virtual ~Loadable();
    Loadable(const Loadable&) = delete;
    Loadable& operator=(const Loadable&) = delete;

    // Held while a callable runs and while the manager reads or changes the loaded flag; a caller that
    // changes the module's wiring (setEventCallback) holds it too.
    std::mutex& mutex() { return _mutex; }

    // Read under mutex().
    bool isLoaded() const { return _loaded; }

    // Set while the service is being built, before any manager operation runs.
    void setStart(Operation start) { _start = std::move(start); }
    void setStop(Operation stop) { _stop = std::move(stop); }
    void setActivate(Operation activate) { _activate = std::move(activate); }
    void setDeactivate(Operation deactivate) { _deactivate = std::move(deactivate); }
    // Optional: tells an active module that the queues have room again (a producer that found a queue
    // full waits for it). Must not block; called from a destination worker's thread without the mutex.
    void setWake(Operation wake) { _wake = std::move(wake); }
    // Optional: hands a stopped module the events that the queues could not keep (their cache file
    // could not be written at shutdown), so that it reads them again at its next start. Called on the
    // service thread under the mutex.
    using LostEvents = std::function<void(const std::vector<std::shared_ptr<Event>>&)>;
    void setReadAgain(LostEvents readAgain) { _readAgain = std::move(readAgain); }

private:
    friend class ModuleManager;

    std::mutex _mutex;
    // Empty at construction; calling an empty one raises std::bad_function_call.
    Operation _start;
    Operation _stop;
    Operation _activate;
    Operation _deactivate;
    Operation _wake;
    LostEvents _readAgain;
    bool _loaded = false;
};

// A module over its driver. The driver lives as long as the module (and so as long as the service);
// only the threads the driver runs come and go with start and stop.
template <class Driver>
class Module : public Loadable {
public:
    explicit Module(std::shared_ptr<Driver> driver) : _driver(std::move(driver)) {}
    ~Module() override = default;

    const std::shared_ptr<Driver>& driver() const { return _driver; }

    // Hands the driver the callable through which it passes each new event to the service. The caller
    // holds mutex().
    template <class Callback>
    void setEventCallback(Callback callback)
    {
        _driver->setEventCallback(std::move(callback));
    }

private:
    std::shared_ptr<Driver> _driver;
};

// Whether a driver has wake(): a producer that waits for room in the queues.
template <class Driver, class = void>
struct HasWake : std::false_type {};
template <class Driver>
struct HasWake<Driver, std::void_t<decltype(std::declval<Driver&>().wake())>> : std::true_type {};

// Whether a driver has readAgain(events): a producer that can read lost events again.
template <class Driver, class = void>
struct HasReadAgain : std::false_type {};
template <class Driver>
struct HasReadAgain<Driver, std::void_t<decltype(std::declval<Driver&>().readAgain(
                                std::declval<const std::vector<std::shared_ptr<Event>>&>()))>> : std::true_type {};

class ModuleManager {
public:
    using Modules = std::map<std::string, std::shared_ptr<Loadable>>;

    ModuleManager();
    ~ModuleManager();
    ModuleManager(const ModuleManager&) = delete;
    ModuleManager& operator=(const ModuleManager&) = delete;

    // Makes the module over the driver, binds start, stop, activate and deactivate to the driver's
    // start, stop, resume and pause (each callable holding the driver), and stores it under the name,
    // replacing a module of that name.
    template <class Driver>
    std::shared_ptr<Module<Driver>> addModule(const std::string& name, std::shared_ptr<Driver> driver)
    {
        auto module = std::make_shared<Module<Driver>>(driver);
        module->setStart([driver] { driver->start(); });
        module->setStop([driver] { driver->stop(); });
        module->setActivate([driver] { driver->resume(); });
        module->setDeactivate([driver] { driver->pause(); });
        if constexpr (HasWake<Driver>::value) {
            module->setWake([driver] { driver->wake(); });
        }
        if constexpr (HasReadAgain<Driver>::value) {
            module->setReadAgain([driver](const std::vector<std::shared_ptr<Event>>& lost) { driver->readAgain(lost); });
        }
        _modules[name] = module;
        return module;
    }

    // The module stored under the name, or none.
    std::shared_ptr<Loadable> find(const std::string& name) const;
    // The module under the name as a module over Driver, or none when absent or of another driver.
    template <class Driver>
    std::shared_ptr<Module<Driver>> findModule(const std::string& name) const
    {
        return std::dynamic_pointer_cast<Module<Driver>>(find(name));
    }
    const Modules& modules() const { return _modules; }

    // Starts every module that is not loaded, in name order, and logs that it was loaded. An exception
    // of a callable (or an empty callable) leaves that module's flag as it was and ends the pass.
    void reevaluate();
    // Deactivates and stops every loaded module and marks it not loaded.
    void unloadAll();
    // Activates every loaded module; a module that is not loaded is left alone.
    void activateAll();
    // Deactivates every loaded module.
    void deactivateAll();
    // Wakes every module that can be woken (any thread; takes no module mutex).
    void wakeAll();
    // Hands the events the queues could not keep to every module that is not loaded and can read
    // events again (service thread, after the modules were unloaded); each module picks its own.
    void readAgain(const std::vector<std::shared_ptr<Event>>& lost);

private:
    Modules _modules;
};

}  // namespace Velto
