#pragma once
// The product's settings schema: the agent's schema (Velto::AgentSettingsSchemaValidator) plus the
// product's own keys, the file-check flag, the IIS log flush, the console port and the event cache
// size in MiB, with their defaults and checks.
//
// Created once by the product configuration (Orvane::OrvaneConfiguration) and shared by its copies;
// its defaults are written during construction and never change. validate runs on the loading thread
// for each source, on that source's load context only, and takes no lock of its own.
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "velto/agent/AgentSettingsSchemaValidator.h"

namespace Orvane {

class OrvaneConfigurationValidator : public Velto::AgentSettingsSchemaValidator {
public:
    // The agent schema's arguments (see Velto::AgentSettingsSchemaValidator); writes the agent's
    // defaults, then the product's.
    OrvaneConfigurationValidator(const std::string& agentKey, const std::string& defaultTLSAuthKeyText,
                                 const std::string& defaultAuthKeyText, ModuleConfigurations& moduleConfigurations,
                                 boost::property_tree::ptree& defaults, std::set<std::string>& compareIgnoredSections,
                                 std::vector<std::string>& localSections,
                                 std::vector<std::pair<std::string, std::string>>& localKeys,
                                 const Velto::PrivateKeyDetails& privateKey, const HiddenKeyRegistrar& hideKey);

    // The agent's checks (the module configurations' included), then the product's keys.
    void validate(int32_t generation, Velto::SettingsLoadContext& context) override;
};

}  // namespace Orvane
