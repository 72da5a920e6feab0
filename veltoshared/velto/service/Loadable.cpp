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

}  // namespace Velto
