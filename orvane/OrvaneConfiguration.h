#pragma once
// The product's configuration: the one settings object of the process.
//
// `Orvane::OrvaneConfiguration` completes the settings chain (store, agent settings, Windows level)
// with the product's identity, its schema (`Orvane::OrvaneConfigurationValidator`, shared with every
// copy), the product's step of the older layout and the event cache size given in MiB. Program main
// creates it, registers the registry layers and passes it by pointer to every subsystem; every thread
// reads and writes it under its mutex (see velto/Settings.h). `clone` gives the service's periodic
// settings check a private copy to load and compare with the live object; a clone must not outlive
// the object it was made from (the shared schema refers to that object's members).
#include <cstdint>
#include <memory>
#include <string>

#include "velto/agent/WindowsAgentsCommonConfiguration.h"

namespace Orvane {

class OrvaneConfigurationValidator;

class OrvaneConfiguration : public Velto::WindowsAgentsCommonConfiguration {
public:
    // Builds the agent level, writes every default through the product schema, announces the
    // product's log feature and turns refused writes to read-only keys into silent no-ops.
    OrvaneConfiguration();
    // Copy of another product configuration (the caller holds its lock); shares its schema.
    OrvaneConfiguration(const OrvaneConfiguration& other);
    ~OrvaneConfiguration() override;

    // A copy owned by the caller, made under this object's lock.
    std::unique_ptr<Velto::Settings> clone() override;

    int32_t getSchemaVersion(Velto::SettingsLoadContext& context) override;
    void validateLoaded(int32_t generation, Velto::SettingsLoadContext& context) override;
    int32_t upgradeSchema(int32_t generation, Velto::SettingsLoadContext& context) override;
    // The agent's set-up, then Network "CacheSize" from "CacheSizeM".
    void initialisePrivateKey(Velto::SettingsLock& lock) override;
    void convertLegacyDestinations(Velto::SettingsLoadContext& context) override;

    // The product identity.
    std::string getLogName() override;
    std::string getProductDisplayName() override;
    std::string getProductName() override;
    std::string getVersion() override;
    std::string getShortName() override;
    std::string getPackagePrefix() override;
    // The product's page in the maker's documentation (https://brenmoor.example).
    std::string getDocumentationId() override;
    int32_t getAgentTypeId() override;
    uint64_t getEventSizeEstimate() override;
    std::string getAgentType() override;

private:
    std::shared_ptr<OrvaneConfigurationValidator> _validator;
};

}  // namespace Orvane
