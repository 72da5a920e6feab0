#pragma once
// The agent's remote-management client: the manager protocol of `Velto::RemoteHandler` bound to the
// agent's settings and service.
//
// The agent service makes a new one at every start of its services, after the queues, starts it,
// and stops and destroys it before the stop saves the settings, so that the client never writes
// State after that save and every start reads the State the last one left.
//
// Threads: the bindings run on the handler's own thread. Every settings access goes through the
// settings' locked accessors (one short hold each; nothing slow runs under the settings mutex); the
// service is asked only for a restart, which returns at once.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "velto/agent/AgentSettings.h"
#include "velto/remote/RemoteConfigurationImport.h"
#include "velto/remote/RemoteHandler.h"
#include "velto/settings/SettingsSource.h"

namespace Velto {

class AgentService;

// Seams for tests; the defaults are the product's.
struct DUXOptions {
    RemoteOptions remote;
    // The temporary settings a received configuration is checked on; required.
    RemoteConfigurationImport::SettingsFactory makeTemporarySettings;
    // The remote settings layer; null: the registry's remote layer key.
    std::function<std::unique_ptr<SettingsSource>()> remoteLayer;
};

class DUXHandler : public RemoteHandler {
public:
    DUXHandler(AgentService* service, AgentSettings* settings, DUXOptions options);
    // Stops the thread while the bindings' objects still exist.
    ~DUXHandler() override;

    std::vector<ManagerTarget> getManagers() override;
    std::string getConfiguration() override;
    std::string getAgentToken() override;
    std::string getRemoteToken() override;
    bool isStrictCertificateCheck() override;
    std::vector<std::string> getTrustAnchors() override;
    void setRemoteToken(const std::string& token) override;
    void startUpgrade(const std::string& version) override;
    ApplyResult applyConfiguration(const Version& apiVersion, const boost::property_tree::ptree& tree) override;
    void requestRestart() override;
    std::string getAgentID() override;
    std::string getMasterConfigID() override;
    std::string getMasterConfigVersion() override;
    std::string getMasterConfigName() override;
    std::string getAgentsPath() override;
    std::string getProductName();
    std::string getAgentType();
    std::string getOSType();
    std::string getHostName();
    std::string getVersion();
    std::string getWebPort();
    std::string getEffectiveKey();
    void setAgentID(const std::string& id) override;
    void setMasterConfigID(const std::string& id) override;
    void setConfigGroupID(const std::string& id) override;
    void setConfigGroupName(const std::string& name) override;
    bool saveSettings() override;
    void setMasterConfigName(const std::string& name) override;
    void setMasterConfigVersion(const std::string& version) override;
    void setLastMasterConfigCheckTime(const std::string& text) override;
    void setLastMasterConfigApplyTime(const std::string& text) override;
    void setMasterConfigError(const std::string& text) override;

private:
    void setState(const char* key, const std::string& value);

    AgentService* _service;
    AgentSettings* _settings;
    DUXOptions _duxOptions;
};

}  // namespace Velto
