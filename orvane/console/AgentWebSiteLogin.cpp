// The gate every request passes before its page, the login page, the credential check and the
// lock-out after repeated failures.
#include <boost/algorithm/string/predicate.hpp>

#include "orvane/console/AgentWebSite.h"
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

}  // namespace

// Gate (pre-dispatch hook), under the site's request lock:
//
//   HSTS ─► auth off? ─► /auth* goes to "/" ─────────────────────────────┐
//     │ on                                                               │
//   locked? ─► lock check (redirects to ?locked, or ends a lock that ran out)
//     │                                                                  │
//   no user: only /auth* passes ─ user: /auth* goes to "/" ──────────────┤
//                                                                        ▼
//                          frame keys ─► restart in progress and not a fixed file? 503 : page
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
        *reply = http::server::reply::stockReply(503);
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
    if (boost::algorithm::iequals(user, LoginUser)) {
        authorized = _passwordHash.matches(password);
    }
    if (!authorized && _passwordHash.isValid()) {
        VELTO_LOG(lg, INFO) << "AgentWebSite::isUserAuthorized: Authentication failed";
    }
    return authorized;
}

}  // namespace Velto
