/*
 * Answers the protocol's questions about the agent out of AgentSettings and puts what the manager
 * sends back into the same settings object. The short methods are a single settings call each; the
 * heavier work is in applyConfiguration, which runs a received tree through
 * RemoteConfigurationImport against the remote layer. Applying does not restart anything by
 * itself: that is asked for separately through requestRestart, and State values are set first and
 * saved later with saveSettings. The service and settings pointers are borrowed, so both must
 * outlive the handler.
 */
#include "velto/remote/DUXHandler.h"

#include <stdexcept>

#include "velto/base/Log.h"
#include "velto/certificates/CertificateStore.h"
#include "velto/documents/AgentJSONConfigFormatter.h"
#include "velto/documents/BufferSource.h"
#include "velto/platform/files/Process.h"
#include "velto/service/AgentService.h"
#include "velto/settings/RegistrySource.h"
#include "velto/settings/SettingsVocabulary.h"

namespace Velto {

namespace {

log::Logger lg("KOV");

}  // namespace

std::optional<ReleaseSigner> configuredReleaseSigner(AgentSettings& settings)
{
    ReleaseSigner signer{settings.getUpgradeSignerKey(), settings.getUpgradeSignerPrefix()};
    // Half a signer counts as none: a key without a prefix, or a prefix without a key, gives
    // nullopt.
    if (signer.publicKeyPem.empty() || signer.verificationPrefix.empty()) {
        return std::nullopt;
    }
    return signer;
}

// The base class is initialised before the members, so it reads options.remote while options is
// still whole; the move into _duxOptions comes after.
DUXHandler::DUXHandler(AgentService* service, AgentSettings* settings, DUXOptions options)
    : RemoteHandler(options.remote), _service(service), _settings(settings), _duxOptions(std::move(options))
{
    // A factory given by the caller stays as it is. The default one is called anew for each
    // configuration, so no registry source is held between two of them.
    if (!_duxOptions.remoteLayer) {
        _duxOptions.remoteLayer = [] { return std::make_unique<RegistrySource>(remoteSettingsKeyPath(), 1); };
    }
}

DUXHandler::~DUXHandler()
{
    // This has to happen here and not be left to the base destructor: by then the members are gone
    // and virtual calls no longer reach this class. It also comes before _installer is read, which
    // the upgrade flow changes.
    stop();
    // An installer still running is no longer looked after; one that ended is collected here.
    Platform::collectProgram(_installer);
}

std::vector<ManagerTarget> DUXHandler::getManagers()
{
    std::vector<ManagerTarget> managers;
    for (const auto& manager : _settings->getObjectives()) {
        // Entries without a host are skipped and the order of the others is kept; the result is
        // empty when no entry has a host.
        if (!manager.host.empty()) {
            managers.push_back(manager);
        }
    }
    return managers;
}

std::string DUXHandler::getConfiguration()
{
    // The formatter is declared before the document that is built on it, so it is destroyed after
    // it.
    AgentJSONConfigFormatter formatter(_settings);
    BufferSource document(formatter);
    // A failed export throws, so that the caller never sends an empty or half-written document as
    // the agent's configuration.
    if (!_settings->exportTo(document)) {
        throw std::runtime_error("the settings document could not be written");
    }
    return document.getText();
}

std::string DUXHandler::getAgentToken()
{
    return AgentSettings::getAgentToken();
}

std::string DUXHandler::getRemoteToken()
{
    return _settings->getKOVCToken();
}

bool DUXHandler::isStrictCertificateCheck()
{
    // The comparison is exact and case-sensitive: an empty value, "strict" or any other text gives
    // false.
    return _settings->lockedGetString(Section::Certificate, CertificateKey::DestinationCertPreferenceKOV) == "STRICT";
}

std::vector<std::string> DUXHandler::getTrustAnchors()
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
        // An unreadable store is not fatal: the anchors gathered so far are returned, which may be
        // none.
        VELTO_LOG(lg, WARNING) << "The machine's root certificates could not be read: " << e.what();
    }
    return anchors;
}

void DUXHandler::setRemoteToken(const std::string& token)
{
    _settings->setKOVCToken(token);
}

ApplyResult DUXHandler::applyConfiguration(const Version& /*apiVersion*/, const boost::property_tree::ptree& tree)
{
    // The configuration carries settings: the log names only its size.
    VELTO_LOG(lg, TRACE) << "Config: " << tree.size() << " sections";
    ApplyResult result;
    try {
        // The import gets the layer by reference, so the layer is declared first and outlives it.
        const std::unique_ptr<SettingsSource> layer = _duxOptions.remoteLayer();
        RemoteConfigurationImport import(*_settings, *layer, _duxOptions.makeTemporarySettings);
        // The tree is const, which selects the overload that copies it; the import erases and
        // renumbers in that copy and the caller's tree stays as received.
        result = import.apply(tree);
    } catch (const ValidationException& e) {
        VELTO_LOG(lg, ERROR) << "The received configuration is not valid: " << e.what();
        // When apply throws, nothing was assigned and the result still holds its default outcome,
        // Applied. Without this line a failure would be reported as success.
        result.outcome = ApplyResult::Failed;
        // The same code that the import gives for a refused setting, so a caller sees one kind of
        // error for both.
        result.errors.push_back(ConfigError::now(16));
    } catch (const std::exception& e) {
        VELTO_LOG(lg, ERROR) << "The received configuration is not valid: " << e.what();
        result.outcome = ApplyResult::Failed;
        result.errors.push_back(ConfigError::now(16));
    }
    // The switch only logs. With five new settings of which one is invalid, the other four are
    // written and the outcome is Partial, with an error for the fifth.
    switch (result.outcome) {
    case ApplyResult::Applied:
        VELTO_LOG(lg, INFO) << "Configuration has succesfully been applied. Restarting all services... ";
        break;
    // The result may still carry errors here: settings that were left out are listed even when the
    // rest is already in force.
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

void DUXHandler::requestRestart()
{
    // The restart stops and destroys this handler, so nothing here may wait for it to finish.
    _service->restart();
}

std::string DUXHandler::getAgentID()
{
    return _settings->getAgentID();
}

std::string DUXHandler::getMasterConfigID()
{
    return _settings->getMasterConfigID();
}

std::string DUXHandler::getMasterConfigVersion()
{
    return _settings->getMasterConfigVersion();
}

std::string DUXHandler::getMasterConfigName()
{
    return _settings->getMasterConfigName();
}

std::string DUXHandler::getAgentsPath()
{
    return "agents";
}

std::string DUXHandler::getProductName()
{
    return _settings->getProductDisplayName();
}

std::string DUXHandler::getAgentType()
{
    return _settings->getAgentType();
}

std::string DUXHandler::getOSType()
{
    return _settings->getOSName();
}

std::string DUXHandler::getHostName()
{
    return _settings->getHostIdentity();
}

std::string DUXHandler::getVersion()
{
    return _settings->getVersion();
}

std::string DUXHandler::getWebPort()
{
    return std::to_string(_settings->lockedGetNumber(Section::Remote, RemoteKey::WebPort));
}

// This is the key the import seals received secrets under before it writes them, so the value must
// stay out of logs.
std::string DUXHandler::getEffectiveKey()
{
    return _settings->getEncryptionKey();
}

// Each call takes the settings lock for itself, so a group of setters is not one step: another
// thread may see a new configuration ID beside the old version. A received configuration cannot
// set these values, as the import leaves out the State section.
void DUXHandler::setState(const char* key, const std::string& value)
{
    _settings->lockedSetString(Section::State, key, value);
}

void DUXHandler::setAgentID(const std::string& id)
{
    setState(StateKey::AgentID, id);
}

void DUXHandler::setMasterConfigID(const std::string& id)
{
    setState(StateKey::MasterConfigID, id);
}

void DUXHandler::setConfigGroupID(const std::string& id)
{
    setState(StateKey::ConfigGroupID, id);
}

void DUXHandler::setConfigGroupName(const std::string& name)
{
    setState(StateKey::ConfigGroupName, name);
}

// Call it once after a group of State setters; a false result means that the values set so far may
// be lost at the next start.
bool DUXHandler::saveSettings()
{
    return _settings->save();
}

void DUXHandler::setMasterConfigName(const std::string& name)
{
    setState(StateKey::MasterConfigName, name);
}

void DUXHandler::setMasterConfigVersion(const std::string& version)
{
    setState(StateKey::MasterConfigVersion, version);
}

void DUXHandler::setLastMasterConfigCheckTime(const std::string& text)
{
    setState(StateKey::LastMasterConfigCheckTime, text);
}

void DUXHandler::setLastMasterConfigApplyTime(const std::string& text)
{
    setState(StateKey::LastMasterConfigApplyTime, text);
}

void DUXHandler::setMasterConfigError(const std::string& text)
{
    setState(StateKey::MasterConfigError, text);
}

}  // namespace Velto
