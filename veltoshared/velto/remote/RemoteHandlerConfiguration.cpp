// Registration and the master configuration: download, apply, acknowledge.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <sstream>

#include <boost/algorithm/string/predicate.hpp>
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

log::Logger lg("Remote");

// The agent is not managed centrally.
constexpr char kUnmanagedGroup[] = "2C3DCF44-C11D-4BED-AF61-C7487CA23F0F";
// An unchanged configuration of this group leaves the agent uninitialised.
constexpr char kUninitialisedGroup[] = "39839374-F83B-4C8A-889E-172B7D213BDC";

// The collection of the manager's agents in its URLs.
constexpr char kAgentsPath[] = "agents";

// Seconds between a successful registration and the first configuration request. It is a fixed
// wait, not a failure delay, so it does not grow.
constexpr std::int64_t kRegisterDelay = 5;
// The first delay after a failed registration; it grows with the failures in a row.
constexpr std::int64_t kRegisterRetry = 30;
// The first delay, in seconds, before the registration that a 404 to a configuration request leads
// to. Later ones double with the configuration failures in a row: a 404 as the second failure
// gives 48 seconds before jitter.
constexpr std::int64_t kConfigRegisterDelay = 24;
// The base delay in seconds for a failed configuration request and for an acknowledgement the
// manager did not take: 30 for the first failure, then 60, 120 and so on before jitter, capped at
// 900. requestConfig also uses it unchanged as its fixed wait during an upgrade.
constexpr std::int64_t kConfigRetry = 30;

// Takes the time from the clock in the options, so the check and apply times kept in State follow
// a clock that a test put there.
std::int64_t secondsNow(const Clock& clock)
{
    return static_cast<std::int64_t>(std::chrono::system_clock::to_time_t(clock.wall()));
}

// (\d+.)?(\d+.)?(\*|\d+): up to two numbers each followed by one character, then "*" or a number.
bool isVersionText(const std::string& value)
{
    std::size_t at = 0;
    for (int group = 0; group < 3; ++group) {
        if (value.compare(at, std::string::npos, "*") == 0) {
            return true;
        }
        const std::size_t start = at;
        while (at < value.size() && value[at] >= '0' && value[at] <= '9') {
            ++at;
        }
        // No digit where a number must stand: this refuses the empty text, and also "1..2", whose
        // second round starts at the second dot.
        if (at == start) {
            return false;
        }
        if (at == value.size()) {
            return true;
        }
        ++at;  // the character after the number
        // A separator with nothing behind it, as in "1.", is no version. The check also keeps the
        // position inside the text for the comparison at the top of the next round.
        if (at == value.size()) {
            return false;
        }
    }
    return false;
}

// The document the configuration request sends while the agent is not initialised: every
// "masterConfigVersion" that holds a version is "0.0.0", so that the manager sends everything.
std::string withZeroMasterConfigVersion(std::string body)
{
    // The search is for this exact spelling, with one space after the colon, so it depends on how
    // the settings document is laid out. A member spaced in another way would be sent with its
    // real version.
    const std::string member = "\"masterConfigVersion\": \"";
    std::size_t at = 0;
    while ((at = body.find(member, at)) != std::string::npos) {
        const std::size_t valueStart = at + member.size();
        const std::size_t valueEnd = body.find('"', valueStart);
        // A value without a closing quote ends the search; what was replaced up to there stays
        // replaced.
        if (valueEnd == std::string::npos) {
            break;
        }
        // With "1.14.2" the member's value becomes "0.0.0"; an empty value or any other text that
        // is not a version is left alone.
        if (isVersionText(body.substr(valueStart, valueEnd - valueStart))) {
            body.replace(valueStart, valueEnd - valueStart, "0.0.0");
        }
        // The search goes on from the start of the value, not its end, because the replacement may
        // have changed its length. The start is still valid and lies behind the member just found,
        // so the loop moves forward.
        at = valueStart;
    }
    return body;
}

std::string jsonText(const std::string& text)
{
    std::string quoted = "\"";
    for (const char c : text) {
        // Compared as unsigned: where char is signed, the bytes of a UTF-8 sequence are negative
        // and would be taken for control characters below.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (byte < 0x20) {
            static const char hex[] = "0123456789abcdef";
            quoted += "\\u00";
            quoted += hex[byte >> 4];
            quoted += hex[byte & 0xf];
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

}  // namespace

namespace remote {

// Turns the text into a tree of sections with their keys, or throws a ptree_error when it is too
// large, unreadable or has no "Configuration" member. Size is checked twice: a bound on the raw
// text before parsing, then the exact counts on the tree.
boost::property_tree::ptree parseConfiguration(const std::string& text)
{
    // A section or a key has its ':' and at most one ',': a configuration of the most sections and
    // keys has at most two separators for each. They are counted in the "Configuration" member's
    // value only: the document around it (its API version and the like) is no part of the
    // configuration. What that document holds besides may not be larger either, so no text grows a
    // tree past twice the largest configuration.
    constexpr std::size_t kMostSeparators = 2 * kMaxConfigurationSections + 2 * kMaxConfigurationKeys;
    // One section with three keys has four ':' and two ',', six in all, while the bound for that
    // size is 2 * 1 + 2 * 3 = 8. A configuration within the limits therefore passes, and the exact
    // counts below catch what the bound lets through.
    const JsonValueSplit separators = jsonValueBound(text, "Configuration");
    if (separators.inside > kMostSeparators || separators.outside > kMostSeparators) {
        throw boost::property_tree::ptree_error("the configuration holds more values than " +
                                                std::to_string(kMaxConfigurationSections) + " sections of " +
                                                std::to_string(kMaxConfigurationKeys) + " keys");
    }
    auto document = parseAnswer(text);
    boost::property_tree::ptree configuration;
    // Swapped out of the document rather than copied, so a large configuration exists only once in
    // memory. get_child throws when the member is missing.
    configuration.swap(document.get_child("Configuration"));
    std::size_t keys = 0;
    for (const auto& section : configuration) {
        // Counts the direct children of each section; the limit is for the keys of all sections
        // together, not for one section.
        keys += section.second.size();
    }
    if (configuration.size() > kMaxConfigurationSections) {
        throw boost::property_tree::ptree_error("the configuration holds more than " +
                                                std::to_string(kMaxConfigurationSections) + " sections");
    }
    if (keys > kMaxConfigurationKeys) {
        throw boost::property_tree::ptree_error("the configuration holds more than " +
                                                std::to_string(kMaxConfigurationKeys) + " keys");
    }
    return configuration;
}

}  // namespace remote

using remote::parseAnswer;

// ----- registration -------------------------------------------------------------------------------

void RemoteHandler::requestRegister()
{
    // While another transfer runs, transferIdle has already queued this method again for a second
    // later, so returning here loses nothing.
    if (!transferIdle(Register, [this] { requestRegister(); })) {
        return;
    }
    const std::string url = agentsURL(kAgentsPath, _agent.agentToken());
    VELTO_LOG(lg, DEBUG) << "RequestRegister: " << shownURL(url);
    const std::string body = _agent.settingsDocument();
    // prepare resets the shared transfer object, so it must come before the body and the header
    // are set; called after them it would drop both.
    prepare(url, true);
    _easy->setJsonRequest(body, "POST");
    _easy->addHeader("Content-Type", "application/json");
    _easy->perform([this](const boost::system::error_code& error) { registerResult(error); });
}

// Takes the agent's identity from the manager's answer. Only a 201 with four valid values is a
// success, which leads to the configuration request; every other answer or error leads to another
// registration after the failure delay.
void RemoteHandler::registerResult(const boost::system::error_code& error)
{
    // An aborted transfer was cancelled from this side and is no failure of the manager: no delay
    // is counted and nothing is queued.
    if (!isRunning() || error == boost::asio::error::operation_aborted) {
        return;
    }
    VELTO_LOG(lg, DEBUG) << "Register: response received";
    bool success = false;
    try {
        const std::string prefix = "Register: Failed https request from remote server, got: ";
        if (error) {
            VELTO_LOG(lg, ERROR) << "Register: Failed to connect to remote server: " << error.message();
        } else {
            const long status = responseCode();
            const std::string body = responseBody();
            if (status == 201) {
                VELTO_LOG(lg, INFO) << "Register: Received response : " << remote::shortened(body);
                try {
                    const auto answer = parseAnswer(body);
                    const std::string agentID = answer.get<std::string>("agentID");
                    const std::string groupID = answer.get<std::string>("configGroupID");
                    const std::string groupName = answer.get<std::string>("configGroupName");
                    const std::string masterID = answer.get<std::string>("masterConfigID");
                    if (isValidUUID(agentID) && isValidUUID(groupID) && isValidConfigGroupName(groupName) &&
                        isValidUUID(masterID)) {
                        // The values are stored only after all four have passed their checks, so
                        // an answer with one bad value changes none of them. The agent ID stored
                        // here becomes part of the configuration and acknowledgement URLs.
                        _agent.setState(StateKey::AgentID, agentID);
                        _agent.setState(StateKey::ConfigGroupID, groupID);
                        _agent.setState(StateKey::ConfigGroupName, groupName);
                        _agent.setState(StateKey::MasterConfigID, masterID);
                        _agent.saveSettings();
                        VELTO_LOG(lg, INFO) << "Register: Successfully registered the local client with the Server";
                        success = true;
                    } else {
                        VELTO_LOG(lg, ERROR) << "Register: Received invalid response, will retry to register : "
                                             << remote::shortened(body);
                    }
                } catch (const boost::property_tree::ptree_error& e) {
                    VELTO_LOG(lg, ERROR) << "Register: Failed reading response from remote server: " << e.what();
                }
            } else {
                remote::logRefusedStatus(prefix, status, body);
            }
        }
    } catch (const std::exception& e) {
        VELTO_LOG(lg, ERROR) << "Register: Failed reading response from remote server: " << e.what();
        success = false;
    }
    if (success) {
        resetFailures();
        _registerFailures = 0;
        // The zero time point lies in the past, which means that no back-off is running.
        _registerBackoffEnd = {};
        VELTO_LOG(lg, INFO) << "Register: done, requesting configs";
        queueRequest(Config, [this] { requestConfig(); }, kRegisterDelay);
    } else {
        VELTO_LOG(lg, INFO) << "Register: failed, retrying";
        // Counted apart: the pings that go on meanwhile succeed, and must not shorten the delay.
        const std::int64_t delay = failureDelay(kRegisterRetry, _registerFailures);
        // The end of the back-off is worked out from the same delay and the same length of a
        // second as the queued request, so pings leave registration alone until about the time
        // that request runs.
        _registerBackoffEnd = std::chrono::steady_clock::now() + delay * _options.second;
        queueRequest(Register, [this] { requestRegister(); }, delay);
    }
}

// ----- master configuration -----------------------------------------------------------------------

void RemoteHandler::requestConfig()
{
    if (!transferIdle(Config, [this] { requestConfig(); })) {
        return;
    }
    // Waiting for an upgrade is not a failure: the delay stays at 30 seconds and no failure
    // counter moves. The request keeps coming back until the upgrade flag is cleared.
    if (_upgrading) {
        VELTO_LOG(lg, DEBUG) << "RequestConfig: an upgrade is in progress; the configuration waits";
        queueRequest(Config, [this] { requestConfig(); }, kConfigRetry);
        return;
    }
    const std::string url = agentURL("/config", kAgentsPath, _agent.agentToken(), _agent.state(StateKey::AgentID));
    VELTO_LOG(lg, DEBUG) << "RequestConfig: " << shownURL(url);
    std::string body = _agent.settingsDocument();
    // The flag starts false in a new handler. Until an answer sets it, the manager is told version
    // 0.0.0, even when State holds a newer version from an earlier run.
    if (!_configInitialised) {
        body = withZeroMasterConfigVersion(std::move(body));
    }
    prepare(url, true);
    _easy->setJsonRequest(body, "GET");
    _easy->addHeader("Content-Type", "application/json");
    // Noted before the request goes out, so it is the time of the last attempt, whether or not the
    // manager answers.
    _agent.setState(StateKey::LastMasterConfigCheckTime, formatLocalTime(secondsNow(_options.clock)));
    _easy->perform([this](const boost::system::error_code& error) { configResult(error); });
}

// Decides what follows a configuration request. An answer that was taken queues the next request
// at the time the manager named; every other outcome ends in retryConfigAfterFailure, which either
// asks again or, after a 404, registers first.
void RemoteHandler::configResult(const boost::system::error_code& error)
{
    if (!isRunning() || error == boost::asio::error::operation_aborted) {
        return;
    }
    // read: the answer was read up to NextCallAfter; taken: what it says was taken as the agent's
    // state (no change, not managed, or a master configuration applied or refused).
    bool read = false;
    // An answer can be read and still not taken, for instance when its IDs are invalid or its
    // configuration is too large. It then counts as a configuration failure, but the wait it named
    // is still kept.
    bool taken = false;
    bool notRegistered = false;
    std::int64_t next = 0;
    try {
        const std::string prefix = "Get config: Failed https request from remote server, got: ";
        const long status = error ? 0 : responseCode();
        const std::string body = error ? std::string() : responseBody();
        if (error) {
            VELTO_LOG(lg, ERROR) << "Get config: Failed to connect to remote server: " << error.message();
        } else if (status == 200) {
            try {
                const auto answer = parseAnswer(body);
                const bool changed = answer.get<bool>("hasConfigChanged");
                const std::string groupID = answer.get<std::string>("configGroup.ID");
                const std::string groupName = answer.get<std::string>("configGroup.Name");
                // Read before the answer is acted on, so that a failure further down still knows
                // the wait the manager asked for. A missing or unreadable member throws, which
                // leaves the wait at 0 and the answer unread.
                next = answer.get<std::int64_t>("NextCallAfter");
                read = true;
                // This group is checked before the change flag: an agent that is not managed takes
                // no master configuration, even when the answer says that one has changed.
                if (boost::iequals(groupID, kUnmanagedGroup)) {
                    _configInitialised = true;
                    VELTO_LOG(lg, TRACE) << "Agent is un-managed agent now";
                    _agent.setState(StateKey::ConfigGroupID, groupID);
                    if (isValidConfigGroupName(groupName)) {
                        _agent.setState(StateKey::ConfigGroupName, groupName);
                    }
                    taken = true;
                } else if (changed) {
                    const auto& master = answer.get_child("masterConfig");
                    const std::string masterID = master.get<std::string>("ID");
                    const std::string masterName = master.get<std::string>("Name");
                    const std::string masterVersion = master.get<std::string>("Version");
                    // The configuration carries settings: only its size reaches the log.
                    VELTO_LOG(lg, TRACE) << "Get config: Received JSON configurations : " << body.size() << " bytes";
                    if (isValidUUID(masterID) && isValidConfigGroupName(masterName) &&
                        isValidMasterConfigVersion(masterVersion) && isValidUUID(groupID) &&
                        isValidConfigGroupName(groupName)) {
                        // The group is stored before the configuration is looked at, so it is kept
                        // even when that configuration is refused or cannot be read.
                        _agent.setState(StateKey::ConfigGroupID, groupID);
                        _agent.setState(StateKey::ConfigGroupName, groupName);
                        if (refusedBefore(masterID, masterVersion)) {
                            // Its text is not read: an offer made again and again costs no more than this.
                            VELTO_LOG(lg, DEBUG) << "Get config: master configuration " << masterID << " version "
                                                 << masterVersion
                                                 << " was refused before; it is not applied or acknowledged again";
                        } else {
                            // The text is read where the answer holds it, not from a copy.
                            applyMasterConfiguration(answer.get_child("Configuration").data(), masterID, masterName,
                                                     masterVersion);
                        }
                        // Also reached after a refusal: the manager is told of it by the
                        // acknowledgement, so the request itself has succeeded. Only an exception,
                        // such as one for an oversized text, skips this line.
                        taken = true;
                    } else {
                        VELTO_LOG(lg, ERROR) << "Get config: received invalid response, retrying";
                    }
                } else {
                    // For this group the flag keeps its value, so an agent not yet initialised
                    // goes on sending version 0.0.0 and gets the full configuration once it has
                    // been put in another group.
                    if (!boost::iequals(groupID, kUninitialisedGroup)) {
                        _configInitialised = true;
                        VELTO_LOG(lg, TRACE) << "Get config: Master config has not changed for config group";
                    }
                    taken = true;
                }
            } catch (const std::exception& e) {
                VELTO_LOG(lg, ERROR) << "Get config: Invalid remote configuration received: " << e.what();
            }
            if (read) {
                // Done for every answer that was read, taken or not: the manager is reachable, so
                // the session's failures start again from zero. The configuration failures are
                // cleared only below, when the answer was taken.
                _agent.setState(StateKey::MasterConfigError, statusMarkup(_configInitialised ? "" : "Retrying...."));
                resetFailures();
            }
            if (taken) {
                _configFailures = 0;
                _configBackoffEnd = {};
                // Clamped before and after the random part: first because the manager's number may
                // be zero, negative or very large, then because the random part may leave the
                // range again. A NextCallAfter of 600 gives a base of 600 and a spread of 300; a 0
                // gives a base of 1.
                const std::int64_t base = clampDelay(next);
                const std::int64_t delay = clampDelay(randomDelay(base, base / 2));
                VELTO_LOG(lg, TRACE) << "Next RequestConfig retry in " << delay << " seconds";
                queueRequest(Config, [this] { requestConfig(); }, delay);
                return;
            }
        } else if (status == 404) {
            // The manager does not know this agent ID, so asking again for its configuration would
            // not help; the retry registers the agent instead.
            notRegistered = true;
            VELTO_LOG(lg, ERROR) << "Get config: Client not registered, got: " << status << " : Not found";
        } else {
            remote::logRefusedStatus(prefix, status, body);
        }
    } catch (const std::exception& e) {
        VELTO_LOG(lg, ERROR) << "Get config: Invalid remote configuration received: " << e.what();
    }
    // The named wait is passed on only when the answer was read; 0 leaves the failure delay to
    // decide alone.
    retryConfigAfterFailure(notRegistered, read ? next : 0);
}

void RemoteHandler::retryConfigAfterFailure(bool notRegistered, std::int64_t next)
{
    // Both kinds of failure share one counter, so a 404 that follows a failed connection continues
    // the growth instead of starting at the first delay.
    std::int64_t delay = failureDelay(notRegistered ? kConfigRegisterDelay : kConfigRetry, _configFailures);
    // An answer that named its next call is not asked again sooner.
    delay = std::max(delay, clampDelay(next));
    // Set in both cases. After a first failure (30 seconds) with a named wait of 3600 the delay is
    // 3600, and with a named wait of 10 it stays 30; until it ends, a ping does not bring the
    // request forward.
    _configBackoffEnd = std::chrono::steady_clock::now() + delay * _options.second;
    if (notRegistered) {
        VELTO_LOG(lg, TRACE) << "Get config: agent is not registered, registering";
        queueRequest(Register, [this] { requestRegister(); }, delay);
    } else {
        VELTO_LOG(lg, TRACE) << "Next RequestConfig retry in " << delay << " seconds";
        queueRequest(Config, [this] { requestConfig(); }, delay);
    }
}

void RemoteHandler::applyMasterConfiguration(const std::string& text, const std::string& masterID,
                                            const std::string& masterName, const std::string& masterVersion)
{
    // Parsed before anything is applied or stored: a text that throws here leaves the settings and
    // the stored master configuration as they were, and configResult counts a failed request.
    boost::property_tree::ptree configuration = remote::parseConfiguration(text);
    // The master configuration in force, as the last apply stored it.
    const bool inForce = _agent.state(StateKey::MasterConfigID) == masterID &&
                         _agent.state(StateKey::MasterConfigVersion) == masterVersion;
    // Read before the apply, as is the comparison above, because the steps below overwrite the
    // State values that both depend on.
    const bool owed = acknowledgementOwed(masterID, masterVersion);
    // The settings it leaves out are named once for each offered version, not at every offer, nor
    // again by the client a restart makes.
    ApplyResult result =
        _agent.applyConfiguration(std::move(configuration), _memory->firstNaming(masterID + " " + masterVersion));
    if (result.outcome == ApplyResult::Unchanged && inForce) {
        // What it leaves out was acknowledged when it was applied; a fresh start that receives it
        // again reports nothing new.
        result.errors.clear();
    }
    if (result.success()) {
        _configInitialised = true;
        // The ID and version stored here are what the next offer is compared with to tell whether
        // it is already in force.
        _agent.setState(StateKey::MasterConfigID, masterID);
        _agent.setState(StateKey::MasterConfigName, masterName);
        _agent.setState(StateKey::MasterConfigVersion, masterVersion);
        VELTO_LOG(lg, INFO) << "Get config: Successfully loaded central config.";
        _agent.setState(StateKey::LastMasterConfigApplyTime, formatLocalTime(secondsNow(_options.clock)));
        // Saved here and not left to the acknowledgement, since the branch below can return
        // without saving anything.
        _agent.saveSettings();
    } else {
        VELTO_LOG(lg, ERROR) << "Get config: failed to load the remote settings";
    }
    // Going on would replace the kept acknowledgement with one whose error list was just emptied,
    // and the manager would never learn of the errors of the first import.
    if (owed && result.outcome == ApplyResult::Unchanged && inForce) {
        // Its acknowledgement, with the errors of the import that applied it, is still on its way.
        VELTO_LOG(lg, DEBUG) << "Get config: the acknowledgement of master configuration " << masterID << " version "
                             << masterVersion << " is still owed; it is sent again at its time";
        return;
    }
    settingAcknowledge(masterID, masterVersion, result, result.written());
}

bool RemoteHandler::refusedBefore(const std::string& masterID, const std::string& masterVersion)
{
    // IDs are compared without regard to case, versions exactly. A refusal of version 3 therefore
    // does not cover version 4 of the same configuration, which is applied as usual.
    const bool told = boost::iequals(_agent.state(StateKey::RefusedMasterConfigID), masterID) &&
                      _agent.state(StateKey::RefusedMasterConfigVersion) == masterVersion;
    // The second half covers the time before the manager has taken the refusal, when it is noted
    // only in the waiting acknowledgement.
    return told || (acknowledgementOwed(masterID, masterVersion) && _agent.state(StateKey::PendingAckRefused) == "1");
}

bool RemoteHandler::acknowledgementOwed(const std::string& masterID, const std::string& masterVersion)
{
    // The body tells whether an acknowledgement is waiting. It is never empty while one is, since
    // even an import without errors writes an empty list into it.
    return !_agent.state(StateKey::PendingAckBody).empty() &&
           boost::iequals(_agent.state(StateKey::PendingAckMasterConfigID), masterID) &&
           _agent.state(StateKey::PendingAckMasterConfigVersion) == masterVersion;
}

void RemoteHandler::settingAcknowledge(const std::string& masterID, const std::string& masterVersion,
                                       const ApplyResult& result, bool restartAfter)
{
    // An import without errors gives {"settingErrors":[]}; each error adds an object with its code
    // and time. Only the low eight bits of the code are sent, so the number lies between 0 and
    // 255.
    std::string body = "{\"settingErrors\":[";
    bool first = true;
    for (const auto& entry : result.errors) {
        body += first ? "" : ",";
        first = false;
        body += "{\"settingErrorCode\":" + std::to_string(static_cast<unsigned>(entry.code) & 0xffu) +
                ",\"settingErrorTime\":" + jsonText(entry.time) + "}";
    }
    body += "]}";
    // Kept, and saved at once, until the manager takes it: a failed request or a restart must not
    // lose it. A newer outcome replaces an older one the manager has not taken: the acknowledgement
    // answers the master configuration of the agent, which is the newer one now.
    _agent.setState(StateKey::PendingAckMasterConfigID, masterID);
    _agent.setState(StateKey::PendingAckMasterConfigVersion, masterVersion);
    _agent.setState(StateKey::PendingAckBody, body);
    _agent.setState(StateKey::PendingAckRefused, result.success() ? "" : "1");
    _agent.saveSettings();
    // The delays of an older acknowledgement do not hold back this one, which is a new outcome and
    // is sent without waiting for them.
    _acknowledgeFailures = 0;
    _acknowledgeBackoffEnd = {};
    if (restartAfter) {
        // The restart waits for the acknowledgement's answer, at most restartFallback seconds.
        _restartPending = true;
        // Whichever comes first, the answer or this timer, starts the restart. The acknowledgement
        // is already saved, so a restart by the timer does not lose it.
        queueRequest(Restart, [this] { restartAfterApply(); }, _options.restartFallback);
    }
    // When this runs inside the configuration answer's completion handler, that transfer still
    // counts as running, so the acknowledgement is queued and goes out about a second later.
    sendAcknowledgement();
}

void RemoteHandler::sendAcknowledgement()
{
    // The body is read from State at each attempt, not carried along with the queued request, so a
    // late retry sends the newest outcome, or ends here when nothing is owed any more.
    const std::string body = _agent.state(StateKey::PendingAckBody);
    if (body.empty()) {
        return;
    }
    if (!transferIdle(Acknowledge, [this] { sendAcknowledgement(); })) {
        return;
    }
    const std::string url = agentURL("/config/acknowledge", kAgentsPath, _agent.agentToken(), _agent.state(StateKey::AgentID));
    VELTO_LOG(lg, DEBUG) << "SettingAcknowledge: " << shownURL(url);
    prepare(url, true);
    _easy->setJsonRequest(body, "POST");
    _easy->addHeader("Content-Type", "application/json");
    _easy->perform([this](const boost::system::error_code& error) { settingAcknowledgeResult(error); });
}

void RemoteHandler::settingAcknowledgeResult(const boost::system::error_code& error)
{
    if (!isRunning()) {
        VELTO_LOG(lg, TRACE) << "system shutting down";
        return;
    }
    if (error == boost::asio::error::operation_aborted) {
        return;
    }
    bool taken = false;
    try {
        if (error) {
            VELTO_LOG(lg, ERROR) << "system error";
        } else if (const long status = responseCode(); status >= 200 && status < 300) {
            VELTO_LOG(lg, INFO) << "success";
            taken = true;
        } else {
            VELTO_LOG(lg, ERROR) << "API response error code " << status;
        }
        if (taken) {
            // Only now is a refusal remembered: the manager knows of it.
            if (_agent.state(StateKey::PendingAckRefused) == "1") {
                // Copied before the loop below empties the waiting entries; in the other order the
                // refusal would be noted without an ID and version.
                _agent.setState(StateKey::RefusedMasterConfigID, _agent.state(StateKey::PendingAckMasterConfigID));
                _agent.setState(StateKey::RefusedMasterConfigVersion,
                                _agent.state(StateKey::PendingAckMasterConfigVersion));
            }
            for (const char* key : {StateKey::PendingAckMasterConfigID, StateKey::PendingAckMasterConfigVersion,
                                    StateKey::PendingAckBody, StateKey::PendingAckRefused}) {
                _agent.setState(key, "");
            }
            // Saved before the restart further down, so that the next start neither sends this
            // acknowledgement again nor forgets the refusal.
            _agent.saveSettings();
            _acknowledgeFailures = 0;
            _acknowledgeBackoffEnd = {};
        }
    } catch (const std::exception& e) {
        VELTO_LOG(lg, ERROR) << "SettingAcknowledge: " << e.what();
    }
    if (!taken) {
        // Counted apart from the session and the configuration requests, whose successes in
        // between would otherwise keep resetting the delay to 30 seconds.
        const std::int64_t delay = failureDelay(kConfigRetry, _acknowledgeFailures);
        _acknowledgeBackoffEnd = std::chrono::steady_clock::now() + delay * _options.second;
        VELTO_LOG(lg, TRACE) << "SettingAcknowledge: sent again in " << delay << " seconds";
        queueRequest(Acknowledge, [this] { sendAcknowledgement(); }, delay);
    }
    // Runs whether or not the manager took the acknowledgement: the applied configuration does not
    // wait for retries, and the next start sends what is still owed.
    restartAfterApply();
}

void RemoteHandler::restartAfterApply()
{
    // Both the acknowledgement's answer and the fallback timer lead here. The flag lets the first
    // one through and stops the second, as well as answers to acknowledgements that need no
    // restart.
    if (!_restartPending) {
        return;
    }
    _restartPending = false;
    VELTO_LOG(lg, INFO) << "Restarting all services for the applied configuration";
    _agent.requestRestart();
}

}  // namespace Velto
