#pragma once
// The web console's request router: every parsed request of the HTTPS server arrives at handleRequest.
//
// The site owns the page table (static resources, page functions and redirects by path), the live
// sessions, the addresses allowed to use the console, the per-page session time-out rules, the
// X-Frame-Options policy copied into every reply and one pre-dispatch hook (the console's login check).
// The console's site class fills the tables in its constructor, before the server starts; they are
// only read afterwards.
//
// One request at a time: handleRequest holds the site's mutex from the
// session lookup through the hook and the page, so pages and the hook see their session, the session
// store and `previousPath` alone. The server calls handleRequest on its pool threads.
//
//   connection accepted --admitsClient--> closed at once, before any TLS work, for a client outside the
//     allowed addresses
//   request read --handleRequest--> address check -> path checks (400) -> purge expired sessions
//     -> session by cookie (a new one is kept only once its page stores a value in it)
//     -> time-out step -> hook -> page (404, 500) -> session cookie on every reply below 400
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/server/reply.h"
#include "http/server/request.h"
#include "http/server/request_handler.h"
#include "velto/base/Clock.h"
#include "velto/web/Session.h"

namespace Velto {

struct SessionTimeoutRule {
    std::uint16_t seconds;
    std::string refreshPath;
};

class WebSite : public http::server::request_handler {
public:
    enum PageKind { STATIC = 0, DYNAMIC = 1, REDIRECT = 2 };

    using PageHandler =
        std::function<void(const http::server::request*, http::server::reply*, std::shared_ptr<Session>)>;
    // True: the hook completed the reply and no page is looked up.
    using PreDispatchHook =
        std::function<bool(const http::server::request*, http::server::reply*, std::shared_ptr<Session>)>;
    using EnabledTest = std::function<bool()>;

    struct Page {
        PageKind kind = STATIC;
        std::string content;
        std::string contentType;
        PageHandler handler;
        std::string target;
        int methodMask = -1;  // bits of the request's method number; -1 = every method
        EnabledTest isEnabled;
    };

    // The site's name is also its session cookie's name.
    explicit WebSite(const std::string& name, Clock clock = Clock::system(),
                     std::size_t sessionCap = SessionStore::kDefaultCap);
    ~WebSite() override;

    // Registration, before the server starts; each replaces an entry of the same path.
    void addResource(const std::string& path, const char* bytes, std::size_t count, const std::string& contentType,
                     EnabledTest isEnabled = EnabledTest());
    void addPage(const std::string& path, PageHandler handler, const std::string& contentType,
                 EnabledTest isEnabled = EnabledTest());
    void addAlias(const std::string& path, const std::string& target, EnabledTest isEnabled = EnabledTest());
    void setPreDispatchHook(PreDispatchHook hook);
    void setSessionTimeout(const std::string& path, const SessionTimeoutRule& rule);

    // Restricts the console to the addresses of these host names (appended to the allowed list). When
    // none resolves, the console admits nobody and says so in an ERROR.
    void resolveAllowedHosts(const std::vector<std::string>& hostNames);

    std::string getRefreshPath(const std::string& path) const;
    bool isRefreshPath(const http::server::request& request) const;
    bool isHandlerPage(const std::string& path) const;
    // Whether the path names one of the fixed files (styles, scripts, fonts, images) of the table.
    bool isStaticResource(const std::string& path) const;
    // Whether the request's client may use the console.
    bool isAllowed(const http::server::request& request) const;
    bool isAllowedAddress(const std::string& remoteAddress) const;

    void handleRequest(const http::server::request& request, http::server::reply& reply) override;
    void checkClientAddress(const http::server::request& request) override;
    // Asked when a connection is accepted, before its handshake: a client outside the allowed addresses
    // is closed then and holds no connection slot.
    bool admitsClient(const std::string& remoteAddress) override;

    // Gives the session a new id: the login page calls it (from its page, under the site's lock) so an id
    // known before the login is worth nothing after it.
    void rotateSession(const std::shared_ptr<Session>& session);

    // The number of stored sessions.
    std::size_t sessionCount();

    const std::string& getName() const { return name; }
    // The clock of the sessions; the pages date what they show by it too.
    const Clock& getClock() const { return clock; }

protected:
    // The routing steps for a request at `now`; called with the site's lock held.
    void dispatch(const http::server::request& request, http::server::reply& reply,
                  const boost::posix_time::ptime& now);
    // The answer for a path the table does not serve; the stock 404 unless a site draws its own.
    virtual void pageNotFound(const http::server::request& request, http::server::reply& reply,
                              const std::shared_ptr<Session>& session);

    std::string name;
    PreDispatchHook preDispatchHook;
    http::server::FrameOptions frameOptions;
    std::map<std::string, Page> pages;
    std::vector<std::string> allowedAddresses;
    // Set once the allowed addresses were resolved: an empty list then admits nobody.
    bool restricted = false;
    std::map<std::string, SessionTimeoutRule> timeoutRules;

private:
    // Runs the page, or answers with a stock reply.
    void servePage(const http::server::request& request, http::server::reply& reply,
                   const std::shared_ptr<Session>& session);
    void refuse(const std::string& remoteAddress) const;

    Clock clock;
    std::mutex siteMutex;
    SessionStore sessions;
    std::string previousPath;
};

}  // namespace Velto
