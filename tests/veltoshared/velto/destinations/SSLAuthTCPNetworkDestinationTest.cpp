#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "TlsTestSupport.h"
#include "velto/base/Log.h"
#include "velto/crypto/Digest.h"
#include "velto/destinations/DiffieHellman.h"
#include "velto/destinations/SSLAuthTCPNetworkDestination.h"

namespace {

using namespace DestinationTest;
using OrvaneTest::LogCapture;
using Velto::DiffieHellman;
using Velto::DiffieHellmanMessage;
using Velto::DiffieHellmanWide;
using Velto::SSLAuthTCPNetworkDestination;

const std::string authKeyText = "shared collector secret";
const std::string mask = Velto::CipherDefaults::authExchangeMask;

// How the test collector answers an opening line.
enum class Answer { Properly, HangUp, Silent, PeerValueOne, CrLf };

// What a collector written from the exchange's rules saw.
struct Exchange {
    std::mutex mutex;
    std::vector<std::string> openingTokens;
    int proofs = 0;
    int badProofs = 0;
};

// The reply token for the opening token and the closing token the agent has to send back.
template <typename T>
std::pair<std::string, std::string> answerFor(const std::string& openingToken)
{
    DiffieHellman<T> collector;
    T agentValue = 0;
    if (!DiffieHellman<T>::parse(openingToken, agentValue)) {
        return {};
    }
    const T secret = collector.computeSharedSecret(agentValue);
    return {DiffieHellman<T>::toText(collector.getPublicKey()), Velto::sha256Hex(DiffieHellman<T>::toText(secret))};
}

// Takes a line read into the buffer: its first n bytes, up to and with the newline.
std::string takeLine(boost::asio::streambuf& buffer, std::size_t n)
{
    const std::string line(boost::asio::buffers_begin(buffer.data()), boost::asio::buffers_begin(buffer.data()) + n);
    buffer.consume(n);
    return line;
}

TlsCollector::Session authSession(std::shared_ptr<Exchange> exchange, std::function<Answer(int)> answer,
                                  TlsCollector*& collector)
{
    auto connections = std::make_shared<int>(0);
    return [exchange, answer, connections, &collector](std::shared_ptr<TlsCollector::Stream> stream) {
        const Answer mode = answer(++*connections);
        auto buffer = std::make_shared<boost::asio::streambuf>();
        const std::string key = Velto::authExchangeKey(authKeyText, mask);
        boost::asio::async_read_until(*stream, *buffer, '\n', [=, &collector](const boost::system::error_code& ec,
                                                                               std::size_t n) {
            if (ec) {
                return;
            }
            const std::string line = takeLine(*buffer, n);
            DiffieHellmanMessage opening(line, key, false);
            {
                std::lock_guard<std::mutex> lock(exchange->mutex);
                exchange->openingTokens.push_back(opening.valid ? opening.token : "undecodable");
            }
            if (mode == Answer::HangUp) {
                stream->lowest_layer().close();
                return;
            }
            if (mode == Answer::Silent) {
                return;
            }
            auto answer = opening.token.size() > 20 ? answerFor<DiffieHellmanWide>(opening.token)
                                                    : answerFor<std::uint64_t>(opening.token);
            std::string replyToken = mode == Answer::PeerValueOne ? "1" : answer.first;
            auto reply = std::make_shared<std::string>(DiffieHellmanMessage(replyToken, key, true).text);
            if (mode == Answer::CrLf) {
                reply->insert(reply->size() - 1, "\r");
            }
            boost::asio::async_write(*stream, boost::asio::buffer(*reply), [=, &collector](
                                                                               const boost::system::error_code& wec,
                                                                               std::size_t) {
                if (wec) {
                    return;
                }
                boost::asio::async_read_until(*stream, *buffer, '\n', [=, &collector](
                                                                          const boost::system::error_code& rec,
                                                                          std::size_t m) {
                    if (rec) {
                        return;
                    }
                    const std::string closingLine = takeLine(*buffer, m);
                    DiffieHellmanMessage closing(closingLine, Velto::closingExchangeKey(replyToken, mask), false);
                    {
                        std::lock_guard<std::mutex> lock(exchange->mutex);
                        ++(closing.valid && closing.token == answer.second ? exchange->proofs : exchange->badProofs);
                    }
                    // Events follow the closing line.
                    collector->record(std::string(boost::asio::buffers_begin(buffer->data()),
                                                  boost::asio::buffers_end(buffer->data())));
                    auto chunk = std::make_shared<std::vector<char>>(65536);
                    // The loop holds itself only weakly: the pending read keeps it alive, so a read still
                    // pending when the collector's I/O ends frees it.
                    auto readOn = std::make_shared<std::function<void()>>();
                    std::weak_ptr<std::function<void()>> weakReadOn = readOn;
                    *readOn = [=, &collector]() {
                        auto again = weakReadOn.lock();
                        if (!again) {
                            return;
                        }
                        stream->async_read_some(boost::asio::buffer(*chunk),
                                                [=, &collector](const boost::system::error_code& e, std::size_t k) {
                                                    if (e) {
                                                        return;
                                                    }
                                                    collector->record(std::string(chunk->data(), k));
                                                    (*again)();
                                                });
                    };
                    (*readOn)();
                });
            });
        });
    };
}

struct AuthCollector {
    OrvaneTest::KeyPtr key = OrvaneTest::makeEcKey();
    OrvaneTest::X509Ptr certificate;
    std::shared_ptr<Exchange> exchange = std::make_shared<Exchange>();
    TlsCollector* self = nullptr;
    std::unique_ptr<TlsCollector> collector;

    explicit AuthCollector(std::function<Answer(int)> answer)
    {
        OrvaneTest::CertSpec spec = OrvaneTest::subjectOnly("localhost");
        spec.altNames = "IP:127.0.0.1";
        certificate = OrvaneTest::makeCertificate(spec, key.get());
        collector = std::make_unique<TlsCollector>(certificate.get(), key.get(), authSession(exchange, answer, self));
        self = collector.get();
    }
    std::vector<std::string> openings()
    {
        std::lock_guard<std::mutex> lock(exchange->mutex);
        return exchange->openingTokens;
    }
    int proofs()
    {
        std::lock_guard<std::mutex> lock(exchange->mutex);
        return exchange->proofs;
    }
};

// The delivery rig, started on an authenticating TLS destination to the collector on loopback.
struct AuthDelivery : Delivery {
    void start(std::uint16_t port, Velto::DestinationTimings timings = quickTimings())
    {
        Delivery::start(Velto::Destination::create<SSLAuthTCPNetworkDestination>(io, "127.0.0.1", port, Velto::ANY,
                                                                                 authKeyText, mask, timings),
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
    const std::string derived = Velto::authExchangeKey(authKeyText, mask);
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
    EXPECT_TRUE(DiffieHellman<std::uint64_t>::parse(openings[1], legacy));
    EXPECT_LE(openings[1].size(), 20u);
    EXPECT_GT(openings[2].size(), 20u);
    EXPECT_EQ(countOf(log, Velto::DEBUG, "SSLAuthTCPNetworkDestination :  Failling back to legacy authentication."),
              1);
    EXPECT_EQ(countOf(log, Velto::ERROR, "SSLAuthTCPNetworkDestination :  Failling back to legacy authentication (2)"),
              1);
    EXPECT_EQ(countOf(log, Velto::DEBUG, "Authentication (2) = 0"), 1);
    EXPECT_EQ(countOf(log, Velto::DEBUG, "Authentication (3) = 0"), 1);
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
        const Answer answer = c.answer;
        AuthCollector collector([answer](int) { return answer; });
        LogCapture log;
        AuthDelivery delivery;
        auto timings = quickTimings();
        timings.authTimeout = std::chrono::milliseconds(50);
        // Longer than the wait below: an attempt that hangs in its handshake fails the test.
        timings.handshakeTimeout = std::chrono::seconds(60);
        delivery.start(collector.collector->port(), timings);
        offer(*delivery.queue, heartbeats(0, 2));
        ASSERT_TRUE(runUntil(delivery.io, [&] { return countOf(log, c.severity, c.line) >= 1; }));
        // The next attempt starts on a fresh connection and gets as far as its opening line.
        EXPECT_TRUE(runUntil(delivery.io, [&] { return collector.openings().size() >= 2; }));
        EXPECT_FALSE(delivery.destination->isAvailable());
        EXPECT_EQ(collector.collector->received(), "");
        EXPECT_EQ(collector.proofs(), 0);
    }
}

}  // namespace
