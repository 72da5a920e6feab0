/*
 * Adapts the common Windows agent configuration to one product: it supplies the product's identity
 * strings and numbers, and adds its own schema rules to the inherited loading steps. The
 * constructor builds a validator from the inherited settings state, and validateLoaded hands each
 * validation to it. Two overrides treat the cache size specially: upgradeSchema repairs a zero
 * megabyte value from one older generation, and initialisePrivateKey derives the CacheSize setting
 * from CacheSizeM. Both still run the base class step, one after its own work and the other before
 * it.
 */
#include "orvane/OrvaneConfiguration.h"

#include "orvane/OrvaneConfigurationValidator.h"
#include "velto/base/Log.h"
#include "velto/settings/SettingsVocabulary.h"

#ifndef ORVANE_VERSION_TEXT
#error "ORVANE_VERSION_TEXT must name the product version"
#endif

namespace Orvane {

namespace {

constexpr int32_t kOlderGeneration = 4000;

}  // namespace

OrvaneConfiguration::OrvaneConfiguration()
{
    // The validator has to exist before followDefaultAuthKeyTexts is called through this pointer.
    // It takes the default keys in serialised form.
    _validator = std::make_shared<OrvaneConfigurationValidator>(
        _agentKeyCandidate, _defaultTLSAuthKey.serialize(), _defaultAuthKey.serialize(), _moduleConfigurations,
        _defaults, _compareIgnoredSections, _localSections, _localKeys, _encrypted.privateKey(),
        [this](const std::string& section, const std::string& key) { addHiddenKey(section, key); });
    // The placeholder keys are encrypted again whenever the value key changes; the schema follows them.
    _validator->followDefaultAuthKeyTexts(_defaultTLSAuthKeyText, _defaultAuthKeyText);
    _featureNames.push_back(Velto::Product::LogName);
    disableReadOnlyExceptions();
}

OrvaneConfiguration::OrvaneConfiguration(const OrvaneConfiguration& other)
    : Velto::WindowsAgentsCommonConfiguration(other), _validator(other._validator)
{
}

OrvaneConfiguration::~OrvaneConfiguration() = default;

std::unique_ptr<Velto::Settings> OrvaneConfiguration::clone()
{
    // Held until the copy constructor has finished, since the returned object is built before this
    // local is destroyed.
    Velto::SettingsLock lock(*this);
    return std::unique_ptr<Velto::Settings>(new OrvaneConfiguration(*this));
}

int32_t OrvaneConfiguration::getSchemaVersion(Velto::SettingsLoadContext& context)
{
    return Velto::WindowsAgentsCommonConfiguration::getSchemaVersion(context);
}

void OrvaneConfiguration::validateLoaded(int32_t generation, Velto::SettingsLoadContext& context)
{
    _validator->validate(generation, context);
}

int32_t OrvaneConfiguration::upgradeSchema(int32_t generation, Velto::SettingsLoadContext& context)
{
    // Only a stored 0 from generation 4000 is raised to 1; a missing value stays missing, and 64
    // stays 64. The change is made before the base upgrade, so that step works on the corrected
    // number.
    if (generation == kOlderGeneration) {
        const auto megabytes = context.getOptionalNumber(Velto::Section::Network, Velto::NetworkKey::CacheSizeM);
        if (megabytes && *megabytes == 0) {
            context.putNumber(Velto::Section::Network, Velto::NetworkKey::CacheSizeM, 1);
        }
    }
    return Velto::WindowsAgentsCommonConfiguration::upgradeSchema(generation, context);
}

void OrvaneConfiguration::initialisePrivateKey(Velto::SettingsLock& lock)
{
    Velto::WindowsAgentsCommonConfiguration::initialisePrivateKey(lock);
    // Uses the caller's lock for both the read and the write. When CacheSizeM is present, its
    // converted value replaces whatever CacheSize held; when it is absent, CacheSize is left alone
    // here.
    const auto megabytes = getOptionalNumber(lock, Velto::Section::Network, Velto::NetworkKey::CacheSizeM);
    if (megabytes) {
        setNumber(lock, Velto::Section::Network, Velto::NetworkKey::CacheSize, convertCacheSizeM(*megabytes));
    }
}

void OrvaneConfiguration::convertLegacyDestinations(Velto::SettingsLoadContext& context)
{
    Velto::WindowsAgentsCommonConfiguration::convertLegacyDestinations(context);
}

std::string OrvaneConfiguration::getLogName()
{
    return Velto::Product::LogName;
}

std::string OrvaneConfiguration::getProductDisplayName()
{
    return "Velto Enterprise Orvane For Windows";
}

std::string OrvaneConfiguration::getProductName()
{
    return Velto::Product::Word;
}

std::string OrvaneConfiguration::getVersion()
{
    return ORVANE_VERSION_TEXT;
}

std::string OrvaneConfiguration::getShortName()
{
    return "orvane";
}

std::string OrvaneConfiguration::getPackagePrefix()
{
    return "qz-orvane-Windows-";
}

std::string OrvaneConfiguration::getDocumentationId()
{
    return "ORV580";
}

int32_t OrvaneConfiguration::getAgentTypeId()
{
    return 2;
}

uint64_t OrvaneConfiguration::getEventSizeEstimate()
{
    return 16384;
}

std::string OrvaneConfiguration::getAgentType()
{
    return "AGENT_TYPE_ORVANE";
}

}  // namespace Orvane
