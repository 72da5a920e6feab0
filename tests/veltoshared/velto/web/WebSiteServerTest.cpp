// The site behind the real console server, driven by curl with a cookie jar over TLS on loopback.
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ssl/context.hpp>
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include "TestSite.h"
#include "fakes/CertificateTestSupport.h"
#include "fakes/TempDir.h"
#include "fakes/TestFiles.h"
#include "http/server/server.h"

namespace {

using OrvaneTest::TestSite;

// Writes the certificate as PEM text into a memory BIO. The pointer from BIO_get_mem_data belongs
// to the BIO, so the text is copied into a string before the BIO is freed at the end of the
// function.
std::string pemOf(X509* certificate)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_X509(bio.get(), certificate);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

// Works like the certificate overload. The null cipher and passphrase arguments leave the key
// unencrypted, so the TLS context can load it without a password callback.
std::string pemOf(EVP_PKEY* key)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

// Runs a command and returns what it wrote on standard output.
std::string run(const std::string& command)
{
    // When popen fails the pointer is null: pclose is not called, the loop does not start and the
    // result is empty. Otherwise pclose waits for the command at the end of the function, so files
    // it writes are complete once run returns.
    std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(command.c_str(), "r"), pclose);
    std::string output;
    char buffer[4096];
    std::size_t count;
    while (pipe && (count = fread(buffer, 1, sizeof buffer, pipe.get())) > 0) {
        output.append(buffer, count);
    }
    return output;
}

using OrvaneTest::readFile;

// A site served by the console server on 127.0.0.1, on a port of its own.
class ServedSite {
public:
    explicit ServedSite(std::size_t sessionCap = Velto::SessionStore::kDefaultCap,
                        const std::vector<std::string>& allowedHosts = {})
        : site(sessionCap), context(boost::asio::ssl::context::tls_server)
    {
        // curl judges a cookie's Expires by the machine's clock, so the fixed start date of the
        // site would make the jar drop or keep cookies depending on the day of the run.
        site.time.setWall(std::chrono::system_clock::now());
        if (!allowedHosts.empty()) {
            site.resolveAllowedHosts(allowedHosts);
        }
        const auto key = OrvaneTest::makeRsaKey();
        const auto certificate = OrvaneTest::makeCertificate(OrvaneTest::subjectOnly("localhost"), key.get());
        const std::string certificatePem = pemOf(certificate.get());
        const std::string keyPem = pemOf(key.get());
        context.use_certificate(boost::asio::buffer(certificatePem), boost::asio::ssl::context::pem);
        context.use_private_key(boost::asio::buffer(keyPem), boost::asio::ssl::context::pem);
        http::server::server_options options;
        options.poolSize = 2;
        // Port 0 lets the system pick a free port, which url() reads back from the server. The
        // server gets pointers to the site and the TLS context, so both must be ready here and
        // outlive it.
        server = std::make_unique<http::server::server>("127.0.0.1", "0", &site, &context, 1, 0, "Web", options);
        runner = std::thread([this] { server->run(); });
    }
    // run() must return before the thread can be joined, and destroying a thread that is still
    // joinable would end the process.
    ~ServedSite()
    {
        server->stop();
        runner.join();
    }

    std::string url(const std::string& path) const
    {
        return "https://127.0.0.1:" + std::to_string(server->port()) + path;
    }

    // Members are destroyed in reverse order, so the server goes before the context and the site
    // it points to. Keep this order of declaration.
    TestSite site;

private:
    boost::asio::ssl::context context;
    std::unique_ptr<http::server::server> server;
    std::thread runner;
};

class WebSiteServerTest : public ::testing::Test {
protected:
    // curl with the jar; the headers of the reply go to headersFile, the body is returned.
    std::string curl(ServedSite& served, const std::string& path, const std::string& extra = std::string())
    {
        // The jar is both read and written, so successive calls act like one browser. --path-as-is
        // keeps curl from folding "/a/../status" itself, and -k accepts the self-made certificate.
        // The single quotes keep the shell away from the URL, while extra reaches the shell as
        // given.
        return run("curl -sk --path-as-is --max-time 20 -b " + jar + " -c " + jar + " -D " + headersFile + " " +
                   extra + " '" + served.url(path) + "'");
    }
    std::string headers() const { return readFile(headersFile); }
    int status() const
    {
        const std::string text = headers();
        // In "HTTP/1.1 200 OK" the code stands at offsets 9 to 11. A shorter text means no reply
        // came, which counts as 0.
        return text.size() > 12 ? std::stoi(text.substr(9, 3)) : 0;
    }
    // The value of the reply's Set-Cookie header, empty when there is none.
    std::string setCookie() const
    {
        const std::string text = headers();
        const std::size_t start = text.find("Set-Cookie: ");
        if (start == std::string::npos) {
            return std::string();
        }
        return text.substr(start + 12, text.find("\r\n", start) - start - 12);
    }

    // Declared before the two paths below, whose initialisers call it.
    OrvaneTest::TempDir directory;
    std::string jar = directory.file("jar.txt");
    std::string headersFile = directory.file("headers.txt");
};

TEST_F(WebSiteServerTest, SessionCookieAndPaths)
{
    ServedSite served;
    EXPECT_EQ(curl(served, "/store"), "stored");
    EXPECT_EQ(status(), 200);
    const std::string cookie = setCookie();
    ASSERT_EQ(cookie.substr(0, 7), "Orvane=") << headers();
    EXPECT_NE(cookie.find("; Path=/; Expires="), std::string::npos) << cookie;
    const std::string flags = "; Secure; HttpOnly; SameSite=Strict";
    ASSERT_GT(cookie.size(), flags.size());
    EXPECT_EQ(cookie.substr(cookie.size() - flags.size()), flags) << cookie;
    const std::string id = cookie.substr(7, 36);
    EXPECT_NE(readFile(jar).find(id), std::string::npos);
    EXPECT_EQ(served.site.sessionCount(), 1u);

    // The jar brings the session back.
    EXPECT_EQ(curl(served, "/status"), "status");
    EXPECT_EQ(setCookie().substr(7, 36), id);

    struct Case {
        std::string path;
        int status;
    };
    // "%61" is an encoded "a", yet the page is not found: paths are matched as sent. The jar
    // offers a live session throughout, so the missing cookies come from the error status, also
    // where /boom and /forbidden wrote to the session.
    for (const Case& c : {Case{"/st%61tus", 404}, Case{"/a/../status", 400}, Case{"/%2e%2e/status", 400},
                          Case{"/missing", 404}, Case{"/boom", 500}, Case{"/forbidden", 403}}) {
        curl(served, c.path);
        EXPECT_EQ(status(), c.status) << c.path;
        EXPECT_EQ(setCookie(), "") << c.path;
    }
    EXPECT_EQ(served.site.sessionCount(), 1u);
}

TEST_F(WebSiteServerTest, SessionTimesOutOnTheSitesClock)
{
    ServedSite served;
    curl(served, "/store");
    const std::string id = setCookie().substr(7, 36);
    served.site.advance(300);
    curl(served, "/status");
    EXPECT_EQ(setCookie().substr(7, 36), id);
    // At 300 seconds the session was still live and /status stamped it anew, so 301 more are one
    // too many. By the real clock the jar's cookie has not expired, so curl still sends it and the
    // site makes the decision.
    served.site.advance(301);
    curl(served, "/status");
    EXPECT_EQ(status(), 200);
    EXPECT_EQ(setCookie(), "");
    EXPECT_EQ(served.site.sessionCount(), 0u);
}

TEST_F(WebSiteServerTest, FormPostedWithItsNonceOnce)
{
    ServedSite served;
    const std::string page = curl(served, "/form");
    const std::string marker = "name=\"nonce\"  id=\"nonce\"  value=\"";
    ASSERT_NE(page.find(marker), std::string::npos) << page;
    const std::string nonce = page.substr(page.find(marker) + marker.size(), 36);
    const std::string refused = std::string("refused: ") + Velto::kNonceMessage;

    std::string changed = nonce;
    // Picks a letter that surely differs from the original, so the nonce keeps its length but is
    // wrong.
    changed[0] = changed[0] == 'a' ? 'b' : 'a';
    EXPECT_EQ(curl(served, "/form", "--data-urlencode Name=x --data-urlencode nonce=" + changed), refused);
    EXPECT_EQ(curl(served, "/form", "--data-urlencode Name=x"), refused);
    // The two refused posts above must leave the kept form usable, or this one would fail. It uses
    // up the nonce, so the same nonce is refused below.
    EXPECT_EQ(curl(served, "/form", "--data-urlencode Name=good --data-urlencode nonce=" + nonce), "saved good");
    EXPECT_EQ(curl(served, "/form", "--data-urlencode Name=again --data-urlencode nonce=" + nonce), refused);

    // A JSON form body nested deeper than two levels.
    curl(served, "/form", "-H 'Content-Type: application/json' --data '{\"Name\":{\"a\":{\"b\":\"c\"}}}'");
    EXPECT_EQ(status(), 400);
    EXPECT_EQ(setCookie(), "");
}

TEST_F(WebSiteServerTest, CookielessRequestsLeaveTheSessionCountAtItsCap)
{
    ServedSite served(10);
    std::string urls;
    for (int i = 0; i < 40; ++i) {
        urls += " '" + served.url("/store") + "'";
    }
    // Without a jar or -b, curl sends no cookie back, so the 40 requests open 40 sessions against
    // a cap of 10. The body size shows that they were all answered.
    const std::string bodies = run("curl -sk --max-time 60" + urls);
    EXPECT_EQ(bodies.size(), 40 * std::string("stored").size());
    EXPECT_EQ(served.site.sessionCount(), 10u);
}

TEST_F(WebSiteServerTest, RequestsOfOneSessionAreServedOneAtATime)
{
    ServedSite served;
    EXPECT_EQ(curl(served, "/count"), "1");
    const std::string id = setCookie().substr(7, 36);
    std::string urls;
    for (int i = 0; i < 40; ++i) {
        urls += " '" + served.url("/count") + "'";
    }
    // The cookie is given literally because the parallel transfers share one known session. One
    // count before, 40 here and one after make 42; a lost update would give less.
    run("curl -sk --max-time 60 --parallel --parallel-max 20 -b 'Orvane=" + id + "'" + urls);
    EXPECT_EQ(curl(served, "/count"), "42");
}

TEST_F(WebSiteServerTest, ClientOutsideTheAllowedAddressesIsRefusedAtAccept)
{
    ServedSite served(Velto::SessionStore::kDefaultCap, {"10.0.0.5"});
    // Closed as soon as it is accepted, before any TLS work: no handshake, so no reply at all.
    EXPECT_EQ(curl(served, "/store"), "");
    EXPECT_EQ(status(), 0);
    EXPECT_EQ(setCookie(), "");
    EXPECT_EQ(served.site.sessionCount(), 0u);
    // Refused before its request was read: the site never saw it.
    EXPECT_EQ(served.site.handled, 0);
}

}  // namespace
