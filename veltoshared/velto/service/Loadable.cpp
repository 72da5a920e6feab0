/*
 * Keeps modules by name beside a per-name state of mutex and loaded flag, and drives them through
 * start, resume, pause and stop. Each pass walks the modules in name order, holds one module's
 * mutex at a time and lets the flag decide whether that module is called.
 */
#include "velto/service/Loadable.h"

#include <stdexcept>

#include "velto/base/Log.h"

namespace Velto {

namespace {
log::Logger lg("---");
}

Loadable::~Loadable() = default;

void Loadable::readAgain(const std::vector<std::shared_ptr<Event>>&) {}

ModuleManager::ModuleManager() = default;
ModuleManager::~ModuleManager() = default;

void ModuleManager::addModule(const std::string& name, std::shared_ptr<Loadable> module)
{
    // Both maps get the name, which is why the passes can dereference stateOf without a null
    // check. Replacing a module destroys its old state, so nobody may hold that mutex then, and
    // the old module is neither paused nor stopped here.
    _modules[name] = std::move(module);
    _states[name] = std::make_unique<State>();
}

std::shared_ptr<Loadable> ModuleManager::find(const std::string& name) const
{
    const auto it = _modules.find(name);
    return it == _modules.end() ? nullptr : it->second;
}

ModuleManager::State* ModuleManager::stateOf(const std::string& name) const
{
    const auto it = _states.find(name);
    return it == _states.end() ? nullptr : it->second.get();
}

bool ModuleManager::isLoaded(const std::string& name) const
{
    State* state = stateOf(name);
    if (!state) {
        return false;
    }
    std::lock_guard<std::mutex> hold(state->mutex);
    return state->loaded;
}

// The mutex is not recursive, so a thread inside a Hold asks here; isLoaded would lock the same
// mutex again.
bool ModuleManager::isLoadedWhileHeld(const std::string& name) const
{
    const State* state = stateOf(name);
    return state && state->loaded;
}

std::mutex& ModuleManager::mutexOf(const std::string& name) const
{
    State* state = stateOf(name);
    if (!state) {
        throw std::invalid_argument("no module is named " + name);
    }
    return state->mutex;
}

ModuleManager::Hold::Hold(const ModuleManager& manager, const std::string& name) : _lock(manager.mutexOf(name)) {}

void ModuleManager::reevaluate()
{
    for (const auto& entry : _modules) {
        State& state = *stateOf(entry.first);
        std::lock_guard<std::mutex> hold(state.mutex);
        if (state.loaded) {
            continue;
        }
        entry.second->start();
        // Set only after start returns: if it throws, a later pass tries this module again and
        // skips those already loaded.
        state.loaded = true;
        VELTO_LOG(lg, INFO) << "Module '" << entry.first << "' has been loaded";
    }
}

void ModuleManager::unloadAll()
{
    for (const auto& entry : _modules) {
        State& state = *stateOf(entry.first);
        std::lock_guard<std::mutex> hold(state.mutex);
        if (!state.loaded) {
            continue;
        }
        // The pause comes whether or not the module was resumed, so modules must accept it while
        // idle.
        entry.second->pause();
        entry.second->stop();
        state.loaded = false;
    }
}

void ModuleManager::activateAll()
{
    for (const auto& entry : _modules) {
        State& state = *stateOf(entry.first);
        std::lock_guard<std::mutex> hold(state.mutex);
        if (state.loaded) {
            entry.second->resume();
        }
    }
}

void ModuleManager::deactivateAll()
{
    for (const auto& entry : _modules) {
        State& state = *stateOf(entry.first);
        std::lock_guard<std::mutex> hold(state.mutex);
        if (state.loaded) {
            entry.second->pause();
        }
    }
}

void ModuleManager::readAgain(const std::vector<std::shared_ptr<Event>>& lost)
{
    if (lost.empty()) {
        return;
    }
    for (const auto& entry : _modules) {
        State& state = *stateOf(entry.first);
        std::lock_guard<std::mutex> hold(state.mutex);
        if (!state.loaded) {
            entry.second->readAgain(lost);
        }
    }
}

}  // namespace Velto
