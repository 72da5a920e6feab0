/*
 * Adds a shared-key token exchange between the TLS handshake and the ready connection.
 * onHandshakeDone() starts sendPublicToken(), which writes an encrypted Diffie-Hellman public key
 * and waits for a line in reply; handlePeerToken() derives the shared secret from it and sends
 * back its hash, and handleClosingWritten() then reports the connection ready. The state stays
 * AuthenticatingTLS throughout, with a timer over each stage. Handlers compare their own stream
 * with `_stream`, so that one left over from a replaced connection does nothing.
 */
#include "velto/destinations/SSLAuthTCPNetworkDestination.h"

#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "velto/base/Log.h"
#include "velto/base/common.h"
#include "velto/crypto/Digest.h"
#include "velto/destinations/DiffieHellman.h"

namespace Velto {

namespace {
log::Logger lg("DiffieHellman");
}  // namespace

// Members are initialised in the order the class declares them, so `_authKey` has to be declared
// before `_mask`: it reads `mask`, which the move then empties.
SSLAuthTCPNetworkDestination::SSLAuthTCPNetworkDestination(boost::asio::io_context& ioContext, std::string host,
                                                           std::int32_t port, VerificationMode verifyMode,
                                                           const std::string& tlsAuthKey, std::string mask,
                                                           DestinationTimings timings)
    : SSLTCPNetworkDestination(ioContext, std::move(host), port, verifyMode, timings),
      _replyBuffer(replyLimit),
      _authKey(authExchangeKey(tlsAuthKey, mask)),
      _mask(std::move(mask))
{
}

SSLAuthTCPNetworkDestination::~SSLAuthTCPNetworkDestination() = default;

std::string SSLAuthTCPNetworkDestination::name() const
{
    return xmlEscape(_host) + ":" + std::to_string(_port) + " (TLS_AUTH TCP)";
}

// The count runs on across connections until a reply is read, and its parity picks the key type:
// attempt 1 uses DiffieHellmanWide, attempt 2 std::uint64_t, attempt 3 the wide type again. A peer
// that answers only one of them is thus reached by reconnecting.
void SSLAuthTCPNetworkDestination::onHandshakeDone()
{
    ++_authAttempts;
    const int result = (_authAttempts % 2 == 1) ? sendPublicToken<DiffieHellmanWide>()
                                                : sendPublicToken<std::uint64_t>();
    VELTO_LOG(lg, DEBUG) << "Authentication (" << _authAttempts << ") = " << result;
}

// Returns 1 if the token could not be encrypted and 0 once the write and the read are under way; 0
// says nothing about the outcome, which arrives through the handlers.
template <typename T>
int SSLAuthTCPNetworkDestination::sendPublicToken()
{
    auto keyPair = std::make_shared<DiffieHellman<T>>();
    // Kept until the reply comes. handlePeerToken() casts it back, so it must be instantiated with
    // the same T as here.
    _keyPair = keyPair;
    DiffieHellmanMessage opening;
    if (!opening.encode(DiffieHellman<T>::toText(keyPair->getPublicKey()), _authKey)) {
        VELTO_LOG(lg, ERROR) << "SSLAuthTCPNetworkDestination :  Error while encrypting public token for host "
                             << _host;
        setState(false, ConnectFailed);
        return 1;
    }
    // Asio does not copy the buffer it writes from, so the text is held in a member until the
    // write ends.
    _opening = opening.text;
    // Bytes left from an earlier connection are no part of this one's reply.
    _replyBuffer.consume(_replyBuffer.size());
    setStateValue(AuthenticatingTLS);
    boost::system::error_code optionError;
    // Turns off Nagle's algorithm, so that the short messages of the exchange are not held back. A
    // failure here costs only delay and is ignored.
    socket().set_option(boost::asio::ip::tcp::no_delay(true), optionError);
    auto self = std::static_pointer_cast<SSLAuthTCPNetworkDestination>(shared_from_this());
    // One limit for the opening's write and the reply.
    armStateTimer(_timings.authTimeout,
                  [self](const boost::system::error_code& timerError) { self->onAuthenticationTimeout(timerError); });
    // The handlers share ownership of the stream, which keeps it alive for pending operations even
    // after `_stream` has been replaced.
    std::shared_ptr<Stream> stream = _stream;
    boost::asio::async_write(*stream, boost::asio::buffer(_opening),
                             [self, stream](const boost::system::error_code& writeError, std::size_t) {
                                 // Only a failed write on the current stream is handled here;
                                 // after a good one the exchange goes on in the read handler.
                                 if (!writeError || stream != self->_stream ||
                                     self->state() != AuthenticatingTLS) {
                                     return;
                                 }
                                 VELTO_LOG(lg, ERROR)
                                     << "SSLAuthTCPNetworkDestination :  Error while sending public token for host"
                                     << self->_host;
                                 VELTO_LOG(lg, ERROR)
                                     << "SSLAuthTCPNetworkDestination :  Error Message :" << writeError.message();
                                 self->setState(false, ConnectFailed);
                             });
    // Started without waiting for the write to finish; the handler runs once a newline has arrived
    // or the read has failed.
    boost::asio::async_read_until(*stream, _replyBuffer, '\n',
                                  [self, stream](const boost::system::error_code& readError, std::size_t) {
                                      self->handlePeerToken<T>(readError, stream);
                                  });
    return 0;
}

// Cancelling or rearming the timer ends the earlier wait with an error, which is ignored here. The
// state test covers a timer that expires after the exchange has moved on.
void SSLAuthTCPNetworkDestination::onAuthenticationTimeout(const boost::system::error_code& ec)
{
    if (ec || state() != AuthenticatingTLS) {
        return;
    }
    VELTO_LOG(lg, TRACE) << "SSLAuthTCPNetworkDestination :  Authentication timeout";
    // Closed now and replaced: the pending read or write ends on the old stream, and the next attempt
    // must not reuse a TLS session that has already been through a handshake.
    closeConnection();
    setState(false, ConnectFailed);
}

template <typename T>
void SSLAuthTCPNetworkDestination::handlePeerToken(const boost::system::error_code& ec,
                                                   std::shared_ptr<Stream> stream)
{
    // Tested before anything else: a late handler must not touch the reply buffer, the counter or
    // the timer of a newer connection.
    if (stream != _stream) {
        return;
    }
    if (ec || state() != AuthenticatingTLS) {
        VELTO_LOG(lg, WARNING) << "SSLAuthTCPNetworkDestination :  Error while reading public token for host "
                               << _host << " : " << ec.message() << " : state " << static_cast<int>(state());
        // If the state has already changed, another handler has dealt with the failure, and
        // setting it again would disturb what followed.
        if (state() != AuthenticatingTLS) {
            return;
        }
        // The count was raised at the handshake and is not reset on this path. Failures at counts
        // 1 to 6 go back to Initial, where the next handshake switches the key type; from 7 on the
        // state becomes ConnectFailed.
        if (_authAttempts > 6) {
            VELTO_LOG(lg, ERROR) << "SSLAuthTCPNetworkDestination :  Authentication failed.";
            setState(false, ConnectFailed);
        } else if (_authAttempts == 1) {
            VELTO_LOG(lg, DEBUG) << "SSLAuthTCPNetworkDestination :  Failling back to legacy authentication.";
            setState(false, Initial);
        } else {
            VELTO_LOG(lg, ERROR) << "SSLAuthTCPNetworkDestination :  Failling back to legacy authentication ("
                                 << _authAttempts << ")";
            setState(false, Initial);
        }
        return;
    }
    // Reset as soon as a reply has been read, before it is checked. A reply that fails to decode
    // therefore makes the next handshake start with the wide key type again.
    _authAttempts = 0;
    // Ends the limit on the opening and the reply; the closing message gets a fresh one below.
    cancelStateTimer();
    const std::string text(boost::asio::buffers_begin(_replyBuffer.data()),
                           boost::asio::buffers_end(_replyBuffer.data()));
    _replyBuffer.consume(_replyBuffer.size());
    DiffieHellmanMessage reply;
    if (!reply.decode(text, _authKey)) {
        VELTO_LOG(lg, ERROR) << "SSLAuthTCPNetworkDestination :  Error while decrypting public token for host "
                             << _host;
        setState(false, ConnectFailed);
        return;
    }
    T peer = 0;
    // The order matters: acceptablePeer() sees `peer` only after parse() has succeeded, and no
    // secret is computed from a value that either one turns down.
    if (!DiffieHellman<T>::parse(reply.token, peer) || !DiffieHellman<T>::acceptablePeer(peer)) {
        VELTO_LOG(lg, ERROR) << "SSLAuthTCPNetworkDestination :  Invalid public token received for host " << _host;
        setState(false, ConnectFailed);
        return;
    }
    auto keyPair = std::static_pointer_cast<DiffieHellman<T>>(_keyPair);
    const T& secret = keyPair->computeSharedSecret(peer);
    DiffieHellmanMessage closing;
    // What travels is the SHA-256 of the secret's text, not the secret. The key is derived from
    // the peer's token and `_mask`, unlike the opening and the reply, which use `_authKey`.
    if (!closing.encode(sha256Hex(DiffieHellman<T>::toText(secret)), closingExchangeKey(reply.token, _mask))) {
        VELTO_LOG(lg, ERROR) << "SSLAuthTCPNetworkDestination :  Error while encrypting shared secret for host "
                             << _host;
        setState(false, ConnectFailed);
        return;
    }
    // A member for the same reason as `_opening`: the write reads from it after this method has
    // returned.
    _closing = closing.text;
    auto self = std::static_pointer_cast<SSLAuthTCPNetworkDestination>(shared_from_this());
    armStateTimer(_timings.authTimeout,
                  [self](const boost::system::error_code& timerError) { self->onAuthenticationTimeout(timerError); });
    boost::asio::async_write(*stream, boost::asio::buffer(_closing),
                             [self, stream](const boost::system::error_code& writeError, std::size_t) {
                                 self->handleClosingWritten(writeError, stream);
                             });
}

// async_write completes only when the whole message is written or an error occurs, so
// connectionReady() is not called on a partly sent closing. The stream and state are tested before
// the timer is cancelled, since the timer may by then belong to a newer attempt.
void SSLAuthTCPNetworkDestination::handleClosingWritten(const boost::system::error_code& ec,
                                                        std::shared_ptr<Stream> stream)
{
    if (stream != _stream || state() != AuthenticatingTLS) {
        return;
    }
    cancelStateTimer();
    if (ec) {
        VELTO_LOG(lg, ERROR) << "SSLAuthTCPNetworkDestination :  Error while sending shared secret for host "
                             << _host;
        setState(false, ConnectFailed);
        return;
    }
    connectionReady();
}

}  // namespace Velto
