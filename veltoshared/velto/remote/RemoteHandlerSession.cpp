// The manager session: version, connect, ping and reconnect.
#include <chrono>
#include <sstream>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "velto/base/Log.h"
#include "velto/documents/Formatter.h"
#include "velto/remote/CurlEasy.h"
#include "velto/remote/RemoteChecks.h"
#include "velto/remote/RemoteHandler.h"
#include "velto/remote/RemoteSession.h"
#include "velto/settings/SettingsVocabulary.h"

namespace Velto {

namespace {

// Shared by the functions of this file, including those in the remote namespace, so their messages
// all appear under "Remote".
log::Logger lg("Remote");

// Base value in seconds given to failureDelay when a failed connect, ping or reconnect queues its
// next step. A failed version request doesn't use it; that one leaves through nextManagerOrRetry.
constexpr std::int64_t kRetry = 30;

}  // namespace

namespace remote {

// Failure is reported by throwing, so the result handlers call this inside a try block; an
// exception leaving one of them would escape into the transfer's completion callback and no
// further request would be queued.
boost::property_tree::ptree parseAnswer(const std::string& body)
{
    // A peer's text goes through the bounded reader: a deep nesting would exhaust the thread's stack
    // in the library's recursive reader.
    try {
        return readJSONText(body);
    } catch (const FormatterException& e) {
        // Every exchange treats an answer it cannot read as the library's reading error.
        throw boost::property_tree::ptree_error(e.what());
    }
}

// Keeps a large error page from flooding the log. A body of 512 bytes is returned whole; one of
// 513 becomes its first 512 bytes plus "...", 515 in all. The cut counts bytes, so it can fall
// inside a multi-byte character.
std::string shortened(const std::string& body)
{
    constexpr std::size_t kShown = 512;
    return body.size() <= kShown ? body : body.substr(0, kShown) + "...";
}

// The body is searched as well as the status, so an authorization page delivered under another
// code still counts: status 500 with that phrase in its text returns true. The match is exact and
// case-sensitive.
bool isAuthorizationFailure(long status, const std::string& body)
{
    return status == 401 || body.find("401 Authorization Required") != std::string::npos;
}

// An authorization failure is logged at DEBUG and without the body; any other status is an ERROR
// with the body cut by shortened. The result handlers below call this for every status but 200,
// and it only logs: the next step is theirs to choose.
void logHttpFailure(const std::string& prefix, long status, const std::string& body)
{
    if (isAuthorizationFailure(status, body)) {
        VELTO_LOG(lg, DEBUG) << prefix << status << " : "
                             << "Authentication Expiry or wrong credentials, Authorization Required";
    } else {
        VELTO_LOG(lg, ERROR) << prefix << status << ":" << shortened(body);
    }
}

// The fixed codes are tested before the body is searched, so a 400 whose text mentions the
// authorization phrase is still logged as a bad request. Unlike logHttpFailure, an authorization
// failure is an ERROR here, and 409 is only a WARNING.
void logRefusedStatus(const std::string& prefix, long status, const std::string& body)
{
    if (status == 400) {
        VELTO_LOG(lg, ERROR) << prefix << status << " : Bad Request";
    } else if (status == 406) {
        VELTO_LOG(lg, ERROR) << prefix << status << " : Not Acceptable";
    } else if (status == 409) {
        VELTO_LOG(lg, WARNING) << prefix << status << " : Service Unavailable : remote config is disabled in KOV";
    } else if (isAuthorizationFailure(status, body)) {
        VELTO_LOG(lg, ERROR) << prefix << status << " : "
                             << "Authentication Expiry or wrong credentials, Authorization Required";
    } else {
        VELTO_LOG(lg, ERROR) << prefix << status << " : " << shortened(body);
    }
}

}  // namespace remote

using remote::logHttpFailure;
using remote::parseAnswer;

// ----- version ----------------------------------------------------------------------------------

void RemoteHandler::requestAPIVersion()
{
    // The requests share the single _easy handle, so nothing may be prepared on it unless
    // transferIdle agrees. The closure passed along names this same request.
    if (!transferIdle(VersionRequest, [this] { requestAPIVersion(); })) {
        return;
    }
    const std::string url = serverURL("/api/version");
    prepare(url, true);
    _easy->setGetRequest();
    // The callback holds a bare this, so the handler must outlive the transfer. The outcome
    // arrives in handleAPIResult, which picks the next request.
    _easy->perform([this](const boost::system::error_code& error) { handleAPIResult(error); });
    VELTO_LOG(lg, DEBUG) << "API: Finding out Remote APIVersion: " << url;
}

void RemoteHandler::handleAPIResult(const boost::system::error_code& error)
{
    // A stopped handler or a cancelled transfer ends the chain here: nothing is logged or queued,
    // so stopping can't start the session again. The other result handlers open with the same
    // test.
    if (!isRunning() || error == boost::asio::error::operation_aborted) {
        return;
    }
    VELTO_LOG(lg, TRACE) << "handleAPIResult: response received";
    try {
        if (error) {
            VELTO_LOG(lg, ERROR) << "API: Failed to connect to KOV: " << _current.host << ":" << _current.port
                                 << " : " << error.message();
        } else if (const long status = responseCode(); status != 200) {
            logHttpFailure("API: Failed https request from KOV, got:", status, responseBody());
        } else {
            const auto answer = parseAnswer(responseBody());
            // A missing "status" makes get throw, which the catch below turns into the same
            // fallback as a refused answer.
            if (answer.get<std::string>("status") != "success") {
                VELTO_LOG(lg, ERROR) << "API: Failed reading API packet from KOV";
            } else {
                // The manager sends one number, used as the first part of the version: "2" gives
                // Version(2, 0, 0).
                _apiVersion = Version(unsignedNumber(answer.get<std::string>("data.version")), 0, 0);
                VELTO_LOG(lg, TRACE) << "KOV API Version is: " << _apiVersion.toString();
                // A token already held is tried with a reconnect first; if the manager refuses it,
                // reconnectResult falls back to a plain connect.
                if (hasRemoteToken()) {
                    requestReconnect();
                } else {
                    requestConnect();
                }
                return;
            }
        }
    } catch (const std::exception& e) {
        VELTO_LOG(lg, ERROR) << "API: Failed reading response from KOV: " << e.what();
    }
    // Reached by every failure above, whether of transport, status, refusal or parsing; success
    // has already returned.
    nextManagerOrRetry();
}

// ----- connect ----------------------------------------------------------------------------------

void RemoteHandler::requestConnect()
{
    if (!transferIdle(Connect, [this] { requestConnect(); })) {
        return;
    }
    const std::string url = serverURL("/api/v1/connect");
    const std::string body = _agent.settingsDocument();
    // The settings document is never logged.
    VELTO_LOG(lg, DEBUG) << "Connect: " << url << " (settings document of " << body.size() << " bytes)";
    prepare(url, true);
    // The settings document travels as the JSON body of a GET, so the method is named explicitly.
    _easy->setJsonRequest(body, "GET");
    _easy->perform([this](const boost::system::error_code& error) { connectResult(error); });
}

void RemoteHandler::connectResult(const boost::system::error_code& error)
{
    if (!isRunning() || error == boost::asio::error::operation_aborted) {
        return;
    }
    VELTO_LOG(lg, TRACE) << "ConnectResult: response received";
    try {
        if (error) {
            VELTO_LOG(lg, ERROR) << "Connect: Failed to connect to remote server: " << error.message();
        } else if (const long status = responseCode(); status != 200) {
            logHttpFailure("Connect: Failed https request from remote server, got:", status, responseBody());
        } else {
            const auto answer = parseAnswer(responseBody());
            if (answer.get<std::string>("status") != "success") {
                VELTO_LOG(lg, ERROR) << "Connect: Failed request to remote server";
            } else {
                const std::string token = answer.get<std::string>("data.token");
                // Checked before anything is stored, so a malformed token leaves the previous one
                // in place. The throw lands in the catch below and the session starts over from
                // the version request.
                if (!isValidManagerToken(token)) {
                    throw std::invalid_argument("the token is not one a manager issues");
                }
                // The session's copy and the one in the agent's state change together, before the
                // ping that follows.
                _remoteToken = token;
                _agent.setState(StateKey::KOVCToken, token);
                requestPing();
                return;
            }
        }
    } catch (const std::exception& e) {
        VELTO_LOG(lg, ERROR) << "Connect: Failed reading response from remote server: " << e.what();
    }
    // A failed connect goes back to the version request instead of repeating itself, so the
    // manager is probed afresh before the next attempt.
    queueRequest(VersionRequest, [this] { requestAPIVersion(); }, failureDelay(kRetry));
}

// ----- ping -------------------------------------------------------------------------------------

void RemoteHandler::requestPing()
{
    if (!transferIdle(Ping, [this] { requestPing(); })) {
        return;
    }
    const std::string url = tokenURL("/ping", _agent.agentToken());
    // The address is built with the agent token, so the log gets the form from shownURL and not
    // url itself.
    VELTO_LOG(lg, DEBUG) << "Ping: " << shownURL(url);
    prepare(url, true);
    _easy->setGetRequest();
    _easy->perform([this](const boost::system::error_code& error) { pingResult(error); });
}

void RemoteHandler::pingResult(const boost::system::error_code& error)
{
    if (!isRunning() || error == boost::asio::error::operation_aborted) {
        return;
    }
    VELTO_LOG(lg, TRACE) << "PingResult: response received";
    try {
        if (error) {
            VELTO_LOG(lg, ERROR) << "Ping: Failed to connect to remote server: " << error.message();
        } else if (const long status = responseCode(); status != 200) {
            logHttpFailure("Ping: Failed https request from remote server, got:", status, responseBody());
        } else {
            boost::property_tree::ptree answer;
            try {
                answer = parseAnswer(responseBody());
            } catch (const std::exception& e) {
                VELTO_LOG(lg, ERROR) << "Ping: Failed reading response from remote server" << e.what();
                // Carries a failure that is already logged to the outer try, where its own empty
                // clause keeps it from being logged twice. Control then reaches the queued
                // reconnect.
                throw remote::HandledFailure();
            }
            // The default turns a missing status into an ordinary refusal instead of an exception.
            if (answer.get<std::string>("status", "") != "success") {
                VELTO_LOG(lg, ERROR) << "Ping: Failed request to remote server";
                throw remote::HandledFailure();
            }
            std::string action;
            std::int64_t next = 0;
            try {
                // Both fields are required whatever the action is: an answer without a readable
                // nextPing fails even when the action is "none".
                action = answer.get<std::string>("data.actionRequired");
                next = durationSeconds(answer.get<std::string>("data.nextPing"));
            } catch (const std::exception& e) {
                VELTO_LOG(lg, ERROR) << "Ping: Failed understanding response from remote server" << e.what();
                throw remote::HandledFailure();
            }
            VELTO_LOG(lg, TRACE) << "Ping: Next Check in:" << next << " seconds";
            VELTO_LOG(lg, TRACE) << "Ping: Action:" << action;
            if (action == "none") {
                resetFailures();
                continueSession(next);
                return;
            }
            if (action == "upgrade") {
                // The ping itself succeeded; the upgrade counts its failures apart.
                resetFailures();
                const std::string version = answer.get<std::string>("data.version", "");
                // A release still waiting for its retry is not requested again; the session goes
                // on as if the action were "none".
                if (_memory->waitsForRetry(version, std::chrono::steady_clock::now())) {
                    VELTO_LOG(lg, TRACE) << "PingResult: the refused release " << version << " waits for its retry";
                    continueSession(next);
                    return;
                }
                VELTO_LOG(lg, TRACE) << "PingResult: requesting upgrade";
                // This path queues no ping, so the interval is kept in _nextPing instead of being
                // lost.
                _nextPing = next;
                startUpgrade(version);
                return;
            }
            // An unknown action counts as a failed ping: resetFailures is not called and the
            // reconnect below is queued.
            VELTO_LOG(lg, ERROR) << "Ping: Unknown Action requested: " << action;
        }
    } catch (const remote::HandledFailure&) {
        // Logged where it was found.
    } catch (const std::exception& e) {
        VELTO_LOG(lg, ERROR) << "Ping: Failed reading response from remote server" << e.what();
    }
    // First step of the fallback chain: a failed ping leads to reconnect, a failed reconnect to
    // connect, and a failed connect to the version request. An exception thrown by continueSession
    // or startUpgrade ends here too.
    queueRequest(Reconnect, [this] { requestReconnect(); }, failureDelay(kRetry));
}

void RemoteHandler::continueSession(std::int64_t next)
{
    // Read once, so the backoff ends below are all compared with the same instant. Each counts as
    // over at the exact moment it is reached.
    const auto now = std::chrono::steady_clock::now();
    // An acknowledgement whose timer is still armed is left to that timer, since sending here as
    // well would send it twice.
    if (now >= _acknowledgeBackoffEnd && _armed.count(Acknowledge) == 0) {
        // One a failed request or an earlier start left.
        sendAcknowledgement();
    }
    // Tested first, so a configuration backoff holds back the registration too. Otherwise a valid
    // UUID as agent id leads to a configuration request, and without one the agent has to
    // register.
    if (now < _configBackoffEnd) {
        // The configuration request queued after the last failure comes at its time.
        VELTO_LOG(lg, TRACE) << "PingResult: the configuration request waits for its retry";
    } else if (isValidUUID(_agent.state(StateKey::AgentID))) {
        VELTO_LOG(lg, TRACE) << "PingResult: valid agent id, requesting configs";
        requestConfig();
    } else if (now < _registerBackoffEnd || _armed.count(Register) != 0) {
        // So does the registration queued after the last failed one (also when its time has come and
        // its timer not yet run: a second registration would follow the first).
        VELTO_LOG(lg, TRACE) << "PingResult: the registration waits for its retry";
    } else {
        VELTO_LOG(lg, TRACE) << "PingResult: invalid agent id, requesting register";
        requestRegister();
    }
    VELTO_LOG(lg, TRACE) << "PingResult: requesting ping again";
    // Queued whichever branch ran, which keeps the session alive: with next at 60, the following
    // ping is due in 60 seconds even if the configuration request fails meanwhile.
    queueRequest(Ping, [this] { requestPing(); }, next);
}

// ----- reconnect ----------------------------------------------------------------------------------

void RemoteHandler::requestReconnect()
{
    if (!transferIdle(Reconnect, [this] { requestReconnect(); })) {
        return;
    }
    // The second argument is empty here, where the ping passes the agent token.
    const std::string url = tokenURL("/reconnect", "");
    const std::string body = _agent.settingsDocument();
    VELTO_LOG(lg, DEBUG) << "Reconnect: " << shownURL(url) << " (settings document of " << body.size()
                         << " bytes)";
    prepare(url, true);
    _easy->setJsonRequest(body, "GET");
    _easy->perform([this](const boost::system::error_code& error) { reconnectResult(error); });
}

void RemoteHandler::reconnectResult(const boost::system::error_code& error)
{
    if (!isRunning() || error == boost::asio::error::operation_aborted) {
        return;
    }
    VELTO_LOG(lg, TRACE) << "ReconnectResult: received response";
    try {
        if (error) {
            VELTO_LOG(lg, ERROR) << "ReConnect: Failed to connect to KOV: " << error.message();
        } else if (const long status = responseCode(); status != 200) {
            logHttpFailure("ReConnect: Failed https request from remote server, got:", status, responseBody());
        } else {
            const auto answer = parseAnswer(responseBody());
            if (answer.get<std::string>("status") != "success") {
                // Only TRACE, because a refused reconnect is an expected outcome that the connect
                // queued below takes care of.
                VELTO_LOG(lg, TRACE) << "ReConnect: Failed reconnecting to remote server, trying straight connect";
            } else {
                const std::string token = answer.get<std::string>("data.token");
                // Same rule as in connectResult, but a bad token here leads to a plain connect and
                // not to the version request.
                if (!isValidManagerToken(token)) {
                    throw std::invalid_argument("the token is not one a manager issues");
                }
                VELTO_LOG(lg, TRACE) << "ReconnectResult: received success response";
                _remoteToken = token;
                _agent.setState(StateKey::KOVCToken, token);
                requestPing();
                return;
            }
        }
    } catch (const std::exception& e) {
        VELTO_LOG(lg, ERROR) << "ReConnect: Failed reading response from remote server: " << e.what();
    }
    // The connect sends the settings document again and, if it succeeds, replaces the token that
    // could not be renewed.
    queueRequest(Connect, [this] { requestConnect(); }, failureDelay(kRetry));
}

}  // namespace Velto
