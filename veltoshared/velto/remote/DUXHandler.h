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
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velto/agent/AgentSettings.h"
#include "velto/remote/RemoteConfigurationImport.h"
#include "velto/remote/RemoteHandler.h"
#include "velto/remote/upgrade/Release.h"
#include "velto/remote/upgrade/Store.h"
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
    // Who signs releases; without a key no upgrade is installed.
    ReleaseSigner releaseSigner;
    // The largest installer a download may grow to.
    std::uint64_t maxInstallerBytes = 2ull << 30;
};

// The release signer this machine's settings name (Config "UpgradeSignerKey" and
// "UpgradeSignerPrefix"); nothing while either is empty.
std::optional<ReleaseSigner> configuredReleaseSigner(AgentSettings& settings);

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

    // Reports a failed upgrade to the manager; the session goes on with a ping.
    void reportUpgradeFailure(const std::string& message);

protected:
    bool upgradeInProgress() override { return _upgrading; }

private:
    void setState(const char* key, const std::string& value);

    // The upgrade flow (DUXHandlerUpgrade.cpp): release, metafile, installer chunks, check, start.
    void requestRelease(const std::string& version);
    void handleRelease(const boost::system::error_code& error);
    void requestMetaFile();
    void handleMetaFile(const boost::system::error_code& error);
    void requestChunk();
    void handleChunk(const boost::system::error_code& error);
    void finishDownload();
    void handleUpgradeReport(const boost::system::error_code& error);
    // Ends the flow without a report; the session starts again after the delay.
    void retryUpgrade(std::int32_t type);
    void closePartFile();
    // Closes and deletes the part file of the download in progress.
    void removePartFile();
    // Deletes the named file of the upgrade directory, if any, and empties the name.
    void removeStored(std::string& name);
    // Collects the end of the started installer, or looks again in a second.
    void collectInstaller();

    AgentService* _service;
    AgentSettings* _settings;
    DUXOptions _duxOptions;
    // The upgrade in progress.
    std::string _partName;
    // The digest of the installer that the part file holds the beginning of.
    std::string _partDigest;
    // The files this download wrote that do not stay when it fails.
    std::string _metaName;
    std::string _installerName;
    // The started installer until its end is collected; 0 for none.
    std::int64_t _installer = 0;
    Release _release;
    FileSystemStore _store;
    std::fstream _chunkFile;
    std::uint16_t _chunkCounter = 0;
    std::uint64_t _downloaded = 0;
    bool _upgrading = false;
};

}  // namespace Velto
