#pragma once
// Delivers rendered events to a collector over TLS on top of TCP.
//
// The TCP destination with a client handshake between connecting and sending:
//
//   Connecting ─► Handshake ─► Connected
//                    │ failed (1st to 4th in a row): Initial again a step later, silently
//                    │ failed (5th in a row) or timed out: ConnectFailed ─► ConnectDelay ─► Initial
//
// Every attempt runs on a fresh stream: each path that ends an attempt replaces the stream. The
// collector's certificate is decided by `verifyCertificate`: STRICT asks the platform's certificate
// store (chain to a trusted root, host name), ANY accepts anything and says so once per connection.
// All TLS destinations share one client context (TLS 1.2 at least, no compression).
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/ssl/verify_context.hpp>

#include "velto/destinations/TCPNetworkDestination.h"
#include "velto/outputs/OutputConfig.h"

namespace Velto {

// The process-wide client context of the TLS destinations, made at the first use.
boost::asio::ssl::context& destinationTlsContext();

class SSLTCPNetworkDestination : public TCPNetworkDestination {
public:
    using Stream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

    ~SSLTCPNetworkDestination() override;

    void send(const std::string& text, Completion completion) override;

    // The certificate callback of every stream: whether the collector's certificate is accepted.
    bool verifyCertificate(bool preverified, boost::asio::ssl::verify_context& context);

    // Handshakes that fail in a row before the failure is logged and the long delay taken.
    static constexpr std::int32_t failuresBeforeDelay = 5;

protected:
    friend class Destination;
    SSLTCPNetworkDestination(boost::asio::io_context& ioContext, std::string host, std::int32_t port,
                             VerificationMode verifyMode = STRICT,
                             DestinationTimings timings = DestinationTimings());

    const char* kind() const override { return "TLS TCP"; }
    void handleConnect(const boost::system::error_code& ec,
                       boost::asio::ip::tcp::resolver::results_type::const_iterator next) override;
    boost::asio::ip::tcp::socket& socket() override { return _stream->next_layer(); }
    void setState(bool keepStream, State state) override;
    void handleHandshake(const boost::system::error_code& ec);
    // The step after a handshake that succeeded: the stream carries events from now on.
    virtual void onHandshakeDone();

    void onHandshakeTimeout(const boost::system::error_code& ec);
    void handleHandshakeFailure(const boost::system::error_code& ec);
    // A fresh stream with the certificate callback and the server name of this destination.
    void renewStream();
    void prepareStream();

    std::shared_ptr<Stream> _stream;
    VerificationMode _verifyMode;
    std::int32_t _handshakeFailures = 0;
};

}  // namespace Velto
