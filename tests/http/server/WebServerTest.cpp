// The web-server thread: builds the console's server, retries a port in use, pauses, resumes, stops.
#include <memory>
#include <string>
#include <vector>

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "ServerTestSupport.h"
#include "fakes/CertificateTestSupport.h"
#include "http/server/WebServer.h"
#include "velto/base/Log.h"

namespace {

using namespace ServerTest;

Velto::WebServerOptions quickOptions()
{
    Velto::WebServerOptions options;
    options.retryDelay = std::chrono::milliseconds(50);
    options.server.poolSize = 2;
    return options;
}

std::unique_ptr<Velto::WebServer> makeWebServer(const std::string& port, TestHandler& handler, int tls13Minimum = 0)
{
    // The server receives only a pointer to the handler, so tests declare the handler first:
    // locals are destroyed in reverse order, and it outlives the server.
    auto web = std::make_unique<Velto::WebServer>(port, &handler, tls13Minimum, "127.0.0.1", "Web", quickOptions());
    const ConsoleCertificate& certificate = consoleCertificate();
    web->loadCertificate(certificate.certificatePem, certificate.privateKeyPem);
    return web;
}

// Matches channel and severity exactly, and the prefix only at position 0: rfind(prefix, 0) looks
// nowhere further, so text in the middle of a message does not count.
int countOf(const OrvaneTest::LogCapture& log, int severity, const std::string& prefix)
{
    int count = 0;
    for (const auto& record : log.records()) {
        if (record.channel == "Web" && record.severity == severity && record.message.rfind(prefix, 0) == 0) {
            ++count;
        }
    }
    return count;
}

// Index of the first Web record whose message begins with prefix; -1 when none.
int indexOf(const OrvaneTest::LogCapture& log, const std::string& prefix)
{
    // One copy of the records, so the index refers to a fixed list even while the server thread
    // goes on logging.
    const auto records = log.records();
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (records[i].channel == "Web" && records[i].message.rfind(prefix, 0) == 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// True only if curl succeeds and the body is exact: "/after" must give "hello /after". The -k
// option accepts the test certificate without verification, and -s keeps progress output away.
bool serves(unsigned short port, const std::string& path)
{
    const CommandResult curl =
        runCommand("curl -sk --max-time 20 'https://127.0.0.1:" + std::to_string(port) + path + "'");
    return curl.exitCode == 0 && curl.output == "hello " + path;
}

TEST(WebServerTest, APortInUseIsRetriedUntilItIsFree)
{
    OrvaneTest::LogCapture log;
    TestHandler handler;
    auto holder = std::make_unique<boost::asio::io_context>();
    // Binding to port 0 takes a free port and holds it, so the server's own bind to that number
    // fails until this acceptor is destroyed.
    auto acceptor = std::make_unique<boost::asio::ip::tcp::acceptor>(
        *holder, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    const unsigned short port = acceptor->local_endpoint().port();

    auto web = makeWebServer(std::to_string(port), handler);
    web->start();
    const std::string starting = "Starting HTTPS Interface. Address: 127.0.0.1, Port:" + std::to_string(port);
    // Two warnings, not one, show that the server keeps retrying after a failed retry.
    ASSERT_TRUE(waitFor([&] { return countOf(log, Velto::WARNING, "Error in webserver, sleeping before restart: ") >= 2; }));
    EXPECT_GE(countOf(log, Velto::INFO, starting), 2);
    const std::string warning = log.find("Error in webserver, sleeping before restart: ");
    EXPECT_NE(warning.find("bind"), std::string::npos) << warning;
    EXPECT_EQ(web->listeningPort(), 0);

    // Frees the port. The server must pick it up on a later attempt, without another start().
    acceptor.reset();
    ASSERT_TRUE(waitFor([&] { return web->listeningPort() == port; }));
    EXPECT_TRUE(serves(port, "/after"));
    web->stop();
}

TEST(WebServerTest, StopClosesEveryConnectionAndEndsTheThread)
{
    OrvaneTest::LogCapture log;
    TestHandler handler;
    auto web = makeWebServer("0", handler);
    web->start();
    // A second start() on a running server must not create another thread; the single "Thread
    // Starting" record checked below proves it.
    web->start();
    ASSERT_TRUE(waitFor([&] { return web->listeningPort() != 0; }));
    const unsigned short port = web->listeningPort();
    EXPECT_TRUE(serves(port, "/first"));

    // Three connection states that stop() must end: a TLS client that sent nothing, one with an
    // unfinished request, and a plain connection that never begins TLS.
    std::vector<std::unique_ptr<TlsClient>> clients;
    clients.push_back(std::make_unique<TlsClient>(port));
    clients.push_back(std::make_unique<TlsClient>(port));
    clients[1]->send("GET /half");
    PlainClient noHandshake(port);

    web->stop();
    EXPECT_FALSE(web->isRunning());
    for (auto& client : clients) {
        const Received received = client->readToEnd();
        EXPECT_TRUE(received.closed);
        EXPECT_TRUE(received.bytes.empty());
    }
    EXPECT_TRUE(noHandshake.readToEnd().closed);

    EXPECT_EQ(countOf(log, Velto::DEBUG, "Thread Starting"), 1);
    const int shutdown = indexOf(log, "WebServer Shutdown request received");
    const int stopping = indexOf(log, " Thread Stopping");
    ASSERT_GE(shutdown, 0);
    // Also fails when the stopping record is absent, since -1 is never greater than a valid index.
    EXPECT_GT(stopping, shutdown);
    EXPECT_EQ(countOf(log, Velto::INFO, "Starting HTTPS Interface. Address: 127.0.0.1, Port:0"), 1);
}

TEST(WebServerTest, PauseAndResumeServeWithTheSameServer)
{
    OrvaneTest::LogCapture log;
    TestHandler handler;
    auto web = makeWebServer("0", handler);
    web->start();
    ASSERT_TRUE(waitFor([&] { return web->listeningPort() != 0; }));
    const unsigned short port = web->listeningPort();

    web->pause();
    // Read without waiting, so pause() may return only after the record is written; the same holds
    // for resume().
    EXPECT_EQ(countOf(log, Velto::DEBUG, "Thread Paused"), 1);
    web->resume();
    EXPECT_EQ(countOf(log, Velto::DEBUG, "Thread Resumed"), 1);
    EXPECT_TRUE(serves(port, "/again"));
    EXPECT_EQ(web->listeningPort(), port);
    EXPECT_EQ(countOf(log, Velto::INFO, "Starting HTTPS Interface. Address: "), 1);
    web->stop();
}

TEST(WebServerTest, PauseRightAfterStartDoesNotHang)
{
    TestHandler handler;
    auto web = makeWebServer("0", handler);
    web->start();
    web->pause();
    web->resume();
    ASSERT_TRUE(waitFor([&] { return web->listeningPort() != 0; }));
    EXPECT_TRUE(serves(web->listeningPort(), "/resumed"));
    web->stop();
}

// The services may stop the console right after starting it: the stop reaches the server while its
// run is still starting the pool.
TEST(WebServerTest, StopRightAfterStartIsSafe)
{
    TestHandler handler;
    Velto::WebServerOptions options = quickOptions();
    // A larger pool takes longer to start, which gives an immediate stop more chance to land in
    // the middle of it.
    options.server.poolSize = 16;
    auto web = std::make_unique<Velto::WebServer>("0", &handler, 0, "127.0.0.1", "Web", options);
    const ConsoleCertificate& certificate = consoleCertificate();
    web->loadCertificate(certificate.certificatePem, certificate.privateKeyPem);
    for (int i = 0; i < 200; ++i) {
        web->start();
        // Some rounds let the thread reach the server's run first.
        if (i % 2 == 1) {
            waitFor([&] { return web->listeningPort() != 0; });
        }
        web->stop();
        ASSERT_FALSE(web->isRunning());
        // The port must return to 0 at each stop, or the next wait for a nonzero port would end at
        // once on the old value.
        ASSERT_EQ(web->listeningPort(), 0);
    }
    web->start();
    ASSERT_TRUE(waitFor([&] { return web->listeningPort() != 0; }));
    EXPECT_TRUE(serves(web->listeningPort(), "/after"));
    web->stop();
}

TEST(WebServerTest, Tls13MinimumRefusesTls12Clients)
{
    TestHandler handler;
    auto web = makeWebServer("0", handler, 1);
    web->start();
    ASSERT_TRUE(waitFor([&] { return web->listeningPort() != 0; }));
    const std::string connect = "openssl s_client -connect 127.0.0.1:" + std::to_string(web->listeningPort());
    // The empty input makes s_client exit after the handshake, so its exit code tells whether that
    // succeeded. The TLS 1.3 run that follows shows the refusal is due to the version, not to a
    // dead server.
    EXPECT_NE(runCommand(connect + " -tls1_2 </dev/null").exitCode, 0);
    EXPECT_EQ(runCommand(connect + " -tls1_3 </dev/null").exitCode, 0);
    web->stop();
}

TEST(WebServerTest, CertificateLoadingFailuresNameTheirStep)
{
    TestHandler handler;
    Velto::WebServer web("0", &handler, 0, "127.0.0.1", "Web", quickOptions());
    const ConsoleCertificate& certificate = consoleCertificate();
    try {
        web.loadCertificate("not a certificate", certificate.privateKeyPem);
        FAIL();
    } catch (const boost::system::system_error& error) {
        EXPECT_NE(std::string(error.what()).find("use_certificate"), std::string::npos) << error.what();
    }
    try {
        // The certificate is valid here, so loading gets past the first step and the error must
        // name the key step.
        web.loadCertificate(certificate.certificatePem, "not a key");
        FAIL();
    } catch (const boost::system::system_error& error) {
        EXPECT_NE(std::string(error.what()).find("use_private_key"), std::string::npos) << error.what();
    }
}

}  // namespace
