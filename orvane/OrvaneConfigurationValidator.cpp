#include "orvane/OrvaneConfigurationValidator.h"

#include "velto/settings/SettingsSource.h"
#include "velto/settings/SettingsVocabulary.h"
#include "velto/validators/Validators.h"

namespace Orvane {

namespace {
typedef Velto::NumberValidator<0, 0, 0> Number;
}

OrvaneConfigurationValidator::OrvaneConfigurationValidator(
    const std::string& agentKey, const std::string& defaultTLSAuthKeyText, const std::string& defaultAuthKeyText,
    ModuleConfigurations& moduleConfigurations, boost::property_tree::ptree& defaults,
    std::set<std::string>& compareIgnoredSections, std::vector<std::string>& localSections,
    std::vector<std::pair<std::string, std::string>>& localKeys, const Velto::PrivateKeyDetails& privateKey,
    const HiddenKeyRegistrar& hideKey)
    : Velto::AgentSettingsSchemaValidator(agentKey, defaultTLSAuthKeyText, defaultAuthKeyText, moduleConfigurations,
                                          defaults, compareIgnoredSections, localSections, localKeys, privateKey,
                                          hideKey)
{
    setDefaultNumber(Velto::Section::Config, Velto::ConfigKey::filecheckpast, 1);
    setDefaultNumber(Velto::Section::Remote, Velto::RemoteKey::WebPort, 6162);
    setDefaultNumber(Velto::Section::Config, Velto::ConfigKey::IISLogFlush, 0);
    setDefaultNumber(Velto::Section::Network, Velto::NetworkKey::CacheSizeM, 1);
}

void OrvaneConfigurationValidator::validate(int32_t generation, Velto::SettingsLoadContext& context)
{
    // The agent's step on the console port puts the default into the tree when the source lacks the
    // key; checking that default again must not make the source supply it (it would hide the port a
    // lower layer sets).
    const bool hadWebPort =
        static_cast<bool>(context.getOptionalString(Velto::Section::Remote, Velto::RemoteKey::WebPort));
    Velto::AgentSettingsSchemaValidator::validate(generation, context);
    if (generation == 0) {
        return;
    }
    {
        Number flush(0, 1);
        validateKey(context, Velto::Section::Config, Velto::ConfigKey::IISLogFlush, flush);
    }
    {
        // Checked like its sibling flag, so that the layer that sets it is read, and a document the
        // agent wrote (which carries it) comes back in whole.
        Number checkPast(0, 1);
        validateKey(context, Velto::Section::Config, Velto::ConfigKey::filecheckpast, checkPast);
    }
    if (hadWebPort || !context.getOptionalString(Velto::Section::Remote, Velto::RemoteKey::WebPort)) {
        Number port(1, 65535);
        validateKey(context, Velto::Section::Remote, Velto::RemoteKey::WebPort, port);
    }
    if (generation == 4000) {
        // The older layout may say 0 (no size); the upgrade turns that into 1.
        Number cacheSize(0, 1024);
        validateKeyOr(context, Velto::Section::Network, Velto::NetworkKey::CacheSizeM, cacheSize, "0");
    } else if (generation == 5000) {
        Number cacheSize(1, 1024);
        validateKey(context, Velto::Section::Network, Velto::NetworkKey::CacheSizeM, cacheSize);
    }
}

}  // namespace Orvane
