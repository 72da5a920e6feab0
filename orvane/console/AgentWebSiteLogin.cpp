// The gate every request passes before its page, the login page, the credential check and the
// lock-out after repeated failures.
#include <boost/algorithm/string/predicate.hpp>
#include <boost/property_tree/ptree.hpp>

#include "orvane/console/AgentWebSite.h"
#include "orvane/console/ConsoleFiles.h"
#include "orvane/console/PageOperations.h"
#include "velto/agent/AgentSettings.h"
#include "velto/base/Log.h"
#include "velto/settings/SettingsVocabulary.h"
#include "velto/web/Field.h"
#include "velto/web/Form.h"

namespace Velto {

namespace {

log::Logger lg("---");

bool beginsWithAuth(const std::string& path)
{
    return boost::algorithm::starts_with(path, "/auth");
}

bool endsWithLocked(const std::string& target)
{
    return boost::algorithm::ends_with(target, "locked");
}

char foldAscii(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Equal after folding the ASCII letters' case, and nothing else: no locale, no trimming.
bool equalsFoldingAscii(const std::string& a, const std::string& b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (foldAscii(a[i]) != foldAscii(b[i])) {
            return false;
        }
    }
    return true;
}

// Whether the post carries both fields of the login form, URL-encoded or as a JSON object.
bool carriesLoginFields(const http::server::request& request)
{
    bool user = false;
    bool password = false;
    auto see = [&](const std::string& name) {
        user = user || name == "username";
        password = password || name == "password";
    };
    if (request.isFormUrlEncoded()) {
        for (const auto& field : request.formFields) {
            see(field.name);
        }
    } else if (request.isJson()) {
        boost::property_tree::ptree document;
        try {
            request.contentAsJson(document);
        } catch (const boost::property_tree::ptree_error&) {
            return false;
        }
        for (const auto& member : document) {
            see(member.first);
        }
    }
    return user && password;
}

// How long a client waits before it asks again while the services restart.
constexpr std::uint32_t kRestartRetrySeconds = 5;

// The answer to a page while the services restart: 503 with the time to wait and a small page on the
// console's stylesheet that loads the same address again after that time, so a click in the menu
// lands back in the console once it is up. Nothing of the request goes into it.
http::server::reply restartingReply(const std::string& productName)
{
    PageTemplate page(Orvane::consoleTemplate("restarting.html"));
    page.set("agent_product_name", productName, PageTemplate::ONE_SHOT);
    page.set("RETRY_SECONDS", kRestartRetrySeconds, PageTemplate::ONE_SHOT);
    http::server::reply reply = http::server::reply::stockReply(503);
    reply.content = page.render();
    reply.contentType = "text/html; charset=utf-8";
    reply.extraHeaders.push_back({"Retry-After", std::to_string(kRestartRetrySeconds)});
    return reply;
}

}  // namespace

// Gate (pre-dispatch hook), under the site's request lock:
//
//   HSTS ─► auth off? ─► /auth* goes to "/" ─────────────────────────────┐
//     │ on                                                               │
//   locked? ─► lock check (redirects to ?locked, or ends a lock that ran out)
//     │                                                                  │
//   no user: only /auth* passes ─ user: /auth* goes to "/" ──────────────┤
//                                                                        ▼
//              frame keys ─► restart in progress and not a fixed file? 503 page that reloads : page
bool AgentWebSite::checkRequest(Request request, Reply reply, SessionPtr session)
{
    reply->setStrictTransport();
    reply->setSecure();
    const std::string& path = request->path;
    const std::string& target = request->uri;

    if (!_authenticationEnabled) {
        if (beginsWithAuth(path)) {
            reply->redirect("/");
            return true;
        }
    } else {
        // Only a console that is locked looks at its lock: a request ending in "locked" on an open
        // console neither reads the end time nor resets the counter.
        if (_loginLock.isLocked()) {
            if (!endsWithLocked(target) && !beginsWithAuth(path)) {
                reply->redirect("/auth/login?locked");
                return true;
            }
            if (!_loginLock.holds()) {
                reply->redirect("/auth/login");
                return true;
            }
            if (!endsWithLocked(target) && (path == "/auth/login" || path == "/auth")) {
                reply->redirect("/auth/login?locked");
                return true;
            }
        }
        if (!session->hasUser()) {
            if (!beginsWithAuth(path)) {
                reply->redirect("/auth/login");
                return true;
            }
        } else if (beginsWithAuth(path)) {
            reply->redirect("/");
            return true;
        }
    }

    setFrameKeys();
    reply->extraHeaders.push_back({"X-UA-Compatible", "IE=edge"});
    // The fixed files do not depend on the services: the waiting page and a page loaded while the
    // services restart still get their styles, scripts and fonts.
    if (isRestartInProgress() && !isStaticResource(request->path)) {
        *reply = restartingReply(_settings->getProductDisplayName());
        return true;
    }
    return false;
}

void AgentWebSite::loginPage(Request, Reply reply, SessionPtr)
{
    if (_loginLock.isLocked()) {
        _loginTemplate.set("LOCK_TIME", formatDuration(_loginLock.remainingSeconds()), PageTemplate::ONE_SHOT);
    } else {
        _loginTemplate.set("LOCK_TIME", std::string(), PageTemplate::ONE_SHOT);
    }
    reply->content = _loginTemplate.render();
}

void AgentWebSite::validateLogin(Request request, Reply reply, SessionPtr session)
{
    if (request->method != http::server::request::POST) {
        reply->redirect("/");
        return;
    }
    // Only the console's own login form counts against the lock-out: otherwise any page the
    // administrator opens (or a post without the form's fields) could lock the console.
    if (!fromOwnOrigin(*request) || !carriesLoginFields(*request)) {
        VELTO_LOG(lg, WARNING) << "Login post refused: it came from another site or lacks the login form's fields";
        *reply = http::server::reply::stockReply(403);
        return;
    }
    // The login form is read, not validated: it has no nonce (the login page is served before any
    // session exists) and no length check.
    Form form("login-form", "/auth/validate");
    form.fields.push_back(std::make_shared<TextField>("username", 0, 256));
    form.fields.push_back(std::make_shared<PasswordField>("password"));
    form.setFromRequest(*request);
    const std::string user = form.getField("username")->getValue();
    const std::string password = form.getField("password")->getValue();
    const std::uint32_t maxFailAttempts = settings()->lockedGetNumber(Section::Remote, RemoteKey::MaxFailAttempt);
    const std::uint32_t lockMinutes = settings()->lockedGetNumber(Section::Remote, RemoteKey::LockTime);

    if (_loginLock.isLocked()) {
        // While locked the posted credentials are not looked at.
        reply->redirect(_loginLock.holds() ? "/auth/login?locked" : "/auth/login");
        return;
    }
    if (isUserAuthorized(user, password)) {
        // A session id known before the login is worth nothing after it.
        rotateSession(session);
        session->values[Session::kUserKey] = std::string(LoginUser);
        reply->redirect("/");
        _loginLock.recordSuccess();
        return;
    }
    if (_loginLock.recordFailure(maxFailAttempts, lockMinutes)) {
        reply->redirect("/auth/login?locked");
    } else {
        reply->redirect("/auth/login?failed");
    }
}

bool AgentWebSite::isUserAuthorized(const std::string& user, const std::string& password)
{
    bool authorized = false;
    if (equalsFoldingAscii(user, LoginUser)) {
        authorized = _passwordHash.matches(password);
    }
    if (!authorized && _passwordHash.isValid()) {
        VELTO_LOG(lg, INFO) << "AgentWebSite::isUserAuthorized: Authentication failed";
    }
    return authorized;
}

bool AgentWebSite::fromOwnOrigin(const http::server::request& request)
{
    const std::string* origin = request.lastHeader("Origin");
    if (origin == nullptr) {
        return true;
    }
    const std::string* host = request.lastHeader("Host");
    return host != nullptr && !host->empty() && boost::algorithm::iequals(*origin, "https://" + *host);
}

}  // namespace Velto
