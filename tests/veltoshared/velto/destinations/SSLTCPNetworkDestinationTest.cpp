/*
 * Exercises the TLS destination against local collectors: delivery, certificate checking,
 * handshake timeout, refused connections and creation through the manager. Most tests make a key
 * and certificate, start a collector, hand the destination and a matching configuration to
 * Delivery, offer events and then run delivery.io until the bytes or a log line show the outcome.
 * The log matters because ANY and STRICT differ in what they accept and in what they report. The
 * manager test has no io_context of its own and just waits for the result.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <shared_mutex>
#include <string>

#include "TlsTestSupport.h"
#include "velto/base/Log.h"
#include "velto/destinations/DestinationManager.h"
#include "velto/destinations/SSLTCPNetworkDestination.h"

namespace {

using namespace DestinationTest;
using OrvaneTest::LogCapture;
using Velto::SSLTCPNetworkDestination;

// A certificate for localhost and 127.0.0.1.
OrvaneTest::CertSpec serverSpec()
{
    OrvaneTest::CertSpec spec = OrvaneTest::subjectOnly("localhost");
    // Both the name and the address are listed, so one certificate can satisfy a STRICT check
    // whether the destination was given localhost or 127.0.0.1.
    spec.altNames = "DNS:localhost,IP:127.0.0.1";
    spec.extendedKeyUsage = "serverAuth";
    return spec;
}

TEST(SSLTCPNetworkDestinationTest, AnyAcceptsASelfSignedCollectorAndDeliversTheExactBytes)
{
    auto key = OrvaneTest::makeEcKey();
    auto certificate = OrvaneTest::makeCertificate(serverSpec(), key.get());
    TlsCollector collector(certificate.get(), key.get());
    LogCapture log;
    Delivery delivery;
    // The collector chooses its port, so it must exist before the configuration and the
    // destination are built from that port.
    auto config = networkOutput(Velto::TLS, "127.0.0.1", collector.port());
    delivery.start(Velto::Destination::create<SSLTCPNetworkDestination>(delivery.io, "127.0.0.1", collector.port(),
                                                                        Velto::ANY, quickTimings()),
                   config);
    const std::string expected = offer(*delivery.queue, heartbeats(0, 600));
    ASSERT_TRUE(runUntil(delivery.io, [&] { return collector.received().size() >= expected.size(); }));
    EXPECT_EQ(collector.received(), expected);
    // The collector can have all the bytes before the destination has handled the end of its last
    // write. The event total is read only after the queue has emptied, or it could still be short
    // of 600.
    EXPECT_TRUE(runUntil(delivery.io, [&] { return delivery.queue->isEmpty(); }));
    EXPECT_EQ(delivery.destination->getStatistics().totalEvents(), 600u);
    // A single handshake shows that all 600 events travelled over one connection, with no
    // reconnect in between.
    EXPECT_EQ(collector.handshakes(), 1);
    const std::string port = std::to_string(collector.port());
    EXPECT_EQ(delivery.destination->statusString(), "127.0.0.1:" + port + ":TLS TCP:Connected:Available:1");
    EXPECT_EQ(delivery.destination->name(), "127.0.0.1:" + port + " (TLS TCP)");
    EXPECT_GE(countOf(log, Velto::TRACE,
                      "Received a certfificate with the common name for SSLTCPNetworkDestination verifyCertificate: "
                      "/CN=localhost",
                      "SSL"),
              1);
    EXPECT_GE(countOf(log, Velto::TRACE, "Accepting Certificate (SSL_ANY set)", "SSL"), 1);
    // Unchecked peers are pointed out once per connection.
    EXPECT_EQ(countOf(log, Velto::WARNING,
                      "SSLTCPNetworkDestination :  Connected to 127.0.0.1:" + port +
                          " without checking its certificate (ANY)",
                      "SSL"),
              1);
    // No server name is offered for an address.
    EXPECT_EQ(collector.serverName(), "");
}

TEST(SSLTCPNetworkDestinationTest, StrictRejectsASelfSignedCollectorAndAcceptsOneFromATrustedAuthority)
{
    OrvaneTest::TestAuthority root;
    // STRICT checks against the system's trusted roots, so the test authority has to be there
    // before a destination connects. Without it the two accepted rows would fail like the
    // self-signed one.
    ASSERT_TRUE(OrvaneTest::addToSystemStore("Root", root.certificate.get()));
    auto key = OrvaneTest::makeEcKey();
    auto selfSigned = OrvaneTest::makeCertificate(serverSpec(), key.get());
    auto trusted = root.issue(serverSpec(), key.get());
    // Issued by the same trusted authority, with only the names changed, so a refusal of this
    // certificate can come only from the host check and not from the chain.
    OrvaneTest::CertSpec otherName = serverSpec();
    otherName.subject = {{"CN", "collector.example"}};
    otherName.altNames = "DNS:collector.example";
    auto wrongName = root.issue(otherName, key.get());

    struct Case {
        const char* what;
        X509* certificate;
        std::string host;
        bool accepted;
    } cases[] = {
        {"self-signed", selfSigned.get(), "127.0.0.1", false},
        {"trusted authority, by address", trusted.get(), "127.0.0.1", true},
        {"trusted authority, by name", trusted.get(), "localhost", true},
        {"trusted authority, another name", wrongName.get(), "127.0.0.1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row gets a new collector, log and delivery, so the counts below start from zero and
        // belong to that row alone.
        TlsCollector collector(c.certificate, key.get());
        LogCapture log;
        Delivery delivery;
        auto config = networkOutput(Velto::TLS, c.host, collector.port());
        delivery.start(Velto::Destination::create<SSLTCPNetworkDestination>(delivery.io, c.host, collector.port(),
                                                                            Velto::STRICT, quickTimings()),
                       config);
        const std::string expected = offer(*delivery.queue, heartbeats(0, 3));
        // The log line ends in 1 for an accepted certificate and 0 for a refused one, for example
        // "Validation Result for host : localhost : 1".
        const std::string validation = "Validation Result for host : " + c.host + " : ";
        if (c.accepted) {
            ASSERT_TRUE(runUntil(delivery.io, [&] { return collector.received() == expected; }));
            EXPECT_GE(countOf(log, Velto::TRACE, validation + "1", "SSL"), 1);
            // The warning about an unchecked peer belongs to ANY, so it must not appear after a
            // STRICT connection.
            EXPECT_EQ(countOf(log, Velto::WARNING, "SSLTCPNetworkDestination :  Connected to", "SSL"), 0);
        } else {
            // Four silent retries, then the fifth failure is logged and the long delay taken.
            ASSERT_TRUE(runUntil(delivery.io, [&] {
                return countOf(log, Velto::ERROR, "SSLTCPNetworkDestination :  Error while handshake " + c.host + " : ",
                               "SSL") >= 1;
            }));
            // The collector learns of each refusal a little after the destination.
            EXPECT_TRUE(runUntil(delivery.io, [&] { return collector.failedHandshakes() >= 5; }));
            EXPECT_EQ(collector.handshakes(), 0);
            EXPECT_EQ(collector.received(), "");
            // Each refused attempt logs its own validation result, so the five failures give at
            // least five lines. More are allowed because retries go on while the test waits.
            EXPECT_GE(countOf(log, Velto::TRACE, validation + "0", "SSL"), 5);
            EXPECT_FALSE(delivery.destination->isAvailable());
        }
        // A server name is sent when the host is a name. The ANY test covers the opposite case,
        // where an address sends none.
        if (c.host == "localhost") {
            EXPECT_EQ(collector.serverName(), "localhost");
        }
    }
}

TEST(SSLTCPNetworkDestinationTest, ACollectorThatNeverAnswersTheHandshakeTimesOut)
{
    // A plain TCP listener accepts the connection but does not speak TLS, so the connect succeeds
    // and the handshake is left waiting.
    TcpCollector silent("127.0.0.1");
    LogCapture log;
    Delivery delivery;
    auto timings = quickTimings();
    timings.handshakeTimeout = std::chrono::milliseconds(50);
    auto config = networkOutput(Velto::TLS, "127.0.0.1", silent.port());
    delivery.start(Velto::Destination::create<SSLTCPNetworkDestination>(delivery.io, "127.0.0.1", silent.port(),
                                                                        Velto::ANY, timings),
                   config);
    // Each attempt is a new connection; nothing but the client's greeting reaches the listener (whose
    // thread may count an accepted connection after the client gave it up, on a busy machine).
    ASSERT_TRUE(runUntil(delivery.io, [&] {
        // A second timeout shows that the first one closed the attempt and led to a retry, and did
        // not leave the destination stuck.
        return countOf(log, Velto::ERROR, "SSLTCPNetworkDestination :  Handshake timeout", "SSL") >= 2 &&
               silent.connectionsAccepted() >= 2u;
    }));
    EXPECT_FALSE(delivery.destination->isAvailable());
}

TEST(SSLTCPNetworkDestinationTest, NothingListeningIsAConnectFailure)
{
    std::uint16_t port = 0;
    {
        // The collector is created only to obtain a free port and is destroyed at the end of the
        // block. Connecting to that port afterwards is refused, since nothing listens there.
        TcpCollector gone("127.0.0.1");
        port = gone.port();
    }
    LogCapture log;
    Delivery delivery;
    auto config = networkOutput(Velto::TLS, "127.0.0.1", port);
    delivery.start(Velto::Destination::create<SSLTCPNetworkDestination>(delivery.io, "127.0.0.1", port, Velto::ANY,
                                                                        quickTimings()),
                   config);
    ASSERT_TRUE(runUntil(delivery.io, [&] {
        return countOf(log, Velto::ERROR, "SSLTCPNetworkDestination :  Error while connecting to host 127.0.0.1 : ",
                       "SSL") >= 1;
    }));
    EXPECT_FALSE(delivery.destination->isAvailable());
}

TEST(SSLTCPNetworkDestinationTest, TheManagerMakesTlsDestinationsForTlsOutputs)
{
    auto key = OrvaneTest::makeEcKey();
    auto certificate = OrvaneTest::makeCertificate(serverSpec(), key.get());
    TlsCollector collector(certificate.get(), key.get());
    Velto::EventCache registry(1);
    auto tls = networkOutput(Velto::TLS, "127.0.0.1", collector.port());
    // The certificate is self-signed, so the manager's destination would refuse it under STRICT.
    tls.network.verificationMode = Velto::ANY;
    // Flipping the lowest bit gives a port that always differs from the collector's and stays
    // within 16 bits: 50000 becomes 50001, and 50001 becomes 50000. This output is here only for
    // the destination made from it, and no delivery is expected.
    auto tlsAuth = networkOutput(Velto::TLS_AUTH, "127.0.0.1", collector.port() ^ 1);
    std::shared_ptr<Velto::Queue> queue;
    {
        // The registry's lock is held while its queues are created and released before the manager
        // starts to use the registry.
        std::unique_lock<std::shared_mutex> lock(registry.lock());
        queue = registry.getQueue(64, tls);
        registry.getQueue(64, tlsAuth);
    }
    Velto::DestinationManager manager(&registry, quickTimings(), std::chrono::milliseconds(10));
    manager.start();
    const std::string expected = offer(*queue, heartbeats(0, 3));
    // There is no io_context to run here: the manager does its work by itself after start, so the
    // test only waits.
    ASSERT_TRUE(waitUntil([&] { return collector.received().size() >= expected.size(); }));
    EXPECT_EQ(collector.received(), expected);
    std::vector<std::string> names;
    for (const auto& destination : manager.destinations()) {
        names.push_back(destination->name());
    }
    std::vector<std::string> expectedNames{"127.0.0.1:" + std::to_string(collector.port()) + " (TLS TCP)",
                                           "127.0.0.1:" + std::to_string(collector.port() ^ 1) + " (TLS_AUTH TCP)"};
    // Both lists are sorted because the test does not rely on the order in which the manager
    // returns its destinations.
    std::sort(names.begin(), names.end());
    std::sort(expectedNames.begin(), expectedNames.end());
    EXPECT_EQ(names, expectedNames);
    // Stopped while the registry and the collector it works with still exist.
    manager.stop();
}

}  // namespace
