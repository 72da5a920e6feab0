#pragma once
// A collector on loopback that speaks the authentication exchange of TLS_AUTH destinations after the
// TLS handshake, written from the exchange's rules: it records the opening tokens it could read (an
// opening sealed under another key is "undecodable"), counts the closing proofs, and keeps the events
// that follow. How it answers is chosen per connection.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "TlsTestSupport.h"
#include "velto/crypto/AES256Cipher.h"
#include "velto/crypto/Digest.h"
#include "velto/destinations/DiffieHellman.h"

namespace DestinationTest {

using Velto::DiffieHellman;
using Velto::DiffieHellmanMessage;
using Velto::DiffieHellmanWide;

// The key the collector takes, and the mask of its exchange (the agent's default).
inline const std::string authKeyText = "shared-collector-secret";
inline const std::string authMask = Velto::CipherDefaults::authExchangeMask;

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
inline std::pair<std::string, std::string> answerFor(const std::string& openingToken)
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
inline std::string takeLine(boost::asio::streambuf& buffer, std::size_t n)
{
    const std::string line(boost::asio::buffers_begin(buffer.data()), boost::asio::buffers_begin(buffer.data()) + n);
    buffer.consume(n);
    return line;
}

inline TlsCollector::Session authSession(std::shared_ptr<Exchange> exchange, std::function<Answer(int)> answer,
                                  TlsCollector*& collector)
{
    auto connections = std::make_shared<int>(0);
    return [exchange, answer, connections, &collector](std::shared_ptr<TlsCollector::Stream> stream) {
        const Answer mode = answer(++*connections);
        auto buffer = std::make_shared<boost::asio::streambuf>();
        const std::string key = Velto::authExchangeKey(authKeyText, authMask);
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
                    DiffieHellmanMessage closing(closingLine, Velto::closingExchangeKey(replyToken, authMask), false);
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

}  // namespace DestinationTest
