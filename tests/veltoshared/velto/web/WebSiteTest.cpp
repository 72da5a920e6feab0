/*
 * Runs TestSite in process, without a socket or TLS. get builds a request, answer passes it
 * through handleRequest and copies the parts of the reply the tests look at, and idOf and nonceOf
 * take out the session id and form nonce that a following request must send back. The tests build
 * their own sites, so sessions and clock start fresh, and since time moves only through advance,
 * expiry times can be compared as literal text.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestSite.h"
#include "http/server/reply.h"
#include "http/server/request.h"

namespace {

using OrvaneTest::TestSite;

// A copy of the parts of a reply that the tests compare, so it can outlive the reply itself.
struct Answer {
    int status;
    std::string content;
    std::string cookie;  // the Set-Cookie value, empty when none
    std::string location;
    std::string frameOptions;
};

// Fills in the fields a parsed request would have. For "/status?x=1" the uri keeps the query and
// the path is "/status"; without a "?" find gives npos and the path is the whole target. An empty
// id means that no cookie is sent.
http::server::request get(const std::string& target, const std::string& sessionId = std::string())
{
    http::server::request request;
    request.method = http::server::request::GET;
    request.uri = target;
    request.path = target.substr(0, target.find('?'));
    request.remoteAddress = "127.0.0.1";
    if (!sessionId.empty()) {
        request.cookies["Orvane"] = sessionId;
    }
    return request;
}

Answer answer(TestSite& site, const http::server::request& request)
{
    http::server::reply reply;
    site.handleRequest(request, reply);
    Answer result{reply.status, reply.content, "", reply.location, reply.frameOptions.headerValue()};
    // The session cookie is expected among the extra headers, so reply.cookies must stay empty,
    // and the loop below fails the test when a second Set-Cookie turns up.
    EXPECT_TRUE(reply.cookies.empty());
    for (const auto& header : reply.extraHeaders) {
        if (header.name == "Set-Cookie") {
            EXPECT_TRUE(result.cookie.empty()) << "two session cookies";
            result.cookie = header.value;
        }
    }
    return result;
}

// The session id a Set-Cookie value names.
std::string idOf(const std::string& cookie)
{
    const std::string prefix = "Orvane=";
    // A missing cookie gives an empty id. Two missing cookies would therefore compare equal, which
    // is why tests first check that an id is not empty or has 36 characters.
    if (cookie.compare(0, prefix.size(), prefix) != 0) {
        return std::string();
    }
    // For "Orvane=ID; Path=/" this takes the text between the prefix and the first ";".
    return cookie.substr(prefix.size(), cookie.find(';') - prefix.size());
}

// The nonce of the form a page shows.
std::string nonceOf(const std::string& page)
{
    // Must match the rendered field exactly, including the double spaces between the attributes.
    // The nonce is the 36 characters after it.
    const std::string marker = "name=\"nonce\"  id=\"nonce\"  value=\"";
    return page.substr(page.find(marker) + marker.size(), 36);
}

// A post of the test form's field with that nonce.
http::server::request formPost(const std::string& sessionId, const std::string& name, const std::string& nonce)
{
    http::server::request request = get("/form", sessionId);
    request.method = http::server::request::POST;
    request.contentType = "application/x-www-form-urlencoded";
    // In process nobody parses a body, so the decoded fields are set directly.
    request.formFields = {{"Name", name}, {"nonce", nonce}};
    return request;
}

TEST(WebSiteTest, PathChecks)
{
    TestSite site;
    struct Case {
        std::string target;
        int status;
    };
    // A path is matched as sent, so "/st%61tus" is unknown rather than "/status". Two dots in a
    // row are refused plain, encoded and even inside a name such as "file..txt", and so are broken
    // escapes and a path without a leading slash. A page whose condition returns false looks like
    // a missing one.
    const Case cases[] = {
        {"/status", 200},      {"/status?x=1", 200}, {"/st%61tus", 404}, {"/a/../b", 400},
        {"/file..txt", 400},   {"/%2e%2e/x", 400},   {"status", 400},    {"", 400},
        {"/%zz", 400},         {"/%2", 400},         {"/missing", 404},  {"/off", 404},
        {"/static.css", 200},  {"/", 302},
    };
    for (const Case& c : cases) {
        const Answer result = answer(site, get(c.target));
        EXPECT_EQ(result.status, c.status) << c.target;
        // Checked for every case, so the header must be there on redirects and errors as well as
        // on pages.
        EXPECT_EQ(result.frameOptions, "deny") << c.target;
    }
    EXPECT_EQ(answer(site, get("/")).location, "/status");
    EXPECT_EQ(answer(site, get("/static.css")).content, "body{}");
}

TEST(WebSiteTest, CookielessRequestsStoreASessionOnlyWhenThePageStoresSomething)
{
    TestSite site;
    // A plain page, a static file, an error and a redirect: none of them stores a value, so none
    // may create a session.
    for (const std::string target : {"/status", "/static.css", "/missing", "/"}) {
        EXPECT_EQ(answer(site, get(target)).cookie, "") << target;
    }
    EXPECT_EQ(site.sessionCount(), 0u);

    const Answer stored = answer(site, get("/store"));
    EXPECT_EQ(stored.status, 200);
    EXPECT_EQ(site.sessionCount(), 1u);
    const std::string id = idOf(stored.cookie);
    ASSERT_EQ(id.size(), 36u) << stored.cookie;
    // Stamped now with 300 seconds: 2026-03-01 12:05:00.
    EXPECT_EQ(stored.cookie,
              "Orvane=" + id + "; Path=/; Expires=Sun, 01-Mar-2026 12:05:00 GMT; Secure; HttpOnly; SameSite=Strict");

    // The cookie finds the session again; every later reply below 400 carries it.
    const Answer again = answer(site, get("/static.css", id));
    EXPECT_EQ(idOf(again.cookie), id);
    EXPECT_EQ(idOf(answer(site, get("/", id)).cookie), id);
    EXPECT_EQ(site.sessionCount(), 1u);
}

// Sends a live session id to targets that fail in different ways. /boom and /forbidden even write
// to the session first, and still the reply must not carry its cookie.
TEST(WebSiteTest, ErrorRepliesSetNoCookie)
{
    TestSite site;
    const std::string id = idOf(answer(site, get("/store")).cookie);
    ASSERT_FALSE(id.empty());
    for (const std::string target : {"/missing", "/a/../b", "/boom", "/empty", "/forbidden", "/st%61tus"}) {
        const Answer result = answer(site, get(target, id));
        EXPECT_GE(result.status, 400) << target;
        EXPECT_EQ(result.cookie, "") << target;
    }
    EXPECT_EQ(answer(site, get("/boom")).status, 500);
    EXPECT_EQ(answer(site, get("/empty")).status, 500);
    // The client sees the stock body for 500, not the text of the exception.
    EXPECT_EQ(answer(site, get("/boom")).content, http::server::stockBody(500));
}

TEST(WebSiteTest, UnknownOrPurgedSessionIdsGetANewSession)
{
    TestSite site;
    const std::string id = idOf(answer(site, get("/store")).cookie);
    // Has the 36-character form of a real id, so it is turned down for being unknown and not for
    // its shape.
    const std::string forged = "00000000-0000-4000-8000-000000000000";
    EXPECT_EQ(answer(site, get("/status", forged)).cookie, "");
    // The site must choose an id of its own instead of adopting the one the client sent.
    const std::string fresh = idOf(answer(site, get("/store", forged)).cookie);
    EXPECT_NE(fresh, forged);
    EXPECT_NE(fresh, id);
    // The first /store and the one with the forged id made these two; /status added none.
    EXPECT_EQ(site.sessionCount(), 2u);
}

// The literal times follow from the 12:00:00 start and the advances, so changing one step shifts
// the times after it.
TEST(WebSiteTest, TimeoutsFollowThePageRules)
{
    TestSite site;
    const std::string id = idOf(answer(site, get("/store")).cookie);
    // Live for 300 seconds after the last handler page, gone a second later.
    site.advance(300);
    EXPECT_EQ(idOf(answer(site, get("/status", id)).cookie), id);
    // /status at 12:05:00 moved the expiry to 12:10:00, and it is now 12:09:59. The static file
    // still reports 12:10:00, and two seconds later the session is gone.
    site.advance(299);
    // A static file does not extend the session.
    EXPECT_NE(answer(site, get("/static.css", id)).cookie.find("Expires=Sun, 01-Mar-2026 12:10:00 GMT"),
              std::string::npos);
    site.advance(2);
    EXPECT_EQ(answer(site, get("/static.css", id)).cookie, "");
    EXPECT_EQ(site.sessionCount(), 0u);

    // The event-log page sets 900 seconds; its refresh page does not stamp, nor does the event-log page
    // right after its refresh page.
    const std::string log = idOf(answer(site, get("/store")).cookie);
    // It is 12:10:01 here, so 900 seconds end at 12:25:01.
    const auto start = site.time.utc();
    EXPECT_NE(answer(site, get("/eventlog", log)).cookie.find("Expires=Sun, 01-Mar-2026 12:25:01 GMT"),
              std::string::npos);
    site.advance(800);
    EXPECT_NE(answer(site, get("/eventlogAutoRefresh", log)).cookie.find("12:25:01"), std::string::npos);
    site.advance(50);
    EXPECT_NE(answer(site, get("/eventlog", log)).cookie.find("12:25:01"), std::string::npos);
    // 800 + 50 + 51 = 901 seconds after the stamp, one past the limit, although both pages were
    // visited in between.
    site.advance(51);
    EXPECT_EQ(answer(site, get("/eventlog", log)).cookie, "");
    EXPECT_EQ(site.time.utc(), start + boost::posix_time::seconds(901));

    // After any other handler page, the event-log page sets 900 seconds again.
    const std::string other = idOf(answer(site, get("/store")).cookie);
    // The visit to /status breaks the link with the refresh page. After 100 more seconds it is
    // 12:26:42, and 900 seconds from there end at 12:41:42.
    answer(site, get("/status", other));
    site.advance(100);
    EXPECT_NE(answer(site, get("/eventlog", other)).cookie.find("Expires=Sun, 01-Mar-2026 12:41:42 GMT"),
              std::string::npos);
}

TEST(WebSiteTest, FormRenderedThenPosted)
{
    TestSite site;
    const Answer shown = answer(site, get("/form"));
    const std::string id = idOf(shown.cookie);
    ASSERT_FALSE(id.empty());
    const std::string nonce = nonceOf(shown.content);

    // Takes the fields as given, so a post can also leave the nonce out, which formPost cannot do.
    auto post = [&](const std::vector<http::server::header>& fields) {
        http::server::request request = get("/form", id);
        request.method = http::server::request::POST;
        request.contentType = "application/x-www-form-urlencoded";
        request.formFields = fields;
        return answer(site, request).content;
    };
    const std::string refused = std::string("refused: ") + Velto::kNonceMessage;
    std::string changed = nonce;
    changed.back() = changed.back() == '0' ? '1' : '0';
    EXPECT_EQ(post({{"Name", "x"}, {"nonce", changed}}), refused);
    EXPECT_EQ(post({{"Name", "x"}}), refused);
    // The two refusals above must not use up the kept form. This post does, so repeating its nonce
    // afterwards is refused.
    EXPECT_EQ(answer(site, formPost(id, "good", nonce)).content, "saved good");
    EXPECT_EQ(post({{"Name", "again"}, {"nonce", nonce}}), refused);

    // A JSON body nested too deep is a bad request.
    http::server::request deep = get("/form", id);
    deep.method = http::server::request::POST;
    deep.contentType = "application/json";
    deep.content = "{\"Name\":{\"a\":{\"b\":\"c\"}}}";
    http::server::reply reply;
    site.handleRequest(deep, reply);
    EXPECT_EQ(reply.status, 400);
}

TEST(WebSiteTest, LoginRotatesTheSession)
{
    TestSite site;
    const std::string before = idOf(answer(site, get("/store")).cookie);
    const std::string after = idOf(answer(site, get("/login", before)).cookie);
    ASSERT_EQ(after.size(), 36u);
    EXPECT_NE(after, before);
    // The old id must be dead after the login, and the count of 1 below shows that the session was
    // moved to the new id rather than copied.
    EXPECT_EQ(answer(site, get("/status", before)).cookie, "");
    EXPECT_EQ(idOf(answer(site, get("/status", after)).cookie), after);
    EXPECT_EQ(site.sessionCount(), 1u);
}

TEST(WebSiteTest, CookielessRequestsLeaveTheStoreAtItsCap)
{
    TestSite site;
    const std::string admin = idOf(answer(site, get("/login")).cookie);
    // The login session is the oldest and sends nothing during the loop, so a store that simply
    // dropped its oldest entry would lose it.
    for (int i = 0; i < 20000; ++i) {
        answer(site, get("/store"));
    }
    EXPECT_EQ(site.sessionCount(), Velto::SessionStore::kDefaultCap);
    // The logged-in session is not pushed out by anonymous ones.
    EXPECT_EQ(idOf(answer(site, get("/status", admin)).cookie), admin);
}

// Without a password the administrator's session has no user either: requests without cookies that
// fill the table (each leaving a form in a session of its own) push out only sessions whose cookie
// never came back, so the administrator's form, shown to a browser that keeps its cookie, is still
// taken.
TEST(WebSiteTest, CookielessRequestsLeaveASessionInUseInPlace)
{
    TestSite site;
    const std::string admin = idOf(answer(site, get("/store")).cookie);
    // Sending the id back is what marks this session as in use; the sessions made in the loop
    // below never see their cookie returned.
    const Answer shown = answer(site, get("/form", admin));
    ASSERT_EQ(idOf(shown.cookie), admin);
    for (int i = 0; i < 1100; ++i) {
        ASSERT_EQ(answer(site, get("/form")).status, 200);
    }
    EXPECT_EQ(site.sessionCount(), Velto::SessionStore::kDefaultCap);
    const Answer posted = answer(site, formPost(admin, "kept", nonceOf(shown.content)));
    EXPECT_EQ(posted.content, "saved kept");
    EXPECT_EQ(idOf(posted.cookie), admin);
}

TEST(WebSiteTest, HookRunsBeforeThePage)
{
    TestSite site;
    site.setPreDispatchHook([](const http::server::request* request, http::server::reply* reply,
                               std::shared_ptr<Velto::Session>) {
        // The three ways out of the hook: true means the hook has answered and the page is
        // skipped, an exception becomes a 500, and false lets the page run.
        if (request->path == "/status") {
            reply->redirect("/auth/login");
            return true;
        }
        if (request->path == "/eventlog") {
            throw std::runtime_error("hook failed");
        }
        return false;
    });
    const Answer redirected = answer(site, get("/status"));
    EXPECT_EQ(redirected.status, 302);
    EXPECT_EQ(redirected.location, "/auth/login");
    EXPECT_EQ(answer(site, get("/eventlog")).status, 500);
    EXPECT_EQ(answer(site, get("/store")).status, 200);
}

TEST(WebSiteTest, MethodMasks)
{
    TestSite site;
    // The mask limits a page or a static file to the given methods. Another method gets 404, as if
    // the path did not exist.
    site.pages["/status"].methodMask = http::server::request::POST;
    site.pages["/static.css"].methodMask = http::server::request::POST;
    EXPECT_EQ(answer(site, get("/status")).status, 404);
    EXPECT_EQ(answer(site, get("/static.css")).status, 404);
    http::server::request post = get("/status");
    post.method = http::server::request::POST;
    EXPECT_EQ(answer(site, post).status, 200);
}

TEST(WebSiteTest, AllowedAddresses)
{
    TestSite open;
    EXPECT_TRUE(open.admitsClient("192.0.2.1"));

    TestSite restricted;
    // A name that does not resolve is skipped and the other entry still counts. The ".invalid"
    // domain is reserved, so the lookup cannot succeed.
    restricted.resolveAllowedHosts({"10.0.0.5", "no-such-host.invalid"});
    EXPECT_TRUE(restricted.admitsClient("10.0.0.5"));
    EXPECT_FALSE(restricted.admitsClient("10.0.0.50"));
    http::server::request request = get("/store");
    request.remoteAddress = "10.0.0.50";
    // handleRequest checks the address by itself, without a call of admitsClient first, and
    // refuses before the page can store anything.
    const Answer refused = answer(restricted, request);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.cookie, "");
    EXPECT_EQ(restricted.sessionCount(), 0u);
    request.remoteAddress = "10.0.0.5";
    EXPECT_EQ(answer(restricted, request).status, 200);

    // Nothing resolved: nobody is admitted.
    TestSite closed;
    closed.resolveAllowedHosts({"no-such-host.invalid"});
    EXPECT_FALSE(closed.admitsClient("127.0.0.1"));
    EXPECT_EQ(answer(closed, get("/status")).status, 403);
}

}  // namespace
