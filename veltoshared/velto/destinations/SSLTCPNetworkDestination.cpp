/*
 * Runs the TCP destination's connection through a TLS stream. A successful connect starts the
 * client handshake under a time limit, and its result either goes on to onHandshakeDone or counts
 * as a failure that decides how soon the next attempt comes. Attempts end in setState, which shows
 * the new state at once, swaps the stream unless told to keep it, and leaves the closing and the
 * next step to the inherited state timer. Writes go through the stream but report to the inherited
 * handleWrite, so a failed send comes back to this setState.
 */
#include "velto/destinations/SSLTCPNetworkDestination.h"

#include <limits>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/write.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "velto/base/Log.h"
#include "velto/certificates/CertificateStore.h"
#include "velto/host/System.h"

namespace Velto {

namespace {
log::Logger lg("SSL");

boost::asio::ssl::context makeDestinationTlsContext()
{
    // The tls_client method leaves the version to negotiation, so the lower bound has to be set on
    // the native handle.
    boost::asio::ssl::context context(boost::asio::ssl::context::tls_client);
    // Older protocol versions are not offered: collectors speak TLS 1.2 or later.
    SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
    context.set_options(boost::asio::ssl::context::no_compression);
    return context;
}

// Decides by parsing alone, without a lookup: an IPv4 or IPv6 literal leaves ec clear and gives
// true, a host name sets it and gives false.
bool isAddress(const std::string& host)
{
    boost::system::error_code ec;
    boost::asio::ip::make_address(host, ec);
    return !ec;
}
}  // namespace

boost::asio::ssl::context& destinationTlsContext()
{
    // Built once even when threads race to the first call. A change to it reaches the later
    // streams of all TLS destinations.
    static boost::asio::ssl::context context = makeDestinationTlsContext();
    return context;
}

SSLTCPNetworkDestination::SSLTCPNetworkDestination(boost::asio::io_context& ioContext, std::string host,
                                                   std::int32_t port, VerificationMode verifyMode,
                                                   DestinationTimings timings)
    : TCPNetworkDestination(ioContext, std::move(host), port, timings),
      _stream(std::make_shared<Stream>(ioContext, destinationTlsContext())),
      _verifyMode(verifyMode)
{
    // Must come after the base has taken over the host, because it reads _host. shared_from_this()
    // does not work in a constructor, so prepareStream has to do without it.
    prepareStream();
}

SSLTCPNetworkDestination::~SSLTCPNetworkDestination() = default;

void SSLTCPNetworkDestination::renewStream()
{
    // A handshake or write that still holds the old stream keeps it alive until its handler has
    // run. The handshake handler recognises a late result by this change of pointer.
    _stream = std::make_shared<Stream>(_ioContext, destinationTlsContext());
    prepareStream();
}

void SSLTCPNetworkDestination::prepareStream()
{
    // The stream never outlives this destination: every handler holding the stream holds it too.
    _stream->set_verify_mode(boost::asio::ssl::verify_peer);
    // OpenSSL calls this while it checks the chain. Returning false fails the handshake, which
    // then reaches handleHandshake as an error.
    _stream->set_verify_callback([this](bool preverified, boost::asio::ssl::verify_context& context) {
        return verifyCertificate(preverified, context);
    });
    // Server name indication carries host names, not address literals. It travels in the first
    // handshake message, so it has to be set before the handshake starts.
    if (!isAddress(_host)) {
        SSL_set_tlsext_host_name(_stream->native_handle(), _host.c_str());
    }
}

void SSLTCPNetworkDestination::setState(bool keepStream, State newState)
{
    cancelStateTimer();
    setStateValue(newState);
    // After a renewal the timer's closeConnection meets the new, unopened socket, while the old
    // one closes when the last holder of its stream lets go. With keepStream true the timer closes
    // the socket in use, which ends a handshake pending on it.
    if (!keepStream) {
        renewStream();
    }
    auto self = std::static_pointer_cast<SSLTCPNetworkDestination>(shared_from_this());
    armStateTimer(_timings.stateStep,
                  [self, newState](const boost::system::error_code& ec) { self->onStateTimer(ec, newState); });
}

void SSLTCPNetworkDestination::handleConnect(const boost::system::error_code& ec,
                                             boost::asio::ip::tcp::resolver::results_type::const_iterator next)
{
    if (ec == boost::asio::error::operation_aborted) {
        return;
    }
    cancelStateTimer();
    if (ec) {
        // With two addresses, the first failure finds next at the second and connects there; the
        // second failure finds it at the end and gives up. The same stream serves again because no
        // TLS byte has been exchanged yet.
        if (next != _endpoints.end()) {
            closeConnection();
            connectTo(next);
            return;
        }
        VELTO_LOG(lg, ERROR) << "SSLTCPNetworkDestination :  Error while connecting to host " << _host << " : "
                             << ec.message();
        setState(false, ConnectFailed);
        return;
    }
    setStateValue(Handshake);
    auto self = std::static_pointer_cast<SSLTCPNetworkDestination>(shared_from_this());
    std::shared_ptr<Stream> stream = _stream;
    _stream->async_handshake(boost::asio::ssl::stream_base::client,
                             [self, stream](const boost::system::error_code& handshakeError) {
                                 // A late result of an attempt already given up concerns no current stream.
                                 if (stream != self->_stream) {
                                     return;
                                 }
                                 self->handleHandshake(handshakeError);
                             });
    armStateTimer(_timings.handshakeTimeout,
                  [self](const boost::system::error_code& timerError) { self->onHandshakeTimeout(timerError); });
}

void SSLTCPNetworkDestination::onHandshakeTimeout(const boost::system::error_code& ec)
{
    // An error means the timer was cancelled. The state check covers a timer that had already
    // expired when the handshake finished.
    if (ec || state() != Handshake) {
        return;
    }
    VELTO_LOG(lg, ERROR) << "SSLTCPNetworkDestination :  Handshake timeout";
    // The step after this closes the socket; the aborted handshake then ends as a failed one.
    setState(true, ConnectFailed);
}

void SSLTCPNetworkDestination::handleHandshake(const boost::system::error_code& ec)
{
    cancelStateTimer();
    if (ec) {
        handleHandshakeFailure(ec);
        return;
    }
    _handshakeFailures = 0;
    if (_verifyMode != STRICT) {
        VELTO_LOG(lg, WARNING) << "SSLTCPNetworkDestination :  Connected to " << _host << ":" << _port
                               << " without checking its certificate (ANY)";
    }
    onHandshakeDone();
}

// The default ending of a handshake. A derived class may put its own exchange first, as
// SSLAuthTCPNetworkDestination does, and must then hold back connectionReady until that has
// succeeded, since it opens the way for events.
void SSLTCPNetworkDestination::onHandshakeDone()
{
    disableCoalescing(lg, "SSLTCPNetworkDestination");
    connectionReady();
}

void SSLTCPNetworkDestination::handleHandshakeFailure(const boost::system::error_code& ec)
{
    ++_handshakeFailures;
    State next = Initial;
    // Failures one to four leave next at Initial, so only the short state step passes before the
    // new attempt. The fifth resets the count and picks ConnectFailed, whose step adds the retry
    // delay; the sixth counts as the first again.
    if (_handshakeFailures >= failuresBeforeDelay) {
        VELTO_LOG(lg, ERROR) << "SSLTCPNetworkDestination :  Error while handshake " << _host << " : "
                             << ec.message();
        _handshakeFailures = 0;
        next = ConnectFailed;
    }
    setState(false, next);
}

bool SSLTCPNetworkDestination::verifyCertificate(bool preverified, boost::asio::ssl::verify_context& context)
{
    X509* certificate = X509_STORE_CTX_get_current_cert(context.native_handle());
    if (!certificate) {
        return false;
    }
    char subject[256];
    // A subject longer than the buffer is cut and still terminated, so only the log line is
    // shortened.
    X509_NAME_oneline(X509_get_subject_name(certificate), subject, sizeof subject);
    VELTO_LOG(lg, TRACE)
        << "Received a certfificate with the common name for SSLTCPNetworkDestination verifyCertificate: "
        << subject;
    if (_verifyMode == STRICT) {
        VELTO_LOG(lg, TRACE) << "Validating Certificate";
        const bool result =
            System::instance().getCertificateStore().verifyCertificate(preverified, context, _host);
        VELTO_LOG(lg, TRACE) << "Validation Result for host : " << _host << " : " << (result ? 1 : 0);
        return result;
    }
    VELTO_LOG(lg, TRACE) << "Accepting Certificate (SSL_ANY set)";
    return true;
}

void SSLTCPNetworkDestination::send(const std::string& text, Completion completion)
{
    _sizes.assign(1, static_cast<std::uint32_t>(
                         std::min<std::size_t>(text.size(), std::numeric_limits<std::uint32_t>::max())));
    auto self = std::static_pointer_cast<SSLTCPNetworkDestination>(shared_from_this());
    armStateTimer(_timings.sendTimeout, [self](const boost::system::error_code& ec) { self->onWriteTimeout(ec); });
    // The write holds its stream: a broken connection may renew the stream before the write ends.
    std::shared_ptr<Stream> stream = _stream;
    // The buffer refers to text without copying it, so the caller must keep the string alive and
    // unchanged until the completion runs.
    boost::asio::async_write(
        *stream, boost::asio::buffer(text),
        boost::asio::bind_executor(_strand, [self, stream, completion = std::move(completion)](
                                                const boost::system::error_code& ec, std::size_t bytes) mutable {
            self->handleWrite(ec, bytes, std::move(completion));
        }));
}

}  // namespace Velto
