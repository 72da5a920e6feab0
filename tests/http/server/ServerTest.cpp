// The console server on loopback with real clients: curl, openssl s_client and blocking sockets.
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "ServerTestSupport.h"
#include "fakes/CertificateTestSupport.h"
#include "http/server/console_tls.h"
#include "http/server/server.h"
#include "velto/base/Log.h"

namespace {

using namespace ServerTest;
using http::server::server_options;

// Starts real servers on loopback and checks what clients receive, byte for byte where the reply
// is fixed. Most tests build a TestHandler, then a RunningServer that runs the server on its own
// thread; clients connect to port(), send a request and read until the connection closes. The test
// then compares the bytes with the paths the handler recorded and with the server's own counters.
// Those counters change on server threads, so tests poll them with waitFor unless an earlier step
// already fixes the value. Tests of pause, early stop and bind failure construct the server
// directly, because they need to control run() themselves.
server_options smallOptions()
{
    server_options options;
    options.poolSize = 2;
    return options;
}

// A server on 127.0.0.1, port 0, run by a thread of the test until stop().
class RunningServer {
public:
    // The server keeps a pointer to the handler, so the handler must be declared before this
    // object and outlive it. A restriction of 0 or 1 selects the TLS minimum. With useTls at 0 the
    // context is still built and passed, but clients talk plain HTTP.
    RunningServer(TestHandler& handler, int restriction, int useTls = 1, server_options options = smallOptions())
        : _context(http::server::makeConsoleContext(restriction))
    {
        const ConsoleCertificate& certificate = consoleCertificate();
        // Both calls throw on PEM text they cannot load, so a bad certificate fails the test
        // before a server or a thread exists.
        _context->use_certificate(boost::asio::buffer(certificate.certificatePem), boost::asio::ssl::context::pem);
        _context->use_private_key(boost::asio::buffer(certificate.privateKeyPem), boost::asio::ssl::context::pem);
        // Port "0" lets the system choose a free port, so tests need no fixed number. Binding
        // happens in this constructor, which is why port() and url() can be used as soon as the
        // object exists.
        _server = std::make_unique<http::server::server>("127.0.0.1", "0", &handler, _context.get(), useTls,
                                                         restriction, "Web", options);
        // Started last, because the lambda uses _server through this and would otherwise race with
        // its construction.
        _thread = std::thread([this] { _server->run(); });
    }
    ~RunningServer() { stop(); }

    // Stopping comes before joining, since the thread ends when run() returns. The joinable check
    // lets a test call this early and the destructor call it again without effect. The server
    // object stays alive afterwards, so its counters can still be read.
    void stop()
    {
        if (_thread.joinable()) {
            _server->stop();
            _thread.join();
        }
    }
    http::server::server& server() { return *_server; }
    unsigned short port() const { return _server->port(); }
    std::string url(const std::string& scheme, const std::string& path) const
    {
        return scheme + "://127.0.0.1:" + std::to_string(port()) + path;
    }

private:
    // Members are destroyed in reverse order: the thread first, then the server, then the context.
    // The server holds a raw pointer to the context, so the context must stay declared above it.
    std::unique_ptr<boost::asio::ssl::context> _context;
    std::unique_ptr<http::server::server> _server;
    std::thread _thread;
};

// The reply is compared whole, so header order and the lack of further headers are part of the
// check. The 101 is the byte count of the HTML body and must change with its text.
const std::string clearText301 =
    "HTTP/1.0 301 Moved Permanently\r\n"
    "Content-Length: 101\r\n"
    "Strict-Transport-Security: max-age=31536000; includeSubDomains; preload\r\n"
    "X-Frame-Options: deny\r\n"
    "Cache-Control: no-cache, no-store, must-revalidate\r\n"
    "Pragma: no-cache\r\n"
    "Expires: 0\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "X-XSS-Protection: 1; mode=block\r\n"
    "Content-Type: text/html; charset=utf-8\r\n"
    "\r\n"
    "<html><head><title>Moved Permanently</title></head><body><h1>301 Moved Permanently</h1></body></html>";

TEST(ServerTest, CurlGetsTheHandlersReplyWithItsHeadersInOrder)
{
    TestHandler handler;
    RunningServer running(handler, 0);
    // The -k option accepts the self-signed certificate, -i puts the headers in the output, and
    // the time limit keeps a stuck server from hanging the test. The single quotes stop the shell
    // from treating the ? as a pattern.
    const CommandResult curl = runCommand("curl -sk -i --max-time 20 '" + running.url("https", "/hello?x=1") + "'");
    ASSERT_EQ(curl.exitCode, 0) << curl.output;
    // Calling rfind with position 0 can match at the very start alone, so a result of 0 means the
    // output begins with this status line. The same idiom is used in the tests below.
    EXPECT_EQ(curl.output.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << curl.output;
    // The handler's cookie and its own X-Test header land between the fixed headers and
    // Content-Type.
    EXPECT_EQ(headerNamesOf(curl.output),
              (std::vector<std::string>{"Content-Length", "Strict-Transport-Security", "X-Frame-Options",
                                        "Cache-Control", "Pragma", "Expires", "X-Content-Type-Options",
                                        "X-XSS-Protection", "Set-Cookie", "X-Test", "Content-Type"}));
    // The handler's cookie carries 0 as its last value, which comes out as the 1970 date. The
    // "secure" attribute belongs to TLS: the plain server test expects the same cookie without it.
    EXPECT_NE(curl.output.find("Set-Cookie: sid=42; Path=/; Expires=Thu, 01-Jan-1970 00:00:00 GMT; secure; HTTPOnly\r\n"),
              std::string::npos);
    EXPECT_NE(curl.output.find("\r\n\r\nhello /hello"), std::string::npos);
    // The query is split off before the handler is called: /hello?x=1 is recorded as /hello.
    EXPECT_EQ(handler.paths(), std::vector<std::string>{"/hello"});
    EXPECT_EQ(handler.remote(), "127.0.0.1");
}

TEST(ServerTest, PlainHttpOnTheTlsPortGetsTheClearText301AndIsClosed)
{
    TestHandler handler;
    RunningServer running(handler, 0);

    const CommandResult curl = runCommand("curl -s -i --max-time 20 '" + running.url("http", "/status") + "'");
    // Without -L curl does not follow redirects, so a 301 still counts as success and exits with
    // 0.
    EXPECT_EQ(curl.exitCode, 0) << curl.output;
    EXPECT_EQ(curl.output.rfind("HTTP/1.0 301 Moved Permanently\r\n", 0), 0u) << curl.output;
    EXPECT_EQ(curl.output.find("Location"), std::string::npos);

    // A raw socket repeats the request because curl's output is checked in part, while here the
    // exact bytes and the close are compared.
    PlainClient client(running.port());
    client.send("GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: test\r\nAccept: */*\r\n\r\n");
    const Received received = client.readToEnd();
    EXPECT_TRUE(received.closed);
    EXPECT_EQ(received.bytes, clearText301);
    EXPECT_TRUE(handler.paths().empty());
}

TEST(ServerTest, BadRequestGetsTheStock400ByteForByte)
{
    TestHandler handler;
    RunningServer running(handler, 0);
    TlsClient client(running.port());
    // The control character in the target makes the request malformed. The space after \x01 also
    // ends the escape, which would otherwise swallow any hex digits that followed.
    client.send("GET /\x01 HTTP/1.0\r\n\r\n");
    const Received received = client.readToEnd();
    EXPECT_TRUE(received.closed);
    EXPECT_EQ(received.bytes, stock400);
    EXPECT_TRUE(handler.paths().empty());
}

TEST(ServerTest, RequestSplitIntoSmallWritesAndOnlyTheFirstOfTwoIsAnswered)
{
    TestHandler handler;
    RunningServer running(handler, 0);
    TlsClient client(running.port());
    const std::string first = "GET /first HTTP/1.0\r\nHost: x\r\n\r\n";
    // Each character is written on its own, so the parser has to carry its state from one read to
    // the next, even in the middle of a CRLF.
    for (char c : first) {
        client.send(std::string(1, c));
    }
    // By now the first request is complete. The reply must answer that one and close, and the
    // handler must record /first alone.
    client.send("GET /second HTTP/1.0\r\n\r\n");
    const Received received = client.readToEnd();
    EXPECT_TRUE(received.closed);
    EXPECT_EQ(received.bytes.rfind("HTTP/1.0 200 OK\r\n", 0), 0u);
    EXPECT_NE(received.bytes.find("hello /first"), std::string::npos);
    EXPECT_EQ(handler.paths(), std::vector<std::string>{"/first"});
}

TEST(ServerTest, AFailingHandlerGetsTheStock500AndTheServerGoesOn)
{
    TestHandler handler;
    RunningServer running(handler, 0);
    const CommandResult failed = runCommand("curl -sk -i --max-time 20 '" + running.url("https", "/throw") + "'");
    EXPECT_EQ(failed.output.rfind("HTTP/1.0 500 Internal Server Error\r\n", 0), 0u) << failed.output;
    // A second request to the same server shows that the exception cost one reply and not the
    // server's loop.
    const CommandResult next = runCommand("curl -sk -i --max-time 20 '" + running.url("https", "/next") + "'");
    EXPECT_EQ(next.output.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << next.output;
}

// A client outside the allowed addresses is closed as soon as it is accepted, before any TLS work,
// and takes no connection slot: a crowd of them leaves the console to the allowed ones.
TEST(ServerTest, RefusedAddressesAreClosedAtAcceptAndHoldNoSlot)
{
    TestHandler handler;
    handler.refusedAddress = "127.0.0.2";
    // The product's slot cap and handshake deadline.
    RunningServer running(handler, 0);
    // The clients are kept so that their ends stay open. If they were dropped at once, their slots
    // would be freed by the clients and the test would prove nothing about the server.
    std::vector<std::unique_ptr<PlainClient>> refused;
    for (int i = 0; i < 300; ++i) {
        refused.push_back(std::make_unique<PlainClient>(running.port(), "127.0.0.2"));
    }
    {
        TlsClient allowed(running.port());
        allowed.send("GET /served HTTP/1.0\r\n\r\n");
        const Received served = allowed.readToEnd();
        EXPECT_EQ(served.bytes.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << served.bytes;
        EXPECT_NE(served.bytes.find("hello /served"), std::string::npos);
        // The refused ones came first and hold nothing; only this one is still closing its session.
        EXPECT_LE(running.server().connectionCount(), 1u);
    }
    for (auto& client : refused) {
        // Empty bytes mean that the refused client got neither a reply nor a TLS alert, just the
        // close.
        const Received received = client->readToEnd();
        EXPECT_TRUE(received.closed);
        EXPECT_TRUE(received.bytes.empty());
    }
    EXPECT_TRUE(waitFor([&] { return running.server().connectionCount() == 0; }));
    EXPECT_EQ(handler.paths(), std::vector<std::string>{"/served"});
}

// Header lines, cookies and query or form parameters are counted: at the bound a request is served,
// one past it gets the stock 400. The length of a body is plain decimal digits.
TEST(ServerTest, CountsPastTheirBoundsAndMalformedLengthsGet400)
{
    auto headerLines = [](int count) {
        std::string lines;
        for (int i = 0; i < count; ++i) {
            lines += "H" + std::to_string(i) + ": v\r\n";
        }
        return lines;
    };
    // Joins numbered pairs: pairs(0, 3, "&") gives p0=1&p1=1&p2=1. Starting at another number lets
    // one request spread distinct names over several lines.
    auto pairs = [](int first, int count, const std::string& separator) {
        std::string text;
        for (int i = first; i < first + count; ++i) {
            text += (i == first ? "" : separator) + "p" + std::to_string(i) + "=1";
        }
        return text;
    };
    // The length is taken from the body itself, so the form cases can fail on their field count
    // but not on a wrong length.
    auto post = [](const std::string& contentType, const std::string& body) {
        return "POST /f HTTP/1.0\r\nContent-Type: " + contentType + "\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    auto parts = [](int count) {
        std::string body;
        for (int i = 0; i < count; ++i) {
            body += "--B\r\nContent-Disposition: form-data; name=\"p" + std::to_string(i) + "\"\r\n\r\nv\r\n";
        }
        return body + "--B--\r\n";
    };
    // The body is the single byte "a", so 1 and 001 describe it correctly.
    auto withLength = [](const std::string& length) {
        return "POST /l HTTP/1.0\r\nContent-Length: " + length + "\r\n\r\na";
    };
    struct Case {
        std::string name;
        std::string request;
        bool served;
    };
    // Each bound is tested on both sides. The two-line cookie case has 25 + 26 = 51 cookies, so it
    // fails only if the count runs across lines. Two of the lengths are chosen to wrap to 1 in
    // unsigned 64-bit arithmetic: -18446744073709551615, and 18446744073709551617, which is 2^64 +
    // 1. A careless conversion would take either for the true body length and serve the request.
    const std::vector<Case> cases = {
        {"100 header lines", "GET /h HTTP/1.0\r\n" + headerLines(100) + "\r\n", true},
        {"101 header lines", "GET /h HTTP/1.0\r\n" + headerLines(101) + "\r\n", false},
        {"50 cookies", "GET /c HTTP/1.0\r\nCookie: " + pairs(0, 50, "; ") + "\r\n\r\n", true},
        {"51 cookies", "GET /c HTTP/1.0\r\nCookie: " + pairs(0, 51, "; ") + "\r\n\r\n", false},
        {"51 cookies on two lines",
         "GET /c HTTP/1.0\r\nCookie: " + pairs(0, 25, "; ") + "\r\nCookie: " + pairs(25, 26, "; ") + "\r\n\r\n",
         false},
        {"1000 query parameters", "GET /q?" + pairs(0, 1000, "&") + " HTTP/1.0\r\n\r\n", true},
        {"1001 query parameters", "GET /q?" + pairs(0, 1001, "&") + " HTTP/1.0\r\n\r\n", false},
        {"1000 form fields", post("application/x-www-form-urlencoded", pairs(0, 1000, "&")), true},
        {"1001 form fields", post("application/x-www-form-urlencoded", pairs(0, 1001, "&")), false},
        {"1000 form parts", post("multipart/form-data; boundary=B", parts(1000)), true},
        {"1001 form parts", post("multipart/form-data; boundary=B", parts(1001)), false},
        {"length 1", withLength("1"), true},
        {"length 001", withLength("001"), true},
        {"length -18446744073709551615", withLength("-18446744073709551615"), false},
        {"length +1", withLength("+1"), false},
        {"length with a leading blank", withLength(" 1"), false},
        {"length with a trailing blank", withLength("1 "), false},
        {"length past 64 bits", withLength("18446744073709551617"), false},
    };
    TestHandler handler;
    RunningServer running(handler, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new connection for each case, since the server closes after one reply.
        TlsClient client(running.port());
        client.send(c.request);
        const Received received = client.readToEnd();
        EXPECT_TRUE(received.closed);
        if (c.served) {
            EXPECT_EQ(received.bytes.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << received.bytes;
        } else {
            EXPECT_EQ(received.bytes, stock400);
        }
    }
}

// One cap on the bytes that unfinished requests hold across all connections: past it the newest
// connection is closed, whichever connection's read went past it, and the older one is served.
TEST(ServerTest, OverTheCapOnHeldBytesTheNewestConnectionIsClosed)
{
    server_options options = smallOptions();
    // The cap is 204800 bytes. One unfinished request is 110028 bytes and fits; two make 220056
    // and do not.
    options.maxHeldBytes = 200 * 1024;
    // There is no line end after the fill, so the header block stays open and the server has to
    // hold these bytes.
    const std::string unfinished = "GET /held HTTP/1.0\r\nX-Fill: " + std::string(110000, 'f');
    for (const bool olderSendsFirst : {true, false}) {
        SCOPED_TRACE(olderSendsFirst ? "the older sends first" : "the newer sends first");
        TestHandler handler;
        RunningServer running(handler, 0, 1, options);
        TlsClient older(running.port());
        // Waiting for each connection to be counted before opening the next fixes which of the two
        // is the newer.
        ASSERT_TRUE(waitFor([&] { return running.server().connectionCount() == 1; }));
        TlsClient newer(running.port());
        ASSERT_TRUE(waitFor([&] { return running.server().connectionCount() == 2; }));

        TlsClient& first = olderSendsFirst ? older : newer;
        TlsClient& second = olderSendsFirst ? newer : older;
        ASSERT_TRUE(first.trySend(unfinished));
        // The first request must be held in full before the second is sent, so that it is the
        // second sender's data that passes the cap.
        ASSERT_TRUE(waitFor([&] { return running.server().heldBytes() >= unfinished.size(); }));
        // The result is ignored on purpose: when the newer client sends second, the server may
        // close it in the middle of the write.
        second.trySend(unfinished);

        const Received closed = newer.readToEnd();
        EXPECT_TRUE(closed.closed);
        EXPECT_TRUE(closed.bytes.empty());
        // Ends the fill line and then the header block, which completes the older request.
        ASSERT_TRUE(older.trySend("\r\n\r\n"));
        const Received served = older.readToEnd();
        EXPECT_NE(served.bytes.find("hello /held"), std::string::npos) << served.bytes;
        EXPECT_TRUE(waitFor([&] { return running.server().heldBytes() == 0; }));
        EXPECT_EQ(handler.paths(), std::vector<std::string>{"/held"});
    }
}

// With standard input at /dev/null, s_client ends after the handshake instead of waiting for data,
// so its exit code tells whether the handshake succeeded. The options are not quoted and may hold
// several words.
std::string sClient(unsigned short port, const std::string& options)
{
    return "openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " " + options + " </dev/null";
}

TEST(ServerTest, Tls13MinimumRefusesATls12Client)
{
    // Created before the server, so that it also captures the line logged at startup.
    OrvaneTest::LogCapture log;
    TestHandler handler;
    RunningServer running(handler, 1);
    EXPECT_NE(runCommand(sClient(running.port(), "-tls1_2")).exitCode, 0);
    const CommandResult tls13 = runCommand(sClient(running.port(), "-tls1_3"));
    EXPECT_EQ(tls13.exitCode, 0) << tls13.output;
    // Once when the server started listening and once after each of the two accepts.
    int lines = 0;
    for (const auto& record : log.records()) {
        lines += record.channel == "---" && record.severity == Velto::INFO &&
                 record.message == "SSL set to TLS1.3 as minimum version.";
    }
    EXPECT_EQ(lines, 3);
    EXPECT_TRUE(handler.paths().empty());
}

TEST(ServerTest, AnInvalidRestrictionIsLoggedAndChangesNothing)
{
    OrvaneTest::LogCapture log;
    TestHandler handler;
    RunningServer running(handler, 2);
    EXPECT_TRUE(log.has("---", Velto::ERROR, "Invalid TLSRestriction"));
    const CommandResult curl = runCommand("curl -sk --max-time 20 '" + running.url("https", "/any") + "'");
    // Without -i curl prints the body alone, so the whole output can be compared.
    EXPECT_EQ(curl.output, "hello /any");
}

TEST(ServerTest, DefaultRestrictionServesTls12WithTheConsoleCiphers)
{
    TestHandler handler;
    RunningServer running(handler, 0);
    struct Case {
        std::string options;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"-tls1_3", true},
        {"-tls1_2", true},
        {"-tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256", true},
        // A Diffie-Hellman suite works with the library's own group.
        {"-tls1_2 -cipher DHE-RSA-AES128-GCM-SHA256", true},
        {"-tls1_2 -cipher AES128-SHA", false},
        {"-tls1_1", false},
    };
    for (const auto& c : cases) {
        const CommandResult result = runCommand(sClient(running.port(), c.options));
        // Compares success with expectation, so a handshake that should fail but succeeds is
        // reported too.
        EXPECT_EQ(result.exitCode == 0, c.accepted) << c.options << "\n" << result.output;
    }
}

TEST(ServerTest, SilentClientsAreClosedByTheirDeadlines)
{
    TestHandler handler;
    {
        server_options options = smallOptions();
        // Far below the ten-second watchdog in readToEnd, so closed being true means that the
        // server's deadline ended the connection. This client sends nothing and stays in the
        // handshake phase.
        options.handshakeTimeout = std::chrono::milliseconds(200);
        RunningServer running(handler, 0, 1, options);
        PlainClient noHandshake(running.port());
        const Received received = noHandshake.readToEnd();
        EXPECT_TRUE(received.closed);
        EXPECT_TRUE(received.bytes.empty());
        EXPECT_TRUE(waitFor([&] { return running.server().connectionCount() == 0; }));
    }
    {
        server_options options = smallOptions();
        options.requestTimeout = std::chrono::milliseconds(200);
        RunningServer running(handler, 0, 1, options);
        TlsClient halfRequest(running.port());
        // The TLS handshake is done and the request breaks off inside the version, so the request
        // deadline applies here, and it closes without a reply.
        halfRequest.send("GET / HT");
        const Received received = halfRequest.readToEnd();
        EXPECT_TRUE(received.closed);
        EXPECT_TRUE(received.bytes.empty());
        EXPECT_TRUE(waitFor([&] { return running.server().connectionCount() == 0; }));
    }
    EXPECT_TRUE(handler.paths().empty());
}

TEST(ServerTest, ConnectionsAboveTheCapAreClosedAtOnce)
{
    TestHandler handler;
    server_options options = smallOptions();
    options.maxConnections = 2;
    RunningServer running(handler, 0, 1, options);
    PlainClient a(running.port());
    PlainClient b(running.port());
    // A connect can succeed in the system's queue before the server accepts it, so the test waits
    // until both slots are really taken. The two silent clients keep them by staying in scope.
    ASSERT_TRUE(waitFor([&] { return running.server().connectionCount() == 2; }));
    PlainClient over(running.port());
    const Received received = over.readToEnd();
    EXPECT_TRUE(received.closed);
    EXPECT_TRUE(received.bytes.empty());
    EXPECT_EQ(running.server().connectionCount(), 2u);
}

TEST(ServerTest, StopClosesEveryConnectionAndReturns)
{
    OrvaneTest::LogCapture log;
    TestHandler handler;
    RunningServer running(handler, 0);
    std::vector<std::unique_ptr<TlsClient>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<TlsClient>(running.port()));
    }
    // One client is in the middle of a request while the other two are idle after their handshake,
    // so stop() meets both states.
    clients[0]->send("GET /incomplete");
    ASSERT_TRUE(waitFor([&] { return running.server().connectionCount() == 3; }));
    running.stop();
    // No polling is needed: stop() has joined the thread, so run() has already returned.
    EXPECT_EQ(running.server().connectionCount(), 0u);
    for (auto& client : clients) {
        const Received received = client->readToEnd();
        EXPECT_TRUE(received.closed);
        EXPECT_TRUE(received.bytes.empty());
    }
    EXPECT_TRUE(log.has("Web", Velto::TRACE, "stop request, shutting down listening socket"));
}

TEST(ServerTest, PlainServerAnswersWithStrictTransport)
{
    TestHandler handler;
    // The second 0 is useTls. Strict-Transport-Security is sent over plain HTTP as well.
    RunningServer running(handler, 0, 0);
    PlainClient client(running.port());
    client.send("GET /plain HTTP/1.0\r\n\r\n");
    const Received received = client.readToEnd();
    EXPECT_TRUE(received.closed);
    EXPECT_EQ(received.bytes.rfind("HTTP/1.0 200 OK\r\n", 0), 0u);
    EXPECT_NE(received.bytes.find("Set-Cookie: sid=42; Path=/; Expires=Thu, 01-Jan-1970 00:00:00 GMT; HTTPOnly\r\n"),
              std::string::npos);
    EXPECT_NE(received.bytes.find("Strict-Transport-Security"), std::string::npos);
}

TEST(ServerTest, PauseThenRunServesWhatArrivedMeanwhile)
{
    OrvaneTest::LogCapture log;
    TestHandler handler;
    auto context = http::server::makeConsoleContext(0);
    const ConsoleCertificate& certificate = consoleCertificate();
    context->use_certificate(boost::asio::buffer(certificate.certificatePem), boost::asio::ssl::context::pem);
    context->use_private_key(boost::asio::buffer(certificate.privateKeyPem), boost::asio::ssl::context::pem);
    // Built directly because RunningServer would start run() at once, and this test has to place
    // its pauses around it.
    http::server::server server("127.0.0.1", "0", &handler, context.get(), 0, 0, "Web", smallOptions());
    // A pause that comes before the run has started its loop is not lost: the run returns.
    std::thread first([&] { server.run(); });
    server.pause();
    first.join();
    // No run is active here, so this pause has to be remembered. The next run() is on the test's
    // own thread and would hang if the pause were lost.
    server.pause();
    server.run();
    EXPECT_TRUE(log.has("Web", Velto::TRACE, "pausing server, active connections:0"));

    // The listening socket stays open across a pause, so the system completes the connection and
    // keeps the request bytes until the second run accepts it. That run also shows that the
    // earlier pauses were used up.
    PlainClient client(server.port());
    client.send("GET /later HTTP/1.0\r\n\r\n");
    std::thread second([&] { server.run(); });
    const Received received = client.readToEnd();
    EXPECT_NE(received.bytes.find("hello /later"), std::string::npos);
    server.stop();
    second.join();
}

// A stop or a pause that lands while run() is still building its pool is honoured, and stop joins
// every pool thread exactly once: the run returns, nothing is touched after it is freed.
TEST(ServerTest, StopOrPauseRightAfterRunIsSafe)
{
    enum class Ending { stop, pauseThenStop, stopBeforeRun };
    struct Case {
        const char* name;
        Ending ending;
    };
    const Case cases[] = {
        {"stop", Ending::stop},
        {"pause then stop", Ending::pauseThenStop},
        {"stop before run", Ending::stopBeforeRun},
    };
    TestHandler handler;
    server_options options;
    // A wide pool widens the window in which run() is still starting threads.
    options.poolSize = 16;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The outcome depends on thread timing, so each ending is repeated 200 times, with a new
        // server each time.
        for (int i = 0; i < 200; ++i) {
            // The context may be null here because useTls is 0.
            http::server::server server("127.0.0.1", "0", &handler, nullptr, 0, 0, "Web", options);
            if (c.ending == Ending::stopBeforeRun) {
                server.stop();
                // Runs on the test's own thread, so it has to return at once after the earlier
                // stop or the test hangs.
                server.run();
                continue;
            }
            std::thread runner([&] { server.run(); });
            if (c.ending == Ending::pauseThenStop) {
                server.pause();
            }
            server.stop();
            // The runner uses the server by reference, so it must be joined before the server is
            // destroyed at the end of the iteration.
            runner.join();
            ASSERT_EQ(server.connectionCount(), 0u);
        }
    }
}

TEST(ServerTest, APortInUseFailsNamingBind)
{
    TestHandler handler;
    boost::asio::io_context io;
    // This acceptor opens, binds and listens in its constructor, and it stays in scope so that the
    // port is still taken when the server tries it.
    boost::asio::ip::tcp::acceptor holder(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const std::string port = std::to_string(holder.local_endpoint().port());
    auto context = http::server::makeConsoleContext(0);
    try {
        // The failure comes from the constructor, so no run() is needed. If it does not throw, the
        // next line fails the test.
        http::server::server server("127.0.0.1", port, &handler, context.get(), 1, 0, "Web", smallOptions());
        FAIL() << "bound a port in use";
    } catch (const boost::system::system_error& error) {
        EXPECT_NE(std::string(error.what()).find("bind"), std::string::npos) << error.what();
    }
}

}  // namespace
