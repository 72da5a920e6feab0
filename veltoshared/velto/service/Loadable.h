#pragma once
// Loadable modules: parts of the agent that the service core starts with its services, stops with
// them, and switches between producing events and idling as destinations come and go.
//
// `Loadable` is the module interface, one abstract class: start, stop, resume (produce events),
// pause (idle), and readAgain for the events the queues could not keep. A module gets what it needs
// (the service's event sink among it) in its constructor; the log module's driver is the one there
// is. The module manager, a member of the agent service, keeps the modules by name with a loaded flag
// and a mutex each.
//
// Threads: the manager's operations run on the service thread (reevaluate, unloadAll, readAgain) and
// on the destination manager's thread (activateAll, deactivateAll). Each module's mutex serialises
// them per module, so a deactivation never overlaps a stop of the same module. The map is filled
// while the service is being built and only read afterwards, so it has no lock of its own.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Velto {

class Event;

class Loadable {
public:
    Loadable() = default;
    virtual ~Loadable();
    Loadable(const Loadable&) = delete;
    Loadable& operator=(const Loadable&) = delete;

    virtual void start() = 0;
    virtual void stop() = 0;
    // Produce events (a destination is available) / idle (none is).
    virtual void resume() = 0;
    virtual void pause() = 0;
    // The events the queues could not keep (their cache file could not be written at shutdown),
    // handed to the stopped module on the service thread: a module that made some of them reads them
    // again at its next start. The others are none of its business (the default ignores them all).
    virtual void readAgain(const std::vector<std::shared_ptr<Event>>& lost);
};

class ModuleManager {
public:
    using Modules = std::map<std::string, std::shared_ptr<Loadable>>;

    ModuleManager();
    ~ModuleManager();
    ModuleManager(const ModuleManager&) = delete;
    ModuleManager& operator=(const ModuleManager&) = delete;

    // Stores the module under the name, not loaded, replacing a module of that name.
    void addModule(const std::string& name, std::shared_ptr<Loadable> module);

    // The module stored under the name, or none.
    std::shared_ptr<Loadable> find(const std::string& name) const;
    // The module under the name as a T, or none when absent or of another type.
    template <class T>
    std::shared_ptr<T> findModule(const std::string& name) const
    {
        return std::dynamic_pointer_cast<T>(find(name));
    }
    const Modules& modules() const { return _modules; }
    // Whether the module under the name is loaded (taken under its mutex); false when absent.
    bool isLoaded(const std::string& name) const;

    // Holds one module's mutex for a scope, as the manager does while it starts, stops or switches the
    // module, so that a reader on another thread (a console page) never meets it half started.
    // Throws std::invalid_argument when no module has the name.
    class Hold;
    // Whether the module is loaded, for a caller that holds it (Hold); false when absent.
    bool isLoadedWhileHeld(const std::string& name) const;

    // Starts every module that is not loaded, in name order, and logs that it was loaded. An exception
    // of a module leaves its flag as it was and ends the pass.
    void reevaluate();
    // Deactivates and stops every loaded module and marks it not loaded.
    void unloadAll();
    // Activates every loaded module; a module that is not loaded is left alone.
    void activateAll();
    // Deactivates every loaded module.
    void deactivateAll();
    // Hands the events the queues could not keep to every module that is not loaded (service thread,
    // after the modules were unloaded); each module picks its own.
    void readAgain(const std::vector<std::shared_ptr<Event>>& lost);

private:
    struct State {
        std::mutex mutex;
        bool loaded = false;
    };
    // The module and its state under the name; null state when absent.
    State* stateOf(const std::string& name) const;
    // The module's mutex; throws std::invalid_argument when absent.
    std::mutex& mutexOf(const std::string& name) const;

    Modules _modules;
    std::map<std::string, std::unique_ptr<State>> _states;
};

class ModuleManager::Hold {
public:
    Hold(const ModuleManager& manager, const std::string& name);
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

private:
    std::lock_guard<std::mutex> _lock;
};

}  // namespace Velto
