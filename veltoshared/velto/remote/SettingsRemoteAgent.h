#pragma once
// The agent as the remote-management client sees it in the product: its settings (managers,
// certificate preference, State, the settings document), the machine's root certificates, the
// remote settings layer a received configuration is written to, and the service's restart.
//
// Owner: the agent service, which makes one with each client and destroys it after the client.
// Thread: the client's own (see `Velto::RemoteAgent`). Every settings access goes through the
// settings' locked accessors (one short hold each; nothing slow runs under the settings mutex); the
// restart is only asked for and returns at once.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velto/agent/AgentSettings.h"
#include "velto/remote/RemoteAgent.h"
#include "velto/remote/RemoteConfigurationImport.h"
#include "velto/remote/upgrade/ReleaseSigner.h"
#include "velto/settings/SettingsSource.h"

namespace Velto {

// Seams for tests; the defaults are the product's.
struct SettingsRemoteAgentOptions {
    // The temporary settings a received configuration is checked on; required.
    RemoteConfigurationImport::SettingsFactory makeTemporarySettings;
    // The remote settings layer; null: the registry's remote layer key.
    std::function<std::unique_ptr<SettingsSource>()> remoteLayer;
};

// The release signer this machine's settings name (Config "UpgradeSignerKey" and
// "UpgradeSignerPrefix"); nothing while either is empty.
std::optional<ReleaseSigner> configuredReleaseSigner(AgentSettings& settings);

class SettingsRemoteAgent final : public RemoteAgent {
public:
    // restart: asks the service for the restart of every service; returns at once.
    SettingsRemoteAgent(AgentSettings& settings, std::function<void()> restart, SettingsRemoteAgentOptions options);
    SettingsRemoteAgent(const SettingsRemoteAgent&) = delete;
    SettingsRemoteAgent& operator=(const SettingsRemoteAgent&) = delete;

    std::vector<ManagerTarget> managers() override;
    std::string settingsDocument() override;
    std::string agentToken() override;
    bool strictCertificateCheck() override;
    std::vector<std::string> trustAnchors() override;
    std::string state(const char* key) override;
    void setState(const char* key, const std::string& value) override;
    bool saveSettings() override;
    ApplyResult applyConfiguration(boost::property_tree::ptree&& configuration, bool nameRefusals) override;
    void requestRestart() override;
    InstalledProduct installedProduct() override;

private:
    AgentSettings& _settings;
    std::function<void()> _restart;
    SettingsRemoteAgentOptions _options;
};

}  // namespace Velto
