#include "velto/remote/RemoteHandler.h"

#include <sstream>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ssl/verify_context.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <openssl/x509.h>

#include "velto/base/Log.h"
#include "velto/certificates/CertificateStore.h"
#include "velto/host/System.h"
#include "velto/platform/files/Process.h"
#include "velto/remote/CurlEasy.h"
#include "velto/remote/CurlMulti.h"
#include "velto/remote/RemoteChecks.h"
#include "velto/remote/UpgradeDownload.h"
#include "velto/settings/SettingsVocabulary.h"

namespace Velto {

namespace {

log::Logger lg("Remote");

// The longest delay the failures grow to, in seconds.
constexpr std::int64_t kMaxBackoff = 900;
// The wait of the thread when no manager is configured, in seconds.
constexpr std::int64_t kSleepWithoutManager = 300;
// The first delay after a failed exchange, in seconds.
constexpr std::int64_t kRetry = 30;

}  // namespace

std::shared_ptr<Request> Request::create(std::int32_t type, std::function<void()> action,
                                         std::chrono::steady_clock::time_point due)
{
    auto request = std::make_shared<Request>();
    request->type = type;
    request->action = std::move(action);
    request->due = due;
    return request;
}

RemoteHandler::RemoteHandler(RemoteAgent& agent, RemoteOptions options)
    : _agent(agent), _options(std::move(options)),
      _memory(_options.memory ? _options.memory : std::make_shared<RemoteMemory>()),
      _download(std::make_unique<UpgradeDownload>())
{
}

RemoteHandler::~RemoteHandler()
{
    stop();
    _timers.clear();
    _armed.clear();
    _easy.reset();
    _multi.reset();
    // An installer still running is no longer looked after; one that ended is collected here.
    Platform::collectProgram(_installer);
}

// ----- the thread ------------------------------------------------------------------------------

void RemoteHandler::run()
{
    VELTO_LOG(lg, DEBUG) << "Thread Started...";
    bool afterFailure = false;
    try {
        _agent.setState(StateKey::MasterConfigError, statusMarkup("Pending..."));
        _remoteToken = _agent.state(StateKey::KOVCToken);
        if (!_remoteToken.empty() && !isValidManagerToken(_remoteToken)) {
            VELTO_LOG(lg, WARNING) << "The stored remote token is not a token the manager issues; connecting anew";
            _remoteToken.clear();
        }
        VELTO_LOG(lg, TRACE) << "Remote Token: " << (_remoteToken.empty() ? "" : "<hidden>");
        VELTO_LOG(lg, TRACE) << "Local Token: " << _agent.agentToken();
    } catch (const std::exception& e) {
        VELTO_LOG(lg, ERROR) << "RemoteHandler: Input/output service failure: " << e.what();
        afterFailure = true;
    }

    while (isRunning()) {
        try {
            if (afterFailure) {
                // A failed pass waits before the next one, as any failed exchange does.
                afterFailure = false;
                queueRequest(WakeUp, [this] { takeManagers(); }, failureDelay(kRetry));
            } else {
                takeManagers();
            }
            {
                std::lock_guard<std::mutex> hold(_stopMutex);
                if (_stopping) {
                    break;
                }
                _io.restart();
            }
            _io.run();
        } catch (const Curl::LoadError& e) {
            // Reported once when the load failed; each pass after it waits as after any failure.
            VELTO_LOG(lg, DEBUG) << "RemoteHandler: no request without libcurl: " << e.what();
            afterFailure = true;
        } catch (const std::exception& e) {
            VELTO_LOG(lg, ERROR) << "RemoteHandler: Input/output service failure: " << e.what();
            afterFailure = true;
        }
    }

    for (auto& entry : _timers) {
        entry.second->cancel();
    }
    if (_easy) {
        _easy->cancel();
    }
    if (_multi) {
        _multi->cancel();
    }
    _pending.clear();
    VELTO_LOG(lg, DEBUG) << "Thread Stopped";
}

void RemoteHandler::onStop()
{
    VELTO_LOG(lg, DEBUG) << "Shutdown request received";
    std::lock_guard<std::mutex> hold(_stopMutex);
    _stopping = true;
    _io.stop();
}

void RemoteHandler::takeManagers()
{
    // Each pass goes through the managers once, in order; what a failed pass left is dropped, so
    // the list does not grow with every failure.
    _pending.clear();
    for (const auto& manager : _agent.managers()) {
        _pending.push_back(manager);
    }
    nextRemote();
}

void RemoteHandler::nextManagerOrRetry()
{
    if (!_pending.empty()) {
        nextRemote();
        return;
    }
    // Every manager of this pass failed: the pass starts again after the delay, on a timer of its
    // own. Waiting for the loop to run out of work would wait for ever, since the configuration
    // and ping timers re-arm themselves.
    VELTO_LOG(lg, DEBUG) << "No Remote Set/Available, sleeping";
    queueRequest(VersionRequest, [this] { takeManagers(); }, failureDelay(kRetry));
}

void RemoteHandler::nextRemote()
{
    if (!isRunning()) {
        return;
    }
    if (!_pending.empty()) {
        _current = _pending.front();
        _pending.pop_front();
        boost::asio::dispatch(_io, [this] { requestAPIVersion(); });
        return;
    }
    VELTO_LOG(lg, DEBUG) << "No Remote Set/Available, sleeping";
    queueRequest(WakeUp, [] { VELTO_LOG(lg, DEBUG) << "Thread woke up"; }, kSleepWithoutManager);
}

// ----- delayed requests ---------------------------------------------------------------------------

void RemoteHandler::queueRequest(std::int32_t type, std::function<void()> action, std::int64_t delaySeconds)
{
    if (!isRunning()) {
        return;
    }
    const std::int64_t delay = clampDelay(delaySeconds);
    VELTO_LOG(lg, TRACE) << "Queuing Retry in " << delay << " seconds";
    // Due on the timer's own clock, which no test replaces.
    const auto request = Request::create(type, std::move(action),
                                         boost::asio::steady_timer::clock_type::now() + delay * _options.second);
    VELTO_LOG(lg, TRACE) << "scheduleNextRequest: requestType " << type << " to run at (UTC) "
                         << boost::posix_time::to_simple_string(Clock::wholeSeconds(_options.clock.universalTime()) +
                                                                boost::posix_time::seconds(delay));
    auto& timer = _timers[type];
    if (!timer) {
        timer = std::make_unique<boost::asio::steady_timer>(_io);
    }
    // Setting the expiry cancels the request armed before for this type, unless its wait has
    // completed already; then the check of the armed request drops it.
    _armed[type] = request;
    timer->expires_at(request->due);
    timer->async_wait([this, request](const boost::system::error_code& error) {
        if (!isRunning() || error == boost::asio::error::operation_aborted) {
            return;
        }
        const auto armed = _armed.find(request->type);
        if (armed == _armed.end() || armed->second != request) {
            return;
        }
        _armed.erase(armed);
        request->action();
    });
}

std::int64_t RemoteHandler::failureDelay(std::int64_t base, std::uint32_t& failures)
{
    ++failures;
    if (base >= kMaxBackoff) {
        return clampDelay(base);
    }
    std::int64_t delay = base;
    for (std::uint32_t n = 1; n < failures && delay < kMaxBackoff; ++n) {
        delay *= 2;
    }
    delay = std::min(delay, kMaxBackoff);
    if (failures > 1) {
        delay = randomDelay(delay, delay / 4);
    }
    return clampDelay(delay);
}

bool RemoteHandler::transferIdle(std::int32_t type, std::function<void()> retry)
{
    if (!_easy || !_easy->isRunning()) {
        return true;
    }
    VELTO_LOG(lg, DEBUG) << "Another manager request is in flight; request type " << type << " waits";
    queueRequest(type, std::move(retry), 1);
    return false;
}

// ----- URLs, credentials, certificate check -------------------------------------------------------

std::string RemoteHandler::serverURL(const std::string& path) const
{
    return "https://" + _current.host + ":" + std::to_string(_current.port) + path;
}

std::string RemoteHandler::tokenURL(const std::string& path, const std::string& segment) const
{
    std::string url = serverURL("/api/v1/") + tokenInURL(_remoteToken);
    if (!segment.empty()) {
        url += "/" + segment;
    }
    return url + path;
}

std::string RemoteHandler::agentsURL(const std::string& collection, const std::string& agentToken) const
{
    std::string url = serverURL("/api/v1/") + tokenInURL(_remoteToken);
    if (!agentToken.empty()) {
        url += "/" + agentToken + "/" + collection;
    }
    return url;
}

std::string RemoteHandler::agentURL(const std::string& path, const std::string& collection,
                                    const std::string& agentToken, const std::string& agentId) const
{
    std::string url = serverURL("/api/v1/") + tokenInURL(_remoteToken);
    if (!collection.empty() && !agentToken.empty() && !agentId.empty()) {
        url += "/" + agentToken + "/" + collection + "/" + agentId;
    }
    return url + path;
}

std::string RemoteHandler::shownURL(const std::string& url) const
{
    if (_remoteToken.empty()) {
        return url;
    }
    std::string shown = url;
    const std::string marker = "/api/v1/" + tokenInURL(_remoteToken);
    const std::size_t at = shown.find(marker);
    if (at != std::string::npos) {
        shown.replace(at, marker.size(), "/api/v1/<hidden>");
    }
    return shown;
}

void RemoteHandler::setBasicAuthentication()
{
    const std::string credentials = "Velto:" + _current.authKey;
    _easy->setOption(CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    _easy->setOption(CURLOPT_USERPWD, credentials.c_str());
}

bool RemoteHandler::verifycallback(X509_STORE_CTX* context)
{
    if (X509_STORE_CTX_get0_cert(context) == nullptr) {
        return false;
    }
    if (!_agent.strictCertificateCheck()) {
        // Said once for the client's life, not at every handshake.
        if (!_anyWarned) {
            _anyWarned = true;
            VELTO_LOG(lg, WARNING) << "The manager's certificate is not checked (" << _current.host
                                   << "): the certificate preference is not STRICT";
        }
        return true;
    }
    boost::asio::ssl::verify_context verify(context);
    return System::instance().getCertificateStore().verifyCertificate(true, verify, _current.host);
}

void RemoteHandler::prepare(const std::string& url, bool credentials)
{
    // libcurl is loaded with the first request, so an agent without a manager never loads it.
    if (!_multi) {
        _multi = std::make_unique<Curl::Multi>(_io, _options.curlLibrary.empty() ? std::string(Curl::kLibraryName)
                                                                                 : _options.curlLibrary);
    }
    if (!_easy) {
        _easy = Curl::Easy::create(*_multi);
    }
    _easy->reset();
    _easy->setOption(CURLOPT_TIMEOUT_MS, static_cast<long>(_options.transferTimeout.count()));
    _easy->setOption(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(_options.connectTimeout.count()));
    if (credentials) {
        setBasicAuthentication();
    }
    _easy->setOption(CURLOPT_URL, url.c_str());
    const bool strict = _agent.strictCertificateCheck();
    _easy->setPeerVerification(strict);
    _easy->setTrustAnchors(strict ? _agent.trustAnchors() : std::vector<std::string>());
    _easy->verifyFunction = [this](X509_STORE_CTX* context) { return verifycallback(context); };
}

long RemoteHandler::responseCode()
{
    return _easy ? _easy->responseCode() : 0;
}

std::string RemoteHandler::responseBody()
{
    return _easy ? _easy->responseBody() : std::string();
}

}  // namespace Velto
