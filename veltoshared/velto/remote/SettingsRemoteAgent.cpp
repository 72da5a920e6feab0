/*
 * Answers the remote-management client from the live settings, the machine's root certificates and
 * the callbacks it was given. applyConfiguration() is the longest path: it hands a received tree
 * to a RemoteConfigurationImport with a newly made remote layer and turns exceptions into a failed
 * result. Changing state, saving and restarting are separate calls, so the client decides their
 * order.
 */
#include "velto/remote/SettingsRemoteAgent.h"

#include <stdexcept>
#include <utility>

#include "velto/base/Log.h"
#include "velto/certificates/CertificateStore.h"
#include "velto/documents/AgentJSONConfigFormatter.h"
#include "velto/documents/BufferSource.h"
#include "velto/settings/RegistrySource.h"
#include "velto/settings/SettingsVocabulary.h"

namespace Velto {

namespace {

log::Logger lg("KOV");

}  // namespace

std::optional<ReleaseSigner> configuredReleaseSigner(AgentSettings& settings)
{
    ReleaseSigner signer{settings.getUpgradeSignerKey(), settings.getUpgradeSignerPrefix()};
    // Half a signer cannot check a release, so a key without a prefix, or a prefix without a key,
    // counts as none configured.
    if (signer.publicKeyPem.empty() || signer.verificationPrefix.empty()) {
        return std::nullopt;
    }
    return signer;
}

SettingsRemoteAgent::SettingsRemoteAgent(AgentSettings& settings, std::function<void()> restart,
                                         SettingsRemoteAgentOptions options)
    : _settings(settings), _restart(std::move(restart)), _options(std::move(options))
{
    // The default is a factory, not a layer: a new registry source is made for each configuration
    // applied, not one for the agent's life.
    if (!_options.remoteLayer) {
        _options.remoteLayer = [] { return std::make_unique<RegistrySource>(remoteSettingsKeyPath(), 1); };
    }
}

std::vector<ManagerTarget> SettingsRemoteAgent::managers()
{
    std::vector<ManagerTarget> managers;
    for (const auto& manager : _settings.getObjectives()) {
        // An objective without a host gives the client nothing to connect to.
        if (!manager.host.empty()) {
            managers.push_back(manager);
        }
    }
    return managers;
}

std::string SettingsRemoteAgent::settingsDocument()
{
    AgentJSONConfigFormatter formatter(&_settings);
    BufferSource document(formatter);
    // The text is taken only after exportTo() reports success, so a half-written document is not
    // returned.
    if (!_settings.exportTo(document)) {
        throw std::runtime_error("the settings document could not be written");
    }
    return document.getText();
}

std::string SettingsRemoteAgent::agentToken()
{
    return AgentSettings::getAgentToken();
}

bool SettingsRemoteAgent::strictCertificateCheck()
{
    // The comparison is exact: an empty value, or "strict" in lower case, gives false.
    return _settings.lockedGetString(Section::Certificate, CertificateKey::DestinationCertPreferenceKOV) == "STRICT";
}

std::vector<std::string> SettingsRemoteAgent::trustAnchors()
{
    std::vector<std::string> anchors;
    try {
        WinCertificateStore roots("Root");
        for (const auto& certificate : roots.getCertificates()) {
            if (!certificate.certificatePem.empty()) {
                anchors.push_back(certificate.certificatePem);
            }
        }
    } catch (const std::exception& e) {
        // An unreadable store does not stop the client: the anchors gathered before the error,
        // perhaps none, are returned.
        VELTO_LOG(lg, WARNING) << "The machine's root certificates could not be read: " << e.what();
    }
    return anchors;
}

std::string SettingsRemoteAgent::state(const char* key)
{
    return _settings.lockedGetString(Section::State, key);
}

void SettingsRemoteAgent::setState(const char* key, const std::string& value)
{
    // save() is not called here; saveSettings() does that.
    _settings.lockedSetString(Section::State, key, value);
}

bool SettingsRemoteAgent::saveSettings()
{
    return _settings.save();
}

ApplyResult SettingsRemoteAgent::applyConfiguration(boost::property_tree::ptree&& tree, bool nameRefusals)
{
    // The configuration carries settings: the log names only its size.
    VELTO_LOG(lg, TRACE) << "Config: " << tree.size() << " sections";
    ApplyResult result;
    try {
        // The layer is declared before the import that is given a reference to it, so it is
        // destroyed after it.
        const std::unique_ptr<SettingsSource> layer = _options.remoteLayer();
        RemoteConfigurationImport import(_settings, *layer, _options.makeTemporarySettings);
        result = import.apply(std::move(tree), nameRefusals);
    } catch (const std::exception& e) {
        // An exception skips the assignment, so result still has its initial value and gets its
        // outcome and one error here; the caller sees a failure, not an exception.
        VELTO_LOG(lg, ERROR) << "The received configuration is not valid: " << e.what();
        result.outcome = ApplyResult::Failed;
        result.errors.push_back(ConfigError::now(16));
    }
    // The messages for Applied and Partial announce a restart, but nothing is restarted here; that
    // takes a call of requestRestart().
    switch (result.outcome) {
    case ApplyResult::Applied:
        VELTO_LOG(lg, INFO) << "Configuration has succesfully been applied. Restarting all services... ";
        break;
    case ApplyResult::Unchanged:
        VELTO_LOG(lg, INFO) << "The received configuration is the one in force; nothing to apply";
        break;
    case ApplyResult::Partial:
        VELTO_LOG(lg, WARNING) << "Some of the received configuration settings could not be applied; the rest "
                                  "is applied. Restarting all services... ";
        break;
    case ApplyResult::Failed:
        VELTO_LOG(lg, ERROR) << "Failed to update configuration.";
        break;
    }
    return result;
}

void SettingsRemoteAgent::requestRestart()
{
    _restart();
}

InstalledProduct SettingsRemoteAgent::installedProduct()
{
    InstalledProduct product;
    product.displayName = _settings.getProductDisplayName();
    product.version = _settings.getVersion();
    product.packagePrefix = _settings.getPackagePrefix();
    product.upgradeDirectory = _settings.getUpgradePath();
    return product;
}

}  // namespace Velto
