/*
 * Runs the authenticating TLS destination against a scripted collector on loopback and checks the
 * key exchange that precedes the events. The collector picks an Answer for each connection number
 * and records the opening line and the proofs it receives, while the test drives the destination
 * by running delivery.io. The cases cover a clean exchange, hang-ups that make the destination
 * switch between a large and a 64-bit group, and bad or absent replies. In the failing cases no
 * event may reach the collector.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "AuthCollector.h"
#include "velto/base/Log.h"
#include "velto/destinations/DiffieHellman.h"
#include "velto/destinations/SSLAuthTCPNetworkDestination.h"

namespace {

using namespace DestinationTest;
using OrvaneTest::LogCapture;
using Velto::DiffieHellman;
using Velto::SSLAuthTCPNetworkDestination;

// The delivery rig, started on an authenticating TLS destination to the collector on loopback.
struct AuthDelivery : Delivery {
    void start(std::uint16_t port, Velto::DestinationTimings timings = quickTimings())
    {
        // The base start is named in full because this start hides it. The host and port go into
        // both the destination and the output configuration, and the two must agree.
        Delivery::start(Velto::Destination::create<SSLAuthTCPNetworkDestination>(io, "127.0.0.1", port, Velto::ANY,
                                                                                 authKeyText, authMask, timings),
                        networkOutput(Velto::TLS_AUTH, "127.0.0.1", port));
    }
};

TEST(SSLAuthTCPNetworkDestinationTest, ExchangeCompletesThenEventsFlow)
{
    AuthCollector collector([](int) { return Answer::Properly; });
    LogCapture log;
    AuthDelivery delivery;
    delivery.start(collector.collector->port());
    const std::string expected = offer(*delivery.queue, heartbeats(0, 300));
    ASSERT_TRUE(runUntil(delivery.io, [&] { return collector.collector->received().size() >= expected.size(); }));
    EXPECT_EQ(collector.collector->received(), expected);
    // One proof for 300 events shows that the exchange runs once per connection, not once per
    // event.
    EXPECT_EQ(collector.proofs(), 1);
    ASSERT_EQ(collector.openings().size(), 1u);
    // The first attempt uses the 1024-bit group.
    EXPECT_GT(collector.openings()[0].size(), 20u);
    EXPECT_TRUE(delivery.destination->isAvailable());
    const std::string port = std::to_string(collector.collector->port());
    EXPECT_EQ(delivery.destination->name(), "127.0.0.1:" + port + " (TLS_AUTH TCP)");
    EXPECT_EQ(delivery.destination->statusString(), "127.0.0.1:" + port + ":TLS TCP:Connected:Available:1");
    EXPECT_EQ(countOf(log, Velto::DEBUG, "Authentication (1) = 0"), 1);
    // Neither the key text nor the derived key appears in the log.
    const std::string derived = Velto::authExchangeKey(authKeyText, authMask);
    for (const auto& record : log.records()) {
        EXPECT_EQ(record.message.find(authKeyText), std::string::npos);
        EXPECT_EQ(record.message.find(derived), std::string::npos);
    }
}

TEST(SSLAuthTCPNetworkDestinationTest, AHangUpFallsBackToTheLegacyGroupAndGroupsAlternate)
{
    // Hangs up on attempts 1 and 2, answers attempt 3.
    AuthCollector collector([](int connection) { return connection < 3 ? Answer::HangUp : Answer::Properly; });
    LogCapture log;
    AuthDelivery delivery;
    delivery.start(collector.collector->port());
    const std::string expected = offer(*delivery.queue, heartbeats(0, 5));
    ASSERT_TRUE(runUntil(delivery.io, [&] { return collector.collector->received() == expected; }));
    const auto openings = collector.openings();
    ASSERT_EQ(openings.size(), 3u);
    EXPECT_GT(openings[0].size(), 20u);
    std::uint64_t legacy = 0;
    // The largest 64-bit number, 18446744073709551615, has 20 digits. An opening of at most 20
    // characters that also parses as uint64 is therefore from the legacy group, and a longer one
    // cannot be a plain 64-bit decimal. The three sizes show the order large, legacy, large.
    EXPECT_TRUE(DiffieHellman<std::uint64_t>::parse(openings[1], legacy));
    EXPECT_LE(openings[1].size(), 20u);
    EXPECT_GT(openings[2].size(), 20u);
    EXPECT_EQ(countOf(log, Velto::DEBUG, "SSLAuthTCPNetworkDestination :  Failling back to legacy authentication."),
              1);
    // The two fallback messages differ in severity as well as text: DEBUG for the first and ERROR
    // for the one carrying the attempt number 2. Each must appear exactly once.
    EXPECT_EQ(countOf(log, Velto::ERROR, "SSLAuthTCPNetworkDestination :  Failling back to legacy authentication (2)"),
              1);
    EXPECT_EQ(countOf(log, Velto::DEBUG, "Authentication (2) = 0"), 1);
    EXPECT_EQ(countOf(log, Velto::DEBUG, "Authentication (3) = 0"), 1);
    // Attempts 1 and 2 were hung up on before any proof, so only attempt 3 adds to the count.
    EXPECT_EQ(collector.proofs(), 1);
}

TEST(SSLAuthTCPNetworkDestinationTest, RejectedRepliesAndSilenceEndTheAttempt)
{
    struct Case {
        const char* what;
        Answer answer;
        int severity;
        std::string line;
    } cases[] = {
        {"peer value 1", Answer::PeerValueOne, Velto::ERROR,
         "SSLAuthTCPNetworkDestination :  Invalid public token received for host 127.0.0.1"},
        {"CR LF", Answer::CrLf, Velto::ERROR,
         "SSLAuthTCPNetworkDestination :  Error while decrypting public token for host 127.0.0.1"},
        {"silent", Answer::Silent, Velto::TRACE, "SSLAuthTCPNetworkDestination :  Authentication timeout"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Copied to a local so that the collector's callback holds its own value and does not
        // refer to the table row.
        const Answer answer = c.answer;
        AuthCollector collector([answer](int) { return answer; });
        LogCapture log;
        AuthDelivery delivery;
        auto timings = quickTimings();
        // The silent row ends only through this timeout, so it is kept short. The other two rows
        // must fail on the reply itself, as their expected log lines show.
        timings.authTimeout = std::chrono::milliseconds(50);
        // Longer than the wait below: an attempt that hangs in its handshake fails the test.
        timings.handshakeTimeout = std::chrono::seconds(60);
        delivery.start(collector.collector->port(), timings);
        offer(*delivery.queue, heartbeats(0, 2));
        ASSERT_TRUE(runUntil(delivery.io, [&] { return countOf(log, c.severity, c.line) >= 1; }));
        // The next attempt starts on a fresh connection and gets as far as its opening line.
        EXPECT_TRUE(runUntil(delivery.io, [&] { return collector.openings().size() >= 2; }));
        // Reaching the opening line a second time is still not enough to be available, and no
        // event may have been sent before a completed exchange.
        EXPECT_FALSE(delivery.destination->isAvailable());
        EXPECT_EQ(collector.collector->received(), "");
        EXPECT_EQ(collector.proofs(), 0);
    }
}

}  // namespace
