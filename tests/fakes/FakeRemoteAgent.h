#pragma once
// The agent as the remote client's tests give it to the client: the facts of the agent's settings
// come from the product's binding over the test's own settings (its registry layers, the machine's
// Root store as the test filled it, the remote settings layer), and the service is reduced to a count
// of the restarts the client asks for, so no agent service and no subclass of the client's thread
// is needed.
//
// Owner: the test fixture; it outlives every client it is given to. Thread: the client's; the count
// may be read from the test's thread at any time.
#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "velto/agent/AgentSettings.h"
#include "velto/remote/RemoteAgent.h"
#include "velto/remote/SettingsRemoteAgent.h"

namespace OrvaneTest {

class FakeRemoteAgent final : public Velto::RemoteAgent {
public:
    FakeRemoteAgent(Velto::AgentSettings& settings, Velto::SettingsRemoteAgentOptions options)
        : _settings(settings, [] {}, std::move(options))
    {
    }

    std::vector<Velto::ManagerTarget> managers() override { return _settings.managers(); }
    std::string settingsDocument() override { return _settings.settingsDocument(); }
    std::string agentToken() override { return _settings.agentToken(); }
    bool strictCertificateCheck() override { return _settings.strictCertificateCheck(); }
    std::vector<std::string> trustAnchors() override { return _settings.trustAnchors(); }
    std::string state(const char* key) override { return _settings.state(key); }
    void setState(const char* key, const std::string& value) override { _settings.setState(key, value); }
    bool saveSettings() override { return _settings.saveSettings(); }
    Velto::ApplyResult applyConfiguration(boost::property_tree::ptree&& configuration, bool nameRefusals) override
    {
        return _settings.applyConfiguration(std::move(configuration), nameRefusals);
    }
    // Counted, not served: the test plays the restart itself where it needs one.
    void requestRestart() override { ++restarts; }
    Velto::InstalledProduct installedProduct() override { return _settings.installedProduct(); }

    // The restarts asked for.
    std::atomic<int> restarts{0};

private:
    // The product's binding of the settings facts.
    Velto::SettingsRemoteAgent _settings;
};

}  // namespace OrvaneTest
