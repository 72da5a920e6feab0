#include "velto/service/Loadable.h"

#include "velto/base/Log.h"

namespace Velto {

namespace {
log::Logger lg("---");
}

Loadable::~Loadable()
{
    _start = nullptr;
    _stop = nullptr;
    _activate = nullptr;
    _deactivate = nullptr;
    _readAgain = nullptr;
}

ModuleManager::ModuleManager() = default;
ModuleManager::~ModuleManager() = default;

std::shared_ptr<Loadable> ModuleManager::find(const std::string& name) const
{
    const auto it = _modules.find(name);
    return it == _modules.end() ? nullptr : it->second;
}

void ModuleManager::reevaluate()
{
    for (const auto& entry : _modules) {
        Loadable& module = *entry.second;
        std::lock_guard<std::mutex> hold(module._mutex);
        if (module._loaded) {
            continue;
        }
        module._start();
        module._loaded = true;
        VELTO_LOG(lg, INFO) << "Module '" << entry.first << "' has been loaded";
    }
}

void ModuleManager::unloadAll()
{
    for (const auto& entry : _modules) {
        Loadable& module = *entry.second;
        std::lock_guard<std::mutex> hold(module._mutex);
        if (!module._loaded) {
            continue;
        }
        module._deactivate();
        module._stop();
        module._loaded = false;
    }
}

void ModuleManager::activateAll()
{
    for (const auto& entry : _modules) {
        Loadable& module = *entry.second;
        std::lock_guard<std::mutex> hold(module._mutex);
        if (module._loaded) {
            module._activate();
        }
    }
}

void ModuleManager::deactivateAll()
{
    for (const auto& entry : _modules) {
        Loadable& module = *entry.second;
        std::lock_guard<std::mutex> hold(module._mutex);
        if (module._loaded) {
            module._deactivate();
        }
    }
}

void ModuleManager::wakeAll()
{
    // The map and the wake callables are fixed once the service is built; waking an idle or stopped
    // driver does no harm, so no module mutex is needed (a stop may hold it while it joins).
    for (const auto& entry : _modules) {
        if (entry.second->_wake) {
            entry.second->_wake();
        }
    }
}

void ModuleManager::readAgain(const std::vector<std::shared_ptr<Event>>& lost)
{
    if (lost.empty()) {
        return;
    }
    for (const auto& entry : _modules) {
        Loadable& module = *entry.second;
        std::lock_guard<std::mutex> hold(module._mutex);
        if (!module._loaded && module._readAgain) {
            module._readAgain(lost);
        }
    }
}

}  // namespace Velto
