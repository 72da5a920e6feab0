// The product's console site driven request by request (no server): the page table and the fixed
// files, the gate with login, lock-out and the restart in progress, the status page, and the restart
// page with its nonce.
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include "fakes/ManualClock.h"
#include "orvane/console/OrvaneWebSite.h"
#include "tests/orvane/console/PageTestSupport.h"
#include "velto/crypto/PasswordAuth.h"
#include "velto/settings/SettingsVocabulary.h"

namespace {

using boost::algorithm::contains;
using boost::posix_time::time_from_string;

// One browser: keeps the site's session cookie between requests.
class Browser : public OrvaneTest::PageBrowser {
public:
    explicit Browser(Velto::WebSite& site) : PageBrowser(site), site(site) {}

    http::server::reply login(const std::string& user, const std::string& password)
    {
        return send(http::server::request::POST, "/auth/validate", {{"username", user}, {"password", password}});
    }
    // Posts the text as a JSON body.
    http::server::reply sendJson(const std::string& target, const std::string& json)
    {
        http::server::request request;
        request.method = http::server::request::POST;
        request.uri = target;
        request.path = target;
        request.remoteAddress = "127.0.0.1";
        request.contentType = "application/json";
        request.content = json;
        if (!cookie.empty()) {
            request.cookies["Orvane"] = cookie;
        }
        http::server::reply reply;
        site.handleRequest(request, reply);
        return reply;
    }
    // The nonce of the restart form the last frame page carried.
    static std::string restartNonce(const std::string& page)
    {
        const std::string marker = "name=\"nonce\" value=\"";
        const auto at = page.find(marker);
        if (at == std::string::npos) {
            return std::string();
        }
        const auto begin = at + marker.size();
        return page.substr(begin, page.find('"', begin) - begin);
    }

    Velto::WebSite& site;
};

class ConsoleSiteTest : public OrvaneTest::SettingsTest {
protected:
    void enableLogin(const std::string& password)
    {
        _config.lockedSetNumber(Velto::Section::Remote, Velto::RemoteKey::AccessKey, 1);
        _config.lockedSetString(Velto::Section::Remote, Velto::RemoteKey::AccessKeyAuth,
                                PasswordAuth(password).serialize());
    }
    Orvane::OrvaneWebSite& site()
    {
        if (!_site) {
            Velto::AgentWebSiteOptions options;
            _time.setZoneOffset(boost::posix_time::hours(0));
            options.clock = _time.clock();
            _site = std::make_unique<Orvane::OrvaneWebSite>(&_service, &_config, options);
        }
        return *_site;
    }
    static std::string location(const http::server::reply& reply) { return reply.status == 302 ? reply.location : ""; }

    OrvaneTest::ManualClock _time{time_from_string("2024-06-12 12:00:00")};
    std::unique_ptr<Orvane::OrvaneWebSite> _site;
};

TEST_F(ConsoleSiteTest, WithoutALoginOnlyTheLoginPageAndItsOwnFilesAreServed)
{
    enableLogin("Secret-1");
    Browser browser(site());
    EXPECT_EQ(location(browser.get("/status")), "/auth/login");
    EXPECT_EQ(location(browser.get("/")), "/auth/login");
    for (const char* path : {"/style.css", "/favicon.ico", "/libs_with_rickshaw.js", "/restart"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(location(browser.get(path)), "/auth/login");
    }
    const auto login = browser.get("/auth/login");
    EXPECT_EQ(login.status, 200);
    EXPECT_TRUE(contains(login.content, "action=\"/auth/validate\""));
    EXPECT_TRUE(contains(login.content, "Incorrect username and / or password supplied."));
    for (const char* path : {"/auth_style.css", "/auth_login.js", "/auth_velto_logo.svg"}) {
        SCOPED_TRACE(path);
        const auto file = browser.get(path);
        EXPECT_EQ(file.status, 200);
        EXPECT_FALSE(file.content.empty());
    }
    EXPECT_TRUE(contains(browser.get("/auth_style.css").content, "normalize.css"));
    // Every reply is marked for transport security.
    EXPECT_TRUE(browser.get("/auth/login").strictTransport);
}

TEST_F(ConsoleSiteTest, AGoodLoginReachesTheStatusPageWithANewSessionId)
{
    enableLogin("Secret-1");
    Browser browser(site());
    browser.get("/auth/login");
    browser.get("/status");
    const std::string before = browser.cookie;
    // The user name's letter case does not matter; the password's does.
    EXPECT_EQ(location(browser.login("VELTO", "secret-1")), "/auth/login?failed");
    EXPECT_EQ(location(browser.login("Velto", "Secret-1")), "/");
    EXPECT_FALSE(browser.cookie.empty());
    EXPECT_NE(browser.cookie, before);
    const auto status = browser.get("/status");
    ASSERT_EQ(status.status, 200);
    EXPECT_TRUE(contains(status.content, "Agent Status"));
    EXPECT_TRUE(contains(status.content, "Welcome to "));
    EXPECT_TRUE(contains(status.content, "<td>Orvane</td>"));
    EXPECT_TRUE(contains(status.content, "AMD64 binary on 64 bit arch"));
    EXPECT_TRUE(contains(status.content, "<td>Off</td>"));
    EXPECT_TRUE(contains(status.content, "General Configuration"));
    EXPECT_TRUE(contains(status.content, "Log Filter Configuration"));
    EXPECT_FALSE(contains(status.content, "Audit Policy Configuration"));
    EXPECT_TRUE(contains(status.content, "<!-- No scripts for this page -->"));
    EXPECT_TRUE(contains(status.content, ".service-action.applied"));
    EXPECT_EQ(browser.get("/").content.substr(0, 200), browser.get("/status").content.substr(0, 200));
    // Logged in, the login pages lead home.
    EXPECT_EQ(location(browser.get("/auth/login")), "/");
    EXPECT_EQ(location(browser.login("velto", "Secret-1")), "/");
    // The old id is worth nothing.
    Browser stranger(site());
    stranger.cookie = before;
    EXPECT_EQ(location(stranger.get("/status")), "/auth/login");
    EXPECT_EQ(browser.get("/objective").status, 404);
}

// A login post counts only when it carries both fields and comes from the console itself (no Origin,
// or "https://" and the request's Host); any other is refused with 403 and leaves the counter alone.
// The user name is compared after ASCII case folding only.
TEST_F(ConsoleSiteTest, OnlyWellFormedLoginPostsFromTheConsoleItselfCount)
{
    enableLogin("Secret-1");
    using Headers = std::vector<http::server::header>;
    using Fields = std::vector<http::server::header>;
    const Fields wrong{{"username", "velto"}, {"password", "wrong"}};
    const Headers host{{"Host", "127.0.0.1:6162"}};
    struct Post {
        std::string name;
        Fields fields;
        Headers headers;
        std::string json;
    };
    const std::vector<Post> refused = {
        {"another site", wrong, {{"Host", "127.0.0.1:6162"}, {"Origin", "https://evil.example"}}, ""},
        {"an opaque origin", wrong, {{"Host", "127.0.0.1:6162"}, {"Origin", "null"}}, ""},
        {"an origin without a host", wrong, {{"Origin", "https://127.0.0.1:6162"}}, ""},
        {"another port", wrong, {{"Host", "127.0.0.1:6162"}, {"Origin", "https://127.0.0.1:6163"}}, ""},
        {"no fields", {}, host, ""},
        {"other fields", {{"user", "velto"}, {"pass", "wrong"}}, host, ""},
        {"no password", {{"username", "velto"}}, host, ""},
        {"no user", {{"password", "wrong"}}, {}, ""},
        {"a JSON body without the fields", {}, {}, "{\"user\":\"velto\"}"},
        {"an unreadable JSON body", {}, {}, "{"},
    };
    Browser browser(site());
    for (const Post& post : refused) {
        SCOPED_TRACE(post.name);
        const auto reply = post.json.empty()
                               ? browser.send(http::server::request::POST, "/auth/validate", post.fields, post.headers)
                               : browser.sendJson("/auth/validate", post.json);
        EXPECT_EQ(reply.status, 403);
        EXPECT_EQ(site().loginLock().attempts(), 1u);
    }
    EXPECT_FALSE(site().loginLock().isLocked());

    // Counted: from the console's own page, then without an Origin (tools), then a name with a
    // trailing blank, which is no user.
    EXPECT_EQ(location(browser.send(http::server::request::POST, "/auth/validate", wrong,
                                    {{"Host", "127.0.0.1:6162"}, {"Origin", "https://127.0.0.1:6162"}})),
              "/auth/login?failed");
    EXPECT_EQ(location(browser.login("velto ", "Secret-1")), "/auth/login?failed");
    EXPECT_EQ(site().loginLock().attempts(), 3u);
    EXPECT_EQ(location(browser.login("VeLtO", "Secret-1")), "/");
}

// Administrators reach the console through port forwards, names of their own and tunnels: a login
// whose Origin is "https://" and the Host it was sent to logs in, whatever name and port that Host
// gives. Another site's Origin sent with the same Host still gets 403 and is not counted.
TEST_F(ConsoleSiteTest, ALoginThroughAForwardAnAliasOrATunnelLogsIn)
{
    enableLogin("Secret-1");
    const std::vector<http::server::header> good{{"username", "velto"}, {"password", "Secret-1"}};
    const std::vector<http::server::header> wrong{{"username", "velto"}, {"password", "wrong"}};
    const std::vector<std::string> hosts = {"localhost:8443", "console.example.net:6162", "10.8.0.1:6162",
                                            "console.example.net"};
    for (const std::string& host : hosts) {
        SCOPED_TRACE(host);
        Browser browser(site());
        EXPECT_EQ(browser.send(http::server::request::POST, "/auth/validate", wrong,
                               {{"Host", host}, {"Origin", "https://evil.example"}}).status, 403);
        EXPECT_EQ(site().loginLock().attempts(), 1u);
        EXPECT_EQ(location(browser.send(http::server::request::POST, "/auth/validate", good,
                                        {{"Host", host}, {"Origin", "https://" + host}})), "/");
        EXPECT_EQ(browser.get("/status").status, 200);
    }
}

TEST_F(ConsoleSiteTest, ThreeWrongPasswordsLockTheConsoleUntilTheLockTimeHasPassed)
{
    enableLogin("Secret-1");
    Browser browser(site());
    EXPECT_EQ(location(browser.login("velto", "a")), "/auth/login?failed");
    EXPECT_EQ(location(browser.login("velto", "b")), "/auth/login?failed");
    EXPECT_EQ(location(browser.login("velto", "c")), "/auth/login?locked");
    EXPECT_EQ(location(browser.get("/status")), "/auth/login?locked");
    EXPECT_EQ(location(browser.get("/auth/login")), "/auth/login?locked");
    _time.advance(boost::posix_time::seconds(1));
    const auto page = browser.get("/auth/login?locked");
    ASSERT_EQ(page.status, 200);
    EXPECT_TRUE(contains(page.content, "Agent has been locked for maximum consecutive login failure. Try after "
                                       "14 minutes and 59 seconds."));
    // The right password is not even looked at while locked.
    EXPECT_EQ(location(browser.login("velto", "Secret-1")), "/auth/login?locked");

    _time.advance(boost::posix_time::minutes(15));
    EXPECT_EQ(location(browser.get("/status")), "/auth/login?locked");
    EXPECT_EQ(location(browser.get("/auth/login?locked")), "/auth/login");
    EXPECT_EQ(_config.lockedGetNumber(Velto::Section::State, Velto::StateKey::LoginAttempts), 1u);
    EXPECT_EQ(location(browser.login("velto", "Secret-1")), "/");
}

TEST_F(ConsoleSiteTest, ACraftedLockedRequestDoesNotResetTheCounter)
{
    enableLogin("Secret-1");
    // An end left from an earlier lock that ran out long ago.
    _config.lockedSetString(Velto::Section::State, Velto::StateKey::AgentLockEndTime, "2020-Jan-01 00:00:00");
    Browser browser(site());
    EXPECT_EQ(location(browser.login("velto", "a")), "/auth/login?failed");
    EXPECT_EQ(location(browser.login("velto", "b")), "/auth/login?failed");
    EXPECT_EQ(browser.get("/auth/login?locked").status, 200);
    EXPECT_EQ(location(browser.login("velto", "c")), "/auth/login?locked");
}

TEST_F(ConsoleSiteTest, ParallelWrongPasswordsAreCountedOneByOne)
{
    enableLogin("Secret-1");
    site();
    std::atomic<int> failed{0};
    std::atomic<int> locked{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 20; ++i) {
        threads.emplace_back([&] {
            Browser browser(site());
            const auto reply = browser.login("velto", "wrong");
            (reply.location == "/auth/login?failed" ? failed : locked)++;
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    // Two guesses are counted as failures, the third locks, and every later one meets the lock.
    EXPECT_EQ(failed.load(), 2);
    EXPECT_EQ(locked.load(), 18);
    EXPECT_TRUE(site().loginLock().isLocked());
    EXPECT_EQ(_config.lockedGetNumber(Velto::Section::State, Velto::StateKey::LoginAttempts), 3u);
}

TEST_F(ConsoleSiteTest, WithoutAuthenticationEveryPageIsServedAndTheLoginPagesLeadHome)
{
    Browser browser(site());
    EXPECT_EQ(browser.get("/status").status, 200);
    EXPECT_EQ(browser.get("/").status, 200);
    EXPECT_EQ(location(browser.get("/auth/login")), "/");
    EXPECT_EQ(location(browser.get("/auth/validate")), "/");
    EXPECT_EQ(browser.get("/style.css").status, 200);
    EXPECT_TRUE(contains(browser.get("/style.css").content, "/fontawesome_webfont.woff2"));
    EXPECT_EQ(browser.get("/fontawesome_webfont.woff2").status, 200);
}

TEST_F(ConsoleSiteTest, TheRestartIsAPostWithItsNonceAndLaterRequestsGet503)
{
    Browser browser(site());
    const std::string nonce = Browser::restartNonce(browser.get("/status").content);
    ASSERT_EQ(nonce.size(), 64u);
    // A link or a post without the nonce restarts nothing.
    EXPECT_EQ(location(browser.get("/restart")), "/");
    EXPECT_FALSE(site().isRestartInProgress());
    std::string wrong = Browser::restartNonce(browser.get("/status").content);
    wrong[0] = wrong[0] == '0' ? '1' : '0';
    EXPECT_EQ(location(browser.send(http::server::request::POST, "/restart", {{"nonce", wrong}})), "/");
    EXPECT_FALSE(site().isRestartInProgress());

    const std::string good = Browser::restartNonce(browser.get("/status").content);
    const auto page = browser.send(http::server::request::POST, "/restart", {{"nonce", good}});
    EXPECT_EQ(page.status, 200) << page.location;
    EXPECT_TRUE(contains(page.content, "Applying Settings!"));
    EXPECT_TRUE(contains(page.content, "var port = \"6162\";"));
    EXPECT_TRUE(site().isRestartInProgress());
    EXPECT_EQ(browser.get("/status").status, 503);
    EXPECT_EQ(browser.send(http::server::request::POST, "/restart", {{"nonce", good}}).status, 503);
    EXPECT_EQ(browser.get("/no-such-page").status, 503);
    // The fixed files do not depend on the services: the waiting page and a page loaded meanwhile
    // keep their styles, scripts and fonts.
    for (const char* file : {"/style.css", "/libs_with_rickshaw.js", "/fontawesome_webfont.woff2", "/favicon.ico"}) {
        SCOPED_TRACE(file);
        const auto answer = browser.get(file);
        EXPECT_EQ(answer.status, 200);
        EXPECT_FALSE(answer.content.empty());
    }
    EXPECT_EQ(browser.get("/style.css").contentType, "text/css");
}

// While the services restart every page (not the fixed files) answers 503 with Retry-After and a
// small page on the console's stylesheet that reloads itself, so a menu click lands back in the
// console once it is up. Nothing of the request is repeated in it.
TEST_F(ConsoleSiteTest, DuringARestartPagesAnswer503WithAPageThatReloadsItself)
{
    Browser browser(site());
    ASSERT_EQ(browser.get("/status").status, 200);
    ASSERT_TRUE(site().tryBeginRestart());
    struct Case {
        std::uint32_t method;
        std::string target;
    };
    const std::vector<Case> cases = {
        {http::server::request::GET, "/status"},
        {http::server::request::GET, "/network?<script>alert(1)</script>"},
        {http::server::request::POST, "/remote"},
        {http::server::request::GET, "/no-such-page"},
        {http::server::request::GET, "/api/v2/config"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const auto answer = browser.send(c.method, c.target);
        EXPECT_EQ(answer.status, 503);
        std::string retryAfter;
        for (const auto& header : answer.extraHeaders) {
            if (header.name == "Retry-After") {
                retryAfter = header.value;
            }
        }
        EXPECT_EQ(retryAfter, "5");
        EXPECT_EQ(answer.contentType, "text/html; charset=utf-8");
        EXPECT_TRUE(contains(answer.content, "<meta http-equiv=\"refresh\" content=\"5\">")) << answer.content;
        EXPECT_TRUE(contains(answer.content, "<link rel=\"stylesheet\" href=\"/style.css\">"));
        EXPECT_FALSE(contains(answer.content, "script"));
        EXPECT_FALSE(contains(answer.content, "network"));
    }
    EXPECT_EQ(browser.get("/style.css").status, 200);
}

TEST_F(ConsoleSiteTest, AnUnknownPageIsA404DrawnInsideTheFrame)
{
    enableLogin("Secret-1");
    Browser stranger(site());
    // Before a login the gate sends every unknown address to the login page.
    EXPECT_EQ(location(stranger.get("/no-such-page")), "/auth/login");
    Browser browser(site());
    ASSERT_EQ(location(browser.login("velto", "Secret-1")), "/");
    for (const char* path : {"/no-such-page", "/objective", "/style.css.map"}) {
        SCOPED_TRACE(path);
        const auto answer = browser.get(path);
        EXPECT_EQ(answer.status, 404);
        EXPECT_EQ(answer.contentType, "text/html");
        EXPECT_TRUE(contains(answer.content, "<h1>Page Not Found</h1>")) << answer.content;
        EXPECT_TRUE(contains(answer.content, "id=\"side-menu\""));
        EXPECT_TRUE(contains(answer.content, "href=\"/network\""));
        EXPECT_TRUE(contains(answer.content, "<link rel=\"stylesheet\" href=\"/style.css\">"));
    }
}

TEST_F(ConsoleSiteTest, AnAppliedFormShowsThePendingStateUntilTheRestart)
{
    Browser browser(site());
    site().setConfigStatus(true);
    const auto page = browser.get("/status").content;
    EXPECT_TRUE(contains(page, "Changes have been updated but not yet applied"));
    EXPECT_TRUE(contains(page, ".service-action.pending"));
}

TEST_F(ConsoleSiteTest, TheManagedConfigurationRowsFollowTheStoredState)
{
    auto set = [this](const char* key, const std::string& value) {
        _config.lockedSetString(Velto::Section::State, key, value);
    };
    EXPECT_EQ(site().masterConfigInfo(), "Off");
    set(Velto::StateKey::AgentID, "agent-1");
    EXPECT_EQ(site().masterConfigInfo(), "Velto is not assigned a configuration group");
    set(Velto::StateKey::ConfigGroupID, "g1");
    set(Velto::StateKey::ConfigGroupName, "Group <One>");
    set(Velto::StateKey::MasterConfigID, "m1");
    set(Velto::StateKey::MasterConfigName, "Master");
    EXPECT_EQ(site().masterConfigInfo(), "Velto is not assigned a master configuration");
    set(Velto::StateKey::MasterConfigVersion, "1.2.3");
    set(Velto::StateKey::MasterConfigError, "<b>failed</b>");
    const std::string rows = site().masterConfigInfo();
    EXPECT_TRUE(contains(rows, "Group &lt;One&gt;"));
    EXPECT_TRUE(contains(rows, "Master : 1.2.3"));
    EXPECT_TRUE(contains(rows, "&lt;b&gt;failed&lt;/b&gt;"));
}

}  // namespace
