/*
 * Accepts TCP connections on loopback, runs the server side of a TLS handshake on each, and then
 * hands the stream to the given session or to a loop that reads until an error. The handlers share
 * one mutex-guarded state block by shared pointer, and the test's thread reads its counters and
 * bytes through accessors that copy under the same mutex. Listening begins at the end of the
 * constructor, when the state and the session exist. The destructor closes the acceptor and the
 * streams, which ends the pending operations.
 */
#pragma once
// A TLS collector on loopback for the TLS destination tests: its certificate and key are made by the
// test; it keeps every byte received after its handshakes and counts handshakes that succeeded and failed.
// Also the count of log lines the TLS tests check.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <openssl/ssl.h>

#include "DestinationTestSupport.h"
#include "fakes/CertificateTestSupport.h"

namespace DestinationTest {

// How many records of that severity, and of that channel when one is named, have a message beginning
// with prefix.
inline int countOf(const OrvaneTest::LogCapture& log, int severity, const std::string& prefix,
                   const std::string& channel = std::string())
{
    // An empty channel matches every record. A message shorter than prefix compares unequal, so
    // with prefix "abc" the message "ab" is not counted.
    int count = 0;
    for (const auto& record : log.records()) {
        if ((channel.empty() || record.channel == channel) && record.severity == severity &&
            record.message.compare(0, prefix.size(), prefix) == 0) {
            ++count;
        }
    }
    return count;
}

class TlsCollector : public CollectorThread {
public:
    using Stream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;
    // Runs on the collector's thread after each successful handshake; the default reads everything.
    using Session = std::function<void(std::shared_ptr<Stream>)>;

    TlsCollector(X509* certificate, EVP_PKEY* key, Session session = nullptr)
        : _context(boost::asio::ssl::context::tls_server),
          _acceptor(_io, [this](boost::asio::ip::tcp::socket socket) { onAccepted(std::move(socket)); }),
          _shared(std::make_shared<Shared>()),
          _session(std::move(session))
    {
        // The context takes its own references to the certificate and the key, so the caller still
        // owns and frees its own.
        SSL_CTX_use_certificate(_context.native_handle(), certificate);
        SSL_CTX_use_PrivateKey(_context.native_handle(), key);
        SSL_CTX_set_tlsext_servername_callback(_context.native_handle(), &TlsCollector::onServerName);
        // OpenSSL keeps this as a raw pointer. It stays valid during a handshake because the
        // handshake's handler holds the same Shared.
        SSL_CTX_set_tlsext_servername_arg(_context.native_handle(), _shared.get());
        // Port 0 lets the system choose a free port, so collectors can run side by side; _port
        // holds the number that was chosen.
        call([this] { _port = _acceptor.listen({boost::asio::ip::make_address("127.0.0.1"), 0}).port(); });
    }
    ~TlsCollector()
    {
        call([this] {
            boost::system::error_code ignored;
            // The acceptor closes first, so that no new stream joins the list while the others are
            // being closed. Closing a socket makes its pending handshake or read complete with an
            // error, and the read loop then stops.
            _acceptor.close();
            std::lock_guard<std::mutex> lock(_shared->mutex);
            for (auto& stream : _shared->streams) {
                stream->lowest_layer().close(ignored);
            }
            _shared->streams.clear();
        });
    }
    std::uint16_t port() const { return _port; }
    std::string received() const
    {
        std::lock_guard<std::mutex> lock(_shared->mutex);
        return _shared->received;
    }
    int handshakes() const
    {
        std::lock_guard<std::mutex> lock(_shared->mutex);
        return _shared->handshakes;
    }
    int failedHandshakes() const
    {
        std::lock_guard<std::mutex> lock(_shared->mutex);
        return _shared->failed;
    }
    std::string serverName() const
    {
        std::lock_guard<std::mutex> lock(_shared->mutex);
        return _shared->serverName;
    }
    // Appends to what was received (for sessions that read on their own).
    void record(const std::string& bytes)
    {
        std::lock_guard<std::mutex> lock(_shared->mutex);
        _shared->received += bytes;
    }

private:
    // What the handlers touch; it outlives the collector while a handler holds it.
    struct Shared {
        std::mutex mutex;
        std::string received;
        std::string serverName;
        int handshakes = 0;
        int failed = 0;
        // Holds each accepted stream, also one whose handshake failed, so a connection stays open
        // on this side until the destructor even after its session has returned.
        std::vector<std::shared_ptr<Stream>> streams;
    };

    static int onServerName(SSL* ssl, int*, void* arg)
    {
        // Runs inside the handshake, before its outcome is counted. A client that sends no name
        // leaves an empty string, a later handshake replaces the earlier name, and no name is
        // refused.
        auto* shared = static_cast<Shared*>(arg);
        const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->serverName = name ? name : "";
        return SSL_TLSEXT_ERR_OK;
    }

    void onAccepted(boost::asio::ip::tcp::socket socket)
    {
        auto stream = std::make_shared<Stream>(std::move(socket), _context);
        {
            std::lock_guard<std::mutex> lock(_shared->mutex);
            _shared->streams.push_back(stream);
        }
        auto shared = _shared;
        Session session = _session;
        stream->async_handshake(boost::asio::ssl::stream_base::server,
                                [shared, stream, session](const boost::system::error_code& handshakeError) {
                                    {
                                        // The lock ends with this block, before the session runs:
                                        // a session may call record(), which takes the same mutex,
                                        // and that mutex is not recursive.
                                        std::lock_guard<std::mutex> lock(shared->mutex);
                                        ++(handshakeError ? shared->failed : shared->handshakes);
                                    }
                                    if (handshakeError) {
                                        return;
                                    }
                                    if (session) {
                                        session(stream);
                                    } else {
                                        read(shared, stream, std::make_shared<std::vector<char>>(65536));
                                    }
                                });
    }
    static void read(std::shared_ptr<Shared> shared, std::shared_ptr<Stream> stream,
                     std::shared_ptr<std::vector<char>> buffer)
    {
        // The handler holds the state, the stream and the buffer, so all three live until the read
        // completes. It starts the next read itself, which leaves one read pending at a time and
        // lets the buffer be used again.
        stream->async_read_some(boost::asio::buffer(*buffer),
                                [shared, stream, buffer](const boost::system::error_code& ec, std::size_t n) {
                                    if (ec) {
                                        return;
                                    }
                                    {
                                        std::lock_guard<std::mutex> lock(shared->mutex);
                                        shared->received.append(buffer->data(), n);
                                    }
                                    read(shared, stream, buffer);
                                });
    }

    boost::asio::ssl::context _context;
    LoopbackAcceptor _acceptor;
    std::shared_ptr<Shared> _shared;
    Session _session;
    std::uint16_t _port = 0;
};

}  // namespace DestinationTest
