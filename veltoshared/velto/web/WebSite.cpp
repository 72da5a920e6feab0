/*
 * Routes one request at a time through an address test, path checks, session lookup, time-out
 * stamping, the hook and a table lookup, then attaches the session cookie and frame options. The
 * tables for pages, addresses and time-out rules are filled beforehand and read without the lock,
 * while the session store and `previousPath` change only under `siteMutex`. The order matters:
 * expired sessions are purged before the cookie is looked up, and the session is stored only after
 * the hook and page have had their chance to put values in it.
 */
#include "velto/web/WebSite.h"

#include <cstdio>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "velto/base/Log.h"
#include "velto/web/Form.h"

namespace Velto {

namespace {

Velto::log::Logger lg("---");

// Stock replies replace everything the page set, its cookies included.
void stock(http::server::reply& reply, int status)
{
    // Frame options set earlier are lost as well, so the callers apply them after the stock reply,
    // never before.
    reply = http::server::reply::stockReply(status);
}

// "Thu, 01-Jan-1970 00:00:00 GMT": English names whatever the locale.
std::string cookieDate(std::int64_t secondsSinceEpoch)
{
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Worked example: 90061 seconds is one day plus 01:01:01, giving "Fri, 02-Jan-1970 01:01:01
    // GMT". The weekday number counts from Sunday as 0 and indexes its table directly; months
    // count from 1, hence the subtraction below.
    const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
    const boost::posix_time::ptime time = epoch + boost::posix_time::seconds(static_cast<long>(secondsSinceEpoch));
    const boost::gregorian::date date = time.date();
    const boost::posix_time::time_duration clock = time.time_of_day();
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02d-%s-%04d %02d:%02d:%02d GMT", days[date.day_of_week().as_number()],
                  static_cast<int>(date.day()), months[date.month() - 1], static_cast<int>(date.year()),
                  static_cast<int>(clock.hours()), static_cast<int>(clock.minutes()),
                  static_cast<int>(clock.seconds()));
    return text;
}

}  // namespace

WebSite::WebSite(const std::string& name, Clock clock, std::size_t sessionCap)
    : name(name), clock(std::move(clock)), sessions(sessionCap)
{
}

WebSite::~WebSite() = default;

void WebSite::addResource(const std::string& path, const char* bytes, std::size_t count,
                          const std::string& contentType, EnabledTest isEnabled)
{
    Page page;
    page.kind = STATIC;
    // Copied by length, so zero bytes inside a binary file survive and the caller's buffer need
    // not outlive the call.
    page.content.assign(bytes, count);
    page.contentType = contentType;
    page.isEnabled = std::move(isEnabled);
    pages[path] = std::move(page);
}

void WebSite::addPage(const std::string& path, PageHandler handler, const std::string& contentType,
                      EnabledTest isEnabled)
{
    Page page;
    page.kind = DYNAMIC;
    page.handler = std::move(handler);
    page.contentType = contentType;
    page.isEnabled = std::move(isEnabled);
    pages[path] = std::move(page);
}

void WebSite::addAlias(const std::string& path, const std::string& target, EnabledTest isEnabled)
{
    Page page;
    page.kind = REDIRECT;
    page.target = target;
    page.isEnabled = std::move(isEnabled);
    pages[path] = std::move(page);
}

void WebSite::setPreDispatchHook(PreDispatchHook hook)
{
    // There is a single slot: a second call replaces the earlier hook instead of chaining to it.
    preDispatchHook = std::move(hook);
}

void WebSite::setSessionTimeout(const std::string& path, const SessionTimeoutRule& rule)
{
    timeoutRules[path] = rule;
}

void WebSite::resolveAllowedHosts(const std::vector<std::string>& hostNames)
{
    // Set before any lookup, so a list that is empty or fails entirely leaves the console closed
    // rather than open to everyone.
    restricted = true;
    for (const std::string& hostName : hostNames) {
        VELTO_LOG(lg, DEBUG) << "Resolving ip(s) for hostname: " << hostName;
        // The try sits inside the loop so that one unresolvable name is skipped and the remaining
        // names still contribute their addresses. A name with several addresses adds each of them.
        try {
            boost::asio::io_context context;
            boost::asio::ip::tcp::resolver resolver(context);
            for (const auto& result : resolver.resolve(hostName, "")) {
                const std::string address = result.endpoint().address().to_string();
                VELTO_LOG(lg, DEBUG) << "Found ip: " << address;
                allowedAddresses.push_back(address);
            }
        } catch (const std::exception&) {
            VELTO_LOG(lg, WARNING) << "Unable to resolve ip(s) for hostname: " << hostName << " - Ignoring address";
        }
    }
    if (allowedAddresses.empty()) {
        VELTO_LOG(lg, ERROR) << "No allowed address of the console could be resolved: the console admits no client";
    }
}

// Gives an empty string when the path has no time-out rule.
std::string WebSite::getRefreshPath(const std::string& path) const
{
    const auto rule = timeoutRules.find(path);
    return rule == timeoutRules.end() ? std::string() : rule->second.refreshPath;
}

bool WebSite::isRefreshPath(const http::server::request& request) const
{
    // The rules are keyed by the page they govern, not by the refresh path, so finding a refresh
    // path means scanning the values.
    for (const auto& rule : timeoutRules) {
        if (rule.second.refreshPath == request.path) {
            return true;
        }
    }
    return false;
}

bool WebSite::isHandlerPage(const std::string& path) const
{
    const auto page = pages.find(path);
    return page != pages.end() && page->second.kind == DYNAMIC;
}

bool WebSite::isStaticResource(const std::string& path) const
{
    const auto page = pages.find(path);
    return page != pages.end() && page->second.kind == STATIC;
}

bool WebSite::isAllowedAddress(const std::string& remoteAddress) const
{
    // An empty list has two meanings: before resolveAllowedHosts runs everyone is admitted,
    // afterwards nobody is.
    if (allowedAddresses.empty()) {
        return !restricted;
    }
    for (const std::string& address : allowedAddresses) {
        // The comparison is textual, so `remoteAddress` has to be spelled the way Boost.Asio's
        // to_string writes the address.
        if (address == remoteAddress) {
            return true;
        }
    }
    return false;
}

bool WebSite::isAllowed(const http::server::request& request) const
{
    return isAllowedAddress(request.remoteAddress);
}

void WebSite::refuse(const std::string& remoteAddress) const
{
    VELTO_LOG(lg, INFO) << "Connection refused from forbidden ip: " << remoteAddress;
}

// Runs without the site's lock, since it reads only the address list and the `restricted` flag.
bool WebSite::admitsClient(const std::string& remoteAddress)
{
    if (isAllowedAddress(remoteAddress)) {
        return true;
    }
    refuse(remoteAddress);
    return false;
}

// Does nothing here. handleRequest calls it ahead of the address test, so an override also runs
// for clients that are about to be refused.
void WebSite::checkClientAddress(const http::server::request&) {}

void WebSite::handleRequest(const http::server::request& request, http::server::reply& reply)
{
    checkClientAddress(request);
    if (!isAllowed(request)) {
        stock(reply, 403);
        reply.setFrameOptions(frameOptions);
        refuse(request.remoteAddress);
        return;
    }
    // Sessions keep whole seconds, as their cookies do.
    const boost::posix_time::ptime now = Clock::wholeSeconds(clock.universalTime());
    // Taken after the address test, so a refused client never waits behind a running page.
    std::lock_guard<std::mutex> lock(siteMutex);
    dispatch(request, reply, now);
}

void WebSite::dispatch(const http::server::request& request, http::server::reply& reply,
                       const boost::posix_time::ptime& now)
{
    std::string decodedPath;
    // The checks use the decoded text, so "/%2e%2e/x" is refused just like "/../x". Any two
    // adjacent periods count, even within a name such as "/a..b". A refusal here returns before
    // the sessions or `previousPath` are touched.
    if (!http::server::urlDecode(request.path, decodedPath) || decodedPath.empty() || decodedPath[0] != '/' ||
        decodedPath.find("..") != std::string::npos) {
        stock(reply, 400);
        reply.setFrameOptions(frameOptions);
        return;
    }

    // Must precede the lookup below: a cookie naming an expired session then finds nothing and the
    // request gets a new session.
    sessions.purgeExpired(now);
    std::shared_ptr<Session> session;
    const auto cookie = request.cookies.find(name);
    if (cookie != request.cookies.end()) {
        session = sessions.resume(cookie->second);
    }
    if (!session) {
        // Kept in the store only once its page stores a value in it: requests without a cookie to
        // pages that keep nothing leave the store as it was.
        session = sessions.create();
    }

    if (isHandlerPage(decodedPath)) {
        const auto rule = timeoutRules.find(decodedPath);
        if (rule != timeoutRules.end()) {
            // A page reached right after its own refresh path does not renew the stamp, so
            // automatic refreshing alone does not extend the session. With refreshPath "/r", the
            // sequence "/r" then this page leaves the stamp alone, while any other preceding
            // handler page renews it.
            if (rule->second.refreshPath != previousPath) {
                session->setTimeout(rule->second.seconds, now);
            }
        } else if (!isRefreshPath(request)) {
            session->setTimeout(Session::kDefaultTimeout, now);
        }
        // Updated for handler pages only; styles, images and redirects requested in between do not
        // disturb the comparison above.
        previousPath = request.path;
    }

    bool completed = false;
    if (preDispatchHook) {
        try {
            completed = preDispatchHook(&request, &reply, session);
        } catch (const std::exception& e) {
            VELTO_LOG(lg, ERROR) << "Internal Website Error: " << e.what();
            stock(reply, 500);
            // Marks the reply as finished so that a failing hook, which may be the login check,
            // never lets the page run.
            completed = true;
        }
    }
    if (!completed) {
        servePage(request, reply, session);
    }

    // Tested after the hook and the page, so values set by either one count. This happens even
    // when the reply is an error, although the cookie is then withheld.
    if (!session->values.empty()) {
        sessions.store(session);
    }
    // A status still at -1 passes this test too. The id is read only now, so a session rotated
    // during its page sends the new id.
    if (reply.status < 400 && sessions.contains(session)) {
        // Written whole here rather than through the reply's cookie list, so the cookie always carries
        // Secure (the console speaks only TLS) and SameSite=Strict (no other site's page can post with it).
        reply.extraHeaders.push_back(http::server::header{
            "Set-Cookie", name + "=" + session->getId() + "; Path=/; Expires=" +
                              cookieDate(session->getExpirySeconds(now)) + "; Secure; HttpOnly; SameSite=Strict"});
    }
    reply.setFrameOptions(frameOptions);
}

void WebSite::servePage(const http::server::request& request, http::server::reply& reply,
                        const std::shared_ptr<Session>& session)
{
    // The table is searched with the path as received: an encoded spelling of a page's path is no page.
    const auto found = pages.find(request.path);
    // A disabled entry answers exactly like an unknown path. The test is evaluated on every
    // request, so a page can be switched on or off while the server runs.
    if (found == pages.end() || (found->second.isEnabled && !found->second.isEnabled())) {
        pageNotFound(request, reply, session);
        return;
    }
    const Page& page = found->second;
    // With a mask of 3, method number 2 is served (3 & 2 = 2) and method number 4 is not (3 & 4 =
    // 0). Redirects ignore the result.
    const bool methodServed = page.methodMask == -1 || (static_cast<std::uint32_t>(page.methodMask) & request.method);
    switch (page.kind) {
    case REDIRECT:
        reply.redirect(page.target);
        return;
    case DYNAMIC:
        if (!methodServed) {
            stock(reply, 404);
            return;
        }
        reply.setNoCache();
        try {
            if (!page.handler) {
                throw std::runtime_error("no handler for " + request.path);
            }
            page.handler(&request, &reply, session);
        } catch (const BadRequestException&) {
            stock(reply, 400);
            return;
        } catch (const std::exception& e) {
            VELTO_LOG(lg, ERROR) << "Internal Website Error: " << e.what();
            stock(reply, 500);
            return;
        }
        // The table's content type applies only while the status is untouched; a page that sets
        // its own status is responsible for its type.
        if (reply.status == -1) {
            reply.setContentType(page.contentType);
        }
        return;
    case STATIC:
        if (!methodServed) {
            stock(reply, 404);
            return;
        }
        reply.content = page.content;
        reply.setContentType(page.contentType);
        return;
    }
    stock(reply, 404);
}

// Runs with the site's lock held, so an override must not call sessionCount.
void WebSite::pageNotFound(const http::server::request&, http::server::reply& reply,
                           const std::shared_ptr<Session>&)
{
    stock(reply, 404);
}

// Takes no lock because its caller is a page that already runs under it, and std::mutex cannot be
// locked twice by one thread.
void WebSite::rotateSession(const std::shared_ptr<Session>& session)
{
    sessions.rotate(session);
}

// For callers outside a request only: it locks the mutex that handleRequest holds while pages and
// the hook run, so calling it from one of them would deadlock.
std::size_t WebSite::sessionCount()
{
    std::lock_guard<std::mutex> lock(siteMutex);
    return sessions.size();
}

}  // namespace Velto
