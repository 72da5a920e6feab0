#pragma once
// The agent's client of the central agent manager (KOV).
//
// `Velto::RemoteHandler` is a thread with its own I/O loop; every manager exchange, every request
// timer and every libcurl transfer runs on that loop, one transfer at a time over the one
// `Curl::Easy`, made with the first request (only then is libcurl loaded). It knows the manager's
// protocol and nothing of the agent: every agent fact it sends and every result it keeps goes
// through the `Velto::RemoteAgent` it is given.
//
//   thread body:  managers ─► nextRemote ─► version ─► connect | reconnect ─► ping ─┐
//                                                                                   │
//                 ┌────────────── ping every nextPing seconds ◄─────────────────────┘
//                 └─► action "none": configuration (registration first without an agent id)
//                     action "upgrade": the upgrade flow (RemoteHandlerUpgrade.cpp)
//
//   failures:     version ─► next manager (after the last one: all again, after the delay);
//                 connect ─► version; reconnect ─► connect;
//                 ping ─► reconnect; configuration ─► configuration again (registration on 404);
//                 registration ─► registration again; upgrade report ─► the report again
//                 (the session goes on meanwhile). Delays grow from 30 s to about 15 minutes
//                 with consecutive failures (with jitter) and start again after a success. While
//                 a failed configuration or registration request's delay runs, a ping asks for
//                 neither.
//
// An acknowledgement is kept in State (with its master configuration's ID and version) until the
// manager answers it with a success, and is sent again after the failure delay, also by the next
// start. A master configuration refused whole is noted in State by its ID and version once the
// manager has taken its acknowledgement: offered again, it is neither applied nor acknowledged
// again (also after a restart); a new version is. A refused offer is not read past its ID and
// version; a configuration text with more sections or keys than the settings can hold is a failed
// answer, refused before a tree of it is built.
//
// A refused upgrade is reported to the manager once per release and is no failure of the session:
// the pings keep the manager's rhythm and the configuration goes on; the same release is tried
// again only after a delay of its own, and a report the manager does not take is sent again after
// that delay. What has been reported, and which configurations' refused settings were named in the
// log, is kept in a `Velto::RemoteMemory` that outlives the client (a restart of the services makes
// a new one).
//
// Delayed requests are kept per type: a request queued for a type replaces the one armed for it.
// A request that finds another transfer in flight (until its completion handler has run) waits a
// second and tries again; it never aborts it. Every result handler catches what its steps throw and
// takes its failure step.
//
// Owner: the product's service makes one at every start of its services, after the queues, and
// stops and destroys it before the stop saves the settings (so the client never writes State after
// that save, and every start reads the State the last one left); the agent it is given outlives it.
// Threads: start and stop from the service thread; everything else, the agent's bindings included,
// on the handler's own thread. Only that thread touches the members; stop() only stops the loop.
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
#include "velto/base/Clock.h"
#include "velto/base/Thread.h"
#include "velto/base/Version.h"
#include "velto/remote/RemoteAgent.h"
#include "velto/remote/RemoteMemory.h"
#include "velto/remote/upgrade/ReleaseSigner.h"

// OpenSSL's certificate store context, as the certificate check receives it.
struct x509_store_ctx_st;

namespace Curl {
class Easy;
class Multi;
}  // namespace Curl

namespace Velto {

struct UpgradeDownload;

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
    // A refused upgrade's report that the manager did not take, sent again.
    UpgradeReport = 11,
};

// One delayed action of the remote thread.
struct Request {
    std::int32_t type = WakeUp;
    std::function<void()> action;
    std::chrono::steady_clock::time_point due;

    static std::shared_ptr<Request> create(std::int32_t type, std::function<void()> action,
                                           std::chrono::steady_clock::time_point due);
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
    // Who signs releases; without a key no upgrade is installed.
    ReleaseSigner releaseSigner;
    // The largest installer a download may grow to.
    std::uint64_t maxInstallerBytes = 2ull << 30;
    // Dates the configuration checks and the planned requests the log names (the delays run on the
    // timers' own steady clock).
    Clock clock;
    // What was reported to the manager or named in the log once. The product's service keeps one
    // for the process's life (every client it makes gets a copy of its options); a client made
    // without one starts with nothing remembered.
    std::shared_ptr<RemoteMemory> memory = std::make_shared<RemoteMemory>();
};

class RemoteHandler final : public Thread {
public:
    RemoteHandler(RemoteAgent& agent, RemoteOptions options = RemoteOptions());
    // Stops the thread while the members still exist; an installer that ended is collected.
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

private:
    void run() override;
    void onStop() override;

    // Queues the action to run after the delay (seconds, kept between 1 s and a day); replaces the
    // request armed for the same type. Nothing while the thread is stopping.
    void queueRequest(std::int32_t type, std::function<void()> action, std::int64_t delaySeconds);
    // The failure delay: base for the first failure in a row, then doubling up to about 15 minutes
    // (a longer base stays as it is), with jitter. The session's exchanges count their failures
    // together; the configuration requests, the registrations and the upgrades count theirs apart,
    // since the pings that go on between them succeed.
    std::int64_t failureDelay(std::int64_t base) { return failureDelay(base, _failures); }
    std::int64_t failureDelay(std::int64_t base, std::uint32_t& failures);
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
    // What a ping with nothing else to do, or with an upgrade not taken up, leads to: the
    // configuration request (or the registration without an agent ID) unless its failure delay
    // runs, an acknowledgement still owed, and the next ping after next seconds.
    void continueSession(std::int64_t next);
    // The next configuration request after a failed one, after the failure delay (at least after
    // next seconds when the answer named them); until then a ping asks for none.
    void retryConfigAfterFailure(bool notRegistered, std::int64_t next);
    // Reads a master configuration's text (bounded), applies it, stores and acknowledges the outcome.
    void applyMasterConfiguration(const std::string& text, const std::string& masterID,
                                  const std::string& masterName, const std::string& masterVersion);
    // Whether a received master configuration was refused whole before and the manager was told,
    // or its refusal still waits for the manager: it is not applied or acknowledged again.
    bool refusedBefore(const std::string& masterID, const std::string& masterVersion);
    // Whether State keeps an acknowledgement of this master configuration that the manager has not
    // taken yet.
    bool acknowledgementOwed(const std::string& masterID, const std::string& masterVersion);
    // Keeps the acknowledgement of an import in State (saved), then sends it.
    void settingAcknowledge(const std::string& masterID, const std::string& masterVersion,
                            const ApplyResult& result, bool restartAfter);
    // Sends the acknowledgement State keeps, if any.
    void sendAcknowledgement();
    void settingAcknowledgeResult(const boost::system::error_code& error);
    // The restart the last applied configuration waits for, once.
    void restartAfterApply();

    // ----- the upgrade flow (RemoteHandlerUpgrade.cpp) --------------------------------------------
    // release, metafile, installer chunks, check, start.
    void startUpgrade(const std::string& version);
    void requestRelease(const std::string& version);
    void handleRelease(const boost::system::error_code& error);
    void requestMetaFile();
    void handleMetaFile(const boost::system::error_code& error);
    void requestChunk();
    void handleChunk(const boost::system::error_code& error);
    void finishDownload();
    // Reports a failed upgrade to the manager, once for each release; the session goes on at the
    // rhythm the offer's ping asked for.
    void reportUpgradeFailure(const std::string& message);
    // Sends the report of the release's refusal; resumeSession: the session waits for its answer
    // (a report sent again waits for none).
    void sendUpgradeReport(const std::string& release, const std::string& message, bool resumeSession);
    void handleUpgradeReport(const boost::system::error_code& error, const std::string& release,
                             const std::string& message, bool resumeSession);
    // Ends the flow without a report; the session starts again after the delay.
    void retryUpgrade(std::int32_t type);
    void closePartFile();
    // Closes and deletes the part file of the download in progress.
    void removePartFile();
    // Deletes the named file of the upgrade directory, if any, and empties the name.
    void removeStored(std::string& name);
    // Collects the end of the started installer, or looks again in a second.
    void collectInstaller();

    RemoteAgent& _agent;
    boost::asio::io_context _io;
    const RemoteOptions _options;
    std::map<std::int32_t, std::unique_ptr<boost::asio::steady_timer>> _timers;
    // The request armed for each type: a replaced one whose timer had already fired when it was
    // replaced (its completion already waiting on the loop) does not run.
    std::map<std::int32_t, std::shared_ptr<Request>> _armed;
    std::list<ManagerTarget> _pending;
    ManagerTarget _current;
    bool _configInitialised = false;
    Version _apiVersion{1, 0, 0};
    std::unique_ptr<Curl::Multi> _multi;
    std::shared_ptr<Curl::Easy> _easy;
    std::string _remoteToken;
    std::uint32_t _failures = 0;
    std::uint32_t _configFailures = 0;
    std::uint32_t _acknowledgeFailures = 0;
    std::uint32_t _upgradeFailures = 0;
    std::uint32_t _registerFailures = 0;
    // Before this time a ping asks for no configuration: a failed request's back-off runs.
    std::chrono::steady_clock::time_point _configBackoffEnd{};
    // Before this time a ping asks for no registration.
    std::chrono::steady_clock::time_point _registerBackoffEnd{};
    // Before this time a ping sends no acknowledgement: the one queued after a failure comes then.
    std::chrono::steady_clock::time_point _acknowledgeBackoffEnd{};
    // The releases refused and reported, the configurations whose refusals were named (never null).
    const std::shared_ptr<RemoteMemory> _memory;
    // The release of the upgrade in progress, and the next ping its offer asked for.
    std::string _offeredRelease;
    std::int64_t _nextPing = 0;
    bool _restartPending = false;
    bool _anyWarned = false;
    // The upgrade in progress (its release, part file and counters).
    std::unique_ptr<UpgradeDownload> _download;
    // While an upgrade downloads or installs, configuration requests wait.
    bool _upgrading = false;
    // The started installer until its end is collected; 0 for none.
    std::int64_t _installer = 0;
    // Guards only the stop request against the body's restart of the loop.
    std::mutex _stopMutex;
    bool _stopping = false;
};

}  // namespace Velto
