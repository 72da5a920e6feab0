#pragma once
// The agent's client of the central agent manager (KOV).
//
// `Velto::RemoteHandler` is a thread with its own I/O loop; every manager exchange, every request
// timer and every libcurl transfer runs on that loop, one transfer at a time over the one
// `Curl::Easy`, made with the first request (only then is libcurl loaded). It knows the manager's protocol and nothing of the agent: every agent fact it sends
// and every result it keeps goes through the bindings at the end of the class, which
// `Velto::DUXHandler` implements.
//
//   thread body:  managers ─► nextRemote ─► version ─► connect | reconnect ─► ping ─┐
//                                                                                   │
//                 ┌────────────── ping every nextPing seconds ◄─────────────────────┘
//                 └─► action "none": configuration (registration first without an agent id)
//                     action "upgrade": the upgrade flow
//
//   failures:     version ─► next manager (after the last one: all again, after the delay);
//                 connect ─► version; reconnect ─► connect;
//                 ping ─► reconnect; configuration ─► configuration again (registration on 404);
//                 registration ─► registration again. Delays grow from 30 s to about 15 minutes
//                 with consecutive failures (with jitter) and start again after a success.
//
// Delayed requests are kept per type: a request queued for a type replaces the one armed for it.
// A request that finds another transfer in flight waits a second and tries again; it never aborts
// it. Every result handler catches what its steps throw and takes its failure step.
//
// Threads: start and stop from the service thread; everything else on the handler's own thread.
// Only that thread touches the members; stop() only stops the loop.
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/property_tree/ptree_fwd.hpp>
#include <boost/system/error_code.hpp>

#include "velto/agent/ManagerTarget.h"
#include "velto/base/Thread.h"
#include "velto/base/Version.h"
#include "velto/settings/ConfigError.h"

// OpenSSL's certificate store context, as the certificate check receives it.
struct x509_store_ctx_st;

namespace Curl {
class Easy;
class Multi;
}  // namespace Curl

namespace Velto {

// The request types; their numbers key the timers and appear in the log.
enum RequestType : std::int32_t {
    WakeUp = 0,
    VersionRequest = 1,
    Connect = 2,
    Reconnect = 3,
    Register = 4,
    Config = 5,
    Ping = 6,
    Upgrade = 7,
    // The restart after an applied configuration, when its acknowledgement gets no answer.
    Restart = 8,
    // An acknowledgement that waits for another transfer to end.
    Acknowledge = 9,
    // The end of a started installer, collected.
    Installer = 10,
};

// One delayed action of the remote thread.
struct Request {
    std::int32_t type = WakeUp;
    std::function<void()> action;
    std::chrono::steady_clock::time_point due;

    static std::shared_ptr<Request> create(std::int32_t type, std::function<void()> action,
                                           std::chrono::steady_clock::time_point due);
};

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

// Seams for tests; the defaults are the product's.
struct RemoteOptions {
    // The length of one second of the request delays.
    std::chrono::steady_clock::duration second = std::chrono::seconds(1);
    // libcurl's limits for one transfer.
    std::chrono::milliseconds transferTimeout{35000};
    std::chrono::milliseconds connectTimeout{30000};
    // Seconds from an acknowledgement that got no answer to the restart.
    std::int64_t restartFallback = 10;
    // The libcurl loaded at the first request; empty for the system's (Curl::kLibraryName).
    std::string curlLibrary;
};

class RemoteHandler : public Thread {
public:
    explicit RemoteHandler(RemoteOptions options = RemoteOptions());
    // Stops the thread first.
    ~RemoteHandler() override;

    // ----- URLs (H host, P port, T remote token) ------------------------------------------------
    // "https://" H ":" P path
    std::string serverURL(const std::string& path) const;
    // "https://" H ":" P "/api/v1/" T ["/" segment] path
    std::string tokenURL(const std::string& path, const std::string& segment) const;
    // "https://" H ":" P "/api/v1/" T ["/" agentToken "/" collection]
    std::string agentsURL(const std::string& collection, const std::string& agentToken) const;
    // "https://" H ":" P "/api/v1/" T ["/" agentToken "/" collection "/" agentId] path
    std::string agentURL(const std::string& path, const std::string& collection, const std::string& agentToken,
                         const std::string& agentId) const;
    // The host's IPv4 addresses as an indented JSON array of strings.
    virtual std::string getIPAddressesJSON();

    // ----- the agent bindings -------------------------------------------------------------------
    virtual std::vector<ManagerTarget> getManagers() = 0;
    virtual std::string getConfiguration() = 0;
    virtual std::string getAgentToken() = 0;
    virtual std::string getRemoteToken() = 0;
    virtual bool isStrictCertificateCheck() = 0;
    // Certificates (PEM) trusted as roots in addition to the system's.
    virtual std::vector<std::string> getTrustAnchors() = 0;
    virtual void setRemoteToken(const std::string& token) = 0;
    virtual void startUpgrade(const std::string& version) = 0;
    virtual ApplyResult applyConfiguration(const Version& apiVersion, const boost::property_tree::ptree& tree) = 0;
    // Asks the agent for the restart that puts an applied configuration in force.
    virtual void requestRestart() = 0;
    virtual std::string getAgentID() = 0;
    virtual std::string getMasterConfigID() = 0;
    virtual std::string getMasterConfigVersion() = 0;
    virtual std::string getMasterConfigName() = 0;
    virtual std::string getAgentsPath() = 0;
    virtual void setAgentID(const std::string& id) = 0;
    virtual void setMasterConfigID(const std::string& id) = 0;
    virtual void setConfigGroupID(const std::string& id) = 0;
    virtual void setConfigGroupName(const std::string& name) = 0;
    virtual bool saveSettings() = 0;
    virtual void setMasterConfigName(const std::string& name) = 0;
    virtual void setMasterConfigVersion(const std::string& version) = 0;
    virtual void setLastMasterConfigCheckTime(const std::string& text) = 0;
    virtual void setLastMasterConfigApplyTime(const std::string& text) = 0;
    virtual void setMasterConfigError(const std::string& text) = 0;

protected:
    void run() override;
    void onStop() override;

    // Queues the action to run after the delay (seconds, kept between 1 s and a day); replaces the
    // request armed for the same type. Nothing while the thread is stopping.
    void queueRequest(std::int32_t type, std::function<void()> action, std::int64_t delaySeconds);
    // The failure delay: base for the first failure in a row, then doubling up to about 15 minutes
    // (a longer base stays as it is), with jitter.
    std::int64_t failureDelay(std::int64_t base);
    // A success ends the run of failures.
    void resetFailures() { _failures = 0; }
    // False (and the request queued again in a second) while another transfer runs.
    bool transferIdle(std::int32_t type, std::function<void()> retry);
    // The configured managers become the pending list, and the first is tried.
    void takeManagers();
    // The next pending manager, or, when none is left, the managers again after the failure delay.
    void nextManagerOrRetry();
    void nextRemote();
    bool hasRemoteToken() const { return !_remoteToken.empty(); }
    void setBasicAuthentication();
    bool verifycallback(x509_store_ctx_st* context);
    // The URL with the remote token replaced for the log.
    std::string shownURL(const std::string& url) const;
    // Prepares the request object for the current manager: reset, credentials, URL, certificate check.
    void prepare(const std::string& url, bool credentials);
    long responseCode();
    std::string responseBody();

    // ----- the manager session --------------------------------------------------------------------
    void requestAPIVersion();
    void handleAPIResult(const boost::system::error_code& error);
    void requestConnect();
    void connectResult(const boost::system::error_code& error);
    void requestPing();
    void pingResult(const boost::system::error_code& error);
    void requestReconnect();
    void reconnectResult(const boost::system::error_code& error);

    // ----- registration and master configuration --------------------------------------------------
    void requestRegister();
    void registerResult(const boost::system::error_code& error);
    void requestConfig();
    void configResult(const boost::system::error_code& error);
    void settingAcknowledge(const ApplyResult& result, bool restartAfter);
    void settingAcknowledgeResult(const boost::system::error_code& error);
    // The restart the last applied configuration waits for, once.
    void restartAfterApply();
    // While an upgrade downloads or installs, configuration requests wait.
    virtual bool upgradeInProgress() { return false; }

    boost::asio::io_context _io;
    const RemoteOptions _options;
    std::map<std::int32_t, std::unique_ptr<boost::asio::steady_timer>> _timers;
    std::list<ManagerTarget> _pending;
    ManagerTarget _current;
    bool _configInitialised = false;
    Version _apiVersion{1, 0, 0};
    std::unique_ptr<Curl::Multi> _multi;
    std::shared_ptr<Curl::Easy> _easy;
    std::string _remoteToken;
    std::uint32_t _failures = 0;
    bool _restartPending = false;
    bool _anyWarned = false;
    // Guards only the stop request against the body's restart of the loop.
    std::mutex _stopMutex;
    bool _stopping = false;
};

}  // namespace Velto
