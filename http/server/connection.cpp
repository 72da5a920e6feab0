/*
 * Carries one console connection from accept to close as a chain of asynchronous steps, each
 * started by the completion of the one before. The shared template reads into one buffer, feeds
 * the parser until it decides, lets the handler fill the reply and writes it; the plain and TLS
 * classes supply what comes before the read and after the write. One timer is re-armed from phase
 * to phase, and endings go through the connection manager, which calls stop(). A connection serves
 * a single request and does not return to reading after its reply.
 */
#include "http/server/connection.h"

#include <utility>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "http/server/connection_manager.h"
#include "http/server/request_handler.h"
#include "velto/base/Log.h"

namespace http {
namespace server {

namespace {
Velto::log::Logger lg("---");

// Bytes of a plain HTTP request read and dropped after the clear-text 301, so that closing the socket
// does not reset the connection before the client has read the answer.
constexpr std::size_t maxDrained = 0x10000;
}  // namespace

// ----- base_connection ----------------------------------------------------------------------------

base_connection::base_connection(boost::asio::io_context& io, connection_manager& manager, request_handler* handler,
                                 const server_options& options)
    : _handler(handler),
      _strand(boost::asio::make_strand(io)),
      _buffer(),
      _manager(&manager),
      _options(options),
      _deadline(_strand)
{
}

base_connection::~base_connection() = default;

bool base_connection::recordPeer(const boost::asio::ip::tcp::socket& socket)
{
    boost::system::error_code error;
    // This fails when the client has already disconnected, for example.
    const auto peer = socket.remote_endpoint(error);
    if (error) {
        return false;
    }
    _request.remoteAddress = peer.address().to_string(error);
    return !error;
}

// The parser keeps its state between calls, so the buffer can be reused for the next read. A
// request split over two reads gives `more` after the first, with its held bytes reported to the
// manager, and `respond` after the second, with the count set back to 0.
base_connection::read_outcome base_connection::processRead(std::size_t n, const std::shared_ptr<base_connection>& self)
{
    const auto result = _parser.parse(_request, _buffer.data(), _buffer.data() + n).first;
    if (result == request_parser::indeterminate) {
        return _manager->hold(self, _parser.heldBytes(_request)) ? read_outcome::more : read_outcome::drop;
    }
    // Complete: no longer one of the unfinished requests.
    _manager->hold(self, 0);
    // A malformed request does not reach the handler, but it is still answered, unlike one that is
    // dropped.
    if (result == request_parser::bad) {
        _reply = reply::stockReply(400);
    } else {
        // A failing page never takes its pool thread down: the client gets the stock 500. The error's
        // text is not logged, as it may carry what the request held.
        try {
            _handler->handleRequest(_request, _reply);
        } catch (const std::exception&) {
            VELTO_LOG(lg, ERROR) << "The request for " << _request.path << " failed; answered with status 500";
            // Replaces the whole reply, so nothing the handler had half built is sent.
            _reply = reply::stockReply(500);
        } catch (...) {
            VELTO_LOG(lg, ERROR) << "The request for " << _request.path << " failed; answered with status 500";
            _reply = reply::stockReply(500);
        }
    }
    // The reply may take until the write deadline (a client that does not read): what the request
    // and the parser hold is given back now rather than with the connection.
    _request = request();
    _parser = request_parser();
    return read_outcome::respond;
}

// The pending wait holds `self`, which keeps the connection alive until the wait completes. On a
// plain connection the request arms generation 1 and the reply generation 2; if the first wait had
// already expired and was queued, it finds 1 != 2 and returns instead of cutting off the reply.
// The timer is built on the strand, so its completion does not overlap the connection's other
// handlers.
void base_connection::armDeadline(std::chrono::milliseconds timeout, std::shared_ptr<base_connection> self)
{
    const unsigned generation = ++_deadlineGeneration;
    _deadline.expires_after(timeout);
    _deadline.async_wait([this, self = std::move(self), generation](const boost::system::error_code& error) {
        // A wait that was re-armed or cancelled may still complete without an error: its generation
        // tells.
        if (error == boost::asio::error::operation_aborted || generation != _deadlineGeneration) {
            return;
        }
        _manager->stop(self);
    });
}

void base_connection::cancelDeadline()
{
    // Cancelling cannot recall a completion that is already queued; the new number makes that one
    // return.
    ++_deadlineGeneration;
    _deadline.cancel();
}

// ----- stream_connection ---------------------------------------------------------------------------

template <class Derived>
void stream_connection<Derived>::start()
{
    if (!recordPeer(derived().socket())) {
        // The manager's mutex is already held during start(), hence the unlocked variant.
        _manager->stopUnlocked(derived().shared_from_this());
        return;
    }
    derived().begin();
}

template <class Derived>
void stream_connection<Derived>::readRequest()
{
    // Armed once for the whole request and not in doRead(), so a client that sends a few bytes at
    // a time does not gain more time with each read.
    armDeadline(_options.requestTimeout, derived().shared_from_this());
    doRead();
}

template <class Derived>
void stream_connection<Derived>::doRead()
{
    derived().stream().async_read_some(
        boost::asio::buffer(_buffer),
        [self = derived().shared_from_this()](const boost::system::error_code& error, std::size_t bytes) {
            self->handleRead(error, bytes);
        });
}

template <class Derived>
void stream_connection<Derived>::handleRead(const boost::system::error_code& error, std::size_t bytes)
{
    if (error) {
        derived().failed(error);
        return;
    }
    switch (processRead(bytes, derived().shared_from_this())) {
    case read_outcome::respond: doWrite(); break;
    case read_outcome::more: doRead(); break;
    case read_outcome::drop: _manager->stop(derived().shared_from_this()); break;
    }
}

template <class Derived>
void stream_connection<Derived>::doWrite()
{
    // Takes over from the request deadline and covers the entire reply. The buffers refer to
    // memory they do not own, so _reply must stay unchanged until handleWrite() runs; the captured
    // pointer keeps it alive.
    armDeadline(_options.writeTimeout, derived().shared_from_this());
    boost::asio::async_write(derived().stream(), _reply.toBuffers(),
                             [self = derived().shared_from_this()](const boost::system::error_code& error, std::size_t) {
                                 self->handleWrite(error);
                             });
}

template <class Derived>
void stream_connection<Derived>::handleWrite(const boost::system::error_code& error)
{
    if (error) {
        derived().failed(error);
        return;
    }
    derived().replyWritten();
}

// The template's members are defined in this source file, so another kind of connection would need
// its own instantiation here to link.
template class stream_connection<connection>;
template class stream_connection<ssl_connection>;

// ----- connection ---------------------------------------------------------------------------------

connection::connection(boost::asio::io_context& io, connection_manager& manager, request_handler* handler,
                       const server_options& options)
    : stream_connection(io, manager, handler, options), _socket(_strand)
{
}

void connection::stop()
{
    // Also makes the timer's wait complete, which releases the shared pointer it holds.
    cancelDeadline();
    boost::system::error_code ignored;
    _socket.close(ignored);
}

void connection::begin()
{
    readRequest();
}

void connection::failed(const boost::system::error_code& error)
{
    // An aborted operation means that the socket was closed or the operation cancelled on this
    // side, so there is nothing more to stop.
    if (error != boost::asio::error::operation_aborted) {
        _manager->stop(shared_from_this());
    }
}

void connection::replyWritten()
{
    boost::system::error_code ignored;
    _socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    _manager->stop(shared_from_this());
}

// ----- ssl_connection -----------------------------------------------------------------------------

ssl_connection::ssl_connection(boost::asio::io_context& io, boost::asio::ssl::context& context,
                               connection_manager& manager, request_handler* handler,
                               const console_tls_settings& settings, const server_options& options)
    : stream_connection(io, manager, handler, options), _stream(_strand, context), _restriction(settings.restriction)
{
    // Set before any request is read, because the handler is given this same reply object to fill.
    _reply.setSecure();
    _reply.setStrictTransport();
    logConsoleTlsSettings(settings);
}

void ssl_connection::begin()
{
    // Bounds the handshake alone; readRequest() replaces it with the request's deadline.
    armDeadline(_options.handshakeTimeout, shared_from_this());
    _stream.async_handshake(boost::asio::ssl::stream_base::server,
                            [self = shared_from_this()](const boost::system::error_code& error) {
                                self->handleHandshake(error);
                            });
}

void ssl_connection::stop()
{
    cancelDeadline();
    boost::system::error_code ignored;
    // Ends the TCP connection without a TLS close; on the normal path doShutdown() has been
    // through that already.
    _stream.lowest_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    _stream.lowest_layer().close(ignored);
}

void ssl_connection::handleHandshake(const boost::system::error_code& error)
{
    if (!error) {
        readRequest();
        return;
    }
    // Recognised by the library's reason code, which does not change with its message texts.
    if (error.category() == boost::asio::error::get_ssl_category() &&
        ERR_GET_REASON(static_cast<unsigned long>(error.value())) == SSL_R_HTTP_REQUEST) {
        answerPlainRequest();
        return;
    }
    // Other handshake failures end the connection without a reply, as there is no TLS session to
    // send one over.
    if (error != boost::asio::error::operation_aborted) {
        _manager->stop(shared_from_this());
    }
}

void ssl_connection::answerPlainRequest()
{
    _reply = reply::stockReply(301);
    // The assignment above replaced the reply that the constructor had set up, so both settings
    // are made again.
    _reply.setSecure();
    _reply.setStrictTransport();
    boost::system::error_code ignored;
    // One blocking gather-send on the TCP socket under the TLS stream; a failure ends the connection
    // the same way.
    boost::asio::write(_stream.next_layer(), _reply.toBuffers(), ignored);
    // Closes only the sending side: the client sees the end of the answer while drain() can still
    // read what it sends.
    _stream.next_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    // Limits the draining in time, as maxDrained limits it in bytes.
    armDeadline(_options.handshakeTimeout, shared_from_this());
    drain();
}

// Reads over the same buffer again and again and keeps only the count. With full reads of 8192
// bytes the eighth brings _drained to 65536, which is no longer below the limit, and the
// connection is stopped; an end of file or another error stops it sooner.
void ssl_connection::drain()
{
    _stream.next_layer().async_read_some(
        boost::asio::buffer(_buffer), [self = shared_from_this()](const boost::system::error_code& error, std::size_t bytes) {
            if (error == boost::asio::error::operation_aborted) {
                return;
            }
            self->_drained += bytes;
            if (!error && self->_drained < maxDrained) {
                self->drain();
                return;
            }
            self->_manager->stop(self);
        });
}

void ssl_connection::replyWritten()
{
    // The write deadline is still running and now bounds the TLS close too, so a client that never
    // answers the close cannot hold the connection open.
    doShutdown();
}

void ssl_connection::doShutdown()
{
    _stream.async_shutdown([self = shared_from_this()](const boost::system::error_code& error) {
        self->handleShutdown(error);
    });
}

void ssl_connection::handleShutdown(const boost::system::error_code& error)
{
    // Success and failure of the TLS close end alike, since the reply has already been written.
    if (error != boost::asio::error::operation_aborted) {
        _manager->stop(shared_from_this());
    }
}

// Sorts a failed read or write into three cases: an aborted one is ignored, the errors tested
// below stop the connection at once, and the rest still attempt a TLS close. A client that closes
// its TLS side properly shows up as end of file and takes the last way.
void ssl_connection::failed(const boost::system::error_code& error)
{
    if (error == boost::asio::error::operation_aborted) {
        return;
    }
    // The category is tested first because only there is the value a packed OpenSSL code from
    // which a reason can be taken.
    const bool libraryReasonOne = error.category() == boost::asio::error::get_ssl_category() &&
                                  ERR_GET_REASON(static_cast<unsigned long>(error.value())) == 1;
    if (libraryReasonOne || error == boost::asio::ssl::error::stream_truncated ||
        error == boost::asio::error::connection_reset) {
        _manager->stop(shared_from_this());
        return;
    }
    // A failed read may have used up most of the request deadline, so the TLS close gets a time
    // limit of its own.
    armDeadline(_options.writeTimeout, shared_from_this());
    doShutdown();
}

}  // namespace server
}  // namespace http
