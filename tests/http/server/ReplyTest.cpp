// Replies as written on the wire: status lines, the security headers in their order, stock pages.
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "ServerTestSupport.h"
#include "http/server/reply.h"

namespace {

using http::server::reply;

// Joins the buffers from toBuffers() by pointer and length, so zero bytes survive. The call does
// more than read: it rebuilds rep.headerList and can settle rep.status. That is why the tests call
// wire() before headerNames() or headerValue(), even where they drop the returned text.
std::string wire(reply& rep)
{
    std::string out;
    for (const auto& buffer : rep.toBuffers()) {
        out.append(static_cast<const char*>(buffer.data()), buffer.size());
    }
    return out;
}

std::vector<std::string> headerNames(const reply& rep)
{
    std::vector<std::string> names;
    for (const auto& h : rep.headerList) {
        names.push_back(h.name);
    }
    return names;
}

std::string headerValue(const reply& rep, const std::string& name)
{
    for (const auto& h : rep.headerList) {
        if (h.name == name) {
            return h.value;
        }
    }
    return "<none>";
}

TEST(ReplyTest, Stock400ByteForByte)
{
    reply rep = reply::stockReply(400);
    EXPECT_EQ(wire(rep), ServerTest::stock400);
}

TEST(ReplyTest, StatusLinesAndStockBodies)
{
    EXPECT_EQ(http::server::statusLine(200), "HTTP/1.0 200 OK\r\n");
    // The unset status (-1) and a number with no line of its own (418) both fall back to the 500
    // line; stockBody() falls back the same way for 418.
    EXPECT_EQ(http::server::statusLine(-1), "HTTP/1.0 500 Internal Server Error\r\n");
    EXPECT_EQ(http::server::statusLine(418), "HTTP/1.0 500 Internal Server Error\r\n");
    EXPECT_EQ(http::server::stockBody(200), "");
    EXPECT_EQ(http::server::stockBody(204),
              "<html><head><title>No Content</title></head><body><h1>204 Content</h1></body></html>");
    EXPECT_EQ(http::server::stockBody(418), http::server::stockBody(500));
    // The 301 and 302 pages have the same length, and the tests below expect this 101 again as the
    // Content-Length of a redirect.
    EXPECT_EQ(http::server::stockBody(301).size(), 101u);
    EXPECT_EQ(http::server::stockBody(302).size(), 101u);
}

TEST(ReplyTest, ClearText301HasNoLocation)
{
    reply rep = reply::stockReply(301);
    rep.setSecure();
    rep.setStrictTransport();
    const std::string bytes = wire(rep);
    // With a start position of 0, rfind can match only at the very beginning, so this is a
    // starts-with check.
    EXPECT_EQ(bytes.rfind("HTTP/1.0 301 Moved Permanently\r\n", 0), 0u);
    // The whole list is compared, so an added, missing or reordered header fails the test, a
    // Location header included.
    EXPECT_EQ(headerNames(rep), (std::vector<std::string>{"Content-Length", "Strict-Transport-Security",
                                                           "X-Frame-Options", "Cache-Control", "Pragma", "Expires",
                                                           "X-Content-Type-Options", "X-XSS-Protection",
                                                           "Content-Type"}));
    EXPECT_EQ(headerValue(rep, "Content-Length"), "101");
}

TEST(ReplyTest, UnsetStatusBecomesA301)
{
    reply rep;
    // Writing the reply is what turns the unset status into 301 and stores it in rep.status, so
    // this call has to come before the status check.
    const std::string bytes = wire(rep);
    EXPECT_EQ(rep.status, 301);
    EXPECT_EQ(bytes.rfind("HTTP/1.0 301 Moved Permanently\r\nContent-Length: 101\r\n", 0), 0u);

    // Over TLS an unset status is written with the 500 line and what the content holds.
    reply secure;
    secure.setSecure();
    EXPECT_EQ(wire(secure).rfind("HTTP/1.0 500 Internal Server Error\r\nContent-Length: 0\r\n", 0), 0u);
}

TEST(ReplyTest, Redirect)
{
    reply rep;
    rep.setSecure();
    rep.redirect("/login");
    wire(rep);
    EXPECT_EQ(rep.status, 302);
    EXPECT_EQ(headerValue(rep, "Location"), "/login");
    EXPECT_EQ(headerValue(rep, "Content-Length"), "101");
    // Location comes directly after Content-Length. Using at() makes a list that is too short
    // throw instead of being read past its end.
    EXPECT_EQ(headerNames(rep).at(1), "Location");
}

TEST(ReplyTest, Cookies)
{
    struct Case {
        bool secure;
        std::string expected;
    };
    // The two rows differ only in rep.secure, which decides whether the cookie carries the
    // "secure" attribute. An expiry of 0 is written as the start of 1970.
    for (const Case& c : {Case{true, "sid=42; Path=/; Expires=Thu, 01-Jan-1970 00:00:00 GMT; secure; HTTPOnly"},
                          Case{false, "sid=42; Path=/; Expires=Thu, 01-Jan-1970 00:00:00 GMT; HTTPOnly"}}) {
        reply rep;
        rep.status = 200;
        rep.secure = c.secure;
        rep.cookies.push_back(http::server::cookie{"sid", "42", "/", 0});
        wire(rep);
        EXPECT_EQ(headerValue(rep, "Set-Cookie"), c.expected);
    }
    reply later;
    later.status = 200;
    // The date is a leap day in a century year: 951782400 / 86400 = 11016 days after 1 January
    // 1970. The empty path is still written, as "Path=;".
    later.cookies.push_back(http::server::cookie{"a", "b", "", 951782400});  // 2000-02-29 00:00:00
    wire(later);
    EXPECT_EQ(headerValue(later, "Set-Cookie"), "a=b; Path=; Expires=Tue, 29-Feb-2000 00:00:00 GMT; HTTPOnly");
}

TEST(ReplyTest, HeaderOrderWithEverything)
{
    reply rep;
    rep.status = 401;
    rep.secure = true;
    rep.authenticate = "Basic realm=\"x\"";
    rep.maxAge = 60;
    rep.cookies.push_back(http::server::cookie{"a", "1", "/", 0});
    rep.setRefresh("/status");
    rep.extraHeaders.push_back(http::server::header{"X-Extra", "1"});
    // An extra header is appended as it stands and does not replace the reply's own Content-Type,
    // so that name is expected twice at the end of the list.
    rep.extraHeaders.push_back(http::server::header{"Content-Type", "text/plain"});
    // Option 1 gives "sameorigin" and leaves the text unused; option 2, further down, gives
    // "deny".
    rep.setFrameOptions(http::server::FrameOptions{1, "ignored"});
    wire(rep);
    EXPECT_EQ(headerNames(rep),
              (std::vector<std::string>{"Content-Length", "WWW-Authenticate", "Strict-Transport-Security",
                                        "X-Frame-Options", "Cache-Control", "Expires", "X-Content-Type-Options",
                                        "X-XSS-Protection", "Set-Cookie", "Refresh", "X-Extra", "Content-Type",
                                        "Content-Type"}));
    EXPECT_EQ(headerValue(rep, "Cache-Control"), "max-age=60");
    EXPECT_EQ(headerValue(rep, "Refresh"), "15;url=/status");
    EXPECT_EQ(headerValue(rep, "X-Frame-Options"), "sameorigin");
    // The value is not compared as text here, only its length: a date in this format has 29
    // characters.
    EXPECT_EQ(headerValue(rep, "Expires").size(), std::string("Thu, 01-Jan-1970 00:00:00 GMT").size());

    // The same reply is written a second time to show that the header list is built afresh: the
    // Strict-Transport-Security header of the first pass must not linger.
    rep.strictTransport = false;
    rep.setFrameOptions(http::server::FrameOptions{2, ""});
    wire(rep);
    EXPECT_EQ(headerValue(rep, "Strict-Transport-Security"), "<none>");
    EXPECT_EQ(headerValue(rep, "X-Frame-Options"), "deny");
}

TEST(ReplyTest, JsonAndContentType)
{
    reply rep;
    // Setting a content type is enough to turn an unset status into 200.
    rep.setContentType("text/css");
    EXPECT_EQ(rep.status, 200);
    boost::property_tree::ptree tree;
    tree.put("a", "1");
    // A non-zero age is set first so that the check for 0 below proves setJson() clears it.
    rep.maxAge = 30;
    rep.setJson(tree);
    EXPECT_EQ(rep.status, 200);
    EXPECT_EQ(rep.contentType, "application/json; charset=utf-8");
    EXPECT_EQ(rep.maxAge, 0);
    // The property tree holds its values as text, so the 1 comes out in quotes.
    EXPECT_NE(rep.content.find("\"a\": \"1\""), std::string::npos);
}

TEST(ReplyTest, MoveTakesEverythingAndEmptiesTheSource)
{
    reply source;
    source.status = 200;
    source.content = "body";
    source.secure = true;
    // The fields are given values unlike those of a new reply, strictTransport being on by
    // default, so a field the move forgot would show in the target.
    source.strictTransport = false;
    source.cookies.push_back(http::server::cookie{"a", "1", "/", 0});
    reply target;
    target = std::move(source);
    EXPECT_EQ(target.status, 200);
    EXPECT_EQ(target.content, "body");
    EXPECT_TRUE(target.secure);
    EXPECT_FALSE(target.strictTransport);
    EXPECT_EQ(target.cookies.size(), 1u);
    // The source goes back to the unset status. The standard does not promise that a moved-from
    // string is empty, so the checks below hold reply itself to that.
    EXPECT_EQ(source.status, -1);
    EXPECT_TRUE(source.content.empty());
    EXPECT_TRUE(source.cookies.empty());
    EXPECT_FALSE(source.secure);
}

TEST(ReplyTest, MimeTypes)
{
    // Extensions are given without the dot and matched by exact case: "PNG" gets the text/plain
    // fallback, as do the empty and the unknown extension.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"gif", "image/gif"},   {"htm", "text/html; charset=utf-8"}, {"html", "text/html; charset=utf-8"},
        {"jpg", "image/jpeg"},  {"png", "image/png"},                {"json", "application/json"},
        {"css", "text/css"},    {"ico", "image/x-icon"},             {"ttf", "application/x-font-ttf"},
        {"js", "application/javascript"}, {"svg", "image/svg+xml"},  {"PNG", "text/plain"},
        {"", "text/plain"},     {"exe", "text/plain"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(http::server::mimeTypeForExtension(c.first), c.second) << c.first;
    }
}

}  // namespace
