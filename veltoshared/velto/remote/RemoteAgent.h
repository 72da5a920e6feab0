#pragma once
// What the remote-management client knows of the agent.
//
// `Velto::RemoteHandler` speaks the manager's protocol and nothing else: every agent fact it sends
// and every result it keeps goes through this interface. The product's is
// `Velto::SettingsRemoteAgent` (the agent's settings, the machine's root certificates, the remote
// settings layer and the service's restart); tests give one of their own.
//
// Owner: whoever makes the client; it outlives the client. Thread: the client calls it from its own
// thread only, one call at a time.
#include <string>
#include <vector>

#include <boost/property_tree/ptree_fwd.hpp>

#include "velto/agent/ManagerTarget.h"
#include "velto/settings/ConfigError.h"

namespace Velto {

// The outcome of applying a received configuration.
struct ApplyResult {
    enum Outcome {
        Applied,    // written; the services restart once the acknowledgement is answered
        Unchanged,  // equal to what the remote layer holds: acknowledged, nothing restarts
        Partial,    // written without the settings the errors name; restarts as Applied does
        Failed,     // nothing written; the errors say why
    };
    Outcome outcome = Applied;
    std::vector<ConfigError> errors;

    // The configuration is the one in force (once the services restarted, when written).
    bool success() const { return outcome != Failed; }
    // The remote layer was written: a restart puts it in force.
    bool written() const { return outcome == Applied || outcome == Partial; }
};

// The running product, as an offered release must match it.
struct InstalledProduct {
    // The name a release's metafile must give (PRODUCT_NAME).
    std::string displayName;
    // The running version; a release must be newer.
    std::string version;
    // The package name in the release's URL.
    std::string packagePrefix;
    // Where downloads and installers are kept.
    std::string upgradeDirectory;
};

struct RemoteAgent {
    virtual ~RemoteAgent() = default;

    // The managers to try, in order (only entries with a host).
    virtual std::vector<ManagerTarget> managers() = 0;
    // The settings document that connect, reconnect, registration and the configuration request
    // send; throws when it cannot be written.
    virtual std::string settingsDocument() = 0;
    // The token that names this agent in the manager's URLs.
    virtual std::string agentToken() = 0;
    // True: the manager's certificate is checked (the certificate preference STRICT).
    virtual bool strictCertificateCheck() = 0;
    // Certificates (PEM) trusted as roots in addition to the system's.
    virtual std::vector<std::string> trustAnchors() = 0;

    // A value of the State section the session keeps (StateKey: the remote token, the agent and
    // master configuration identities, the check and apply times, the status text).
    virtual std::string state(const char* key) = 0;
    virtual void setState(const char* key, const std::string& value) = 0;
    // Saves the settings with the State set so far; false when they could not be saved.
    virtual bool saveSettings() = 0;

    // Writes a received configuration (the members of its "Configuration") where it takes effect at
    // the next restart. It is handed over: worked on in place, not copied (a tree has no move), and
    // left changed. nameRefusals: the settings left out are named in the log (false when this
    // configuration's were named before).
    virtual ApplyResult applyConfiguration(boost::property_tree::ptree&& configuration, bool nameRefusals) = 0;
    // Asks for the restart that puts an applied configuration in force; returns at once.
    virtual void requestRestart() = 0;

    virtual InstalledProduct installedProduct() = 0;
};

}  // namespace Velto
