#pragma once
// A module configuration with nothing in it: every operation of the settings store does nothing and
// every layer may supply every key. Tests derive from it to give a module the one rule they look at.
#include <cstdint>
#include <memory>
#include <string>

#include "velto/agent/AgentModuleConfiguration.h"

namespace OrvaneTest {

class EmptyModuleConfiguration : public Velto::AgentModule::Configuration {
public:
    void clear() override {}
    void load(Velto::SettingsLock&, Velto::Settings&) override {}
    void save(Velto::SettingsLock&, Velto::Settings&) override {}
    std::shared_ptr<void> unusedHook() override { return nullptr; }
    bool acceptEntry(const std::string&, const std::string&, const std::string&) override { return true; }
    void validate(std::int32_t, Velto::SettingsLoadContext&) override {}
    std::int32_t upgradeSchema(std::int32_t generation, Velto::SettingsLoadContext&) override { return generation; }
    std::shared_ptr<Velto::AgentModule::Configuration> create() override
    {
        return std::make_shared<EmptyModuleConfiguration>();
    }
};

}  // namespace OrvaneTest
