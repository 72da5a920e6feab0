#pragma once
// A TLS destination that proves itself to the collector after every handshake through the
// authentication token exchange (DiffieHellman.h), and takes events only once that has succeeded:
//
//   Handshake ─► AuthenticatingTLS ─► Connected
//                    │ no reply, or a reply or write not done within the time limit: ConnectFailed
//                    │ the collector hung up: Initial again (a step later), the other group next
//                    │ rejected reply: ConnectFailed
//
// Attempts alternate between the 1024-bit group (odd attempts) and the legacy 64-bit group (even),
// counted since the collector last answered; after seven unanswered attempts each further failure
// takes the long delay. The exchange's writes are asynchronous and bounded in time; the reply is read
// into a bounded buffer.
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/streambuf.hpp>

#include "velto/crypto/AES256Cipher.h"
#include "velto/destinations/SSLTCPNetworkDestination.h"

namespace Velto {

class SSLAuthTCPNetworkDestination : public SSLTCPNetworkDestination {
public:
    ~SSLAuthTCPNetworkDestination() override;

    std::string name() const override;

    // The most bytes a collector's reply may take.
    static constexpr std::size_t replyLimit = 4096;

protected:
    friend class Destination;
    // mask: the exchange key the collectors share (the local-only Config "AuthExchangeMask"; never
    // sent, logged or shown).
    SSLAuthTCPNetworkDestination(boost::asio::io_context& ioContext, std::string host, std::int32_t port,
                                 VerificationMode verifyMode, const std::string& tlsAuthKey, std::string mask,
                                 DestinationTimings timings = DestinationTimings());

    // Sends the opening of the key exchange instead of carrying events at once.
    void onHandshakeDone() override;

    template <typename T>
    int sendPublicToken();
    template <typename T>
    void handlePeerToken(const boost::system::error_code& ec, std::shared_ptr<Stream> stream);
    void onAuthenticationTimeout(const boost::system::error_code& ec);
    void handleClosingWritten(const boost::system::error_code& ec, std::shared_ptr<Stream> stream);

    boost::asio::streambuf _replyBuffer;
    std::string _authKey;
    std::string _mask;
    std::uint16_t _authAttempts = 0;
    std::shared_ptr<void> _keyPair;
    std::string _opening;
    std::string _closing;
};

}  // namespace Velto
